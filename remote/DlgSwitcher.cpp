// The window's side of the switcher window: "Switcher..." in the context menu. The window follows
// the switcher as a watching client does, and each of its controls is a command line run through
// the command engine (the same handlers, frames, retries and fates as a click): a refusal is the
// engine's reason, said in the window, never a box.
#include "app/TarvexDlg.h"
#include "platform/SwitcherWindow.h"
#include "remote/CommandEngine.h"
#include "remote/CommandLine.h"

#include <QJsonObject>

#include <algorithm>
#include <array>

namespace {

struct SKey {
    const char* key;
    const char* caption;
    const char* null; // what a null says; none: a value the switcher has yet to report
};
// In the order an operator reads them: the connection, the switcher's values, the panel's own.
const SKey kKeys[] = {
    {"connected", "Connected", nullptr},
    {"port", "Port", "none"},
    {"answered", "Switcher answered", nullptr},
    {"device", "Device", nullptr},
    {"version", "Firmware version", nullptr},
    {"input", "Input", nullptr},
    {"layout", "Multi-view layout", nullptr},
    {"resolution", "Output resolution", nullptr},
    {"mode", "Display mode", nullptr},
    {"pip_position", "Picture-in-picture position", nullptr},
    {"pip_size", "Picture-in-picture size", nullptr},
    {"contrast", "Contrast", nullptr},
    {"brightness", "Brightness", nullptr},
    {"color", "Color", nullptr},
    {"sharpness", "Sharpness", nullptr},
    {"osd", "On-screen display", nullptr},
    {"border", "Border", nullptr},
    {"upgrade", "Firmware upgrade", "none under way"},
    {"box", "Message open in the window", "none"},
    {"preset", "Preset in force", "none"},
};

const QString kNotReported = QStringLiteral("not reported yet");

// What a number or word stands for, where the bare value says little.
QString Meaning(const QString& key, const QString& value) {
    static const std::array<const char*, 5> modes = {
        "single window", "picture in picture", "two windows side by side",
        "two small windows side by side", "two windows one above the other"};
    static const std::array<const char*, 4> corners = {"top left", "top right", "bottom left",
                                                       "bottom right"};
    bool bNumber = false;
    const int n = value.toInt(&bNumber);
    const char* words = nullptr;
    if (key == QLatin1String("mode") && bNumber && n >= 1 && n <= 5)
        words = modes[static_cast<std::size_t>(n - 1)];
    else if (key == QLatin1String("pip_position") && bNumber && n >= 1 && n <= 4)
        words = corners[static_cast<std::size_t>(n - 1)];
    else if (key == QLatin1String("layout"))
        words = value == QLatin1String("4")     ? "four windows"
                : value == QLatin1String("1+3") ? "one large and three small windows"
                : value == QLatin1String("1")   ? "single window"
                                                : nullptr;
    return words ? QStringLiteral("%1 (%2)").arg(value, QLatin1String(words)) : value;
}

QString InWords(const QString& key, const QJsonValue& v, const char* null) {
    if (v.isNull() || v.isUndefined())
        return null ? QString::fromLatin1(null) : kNotReported;
    if (v.isBool())
        return v.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    if (v.isObject() && key == QLatin1String("upgrade"))
        return QStringLiteral("block %1 of %2")
            .arg(v[QLatin1String("block")].toInt())
            .arg(v[QLatin1String("blocks")].toInt());
    if (v.isDouble())
        return Meaning(key, QString::number(v.toInt()));
    if (v.isString())
        return Meaning(key, v.toString());
    return QString::fromUtf8(JsonLine(QJsonObject{{key, v}}));
}

// Every key `status` has, the known ones in their order and any other after them.
std::vector<CSwitcherWindow::SRow> Rows(const QJsonObject& status) {
    std::vector<CSwitcherWindow::SRow> rows;
    for (const SKey& k : kKeys) {
        const QString key = QString::fromLatin1(k.key);
        if (status.contains(key))
            rows.push_back(
                {key, QString::fromLatin1(k.caption), InWords(key, status[key], k.null)});
    }
    for (auto it = status.begin(); it != status.end(); ++it) {
        const bool bKnown = std::any_of(std::begin(kKeys), std::end(kKeys),
                                        [&](const SKey& k) { return it.key() == k.key; });
        if (!bKnown)
            rows.push_back({it.key(), it.key(), InWords(it.key(), it.value(), nullptr)});
    }
    return rows;
}

// The engine's reason in the operator's words: what stopped it and what to do.
QString Reason(const QByteArray& fate) {
    const QByteArray reason = fate.startsWith("ERR ") ? fate.mid(4) : fate;
    const qsizetype blank = reason.indexOf(' ');
    const QByteArray code = blank < 0 ? reason : reason.left(blank);
    struct SWords {
        const char* code;
        const char* words;
    };
    static const SWords kWords[] = {
        {"not-connected", "no switcher is connected (connect first)"},
        {"busy", "the panel is busy with another command, a preset recall or an upgrade (try "
                 "again when it is done)"},
        {"disabled", "that control is disabled now"},
        {"refused", "the window did not send it"},
        {"timeout", "the switcher did not answer"},
        {"port-lost", "the connection to the switcher was lost"},
    };
    for (const SWords& w : kWords)
        if (code == w.code)
            return QString::fromLatin1(w.words);
    return QString::fromUtf8(reason);
}

void Follow(CTarvexDlg& dlg) {
    if (!dlg.m_pSwitcherWindow)
        return;
    const QJsonObject status = dlg.Engine().Snapshot();
    dlg.m_pSwitcherWindow->SetRows(Rows(status));
    for (const char* word : {"contrast", "brightness", "color", "sharpness"})
        if (const QJsonValue v = status[QLatin1String(word)]; v.isDouble())
            dlg.m_pSwitcherWindow->SetPicture(QString::fromLatin1(word), v.toInt());
}

void RunLine(CTarvexDlg& dlg, const QString& line) {
    CSwitcherWindow& window = *dlg.m_pSwitcherWindow;
    const SParsedLine parsed = ParseRemoteLine(line.toStdString());
    if (!parsed.command) {
        window.SetStatus(
            QStringLiteral("%1 was not done: %2.").arg(line, QString::fromStdString(parsed.error)));
        return;
    }
    // One requester for each command, so that each fate names its own line; kept until it comes.
    auto who = std::make_shared<SRequester>();
    dlg.m_switcherCommands.push_back(who);
    who->onFate = [&dlg, line, mine = std::weak_ptr<SRequester>(who)](const QByteArray& fate) {
        std::erase_if(dlg.m_switcherCommands,
                      [&](const std::shared_ptr<SRequester>& p) { return p == mine.lock(); });
        if (!dlg.m_pSwitcherWindow)
            return;
        dlg.m_pSwitcherWindow->SetStatus(
            fate.startsWith("OK") ? QStringLiteral("%1: done.").arg(line)
                                  : QStringLiteral("%1 was not done: %2.").arg(line, Reason(fate)));
    };
    window.SetStatus(QStringLiteral("%1: sent, waiting for the switcher...").arg(line));
    dlg.Engine().Run(who, *parsed.command);
}

} // namespace

void CTarvexDlg::AddSwitcherMenu() {
    AddContextMenuItem({QStringLiteral("Switcher..."), [this] { ShowSwitcher(); }, {}, {}});
}

void CTarvexDlg::ShowSwitcher() {
    if (!m_pSwitcherWindow) {
        m_pSwitcherWindow = std::make_unique<CSwitcherWindow>(*this);
        m_switcherWatcher = std::make_shared<SRequester>();
        m_switcherWatcher->onEvent = [this](const QJsonObject&) { Follow(*this); };
        m_pSwitcherWindow->onCommand = [this](const QString& line) { RunLine(*this, line); };
        // Nobody reads a hidden window: it watches only while it shows.
        m_pSwitcherWindow->onShown = [this](bool bShown) {
            Engine().Run(m_switcherWatcher,
                         SRemoteCommand{ERemoteCommand::Watch, bShown ? 1 : 0, {}, {}, {}});
            if (bShown)
                Follow(*this);
        };
    }
    m_pSwitcherWindow->Show();
}
