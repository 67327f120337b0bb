// The command engine. Its commands are the operator's gestures on the window's own controls, so
// that a remote command and a click cannot be told apart on the wire.
#include "remote/CommandEngine.h"

#include "app/ControlGroups.h"
#include "app/TarvexDlg.h"
#include "controls/CommandTables.h"
#include "platform/Hosts.h"
#include "protocol/CommandWords.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/ReplyFacts.h"
#include "remote/Presets.h"
#include "serial/NetPorts.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <utility>

namespace {

QJsonValue Word(const char* w) {
    return w ? QJsonValue(QString::fromLatin1(w)) : QJsonValue(QJsonValue::Null);
}

} // namespace

QByteArray JsonLine(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray JsonLine(const QJsonArray& a) {
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

CCommandEngine& CTarvexDlg::Engine() {
    if (!m_pEngine)
        m_pEngine = std::make_unique<CCommandEngine>(*this);
    return *m_pEngine;
}

CCommandEngine::CCommandEngine(CTarvexDlg& dlg) : m_dlg(dlg), m_timers(dlg.TimerHost()) {
    m_eventTimer.setSingleShot(true);
    m_eventTimer.setInterval(0);
    QObject::connect(&m_eventTimer, &QTimer::timeout, this, [this] { SendEvents(); });
    m_dlg.m_pCommandObserver = this;
}

CCommandEngine::~CCommandEngine() {
    if (m_dlg.m_pCommandObserver == this)
        m_dlg.m_pCommandObserver = nullptr;
    for (const SPending& p : m_pending)
        if (p.nDeadline)
            m_timers->Kill(p.nDeadline);
}

void CCommandEngine::Fate(const Who& who, const QByteArray& fate) {
    const std::shared_ptr<SRequester> p = who.lock();
    if (p && !p->bGone && p->onFate)
        p->onFate(fate);
}

bool CCommandEngine::DeviceChecks(const Who& who, int nControl) {
    if (!g_bPortOpen) {
        // A recall whose port went between two of its steps ends for that reason.
        const std::shared_ptr<SRequester> holder = m_holder.lock();
        const bool bLostUnderHold = holder && holder == who.lock() && m_nLostConnection != 0 &&
                                    m_nLostConnection == m_nHeldConnection;
        Fate(who, bLostUnderHold ? "ERR port-lost" : "ERR not-connected");
        return false;
    }
    if (!g_bReady || m_bUpgradePending) {
        Fate(who, "ERR busy");
        return false;
    }
    if (!m_dlg.IsWindowEnabled(nControl)) {
        Fate(who, "ERR disabled");
        return false;
    }
    return true;
}

void CCommandEngine::RunGuarded(const Who& who, int nControl, unsigned nFirstTry,
                                const std::function<void()>& act) {
    if (!DeviceChecks(who, nControl))
        return;
    act();
    if (g_bReady) { // the window did not take it (nothing was sent)
        Fate(who, "ERR refused");
        return;
    }
    m_pending.push_back({who, nFirstTry, {}, 0});
}

void CCommandEngine::RunUnguarded(const Who& who, int nControl, EReplyKind ack,
                                  const std::function<void()>& act) {
    if (!DeviceChecks(who, nControl))
        return;
    act();
    const UINT_PTR id = m_nNextDeadline++;
    m_pending.push_back({who, 0, ack, id});
    m_timers->Set(id, kUnguardedReplyMs, [this](UINT_PTR fired) {
        m_timers->Kill(fired);
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->nDeadline == fired) {
                const Who who = it->who;
                m_pending.erase(it);
                Fate(who, "ERR timeout");
                return;
            }
        }
    });
}

void CCommandEngine::Hold(const std::shared_ptr<SRequester>& who) {
    m_holder = who;
    m_nHeldConnection = m_dlg.m_nConnection;
}

namespace {
// The commands that send the switcher a frame.
bool SendsFrame(ERemoteCommand c) {
    using C = ERemoteCommand;
    switch (c) {
    case C::Input:
    case C::Layout:
    case C::Resolution:
    case C::Contrast:
    case C::Brightness:
    case C::Color:
    case C::Sharpness:
    case C::Osd:
    case C::Border:
    case C::Reset:
    case C::Mode:
    case C::PipPosition:
    case C::PipSize:
    case C::Upgrade:
        return true;
    default:
        return false;
    }
}
} // namespace

bool CCommandEngine::Acts(const SRemoteCommand& cmd) {
    using C = ERemoteCommand;
    if (cmd.command == C::Preset)
        return cmd.value == static_cast<int>(EPresetAction::Recall);
    return cmd.command != C::Auth && cmd.command != C::Ports && cmd.command != C::Status &&
           cmd.command != C::Watch && cmd.command != C::Help;
}

bool CCommandEngine::WaitForBoxes(const std::shared_ptr<SRequester>& who,
                                  const SRemoteCommand& cmd) {
    // What only reads or talks to this connection needs nothing of the window.
    if (!Acts(cmd))
        return false;
    // A box that only informs counts as answered: it closes (its text stays in the log and the
    // traffic window), and what follows its OK, the gate opening, runs before this command.
    CBoxTracker& boxes = *m_dlg.m_pBoxes;
    if (boxes.CloseInformationBoxes() == 0 && !boxes.AnyClosing())
        return false;
    QTimer::singleShot(0, this, [this, w = Who(who), cmd] {
        if (const std::shared_ptr<SRequester> p = w.lock())
            Run(p, cmd);
    });
    return true;
}

void CCommandEngine::Watch(const std::shared_ptr<SRequester>& who, bool bOn) {
    if (bOn && !who->bWatching) {
        SendEvents(); // the others' changes so far are theirs, not this one's
        if (!m_bHaveSnapshot) {
            m_lastSnapshot = Snapshot();
            m_bHaveSnapshot = true;
        }
        m_watchers.push_back(who);
    }
    who->bWatching = bOn;
}

void CCommandEngine::Run(const std::shared_ptr<SRequester>& who, const SRemoteCommand& cmd) {
    if (!who || who->bGone)
        return;
    // A recall under way is one command: nobody else's goes between its steps.
    if (const std::shared_ptr<SRequester> holder = m_holder.lock();
        holder && !holder->bGone && holder != who && Acts(cmd)) {
        Fate(who, "ERR busy");
        return;
    }
    if (WaitForBoxes(who, cmd))
        return;
    // The state chain's queries leave the gate open (a mode acknowledgement opens it and asks for
    // the position): a frame sent before the chain's report is in crosses it, and the purge
    // before each write may drop the reply of one. A command waits for the report instead.
    if (SendsFrame(cmd.command) && g_bPortOpen && m_dlg.m_awaitedQuery) {
        m_deferred.push_back({who, cmd});
        return;
    }
    // Nothing done for a client may wait for a person: a box is noted instead of shown.
    const CBoxTracker::CQuiet quiet(*m_dlg.m_pBoxes);
    CTarvexDlg& d = m_dlg;
    auto click = [&d](int id) { return [&d, id] { d.Button(id).Click(); }; };
    auto firstTry = [](std::span<const SCommandRow> table, int id) {
        const SCommandRow* row = FindCommand(table, id);
        return row ? static_cast<unsigned>(row->nFirstTry) : 0u;
    };
    using C = ERemoteCommand;
    switch (cmd.command) {
    case C::Auth:
        Fate(who, "OK");
        return;
    case C::Ports:
        Fate(who, "OK " + JsonLine(Ports()));
        return;
    case C::Connect:
        if (!cmd.text.empty()) {
            ConnectUrl(who, QString::fromStdString(cmd.text));
            return;
        }
        Connect(who, cmd.value);
        return;
    case C::Disconnect:
        if (!g_bPortOpen) {
            Fate(who, "ERR not-connected");
            return;
        }
        d.Button(IDC_CONNECT).Click();
        // Freed on purpose: it stays so until a connect (the headless panel would reconnect).
        d.m_keeper.Hold(!g_bPortOpen);
        Fate(who, g_bPortOpen ? "ERR refused" : "OK");
        return;
    case C::Input: {
        const int id = IDC_IN1 + cmd.value - 1;
        RunGuarded(who, id, firstTry(kInputCommands, id), click(id));
        return;
    }
    case C::Layout: {
        const int id = groups::kMultiViews[static_cast<std::size_t>(cmd.value)];
        RunGuarded(who, id, firstTry(kMultiViewCommands, id), click(id));
        return;
    }
    case C::Resolution:
        RunGuarded(who, IDC_RES_SET, kResolutionCommand.nFirstTry, [&d, &cmd] {
            d.Combo(IDC_RES_LIST).SetCurSel(cmd.value);
            d.Button(IDC_RES_SET).Click();
        });
        return;
    case C::Contrast:
    case C::Brightness:
    case C::Color:
    case C::Sharpness: {
        const SAdjustmentRow& row = kAdjustments[static_cast<std::size_t>(cmd.command) -
                                                 static_cast<std::size_t>(C::Contrast)];
        RunGuarded(who, row.nSlider, row.nFirstTry, [&d, &row, &cmd] {
            // As the operator sets it: the thumb moved there, then let go.
            d.Slider(row.nSlider).SetPos(cmd.value);
            LRESULT result = 0;
            d.Notify(WM_NOTIFY, NM_RELEASEDCAPTURE, row.nSlider, &result);
        });
        return;
    }
    case C::Osd: {
        const int id = cmd.value ? IDC_OSD_ON : IDC_OSD_OFF;
        RunGuarded(who, id, firstTry(kOsdCommands, id), click(id));
        return;
    }
    case C::Border: {
        // The box sends what it turns to; when it already shows that, there is nothing to turn.
        if (!DeviceChecks(who, IDC_BORDER))
            return;
        if (d.Button(IDC_BORDER).GetCheck() == cmd.value) {
            Fate(who, "OK");
            return;
        }
        RunGuarded(who, IDC_BORDER, kBorderCommands[static_cast<std::size_t>(cmd.value)].nFirstTry,
                   click(IDC_BORDER));
        return;
    }
    case C::Reset:
        RunGuarded(who, IDC_RESET, kResetCommand.nFirstTry, click(IDC_RESET));
        return;
    case C::Mode: {
        const int id = groups::kModes[static_cast<std::size_t>(cmd.value - 1)];
        RunUnguarded(who, id, EReplyKind::ModeAck, click(id));
        return;
    }
    case C::PipPosition: {
        const int id = cmd.value == 1 ? IDC_PIP1 : IDC_PIP2 + cmd.value - 2;
        RunUnguarded(who, id, EReplyKind::PositionAck, click(id));
        return;
    }
    case C::PipSize:
        if (!m_dlg.IsWindowEnabled(IDC_PIP_SIZE) && g_bPortOpen && g_bReady) {
            Fate(who, "ERR disabled");
            return;
        }
        RunUnguarded(who, IDC_PIP_SIZE_SET, EReplyKind::SizeAck, [&d, &cmd] {
            d.Combo(IDC_PIP_SIZE).SetCurSel(cmd.value);
            d.Button(IDC_PIP_SIZE_SET).Click();
        });
        return;
    case C::Upgrade:
        Upgrade(who, QString::fromStdString(cmd.text));
        return;
    case C::Status:
        Fate(who, "OK " + JsonLine(Snapshot()));
        return;
    case C::Watch:
        Watch(who, cmd.value != 0);
        Fate(who, "OK");
        return;
    case C::Help: {
        QJsonArray lines;
        for (std::size_t i = 0; const char* h = RemoteHelpText(i); ++i)
            lines.append(QString::fromLatin1(h));
        Fate(who, "OK " + JsonLine(lines));
        return;
    }
    case C::Preset:
        m_dlg.Presets().Run(who, cmd);
        return;
    }
}

// A network port given by its URL: the number it has, or one of its own for this run.
void CCommandEngine::ConnectUrl(const Who& who, const QString& url) {
    QString error;
    if (!ParseNetUrl(url, nullptr, &error)) {
        Fate(who, "ERR bad-argument " + error.toUtf8());
        return;
    }
    const int nCom = CNetworkPorts::Instance().NumberFor(url);
    if (nCom == 0) {
        Fate(who, "ERR bad-argument no COM number is free for " + url.toUtf8());
        return;
    }
    Connect(who, nCom);
}

void CCommandEngine::Connect(const Who& who, int nCom) {
    const QString name = QStringLiteral("COM%1").arg(nCom);
    // A network port's connect runs events while the server answers: a second waits its turn.
    if (m_dlg.m_serial.IsOpening()) {
        Fate(who, "ERR busy");
        return;
    }
    // Connected already: to that port it is done, to another it is refused.
    const auto connected = [&] {
        Fate(who, static_cast<int>(m_dlg.m_nComPort) == nCom
                      ? QByteArray("OK")
                      : "ERR already-connected COM" + QByteArray::number(m_dlg.m_nComPort));
    };
    if (g_bPortOpen) {
        connected();
        return;
    }
    const CComboBox list = m_dlg.Combo(IDC_PORT_LIST);
    int index = list.FindStringExact(-1, name);
    if (index < 0) {
        RefreshPortList(m_dlg);
        index = list.FindStringExact(-1, name);
    }
    // The refresh may itself have connected a lost port ("Reconnect automatically"): a click
    // now would disconnect it.
    if (g_bPortOpen) {
        connected();
        return;
    }
    if (index < 0) {
        Fate(who, "ERR bad-argument " + name.toUtf8() + " is not in the port list");
        return;
    }
    list.SetCurSel(index);
    {
        const CConnectionKeeper::CQuiet quiet(m_dlg.m_keeper);
        m_dlg.Button(IDC_CONNECT).Click();
    }
    if (g_bPortOpen) {
        // Whether a switcher answers shows later: an EVENT "answered" to this client.
        m_dlg.m_keeper.MarkRemote();
        m_connectRequester = who;
        Fate(who, "OK");
        return;
    }
    const QString why = m_dlg.m_serial.LastOpenErrorText();
    Fate(who, "ERR open-failed " + (why.isEmpty() ? name : why).toUtf8());
}

void CCommandEngine::Upgrade(const Who& who, const QString& path) {
    if (!DeviceChecks(who, IDC_UPGRADE))
        return;
    QString why;
    bool bSilent = false;
    if (!m_dlg.LoadFirmwareFile(path, &why, &bSilent)) {
        Fate(who, "ERR bad-file " + why.toUtf8());
        return;
    }
    if (g_nFileSize == 0) {
        Fate(who, "ERR bad-file The file is empty!");
        return;
    }
    m_upgradeRequester = who;
    m_bUpgradePending = true;
    m_dlg.Button(IDC_UPGRADE).Click();
    if (!m_dlg.IsUpgradeUnderWay() && m_bUpgradePending) {
        m_bUpgradePending = false;
        Fate(who, "ERR refused");
    }
}

bool CCommandEngine::OnUpgradeEnded(const QString& error) {
    if (!m_bUpgradePending)
        return false;
    m_bUpgradePending = false;
    Fate(std::exchange(m_upgradeRequester, {}),
         error.isEmpty() ? QByteArray("OK") : "ERR " + error.toUtf8());
    return true;
}

bool CCommandEngine::OnNoAnswer() {
    if (!m_dlg.m_keeper.IsRemote())
        return false;
    MarkChanged(); // watchers see "answered": false
    // The client that connected learns it even when it does not watch.
    const std::shared_ptr<SRequester> p = std::exchange(m_connectRequester, {}).lock();
    if (p && !p->bGone && !p->bWatching && p->onEvent)
        p->onEvent(QJsonObject{{QStringLiteral("answered"), false}});
    return true;
}

void CCommandEngine::AdoptCommand(unsigned nFirstTry) {
    m_pending.push_back({Who(), nFirstTry, {}, 0});
}

QJsonArray CCommandEngine::Ports() const {
    QJsonArray list;
    for (const CTarvexDlg::SScannedPort& p : m_dlg.m_scannedPorts)
        list.append(QJsonObject{{QStringLiteral("com"), static_cast<int>(p.nCom)},
                                {QStringLiteral("path"), p.sOpenPath},
                                {QStringLiteral("description"), p.sDescription}});
    return list;
}

void CCommandEngine::OnReplyHandled(EReplyKind kind, unsigned nStopsPair, const BYTE* pFrame) {
    Learn(kind, pFrame);
    // The pair's end answers everyone who waits on it. Two wait on one pair only when the gate
    // opened while it ran: the panel's own reset after an upgrade opens the gate, and a client's
    // reset then restarts the same pair; its one acknowledgement ends both.
    std::vector<Who> answered;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        const bool bMine =
            nStopsPair != 0 ? it->nFirstTry == nStopsPair : (it->nFirstTry == 0 && it->ack == kind);
        if (!bMine) {
            ++it;
            continue;
        }
        if (it->nDeadline)
            m_timers->Kill(it->nDeadline);
        answered.push_back(it->who);
        it = m_pending.erase(it);
        if (nStopsPair == 0) // an unguarded command's acknowledgement is one command's
            break;
    }
    for (const Who& who : answered)
        Fate(who, "OK");
    if (!m_deferred.empty())
        RunDeferred();
    // A reply is a burst of its own: its changes go to the watchers now, beside the OK, rather
    // than after whatever the event loop holds (the trace panes' text, the window's repaint).
    if (AnyWatcher())
        SendEvents();
}

bool CCommandEngine::TakeTimeOut(unsigned nFirstTry) {
    std::vector<Who> timedOut;
    bool bNoted = false, bTaken = false;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->nFirstTry != nFirstTry) {
            ++it;
            continue;
        }
        const Who who = it->who;
        const bool bAnswered = it->bAnswered;
        it = m_pending.erase(it);
        bTaken = true;
        if (bAnswered) // told when the port was lost
            continue;
        if (who.expired() && !std::exchange(bNoted, true)) // nobody waits: the box is noted
            m_dlg.NoteInsteadOfBox(
                QStringLiteral("Time out!"),
                QString::fromStdString(DescribeGuardedCommand(nFirstTry, g_txFrame)) +
                    QStringLiteral(" was sent twice and the switcher did not answer."),
                kMessageCaption);
        timedOut.push_back(who);
    }
    for (const Who& who : timedOut)
        Fate(who, "ERR timeout");
    return bTaken;
}

void CCommandEngine::Learn(EReplyKind kind, const BYTE* f) {
    CTarvexDlg& d = m_dlg;
    SKnown& k = m_known;
    if (k.nConnection != d.m_nConnection) {
        k = SKnown();
        k.nConnection = d.m_nConnection;
    }
    // A value outside its range says nothing new, as it changes no control.
    auto take = [](std::optional<int>& slot, const std::optional<int>& v, int lo, int hi) {
        if (v && *v >= lo && *v <= hi)
            slot = v;
    };
    auto keep = [](std::optional<int>& slot, const std::optional<int>& v) {
        if (v)
            slot = v;
    };
    const SReplyFacts s = ReplyFacts(kind, f);
    keep(k.resolution, s.resolution);
    take(k.input, s.input, 1, 4); // every input it names, though the buttons show only 1 and 2
    take(k.layout, s.layout, 0, 2);
    take(k.mode, s.mode, 1, 5);
    take(k.pipPosition, s.pipPosition, 1, 4);
    if (s.pipSize)
        k.pipSize = *s.pipSize - 1;
    keep(k.contrast, s.contrast);
    keep(k.brightness, s.brightness);
    keep(k.color, s.color);
    keep(k.sharpness, s.sharpness);
    take(k.osd, s.osd, 0, 1);
    if (s.border == 0x0F || s.border == 0xF0)
        k.border = s.border == 0x0F;
    using K = EReplyKind;
    if (kind == K::ResolutionAck) // the index sent, as the window takes it
        k.resolution = d.m_nResolutionConfirmed;
    if (kind == K::FactoryResetAck) { // the switcher's factory settings, as the window shows them
        k.resolution = 0;
        k.input = 1;
        k.layout = 0;
        k.contrast = d.m_nContrast;
        k.brightness = d.m_nBrightness;
        k.color = d.m_nColor;
        k.sharpness = d.m_nSharpness;
        k.osd = 1;
        k.mode = 1;
    }
}

QJsonObject CCommandEngine::Snapshot() const {
    CTarvexDlg& d = m_dlg;
    QJsonObject o;
    const bool bOpen = g_bPortOpen != 0;
    o[QStringLiteral("connected")] = bOpen;
    o[QStringLiteral("port")] = bOpen ? QJsonValue(QStringLiteral("COM%1").arg(d.m_nComPort))
                                      : QJsonValue(QJsonValue::Null);
    // Whether a switcher answered on this connection: null until it did or the wait ran out.
    QJsonValue answered = QJsonValue::Null;
    if (bOpen && d.m_eSwitcherAnswer != CTarvexDlg::EAnswer::Unknown)
        answered = d.m_eSwitcherAnswer == CTarvexDlg::EAnswer::Answered;
    o[QStringLiteral("answered")] = answered;
    // As the device line shows them once the state chain has run.
    auto text = [](const std::optional<QString>& t) {
        return t ? QJsonValue(*t) : QJsonValue(QJsonValue::Null);
    };
    o[QStringLiteral("device")] = text(d.m_deviceShown.device);
    o[QStringLiteral("version")] = text(d.m_deviceShown.version);
    // The device values: only what the switcher reported or acknowledged on this connection,
    // never a control's unsent choice.
    const bool bKnown = bOpen && m_known.nConnection == d.m_nConnection;
    auto num = [bKnown](const std::optional<int>& n) {
        return bKnown && n ? QJsonValue(*n) : QJsonValue(QJsonValue::Null);
    };
    auto word = [bKnown](const std::optional<int>& n, const char* (*toWord)(int)) {
        return bKnown && n ? Word(toWord(*n)) : QJsonValue(QJsonValue::Null);
    };
    auto onOff = [bKnown](const std::optional<int>& n) {
        return bKnown && n ? QJsonValue(*n ? QStringLiteral("on") : QStringLiteral("off"))
                           : QJsonValue(QJsonValue::Null);
    };
    o[QStringLiteral("input")] = num(m_known.input);
    o[QStringLiteral("layout")] = word(m_known.layout, &LayoutWord);
    o[QStringLiteral("resolution")] = word(m_known.resolution, &ResolutionWord);
    o[QStringLiteral("mode")] = num(m_known.mode);
    o[QStringLiteral("pip_position")] = num(m_known.pipPosition);
    o[QStringLiteral("pip_size")] = word(m_known.pipSize, &PipSizeWord);
    o[QStringLiteral("contrast")] = num(m_known.contrast);
    o[QStringLiteral("brightness")] = num(m_known.brightness);
    o[QStringLiteral("color")] = num(m_known.color);
    o[QStringLiteral("sharpness")] = num(m_known.sharpness);
    o[QStringLiteral("osd")] = onOff(m_known.osd);
    o[QStringLiteral("border")] = onOff(m_known.border);
    const auto [nBlock, nBlocks] = d.UpgradeBlock();
    o[QStringLiteral("upgrade")] =
        nBlocks == 0 ? QJsonValue(QJsonValue::Null)
                     : QJsonValue(QJsonObject{{QStringLiteral("block"), nBlock},
                                              {QStringLiteral("blocks"), nBlocks}});
    // What holds the panel: the box open in the window, if any.
    const CBoxTracker::SOpenBox* box = d.m_pBoxes->Innermost();
    o[QStringLiteral("box")] = box ? QJsonValue(box->text) : QJsonValue(QJsonValue::Null);
    // The saved preset whose every value is in force now.
    o[QStringLiteral("preset")] = d.Presets().InForce(o);
    return o;
}

bool CCommandEngine::AnyWatcher() {
    std::erase_if(m_watchers, [](const Who& w) {
        const std::shared_ptr<SRequester> p = w.lock();
        return !p || p->bGone || !p->bWatching;
    });
    return !m_watchers.empty();
}

void CCommandEngine::RunDeferred() {
    if (m_bRunningDeferred)
        return;
    m_bRunningDeferred = true;
    while (!m_deferred.empty() && !(g_bPortOpen && m_dlg.m_awaitedQuery)) {
        const SDeferred d = std::move(m_deferred.front());
        m_deferred.pop_front();
        if (const std::shared_ptr<SRequester> p = d.who.lock())
            Run(p, d.cmd);
    }
    m_bRunningDeferred = false;
}

void CCommandEngine::OnPortLost() {
    m_nLostConnection = m_dlg.m_nConnection;
    std::vector<Who> lost;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->bAnswered || it->who.expired()) {
            ++it;
            continue;
        }
        lost.push_back(std::exchange(it->who, {}));
        if (it->nDeadline) {
            m_timers->Kill(it->nDeadline);
            it = m_pending.erase(it);
            continue;
        }
        // The retry pair still runs out on the window's timers: quietly, its client knows.
        it->bAnswered = true;
        ++it;
    }
    for (const Who& who : lost)
        Fate(who, "ERR port-lost");
    RunDeferred(); // the chain has gone with the port
}

void CCommandEngine::MarkChanged() {
    if (!m_deferred.empty())
        RunDeferred();
    if (!m_eventTimer.isActive() && AnyWatcher())
        m_eventTimer.start();
}

void CCommandEngine::SendEvents() {
    m_eventTimer.stop();
    if (!AnyWatcher()) {
        m_bHaveSnapshot = false;
        return;
    }
    const QJsonObject now = Snapshot();
    QJsonObject changed;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (!m_bHaveSnapshot || m_lastSnapshot.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    m_lastSnapshot = now;
    m_bHaveSnapshot = true;
    if (changed.isEmpty())
        return;
    // A watcher's event may end another's watch (its socket gone): go over a copy.
    const std::vector<Who> watchers = m_watchers;
    for (const Who& w : watchers)
        if (const std::shared_ptr<SRequester> p = w.lock();
            p && !p->bGone && p->bWatching && p->onEvent)
            p->onEvent(changed);
}
