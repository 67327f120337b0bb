/*
 * Finds out by polling whether a server takes connections: each call to Accepts starts a
 * background connection, waits on the running one or reports how it ended. The socket's signals
 * only set flags that a later call reads, so the owning thread must run an event loop.
 */
#include "serial/ServerProbe.h"

#include "serial/NetPorts.h"

#include <QTcpSocket>

CServerProbe::CServerProbe() = default;

CServerProbe::~CServerProbe() = default;

void CServerProbe::Reset() {
    m_socket.reset();
    m_url.clear();
    m_bAccepted = false;
    m_bFailed = false;
    m_since.invalidate();
}

bool CServerProbe::Accepts(const QString& url) {
    if (url != m_url) {
        Reset();
        m_url = url;
    }
    // A probe that ended is put away here, never inside its own signal.
    if (m_socket && (m_bAccepted || m_bFailed || m_since.elapsed() >= kTimeoutMs)) {
        m_socket.reset();
        m_bFailed = false;
        // The wait before the next probe counts from this call, not from the connection's own end.
        m_since.start();
        if (m_bAccepted) {
            m_bAccepted = false;
            return true;
        }
        return false;
    }
    if (m_socket || (m_since.isValid() && m_since.elapsed() < kRetryMs))
        return false;
    SNetUrl u;
    if (!ParseNetUrl(url, &u, nullptr))
        return false;
    m_socket = std::make_unique<QTcpSocket>();
    QTcpSocket* s = m_socket.get();
    QObject::connect(s, &QTcpSocket::connected, s, [this, s] {
        m_bAccepted = true;
        s->abort();
    });
    QObject::connect(s, &QTcpSocket::errorOccurred, s, [this] { m_bFailed = true; });
    m_since.start();
    s->connectToHost(u.sHost, u.nPort);
    return false;
}
