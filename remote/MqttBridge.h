// The MQTT bridge: the panel as a device on a broker. Its `set/` and `command` topics are
// commands of the command engine, with the control port's fates, published on `reply`; `state`
// is the control port's `status`, retained, published on every change; Home Assistant finds the
// panel by its discovery configs. The link carries the messages, on a thread of its own.
#pragma once

#include "remote/ClientQueue.h"
#include "remote/MqttConfig.h"
#include "remote/MqttDiscovery.h"
#include "remote/MqttLink.h"
#include "remote/MqttTopics.h"
#include "remote/NextTurn.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CCommandEngine;
class CPresets;
struct SRequester;

class CMqttBridge : public QObject {
public:
    static constexpr int kMaxMessagesPerSecond = CMqttLink::kMaxMessagesPerSecond;
    // Commands waiting behind the one running; those beyond are refused `ERR busy`.
    static constexpr int kMaxWaiting = 16;

    // `note`: a line for the traffic log, the link's changes of state.
    CMqttBridge(CCommandEngine& engine, CPresets& presets,
                std::function<void(const QString&)> note);
    // Says `offline`, leaves the broker and joins the link's thread (see CMqttLink::Leave).
    ~CMqttBridge() override;
    CMqttBridge(const CMqttBridge&) = delete;
    CMqttBridge& operator=(const CMqttBridge&) = delete;

    // Starts connecting, in the background; false with the reason when the settings are wrong.
    bool Start(const SMqttConfig& config, QString* error);
    // Leaves the broker. With bForget the panel's retained topics and discovery configs are
    // emptied first, so that no ghost device stays behind. The leaving goes on in the
    // background unless bWait (the program's end), which waits for the link's thread: the last
    // words have 2 s.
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
    struct SCommand {
        std::string line;
        QByteArray responseTopic, correlation;
        bool operator==(const SCommand&) const = default;
    };
    enum class EState { Off, Connecting, Connected, Retrying, Refused, TakenOver };

    void Drain();
    void OnConnected();
    void OnDisconnected(const CMqttLink::SEvent& gone);
    // Says a change where the operator looks: the traffic window.
    void SetState(EState state, const QString& reason = {});
    void OnMessage(const CMqttLink::SEvent& m);
    void TakeNext();
    void Run(const SCommand& cmd);
    void Reply(const SCommand& cmd, const QByteArray& fate);
    void PublishState();
    void PublishDiscovery(const QJsonObject& snapshot);
    void Publish(const QString& topic, const QByteArray& payload, bool bRetain,
                 const QByteArray& correlation = {});
    QStringList PresetNames() const;
    void OnSnapshotChanged(const QJsonObject& changed);

    // First in, last out: libmosquitto ends after every link's thread has been joined.
    CMqttLibrary m_library;
    CCommandEngine& m_engine;
    CPresets& m_presets;
    std::function<void(const QString&)> m_note;
    SMqttConfig m_config;
    std::unique_ptr<CMqttLink> m_link;
    // Links still saying their last words; joined once their threads have ended.
    std::vector<std::unique_ptr<CMqttLink>> m_leaving;
    bool m_bConnected = false;
    QString m_status;
    EState m_state = EState::Off;
    QString m_reason; // of the last refusal
    // The state watcher, and the requester of the command running now.
    std::shared_ptr<SRequester> m_watcher;
    std::shared_ptr<SRequester> m_running;
    std::vector<std::shared_ptr<SRequester>> m_detached; // transfers, whose fate comes later
    // The panel's commands: the broker does not say who sent a message.
    CClientQueue<SCommand> m_queue{kMaxWaiting};
    CNextTurn m_nextTurn{[this] { TakeNext(); }};
    QStringList m_presetsPublished;
    QJsonObject m_modelPublished; // device and version, as the discovery configs carry them
};
