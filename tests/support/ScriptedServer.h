// A TCP server on loopback whose connections a script plays, on a thread of its own: the odd and
// hostile serial servers of the network-port tests and benchmarks (floods, endless negotiation,
// late answers, a server that drops each connection).
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class CScriptedConnection {
public:
    CScriptedConnection(int fd, const std::atomic<bool>& stop, std::atomic<long long>& heard)
        : m_fd(fd), m_stop(stop), m_heardCount(heard) {}
    bool Stopping() const { return m_stop.load(); }
    // All of `bytes`; false when the client has gone or the server stops.
    bool Send(const QByteArray& bytes);
    // What the client sends within `wait`, appended to `heard`; false when it has gone.
    bool Hear(std::chrono::milliseconds wait);
    // Hears until `heard` holds `what`, within `wait`.
    bool HearUntil(const QByteArray& what, std::chrono::milliseconds wait);
    // `pattern` again and again, as fast as the client takes it, for `limit` at most; what the
    // client sends meanwhile is read (and counted) without ever blocking the flood.
    void Flood(const QByteArray& pattern, std::chrono::milliseconds limit);
    QByteArray heard;

private:
    void ReadWhatIsThere();
    int m_fd;
    const std::atomic<bool>& m_stop;
    std::atomic<long long>& m_heardCount;
};

class CScriptedServer {
public:
    using Script = std::function<void(CScriptedConnection&)>;
    // Listens at once (on `port`, 0: a free one); each connection is played in turn.
    explicit CScriptedServer(Script script, quint16 port = 0);
    ~CScriptedServer();
    CScriptedServer(const CScriptedServer&) = delete;
    CScriptedServer& operator=(const CScriptedServer&) = delete;

    bool IsListening() const { return m_listener >= 0; }
    quint16 Port() const { return m_nPort; }
    QString Url(const char* scheme) const; // "tcp" or "rfc2217"
    int Connections() const { return m_nConnections.load(); }
    long long BytesHeard() const { return m_nHeard.load(); } // from every client so far

private:
    void Run();
    Script m_script;
    int m_listener = -1;
    quint16 m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::atomic<long long> m_nHeard{0};
    std::thread m_thread;
};

// The bytes of a server that takes COM port control and sets the line as asked (115200 8N2, no
// flow control), in one piece.
QByteArray ComPortAgreement();
