/*
 * Runs the ser2net program as a child process in front of a device. Start ends an earlier run,
 * writes a configuration into the temporary folder, launches the program with it and waits until
 * the port accepts, so one object can serve several kinds in turn.
 */
#include "tests/support/Ser2Net.h"

#include "tests/support/Loopback.h"

#include "tests/support/Pty.h"

#include <QFile>
#include <QStandardPaths>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

CSer2Net::~CSer2Net() {
    Stop();
}

QString CSer2Net::Program() {
    const QString found = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    if (!found.isEmpty())
        return found;
    // The sbin folders are often not in an ordinary user's PATH.
    return QStandardPaths::findExecutable(QStringLiteral("ser2net"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

quint16 CSer2Net::FreePort() {
    return FreeLoopbackPort();
}

bool CSer2Net::Start(EKind kind, const QString& device, const QString& line, quint16 port) {
    Stop();
    m_eKind = kind;
    m_nPort = port != 0 ? port : FreePort();
    const char* accepter = kind == EKind::Rfc2217  ? "telnet(rfc2217),tcp(nodelay)"
                           : kind == EKind::Telnet ? "telnet,tcp(nodelay)"
                                                   : "tcp(nodelay)";
    const QString config = m_dir.filePath(QStringLiteral("ser2net.yaml"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(QStringLiteral("%YAML 1.1\n---\nconnection: &line\n"
                           "  accepter: %1,127.0.0.1,%2\n"
                           "  connector: serialdev,%3,%4,local\n"
                           "  options:\n    kickolduser: true\n    chardelay: false\n")
                .arg(QLatin1String(accepter))
                .arg(m_nPort)
                .arg(device, line)
                .toUtf8());
    // Closing flushes the text before the child reads it.
    f.close();
    if (!m_child.Start(Program(),
                       {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("-P"),
                        m_dir.filePath(QStringLiteral("ser2net.pid")), QStringLiteral("-c"),
                        config},
                       true))
        return false;
    // Its probe connection is over before the test's own: kickolduser has nobody to kick.
    const bool bUp = WaitFor([&] { return !m_child.IsRunning() || LoopbackAccepts(m_nPort); });
    // The wait also ends when the child exits, for instance over a configuration it rejects, so
    // the child is checked again.
    return bUp && m_child.IsRunning();
}

void CSer2Net::Stop() {
    if (m_child.IsRunning()) {
        m_child.Terminate();
        m_child.WaitForFinished(3000);
    }
}

// The Telnet kind gets an rfc2217 URL too: the client then asks for port control from a server set
// up for plain telnet.
QString CSer2Net::Url() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_eKind == EKind::Raw ? QStringLiteral("tcp") : QStringLiteral("rfc2217"))
        .arg(m_nPort);
}
