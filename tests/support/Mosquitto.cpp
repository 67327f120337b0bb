/*
 * Writes a broker configuration, with a password file and certificates when asked, into a
 * temporary folder, starts mosquitto on it and reads its log to learn when it is up. The client
 * connects through libmosquitto, whose network thread delivers connection results,
 * acknowledgements and messages by callback into one state behind a mutex. The test's thread sends
 * a request, then waits on that state until the matching id or message turns up or the deadline
 * passes. Disconnect ends the network thread before the client or its state goes away.
 */
#include "tests/support/Mosquitto.h"

#include "tests/support/Loopback.h"

#include "tests/support/Pty.h"

#include <QFile>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace {

// Replaces the whole file; a short write counts as failure, like a failed open.
bool WriteText(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

const QString kBroker = QStringLiteral("/usr/sbin/mosquitto");

} // namespace

// ---- the broker ---------------------------------------------------------------------------------

// The port is held by a socket bound to it (SO_REUSEADDR, never listening) for the fixture's
// life: no other process's bind(0) or connect() is given it meanwhile, while mosquitto, which
// binds with SO_REUSEADDR too, can listen on it at each start.
CMosquitto::CMosquitto() {
    m_reserve = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_reserve, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // If either call fails, m_nPort stays 0 and Start refuses to run.
    if (::bind(m_reserve, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_reserve, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        m_nPort = ntohs(a.sin_port);
}

CMosquitto::~CMosquitto() {
    // The broker ends before the reserving socket is closed, so the port stays held for as long as
    // the broker may use it.
    Stop();
    if (m_reserve >= 0)
        ::close(m_reserve);
}

quint16 CMosquitto::FreePort() {
    return FreeLoopbackPort();
}

// Runs a tool to its end, or kills it when the time bound passes; only a normal exit with code 0
// is success. After any other exit its error output goes to tool-error.txt, which Log() appends,
// so a failed Start can be explained from the log.
bool CMosquitto::Run(const QString& program, const QStringList& args) {
    CChildProcess tool;
    if (!tool.Start(program, args, true))
        return false;
    if (!tool.WaitForFinished(TimeBound(20000))) {
        tool.Kill();
        tool.WaitForFinished(TimeBound(5000));
        return false;
    }
    if (tool.ExitedNormally() && tool.ExitCode() == 0)
        return true;
    WriteText(m_dir.filePath(QStringLiteral("tool-error.txt")), tool.StandardError());
    return false;
}

// A CA and a server certificate for 127.0.0.1 and localhost (P-256 keys: quick to make).
bool CMosquitto::MakeCertificates() {
    // The certificates are made once per object: a TLS restart uses the same CA, so a client that
    // was given CaFile() earlier can still verify the broker.
    if (m_bCertificates)
        return true;
    const QString cnf = m_dir.filePath(QStringLiteral("openssl.cnf"));
    if (!WriteText(cnf, "[req]\n"
                        "distinguished_name = dn\n"
                        "prompt = no\n"
                        "[dn]\n"
                        "CN = Tarvex test\n"
                        "[ca_ext]\n"
                        "basicConstraints = critical,CA:TRUE\n"
                        "keyUsage = critical,keyCertSign,cRLSign\n"
                        "subjectKeyIdentifier = hash\n"
                        "[server_ext]\n"
                        "basicConstraints = critical,CA:FALSE\n"
                        "keyUsage = critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage = serverAuth\n"
                        "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
                        "subjectKeyIdentifier = hash\n"
                        "authorityKeyIdentifier = keyid,issuer\n"))
        return false;
    const QString openssl = QStringLiteral("/usr/bin/openssl");
    const auto file = [&](const char* name) { return m_dir.filePath(QLatin1String(name)); };
    // Shared by both key-making calls. -nodes leaves the keys unencrypted, as nobody is there to
    // type a passphrase for openssl or the broker.
    const QStringList key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // First the self-signed CA, then a signing request for the server, then the server certificate
    // signed by that CA; each step reads files written by the ones before it.
    if (!Run(openssl, QStringList{"req", "-x509", "-new"}
                          << key
                          << QStringList{"-keyout", file("ca.key"), "-out", file("ca.crt"), "-days",
                                         "3", "-config", cnf, "-extensions", "ca_ext", "-subj",
                                         "/CN=Tarvex test CA"}))
        return false;
    if (!Run(openssl, QStringList{"req", "-new"}
                          << key
                          << QStringList{"-keyout", file("server.key"), "-out", file("server.csr"),
                                         "-config", cnf, "-subj", "/CN=127.0.0.1"}))
        return false;
    // The extensions are given at signing because the request carries none: without server_ext the
    // certificate would lack the subjectAltName that a client's host name check looks for.
    if (!Run(openssl, {"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.crt"), "-CAkey",
                       file("ca.key"), "-CAcreateserial", "-out", file("server.crt"), "-days", "3",
                       "-extfile", cnf, "-extensions", "server_ext"}))
        return false;
    // Set only after all three steps, so a failure part way makes the next TLS start begin again
    // from the CA.
    m_bCertificates = true;
    return true;
}

bool CMosquitto::Start(const SOptions& options) {
    Stop();
    if (!m_dir.isValid())
        return false;
    // Stored before anything that can fail, since Url(), PasswordFile() and a client's Connect
    // read the login and the TLS choice from here.
    m_options = options;
    if (m_nPort == 0)
        return false;
    QByteArray config = "per_listener_settings false\n"
                        "persistence false\n"
                        "set_tcp_nodelay true\n"
                        "max_queued_messages 100000\n"
                        "connection_messages true\n"
                        "log_type all\n"
                        "log_timestamp_format %H:%M:%S\n";
    config += "log_dest file " +
              QFile::encodeName(m_dir.filePath(QStringLiteral("mosquitto.log"))) + "\n";
    // As root it would change to the user mosquitto, who cannot read this folder.
    if (::geteuid() == 0)
        config += "user root\n";
    if (options.user.isEmpty()) {
        config += "allow_anonymous true\n";
    } else {
        const QString passwords = m_dir.filePath(QStringLiteral("passwords"));
        // Begins without a file, so no user of an earlier start can still log in.
        QFile::remove(passwords);
        if (!Run(QStringLiteral("/usr/bin/mosquitto_passwd"),
                 {"-b", "-c", passwords, options.user, options.password}))
            return false;
        config += "allow_anonymous false\npassword_file " + QFile::encodeName(passwords) + "\n";
    }
    // The listener line must come before the TLS lines: mosquitto applies cafile, certfile and
    // keyfile to the listener declared above them.
    config += "listener " + QByteArray::number(m_nPort) + " 127.0.0.1\n";
    if (options.bTls) {
        if (!MakeCertificates())
            return false;
        config += "cafile " + QFile::encodeName(CaFile()) + "\n" + "certfile " +
                  QFile::encodeName(m_dir.filePath(QStringLiteral("server.crt"))) + "\n" +
                  "keyfile " + QFile::encodeName(m_dir.filePath(QStringLiteral("server.key"))) +
                  "\n";
    }
    const QString path = m_dir.filePath(QStringLiteral("mosquitto.conf"));
    if (!WriteText(path, config))
        return false;
    // The log grows over the starts, so only text past this length belongs to the new one;
    // otherwise the "running" line of an earlier start would end the wait at once.
    const qsizetype nLogBefore = Log().size();
    if (!m_child.Start(kBroker, {"-c", path}, true))
        return false;
    // Up once its own log says so: something else accepting on the port (another test's broker)
    // is not this one. mosquitto binds with SO_REUSEADDR: the same port again at once after a
    // stop or a kill.
    const auto running = [&] { return Log().mid(nLogBefore).contains(QLatin1String(" running")); };
    // The wait also ends when the child exits, so a broker that rejects its configuration fails
    // the start right away and not at the deadline.
    const bool bUp = WaitFor([&] { return !m_child.IsRunning() || running(); },
                             TimeBound(std::chrono::milliseconds(10000)));
    return bUp && m_child.IsRunning() && LoopbackAccepts(m_nPort);
}

// Asks the broker to end and resorts to Kill() only if it does not do so in time. Does nothing
// when it is not running, which lets Start and the destructor call it freely.
void CMosquitto::Stop() {
    if (m_child.IsRunning()) {
        m_child.Terminate();
        if (!m_child.WaitForFinished(TimeBound(5000)))
            Kill();
    }
}

void CMosquitto::Kill() {
    if (m_child.IsRunning()) {
        m_child.Kill();
        m_child.WaitForFinished(TimeBound(5000));
    }
}

QString CMosquitto::Url() const {
    QString url = m_options.bTls ? QStringLiteral("mqtts://") : QStringLiteral("mqtt://");
    // Only the user name goes into the URL; the password reaches the panel through PasswordFile().
    if (!m_options.user.isEmpty())
        url += m_options.user + '@';
    return url + QStringLiteral("127.0.0.1:%1").arg(m_nPort);
}

QString CMosquitto::CaFile() const {
    return m_dir.filePath(QStringLiteral("ca.crt"));
}

QString CMosquitto::PasswordFile(const std::optional<QString>& password) const {
    const QString text = password.value_or(m_options.password);
    // The name carries the password's UTF-8 bytes in hex, so each password has its own file and
    // one handed out earlier keeps its content: "ab" gives panel-password-6162.
    const QString path = m_dir.filePath(
        QStringLiteral("panel-password-%1").arg(QString::fromLatin1(text.toUtf8().toHex())));
    WriteText(path, text.toUtf8() + '\n');
    return path;
}

QString CMosquitto::Log() const {
    QFile f(m_dir.filePath(QStringLiteral("mosquitto.log")));
    QString log;
    if (f.open(QIODevice::ReadOnly))
        log = QString::fromUtf8(f.readAll());
    const QString tool = m_dir.filePath(QStringLiteral("tool-error.txt"));
    if (QFile::exists(tool)) {
        QFile t(tool);
        if (t.open(QIODevice::ReadOnly))
            log += QStringLiteral("\n(a tool failed) ") + QString::fromLocal8Bit(t.readAll());
    }
    return log;
}

// ---- the client ---------------------------------------------------------------------------------

struct CMqttClient::SState {
    // Held for each use of the fields below, because the callbacks run on libmosquitto's thread
    // while the test reads on its own.
    std::mutex mutex;
    // In order of arrival. Callers keep indexes into it as marks, so it only grows at the end
    // until Clear() empties it.
    std::vector<SMessage> messages;
    std::set<int> published;  // mids of messages handed to libmosquitto
    // Subscriptions and publishes can share the map because libmosquitto numbers both from one
    // counter per client.
    std::map<int, int> acked; // mid -> granted QoS (SUBACK) or reason (PUBACK), once done
    int nConnack = -1;        // -1 before the CONNACK
    bool bConnected = false;
    QString error;
};

namespace {

// Copies everything out of the message, whose memory is libmosquitto's and is valid only during
// the callback.
CMqttClient::SMessage ToMessage(const mosquitto_message* m, const mosquitto_property* props) {
    CMqttClient::SMessage out;
    out.topic = QString::fromUtf8(m->topic);
    out.payload = QByteArray(static_cast<const char*>(m->payload), m->payloadlen);
    out.bRetain = m->retain;
    out.qos = m->qos;
    void* data = nullptr;
    uint16_t len = 0;
    // On success libmosquitto allocates the data and the caller must free it; the string read
    // below follows the same rule. A message without the property leaves its field empty.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        out.correlation = QByteArray(static_cast<const char*>(data), len);
        std::free(data);
    }
    char* topic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false)) {
        out.responseTopic = QString::fromUtf8(topic);
        std::free(topic);
    }
    return out;
}

} // namespace

CMqttClient::CMqttClient(const QString& clientId) : m_state(std::make_unique<SState>()) {
    // The library must be initialised before the first mosquitto_new, and once serves all clients
    // in the process.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    const QByteArray id = clientId.toUtf8();
    // The state's address goes to each callback as its user pointer, so the state has to outlive
    // m_mosq. A null id asks libmosquitto to make one up, which it allows only with the clean
    // start requested here.
    m_mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, m_state.get());
    if (!m_mosq)
        return;
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A publish must not wait for the broker's delayed ACK of the PUBACK before it (some 40 ms):
    // the tests and benchmarks time the panel, not the client.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Retries after a steady second with no growing back-off, so a client finds a restarted broker
    // soon.
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
    // Runs for the CONNACK of later automatic reconnects too, so IsConnected() follows a broker
    // that goes away and comes back.
    mosquitto_connect_v5_callback_set(
        m_mosq, [](mosquitto*, void* p, int rc, int, const mosquitto_property*) {
            auto* s = static_cast<SState*>(p);
            const std::lock_guard lock(s->mutex);
            s->nConnack = rc;
            s->bConnected = rc == 0;
            if (rc != 0)
                s->error = QString::fromUtf8(mosquitto_reason_string(rc));
        });
    mosquitto_disconnect_v5_callback_set(
        m_mosq, [](mosquitto*, void* p, int rc, const mosquitto_property*) {
            auto* s = static_cast<SState*>(p);
            const std::lock_guard lock(s->mutex);
            s->bConnected = false;
            // Zero means the client itself asked to disconnect, which is no error and leaves an
            // earlier one readable.
            if (rc != 0)
                s->error = QString::fromUtf8(mosquitto_strerror(rc));
        });
    mosquitto_subscribe_v5_callback_set(m_mosq, [](mosquitto*, void* p, int mid, int n,
                                                   const int* granted, const mosquitto_property*) {
        auto* s = static_cast<SState*>(p);
        const std::lock_guard lock(s->mutex);
        // Subscribe sends one filter at a time, so the first code is its answer. An empty list is
        // stored as 128, the lowest MQTT 5 failure code, and so reads as a refusal.
        s->acked[mid] = n > 0 ? granted[0] : 128;
    });
    // Called when a message is done with: after sending for QoS 0, after the broker's
    // acknowledgement for QoS 1. The id's presence in the map is what WaitForPublished looks for,
    // whatever the reason code.
    mosquitto_publish_v5_callback_set(
        m_mosq, [](mosquitto*, void* p, int mid, int rc, const mosquitto_property*) {
            auto* s = static_cast<SState*>(p);
            const std::lock_guard lock(s->mutex);
            s->acked[mid] = rc;
        });
    mosquitto_message_v5_callback_set(m_mosq, [](mosquitto*, void* p, const mosquitto_message* m,
                                                 const mosquitto_property* props) {
        auto* s = static_cast<SState*>(p);
        // Converted before the lock is taken, so the test's thread is held up only for the push.
        SMessage message = ToMessage(m, props);
        const std::lock_guard lock(s->mutex);
        s->messages.push_back(std::move(message));
    });
}

CMqttClient::~CMqttClient() {
    // Joins the network thread first, so no callback is running when the handle is destroyed;
    // m_state is a member and lives until after this body.
    Disconnect();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

bool CMqttClient::Connect(quint16 port, const SLogin& login, std::chrono::milliseconds deadline) {
    if (!m_mosq)
        return false;
    // Ends an earlier connection and its thread, so that no late callback writes into the state
    // reset below.
    Disconnect();
    {
        const std::lock_guard lock(m_state->mutex);
        // Without this a second Connect would take the previous connection's CONNACK for its own.
        m_state->nConnack = -1;
        m_state->bConnected = false;
        m_state->error.clear();
    }
    const QByteArray user = login.user.toUtf8(), password = login.password.toUtf8();
    // A null user clears the login left by an earlier Connect; a password without a user is not
    // sent.
    mosquitto_username_pw_set(m_mosq, user.isEmpty() ? nullptr : user.constData(),
                              user.isEmpty() ? nullptr : password.constData());
    if (!login.caFile.isEmpty()) {
        const QByteArray ca = QFile::encodeName(login.caFile);
        if (const int rc =
                mosquitto_tls_set(m_mosq, ca.constData(), nullptr, nullptr, nullptr, nullptr);
            rc != MOSQ_ERR_SUCCESS) {
            const std::lock_guard lock(m_state->mutex);
            m_state->error = QString::fromUtf8(mosquitto_strerror(rc));
            return false;
        }
    }
    // The first connection attempt is the loop thread's, as are the later ones.
    const int rc = mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
    // A system error is not final here, as the loop thread started below makes its own attempts
    // until the deadline.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
        const std::lock_guard lock(m_state->mutex);
        m_state->error = QString::fromUtf8(mosquitto_strerror(rc));
        return false;
    }
    if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS)
        return false;
    // Set before the wait, since the Disconnect on the failure path stops the thread only when
    // this is true.
    m_bLoop = true;
    // Any CONNACK ends the wait, a refusal too: code 135 (not authorized) leaves bConnected false,
    // so the call fails at once with the reason in the error text.
    const bool bAnswered = WaitFor(
        [&] {
            const std::lock_guard lock(m_state->mutex);
            return m_state->nConnack >= 0;
        },
        deadline);
    if (bAnswered && IsConnected())
        return true;
    if (!bAnswered) {
        const std::lock_guard lock(m_state->mutex);
        // A network error already noted by the disconnect callback says more than a timeout and is
        // kept.
        if (m_state->error.isEmpty())
            m_state->error = QStringLiteral("no CONNACK in time");
    }
    // Otherwise the loop thread would go on reconnecting after the caller was told of the failure.
    // The error text survives it.
    Disconnect();
    return false;
}

bool CMqttClient::Connect(const CMosquitto& broker, std::chrono::milliseconds deadline) {
    SLogin login;
    login.user = broker.Options().user;
    login.password = broker.Options().password;
    if (broker.Options().bTls)
        login.caFile = broker.CaFile();
    return Connect(broker.Port(), login, deadline);
}

void CMqttClient::Disconnect() {
    if (!m_mosq || !m_bLoop)
        return;
    // The order matters: without force, mosquitto_loop_stop waits for the thread to end, and the
    // thread ends only after a disconnect was requested. The lock is taken after both calls,
    // because a callback that needs it during the join would otherwise deadlock.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    m_bLoop = false;
    const std::lock_guard lock(m_state->mutex);
    m_state->bConnected = false;
}

bool CMqttClient::IsConnected() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->bConnected;
}

QString CMqttClient::Error() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->error;
}

bool CMqttClient::Subscribe(const QString& filter, int qos, std::chrono::milliseconds deadline) {
    int mid = 0;
    // Retain-as-published makes the broker forward the retain flag as the publisher set it; by
    // default it clears the flag on messages to existing subscribers.
    if (mosquitto_subscribe_v5(m_mosq, &mid, filter.toUtf8().constData(), qos,
                               MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) != MOSQ_ERR_SUCCESS)
        return false;
    // Stays -1 when no SUBACK comes in time. Codes 0 to 2 are the granted QoS and succeed; 128 and
    // above are refusals, so 135 gives false.
    int granted = -1;
    WaitFor(
        [&] {
            const std::lock_guard lock(m_state->mutex);
            // An answer that arrived before this first look is not lost, since the callback keeps
            // it in the map by id.
            const auto it = m_state->acked.find(mid);
            if (it == m_state->acked.end())
                return false;
            granted = it->second;
            return true;
        },
        deadline);
    return granted >= 0 && granted < 128;
}

bool CMqttClient::Publish(const QString& topic, const QByteArray& payload, int qos, bool bRetain,
                          const QString& responseTopic, const QByteArray& correlation) {
    mosquitto_property* props = nullptr;
    if (!responseTopic.isEmpty())
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC,
                                      responseTopic.toUtf8().constData());
    if (!correlation.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      static_cast<uint16_t>(correlation.size()));
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_mosq, &mid, topic.toUtf8().constData(),
                                        static_cast<int>(payload.size()), payload.constData(), qos,
                                        bRetain, props);
    // The caller still owns the properties after the call, so they are freed whether or not the
    // publish was accepted.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    const std::lock_guard lock(m_state->mutex);
    // The acknowledgement may already have been stored by now. That does no harm: WaitForPublished
    // compares the two collections and does not depend on which was filled first.
    m_state->published.insert(mid);
    return true;
}

bool CMqttClient::WaitForPublished(std::chrono::milliseconds deadline) {
    // With ids 3 and 4 published and only 3 acknowledged this keeps waiting; once 4 is in the map
    // it ends. With nothing published it is true at once.
    return WaitFor(
        [&] {
            const std::lock_guard lock(m_state->mutex);
            for (int mid : m_state->published)
                if (!m_state->acked.count(mid))
                    return false;
            return true;
        },
        deadline);
}

std::vector<CMqttClient::SMessage> CMqttClient::Messages() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->messages;
}

std::size_t CMqttClient::Count() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->messages.size();
}

std::vector<CMqttClient::SMessage> CMqttClient::On(const QString& topic, std::size_t from) const {
    const std::lock_guard lock(m_state->mutex);
    std::vector<SMessage> out;
    // A mark at or past the end gives an empty result, as when nothing has arrived since Count()
    // was taken.
    for (std::size_t i = from; i < m_state->messages.size(); ++i)
        if (m_state->messages[i].topic == topic)
            out.push_back(m_state->messages[i]);
    return out;
}

// Marks taken before this no longer fit the list, so take a new Count() afterwards. Publish and
// acknowledgement records are untouched.
void CMqttClient::Clear() {
    const std::lock_guard lock(m_state->mutex);
    m_state->messages.clear();
}

std::optional<CMqttClient::SMessage>
CMqttClient::WaitForMessage(const QString& topic, const std::function<bool(const SMessage&)>& match,
                            std::size_t from, std::chrono::milliseconds deadline) {
    std::optional<SMessage> found;
    // Kept across the repeated checks, so each message is examined once: with from 2 and five
    // messages, the first check looks at 2, 3 and 4, and the next goes on at 5.
    std::size_t next = from;
    WaitFor(
        [&] {
            // `match` runs outside the lock: it may ask this client for more.
            for (;;) {
                SMessage m;
                {
                    const std::lock_guard lock(m_state->mutex);
                    if (next >= m_state->messages.size())
                        return false;
                    // Copied while locked, because a message arriving on the network thread may
                    // make the vector move its elements.
                    m = m_state->messages[next++];
                }
                if (m.topic == topic && (!match || match(m))) {
                    found = std::move(m);
                    return true;
                }
            }
        },
        deadline);
    // Empty when the deadline passed without a match.
    return found;
}
