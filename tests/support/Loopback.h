// What the tests need of loopback: a free port, and one client of a panel's control port.
#pragma once

#include <QByteArray>
#include <QTcpSocket>

// A loopback TCP port that is free now (another process may take it before it is used).
quint16 FreeLoopbackPort();
// Whether something accepts connections on the loopback port now.
bool LoopbackAccepts(quint16 port);

// One control-port connection (the panel's --listen).
class CControlLine {
public:
    // Tries until the panel listens, 10 s at most.
    bool Open(quint16 port);
    // A command whose reply comes later (an upgrade's comes at its end).
    void Send(const QByteArray& line);
    // Sends `line` and returns its reply, events skipped; empty when none came within 5 s.
    QByteArray Ask(const QByteArray& line);

private:
    QTcpSocket m_socket;
};
