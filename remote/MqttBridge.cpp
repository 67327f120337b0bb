/*
 * Carries commands from an MQTT broker to the command engine, and the panel's state back. The link
 * wakes the bridge with a posted event; Drain then takes what has come and passes messages to
 * m_queue, which hands out turns so that replies keep the order of arrival. Changes of the
 * snapshot and of the presets both end in PublishState, which sends the discovery configs again
 * when their contents changed. Publish drops what it is given unless connected, and OnConnected
 * sends the retained topics afresh. Stopping leaves m_link null, which later callbacks test.
 */
#include "remote/MqttBridge.h"

#include "platform/HandOff.h"
#include "platform/Log.h"
#include "remote/CommandEngine.h"
#include "remote/Presets.h"

#include <QEvent>
#include <QPointer>

#include <optional>
#include <utility>

CMqttBridge::CMqttBridge(CCommandEngine& engine, CPresets& presets,
                         std::function<void(const QString&)> note)
    : m_engine(engine), m_presets(presets), m_note(std::move(note)) {
    // The presets keep this callback and nothing here takes it out again. Once the bridge is
    // destroyed the QPointer is null and the callback does nothing.
    QPointer<CMqttBridge> self(this);
    m_presets.onChange.push_back([self] {
        if (self && self->m_bConnected)
            self->PublishState();
    });
}

CMqttBridge::~CMqttBridge() {
    // The link was given this object as its receiver, so the destructor waits for it to end.
    Stop(false, true);
}

// The old link is stopped before the new config is checked, so after a false return the bridge is
// off and does not go on with its former broker. The error pointer must not be null.
bool CMqttBridge::Start(const SMqttConfig& config, QString* error) {
    Stop(false);
    if (*error = MqttConfigError(config); !error->isEmpty())
        return false;
    std::unique_ptr<CMqttLink> link = CMqttLink::Start(config, this, error);
    if (!link)
        return false;
    // Kept once the link exists, for the topics and the texts. It must be set before SetState,
    // whose note names the host, the port and the topic from it.
    m_config = config;
    m_config.password.fill('\0');
    m_config.password.clear();
    m_link = std::move(link);
    m_bConnected = false;
    m_status = QStringLiteral("connecting to %1:%2").arg(config.host).arg(config.nPort);
    SetState(EState::Connecting);
    qCInfo(lcMqtt, "connecting to %s:%u as %s", qUtf8Printable(config.host),
           static_cast<unsigned>(config.nPort), qUtf8Printable(MqttTopic(config, QString())));
    // Made at the first start and kept through Stop, so a restart does not add a second watcher
    // that would report each change twice. Events that come while disconnected are ignored by
    // OnSnapshotChanged.
    if (!m_watcher) {
        m_watcher = std::make_shared<SRequester>();
        m_watcher->onFate = [](const QByteArray&) {};
        m_watcher->onEvent = [this](const QJsonObject& changed) { OnSnapshotChanged(changed); };
        SRemoteCommand watch{ERemoteCommand::Watch, 1, {}, {}, {}};
        m_engine.Run(m_watcher, watch);
    }
    // True says that connecting has begun. Whether the broker accepts comes later, as a Connected
    // or a Disconnected event.
    return true;
}

void CMqttBridge::Stop(bool bForget, bool bWait) {
    // Frees links from earlier stops that have ended by now, so the list does not grow with each
    // restart.
    std::erase_if(m_leaving, [](const std::unique_ptr<CMqttLink>& l) { return l->IsDone(); });
    if (!m_link)
        return;
    // Moved out first: m_link is null from here on, so the last messages go straight to the old
    // link instead of through Publish.
    std::unique_ptr<CMqttLink> l = std::move(m_link);
    if (m_bConnected) {
        auto last = [&](const QString& topic, const QByteArray& payload) {
            l->Send(topic, payload, true);
        };
        if (bForget) {
            // Empty retained payloads: Home Assistant removes the device, and nothing of ours
            // stays on the broker.
            // (Without presets the list holds the preset select's topic too.)
            for (const auto& [topic, payload] :
                 MqttDiscoveryConfigs(m_config, m_engine.Snapshot(), {}))
                last(topic, QByteArray());
            // The state and the availability are retained under their own topics, so each needs
            // its own empty payload. Replies are not retained and leave nothing to clear.
            last(MqttTopic(m_config, QStringLiteral("state")), QByteArray());
            last(MqttTopic(m_config, QStringLiteral("availability")), QByteArray());
        } else {
            // Retained, so that a client subscribing later also learns that the panel is away. The
            // configs and the last state stay on the broker.
            last(MqttTopic(m_config, QStringLiteral("availability")), "offline");
        }
    }
    // Comes after the last messages, which have to be handed over before the link is told to go.
    l->Leave();
    // Only the program's end waits for the thread; otherwise it ends in the background.
    if (bWait)
        l.reset();
    else
        m_leaving.push_back(std::move(l));
    m_bConnected = false;
    m_status = QStringLiteral("not connected");
    SetState(EState::Off);
    // Empties the queue and gives back the turn a running command may hold. With m_running reset,
    // that command's late fate fails the test in Run and cannot end the turn of a newer one.
    m_queue.Clear();
    m_queue.Done();
    m_running.reset();
    qCInfo(lcMqtt, "left the broker");
}

// The posted event only says that something is waiting; Drain fetches it, and one wake-up may
// cover several link events.
bool CMqttBridge::event(QEvent* e) {
    if (e->type() != CMqttLink::ReadyEvent())
        return QObject::event(e);
    TakeHandOff(e);
    Drain();
    return true;
}

void CMqttBridge::Drain() {
    if (!m_link)
        return;
    for (const CMqttLink::SEvent& in : m_link->Take()) {
        // Handling one event may run code that stops the bridge. What is left of the batch belongs
        // to the old link and is dropped.
        if (!m_link)
            return;
        switch (in.kind) {
        case CMqttLink::SEvent::EKind::Connected:
            OnConnected();
            break;
        case CMqttLink::SEvent::EKind::Disconnected:
            OnDisconnected(in);
            break;
        case CMqttLink::SEvent::EKind::DiscoveryAsked:
            // Without this test PublishDiscovery would note names and model as published although
            // Publish had sent nothing.
            if (m_bConnected)
                PublishDiscovery(m_engine.Snapshot());
            break;
        case CMqttLink::SEvent::EKind::Message:
            OnMessage(in);
            break;
        }
    }
}

void CMqttBridge::OnConnected() {
    // Set before anything is published, because Publish sends nothing while it is false.
    m_bConnected = true;
    m_status = QStringLiteral("connected to %1:%2").arg(m_config.host).arg(m_config.nPort);
    qCInfo(lcMqtt, "connected to %s:%u", qUtf8Printable(m_config.host),
           static_cast<unsigned>(m_config.nPort));
    SetState(EState::Connected);
    // Everything retained again: the broker may have restarted without it.
    Publish(MqttTopic(m_config, QStringLiteral("availability")), "online", true);
    // The configs go first: PublishDiscovery notes the names and the model it sent, so
    // PublishState finds them unchanged and does not send the configs twice.
    PublishDiscovery(m_engine.Snapshot());
    PublishState();
}

void CMqttBridge::OnDisconnected(const CMqttLink::SEvent& gone) {
    m_bConnected = false;
    // Connecting again with the same id would make the broker drop the other client in turn, and
    // the two would go on displacing each other. This state therefore names no next try.
    if (gone.gone == CMqttLink::EGone::TakenOver) {
        m_status = QStringLiteral("stopped: another client connected to the broker with this "
                                  "panel's id \"%1\"; give one of them another id, then choose "
                                  "MQTT... again")
                       .arg(m_config.id);
        qCWarning(lcMqtt,
                  "%s:%u: another client connected with this panel's id \"%s\" (two panels "
                  "with one --mqtt-id?) and the broker gave it the session: this panel stays "
                  "off the broker until it is started again (\"MQTT...\" in the window)",
                  qUtf8Printable(m_config.host), static_cast<unsigned>(m_config.nPort),
                  qUtf8Printable(m_config.id));
        SetState(EState::TakenOver);
        return;
    }
    const bool bRefused = gone.gone == CMqttLink::EGone::Refused;
    const QString why = bRefused ? QStringLiteral("the broker refused: ") + gone.text : gone.text;
    const QString status =
        QStringLiteral("not connected: %1; next try in %2 s").arg(why).arg(gone.nRetrySeconds);
    // Repeated tries with the same reason and delay give the same text and are logged once. A
    // delay going from 5 to 10 seconds changes the text and is logged again.
    if (m_status != status)
        qCWarning(lcMqtt, "%s:%u: %s; next try in %d s", qUtf8Printable(m_config.host),
                  static_cast<unsigned>(m_config.nPort), qUtf8Printable(why), gone.nRetrySeconds);
    m_status = status;
    // The reason goes in without the delay, so a longer wait alone does not make a new state and a
    // new note.
    SetState(bRefused ? EState::Refused : EState::Retrying, gone.text);
}

QString CMqttBridge::StateWords() const {
    switch (m_state) {
    case EState::Off:
        return QStringLiteral("off");
    case EState::Connecting:
        return QStringLiteral("connecting");
    case EState::Connected:
        return QStringLiteral("connected");
    case EState::Retrying:
        return QStringLiteral("not connected, trying again");
    case EState::Refused:
        return QStringLiteral("refused by the broker: %1").arg(m_reason);
    case EState::TakenOver:
        return QStringLiteral("stopped: another client has this id");
    }
    return {};
}

// Callers set m_status first, because the notes for Connected and TakenOver are that text.
void CMqttBridge::SetState(EState state, const QString& reason) {
    // A broker that stays away for the same reason leaves one note, not one for each try.
    if (state == m_state && reason == m_reason)
        return;
    m_state = state;
    m_reason = reason;
    QString note;
    switch (state) {
    case EState::Off:
        note = QStringLiteral("left the broker");
        break;
    case EState::Connecting:
        note = QStringLiteral("connecting to %1:%2 as %3")
                   .arg(m_config.host)
                   .arg(m_config.nPort)
                   .arg(MqttTopic(m_config, QString()));
        break;
    case EState::Connected:
    case EState::TakenOver:
        note = m_status;
        break;
    case EState::Retrying:
        note = QStringLiteral("not connected: %1; trying again").arg(reason);
        break;
    case EState::Refused:
        note = QStringLiteral("refused by the broker: %1; trying again").arg(reason);
        break;
    }
    m_note(QStringLiteral("MQTT: ") + note);
}

void CMqttBridge::OnMessage(const CMqttLink::SEvent& m) {
    SCommand cmd;
    // The response topic and the correlation data are properties of an MQTT 5 request; they travel
    // with the command so that Reply can answer its sender.
    cmd.responseTopic = m.responseTopic;
    cmd.correlation = m.correlation;
    const std::optional<std::string> line = MqttCommandLine(m_config, m.topic, m.payload);
    // A message that gives no command line is named by its topic, so that its reply still says
    // what it answers.
    cmd.line = line ? *line : m.topic.toStdString();
    // A refusal waits its turn too: a client without correlation data pins each reply on its
    // message by their order.
    if (!m.fate.isEmpty())
        m_queue.Refuse(std::move(cmd), m.fate.toStdString());
    else if (!line)
        m_queue.Refuse(std::move(cmd), "ERR unknown-command");
    else
        m_queue.Push(std::move(cmd));
    // Called for refusals too, since they are answered from the queue when their turn comes.
    TakeNext();
}

void CMqttBridge::TakeNext() {
    if (!m_link)
        return;
    // A command that is run holds its turn until Done is called, so each way through Run has to
    // reach it, at once or with the fate.
    m_queue.TakeTurns([this](const SCommand& cmd) { Run(cmd); },
                      [this](const SCommand& cmd, const std::string& fate) {
                          Reply(cmd, QByteArray::fromStdString(fate));
                      });
}

void CMqttBridge::Run(const SCommand& cmd) {
    const SParsedLine parsed = ParseRemoteLine(cmd.line);
    if (!parsed.command) {
        // A line that does not parse gets no requester and no fate, so the turn is given back
        // here; otherwise the queue would stand still. An empty line is answered as an unknown
        // command.
        m_queue.Done();
        return Reply(cmd, parsed.bEmpty ? QByteArray("ERR unknown-command")
                                        : "ERR " + QByteArray::fromStdString(parsed.error));
    }
    // The broker says who may publish here; the state topic is the watch.
    if (parsed.command->command == ERemoteCommand::Auth ||
        parsed.command->command == ERemoteCommand::Watch) {
        m_queue.Done();
        return Reply(cmd, "ERR unknown-command");
    }
    auto r = std::make_shared<SRequester>();
    // The callback holds its requester weakly: a strong pointer would make the requester own
    // itself and never be freed. The bridge is a QPointer because a fate may come after its end.
    std::weak_ptr<SRequester> weak = r;
    QPointer<CMqttBridge> self(this);
    r->onFate = [self, weak, cmd](const QByteArray& fate) {
        if (!self)
            return;
        self->Reply(cmd, fate);
        // Locked before the lines below drop the owners, so the requester outlives the callback
        // that is running in it.
        const std::shared_ptr<SRequester> me = weak.lock();
        std::erase(self->m_detached, me);
        // Only the command that holds the turn gives it back. A detached upgrade has done so
        // already, and after Stop m_running is empty.
        if (me && self->m_running == me) {
            self->m_running.reset();
            self->m_queue.Done();
            // The next turn is asked for and not taken here, since this callback may be running
            // inside the engine's Run.
            self->m_nextTurn.Soon();
        }
    };
    // Set before the engine runs the command, because the fate may come during that call. The
    // callback then clears m_running, and the test after the call sees that the turn has already
    // ended.
    m_running = r;
    m_engine.Run(r, *parsed.command);
    // A transfer runs for minutes: its fate comes at its end, and the commands after it get
    // their `ERR busy` meanwhile.
    if (m_running == r && parsed.command->command == ERemoteCommand::Upgrade) {
        // m_detached keeps the requester until the transfer's fate, which sends the reply and
        // leaves the turn alone.
        m_detached.push_back(r);
        m_running.reset();
        m_queue.Done();
    }
}

void CMqttBridge::Reply(const SCommand& cmd, const QByteArray& fate) {
    const QByteArray json = MqttReplyJson(cmd.line, fate);
    // Not retained, so a client that subscribes later is not handed an old answer. A request that
    // named a response topic gets the same JSON there as well.
    Publish(MqttTopic(m_config, QStringLiteral("reply")), json, false, cmd.correlation);
    if (!cmd.responseTopic.isEmpty())
        Publish(QString::fromUtf8(cmd.responseTopic), json, false, cmd.correlation);
}

void CMqttBridge::OnSnapshotChanged(const QJsonObject&) {
    if (m_bConnected)
        PublishState();
}

namespace {
// What the discovery configs say of the switcher, from the snapshot.
QJsonObject ModelOf(const QJsonObject& snapshot) {
    // Just these two values: a new contrast or input must not count as a change of the device and
    // send the configs again.
    return {{QStringLiteral("device"), snapshot.value(QStringLiteral("device"))},
            {QStringLiteral("version"), snapshot.value(QStringLiteral("version"))}};
}
} // namespace

// The names keep the list's order, and PublishState compares them in order, so a mere reordering
// also sends the configs again.
QStringList CMqttBridge::PresetNames() const {
    QStringList names;
    for (const SPreset& p : m_presets.List())
        names << p.name;
    return names;
}

// The whole snapshot goes out on each call, the configs only when they differ. A new brightness
// sends one topic; a new preset sends the state and then the configs.
void CMqttBridge::PublishState() {
    const QJsonObject snapshot = m_engine.Snapshot();
    Publish(MqttTopic(m_config, QStringLiteral("state")), JsonLine(snapshot), true);
    // The device's model and version, and the preset select's options, are in the configs.
    if (PresetNames() != m_presetsPublished || ModelOf(snapshot) != m_modelPublished)
        PublishDiscovery(snapshot);
}

void CMqttBridge::PublishDiscovery(const QJsonObject& snapshot) {
    // The noted names are the very ones passed to the configs, so the next comparison is with what
    // was last sent.
    m_presetsPublished = PresetNames();
    m_modelPublished = ModelOf(snapshot);
    for (const auto& [topic, payload] :
         MqttDiscoveryConfigs(m_config, snapshot, m_presetsPublished))
        Publish(topic, payload, true);
}

// A reply that falls due while the broker is away is dropped, since OnConnected repeats the
// availability, the configs and the state but no replies.
void CMqttBridge::Publish(const QString& topic, const QByteArray& payload, bool bRetain,
                          const QByteArray& correlation) {
    // While the broker is away nothing is kept: what is retained goes again at the reconnect.
    if (m_link && m_bConnected)
        m_link->Send(topic, payload, bRetain, correlation);
}
