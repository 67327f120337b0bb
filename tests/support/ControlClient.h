// One client of a panel's control port, in this process's event loop: a window's own control
// port (the window fixture's) or a child panel's --listen.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <chrono>

class CControlClient {
public:
    // Not connected yet: Open() follows.
    CControlClient() = default;
    // Connected to a port that listens now; `from`: the local address, for a second peer on the
    // loopback network.
    explicit CControlClient(quint16 port, const QString& host = QStringLiteral("127.0.0.1"),
                            const QString& from = {});
    CControlClient(const CControlClient&) = delete;
    CControlClient& operator=(const CControlClient&) = delete;

    // Tries until the panel listens, 10 s at most.
    bool Open(quint16 port);
    // The bytes as they are (a line's end included); they go out when the event loop runs.
    void Send(const QByteArray& bytes);
    // The next line not yet taken, once it has come; empty when none came. With bEventsAside the
    // events go to `events` and this is the next line that is not one.
    QString Next(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
    QString Ask(const QByteArray& line) {
        Send(line + '\n');
        return Next();
    }
    // `status`, read.
    QJsonObject Status();
    bool Closed();
    // Lines come in, not yet taken by Next().
    qsizetype Unread() const { return lines.size() - taken; }
    // For a client with no command waiting: nothing came that was not taken. Its replies come in
    // the order of its lines, so whatever was on its way arrives before the answer to a `help`.
    bool Quiet();
    // For a client whose command waits: nothing came that was not taken, as far as `other`'s
    // round trip through the panel shows. The panel writes each reply into the kernel as it
    // makes it, so one made before it answered `other` is in this socket's buffer by then.
    bool NothingBefore(CControlClient& other);
    // Takes every line on its way (a watcher's events), up to the answer to a `help`.
    bool TakeAll();
    static constexpr QLatin1String kHelpReply{"OK [\"ports\","};

    bool bEventsAside = false;
    QTcpSocket socket;
    QStringList lines, events;
    qsizetype taken = 0;

private:
    void Connect();
};
