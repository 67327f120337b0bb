// The control port's sockets: clients, their limits, authentication and the order of their lines.
// What a line does is the command engine's.
#include "remote/ControlServer.h"

#include "platform/Hosts.h"
#include "platform/Log.h"
#include "remote/ClientQueue.h"
#include "remote/CommandEngine.h"
#include "remote/RateWindow.h"

#include <QElapsedTimer>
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
// The kernel's receive buffer of each client (it doubles the figure). Lines are short and few; a
// stranger's flood must not queue megabytes there, which the close of its socket then frees on the
// window's thread.
constexpr int kReceiveBuffer = 16 * 1024;
// A closed client that does not take its last line is cut off after this.
constexpr int kCloseGraceMs = 2000;
// Closed clients held for that time at most; beyond them one is closed at once.
constexpr std::size_t kMaxLingering = 64;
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

} // namespace

struct CControlServer::SClient {
    QTcpSocket* socket = nullptr;
    QHostAddress address;
    QString peer; // for the log: the socket forgets it once closed
    QByteArray buffer;
    bool bAuthed = false;
    bool bClosing = false;
    CRateWindow rate{kMaxCommandsPerSecond, std::chrono::seconds(1)};
    // Its lines in the order of arrival; one taken waits for its reply before the next.
    CClientQueue<QByteArray> queue{kMaxWaitingLines};
    bool bReading = false;
    // Qt closes its descriptor as soon as the peer ends its sending side; this one keeps the
    // connection, so that the replies still owed reach a half-closed client.
    int fdKept = -1;
    bool bPeerDone = false;
    UINT_PTR nAuthTimer = 0;           // the time to authenticate, then a slowed verdict
    QByteArray token;                  // waiting for its verdict
    std::map<QByteArray, int> refused; // lines refused, by reply, logged once each
    // Its commands' fates and events come through it; dropped when the client goes.
    std::shared_ptr<SRequester> requester = std::make_shared<SRequester>();

    bool OwesReplies() const { return queue.OwesReplies(); }
    ~SClient() {
        requester->bGone = true;
        token.fill('\0');
        if (fdKept >= 0)
            ::close(fdKept);
    }
};

CControlServer::CControlServer(CCommandEngine& engine, std::shared_ptr<ITimerHost> timers)
    : m_engine(engine), m_timers(std::move(timers)), m_nextTurn([this] {
          std::vector<SClient*> all;
          for (const auto& c : m_clients)
              all.push_back(c.get());
          for (SClient* c : all) {
              TakeTurns(*c);
              if (c->bPeerDone && (c->bClosing || !c->OwesReplies()))
                  Forget(*c);
          }
      }) {}

CControlServer::~CControlServer() {
    Close();
}

bool CControlServer::Listen(const QString& text, const STokenHash& token, QString* error) {
    QHostAddress address;
    quint16 port = 0;
    if (!ParseListenAddress(text, &address, &port, error))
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
    // Accepted sockets take the listening socket's buffer size.
    const int nReceive = kReceiveBuffer;
    ::setsockopt(static_cast<int>(m_server->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &nReceive,
                 sizeof nReceive);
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
    for (const int fd : m_lingering)
        ::close(fd);
    m_lingering.clear();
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
        // A reply and the event after it are two small writes: Nagle's algorithm would hold the
        // second until the client's delayed acknowledgement of the first.
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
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
        c->requester->onFate = [this, s](const QByteArray& fate) { Reply(s, fate); };
        c->requester->onEvent = [this, s](const QJsonObject& event) {
            Reply(s, "EVENT " + JsonLine(event));
        };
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
    m_nextTurn.Soon();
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
    c.requester->bGone = true;
    c.queue.Clear();
    Write(c, lastLine + '\n');
    if (bHalfClosed) { // this was its last line; forgotten next
        if (c.fdKept >= 0)
            ::close(c.fdKept);
        c.fdKept = -1;
        TakeTurnsLater();
        return;
    }
    s->flush();
    if (c.fdKept >= 0 && s->bytesToWrite() == 0 && m_lingering.size() < kMaxLingering) {
        // The last line is in the kernel: its end follows, and nothing more is read. Closed now,
        // a socket with unread input would be reset, and a flooder would connect again at once
        // (on loopback the reset even frees its send buffer on this thread); held for the grace,
        // its flood waits in the kernel.
        ::shutdown(c.fdKept, SHUT_WR);
        const int fd = std::exchange(c.fdKept, -1);
        m_lingering.push_back(fd);
        QTimer::singleShot(kCloseGraceMs, this, [this, fd] {
            std::erase(m_lingering, fd);
            ::close(fd);
        });
        c.bPeerDone = true; // forgotten next
        s->abort();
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
            if (!c.rate.Admit(CRateWindow::Clock::now())) {
                Drop(c, "ERR rate-limit", "more than 50 lines in a second");
                break;
            }
            // A blank line asks nothing of a client that may ask; a stranger's is refused.
            if (c.bAuthed &&
                ParseRemoteLine(std::string_view(line.constData(), line.size())).bEmpty)
                continue;
            // A line refused `busy` needs no keeping: its reply does not name it.
            c.queue.Push(c.queue.HasRoom() ? std::move(line) : QByteArray());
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
    // A closed client's queue is emptied: nothing more of it runs.
    c.queue.TakeTurns([&](const QByteArray& line) { HandleLine(c, line); },
                      [&](const QByteArray&, const std::string& fate) {
                          Refuse(c, QByteArray::fromStdString(fate));
                      });
    // Its end may have come while a line ran events (a network port's connect): it is closed
    // once nothing more is owed.
    if (c.bPeerDone && !c.OwesReplies())
        TakeTurnsLater();
}

void CControlServer::Write(SClient& c, const QByteArray& bytes) {
    QTcpSocket* s = c.socket;
    if (s->state() == QAbstractSocket::ConnectedState) {
        s->write(bytes);
        if (s->bytesToWrite() > kMaxUnsent) {
            qCInfo(lcRemote).noquote() << c.peer << "closed: it does not read its replies";
            c.bClosing = true;
            c.requester->bGone = true;
            c.queue.Clear();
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
        c.queue.Clear();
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
    Write(*c,
          QByteArray::fromStdString(OneLineReply(std::string_view(line.constData(), line.size()))) +
              '\n');
    if (!line.startsWith("EVENT ")) {
        c->queue.Done();
        if (!c->queue.IsTakingTurns() && (c->queue.IsWaiting() || c->bPeerDone))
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
        c.queue.Done();
        return;
    }
    if (!parsed.command) {
        Reply(c.socket, "ERR " + QByteArray::fromStdString(parsed.error));
        return;
    }
    m_engine.Run(c.requester, *parsed.command);
}
