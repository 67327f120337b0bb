#include "remote/MqttBridge.h"

#include "app/TarvexDlg.h"
#include "platform/HandOff.h"
#include "platform/Log.h"
#include "remote/CommandEngine.h"
#include "remote/Presets.h"

#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;

// What the broker's thread posts when the inbox has something for the window.
QEvent::Type DrainEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

constexpr int kQos = 1;
// The time the thread is given, at the end, to hand the last words to the broker: their
// acknowledgements are awaited for most of it, then the DISCONNECT goes whatever came.
constexpr auto kLeaveTime = std::chrono::milliseconds(2000);
constexpr auto kDisconnectBy = std::chrono::milliseconds(1500);

std::string Trimmed(const QByteArray& b) {
    return b.trimmed().toStdString();
}

// What libmosquitto said went wrong, in words.
QString ErrorText(int rc) {
    return rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                                : QString::fromUtf8(mosquitto_strerror(rc));
}

QByteArray ReplyJson(const std::string& command, const QByteArray& fate) {
    return QJsonDocument(QJsonObject{{QStringLiteral("command"), QString::fromStdString(command)},
                                     {QStringLiteral("reply"), QString::fromUtf8(fate)}})
        .toJson(QJsonDocument::Compact);
}

QString NodeId(const SMqttConfig& c) {
    QString node = c.prefix + QLatin1Char('_') + c.id;
    static const QRegularExpression bad(QStringLiteral("[^a-zA-Z0-9_-]"));
    node.replace(bad, QStringLiteral("_"));
    return node;
}

// MQTT 5, the login and TLS of `c`, for the bridge's client and its probe alike; false with the
// reason.
bool Configure(mosquitto* m, const SMqttConfig& c, QString* error) {
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A reply must not wait for the broker's delayed acknowledgement of the PUBACK before it.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (!c.user.isEmpty() || !c.password.isEmpty())
        mosquitto_username_pw_set(m, c.user.isEmpty() ? nullptr : c.user.toUtf8().constData(),
                                  c.password.isEmpty() ? nullptr : c.password.constData());
    if (c.bTls) {
        const QByteArray ca = c.caFile.toLocal8Bit();
        int rc =
            mosquitto_tls_set(m, ca.isEmpty() ? nullptr : ca.constData(),
                              ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr); // the broker's certificate checked
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("TLS: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    return true;
}

// The user property that names the panel's run on its `online`: another run's is another client
// with this id.
constexpr const char* kSessionProperty = "tarvex-session";

} // namespace

// ---- settings and topics ----------------------------------------------------------------------

bool ParseMqttUrl(const QString& url, SMqttConfig* config, QString* error) {
    const QUrl u(url.trimmed(), QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
        u.host().isEmpty()) {
        *error = QStringLiteral("%1: give mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]")
                     .arg(url);
        return false;
    }
    if (!u.password().isEmpty()) {
        *error = QStringLiteral("%1: the password goes in a file (--mqtt-password-file), never "
                                "in the URL")
                     .arg(u.toString(QUrl::RemovePassword));
        return false;
    }
    if (!u.path().isEmpty() && u.path() != QLatin1String("/")) {
        *error = QStringLiteral("%1: a broker's URL has no path").arg(url);
        return false;
    }
    if (u.port() == 0) {
        *error = QStringLiteral("%1: a broker's port is 1 to 65535").arg(url);
        return false;
    }
    config->url = url.trimmed();
    config->bTls = scheme == QLatin1String("mqtts");
    config->host = u.host();
    config->nPort = static_cast<quint16>(u.port(config->bTls ? 8883 : 1883));
    config->user = u.userName();
    return true;
}

QString MqttIdError(const QString& id) {
    static const QRegularExpression ok(QStringLiteral("^[a-z0-9_-]{1,64}$"));
    return ok.match(id).hasMatch()
               ? QString()
               : QStringLiteral("the id \"%1\" is not 1 to 64 of a-z, 0-9, _ and -").arg(id);
}

QString MqttPrefixError(const QString& prefix) {
    if (prefix.isEmpty() || prefix.size() > 64 || prefix.startsWith(QLatin1Char('/')) ||
        prefix.endsWith(QLatin1Char('/')) || prefix.contains(QLatin1Char('+')) ||
        prefix.contains(QLatin1Char('#')) || prefix.contains(QStringLiteral("//")))
        return QStringLiteral("the topic prefix \"%1\" must be 1 to 64 characters without a "
                              "wildcard, an empty level or a '/' at either end")
            .arg(prefix);
    if (prefix.startsWith(QLatin1Char('$')))
        return QStringLiteral("the topic prefix \"%1\" must not start with '$': such topics are "
                              "the broker's own")
            .arg(prefix);
    for (const QChar c : prefix)
        if (c.category() == QChar::Other_Control || c.isSpace())
            return QStringLiteral("the topic prefix \"%1\" holds a blank or a control character")
                .arg(prefix);
    return {};
}

QString DefaultMqttId(int nCom) {
    return nCom > 0 ? QStringLiteral("com%1").arg(nCom) : QStringLiteral("tarvex");
}

QString MqttTopic(const SMqttConfig& c, const QString& key) {
    return c.prefix + QLatin1Char('/') + c.id + QLatin1Char('/') + key;
}

std::optional<std::string> MqttSetLine(const QString& key, const QByteArray& payload) {
    const std::string value = Trimmed(payload);
    if (key == QLatin1String("preset"))
        return "preset recall " + QuotedPresetName(value);
    // The keys are `status`'s, as a preset keeps its values.
    for (const SPresetKey& k : PresetKeys())
        if (key == QLatin1String(k.statusKey))
            return std::string(k.word) + ' ' + value;
    return std::nullopt;
}

std::vector<std::pair<QString, QByteArray>> MqttDiscoveryConfigs(const SMqttConfig& c,
                                                                 const QJsonObject& snapshot,
                                                                 const QStringList& presets) {
    const QString node = NodeId(c);
    const QString state = MqttTopic(c, QStringLiteral("state"));
    const QString device = snapshot.value(QStringLiteral("device")).toString();
    const QString version = snapshot.value(QStringLiteral("version")).toString();
    const QJsonObject deviceBlock{
        {QStringLiteral("identifiers"), QJsonArray{node}},
        {QStringLiteral("name"), QStringLiteral("Tarvex %1").arg(c.id)},
        {QStringLiteral("model"), device.isEmpty()
                                      ? QStringLiteral("Video matrix switcher")
                                      : QStringLiteral("Video matrix switcher %1").arg(device)},
        // The switcher does not name its maker; the device is the panel's.
        {QStringLiteral("manufacturer"), QStringLiteral("Tarvex")},
        {QStringLiteral("sw_version"), version.isEmpty() ? QStringLiteral("unknown") : version},
    };
    const QJsonObject origin{{QStringLiteral("name"), QStringLiteral("Tarvex")},
                             {QStringLiteral("sw_version"), QStringLiteral(TARVEX_VERSION)}};
    std::vector<std::pair<QString, QByteArray>> out;
    auto add = [&](const char* component, const QString& object, const QString& name,
                   QJsonObject o) {
        o[QStringLiteral("unique_id")] = node + QLatin1Char('_') + object;
        o[QStringLiteral("object_id")] = node + QLatin1Char('_') + object;
        o[QStringLiteral("name")] = name;
        o[QStringLiteral("availability_topic")] = MqttTopic(c, QStringLiteral("availability"));
        o[QStringLiteral("payload_available")] = QStringLiteral("online");
        o[QStringLiteral("payload_not_available")] = QStringLiteral("offline");
        o[QStringLiteral("device")] = deviceBlock;
        o[QStringLiteral("origin")] = origin;
        out.emplace_back(QStringLiteral("%1/%2/%3/%4/config")
                             .arg(c.discoveryPrefix, QLatin1String(component), node, object),
                         QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    // "None" is what Home Assistant takes for a value not known yet.
    auto value = [](const QString& key) {
        return QStringLiteral("{{ value_json.%1 if value_json.%1 is not none else 'None' }}")
            .arg(key);
    };
    auto select = [&](const QString& key, const QString& name, const QStringList& options) {
        add("select", key, name,
            {{QStringLiteral("command_topic"), MqttTopic(c, QStringLiteral("set/") + key)},
             {QStringLiteral("state_topic"), state},
             {QStringLiteral("value_template"), value(key)},
             {QStringLiteral("options"), QJsonArray::fromStringList(options)}});
    };
    auto words = [](const char* (*word)(int)) {
        QStringList l;
        for (int i = 0; const char* w = word(i); ++i)
            l << QString::fromLatin1(w);
        return l;
    };
    select(QStringLiteral("input"), QStringLiteral("Input"), {"1", "2", "3", "4"});
    select(QStringLiteral("layout"), QStringLiteral("Layout"), words(&LayoutWord));
    select(QStringLiteral("resolution"), QStringLiteral("Resolution"), words(&ResolutionWord));
    select(QStringLiteral("mode"), QStringLiteral("Display mode"), {"1", "2", "3", "4", "5"});
    select(QStringLiteral("pip_position"), QStringLiteral("Picture-in-picture position"),
           {"1", "2", "3", "4"});
    select(QStringLiteral("pip_size"), QStringLiteral("Picture-in-picture size"),
           words(&PipSizeWord));
    if (presets.isEmpty())
        out.emplace_back(QStringLiteral("%1/select/%2/preset/config").arg(c.discoveryPrefix, node),
                         QByteArray());
    else
        select(QStringLiteral("preset"), QStringLiteral("Preset"), presets);
    struct SNumber {
        const char* key;
        const char* name;
        int nMax;
    };
    for (const SNumber& n :
         {SNumber{"contrast", "Contrast", 99}, SNumber{"brightness", "Brightness", 99},
          SNumber{"color", "Color", 99}, SNumber{"sharpness", "Sharpness", 8}}) {
        const QString key = QString::fromLatin1(n.key);
        add("number", key, QString::fromLatin1(n.name),
            {{QStringLiteral("command_topic"), MqttTopic(c, QStringLiteral("set/") + key)},
             {QStringLiteral("state_topic"), state},
             {QStringLiteral("value_template"), value(key)},
             {QStringLiteral("min"), 0},
             {QStringLiteral("max"), n.nMax},
             {QStringLiteral("step"), 1},
             {QStringLiteral("mode"), QStringLiteral("slider")}});
    }
    for (const auto& [key, name] :
         {std::pair{"osd", "On-screen display"}, std::pair{"border", "Border"}}) {
        const QString k = QString::fromLatin1(key);
        add("switch", k, QString::fromLatin1(name),
            {{QStringLiteral("command_topic"), MqttTopic(c, QStringLiteral("set/") + k)},
             {QStringLiteral("state_topic"), state},
             {QStringLiteral("value_template"),
              QStringLiteral("{{ 'ON' if value_json.%1 == 'on' else ('OFF' if value_json.%1 == "
                             "'off' else 'None') }}")
                  .arg(k)},
             {QStringLiteral("payload_on"), QStringLiteral("ON")},
             {QStringLiteral("payload_off"), QStringLiteral("OFF")}});
    }
    add("button", QStringLiteral("reset"), QStringLiteral("Factory reset"),
        {{QStringLiteral("command_topic"), MqttTopic(c, QStringLiteral("command"))},
         {QStringLiteral("payload_press"), QStringLiteral("reset")}});
    add("binary_sensor", QStringLiteral("connected"), QStringLiteral("Connected"),
        {{QStringLiteral("state_topic"), state},
         {QStringLiteral("device_class"), QStringLiteral("connectivity")},
         {QStringLiteral("value_template"),
          QStringLiteral("{{ 'ON' if value_json.connected else 'OFF' }}")}});
    add("sensor", QStringLiteral("upgrade"), QStringLiteral("Upgrade progress"),
        {{QStringLiteral("state_topic"), state},
         {QStringLiteral("unit_of_measurement"), QStringLiteral("%")},
         {QStringLiteral("value_template"),
          QStringLiteral("{{ (100 * value_json.upgrade.block / value_json.upgrade.blocks) | "
                         "round(0) if value_json.upgrade else 0 }}")}});
    return out;
}

// ---- the broker's thread ----------------------------------------------------------------------

struct CMqttBridge::SInbound {
    enum class EKind { Connected, Disconnected, Message, DiscoveryAsked };
    EKind kind = EKind::Message;
    // Disconnected: why, and the seconds to the next try (0: none, the thread waits to be told).
    QString text;
    EState state = EState::Retrying;
    int nRetrySeconds = 0;
    QString topic;
    QByteArray payload, responseTopic, correlation;
    QByteArray fate; // a refusal the thread decided (the rate, the size, the retain flag)
};

namespace {
// Where a reply goes besides `reply`, and what it carries back.
struct SReplyTo {
    QByteArray responseTopic, correlation;
};
} // namespace

// What the bridge and its thread share; the thread keeps it alive after the bridge has gone.
struct CMqttBridge::SLink {
    std::mutex mutex;
    std::condition_variable wake;
    QObject* receiver = nullptr; // the bridge; null once it has gone
    std::deque<SInbound> inbox;
    bool bDrainPosted = false;
    bool bStop = false;
    Clock::time_point disconnectBy, leaveBy;
    // QoS 1 messages handed to libmosquitto and not yet acknowledged by the broker: the
    // DISCONNECT waits for them, as libmosquitto would drop those still queued.
    std::atomic<int> nUnacked{0};
    bool bDone = false;

    // Set before the thread starts, then read only.
    mosquitto* mosq = nullptr;
    SMqttConfig config;
    std::string setTopics, commandTopic, discoveryStatus, availabilityTopic, replyTopic, clientId;
    QByteArray password;                   // for the probe's login only
    QByteArray session;                    // this run's, on its `online`
    QByteArray ownPrefix, discoveryPrefix; // "tarvex/", "homeassistant/"

    // The thread's own.
    bool bAccepted = false; // the broker took this connection
    bool bRefused = false;  // the broker answered the connect with a refusal
    bool bTakenOver = false;
    QString lastReason;
    bool bToldResponseTopic = false;
    bool bToldRetained = false;
    Clock::time_point windowStart;
    int nInWindow = 0;
    // The refusals of a burst beyond the rate, told once it is over.
    int nRefusedInBurst = 0;
    Clock::time_point burstStart, lastRefusal;

    void Hand(SInbound m) {
        std::lock_guard lock(mutex);
        if (!receiver)
            return;
        inbox.push_back(std::move(m));
        if (!std::exchange(bDrainPosted, true))
            PostAcrossThreads(receiver, new QEvent(DrainEvent()));
    }

    // Publishes at QoS 1, from either thread, and counts it until the broker acknowledges it.
    bool Send(const char* topic, const QByteArray& payload, bool bRetain,
              const QByteArray& correlation = {}) {
        mosquitto_property* props = nullptr;
        if (!correlation.isEmpty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                          correlation.constData(),
                                          static_cast<uint16_t>(correlation.size()));
        if (topic == availabilityTopic)
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kSessionProperty,
                                               session.constData());
        const int rc = mosquitto_publish_v5(mosq, nullptr, topic, static_cast<int>(payload.size()),
                                            payload.constData(), kQos, bRetain, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) {
            qCWarning(lcMqtt, "%s: not published: %s", topic, mosquitto_strerror(rc));
            return false;
        }
        ++nUnacked;
        return true;
    }
    static SLink* Of(void* obj) { return static_cast<SLink*>(obj); }

    // True when a message on the command topics may be taken now.
    bool Admit() {
        const Clock::time_point now = Clock::now();
        EndBurst(now, false);
        if (now - windowStart >= std::chrono::seconds(1)) {
            windowStart = now;
            nInWindow = 0;
        }
        if (++nInWindow <= kMaxMessagesPerSecond)
            return true;
        if (nRefusedInBurst++ == 0) {
            burstStart = now;
            qCWarning(lcMqtt,
                      "more than %d messages a second on the command topics: those beyond are "
                      "refused (ERR rate-limit)",
                      kMaxMessagesPerSecond);
        }
        lastRefusal = now;
        return false;
    }
    // A burst is over a second after its last refusal (or when the connection ends): its count
    // goes to the log then, not at some later message.
    void EndBurst(Clock::time_point now, bool bNow) {
        if (nRefusedInBurst == 0 || (!bNow && now - lastRefusal < std::chrono::seconds(1)))
            return;
        const double seconds = std::chrono::duration<double>(lastRefusal - burstStart).count();
        qCWarning(lcMqtt, "%d messages on the command topics got ERR rate-limit in %.1f s",
                  nRefusedInBurst, std::max(seconds, 0.1));
        nRefusedInBurst = 0;
    }

    // Whether another client holds this panel's id now: the `online` kept on its availability
    // is another run's. Asked with a connection of its own, so that asking takes nothing.
    bool HeldByAnother();

    static void Run(std::shared_ptr<SLink> l);
};

bool CMqttBridge::SLink::HeldByAnother() {
    struct SProbe {
        SLink* link;
        bool bDone = false, bOther = false;
        Clock::time_point until;
    } probe{this, false, false, Clock::now() + std::chrono::seconds(3)};
    mosquitto* m =
        mosquitto_new((clientId + "-probe-" + session.toStdString()).c_str(), true, &probe);
    if (!m)
        return false;
    SMqttConfig c = config;
    c.password = password;
    QString error;
    if (Configure(m, c, &error)) {
        mosquitto_connect_v5_callback_set(
            m, [](mosquitto* mosq, void* obj, int rc, int, const mosquitto_property*) {
                auto* p = static_cast<SProbe*>(obj);
                if (rc != 0) {
                    p->bDone = true;
                    return;
                }
                mosquitto_subscribe_v5(mosq, nullptr, p->link->availabilityTopic.c_str(), 0, 0,
                                       nullptr);
            });
        // What is retained comes right behind the acknowledgement; nothing by then, none.
        mosquitto_subscribe_v5_callback_set(
            m, [](mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
                auto* p = static_cast<SProbe*>(obj);
                p->until = std::min(p->until, Clock::now() + std::chrono::milliseconds(500));
            });
        mosquitto_message_v5_callback_set(m, [](mosquitto*, void* obj, const mosquitto_message* msg,
                                                const mosquitto_property* props) {
            auto* p = static_cast<SProbe*>(obj);
            char* name = nullptr;
            char* value = nullptr;
            if (msg->payloadlen == 6 && std::memcmp(msg->payload, "online", 6) == 0 &&
                mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                    false) &&
                std::strcmp(name, kSessionProperty) == 0)
                p->bOther = p->link->session != value;
            std::free(name);
            std::free(value);
            p->bDone = true;
        });
        if (mosquitto_connect_async(m, config.host.toUtf8().constData(), config.nPort,
                                    kKeepAliveSeconds) == MOSQ_ERR_SUCCESS) {
            while (!probe.bDone && Clock::now() < probe.until) {
                if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS)
                    break;
                std::lock_guard lock(mutex);
                if (bStop)
                    break;
            }
            mosquitto_disconnect_v5(m, 0, nullptr);
            mosquitto_loop(m, 50, 1);
        }
    }
    mosquitto_destroy(m);
    return probe.bOther;
}

void CMqttBridge::SLink::Run(std::shared_ptr<SLink> l) {
    mosquitto* m = l->mosq;
    int nDelay = kFirstRetrySeconds;
    bool bFirst = true;
    for (;;) {
        {
            std::lock_guard lock(l->mutex);
            if (l->bStop)
                break;
        }
        l->bAccepted = false;
        l->bRefused = false;
        l->lastReason.clear();
        // Name resolution and the TCP connect happen here, off the window's thread.
        int rc = bFirst ? mosquitto_connect_async(m, l->config.host.toUtf8().constData(),
                                                  l->config.nPort, kKeepAliveSeconds)
                        : mosquitto_reconnect_async(m);
        bFirst = false;
        if (rc != MOSQ_ERR_SUCCESS)
            l->lastReason = ErrorText(rc);
        bool bLeaving = false;
        while (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(m, 100, 1);
            l->EndBurst(Clock::now(), false);
            std::lock_guard lock(l->mutex);
            if (!l->bStop)
                continue;
            const Clock::time_point now = Clock::now();
            if (now > l->leaveBy)
                break;
            // The last words acknowledged (or no time left for them): a normal DISCONNECT,
            // which also drops the last will.
            if (!bLeaving && (l->nUnacked <= 0 || now > l->disconnectBy)) {
                bLeaving = true;
                mosquitto_disconnect_v5(m, 0, nullptr);
            }
        }
        l->EndBurst(Clock::now(), true);
        const bool bWasAccepted = l->bAccepted;
        if (l->bAccepted)
            nDelay = kFirstRetrySeconds;
        std::unique_lock lock(l->mutex);
        if (l->bStop)
            break;
        lock.unlock();
        if (l->lastReason.isEmpty())
            l->lastReason = ErrorText(rc);
        SInbound gone;
        gone.kind = SInbound::EKind::Disconnected;
        gone.text = l->lastReason;
        gone.state = l->bTakenOver ? EState::TakenOver
                     : l->bRefused ? EState::Refused
                                   : EState::Retrying;
        // Taking the session back would only take it from the other client again, for ever.
        gone.nRetrySeconds = l->bTakenOver ? 0 : nDelay;
        l->Hand(std::move(gone));
        lock.lock();
        if (!l->bTakenOver) {
            l->wake.wait_for(lock, std::chrono::seconds(nDelay), [&] { return l->bStop; });
            if (l->bStop)
                break;
            lock.unlock();
            // A broker may close the older connection of a client id without a reason code
            // (mosquitto 2.0 does): ask before taking the id back, which would take it from the
            // other client, and so on for ever.
            if (bWasAccepted && !l->bRefused && l->HeldByAnother()) {
                l->bTakenOver = true;
                SInbound taken;
                taken.kind = SInbound::EKind::Disconnected;
                taken.state = EState::TakenOver;
                l->Hand(std::move(taken));
            }
            lock.lock();
        }
        if (l->bTakenOver) {
            l->wake.wait(lock, [&] { return l->bStop; });
            break;
        }
        nDelay = std::min(nDelay * 2, kMaxRetrySeconds);
    }
    mosquitto_destroy(m);
    l->password.fill('\0');
    std::lock_guard lock(l->mutex);
    l->bDone = true;
    l->wake.notify_all();
}

// ---- the bridge, on the window's thread -------------------------------------------------------

CMqttBridge::CMqttBridge(CTarvexDlg& dlg) : m_dlg(dlg) {
    m_turnTimer.setSingleShot(true);
    m_turnTimer.setInterval(0);
    connect(&m_turnTimer, &QTimer::timeout, this, [this] { TakeNext(); });
    QPointer<CMqttBridge> self(this);
    m_dlg.Presets().onChange.push_back([self] {
        if (self && self->m_bConnected)
            self->PublishState();
    });
}

CMqttBridge::~CMqttBridge() {
    Stop(false, true);
}

bool CMqttBridge::Start(const SMqttConfig& config, QString* error) {
    Stop(false);
    QString why = MqttIdError(config.id);
    if (why.isEmpty())
        why = MqttPrefixError(config.prefix);
    if (why.isEmpty() && MqttPrefixError(config.discoveryPrefix).size())
        why = QStringLiteral("discovery: ") + MqttPrefixError(config.discoveryPrefix);
    if (why.isEmpty() && config.bTls && !config.caFile.isEmpty() &&
        !QFileInfo(config.caFile).isReadable())
        why = QStringLiteral("the CA file %1 cannot be read").arg(config.caFile);
    if (!why.isEmpty()) {
        *error = why;
        return false;
    }
    static const bool bInit = [] { return mosquitto_lib_init() == MOSQ_ERR_SUCCESS; }();
    (void)bInit;

    auto l = std::make_shared<SLink>();
    l->config = config;
    l->config.password.clear();
    l->receiver = this;
    const QByteArray base =
        (config.prefix + QLatin1Char('/') + config.id + QLatin1Char('/')).toUtf8();
    l->setTopics = (base + "set/+").toStdString();
    l->commandTopic = (base + "command").toStdString();
    l->availabilityTopic = (base + "availability").toStdString();
    l->replyTopic = (base + "reply").toStdString();
    l->clientId = ("tarvex-" + NodeId(config)).toStdString();
    l->password = config.password;
    l->session = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    l->ownPrefix = (config.prefix + QLatin1Char('/')).toUtf8();
    l->discoveryPrefix = (config.discoveryPrefix + QLatin1Char('/')).toUtf8();
    l->discoveryStatus = (config.discoveryPrefix + QStringLiteral("/status")).toStdString();
    mosquitto* m = mosquitto_new(l->clientId.c_str(), true, l.get());
    if (!m) {
        *error = QStringLiteral("the MQTT client could not be made");
        return false;
    }
    l->mosq = m;
    mosquitto_threaded_set(m, true);
    // A panel that dies goes offline by the broker's hand.
    mosquitto_will_set_v5(m, l->availabilityTopic.c_str(), 7, "offline", kQos, true, nullptr);
    if (!Configure(m, config, error)) {
        mosquitto_destroy(m);
        return false;
    }
    mosquitto_connect_v5_callback_set(m, [](mosquitto* mosq, void* obj, int rc, int,
                                            const mosquitto_property*) {
        SLink* link = SLink::Of(obj);
        if (rc != 0) {
            link->bRefused = true;
            link->lastReason = QString::fromUtf8(mosquitto_reason_string(rc));
            return;
        }
        link->bAccepted = true;
        link->bToldRetained = false;
        // With retain-as-published a live message keeps its retain flag, so that a command
        // published retained is seen as one and refused.
        for (const std::string* t : {&link->setTopics, &link->commandTopic, &link->discoveryStatus})
            mosquitto_subscribe_v5(mosq, nullptr, t->c_str(), kQos,
                                   MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                                   nullptr);
        SInbound in;
        in.kind = SInbound::EKind::Connected;
        link->Hand(std::move(in));
    });
    mosquitto_publish_v5_callback_set(
        m, [](mosquitto*, void* obj, int, int, const mosquitto_property*) {
            --SLink::Of(obj)->nUnacked;
        });
    mosquitto_disconnect_v5_callback_set(
        m, [](mosquitto*, void* obj, int rc, const mosquitto_property*) {
            SLink* link = SLink::Of(obj);
            // The broker gave this panel's client id to a newer connection.
            if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
                link->bTakenOver = true;
                link->lastReason = QStringLiteral("another client connected with this panel's id");
            } else if (rc >= 0x80 && link->lastReason.isEmpty()) {
                link->lastReason = QStringLiteral("the broker disconnected: %1")
                                       .arg(QString::fromUtf8(mosquitto_reason_string(rc)));
            } else if (rc != 0 && link->lastReason.isEmpty()) {
                link->lastReason = ErrorText(rc);
            }
        });
    mosquitto_message_v5_callback_set(m, [](mosquitto*, void* obj, const mosquitto_message* msg,
                                            const mosquitto_property* props) {
        SLink* link = SLink::Of(obj);
        const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
        const std::string topic = msg->topic ? msg->topic : "";
        if (topic == link->discoveryStatus) {
            if (payload.trimmed() == "online") {
                SInbound in;
                in.kind = SInbound::EKind::DiscoveryAsked;
                link->Hand(std::move(in));
            }
            return;
        }
        // An empty retained message is the broker forgetting one: no command, no reply.
        if (msg->retain && msg->payloadlen == 0)
            return;
        SReplyTo p;
        char* response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            p.responseTopic = response;
            std::free(response);
            // Nothing under the panels' own prefix (a reply there would run as a command, or
            // stand as a state or an availability) or the discovery prefix (as a device),
            // never a topic no one may publish to.
            const bool bOurs = p.responseTopic.startsWith(link->ownPrefix) ||
                               p.responseTopic.startsWith(link->discoveryPrefix);
            if (bOurs && !std::exchange(link->bToldResponseTopic, true))
                qCWarning(lcMqtt,
                          "%s: a response topic under %s or %s is ignored (this is told once); "
                          "the reply goes on %s only",
                          p.responseTopic.constData(), link->ownPrefix.constData(),
                          link->discoveryPrefix.constData(), link->replyTopic.c_str());
            if (bOurs || mosquitto_pub_topic_check(p.responseTopic.constData()) != MOSQ_ERR_SUCCESS)
                p.responseTopic.clear();
        }
        void* data = nullptr;
        uint16_t nData = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &nData,
                                           false)) {
            p.correlation = QByteArray(static_cast<const char*>(data), nData);
            std::free(data);
        }
        SInbound in;
        if (!link->Admit()) {
            in.fate = "ERR rate-limit";
        } else if (msg->retain) {
            // A retained command would run again at every connect.
            in.fate = "ERR retained";
            if (!std::exchange(link->bToldRetained, true))
                qCWarning(lcMqtt,
                          "%s: a message with the retain flag is not run (ERR retained): "
                          "commands are published without it",
                          topic.c_str());
        } else if (payload.size() > kMaxPayload) {
            in.fate = "ERR line-too-long";
        }
        // A refused one is answered in its turn: its reply names its line, so that much of
        // it goes along.
        in.kind = SInbound::EKind::Message;
        in.topic = QString::fromStdString(topic);
        in.payload = in.fate.isEmpty() ? payload : payload.left(kMaxPayload);
        in.responseTopic = p.responseTopic;
        in.correlation = p.correlation;
        link->Hand(std::move(in));
    });

    m_config = config;
    m_config.password.fill('\0');
    m_config.password.clear();
    m_link = l;
    m_bConnected = false;
    m_status = QStringLiteral("connecting to %1:%2").arg(config.host).arg(config.nPort);
    SetState(EState::Connecting);
    qCInfo(lcMqtt, "connecting to %s:%u as %s", qUtf8Printable(config.host),
           static_cast<unsigned>(config.nPort), qUtf8Printable(MqttTopic(config, QString())));
    if (!m_watcher) {
        m_watcher = std::make_shared<SRequester>();
        m_watcher->onFate = [](const QByteArray&) {};
        m_watcher->onEvent = [this](const QJsonObject& changed) { OnSnapshotChanged(changed); };
        SRemoteCommand watch{ERemoteCommand::Watch, 1, {}, {}, {}};
        m_dlg.Engine().Run(m_watcher, watch);
    }
    std::thread(&SLink::Run, l).detach();
    return true;
}

void CMqttBridge::Stop(bool bForget, bool bWait) {
    if (!m_link)
        return;
    const std::shared_ptr<SLink> l = std::exchange(m_link, {});
    {
        std::lock_guard lock(l->mutex);
        l->receiver = nullptr;
    }
    if (m_bConnected) {
        auto last = [&](const QString& topic, const QByteArray& payload) {
            l->Send(topic.toUtf8().constData(), payload, true);
        };
        if (bForget) {
            // Empty retained payloads: Home Assistant removes the device, and nothing of ours
            // stays on the broker.
            // (Without presets the list holds the preset select's topic too.)
            for (const auto& [topic, payload] :
                 MqttDiscoveryConfigs(m_config, m_dlg.Engine().Snapshot(), {}))
                last(topic, QByteArray());
            last(MqttTopic(m_config, QStringLiteral("state")), QByteArray());
            last(MqttTopic(m_config, QStringLiteral("availability")), QByteArray());
        } else {
            last(MqttTopic(m_config, QStringLiteral("availability")), "offline");
        }
    }
    std::unique_lock lock(l->mutex);
    l->bStop = true;
    l->disconnectBy = Clock::now() + kDisconnectBy;
    l->leaveBy = Clock::now() + kLeaveTime;
    l->wake.notify_all();
    // The thread ends by itself once its last words are out. Only the program's end waits for
    // that, and not for longer than the leave time: a broker's name that does not resolve may
    // keep the thread a while.
    if (bWait)
        l->wake.wait_for(lock, kLeaveTime + std::chrono::milliseconds(500),
                         [&] { return l->bDone; });
    m_bConnected = false;
    m_status = QStringLiteral("not connected");
    SetState(EState::Off);
    m_waiting.clear();
    m_nToRun = 0;
    m_running.reset();
    qCInfo(lcMqtt, "left the broker");
}

bool CMqttBridge::event(QEvent* e) {
    if (e->type() != DrainEvent())
        return QObject::event(e);
    TakeHandOff(e);
    Drain();
    return true;
}

void CMqttBridge::Drain() {
    if (!m_link)
        return;
    std::deque<SInbound> inbox;
    {
        std::lock_guard lock(m_link->mutex);
        inbox.swap(m_link->inbox);
        m_link->bDrainPosted = false;
    }
    for (const SInbound& in : inbox) {
        if (!m_link)
            return;
        switch (in.kind) {
        case SInbound::EKind::Connected:
            OnConnected();
            break;
        case SInbound::EKind::Disconnected:
            OnDisconnected(in);
            break;
        case SInbound::EKind::DiscoveryAsked:
            if (m_bConnected)
                PublishDiscovery(m_dlg.Engine().Snapshot());
            break;
        case SInbound::EKind::Message:
            OnMessage(in);
            break;
        }
    }
}

void CMqttBridge::OnConnected() {
    m_bConnected = true;
    m_status = QStringLiteral("connected to %1:%2").arg(m_config.host).arg(m_config.nPort);
    qCInfo(lcMqtt, "connected to %s:%u", qUtf8Printable(m_config.host),
           static_cast<unsigned>(m_config.nPort));
    SetState(EState::Connected);
    // Everything retained again: the broker may have restarted without it.
    Publish(MqttTopic(m_config, QStringLiteral("availability")), "online", true);
    PublishDiscovery(m_dlg.Engine().Snapshot());
    PublishState();
}

void CMqttBridge::OnDisconnected(const SInbound& gone) {
    m_bConnected = false;
    if (gone.state == EState::TakenOver) {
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
    const QString why = gone.state == EState::Refused
                            ? QStringLiteral("the broker refused: ") + gone.text
                            : gone.text;
    const QString status =
        QStringLiteral("not connected: %1; next try in %2 s").arg(why).arg(gone.nRetrySeconds);
    if (m_status != status)
        qCWarning(lcMqtt, "%s:%u: %s; next try in %d s", qUtf8Printable(m_config.host),
                  static_cast<unsigned>(m_config.nPort), qUtf8Printable(why), gone.nRetrySeconds);
    m_status = status;
    SetState(gone.state, gone.text);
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

void CMqttBridge::SetState(EState state, const QString& reason) {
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
    m_dlg.m_traffic.Note(QStringLiteral("MQTT: ") + note);
}

void CMqttBridge::OnMessage(const SInbound& m) {
    SCommand cmd;
    cmd.responseTopic = m.responseTopic;
    cmd.correlation = m.correlation;
    const QString base = MqttTopic(m_config, QString());
    const QString key = m.topic.mid(base.size());
    const QLatin1String set("set/");
    const std::optional<std::string> line = key == QLatin1String("command") ? Trimmed(m.payload)
                                            : key.startsWith(set)
                                                ? MqttSetLine(key.mid(set.size()), m.payload)
                                                : std::nullopt;
    if (!m.fate.isEmpty())
        cmd.fate = m.fate;
    if (!line) {
        cmd.line = m.topic.toStdString();
        if (!cmd.fate)
            cmd.fate = "ERR unknown-command";
    } else {
        cmd.line = *line;
    }
    Queue(std::move(cmd));
}

void CMqttBridge::Queue(SCommand cmd) {
    // A refusal waits its turn too: a client without correlation data pins each reply on its
    // message by their order.
    if (!cmd.fate && m_nToRun >= kMaxWaiting)
        cmd.fate = "ERR busy";
    if (!cmd.fate)
        ++m_nToRun;
    m_waiting.push_back(std::move(cmd));
    TakeNext();
}

void CMqttBridge::TakeNext() {
    while (!m_running && !m_waiting.empty() && m_link) {
        const SCommand cmd = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (cmd.fate) {
            Reply(cmd, *cmd.fate);
            continue;
        }
        --m_nToRun;
        const SParsedLine parsed = ParseRemoteLine(cmd.line);
        if (!parsed.command) {
            Reply(cmd, parsed.bEmpty ? QByteArray("ERR unknown-command")
                                     : "ERR " + QByteArray::fromStdString(parsed.error));
            continue;
        }
        // The broker says who may publish here; the state topic is the watch.
        if (parsed.command->command == ERemoteCommand::Auth ||
            parsed.command->command == ERemoteCommand::Watch) {
            Reply(cmd, "ERR unknown-command");
            continue;
        }
        auto r = std::make_shared<SRequester>();
        std::weak_ptr<SRequester> weak = r;
        QPointer<CMqttBridge> self(this);
        r->onFate = [self, weak, cmd](const QByteArray& fate) {
            if (!self)
                return;
            self->Reply(cmd, fate);
            const std::shared_ptr<SRequester> me = weak.lock();
            std::erase(self->m_detached, me);
            if (me && self->m_running == me) {
                self->m_running.reset();
                // Not from inside the reply handling that brought the fate: the gate opens
                // once it has returned.
                self->m_turnTimer.start();
            }
        };
        m_running = r;
        m_dlg.Engine().Run(r, *parsed.command);
        // A transfer runs for minutes: its fate comes at its end, and the commands after it
        // get their `ERR busy` meanwhile.
        if (m_running == r && parsed.command->command == ERemoteCommand::Upgrade) {
            m_detached.push_back(r);
            m_running.reset();
        }
    }
}

void CMqttBridge::Reply(const SCommand& cmd, const QByteArray& fate) {
    const QByteArray json = ReplyJson(cmd.line, fate);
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
    return {{QStringLiteral("device"), snapshot.value(QStringLiteral("device"))},
            {QStringLiteral("version"), snapshot.value(QStringLiteral("version"))}};
}
} // namespace

QStringList CMqttBridge::PresetNames() const {
    QStringList names;
    for (const SPreset& p : m_dlg.Presets().List())
        names << p.name;
    return names;
}

void CMqttBridge::PublishState() {
    const QJsonObject snapshot = m_dlg.Engine().Snapshot();
    Publish(MqttTopic(m_config, QStringLiteral("state")), JsonLine(snapshot), true);
    // The device's model and version, and the preset select's options, are in the configs.
    if (PresetNames() != m_presetsPublished || ModelOf(snapshot) != m_modelPublished)
        PublishDiscovery(snapshot);
}

void CMqttBridge::PublishDiscovery(const QJsonObject& snapshot) {
    m_presetsPublished = PresetNames();
    m_modelPublished = ModelOf(snapshot);
    for (const auto& [topic, payload] :
         MqttDiscoveryConfigs(m_config, snapshot, m_presetsPublished))
        Publish(topic, payload, true);
}

void CMqttBridge::Publish(const QString& topic, const QByteArray& payload, bool bRetain,
                          const QByteArray& correlation) {
    // While the broker is away nothing is kept: what is retained goes again at the reconnect.
    if (m_link && m_bConnected)
        m_link->Send(topic.toUtf8().constData(), payload, bRetain, correlation);
}
