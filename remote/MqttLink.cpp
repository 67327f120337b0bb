#include "remote/MqttLink.h"

#include "platform/HandOff.h"
#include "platform/Log.h"
#include "remote/MqttTopics.h"
#include "remote/RateWindow.h"

#include <QObject>
#include <QRandomGenerator>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQos = 1;

// The user property that names the panel's run on its `online`: another run's is another client
// with this id.
constexpr const char* kSessionProperty = "tarvex-session";

// What libmosquitto said went wrong, in words.
QString ErrorText(int rc) {
    return rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                                : QString::fromUtf8(mosquitto_strerror(rc));
}

// MQTT 5, the login and TLS of `c`, for the link's client and its probe alike; false with the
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

} // namespace

CMqttLibrary::CMqttLibrary() {
    mosquitto_lib_init();
}

CMqttLibrary::~CMqttLibrary() {
    mosquitto_lib_cleanup();
}

QEvent::Type CMqttLink::ReadyEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// What the window's thread and the link's thread share.
struct CMqttLink::SShared {
    mutable std::mutex mutex;
    std::condition_variable wake;
    QObject* receiver = nullptr; // null once the link leaves
    std::deque<SEvent> inbox;
    bool bReadyPosted = false;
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
    CRateWindow rate{kMaxMessagesPerSecond, std::chrono::seconds(1)};
    // The refusals of a burst beyond the rate, told once it is over.
    int nRefusedInBurst = 0;
    Clock::time_point burstStart, lastRefusal;

    static SShared* Of(void* obj) { return static_cast<SShared*>(obj); }

    void Hand(SEvent m) {
        std::lock_guard lock(mutex);
        if (!receiver)
            return;
        inbox.push_back(std::move(m));
        if (!std::exchange(bReadyPosted, true))
            PostAcrossThreads(receiver, new QEvent(ReadyEvent()));
    }

    // Publishes at QoS 1, from either thread, and counts it until the broker acknowledges it.
    bool Send(const char* topic, const QByteArray& payload, bool bRetain,
              const QByteArray& correlation) {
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

    // True when a message on the command topics may be taken now.
    bool Admit() {
        const Clock::time_point now = Clock::now();
        EndBurst(now, false);
        if (rate.Admit(now))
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

    void OnConnect(mosquitto* mosq, int rc);
    void OnDisconnect(int rc);
    void OnMessage(const mosquitto_message* msg, const mosquitto_property* props);
    // Whether another client holds this panel's id now: the `online` kept on its availability
    // is another run's. Asked with a connection of its own, so that asking takes nothing.
    bool HeldByAnother();
    void Run();
};

void CMqttLink::SShared::OnConnect(mosquitto* m, int rc) {
    if (rc != 0) {
        bRefused = true;
        lastReason = QString::fromUtf8(mosquitto_reason_string(rc));
        return;
    }
    bAccepted = true;
    bToldRetained = false;
    // With retain-as-published a live message keeps its retain flag, so that a command published
    // retained is seen as one and refused.
    for (const std::string* t : {&setTopics, &commandTopic, &discoveryStatus})
        mosquitto_subscribe_v5(m, nullptr, t->c_str(), kQos,
                               MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    SEvent in;
    in.kind = SEvent::EKind::Connected;
    Hand(std::move(in));
}

void CMqttLink::SShared::OnDisconnect(int rc) {
    // The broker gave this panel's client id to a newer connection.
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
        bTakenOver = true;
        lastReason = QStringLiteral("another client connected with this panel's id");
    } else if (rc >= 0x80 && lastReason.isEmpty()) {
        lastReason = QStringLiteral("the broker disconnected: %1")
                         .arg(QString::fromUtf8(mosquitto_reason_string(rc)));
    } else if (rc != 0 && lastReason.isEmpty()) {
        lastReason = ErrorText(rc);
    }
}

void CMqttLink::SShared::OnMessage(const mosquitto_message* msg, const mosquitto_property* props) {
    const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
    const std::string topic = msg->topic ? msg->topic : "";
    if (topic == discoveryStatus) {
        if (payload.trimmed() == "online") {
            SEvent in;
            in.kind = SEvent::EKind::DiscoveryAsked;
            Hand(std::move(in));
        }
        return;
    }
    // An empty retained message is the broker forgetting one: no command, no reply.
    if (msg->retain && msg->payloadlen == 0)
        return;
    SEvent in;
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
        in.responseTopic = response;
        std::free(response);
        // Nothing under the panels' own prefix (a reply there would run as a command, or stand
        // as a state or an availability) or the discovery prefix (as a device), never a topic
        // no one may publish to.
        const bool bOurs =
            in.responseTopic.startsWith(ownPrefix) || in.responseTopic.startsWith(discoveryPrefix);
        if (bOurs && !std::exchange(bToldResponseTopic, true))
            qCWarning(lcMqtt,
                      "%s: a response topic under %s or %s is ignored (this is told once); the "
                      "reply goes on %s only",
                      in.responseTopic.constData(), ownPrefix.constData(),
                      discoveryPrefix.constData(), replyTopic.c_str());
        if (bOurs || mosquitto_pub_topic_check(in.responseTopic.constData()) != MOSQ_ERR_SUCCESS)
            in.responseTopic.clear();
    }
    void* data = nullptr;
    uint16_t nData = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &nData, false)) {
        in.correlation = QByteArray(static_cast<const char*>(data), nData);
        std::free(data);
    }
    if (!Admit()) {
        in.fate = "ERR rate-limit";
    } else if (msg->retain) {
        // A retained command would run again at every connect.
        in.fate = "ERR retained";
        if (!std::exchange(bToldRetained, true))
            qCWarning(lcMqtt,
                      "%s: a message with the retain flag is not run (ERR retained): commands "
                      "are published without it",
                      topic.c_str());
    } else if (payload.size() > kMaxPayload) {
        in.fate = "ERR line-too-long";
    }
    // A refused one is answered in its turn: its reply names its line, so that much of it goes
    // along.
    in.kind = SEvent::EKind::Message;
    in.topic = QString::fromStdString(topic);
    in.payload = in.fate.isEmpty() ? payload : payload.left(kMaxPayload);
    Hand(std::move(in));
}

bool CMqttLink::SShared::HeldByAnother() {
    struct SProbe {
        SShared* link;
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

// The connection and its retries, by hand rather than by mosquitto_loop_forever's: between two
// tries the probe asks whether another client holds the id, and each loss tells its delay.
void CMqttLink::SShared::Run() {
    mosquitto* m = mosq;
    int nDelay = kFirstRetrySeconds;
    bool bFirst = true;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (bStop)
                break;
        }
        bAccepted = false;
        bRefused = false;
        lastReason.clear();
        // Name resolution and the TCP connect happen here, off the window's thread.
        int rc = bFirst ? mosquitto_connect_async(m, config.host.toUtf8().constData(), config.nPort,
                                                  kKeepAliveSeconds)
                        : mosquitto_reconnect_async(m);
        bFirst = false;
        if (rc != MOSQ_ERR_SUCCESS)
            lastReason = ErrorText(rc);
        bool bLeaving = false;
        while (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(m, 100, 1);
            EndBurst(Clock::now(), false);
            std::lock_guard lock(mutex);
            if (!bStop)
                continue;
            const Clock::time_point now = Clock::now();
            if (now > leaveBy)
                break;
            // The last words acknowledged (or no time left for them): a normal DISCONNECT,
            // which also drops the last will.
            if (!bLeaving && (nUnacked <= 0 || now > disconnectBy)) {
                bLeaving = true;
                mosquitto_disconnect_v5(m, 0, nullptr);
            }
        }
        EndBurst(Clock::now(), true);
        const bool bWasAccepted = bAccepted;
        if (bAccepted)
            nDelay = kFirstRetrySeconds;
        std::unique_lock lock(mutex);
        if (bStop)
            break;
        lock.unlock();
        if (lastReason.isEmpty())
            lastReason = ErrorText(rc);
        SEvent gone;
        gone.kind = SEvent::EKind::Disconnected;
        gone.text = lastReason;
        gone.gone = bTakenOver ? EGone::TakenOver : bRefused ? EGone::Refused : EGone::Lost;
        // Taking the session back would only take it from the other client again, for ever.
        gone.nRetrySeconds = bTakenOver ? 0 : nDelay;
        Hand(std::move(gone));
        lock.lock();
        if (!bTakenOver) {
            wake.wait_for(lock, std::chrono::seconds(nDelay), [&] { return bStop; });
            if (bStop)
                break;
            lock.unlock();
            // A broker may close the older connection of a client id without a reason code
            // (mosquitto 2.0 does): ask before taking the id back, which would take it from the
            // other client, and so on for ever.
            if (bWasAccepted && !bRefused && HeldByAnother()) {
                bTakenOver = true;
                SEvent taken;
                taken.kind = SEvent::EKind::Disconnected;
                taken.gone = EGone::TakenOver;
                Hand(std::move(taken));
            }
            lock.lock();
        }
        if (bTakenOver) {
            wake.wait(lock, [&] { return bStop; });
            break;
        }
        nDelay = std::min(nDelay * 2, kMaxRetrySeconds);
    }
    mosquitto_destroy(m);
    password.fill('\0');
    std::lock_guard lock(mutex);
    bDone = true;
}

CMqttLink::CMqttLink() : m_p(std::make_unique<SShared>()) {}

std::unique_ptr<CMqttLink> CMqttLink::Start(const SMqttConfig& config, QObject* receiver,
                                            QString* error) {
    std::unique_ptr<CMqttLink> link(new CMqttLink());
    SShared* l = link->m_p.get();
    l->config = config;
    l->config.password.clear();
    l->receiver = receiver;
    const QByteArray base = MqttTopic(config, QString()).toUtf8();
    l->setTopics = (base + "set/+").toStdString();
    l->commandTopic = (base + "command").toStdString();
    l->availabilityTopic = (base + "availability").toStdString();
    l->replyTopic = (base + "reply").toStdString();
    l->clientId = ("tarvex-" + MqttNodeId(config)).toStdString();
    l->password = config.password;
    l->session = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    l->ownPrefix = (config.prefix + QLatin1Char('/')).toUtf8();
    l->discoveryPrefix = (config.discoveryPrefix + QLatin1Char('/')).toUtf8();
    l->discoveryStatus = (config.discoveryPrefix + QStringLiteral("/status")).toStdString();
    mosquitto* m = mosquitto_new(l->clientId.c_str(), true, l);
    if (!m) {
        *error = QStringLiteral("the MQTT client could not be made");
        return nullptr;
    }
    mosquitto_threaded_set(m, true);
    // A panel that dies goes offline by the broker's hand.
    mosquitto_will_set_v5(m, l->availabilityTopic.c_str(), 7, "offline", kQos, true, nullptr);
    if (!Configure(m, config, error)) {
        mosquitto_destroy(m);
        return nullptr;
    }
    mosquitto_connect_v5_callback_set(
        m, [](mosquitto* mosq, void* obj, int rc, int, const mosquitto_property*) {
            SShared::Of(obj)->OnConnect(mosq, rc);
        });
    mosquitto_publish_v5_callback_set(
        m, [](mosquitto*, void* obj, int, int, const mosquitto_property*) {
            --SShared::Of(obj)->nUnacked;
        });
    mosquitto_disconnect_v5_callback_set(
        m, [](mosquitto*, void* obj, int rc, const mosquitto_property*) {
            SShared::Of(obj)->OnDisconnect(rc);
        });
    mosquitto_message_v5_callback_set(
        m, [](mosquitto*, void* obj, const mosquitto_message* msg,
              const mosquitto_property* props) { SShared::Of(obj)->OnMessage(msg, props); });
    l->mosq = m;
    link->m_thread = std::thread(&SShared::Run, l);
    return link;
}

CMqttLink::~CMqttLink() {
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_p->mutex);
        if (!m_p->bStop) {
            // Not told to leave: nothing said, gone at once.
            m_p->receiver = nullptr;
            m_p->bStop = true;
            m_p->disconnectBy = m_p->leaveBy = Clock::now();
        }
        m_p->wake.notify_all();
    }
    m_thread.join();
}

std::deque<CMqttLink::SEvent> CMqttLink::Take() {
    std::deque<SEvent> events;
    std::lock_guard lock(m_p->mutex);
    events.swap(m_p->inbox);
    m_p->bReadyPosted = false;
    return events;
}

void CMqttLink::Send(const QString& topic, const QByteArray& payload, bool bRetain,
                     const QByteArray& correlation) {
    m_p->Send(topic.toUtf8().constData(), payload, bRetain, correlation);
}

void CMqttLink::Leave() {
    std::lock_guard lock(m_p->mutex);
    m_p->receiver = nullptr;
    m_p->bStop = true;
    m_p->disconnectBy = Clock::now() + kDisconnectBy;
    m_p->leaveBy = Clock::now() + kLeaveTime;
    m_p->wake.notify_all();
}

bool CMqttLink::IsDone() const {
    std::lock_guard lock(m_p->mutex);
    return m_p->bDone;
}
