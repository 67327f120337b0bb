// The command engine: what every remote client of the panel shares (the control port, and any
// other way in). A device command is a click on the window's own control (or a list choice and
// its "Set", or a slider let go at a position), so the frame, the gate, the retry and the time-out
// are the window's; the command's fate waits for what the window's reply handling and timers make
// of it. Runs on the window's thread and never waits.
#pragma once

#include "app/CommandObserver.h"
#include "remote/CommandLine.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CTarvexDlg;
class ITimerHost;

// One who sends the engine commands: a control-port client, say. The engine holds it weakly: the
// fate of a command whose requester is gone is dropped.
struct SRequester {
    // The one reply to each command: "OK", "OK <json>" or "ERR <reason>".
    std::function<void(const QByteArray& fate)> onFate;
    // Changes of the snapshot while watching; and, watching or not, the no-answer ending of a
    // connect it made ({"answered":false}).
    std::function<void(const QJsonObject& event)> onEvent;
    bool bWatching = false;
    // Closing: nothing more is run for it, nothing more is told.
    bool bGone = false;
};

class CCommandEngine : public QObject, public ICommandObserver {
public:
    // Mode and picture-in-picture commands have no retry pair; their fate waits this long for the
    // switcher's acknowledgement, the time a retry pair takes to give up.
    static constexpr unsigned kUnguardedReplyMs = 1000;
    // Its own timers, far from the window's IDs on the window's timer host.
    static constexpr UINT_PTR kFirstDeadlineId = 0x7F000000;

    explicit CCommandEngine(CTarvexDlg& dlg);
    ~CCommandEngine() override;
    CCommandEngine(const CCommandEngine&) = delete;
    CCommandEngine& operator=(const CCommandEngine&) = delete;

    // Runs one command as the operator's gesture; its fate reaches `who` now or later, once.
    void Run(const std::shared_ptr<SRequester>& who, const SRemoteCommand& cmd);
    // What the window shows, as `status` and the watchers' events carry it.
    QJsonObject Snapshot() const;
    // The ports of the window's last scan, as `ports` lists them.
    QJsonArray Ports() const;
    // While `who` holds the engine (a preset's recall, many commands that are one), every other
    // requester's command that acts gets `ERR busy`.
    void Hold(const std::shared_ptr<SRequester>& who);
    void Release() { m_holder.reset(); }
    // Whether `cmd` does something to the switcher or the connection (rather than read or talk).
    static bool Acts(const SRemoteCommand& cmd);

    // ---- what the window reports ----
    void OnReplyHandled(EReplyKind kind, unsigned nStopsPair, const BYTE* pFrame) override;
    bool TakeTimeOut(unsigned nFirstTry) override;
    bool OnUpgradeEnded(const QString& error) override;
    bool OnNoAnswer() override;
    void AdoptCommand(unsigned nFirstTry) override;
    void MarkChanged() override;
    void OnPortLost() override;

private:
    using Who = std::weak_ptr<SRequester>;
    struct SPending {
        Who who;                // empty: adopted, nobody waits
        unsigned nFirstTry = 0; // retry pair; 0: waits for `ack`
        EReplyKind ack{};
        UINT_PTR nDeadline = 0; // our own timer, for the unguarded commands
        // Told already (the port was lost): its retry pair may still run out, silently.
        bool bAnswered = false;
    };
    struct SDeferred {
        Who who;
        SRemoteCommand cmd;
    };
    // What the switcher reported or acknowledged on the connection `nConnection`; the rest is
    // unknown (null in `status`).
    struct SKnown {
        unsigned nConnection = 0;
        std::optional<int> input, layout, resolution, mode, pipPosition, pipSize, contrast,
            brightness, color, sharpness, osd, border;
    };

    void Fate(const Who& who, const QByteArray& fate);
    bool DeviceChecks(const Who& who, int nControl);
    void RunGuarded(const Who& who, int nControl, unsigned nFirstTry,
                    const std::function<void()>& act);
    void RunUnguarded(const Who& who, int nControl, EReplyKind ack,
                      const std::function<void()>& act);
    // Closes the window's information boxes for a command that acts; true when the command must
    // wait until they have closed (it then runs again by itself).
    bool WaitForBoxes(const std::shared_ptr<SRequester>& who, const SRemoteCommand& cmd);
    void Connect(const Who& who, int nCom);
    void ConnectUrl(const Who& who, const QString& url);
    void Upgrade(const Who& who, const QString& path);
    void Watch(const std::shared_ptr<SRequester>& who, bool bOn);
    void Learn(EReplyKind kind, const BYTE* f);
    // Runs the commands that waited for the state chain, once it has its answer.
    void RunDeferred();
    bool AnyWatcher();
    void SendEvents();

    CTarvexDlg& m_dlg;
    std::shared_ptr<ITimerHost> m_timers; // the window's
    std::deque<SPending> m_pending;
    Who m_upgradeRequester;
    bool m_bUpgradePending = false;
    UINT_PTR m_nNextDeadline = kFirstDeadlineId;
    SKnown m_known;
    Who m_connectRequester; // made the open connection
    std::vector<Who> m_watchers;
    QJsonObject m_lastSnapshot;
    bool m_bHaveSnapshot = false;
    QTimer m_eventTimer;
    Who m_holder;
    unsigned m_nHeldConnection = 0;
    unsigned m_nLostConnection = 0; // the connection last lost (CTarvexDlg::m_nConnection)
    // Device commands that came while the state chain waited for a report.
    std::deque<SDeferred> m_deferred;
    bool m_bRunningDeferred = false;
};

// A JSON object or array as one compact line.
QByteArray JsonLine(const QJsonObject& o);
QByteArray JsonLine(const QJsonArray& a);
