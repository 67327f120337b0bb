// The MQTT bridge: the panel as a device on a broker. Its `set/` and `command` topics are
// commands of the command engine, with the control port's fates, published on `reply`; `state`
// is the control port's `status`, retained, published on every change; Home Assistant finds the
// panel by its discovery configs. libmosquitto runs on a thread of its own, which also resolves
// the broker's name and connects, so the window's thread never waits on the broker.
#pragma once

#include "remote/CommandLine.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CTarvexDlg;
struct SRequester;

struct SMqttConfig {
    QString url;  // mqtt://[USER@]HOST[:PORT] or mqtts://..., as given
    QString host; // from the URL
    quint16 nPort = 0;
    QString user;
    bool bTls = false;
    QString caFile;      // mqtts: the broker's CA; empty: the system's
    QByteArray password; // never written anywhere by the bridge
    QString id;          // [a-z0-9_-]
    QString prefix = QStringLiteral("tarvex");
    QString discoveryPrefix = QStringLiteral("homeassistant");
};

// Fills host, port, user and TLS from config->url; false with the reason.
bool ParseMqttUrl(const QString& url, SMqttConfig* config, QString* error);
// Why `id` cannot be a panel's id (1 to 64 of a-z, 0-9, _ and -), else empty.
QString MqttIdError(const QString& id);
// Why `prefix` cannot head the topics (empty, a wildcard, a leading or trailing '/', a leading
// '$'), else empty.
QString MqttPrefixError(const QString& prefix);
// The id a port gives when none is set: "com200".
QString DefaultMqttId(int nCom);

// The topic of `key` under the panel's topics ("tarvex/com200/state").
QString MqttTopic(const SMqttConfig& config, const QString& key);
// The control-port line a message on `set/<key>` stands for ("input 2"); nothing for a key
// that is not one.
std::optional<std::string> MqttSetLine(const QString& key, const QByteArray& payload);

// The discovery configs, by topic: what Home Assistant builds the device from. `snapshot` gives
// the switcher's model and version; `presets` the preset select's options (no preset select
// while there are none: its topic maps to an empty payload).
std::vector<std::pair<QString, QByteArray>> MqttDiscoveryConfigs(const SMqttConfig& config,
                                                                 const QJsonObject& snapshot,
                                                                 const QStringList& presets);

class CMqttBridge : public QObject {
public:
    // Messages on the command topics a second, for the whole panel; those beyond are refused.
    static constexpr int kMaxMessagesPerSecond = 50;
    // Commands waiting behind the one running; those beyond are refused `ERR busy`.
    static constexpr int kMaxWaiting = 16;
    // The longest payload taken, as long as a control-port line.
    static constexpr int kMaxPayload = static_cast<int>(kMaxRemoteLine);
    static constexpr int kKeepAliveSeconds = 30;
    static constexpr int kFirstRetrySeconds = 1;
    static constexpr int kMaxRetrySeconds = 30;

    explicit CMqttBridge(CTarvexDlg& dlg);
    // Says `offline` and leaves the broker (within a second at most).
    ~CMqttBridge() override;
    CMqttBridge(const CMqttBridge&) = delete;
    CMqttBridge& operator=(const CMqttBridge&) = delete;

    // Starts connecting, in the background; false with the reason when the settings are wrong.
    bool Start(const SMqttConfig& config, QString* error);
    // Leaves the broker. With bForget the panel's retained topics and discovery configs are
    // emptied first, so that no ghost device stays behind. The leaving goes on in the
    // background unless bWait (the program's end), which waits a second at most.
    void Stop(bool bForget, bool bWait = false);
    bool IsRunning() const { return m_link != nullptr; }
    bool IsConnected() const { return m_bConnected; }
    const SMqttConfig& Config() const { return m_config; }
    // Where the bridge stands, in words ("connected to 127.0.0.1:1883").
    QString StatusText() const { return m_status; }
    // The same in a few words, for the menu ("connected", "refused by the broker: ...").
    QString StateWords() const;

protected:
    bool event(QEvent* e) override;

private:
    struct SLink;
    struct SInbound;
    struct SCommand {
        std::string line;
        QByteArray responseTopic, correlation;
        std::optional<QByteArray> fate; // refused already: it waits only for its turn to say so
    };
    enum class EState { Off, Connecting, Connected, Retrying, Refused, TakenOver };

    void Drain();
    void OnConnected();
    void OnDisconnected(const SInbound& gone);
    // Says a change where the operator looks: the traffic window.
    void SetState(EState state, const QString& reason = {});
    void OnMessage(const SInbound& m);
    void Queue(SCommand cmd);
    void TakeNext();
    void Reply(const SCommand& cmd, const QByteArray& fate);
    void PublishState();
    void PublishDiscovery(const QJsonObject& snapshot);
    void Publish(const QString& topic, const QByteArray& payload, bool bRetain,
                 const QByteArray& correlation = {});
    QStringList PresetNames() const;
    void OnSnapshotChanged(const QJsonObject& changed);

    CTarvexDlg& m_dlg;
    SMqttConfig m_config;
    std::shared_ptr<SLink> m_link;
    bool m_bConnected = false;
    QString m_status;
    EState m_state = EState::Off;
    QString m_reason; // of the last refusal
    // The state watcher, and the requester of the command running now.
    std::shared_ptr<SRequester> m_watcher;
    std::shared_ptr<SRequester> m_running;
    std::vector<std::shared_ptr<SRequester>> m_detached; // transfers, whose fate comes later
    std::deque<SCommand> m_waiting; // in the order of the messages, the refused among them
    int m_nToRun = 0;               // of those, the ones not refused
    QTimer m_turnTimer;
    QStringList m_presetsPublished;
    QJsonObject m_modelPublished; // device and version, as the discovery configs carry them
};
