// Whether the server of a lost network port accepts connections again, found out without the
// window ever waiting: a connection made in the background and closed at once. What a serial
// port's coming back into the list is to "Reconnect automatically" and the headless panel.
#pragma once

#include <QElapsedTimer>
#include <QString>

#include <memory>

class QTcpSocket;

class CServerProbe {
public:
    CServerProbe();
    ~CServerProbe();
    CServerProbe(const CServerProbe&) = delete;
    CServerProbe& operator=(const CServerProbe&) = delete;

    // Asked again and again (each refresh): true once a probe of `url` has connected (once per
    // success); otherwise starts one when none runs and the last ended kRetryMs ago, and gives a
    // probe kTimeoutMs to connect.
    bool Accepts(const QString& url);
    void Reset();

    static constexpr int kRetryMs = 2000;
    static constexpr int kTimeoutMs = 3000;

private:
    std::unique_ptr<QTcpSocket> m_socket;
    QString m_url;
    bool m_bAccepted = false; // the running probe connected
    bool m_bFailed = false;   // the running probe was refused
    QElapsedTimer m_since;    // the running probe's start, or the last one's end
};
