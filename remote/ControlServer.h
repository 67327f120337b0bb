// The control port: a TCP server on the window's thread whose clients send text lines; each
// line is a command of the command engine, answered with its fate. Sockets are never waited on.
#pragma once

#include "platform/Hosts.h"
#include "remote/Access.h"
#include "remote/CommandLine.h"
#include "remote/NextTurn.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class CCommandEngine;
class QTcpServer;
class QTcpSocket;

class CControlServer : public QObject {
public:
    static constexpr int kMaxClients = 8;
    // Every line counts, a blank one too.
    static constexpr int kMaxCommandsPerSecond = 50;
    // With a token, a client that has not authenticated by then is closed.
    static constexpr unsigned kAuthWindowMs = 5000;
    // Lines of one client that wait behind its command still waiting for its fate; beyond them a
    // line gets `ERR busy`, in its turn.
    static constexpr int kMaxWaitingLines = 16;
    // The verdict on a token from an address that failed lately waits this long, doubled for each
    // further failure, up to the most.
    static constexpr unsigned kFailedAuthDelayMs = 250;
    static constexpr unsigned kMaxFailedAuthDelayMs = 4000;

    // Made with the engine it serves and the timers of the thread it runs on.
    CControlServer(CCommandEngine& engine, std::shared_ptr<ITimerHost> timers);
    ~CControlServer() override;

    // A non-loopback address without a token is refused.
    bool Listen(const QString& address, const STokenHash& token, QString* error);
    void Close();
    bool IsListening() const;
    quint16 Port() const;
    QHostAddress Address() const;

private:
    struct SClient;

    struct SAuthFailures {
        int nCount = 0;
        qint64 lastMs = 0;
    };

    void OnNewConnection();
    void OnReadyRead(SClient& c);
    void OnDisconnected(QTcpSocket* s);
    // Its last line, then closed; `why` for the log.
    void Drop(SClient& c, const QByteArray& lastLine, const char* why);
    void Refuse(SClient& c, const QByteArray& reply);
    void Write(SClient& c, const QByteArray& bytes);
    void TakeTurns(SClient& c);
    void TakeTurnsLater();
    void Forget(SClient& c);
    void Authenticate(SClient& c, const QByteArray& token);
    void Verdict(SClient& c);
    SClient* Find(const QTcpSocket* s) const;
    void HandleLine(SClient& c, const QByteArray& line);
    // A line to the client: its fate (the next line may have its turn) or an event.
    void Reply(QTcpSocket* s, const QByteArray& line);

    CCommandEngine& m_engine;
    std::shared_ptr<ITimerHost> m_timers;
    QTcpServer* m_server = nullptr;
    STokenHash m_token;
    std::vector<std::unique_ptr<SClient>> m_clients;
    // The clients' own timers (the time to authenticate, a slowed verdict).
    UINT_PTR m_nNextClientTimer = 0x7E000000;
    CNextTurn m_nextTurn; // a client's next line once its command has its fate; clients gone
    QHash<QHostAddress, SAuthFailures> m_authFailures;
    // Descriptors of clients closed by us, held until their grace has passed.
    std::vector<int> m_lingering;
};
