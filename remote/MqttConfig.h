// What the MQTT bridge is told: the broker, the login, the panel's id and its topics' prefixes.
// The command line, the settings and the menu build it; one check says whether it can be used,
// and one place keeps it in the settings.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class CSettings;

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
// Why `caFile` cannot be the broker's CA, else empty.
QString MqttCaError(const QString& caFile);
// The id a port gives when none is set: "com200".
QString DefaultMqttId(int nCom);
// Why the bridge cannot start with `config` (its id, its prefixes, its CA file), else empty.
QString MqttConfigError(const SMqttConfig& config);

// The --mqtt options as given; nothing for one not given.
struct SMqttOptions {
    QString url;
    std::optional<QString> caFile, passwordFile, id, prefix, discoveryPrefix;
};
// The config the options give; nothing, with the reason, when they cannot be used.
std::optional<SMqttConfig> MqttConfigFromOptions(const SMqttOptions& options, QString* error);

// What the settings keep of the bridge, as kept.
struct SMqttKept {
    QString url, id, prefix, discoveryPrefix, caFile, passwordFile;
};
SMqttKept KeptMqtt(const CSettings& settings);
// The config the settings keep, its password read from its file; nothing when no broker is kept
// (the error empty) or when it cannot be used (the reason).
std::optional<SMqttConfig> MqttConfigFromSettings(const CSettings& settings, QString* error);
// Keeps the broker, the id and the CA of `config`, and the file that holds its password (empty:
// none). The prefixes are the settings' own: they are only read.
void KeepMqtt(CSettings& settings, const SMqttConfig& config, const QString& passwordFile);
// Forgets every setting of the bridge.
void ForgetMqtt(CSettings& settings);
