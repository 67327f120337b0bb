// A network port's thread: it owns the socket and its Telnet layer from the connect to the close,
// and keeps the serial monitor's contract (serial/Monitor.cpp): bytes to the window by blocking
// deliveries, a purge before each write, the window's early write while the thread is parked in a
// delivery, one report of a lost line. A plain poll loop: a socket needs no Qt notifier.
#include "platform/Dialog.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "serial/NetPorts.h"
#include "serial/SerialPortImpl.h"
#include "serial/TelnetComPort.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
// Name resolution and the connect together; an address that never answers fails in this time.
constexpr auto kConnectTime = std::chrono::seconds(3);
// The server's answer to the COM port option and to the line settings.
constexpr auto kOptionTime = std::chrono::seconds(2);
constexpr auto kMaxDeferral = std::chrono::milliseconds(5);
// A peer that stops answering: keepalive probes after 2 s idle, 1 s apart, 2 missed; sent data
// unacknowledged for 4 s.
constexpr int kKeepIdleS = 2;
constexpr int kKeepIntervalS = 1;
constexpr int kKeepCount = 2;
constexpr unsigned kUserTimeoutMs = 4000;
// What waits for a server that reads nothing: far more than our frames and answers ever are.
constexpr std::size_t kMaxPending = 256 * 1024;
// A serial line carries a tenth of its baud rate in bytes a second (twice that with Telnet's
// doubling). Input far beyond that, for longer than a backlog takes, is no serial line (a wrong
// service, a flood), and every byte of it costs the window its handling.
constexpr double kFloodFactor = 8;
constexpr double kFloodBacklog = 64 * 1024;
// At the end of the negotiation's time a server still talking this recently is negotiating
// without end; one that fell quiet is used as it is.
constexpr auto kStillTalking = std::chrono::milliseconds(500);

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

QString LineNote(const CTelnetComPort& t) {
    return QStringLiteral("Network port, RFC 2217: %1")
        .arg(QString::fromStdString(t.LineInWords()));
}

void DrainWake(int wake) {
    std::uint64_t v = 0;
    while (::read(wake, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

// getaddrinfo cannot be given a time limit: a name the resolver is slow on is looked up on a
// thread of its own, which is left to finish by itself when the time runs out.
struct SResolve {
    std::mutex m;
    std::condition_variable cv;
    bool bDone = false;
    int rc = 0;
    addrinfo* res = nullptr;
    ~SResolve() {
        if (res != nullptr)
            ::freeaddrinfo(res);
    }
};
} // namespace

void WakeNetwork(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// The socket and, for rfc2217://, its Telnet layer. The thread's, except while it is parked in a
// delivery with nothing pending: then the window may write through it, under the transport's lock.
class CNetLink {
public:
    int fd = -1;
    std::unique_ptr<CTelnetComPort> telnet;
    std::vector<std::uint8_t> pending; // bytes the socket has not taken yet, in order

    ~CNetLink() {
        if (fd >= 0)
            ::close(fd);
    }

    void SetLineRate(int nBaud) {
        m_floodRate = kFloodFactor * nBaud / 10.0;
        m_nBaud = nBaud;
    }

    int PendingInput() const {
        int n = 0;
        return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
    }

    // Why the connection is to be dropped although the socket works; empty while it is sound.
    const QString& Broken() const { return m_broken; }

    // A frame behind what is pending; the socket takes what it can now. False when the socket
    // failed (errno) or the connection broke (Broken()).
    bool Write(const std::uint8_t* p, std::size_t n, bool bPurgeServer) {
        if (telnet) {
            if (bPurgeServer)
                telnet->PurgeServerInput();
            telnet->Send(p, n);
            TakeTelnetOutput();
        } else {
            pending.insert(pending.end(), p, p + n);
        }
        return Flush();
    }

    void TakeTelnetOutput() {
        std::vector<std::uint8_t>& out = telnet->Output();
        pending.insert(pending.end(), out.begin(), out.end());
        out.clear();
    }

    bool Flush() {
        if (!m_broken.isEmpty())
            return false;
        std::size_t off = 0;
        bool bOk = true;
        while (off < pending.size()) {
            const ssize_t w =
                ::send(fd, pending.data() + off, pending.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) {
                off += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            bOk = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        const int e = errno;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
        if (bOk && pending.size() > kMaxPending) {
            m_broken = QStringLiteral("the server takes nothing the panel sends (%1 KB waiting)")
                           .arg(pending.size() / 1024);
            pending.clear();
            return false;
        }
        errno = e;
        return bOk;
    }

    // What a failed Write or Flush says.
    QString WriteFailure(int e) const {
        return !m_broken.isEmpty() ? m_broken
                                   : QStringLiteral("write failed: %1").arg(ErrorText(e));
    }

    // One read: 1 something came (its data bytes appended), 0 nothing now, -1 the server closed
    // the connection, -2 the socket failed (errno), -3 the connection broke (Broken(): the
    // server broke the Telnet protocol, negotiates without end, or floods).
    int Read(std::vector<std::uint8_t>& data) {
        if (!m_broken.isEmpty())
            return -3;
        const ssize_t r = ::recv(fd, m_buf.data(), m_buf.size(), MSG_DONTWAIT);
        if (r > 0) {
            lastInput = Clock::now();
            if (!TakeFromBudget(static_cast<std::size_t>(r)))
                return -3;
            if (telnet) {
                telnet->Receive(m_buf.data(), static_cast<std::size_t>(r), data);
                TakeTelnetOutput(); // answers to the server's negotiation
                if (telnet->Failed()) {
                    m_broken = QString::fromStdString(telnet->FailReason());
                    return -3;
                }
            } else {
                data.insert(data.end(), m_buf.data(), m_buf.data() + r);
            }
            return 1;
        }
        if (r == 0)
            return -1;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -2;
    }

    Clock::time_point lastInput{}; // when the server last sent anything

private:
    // A bucket that fills at the flood rate up to a backlog's worth.
    bool TakeFromBudget(std::size_t n) {
        const Clock::time_point now = Clock::now();
        if (m_budgetAt != Clock::time_point{})
            m_budget = std::min(
                kFloodBacklog,
                m_budget + m_floodRate * std::chrono::duration<double>(now - m_budgetAt).count());
        m_budgetAt = now;
        m_budget -= static_cast<double>(n);
        if (m_budget >= 0)
            return true;
        m_broken = QStringLiteral("the server sends far more than a serial line at %1 baud carries "
                                  "(%2 kB/s): this is not a serial line")
                       .arg(m_nBaud)
                       .arg(m_nBaud / 10000.0, 0, 'f', 1);
        return false;
    }

    // Large pieces: a flood costs a read per piece, not per byte.
    std::vector<std::uint8_t> m_buf = std::vector<std::uint8_t>(65536);
    QString m_broken;
    int m_nBaud = 115200;
    double m_floodRate = kFloodFactor * 11520.0;
    double m_budget = kFloodBacklog;
    Clock::time_point m_budgetAt{};
};

UINT WriteParkedNet(CNetLink& link, const BYTE* p, UINT n, bool bPurge) {
    // Input waiting goes to the window first, by the thread's road.
    if (!link.pending.empty() || link.PendingInput() != 0)
        return 0;
    if (!link.Write(p, n, bPurge)) {
        link.pending.clear(); // the thread writes it again and finds the failure
        return 0;
    }
    return n; // what the socket did not take waits in `pending`, sent first by the thread
}

class CNetMonitor {
public:
    CNetMonitor(CSerialPort& owner, CNetLink& link, int wake, std::shared_ptr<CStopSignal> stop,
                QString url)
        : m_owner(owner), m_link(link), m_wake(wake), m_stop(std::move(stop)),
          m_url(std::move(url)), m_bLineKnown(link.telnet && link.telnet->SettingsAnswered()) {}

    bool IsLost() const { return m_bLost; }

    void Run() {
        while (!m_bLost && !Stopping()) {
            OnWriteRequest();
            if (m_bLost || Stopping())
                break;
            pollfd f[2] = {
                {m_link.fd, static_cast<short>(POLLIN | (m_link.pending.empty() ? 0 : POLLOUT)), 0},
                {m_wake, POLLIN, 0}};
            const int r = ::poll(f, 2, m_deferredSince ? 1 : -1);
            if (r < 0 && errno != EINTR) {
                Lose(QStringLiteral("poll failed: %1").arg(ErrorText(errno)));
                break;
            }
            if ((f[1].revents & POLLIN) != 0)
                DrainWake(m_wake);
            if (Stopping())
                break;
            if ((f[0].revents & POLLOUT) != 0 && !m_link.Flush()) {
                Lose(m_link.WriteFailure(errno));
                break;
            }
            if ((f[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
                DeliverAvailable();
        }
    }

    // The line starts from empty: nothing the server sent before is delivered, and the server
    // drops what it holds.
    void StartFresh() {
        if (DropInput() && m_link.telnet) {
            m_link.telnet->PurgeServerInput();
            m_link.TakeTelnetOutput();
            if (!m_link.Flush())
                Lose(m_link.WriteFailure(errno));
        }
    }

private:
    bool Stopping() const { return m_owner.m_p->bStop.load(); }

    void Note() {
        if (!m_link.telnet)
            return;
        for (const std::string& n : m_link.telnet->TakeNotes())
            qCWarning(lcSerial).noquote() << QStringLiteral("COM%1: %2")
                                                 .arg(m_owner.m_nPortNumber)
                                                 .arg(QString::fromStdString(n));
        // A server that took the option after the negotiation's time (pyserial's does on a quick
        // reconnect) sets the line all the same: what is in force is known now.
        if (!m_bLineKnown && m_link.telnet->SettingsAnswered()) {
            m_bLineKnown = true;
            const QString note = LineNote(*m_link.telnet);
            CNetworkPorts::Instance().SetNote(m_url, note);
            qCInfo(lcSerial).noquote()
                << QStringLiteral("COM%1: the server answered the COM port control option late; %2")
                       .arg(m_owner.m_nPortNumber)
                       .arg(note);
            if (m_owner.m_pOwner != nullptr)
                m_owner.m_pOwner->PostMessage(WM_SERIAL_FAILED, CSerialPort::kLineLearnt, 0);
        }
    }

    bool ReadOnce(int& r) {
        m_data.clear();
        r = m_link.Read(m_data);
        Note();
        if (r == -1) {
            Lose(QStringLiteral("the server closed the connection"));
            return false;
        }
        if (r == -2) {
            Lose(ErrorText(errno));
            return false;
        }
        if (r == -3) {
            Lose(m_link.Broken());
            return false;
        }
        if (!m_link.pending.empty() && !m_link.Flush()) {
            Lose(m_link.WriteFailure(errno));
            return false;
        }
        return true;
    }

    // Everything the socket has, to the window, one blocking delivery per read.
    void DeliverAvailable() {
        while (!m_bLost && !Stopping()) {
            int r = 0;
            if (!ReadOnce(r) || r == 0)
                return;
            if (m_data.empty())
                continue; // Telnet only
            SetParked(true);
            const bool bHandled =
                SendBytesBlocking(m_owner.m_pOwner, WM_SERIAL_BYTE, m_data.data(), m_data.size(),
                                  static_cast<LPARAM>(m_owner.m_nPortNumber), m_stop,
                                  [this] { WriteWhileDelivering(); });
            SetParked(false);
            if (!bHandled)
                return;
        }
    }

    // What the server sent and the window has not read is dropped (the purge's local half).
    bool DropInput() {
        for (;;) {
            int r = 0;
            if (!ReadOnce(r))
                return false;
            if (r == 0)
                return true;
        }
    }

    void SetParked(bool bParked) {
        CNetLink* link = bParked && !m_bLost && m_link.pending.empty() ? &m_link : nullptr;
        std::lock_guard<std::mutex> lk(m_owner.m_p->lock);
        m_owner.m_p->pParkedNet = link;
        m_owner.m_p->bWroteWhileParked = false;
    }

    // The nudge's errand, as in the serial monitor: the window's answer to the delivery it
    // handles, written by this thread under the lock when the window could not write it itself.
    void WriteWhileDelivering() {
        if (m_bLost || Stopping() || m_link.PendingInput() != 0)
            return;
        std::lock_guard<std::mutex> lk(m_owner.m_p->lock);
        QByteArray frame;
        bool bContinues = false;
        if (!TakeWriteRequestLocked(frame, bContinues))
            return;
        m_deferredSince.reset();
        WriteFrame(frame, !(bContinues || m_owner.m_p->bWroteWhileParked));
        m_owner.m_p->bWroteWhileParked = true;
        if (!m_link.pending.empty()) // the rest waits for the socket: nothing may pass it
            m_owner.m_p->pParkedNet = nullptr;
    }

    void OnWriteRequest() {
        bool bRequested = false;
        {
            std::lock_guard<std::mutex> lk(m_owner.m_p->lock);
            bRequested = m_owner.m_p->bWriteRequested;
        }
        if (!bRequested) {
            m_deferredSince.reset();
            return;
        }
        // Bytes the server sent before the request reach the window before the purge; a line
        // that never falls quiet holds a write back 5 ms at most.
        const bool bInputQuiet = m_link.PendingInput() == 0;
        if (!bInputQuiet) {
            const auto now = Clock::now();
            if (!m_deferredSince)
                m_deferredSince = now;
            if (now - *m_deferredSince < kMaxDeferral)
                return;
        }
        m_deferredSince.reset();
        QByteArray frame;
        bool bContinues = false;
        {
            std::lock_guard<std::mutex> lk(m_owner.m_p->lock);
            if (!TakeWriteRequestLocked(frame, bContinues))
                return;
        }
        WriteFrame(frame, !bContinues && bInputQuiet);
    }

    bool TakeWriteRequestLocked(QByteArray& frame, bool& bContinues) {
        if (!m_owner.m_p->bWriteRequested)
            return false;
        m_owner.m_p->bWriteRequested = false;
        bContinues = m_owner.m_p->bWriteContinues;
        m_owner.m_p->bWriteContinues = false;
        const UINT n = std::min<UINT>(m_owner.m_nWriteLength,
                                      static_cast<UINT>(m_owner.m_pWriteBuffer.size()));
        frame = QByteArray(reinterpret_cast<const char*>(m_owner.m_pWriteBuffer.data()),
                           static_cast<qsizetype>(n));
        return true;
    }

    // Our own bytes already handed to the socket are never dropped: over a network they may
    // still be on their way, and a half-dropped Telnet sequence would garble the stream.
    void WriteFrame(const QByteArray& frame, bool bPurge) {
        if (bPurge && !DropInput())
            return;
        if (!m_link.Write(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                          static_cast<std::size_t>(frame.size()), bPurge))
            Lose(m_link.WriteFailure(errno));
    }

    void Lose(const QString& why) {
        if (m_bLost)
            return;
        m_bLost = true;
        {
            std::lock_guard<std::mutex> lk(m_owner.m_p->reasonLock);
            m_owner.m_p->lostReason = why;
        }
        qCWarning(lcSerial).noquote()
            << QStringLiteral("COM%1 lost: %2").arg(m_owner.m_nPortNumber).arg(why);
        if (m_owner.m_pOwner != nullptr)
            m_owner.m_pOwner->PostMessage(WM_SERIAL_FAILED, 1, 0);
    }

    CSerialPort& m_owner;
    CNetLink& m_link;
    int m_wake;
    std::shared_ptr<CStopSignal> m_stop;
    QString m_url;
    bool m_bLineKnown;
    bool m_bLost = false;
    std::optional<Clock::time_point> m_deferredSince;
    std::vector<std::uint8_t> m_data;
};

namespace {
// Waits for `fd` to be ready for `events` until the deadline; false with the reason otherwise.
bool WaitReady(int fd, short events, int wake, Clock::time_point deadline,
               const std::atomic<bool>& bStop, QString* why) {
    for (;;) {
        if (bStop.load()) {
            *why = QStringLiteral("stopped");
            return false;
        }
        const int ms = MsLeft(deadline);
        if (ms == 0) {
            *why = QString();
            return false;
        }
        pollfd f[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(f, 2, ms);
        if (r < 0 && errno != EINTR) {
            *why = ErrorText(errno);
            return false;
        }
        if ((f[1].revents & POLLIN) != 0)
            DrainWake(wake);
        if (f[0].revents != 0)
            return true;
    }
}

bool Resolve(const SNetUrl& url, Clock::time_point deadline, const std::atomic<bool>& bStop,
             std::shared_ptr<SResolve>& out, QString* why) {
    const QByteArray host = url.sHost.toUtf8();
    const QByteArray port = QByteArray::number(url.nPort);
    auto st = std::make_shared<SResolve>();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (::getaddrinfo(host.constData(), port.constData(), &hints, &st->res) == 0) {
        out = st;
        return true;
    }
    st->res = nullptr;
    std::thread([st, host, port] {
        addrinfo h{};
        h.ai_socktype = SOCK_STREAM;
        h.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(host.constData(), port.constData(), &h, &res);
        std::lock_guard<std::mutex> lk(st->m);
        st->rc = rc;
        st->res = res;
        st->bDone = true;
        st->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lk(st->m);
    while (!st->bDone) {
        if (bStop.load()) {
            *why = QStringLiteral("stopped");
            return false;
        }
        if (Clock::now() >= deadline) {
            *why = QStringLiteral("the name %1 was not resolved within %2 seconds")
                       .arg(url.sHost)
                       .arg(kConnectTime.count());
            return false;
        }
        st->cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    if (st->rc != 0) {
        *why =
            QStringLiteral("%1: %2").arg(url.sHost, QString::fromLocal8Bit(gai_strerror(st->rc)));
        return false;
    }
    out = st;
    return true;
}

// The first address that accepts within the time, as a non-blocking socket.
int ConnectTo(const SNetUrl& url, int wake, const std::atomic<bool>& bStop, QString* why) {
    const Clock::time_point deadline = Clock::now() + kConnectTime;
    std::shared_ptr<SResolve> addrs;
    if (!Resolve(url, deadline, bStop, addrs, why))
        return -1;
    *why = QString();
    for (addrinfo* a = addrs->res; a != nullptr; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            *why = ErrorText(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            QString waitWhy;
            if (WaitReady(fd, POLLOUT, wake, deadline, bStop, &waitWhy)) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
                errno = err;
            } else {
                ::close(fd);
                *why = !waitWhy.isEmpty()
                           ? waitWhy
                           : QStringLiteral("no answer from %1 port %2 within %3 seconds")
                                 .arg(url.sHost)
                                 .arg(url.nPort)
                                 .arg(kConnectTime.count());
                return -1;
            }
        }
        if (rc == 0)
            return fd;
        *why = ErrorText(errno);
        ::close(fd);
    }
    if (why->isEmpty())
        *why = QStringLiteral("%1 has no address").arg(url.sHost);
    return -1;
}

void SetSocketOptions(int fd) {
    const int one = 1;
    // Each frame goes at once: an acknowledgement must not wait for Nagle's timer.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// COM port control: the option offered, the line asked for, the answers read back. A server
// that refuses the option (or says nothing to it) is used as it is. False when the connection
// fails, or the server breaks the negotiation or is still at it when the time is up (`why`);
// `note` says what the port is now. The deadline is looked at on every read: a server that
// never falls quiet must not hold the open.
bool Negotiate(CNetLink& link, int nCom, int wake, const std::atomic<bool>& bStop, QString* note,
               QString* why) {
    link.telnet->Start();
    link.TakeTelnetOutput();
    const Clock::time_point deadline = Clock::now() + kOptionTime;
    std::vector<std::uint8_t> discard; // nothing is delivered before the monitor starts
    auto log = [&] {
        for (const std::string& n : link.telnet->TakeNotes())
            qCWarning(lcSerial).noquote()
                << QStringLiteral("COM%1: %2").arg(nCom).arg(QString::fromStdString(n));
    };
    auto finished = [&] {
        const CTelnetComPort::EOption e = link.telnet->Option();
        return e == CTelnetComPort::EOption::Refused ||
               (e == CTelnetComPort::EOption::Agreed && link.telnet->SettingsAnswered());
    };
    bool bTimeUp = false;
    while (!bTimeUp && !finished()) {
        if (!link.Flush()) {
            *why = link.WriteFailure(errno);
            return false;
        }
        QString waitWhy;
        if (!WaitReady(link.fd, static_cast<short>(POLLIN | (link.pending.empty() ? 0 : POLLOUT)),
                       wake, deadline, bStop, &waitWhy)) {
            if (!waitWhy.isEmpty()) {
                *why = waitWhy;
                return false;
            }
            bTimeUp = true;
            break;
        }
        for (;;) {
            discard.clear();
            const int r = link.Read(discard);
            if (r == -1) {
                *why = QStringLiteral("the server closed the connection");
                return false;
            }
            if (r == -2) {
                *why = ErrorText(errno);
                return false;
            }
            if (r == -3) {
                log();
                *why = link.Broken();
                return false;
            }
            if (r == 0 || finished())
                break;
            if (Clock::now() >= deadline) {
                bTimeUp = true;
                break;
            }
        }
        log();
    }
    log();
    if (bTimeUp && !finished() && Clock::now() - link.lastInput < kStillTalking) {
        *why = QStringLiteral("the server was still negotiating Telnet when the %1 seconds for it "
                              "ran out")
                   .arg(kOptionTime.count());
        return false;
    }
    switch (link.telnet->Option()) {
    case CTelnetComPort::EOption::Agreed:
        if (link.telnet->SettingsAnswered()) {
            *note = LineNote(*link.telnet);
        } else {
            *note = QStringLiteral("Network port, RFC 2217: the server did not confirm the line "
                                   "settings");
            qCWarning(lcSerial).noquote()
                << QStringLiteral("COM%1: the server did not confirm the line settings").arg(nCom);
        }
        break;
    case CTelnetComPort::EOption::Refused:
        *note = QStringLiteral("Network port, Telnet without COM port control: used as raw (the "
                               "server's own configuration sets the line)");
        break;
    case CTelnetComPort::EOption::Asked:
        *note = QStringLiteral("Network port: no answer to COM port control, used as raw (the "
                               "server's own configuration sets the line)");
        qCWarning(lcSerial).noquote()
            << QStringLiteral("COM%1: the server did not answer the COM port control option "
                              "(RFC 2217) in time: used as a raw line until it does")
                   .arg(nCom);
        break;
    }
    return true;
}
} // namespace

// The thread's body: connect, hand the result to Open, wait for the start, run, close.
void CSerialPort::RunNetwork(const SMonitorStart& start) {
    auto opened = [&start](SOpenResult r) {
        start.pOpened->set_value(std::move(r));
        if (start.wakeOpener)
            start.wakeOpener();
    };
    SNetUrl url;
    ParseNetUrl(start.device, &url, nullptr); // checked by Open
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        opened({false, QSerialPort::ResourceError, ErrorText(errno)});
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_p->lock);
        m_p->nWakeFd = wake;
    }
    auto unpublish = [this, wake] {
        std::lock_guard<std::mutex> lk(m_p->lock);
        m_p->nWakeFd = -1;
        m_p->pParkedNet = nullptr;
        ::close(wake);
    };
    CNetLink link;
    link.SetLineRate(start.bSettingsOk ? start.line.nBaud : 115200);
    // Each kind of note went to the log once; how often it came is said when the connection ends.
    auto sayRepeats = [this, &link] {
        if (link.telnet)
            for (const std::string& n : link.telnet->Repeats())
                qCWarning(lcSerial).noquote() << QStringLiteral("COM%1: %2")
                                                     .arg(m_nPortNumber)
                                                     .arg(QString::fromStdString(n));
    };
    QString why;
    link.fd = ConnectTo(url, wake, m_p->bStop, &why);
    QString note = QStringLiteral("Network port, raw TCP");
    if (link.fd >= 0) {
        SetSocketOptions(link.fd);
        if (url.eKind == SNetUrl::EKind::Rfc2217) {
            CTelnetComPort::SLine line;
            line.nBaud = start.bSettingsOk ? static_cast<std::uint32_t>(start.line.nBaud) : 115200;
            line.nDataBits = static_cast<std::uint8_t>(start.line.eData);
            line.nParity = start.line.eParity == QSerialPort::NoParity     ? 1
                           : start.line.eParity == QSerialPort::OddParity  ? 2
                           : start.line.eParity == QSerialPort::EvenParity ? 3
                           : start.line.eParity == QSerialPort::MarkParity ? 4
                                                                           : 5;
            line.nStopBits = start.line.eStop == QSerialPort::TwoStop ? 2 : 1;
            link.telnet = std::make_unique<CTelnetComPort>(line);
            if (!Negotiate(link, static_cast<int>(m_nPortNumber), wake, m_p->bStop, &note, &why)) {
                sayRepeats();
                ::close(link.fd);
                link.fd = -1;
            }
        }
    }
    if (link.fd < 0) {
        unpublish();
        opened({false, QSerialPort::DeviceNotFoundError, why});
        return;
    }
    CNetworkPorts::Instance().SetNote(start.device, note);
    qCInfo(lcSerial).noquote()
        << QStringLiteral("COM%1: %2 (%3)").arg(m_nPortNumber).arg(start.device, note);
    opened({true, QSerialPort::NoError, {}});

    {
        std::unique_lock<std::mutex> lk(m_p->lock);
        m_p->cv.wait(lk, [this] { return m_p->bStart || m_p->bStop.load(); });
    }
    if (m_p->bStop.load()) {
        unpublish();
        return;
    }
    m_bMonitorRunning = 1;
    CNetMonitor monitor(*this, link, wake, start.stop, start.device);
    monitor.StartFresh();
    if (!monitor.IsLost())
        monitor.Run();
    {
        std::unique_lock<std::mutex> lk(m_p->lock);
        m_p->pParkedNet = nullptr;
        // A lost line waits, reading nothing, until the window asks for the stop.
        if (monitor.IsLost())
            m_p->cv.wait(lk, [this] { return m_p->bStop.load(); });
    }
    sayRepeats();
    unpublish();
    m_bMonitorRunning = 0;
}
