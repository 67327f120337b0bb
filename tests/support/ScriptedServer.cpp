/*
 * Plays a script to TCP clients on loopback, one client at a time, on a single thread. The
 * constructor binds and listens before it starts that thread, so the port is known when it
 * returns. Run then accepts a client, hands the script a connection object and closes the socket
 * when the script returns. Polls are kept short so that the loops come back to the stop flag, and
 * the totals are atomics because the test reads them from its own thread.
 */
#include "tests/support/ScriptedServer.h"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {
constexpr int kPollMs = 20; // how soon the server notices its stop
} // namespace

bool CScriptedConnection::Send(const QByteArray& bytes) {
    qsizetype off = 0;
    while (off < bytes.size()) {
        if (Stopping())
            return false;
        pollfd f{m_fd, POLLOUT, 0};
        if (::poll(&f, 1, kPollMs) <= 0)
            continue;
        // MSG_NOSIGNAL turns a write to a client that has gone into an error; otherwise SIGPIPE
        // could end the whole test process.
        const ssize_t w = ::send(m_fd, bytes.constData() + off,
                                 static_cast<std::size_t>(bytes.size() - off), MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (w <= 0)
            return false;
        off += w;
    }
    return true;
}

// Silence is not a loss: a wait that ends with nothing received returns true. One call takes at
// most one chunk of 4096 bytes.
bool CScriptedConnection::Hear(std::chrono::milliseconds wait) {
    const Clock::time_point end = Clock::now() + wait;
    while (!Stopping()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd f{m_fd, POLLIN, 0};
        // A negative timeout would make poll wait forever, so time overrun counts as 0. With 500
        // ms left it polls for 20, with -3 for 0.
        const int r =
            ::poll(&f, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, kPollMs)));
        if (r > 0) {
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return false;
            heard.append(buf, n);
            m_heardCount += n;
            return true;
        }
        if (Clock::now() >= end)
            return true;
    }
    return false;
}

// Searches everything in `heard`, so bytes split over two receives are found, and so are bytes
// from earlier calls. To await the same bytes a second time, a script must clear `heard` first.
bool CScriptedConnection::HearUntil(const QByteArray& what, std::chrono::milliseconds wait) {
    const Clock::time_point end = Clock::now() + wait;
    while (!heard.contains(what)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !Hear(left))
            return false;
    }
    return true;
}

// These bytes are counted but not kept in `heard`, so HearUntil cannot find them later.
void CScriptedConnection::ReadWhatIsThere() {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        m_heardCount += n;
}

void CScriptedConnection::Flood(const QByteArray& pattern, std::chrono::milliseconds limit) {
    QByteArray chunk;
    // The pattern must hold at least one byte, or the chunk would never fill.
    while (chunk.size() < 65536)
        chunk += pattern;
    const Clock::time_point end = Clock::now() + limit;
    while (!Stopping() && Clock::now() < end) {
        // If the client's own output piled up unread, its writes could stall and it might stop
        // taking the flood.
        ReadWhatIsThere();
        pollfd f{m_fd, POLLOUT, 0};
        if (::poll(&f, 1, kPollMs) <= 0)
            continue;
        if ((f.revents & (POLLERR | POLLHUP)) != 0)
            return;
        // MSG_DONTWAIT sends only what fits now; waiting for the whole chunk would hold up the
        // reading and the time limit.
        const ssize_t w = ::send(m_fd, chunk.constData(), static_cast<std::size_t>(chunk.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EINTR && errno != EAGAIN)
            return;
    }
}

CScriptedServer::CScriptedServer(Script script, quint16 port) : m_script(std::move(script)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // For port 0, getsockname fills in the port the kernel chose. On failure m_listener stays -1
    // and no thread starts.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return;
    }
    m_listener = fd;
    m_nPort = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
}

// The join comes before the close because Run still polls the listener. It also waits for the
// script in play, so a script with a loop of its own must check Stopping.
CScriptedServer::~CScriptedServer() {
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

QString CScriptedServer::Url(const char* scheme) const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(m_nPort);
}

void CScriptedServer::Run() {
    while (!m_bStop.load()) {
        pollfd f{m_listener, POLLIN, 0};
        if (::poll(&f, 1, kPollMs) <= 0)
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_nConnections;
        // The connection only borrows the descriptor, so a script must not keep it after
        // returning.
        CScriptedConnection c(fd, m_bStop, m_nHeard);
        m_script(c);
        ::close(fd);
    }
}

// The codes 101 to 105 are the client's commands 1 to 5 plus 100. The baud rate is four bytes,
// highest first: 0x0001C200 is 115200.
QByteArray ComPortAgreement() {
    const unsigned char bytes[] = {
        0xFF, 0xFD, 44,                                          // DO COM-PORT-OPTION
        0xFF, 0xFA, 44, 101, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, // 115200 baud
        0xFF, 0xFA, 44, 102, 8,    0xFF, 0xF0,                   // 8 data bits
        0xFF, 0xFA, 44, 103, 1,    0xFF, 0xF0,                   // no parity
        0xFF, 0xFA, 44, 104, 2,    0xFF, 0xF0,                   // 2 stop bits
        0xFF, 0xFA, 44, 105, 1,    0xFF, 0xF0,                   // no flow control
    };
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
