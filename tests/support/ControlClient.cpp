/*
 * A line-based TCP client for tests. The readyRead handler appends complete lines to `lines`, and
 * Next hands them out by moving the index `taken`, so what lies beyond it is unread. The checks
 * for silence use the answer to `help` as a marker with a known beginning.
 */
#include "tests/support/ControlClient.h"

#include "tests/support/Pty.h"
#include "tests/support/TimeBounds.h"

#include <QHostAddress>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

CControlClient::CControlClient(quint16 port, const QString& host, const QString& from) {
    // The handler is in place before connecting, so the first lines are not missed.
    Connect();
    if (!from.isEmpty())
        socket.bind(QHostAddress(from));
    socket.connectToHost(host, port);
    WaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; });
}

// Only hooks up the reading; it opens no connection. An unfinished line stays in the socket's
// buffer until its newline comes, which chopped(1) then removes.
void CControlClient::Connect() {
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
        while (socket.canReadLine())
            lines.append(QString::fromUtf8(socket.readLine()).chopped(1));
    });
}

bool CControlClient::Open(quint16 port) {
    Connect();
    return WaitFor(
        [&] {
            if (socket.state() == QAbstractSocket::ConnectedState)
                return true;
            // A refused attempt falls back to the unconnected state, and the next check tries
            // again; an attempt under way is left alone.
            if (socket.state() == QAbstractSocket::UnconnectedState)
                socket.connectToHost(QHostAddress::LocalHost, port);
            return false;
        },
        TimeBound(std::chrono::milliseconds(10000)));
}

void CControlClient::Send(const QByteArray& bytes) {
    socket.write(bytes);
}

// The deadline holds for each wait, so an event set aside starts it afresh.
QString CControlClient::Next(std::chrono::milliseconds deadline) {
    for (;;) {
        if (!WaitFor([&] { return lines.size() > taken; }, TimeBound(deadline)))
            return {};
        const QString line = lines[taken++];
        if (!bEventsAside || !line.startsWith(QLatin1String("EVENT ")))
            return line;
        events << line;
    }
}

QJsonObject CControlClient::Status() {
    const QString r = Ask("status");
    // Anything but an "OK " reply, a timeout included, gives an empty object.
    return r.startsWith(QLatin1String("OK ")) ? QJsonDocument::fromJson(r.mid(3).toUtf8()).object()
                                              : QJsonObject();
}

bool CControlClient::Closed() {
    return WaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
}

bool CControlClient::Quiet() {
    Send("help\n");
    // An unexpected line is taken here and fails the test; events set aside by bEventsAside do not
    // count.
    const QString next = Next();
    EXPECT_TRUE(next.startsWith(kHelpReply)) << next.toStdString();
    return next.startsWith(kHelpReply);
}

bool CControlClient::NothingBefore(CControlClient& other) {
    const QString reply = other.Ask("help");
    EXPECT_TRUE(reply.startsWith(kHelpReply)) << reply.toStdString();
    // An early reply can sit in three places: the kernel's buffer, the socket's own buffer, or
    // `lines`. All three must be empty.
    int nInKernel = 0;
    if (::ioctl(static_cast<int>(socket.socketDescriptor()), FIONREAD, &nInKernel) != 0)
        nInKernel = 0;
    const qsizetype nUnread = Unread();
    EXPECT_EQ(nUnread, 0) << lines.mid(taken).join('\n').toStdString();
    EXPECT_EQ(nInKernel, 0);
    EXPECT_EQ(socket.bytesAvailable(), 0);
    return reply.startsWith(kHelpReply) && nUnread == 0 && nInKernel == 0 &&
           socket.bytesAvailable() == 0;
}

bool CControlClient::TakeAll() {
    Send("help\n");
    for (QString next = Next(); !next.isEmpty(); next = Next())
        if (next.startsWith(kHelpReply))
            return true;
    return false;
}
