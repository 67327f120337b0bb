// The window's side of the MQTT bridge: the bridge the command line asked for, "MQTT..." in the
// context menu, and what it remembers. The password never goes into the settings file: the menu
// keeps it in a file of its own that only the user can read, as the command line takes it.
#include "app/TarvexDlg.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "protocol/DlgProtocolState.h"
#include "remote/Access.h"
#include "remote/MqttBridge.h"
#include "serial/PortEnum.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
const QString kUrlKey = QStringLiteral("mqtt/url");
const QString kIdKey = QStringLiteral("mqtt/id");
const QString kPrefixKey = QStringLiteral("mqtt/prefix");
const QString kDiscoveryKey = QStringLiteral("mqtt/discoveryPrefix");
const QString kCaKey = QStringLiteral("mqtt/ca");
const QString kPasswordFileKey = QStringLiteral("mqtt/passwordFile");
const QString kCaption = QStringLiteral("MQTT");

// Beside the settings file, readable by the user only.
QString PasswordFileFor(const CSettings& settings) {
    return QFileInfo(settings.Path()).absolutePath() + QStringLiteral("/mqtt-password");
}

bool WritePasswordFile(const QString& path, const QByteArray& password, QString* why) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(password + '\n') != password.size() + 1 || !file.commit()) {
        *why = file.errorString();
        return false;
    }
    return true;
}
} // namespace

bool CTarvexDlg::StartMqtt(SMqttConfig config, QString* error) {
    if (config.id.isEmpty()) {
        // The port it drives names the panel: the one open, else the one it opens first.
        int nCom = static_cast<int>(m_nComPort);
        if (!g_bPortOpen || nCom == 0)
            nCom = m_sPreferredPort.startsWith(QLatin1String("COM"))
                       ? ParsePortNumber(m_sPreferredPort.mid(3))
                       : 0;
        config.id = DefaultMqttId(nCom);
    }
    if (!m_pMqtt)
        m_pMqtt = std::make_unique<CMqttBridge>(*this);
    return m_pMqtt->Start(config, error);
}

void CTarvexDlg::AddMqttMenu() {
    AddContextMenuItem({QStringLiteral("MQTT..."),
                        [this] { OnMqttMenu(); },
                        {},
                        [this] { return m_pMqtt && m_pMqtt->IsRunning(); }});
}

void CTarvexDlg::StartMqttAtStart() {
    if (m_pendingMqtt) {
        QString error;
        const std::unique_ptr<SMqttConfig> config = std::move(m_pendingMqtt);
        if (!StartMqtt(*config, &error))
            qCWarning(lcMqtt, "%s", qUtf8Printable(error));
        return;
    }
    if (!m_pSettings || m_pSettings->Value(kUrlKey).isEmpty())
        return;
    const CSettings& settings = *m_pSettings;
    SMqttConfig config;
    QString error;
    if (!ParseMqttUrl(settings.Value(kUrlKey), &config, &error)) {
        qCWarning(lcMqtt, "%s", qUtf8Printable(error));
        return;
    }
    config.id = settings.Value(kIdKey);
    config.prefix = settings.Value(kPrefixKey, config.prefix);
    config.discoveryPrefix = settings.Value(kDiscoveryKey, config.discoveryPrefix);
    config.caFile = settings.Value(kCaKey);
    if (const QString file = settings.Value(kPasswordFileKey); !file.isEmpty()) {
        const std::optional<QByteArray> password = ReadTokenFile(file, &error);
        if (!password) {
            qCWarning(lcMqtt, "%s", qUtf8Printable(error));
            return;
        }
        config.password = *password;
    }
    if (!StartMqtt(config, &error))
        qCWarning(lcMqtt, "%s", qUtf8Printable(error));
}

void CTarvexDlg::OnMqttMenu() {
    // Without settings (tests) the choice still takes effect; it is only not remembered.
    CSettings scratch{QString()};
    CSettings& settings = m_pSettings ? *m_pSettings : scratch;
    const bool bRunning = m_pMqtt && m_pMqtt->IsRunning();
    const SMqttConfig was = bRunning ? m_pMqtt->Config() : SMqttConfig();
    const std::optional<QString> url = AskText(
        kCaption,
        QStringLiteral("%1Broker: mqtt://[USER@]HOST[:PORT] or mqtts://... (empty: none; the "
                       "panel's device is then removed from the broker):")
            .arg(bRunning ? QStringLiteral("Now %1.\n").arg(m_pMqtt->StatusText()) : QString()),
        bRunning ? was.url : settings.Value(kUrlKey));
    if (!url)
        return;
    if (url->trimmed().isEmpty()) {
        if (m_pMqtt)
            m_pMqtt->Stop(true);
        const QString file = settings.Value(kPasswordFileKey);
        if (!file.isEmpty() && file == PasswordFileFor(settings))
            QFile::remove(file);
        for (const QString& key :
             {kUrlKey, kIdKey, kPrefixKey, kDiscoveryKey, kCaKey, kPasswordFileKey})
            settings.Remove(key);
        return;
    }
    SMqttConfig config;
    QString error;
    if (!ParseMqttUrl(*url, &config, &error)) {
        MessageBox(error, kCaption, MB_OK | MB_ICONWARNING);
        return;
    }
    QString passwordFile = settings.Value(kPasswordFileKey);
    std::optional<QByteArray> newPassword;
    if (!config.user.isEmpty()) {
        const std::optional<QString> password = AskText(
            kCaption,
            passwordFile.isEmpty()
                ? QStringLiteral("Password of %1 (empty: none):").arg(config.user)
                : QStringLiteral("Password of %1 (empty: keep the one set):").arg(config.user),
            QString(), true);
        if (!password)
            return;
        if (!password->isEmpty()) {
            if (QString why; !CheckToken(password->toUtf8(), kCaption, &why)) {
                MessageBox(QStringLiteral("The password holds a control character."), kCaption,
                           MB_OK | MB_ICONWARNING);
                return;
            }
            newPassword = password->toUtf8();
        }
    } else {
        passwordFile.clear();
    }
    if (config.bTls) {
        const std::optional<QString> ca =
            AskText(kCaption,
                    QStringLiteral("CA file that signed the broker's certificate (empty: the "
                                   "system's):"),
                    settings.Value(kCaKey));
        if (!ca)
            return;
        config.caFile = ca->trimmed();
    }
    const QString id = settings.Value(kIdKey);
    const std::optional<QString> askedId =
        AskText(kCaption,
                QStringLiteral("Id of this panel on the broker (a-z, 0-9, _ and -; empty: from the "
                               "port):"),
                id);
    if (!askedId)
        return;
    config.id = askedId->trimmed();
    if (!config.id.isEmpty()) {
        if (const QString why = MqttIdError(config.id); !why.isEmpty()) {
            MessageBox(why, kCaption, MB_OK | MB_ICONWARNING);
            return;
        }
    }
    config.prefix = settings.Value(kPrefixKey, config.prefix);
    config.discoveryPrefix = settings.Value(kDiscoveryKey, config.discoveryPrefix);
    if (newPassword) {
        config.password = *newPassword;
    } else if (!passwordFile.isEmpty()) {
        const std::optional<QByteArray> kept = ReadTokenFile(passwordFile, &error);
        if (!kept) {
            MessageBox(error, kCaption, MB_OK | MB_ICONWARNING);
            return;
        }
        config.password = *kept;
    }
    if (!StartMqtt(config, &error)) {
        MessageBox(error, kCaption, MB_OK | MB_ICONWARNING);
        return;
    }
    if (newPassword && m_pSettings) {
        passwordFile = PasswordFileFor(settings);
        if (QString why; !WritePasswordFile(passwordFile, *newPassword, &why)) {
            MessageBox(QStringLiteral("The password could not be kept: %1").arg(why), kCaption,
                       MB_OK | MB_ICONWARNING);
            passwordFile.clear();
        }
        newPassword->fill('\0');
    }
    settings.SetValue(kUrlKey, config.url);
    settings.SetValue(kIdKey, config.id);
    if (config.bTls && !config.caFile.isEmpty())
        settings.SetValue(kCaKey, config.caFile);
    else
        settings.Remove(kCaKey);
    if (passwordFile.isEmpty())
        settings.Remove(kPasswordFileKey);
    else
        settings.SetValue(kPasswordFileKey, passwordFile);
}
