// A real mosquitto broker on loopback for the MQTT tests and benchmarks, and a small MQTT 5 client
// to talk to it and to the panel through it.
//
// CMosquitto runs /usr/sbin/mosquitto from a temporary folder of its own (configuration, password
// file, certificates, log), on a port chosen free when the object is made and kept for every
// start, so that a panel can be told the URL before the broker is up, and sees "the same broker"
// come back after Stop() or Kill().
//
// CMqttClient runs libmosquitto's network thread (mosquitto_loop_start); everything that thread
// receives is handed to the test's thread under a mutex. Its waits run the Qt event loop, so
// children started with CChildProcess keep being read meanwhile.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TimeBounds.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct mosquitto;

class CMosquitto {
public:
    struct SOptions {
        // A password file with this one user (mosquitto_passwd), and no anonymous clients.
        QString user;
        QString password;
        // The one listener speaks TLS with a certificate for 127.0.0.1 and localhost signed by a
        // CA made for this broker (CaFile()).
        bool bTls = false;
    };

    CMosquitto();
    CMosquitto(const CMosquitto&) = delete;
    CMosquitto& operator=(const CMosquitto&) = delete;
    ~CMosquitto(); // stops it

    // True once it accepts connections. Start() again (after Stop or Kill) keeps the options of
    // the last start.
    bool Start(const SOptions& options);
    bool Start() { return Start(SOptions(m_options)); }
    void Stop(); // SIGTERM, and waits for its end
    void Kill(); // SIGKILL, and waits for its end
    bool IsRunning() { return m_child.IsRunning(); }

    quint16 Port() const { return m_nPort; }
    // What the panel's --mqtt takes: mqtt://127.0.0.1:PORT, mqtts://user@127.0.0.1:PORT.
    QString Url() const;
    const SOptions& Options() const { return m_options; }
    // The CA that signed the broker's certificate (TLS only), for --mqtt-ca.
    QString CaFile() const;
    // A file for --mqtt-password-file holding `password` (the broker's own by default).
    QString PasswordFile(const std::optional<QString>& password = std::nullopt) const;
    // The broker's log so far (every start appends to it).
    QString Log() const;

    // A loopback TCP port that is free now.
    static quint16 FreePort();

private:
    bool MakeCertificates();
    bool Run(const QString& program, const QStringList& args);

    QTemporaryDir m_dir;
    CChildProcess m_child;
    SOptions m_options;
    quint16 m_nPort = 0;
    int m_reserve = -1; // holds m_nPort
    bool m_bCertificates = false;
};

class CMqttClient {
public:
    struct SMessage {
        QString topic;
        QByteArray payload;
        bool bRetain = false; // as published (the subscriptions ask for it), or a retained one
        int qos = 0;
        QByteArray correlation; // MQTT 5 correlation data (empty when none)
        QString responseTopic;  // MQTT 5 response topic (empty when none)
    };
    struct SLogin {
        QString user; // none when empty
        QString password;
        QString caFile; // TLS with this CA when not empty (the host name is verified)
    };

    // `clientId`: the MQTT client id (libmosquitto makes one when empty).
    explicit CMqttClient(const QString& clientId = {});
    CMqttClient(const CMqttClient&) = delete;
    CMqttClient& operator=(const CMqttClient&) = delete;
    ~CMqttClient(); // disconnects

    // MQTT 5, a clean start; true once the broker accepted the connection. On false, Error() says
    // why (the CONNACK reason, or the network's).
    bool Connect(quint16 port, const SLogin& login = {},
                 std::chrono::milliseconds deadline = TimeBound(std::chrono::milliseconds(5000)));
    // With the broker's user, password and CA.
    bool Connect(const CMosquitto& broker,
                 std::chrono::milliseconds deadline = TimeBound(std::chrono::milliseconds(5000)));
    void Disconnect();
    bool IsConnected() const;
    QString Error() const;

    // True once the broker has granted the subscription (SUBACK): a message published after that
    // reaches this client, and retained ones are on their way.
    bool Subscribe(const QString& filter, int qos = 1,
                   std::chrono::milliseconds deadline = TimeBound(std::chrono::milliseconds(5000)));
    // Queues a message (in order with the earlier ones); false if libmosquitto refused it.
    // `responseTopic` and `correlation` become MQTT 5 properties when not empty.
    bool Publish(const QString& topic, const QByteArray& payload, int qos = 1, bool bRetain = false,
                 const QString& responseTopic = {}, const QByteArray& correlation = {});
    // Waits until every message published so far has been sent (QoS 1: acknowledged).
    bool WaitForPublished(
        std::chrono::milliseconds deadline = TimeBound(std::chrono::milliseconds(5000)));

    // Every message received so far, in order of arrival.
    std::vector<SMessage> Messages() const;
    std::size_t Count() const; // a mark for `from` below
    // Those on `topic` (no wildcards) from index `from` on.
    std::vector<SMessage> On(const QString& topic, std::size_t from = 0) const;
    void Clear();

    // The first message on `topic` from index `from` on that `match` accepts (any when none),
    // waiting up to `deadline` for it while the Qt event loop runs.
    std::optional<SMessage>
    WaitForMessage(const QString& topic, const std::function<bool(const SMessage&)>& match = {},
                   std::size_t from = 0,
                   std::chrono::milliseconds deadline = TimeBound(std::chrono::milliseconds(5000)));

private:
    struct SState; // shared with libmosquitto's thread, under its mutex
    mosquitto* m_mosq = nullptr;
    bool m_bLoop = false;
    std::unique_ptr<SState> m_state;
};
