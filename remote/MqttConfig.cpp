/*
 * Turns a broker's URL, the command line's options or the kept settings into one SMqttConfig, and
 * writes the lasting part of it back to the settings. Both builders parse the URL first, as TLS,
 * host, port and user come from it, and read the password from its file. Options are checked as
 * they are taken. From the settings only the URL and the password file are checked, so id,
 * prefixes and CA file wait for MqttConfigError. The checks that return text give the reason, and
 * an empty text means the value can be used.
 */
#include "remote/MqttConfig.h"

#include "platform/Settings.h"
#include "remote/Access.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <tuple>

namespace {
// Reading, keeping and forgetting share these keys. A changed text leaves what was kept under the
// old one unread, and ForgetMqtt no longer removes it.
const QString kUrlKey = QStringLiteral("mqtt/url");
const QString kIdKey = QStringLiteral("mqtt/id");
const QString kPrefixKey = QStringLiteral("mqtt/prefix");
const QString kDiscoveryKey = QStringLiteral("mqtt/discoveryPrefix");
const QString kCaKey = QStringLiteral("mqtt/ca");
const QString kPasswordFileKey = QStringLiteral("mqtt/passwordFile");
} // namespace

bool ParseMqttUrl(const QString& url, SMqttConfig* config, QString* error) {
    const QUrl u(url.trimmed(), QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
        u.host().isEmpty()) {
        *error = QStringLiteral("%1: give mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]")
                     .arg(url);
        return false;
    }
    // The message shows the URL with its password taken out, as errors may end up on a screen or
    // in a log.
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
    // QUrl gives -1 when no port is named, so 0 here was written out in the URL; -1 goes on to the
    // scheme's default below.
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

// Capitals are refused, not folded: com3 passes and COM3 does not. An empty id fails too, so one
// must be filled in before MqttConfigError can pass.
QString MqttIdError(const QString& id) {
    static const QRegularExpression ok(QStringLiteral("^[a-z0-9_-]{1,64}$"));
    return ok.match(id).hasMatch()
               ? QString()
               : QStringLiteral("the id \"%1\" is not 1 to 64 of a-z, 0-9, _ and -").arg(id);
}

// Serves the topic prefix and the discovery prefix alike. Levels inside are allowed: home/panel
// passes, while home//panel and /home do not.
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

QString MqttCaError(const QString& caFile) {
    const QFileInfo info(caFile);
    return info.isFile() && info.isReadable()
               ? QString()
               : QStringLiteral("the CA file %1 cannot be read").arg(caFile);
}

// Both results pass MqttIdError, so a panel without a port (0 or less) still gets a usable id.
QString DefaultMqttId(int nCom) {
    return nCom > 0 ? QStringLiteral("com%1").arg(nCom) : QStringLiteral("tarvex");
}

// Stops at the first reason found, so mending one setting can bring up the next.
QString MqttConfigError(const SMqttConfig& config) {
    if (QString why = MqttIdError(config.id); !why.isEmpty())
        return why;
    if (QString why = MqttPrefixError(config.prefix); !why.isEmpty())
        return why;
    // The check's words are the same for both prefixes; the lead tells which one is meant.
    if (QString why = MqttPrefixError(config.discoveryPrefix); !why.isEmpty())
        return QStringLiteral("discovery: ") + why;
    if (config.bTls && !config.caFile.isEmpty())
        return MqttCaError(config.caFile);
    return {};
}

// The returned config may still have an empty id when no id was given; the caller fills it in,
// with DefaultMqttId for one.
std::optional<SMqttConfig> MqttConfigFromOptions(const SMqttOptions& options, QString* error) {
    SMqttConfig config;
    if (!ParseMqttUrl(options.url, &config, error))
        return std::nullopt;
    // Stricter than MqttConfigError: a CA given for a broker without TLS is an error here, not
    // ignored. This needs bTls, so the URL must be parsed before.
    if (options.caFile) {
        if (!config.bTls) {
            *error = QStringLiteral("--mqtt-ca goes with an mqtts:// broker");
            return std::nullopt;
        }
        config.caFile = *options.caFile;
        // The reason goes straight into `error`, which a good file therefore leaves empty.
        if (*error = MqttCaError(config.caFile); !error->isEmpty())
            return std::nullopt;
    }
    if (options.passwordFile) {
        const std::optional<QByteArray> password = ReadTokenFile(*options.passwordFile, error);
        if (!password)
            return std::nullopt;
        config.password = *password;
    }
    // No id: the port names the panel, once it is known.
    if (options.id) {
        config.id = *options.id;
        if (*error = MqttIdError(config.id); !error->isEmpty())
            return std::nullopt;
    }
    // Each row joins an option's name, the optional given and the field it fills. `given` points
    // to an optional, hence the two stars below; an option not given leaves the field's default.
    for (const auto& [option, given, field] :
         {std::tuple{QStringLiteral("mqtt-prefix"), &options.prefix, &config.prefix},
          std::tuple{QStringLiteral("mqtt-discovery-prefix"), &options.discoveryPrefix,
                     &config.discoveryPrefix}}) {
        if (!*given)
            continue;
        *field = **given;
        if (const QString why = MqttPrefixError(*field); !why.isEmpty()) {
            *error = QStringLiteral("--%1: %2").arg(option, why);
            return std::nullopt;
        }
    }
    return config;
}

// The values are matched to SMqttKept's fields by position and all are strings, so a changed order
// would compile and mix them up. The prefixes fall back to SMqttConfig's defaults, the others to
// no value of their own.
SMqttKept KeptMqtt(const CSettings& settings) {
    const SMqttConfig defaults;
    return {settings.Value(kUrlKey),
            settings.Value(kIdKey),
            settings.Value(kPrefixKey, defaults.prefix),
            settings.Value(kDiscoveryKey, defaults.discoveryPrefix),
            settings.Value(kCaKey),
            settings.Value(kPasswordFileKey)};
}

std::optional<SMqttConfig> MqttConfigFromSettings(const CSettings& settings, QString* error) {
    // Cleared first, because an empty error beside an empty result is how the caller knows that no
    // broker is kept.
    error->clear();
    const SMqttKept kept = KeptMqtt(settings);
    if (kept.url.isEmpty())
        return std::nullopt;
    SMqttConfig config;
    if (!ParseMqttUrl(kept.url, &config, error))
        return std::nullopt;
    config.id = kept.id;
    config.prefix = kept.prefix;
    config.discoveryPrefix = kept.discoveryPrefix;
    config.caFile = kept.caFile;
    if (!kept.passwordFile.isEmpty()) {
        const std::optional<QByteArray> password = ReadTokenFile(kept.passwordFile, error);
        if (!password)
            return std::nullopt;
        config.password = *password;
    }
    return config;
}

// The password itself is not written, only its file's path. Host, port, user and TLS are not kept
// either: they are parsed from the URL again at the next reading.
void KeepMqtt(CSettings& settings, const SMqttConfig& config, const QString& passwordFile) {
    settings.SetValue(kUrlKey, config.url);
    settings.SetValue(kIdKey, config.id);
    // Removing the key matters when a broker changes from mqtts to mqtt: the old CA path would
    // otherwise stay behind.
    if (config.bTls && !config.caFile.isEmpty())
        settings.SetValue(kCaKey, config.caFile);
    else
        settings.Remove(kCaKey);
    if (passwordFile.isEmpty())
        settings.Remove(kPasswordFileKey);
    else
        settings.SetValue(kPasswordFileKey, passwordFile);
}

// Takes the prefixes too, though KeepMqtt does not write them: after this KeptMqtt gives their
// defaults. A new key must be added to this list as well.
void ForgetMqtt(CSettings& settings) {
    for (const QString& key :
         {kUrlKey, kIdKey, kPrefixKey, kDiscoveryKey, kCaKey, kPasswordFileKey})
        settings.Remove(key);
}
