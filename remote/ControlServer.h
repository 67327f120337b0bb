// The control port: a TCP server on the window's thread that turns text lines into clicks on the
// window's controls and answers each with the command's fate. Sockets are never waited on.
#pragma once

#include "platform/Hosts.h"
#include "protocol/ReplyDispatch.h"
#include "remote/CommandLine.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class CTarvexDlg;
class QTcpServer;
class QTcpSocket;

// A token kept only as a salted SHA-256 hash.
struct STokenHash {
    QByteArray salt;
    QByteArray hash;
    bool IsSet() const { return !hash.isEmpty(); }
    static STokenHash Make(const QByteArray& token);
    // Constant time over the hash.
    bool Matches(const QByteArray& token) const;
};

// "[ADDRESS:]PORT" ("8000", "0.0.0.0:8000", "[::1]:8000"); no address means 127.0.0.1.
bool ParseListenSpec(const QString& spec, QHostAddress* address, quint16* port, QString* error);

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
    // Mode and picture-in-picture commands have no retry pair; their reply waits this long for the
    // switcher's acknowledgement, the time a retry pair takes to give up.
    static constexpr unsigned kUnguardedReplyMs = 1000;

    explicit CControlServer(CTarvexDlg& dlg, std::shared_ptr<ITimerHost> timers = {});
    ~CControlServer() override;

    // A non-loopback address without a token is refused.
    bool Listen(const QString& spec, const STokenHash& token, QString* error);
    void Close();
    bool IsListening() const;
    quint16 Port() const;
    QHostAddress Address() const;

    // What the window shows, as the `status` reply and the watchers' events carry it.
    QJsonObject Snapshot() const;

    // ---- hooks of the window ----
    // A reply has been handled: `nStopsPair` is the retry pair it ended (0 for none).
    void OnReplyHandled(EReplyKind kind, unsigned nStopsPair, const BYTE* pFrame);
    // A retry pair's second try ran out: true when the command came from here (no box then).
    bool TakeTimeOut(unsigned nFirstTry);
    // A transfer ended: empty `error` for success, else "failed at block N of M" and the like.
    // True when the transfer was started from here (its ending is then no box).
    bool OnUpgradeEnded(const QString& error);
    // The wait after Connect ran out with no answer: true when the connection was made from
    // here; its client is told.
    bool OnNoAnswer();
    // A command the window sends on behalf of an earlier remote one (the reset after a remote
    // upgrade): its time-out is no box either.
    void AdoptCommand(unsigned nFirstTry);
    // Something the window shows may have changed.
    void MarkChanged();

private:
    struct SClient;
    struct SPending {
        QPointer<QTcpSocket> client;
        unsigned nFirstTry = 0; // retry pair; 0: waits for `ack`
        EReplyKind ack{};
        UINT_PTR nDeadline = 0; // our own timer, for the unguarded commands
    };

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
    void Run(SClient& c, const SRemoteCommand& cmd);
    void Reply(QTcpSocket* s, const QByteArray& line);
    bool DeviceChecks(QTcpSocket* s, int nControl);
    void RunGuarded(QTcpSocket* s, int nControl, unsigned nFirstTry,
                    const std::function<void()>& act);
    void RunUnguarded(QTcpSocket* s, int nControl, EReplyKind ack,
                      const std::function<void()>& act);
    // Closes the window's information boxes for a command that acts; true when the command
    // must wait until they have closed (it then runs again by itself).
    bool WaitForBoxes(SClient& c, const SRemoteCommand& cmd);
    void Connect(QTcpSocket* s, int nCom);
    void Upgrade(QTcpSocket* s, const QString& path);
    QByteArray Ports() const;
    void SendEvents();

    CTarvexDlg& m_dlg;
    std::shared_ptr<ITimerHost> m_timers;
    QTcpServer* m_server = nullptr;
    STokenHash m_token;
    std::vector<std::unique_ptr<SClient>> m_clients;
    std::deque<SPending> m_pending;
    QPointer<QTcpSocket> m_upgradeClient;
    bool m_bUpgradePending = false;
    // Far from the window's own IDs, should the window's timer host be shared.
    UINT_PTR m_nNextDeadline = 0x7F000000;
    // What the switcher reported or acknowledged on the connection `nConnection`; the rest is
    // unknown (null in `status`).
    struct SKnown {
        unsigned nConnection = 0;
        std::optional<int> input, layout, resolution, mode, pipPosition, pipSize, contrast,
            brightness, color, sharpness, osd, border;
    };
    void Learn(EReplyKind kind, const BYTE* f);
    SKnown m_known;
    QPointer<QTcpSocket> m_connectClient; // made the open connection
    QJsonObject m_lastSnapshot;
    bool m_bHaveSnapshot = false;
    QTimer m_eventTimer;
    // The clients' own timers (the time to authenticate, a slowed verdict).
    UINT_PTR m_nNextClientTimer = 0x7E000000;
    QTimer m_turnTimer; // a client's next line once its command has its fate; clients gone
    QHash<QHostAddress, SAuthFailures> m_authFailures;
};
