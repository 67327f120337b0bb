#include "tests/support/Loopback.h"

#include "tests/support/Pty.h"
#include "tests/support/TimeBounds.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

quint16 FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool LoopbackAccepts(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bOk;
}

bool CControlLine::Open(quint16 port) {
    return WaitFor(
        [&] {
            if (m_socket.state() == QAbstractSocket::ConnectedState)
                return true;
            if (m_socket.state() == QAbstractSocket::UnconnectedState)
                m_socket.connectToHost(QHostAddress::LocalHost, port);
            return false;
        },
        TimeBound(std::chrono::milliseconds(10000)));
}

void CControlLine::Send(const QByteArray& line) {
    m_socket.write(line + '\n');
    m_socket.flush();
}

QByteArray CControlLine::Ask(const QByteArray& line) {
    m_socket.write(line + '\n');
    QByteArray reply;
    WaitFor(
        [&] {
            while (m_socket.canReadLine()) {
                const QByteArray l = m_socket.readLine().trimmed();
                if (!l.startsWith("EVENT ")) {
                    reply = l;
                    return true;
                }
            }
            return false;
        },
        TimeBound(std::chrono::milliseconds(5000)));
    return reply;
}
