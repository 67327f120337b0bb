// The control port. A device command is a click on the window's own control (or a list choice
// and its "Set", or a slider let go at a position), so the frame, the gate, the retry and the
// time-out are the window's; the reply waits for the fate the window's reply handling and timers
// give it.
#include "remote/ControlServer.h"

#include "app/TarvexDlg.h"
#include "controls/CommandTables.h"
#include "platform/Hosts.h"
#include "platform/Log.h"
#include "protocol/CommandWords.h"
#include "protocol/ProtocolState.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client that does not read its replies is dropped before its queue grows without bound.
constexpr qint64 kMaxUnsent = 1 << 20;
// What Qt reads ahead of the lines taken: a flood waits in the kernel, not in our memory.
constexpr qint64 kReadAhead = 4096;
// A closed client that does not take its last line is cut off after this.
constexpr int kCloseGraceMs = 2000;
// An address's failed tokens are forgotten after this long without another; so many are kept.
constexpr qint64 kAuthFailureMemoryMs = 10 * 60 * 1000;
constexpr qsizetype kMaxAddressesKept = 1024;

qint64 NowMs() {
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

// IPv4 clients of a dual-stack port as the IPv4 address they are.
QHostAddress Plain(const QHostAddress& a) {
    bool bV4 = false;
    const quint32 v4 = a.toIPv4Address(&bV4);
    return bV4 ? QHostAddress(v4) : a;
}

QString PeerText(const QHostAddress& a, quint16 port) {
    const QString address = a.toString();
    return a.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]:%2").arg(address).arg(port)
               : QStringLiteral("%1:%2").arg(address).arg(port);
}

QByteArray Json(const QJsonValue& v) {
    if (v.isObject())
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    if (v.isArray())
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    return {};
}

QByteArray Hash(const QByteArray& salt, const QByteArray& token) {
    return QCryptographicHash::hash(salt + token, QCryptographicHash::Sha256);
}

QJsonValue Word(const char* w) {
    return w ? QJsonValue(QString::fromLatin1(w)) : QJsonValue(QJsonValue::Null);
}

} // namespace

STokenHash STokenHash::Make(const QByteArray& token) {
    STokenHash t;
    t.salt.resize(16);
    QRandomGenerator::system()->generate(t.salt.begin(), t.salt.end());
    t.hash = Hash(t.salt, token);
    return t;
}

bool STokenHash::Matches(const QByteArray& token) const {
    const QByteArray h = Hash(salt, token);
    if (h.size() != hash.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < h.size(); ++i)
        diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
    return diff == 0;
}

bool ParseListenSpec(const QString& spec, QHostAddress* address, quint16* port, QString* error) {
    QString host;
    QString portText = spec.trimmed();
    const qsizetype colon = portText.lastIndexOf(u':');
    if (colon >= 0) {
        host = portText.left(colon);
        portText = portText.mid(colon + 1);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
    }
    bool ok = false;
    const uint n = portText.toUInt(&ok);
    // Port 0 takes any free port (Port() tells which).
    if (!ok || n > 65535) {
        *error = QStringLiteral("\"%1\" is not [ADDRESS:]PORT with a port 0-65535").arg(spec);
        return false;
    }
    QHostAddress a(host.isEmpty() ? QStringLiteral("127.0.0.1") : host);
    if (a.isNull()) {
        *error = QStringLiteral("\"%1\" is not an IP address").arg(host);
        return false;
    }
    *address = a;
    *port = static_cast<quint16>(n);
    return true;
}

struct CControlServer::SClient {
    QTcpSocket* socket = nullptr;
    QHostAddress address;
    QString peer; // for the log: the socket forgets it once closed
    QByteArray buffer;
    bool bAuthed = false;
    bool bWatching = false;
    bool bClosing = false;
    std::deque<qint64> commandTimes; // ms, of the last second's lines
    // In the order of arrival: lines waiting for their turn, and runs of lines that found no room
    // (each gets `ERR busy` in its turn).
    struct SWaiting {
        QByteArray line;
        int nBusy = 0;
    };
    std::deque<SWaiting> waiting;
    int nWaitingLines = 0;
    bool bAwaitingFate = false; // its line taken, its reply not yet written
    bool bTakingTurns = false;
    bool bReading = false;
    // Qt closes its descriptor as soon as the peer ends its sending side; this one keeps the
    // connection, so that the replies still owed reach a half-closed client.
    int fdKept = -1;
    bool bPeerDone = false;
    UINT_PTR nAuthTimer = 0;           // the time to authenticate, then a slowed verdict
    QByteArray token;                  // waiting for its verdict
    std::map<QByteArray, int> refused; // lines refused, by reply, logged once each

    bool OwesReplies() const { return bAwaitingFate || !waiting.empty(); }
    ~SClient() {
        token.fill('\0');
        if (fdKept >= 0)
            ::close(fdKept);
    }
};

CControlServer::CControlServer(CTarvexDlg& dlg, std::shared_ptr<ITimerHost> timers)
    : m_dlg(dlg), m_timers(timers ? std::move(timers) : MakeQtTimerHost()) {
    m_eventTimer.setSingleShot(true);
    m_eventTimer.setInterval(0);
    QObject::connect(&m_eventTimer, &QTimer::timeout, this, [this] { SendEvents(); });
    m_turnTimer.setSingleShot(true);
    m_turnTimer.setInterval(0);
    QObject::connect(&m_turnTimer, &QTimer::timeout, this, [this] {
        std::vector<SClient*> all;
        for (const auto& c : m_clients)
            all.push_back(c.get());
        for (SClient* c : all) {
            TakeTurns(*c);
            if (c->bPeerDone && (c->bClosing || !c->OwesReplies()))
                Forget(*c);
        }
    });
    m_dlg.m_afterRoute = [this] { MarkChanged(); };
}

CControlServer::~CControlServer() {
    m_dlg.m_afterRoute = nullptr;
    for (const SPending& p : m_pending)
        if (p.nDeadline)
            m_timers->Kill(p.nDeadline);
    Close();
}

bool CControlServer::Listen(const QString& spec, const STokenHash& token, QString* error) {
    QHostAddress address;
    quint16 port = 0;
    if (!ParseListenSpec(spec, &address, &port, error))
        return false;
    if (!address.isLoopback() && !token.IsSet()) {
        *error = QStringLiteral("Listening on %1 needs a token (--token-file FILE or --token "
                                "TOKEN): any machine that reaches it could drive the switcher")
                     .arg(address.toString());
        return false;
    }
    Close();
    m_server = new QTcpServer(this);
    if (!m_server->listen(address, port)) {
        *error = QStringLiteral("Cannot listen on %1:%2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    m_token = token;
    QObject::connect(m_server, &QTcpServer::newConnection, this, [this] { OnNewConnection(); });
    return true;
}

void CControlServer::Close() {
    for (auto& c : m_clients) {
        if (c->nAuthTimer)
            m_timers->Kill(c->nAuthTimer);
        c->socket->disconnect(this);
        c->socket->abort();
        c->socket->deleteLater();
    }
    m_clients.clear();
    delete m_server;
    m_server = nullptr;
}

bool CControlServer::IsListening() const {
    return m_server && m_server->isListening();
}

quint16 CControlServer::Port() const {
    return m_server ? m_server->serverPort() : 0;
}

QHostAddress CControlServer::Address() const {
    return m_server ? m_server->serverAddress() : QHostAddress();
}

CControlServer::SClient* CControlServer::Find(const QTcpSocket* s) const {
    if (!s)
        return nullptr;
    for (const auto& c : m_clients)
        if (c->socket == s)
            return c.get();
    return nullptr;
}

void CControlServer::OnNewConnection() {
    while (QTcpSocket* s = m_server->nextPendingConnection()) {
        const QHostAddress address = Plain(s->peerAddress());
        const QString peer = PeerText(address, s->peerPort());
        const auto live = std::count_if(m_clients.begin(), m_clients.end(),
                                        [](const auto& c) { return !c->bClosing; });
        if (live >= kMaxClients) {
            // A stranger that has not authenticated gives up its place, the oldest first, so
            // that idle connections never keep the token's holder out.
            const auto stranger =
                std::find_if(m_clients.begin(), m_clients.end(), [](const auto& c) {
                    return !c->bAuthed && !c->bClosing && c->token.isEmpty();
                });
            if (stranger == m_clients.end()) {
                qCInfo(lcRemote).noquote()
                    << peer << "refused: too many clients (" << kMaxClients << ")";
                s->write("ERR too-many-clients\n");
                s->disconnectFromHost();
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                QTimer::singleShot(kCloseGraceMs, s, [s] { s->abort(); });
                continue;
            }
            Drop(**stranger, "ERR too-many-clients",
                 "not authenticated, its place taken by a newcomer");
        }
        s->setReadBufferSize(kReadAhead);
        auto c = std::make_unique<SClient>();
        c->socket = s;
        c->address = address;
        c->peer = peer;
        c->bAuthed = !m_token.IsSet();
        c->fdKept = ::fcntl(static_cast<int>(s->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        if (!c->bAuthed) {
            c->nAuthTimer = m_nNextClientTimer++;
            m_timers->Set(c->nAuthTimer, kAuthWindowMs, [this, s](UINT_PTR id) {
                m_timers->Kill(id);
                SClient* c = Find(s);
                if (!c || c->nAuthTimer != id)
                    return;
                c->nAuthTimer = 0;
                Drop(*c, "ERR auth-timeout", "not authenticated in time");
            });
        }
        qCDebug(lcRemote).noquote() << peer << "connected";
        m_clients.push_back(std::move(c));
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] {
            if (SClient* c = Find(s))
                OnReadyRead(*c);
        });
        // Later, not inside a reply that may be running for this client.
        QObject::connect(
            s, &QTcpSocket::disconnected, this,
            [this, ps = QPointer<QTcpSocket>(s)] {
                if (ps)
                    OnDisconnected(ps);
            },
            Qt::QueuedConnection);
    }
}

void CControlServer::OnDisconnected(QTcpSocket* s) {
    SClient* c = Find(s);
    if (!c)
        return;
    if (!c->bClosing && c->fdKept >= 0) {
        c->bPeerDone = true; // its replies go out through the kept descriptor from now on
        OnReadyRead(*c);     // what came with the end
        if (!c->bClosing && c->OwesReplies()) {
            qCDebug(lcRemote).noquote() << c->peer << "ended its sending side; its replies follow";
            TakeTurnsLater();
            return;
        }
    }
    qCDebug(lcRemote).noquote() << c->peer << "disconnected";
    Forget(*c);
}

void CControlServer::Forget(SClient& c) {
    if (c.nAuthTimer)
        m_timers->Kill(c.nAuthTimer);
    for (const auto& [reply, n] : c.refused)
        if (n > 1)
            qCInfo(lcRemote).noquote() << c.peer << "had" << n << "lines refused with" << reply;
    QTcpSocket* s = c.socket;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
    std::erase_if(m_clients, [&c](const auto& p) { return p.get() == &c; });
}

void CControlServer::TakeTurnsLater() {
    if (!m_turnTimer.isActive())
        m_turnTimer.start();
}

void CControlServer::Drop(SClient& c, const QByteArray& lastLine, const char* why) {
    qCInfo(lcRemote).noquote() << c.peer << "closed:" << why;
    if (c.nAuthTimer) {
        m_timers->Kill(c.nAuthTimer);
        c.nAuthTimer = 0;
    }
    QTcpSocket* s = c.socket;
    // Qt has closed its side already: the peer ended its sending side.
    const bool bHalfClosed = s->state() == QAbstractSocket::UnconnectedState;
    c.bPeerDone = c.bPeerDone || bHalfClosed;
    c.bClosing = true;
    c.bWatching = false;
    c.waiting.clear();
    c.nWaitingLines = 0;
    Write(c, lastLine + '\n');
    if (bHalfClosed) { // this was its last line; forgotten next
        if (c.fdKept >= 0)
            ::close(c.fdKept);
        c.fdKept = -1;
        TakeTurnsLater();
        return;
    }
    s->disconnectFromHost(); // after what is queued has gone out
    QTimer::singleShot(kCloseGraceMs, s, [s] { s->abort(); });
}

void CControlServer::Refuse(SClient& c, const QByteArray& reply) {
    if (c.refused[reply]++ == 0)
        qCInfo(lcRemote).noquote() << c.peer << "refused a line:" << reply;
    Reply(c.socket, reply);
}

void CControlServer::OnReadyRead(SClient& c) {
    // A box or a connect may run an event loop inside a line: its lines wait for this one.
    if (c.bReading)
        return;
    c.bReading = true;
    while (!c.bClosing && c.socket->bytesAvailable() > 0) {
        c.buffer += c.socket->read(kReadAhead);
        qsizetype from = 0;
        while (!c.bClosing) {
            const qsizetype lf = c.buffer.indexOf('\n', from);
            if (lf < 0)
                break;
            QByteArray line = c.buffer.mid(from, lf - from);
            from = lf + 1;
            if (line.endsWith('\r'))
                line.chop(1);
            if (static_cast<std::size_t>(line.size()) > kMaxRemoteLine) {
                Drop(c, "ERR line-too-long", "a line over 256 bytes");
                break;
            }
            // Every line counts, a blank one too: nothing floods for free.
            const qint64 now = NowMs();
            while (!c.commandTimes.empty() && now - c.commandTimes.front() >= 1000)
                c.commandTimes.pop_front();
            if (static_cast<int>(c.commandTimes.size()) >= kMaxCommandsPerSecond) {
                Drop(c, "ERR rate-limit", "more than 50 lines in a second");
                break;
            }
            c.commandTimes.push_back(now);
            // A blank line asks nothing of a client that may ask; a stranger's is refused.
            if (c.bAuthed &&
                ParseRemoteLine(std::string_view(line.constData(), line.size())).bEmpty)
                continue;
            if (c.nWaitingLines >= kMaxWaitingLines) {
                if (c.waiting.empty() || c.waiting.back().nBusy == 0)
                    c.waiting.push_back({{}, 1});
                else
                    ++c.waiting.back().nBusy;
            } else {
                c.waiting.push_back({std::move(line), 0});
                ++c.nWaitingLines;
            }
            TakeTurns(c);
        }
        c.buffer.remove(0, from);
        // A line may not grow past the limit while its end is still to come.
        if (!c.bClosing && static_cast<std::size_t>(c.buffer.size()) > kMaxRemoteLine + 1)
            Drop(c, "ERR line-too-long", "a line over 256 bytes");
    }
    if (c.bClosing)
        c.socket->readAll();
    c.bReading = false;
    if (c.socket->bytesToWrite() > 0)
        c.socket->flush();
}

void CControlServer::TakeTurns(SClient& c) {
    if (c.bTakingTurns)
        return;
    c.bTakingTurns = true;
    while (!c.bClosing && !c.bAwaitingFate && !c.waiting.empty()) {
        SClient::SWaiting& w = c.waiting.front();
        if (w.nBusy > 0) {
            if (--w.nBusy == 0)
                c.waiting.pop_front();
            Refuse(c, "ERR busy");
            continue;
        }
        const QByteArray line = std::move(w.line);
        c.waiting.pop_front();
        --c.nWaitingLines;
        c.bAwaitingFate = true;
        HandleLine(c, line);
    }
    c.bTakingTurns = false;
}

void CControlServer::Write(SClient& c, const QByteArray& bytes) {
    QTcpSocket* s = c.socket;
    if (s->state() == QAbstractSocket::ConnectedState) {
        s->write(bytes);
        if (s->bytesToWrite() > kMaxUnsent) {
            qCInfo(lcRemote).noquote() << c.peer << "closed: it does not read its replies";
            c.bClosing = true;
            c.bWatching = false;
            s->abort();
            return;
        }
        // Into the kernel now (Qt drops what it still holds when the peer ends its side); the
        // replies to lines read together go out together.
        if (!c.bReading)
            s->flush();
        return;
    }
    // Qt has closed its side: the peer ended its sending side (the queued `disconnected` may not
    // have come yet) or is gone, which the send tells. A client closed by us gets nothing more.
    if (c.fdKept < 0 || (c.bClosing && !c.bPeerDone))
        return;
    c.bPeerDone = true;
    const ssize_t n = ::send(c.fdKept, bytes.constData(), static_cast<std::size_t>(bytes.size()),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != bytes.size() && !c.bClosing) {
        qCInfo(lcRemote).noquote() << c.peer << "closed: gone before its replies";
        c.bClosing = true;
        TakeTurnsLater();
    }
}

void CControlServer::Reply(QTcpSocket* s, const QByteArray& line) {
    SClient* c = Find(s);
    if (!c)
        return;
    // Each line taken gets one reply, its fate; events come between them. The fate lets the
    // client's next line have its turn (later, when it came from elsewhere: the window's reply
    // handling has not yet opened the gate).
    Write(*c, line + '\n');
    if (!line.startsWith("EVENT ")) {
        c->bAwaitingFate = false;
        if (!c->bTakingTurns && (!c->waiting.empty() || c->bPeerDone))
            TakeTurnsLater();
    }
}

void CControlServer::Authenticate(SClient& c, const QByteArray& token) {
    if (c.nAuthTimer) // it has done its part in time
        m_timers->Kill(c.nAuthTimer);
    c.nAuthTimer = 0;
    c.token = token;
    // An address whose tokens failed lately waits for each verdict, longer after each failure.
    unsigned ms = 0;
    const auto it = m_authFailures.constFind(c.address);
    if (it != m_authFailures.cend() && NowMs() - it->lastMs < kAuthFailureMemoryMs)
        ms = std::min(kMaxFailedAuthDelayMs, kFailedAuthDelayMs << std::min(it->nCount - 1, 16));
    if (ms == 0)
        return Verdict(c);
    c.nAuthTimer = m_nNextClientTimer++;
    m_timers->Set(c.nAuthTimer, ms, [this, s = c.socket](UINT_PTR id) {
        m_timers->Kill(id);
        SClient* c = Find(s);
        if (!c || c->nAuthTimer != id)
            return;
        c->nAuthTimer = 0;
        Verdict(*c);
    });
}

void CControlServer::Verdict(SClient& c) {
    const bool bRight = m_token.Matches(c.token);
    c.token.fill('\0');
    c.token.clear();
    if (bRight) {
        c.bAuthed = true;
        qCDebug(lcRemote).noquote() << c.peer << "authenticated";
        Reply(c.socket, "OK");
        return;
    }
    const qint64 now = NowMs();
    if (m_authFailures.size() >= kMaxAddressesKept) {
        for (auto it = m_authFailures.begin(); it != m_authFailures.end();) {
            if (now - it->lastMs >= kAuthFailureMemoryMs)
                it = m_authFailures.erase(it);
            else
                ++it;
        }
        if (m_authFailures.size() >= kMaxAddressesKept)
            m_authFailures.erase(
                std::min_element(m_authFailures.begin(), m_authFailures.end(),
                                 [](const SAuthFailures& a, const SAuthFailures& b) {
                                     return a.lastMs < b.lastMs;
                                 }));
    }
    SAuthFailures& f = m_authFailures[c.address];
    f.nCount = now - f.lastMs < kAuthFailureMemoryMs && f.nCount > 0 ? f.nCount + 1 : 1;
    f.lastMs = now;
    qCWarning(lcRemote).noquote() << c.peer << "failed to authenticate (" << f.nCount
                                  << "failures from" << c.address.toString() << "lately)";
    Drop(c, "ERR bad-token", "a wrong token");
}

void CControlServer::HandleLine(SClient& c, const QByteArray& line) {
    const SParsedLine parsed = ParseRemoteLine(std::string_view(line.constData(), line.size()));
    if (!c.bAuthed) {
        if (!parsed.command || parsed.command->command != ERemoteCommand::Auth)
            return Refuse(c, "ERR auth-required");
        return Authenticate(c, QByteArray::fromStdString(parsed.command->text));
    }
    if (parsed.bEmpty) { // came before the client authenticated: nothing asked
        c.bAwaitingFate = false;
        return;
    }
    if (!parsed.command) {
        Reply(c.socket, "ERR " + QByteArray::fromStdString(parsed.error));
        return;
    }
    Run(c, *parsed.command);
}

bool CControlServer::DeviceChecks(QTcpSocket* s, int nControl) {
    if (!g_bPortOpen) {
        Reply(s, "ERR not-connected");
        return false;
    }
    if (!g_bReady || m_bUpgradePending) {
        Reply(s, "ERR busy");
        return false;
    }
    if (!m_dlg.IsWindowEnabled(nControl)) {
        Reply(s, "ERR disabled");
        return false;
    }
    return true;
}

void CControlServer::RunGuarded(QTcpSocket* s, int nControl, unsigned nFirstTry,
                                const std::function<void()>& act) {
    if (!DeviceChecks(s, nControl))
        return;
    act();
    if (g_bReady) { // the window did not take it (nothing was sent)
        Reply(s, "ERR refused");
        return;
    }
    m_pending.push_back({s, nFirstTry, {}, 0});
}

void CControlServer::RunUnguarded(QTcpSocket* s, int nControl, EReplyKind ack,
                                  const std::function<void()>& act) {
    if (!DeviceChecks(s, nControl))
        return;
    act();
    const UINT_PTR id = m_nNextDeadline++;
    m_pending.push_back({s, 0, ack, id});
    m_timers->Set(id, kUnguardedReplyMs, [this](UINT_PTR fired) {
        m_timers->Kill(fired);
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->nDeadline == fired) {
                const QPointer<QTcpSocket> client = it->client;
                m_pending.erase(it);
                Reply(client, "ERR timeout");
                return;
            }
        }
    });
}

bool CControlServer::WaitForBoxes(SClient& c, const SRemoteCommand& cmd) {
    using C = ERemoteCommand;
    // What only reads or talks to this connection needs nothing of the window.
    if (cmd.command == C::Auth || cmd.command == C::Ports || cmd.command == C::Status ||
        cmd.command == C::Watch || cmd.command == C::Help)
        return false;
    // A box that only informs counts as answered: it closes (its text stays in the log and the
    // traffic window), and what follows its OK, the gate opening, runs before this command.
    CBoxTracker& boxes = *m_dlg.m_pBoxes;
    if (boxes.CloseInformationBoxes() == 0 && !boxes.AnyClosing())
        return false;
    QTimer::singleShot(0, this, [this, s = QPointer<QTcpSocket>(c.socket), cmd] {
        for (const auto& client : m_clients)
            if (s && client->socket == s && !client->bClosing)
                return Run(*client, cmd);
    });
    return true;
}

void CControlServer::Run(SClient& c, const SRemoteCommand& cmd) {
    if (WaitForBoxes(c, cmd))
        return;
    // Nothing done for a client may wait for a person: a box is noted instead of shown.
    const CBoxTracker::CQuiet quiet(*m_dlg.m_pBoxes);
    QTcpSocket* s = c.socket;
    CTarvexDlg& d = m_dlg;
    auto click = [&d](int id) { return [&d, id] { d.Button(id).Click(); }; };
    auto firstTry = [](std::span<const SCommandRow> table, int id) {
        const SCommandRow* row = FindCommand(table, id);
        return row ? static_cast<unsigned>(row->nFirstTry) : 0u;
    };
    using C = ERemoteCommand;
    switch (cmd.command) {
    case C::Auth:
        Reply(s, "OK");
        return;
    case C::Ports:
        Reply(s, "OK " + Ports());
        return;
    case C::Connect:
        Connect(s, cmd.value);
        return;
    case C::Disconnect:
        if (!g_bPortOpen) {
            Reply(s, "ERR not-connected");
            return;
        }
        d.Button(IDC_CONNECT).Click();
        // Freed on purpose: it stays so until a connect (the headless panel would reconnect).
        d.m_bDisconnectedOnPurpose = !g_bPortOpen;
        Reply(s, g_bPortOpen ? "ERR refused" : "OK");
        return;
    case C::Input: {
        const int id = IDC_IN1 + cmd.value - 1;
        RunGuarded(s, id, firstTry(kInputCommands, id), click(id));
        return;
    }
    case C::Layout: {
        constexpr std::array<int, 3> ids = {IDC_MULTI4, IDC_MULTI13, IDC_MULTI1};
        const int id = ids[static_cast<std::size_t>(cmd.value)];
        RunGuarded(s, id, firstTry(kMultiViewCommands, id), click(id));
        return;
    }
    case C::Resolution:
        RunGuarded(s, IDC_RES_SET, kResolutionCommand.nFirstTry, [&d, &cmd] {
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
        RunGuarded(s, row.nSlider, row.nFirstTry, [&d, &row, &cmd] {
            // As the operator sets it: the thumb moved there, then let go.
            d.Slider(row.nSlider).SetPos(cmd.value);
            LRESULT result = 0;
            d.Notify(WM_NOTIFY, NM_RELEASEDCAPTURE, row.nSlider, &result);
        });
        return;
    }
    case C::Osd: {
        const int id = cmd.value ? IDC_OSD_ON : IDC_OSD_OFF;
        RunGuarded(s, id, firstTry(kOsdCommands, id), click(id));
        return;
    }
    case C::Border: {
        // The box sends what it turns to; when it already shows that, there is nothing to turn.
        if (!DeviceChecks(s, IDC_BORDER))
            return;
        if (d.Button(IDC_BORDER).GetCheck() == cmd.value) {
            Reply(s, "OK");
            return;
        }
        RunGuarded(s, IDC_BORDER, kBorderCommands[static_cast<std::size_t>(cmd.value)].nFirstTry,
                   click(IDC_BORDER));
        return;
    }
    case C::Reset:
        RunGuarded(s, IDC_RESET, kResetCommand.nFirstTry, click(IDC_RESET));
        return;
    case C::Mode: {
        constexpr std::array<int, 5> ids = {IDC_MODE1, IDC_MODE2, IDC_MODE3, IDC_MODE4, IDC_MODE5};
        const int id = ids[static_cast<std::size_t>(cmd.value - 1)];
        RunUnguarded(s, id, EReplyKind::ModeAck, click(id));
        return;
    }
    case C::PipPosition: {
        const int id = cmd.value == 1 ? IDC_PIP1 : IDC_PIP2 + cmd.value - 2;
        RunUnguarded(s, id, EReplyKind::PositionAck, click(id));
        return;
    }
    case C::PipSize:
        if (!m_dlg.IsWindowEnabled(IDC_PIP_SIZE) && g_bPortOpen && g_bReady) {
            Reply(s, "ERR disabled");
            return;
        }
        RunUnguarded(s, IDC_PIP_SIZE_SET, EReplyKind::SizeAck, [&d, &cmd] {
            d.Combo(IDC_PIP_SIZE).SetCurSel(cmd.value);
            d.Button(IDC_PIP_SIZE_SET).Click();
        });
        return;
    case C::Upgrade:
        Upgrade(s, QString::fromStdString(cmd.text));
        return;
    case C::Status:
        Reply(s, "OK " + Json(Snapshot()));
        return;
    case C::Watch:
        if (cmd.value && !c.bWatching) {
            SendEvents(); // the others' changes so far are theirs, not this client's
            if (!m_bHaveSnapshot) {
                m_lastSnapshot = Snapshot();
                m_bHaveSnapshot = true;
            }
        }
        c.bWatching = cmd.value != 0;
        Reply(s, "OK");
        return;
    case C::Help: {
        QJsonArray lines;
        for (std::size_t i = 0; const char* h = RemoteHelpText(i); ++i)
            lines.append(QString::fromLatin1(h));
        Reply(s, "OK " + Json(lines));
        return;
    }
    }
}

void CControlServer::Connect(QTcpSocket* s, int nCom) {
    const QString name = QStringLiteral("COM%1").arg(nCom);
    if (g_bPortOpen) {
        Reply(s, static_cast<int>(m_dlg.m_nComPort) == nCom
                     ? QByteArray("OK")
                     : "ERR already-connected COM" + QByteArray::number(m_dlg.m_nComPort));
        return;
    }
    const CComboBox list = m_dlg.Combo(IDC_PORT_LIST);
    auto find = [&] {
        for (int i = 0; i < list.GetCount(); ++i)
            if (list.GetLBText(i) == name)
                return i;
        return -1;
    };
    int index = find();
    if (index < 0) {
        RefreshPortList(m_dlg);
        index = find();
    }
    // The refresh may itself have connected a lost port ("Reconnect automatically"): a click
    // now would disconnect it.
    if (g_bPortOpen) {
        Reply(s, static_cast<int>(m_dlg.m_nComPort) == nCom
                     ? QByteArray("OK")
                     : "ERR already-connected COM" + QByteArray::number(m_dlg.m_nComPort));
        return;
    }
    if (index < 0) {
        Reply(s, "ERR bad-argument " + name.toUtf8() + " is not in the port list");
        return;
    }
    list.SetCurSel(index);
    m_dlg.m_bQuietOpenFailure = true;
    m_dlg.Button(IDC_CONNECT).Click();
    m_dlg.m_bQuietOpenFailure = false;
    if (g_bPortOpen) {
        // Whether a switcher answers shows later: an EVENT "answered" to this client.
        m_dlg.m_bRemoteConnection = true;
        m_connectClient = s;
        Reply(s, "OK");
        return;
    }
    const QString why = m_dlg.m_serial.LastOpenErrorText();
    Reply(s, "ERR open-failed " + (why.isEmpty() ? name : why).toUtf8());
}

void CControlServer::Upgrade(QTcpSocket* s, const QString& path) {
    if (!DeviceChecks(s, IDC_UPGRADE))
        return;
    QString why;
    bool bSilent = false;
    if (!m_dlg.LoadFirmwareFile(path, &why, &bSilent)) {
        Reply(s, "ERR bad-file " + why.toUtf8());
        return;
    }
    if (g_nFileSize == 0) {
        Reply(s, "ERR bad-file The file is empty!");
        return;
    }
    m_upgradeClient = s;
    m_bUpgradePending = true;
    m_dlg.Button(IDC_UPGRADE).Click();
    if (!m_dlg.IsUpgradeUnderWay() && m_bUpgradePending) {
        m_bUpgradePending = false;
        Reply(s, "ERR refused");
    }
}

bool CControlServer::OnUpgradeEnded(const QString& error) {
    if (!m_bUpgradePending)
        return false;
    m_bUpgradePending = false;
    Reply(m_upgradeClient, error.isEmpty() ? QByteArray("OK") : "ERR " + error.toUtf8());
    m_upgradeClient = nullptr;
    return true;
}

bool CControlServer::OnNoAnswer() {
    if (!m_dlg.m_bRemoteConnection)
        return false;
    MarkChanged(); // watchers see "answered": false
    // The client that connected learns it even when it does not watch.
    const QPointer<QTcpSocket> client = std::exchange(m_connectClient, nullptr);
    const bool bWatching = std::any_of(m_clients.begin(), m_clients.end(), [&](const auto& c) {
        return c->socket == client && c->bWatching;
    });
    if (client && !bWatching)
        Reply(client, "EVENT {\"answered\":false}");
    return true;
}

void CControlServer::AdoptCommand(unsigned nFirstTry) {
    m_pending.push_back({nullptr, nFirstTry, {}, 0});
}

QByteArray CControlServer::Ports() const {
    CSerInfoArray ports;
    if (m_dlg.m_portScanner)
        m_dlg.m_portScanner(ports, nullptr);
    QJsonArray list;
    for (const SSerInfo& p : ports) {
        QJsonObject o;
        o[QStringLiteral("com")] = static_cast<int>(ParsePortNumber(p.sPortName.mid(3)));
        o[QStringLiteral("path")] = p.sOpenPath;
        o[QStringLiteral("description")] = p.sDescription;
        list.append(o);
    }
    return Json(list);
}

void CControlServer::OnReplyHandled(EReplyKind kind, unsigned nStopsPair, const BYTE* pFrame) {
    Learn(kind, pFrame);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        const bool bMine =
            nStopsPair != 0 ? it->nFirstTry == nStopsPair : (it->nFirstTry == 0 && it->ack == kind);
        if (!bMine)
            continue;
        if (it->nDeadline)
            m_timers->Kill(it->nDeadline);
        const QPointer<QTcpSocket> client = it->client;
        m_pending.erase(it);
        Reply(client, "OK");
        return;
    }
}

bool CControlServer::TakeTimeOut(unsigned nFirstTry) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->nFirstTry != nFirstTry)
            continue;
        const QPointer<QTcpSocket> client = it->client;
        const bool bAdopted = it->client.isNull();
        m_pending.erase(it);
        if (bAdopted) // nobody waits for a reply: the box it would have been is noted
            m_dlg.NoteInsteadOfBox(
                QStringLiteral("Time out!"),
                QString::fromStdString(DescribeGuardedCommand(nFirstTry, g_txFrame)) +
                    QStringLiteral(" was sent twice and the switcher did not answer."),
                kMessageCaption);
        Reply(client, "ERR timeout");
        return true;
    }
    return false;
}

void CControlServer::Learn(EReplyKind kind, const BYTE* f) {
    CTarvexDlg& d = m_dlg;
    SKnown& k = m_known;
    if (k.nConnection != d.m_nConnection) {
        k = SKnown();
        k.nConnection = d.m_nConnection;
    }
    // A value outside its range says nothing new, as it changes no control.
    auto take = [](std::optional<int>& slot, int v, int lo, int hi) {
        if (v >= lo && v <= hi)
            slot = v;
    };
    using K = EReplyKind;
    switch (kind) {
    case K::ResolutionReport:
    case K::ResolutionAck: // the index sent, as the window takes it
        k.resolution = d.m_nResolutionConfirmed;
        break;
    case K::InputReport:
        take(k.input, f[6], 1, 4); // every input it names, though the buttons show only 1 and 2
        break;
    case K::InputAck1:
    case K::InputAck2:
    case K::InputAck3:
    case K::InputAck4:
        k.input = static_cast<int>(kind) - static_cast<int>(K::InputAck1) + 1;
        break;
    case K::ModeAck:
        take(k.mode, f[10], 1, 5);
        break;
    case K::ModeReport:
        take(k.mode, f[4], 1, 5);
        break;
    case K::PositionAck:
        take(k.pipPosition, f[10], 1, 4);
        break;
    case K::PositionReport:
        take(k.pipPosition, f[4], 1, 4);
        break;
    case K::SizeAck:
        k.pipSize = f[10] - 1;
        break;
    case K::SizeReport:
        k.pipSize = f[4] - 1;
        break;
    case K::BorderReport:
    case K::BorderAck: {
        const int b = kind == K::BorderReport ? f[4] : f[6];
        if (b == 0x0F || b == 0xF0)
            k.border = b == 0x0F;
        break;
    }
    case K::MultiViewAck4:
    case K::MultiViewAck13:
    case K::MultiViewAck1:
        k.layout = static_cast<int>(kind) - static_cast<int>(K::MultiViewAck4);
        break;
    case K::ContrastAck:
        k.contrast = d.m_nContrast;
        break;
    case K::BrightnessAck:
        k.brightness = d.m_nBrightness;
        break;
    case K::ColorAck:
        k.color = d.m_nColor;
        break;
    case K::SharpnessAck:
        k.sharpness = d.m_nSharpness;
        break;
    case K::OsdOffAck:
    case K::OsdOnAck:
        k.osd = kind == K::OsdOnAck;
        break;
    case K::FullStateReport:
        k.resolution = f[4];
        take(k.layout, f[6], 0, 2);
        take(k.input, f[5], 1, 4);
        k.contrast = f[7];
        k.brightness = f[8];
        k.color = f[9];
        k.sharpness = f[10];
        take(k.osd, f[11], 0, 1);
        break;
    case K::FactoryResetAck: // the switcher's factory settings, as the window shows them
        k.resolution = 0;
        k.input = 1;
        k.layout = 0;
        k.contrast = d.m_nContrast;
        k.brightness = d.m_nBrightness;
        k.color = d.m_nColor;
        k.sharpness = d.m_nSharpness;
        k.osd = 1;
        k.mode = 1;
        break;
    default:
        break;
    }
}

QJsonObject CControlServer::Snapshot() const {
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
    // The device line reads "Device: <d> <w>x<h>     Version:<a>.<b>" once the chain has run.
    const QString line = d.GetDlgItemText(IDC_DEVICE_LINE);
    const qsizetype v = line.indexOf(QStringLiteral("Version:"));
    QJsonValue device = QJsonValue::Null;
    if (line.startsWith(QStringLiteral("Device:")))
        device = line.mid(7, v < 0 ? -1 : v - 7).trimmed();
    o[QStringLiteral("device")] = device;
    o[QStringLiteral("version")] =
        v < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(line.mid(v + 8).trimmed());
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
    return o;
}

void CControlServer::MarkChanged() {
    if (!m_eventTimer.isActive() &&
        std::any_of(m_clients.begin(), m_clients.end(), [](const auto& c) { return c->bWatching; }))
        m_eventTimer.start();
}

void CControlServer::SendEvents() {
    m_eventTimer.stop();
    const bool bAnyWatcher =
        std::any_of(m_clients.begin(), m_clients.end(), [](const auto& c) { return c->bWatching; });
    if (!bAnyWatcher) {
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
    const QByteArray line = "EVENT " + Json(changed);
    for (const auto& c : m_clients)
        if (c->bWatching)
            Reply(c->socket, line);
}
