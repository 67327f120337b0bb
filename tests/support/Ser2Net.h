// A real ser2net (Debian's package) in front of a device, on loopback, for the network-port tests
// and benchmarks. Its configuration and pid file live in a folder of its own.
#pragma once

#include "tests/support/ChildProcess.h"

#include <QString>
#include <QTemporaryDir>

#include <chrono>

class CSer2Net {
public:
    enum class EKind { Rfc2217, Telnet, Raw }; // telnet(rfc2217), plain telnet, tcp
    ~CSer2Net();

    // The program, or empty when it is not installed.
    static QString Program();
    // A loopback port free now.
    static quint16 FreePort();

    // Serves `device` with the line `line` (ser2net's spelling, e.g. "9600n81") on `port` (0: a
    // free one); true once it accepts connections.
    bool Start(EKind kind, const QString& device, const QString& line, quint16 port = 0);
    void Stop();
    quint16 Port() const { return m_nPort; }
    // The URL a panel gives for it.
    QString Url() const;
    QString Log() const { return QString::fromLocal8Bit(m_child.StandardError()); }

private:
    CChildProcess m_child;
    QTemporaryDir m_dir;
    EKind m_eKind = EKind::Rfc2217;
    quint16 m_nPort = 0;
};
