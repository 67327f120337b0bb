// The window's side of the MQTT bridge: the bridge the command line asked for, "MQTT..." in the
// context menu, and what it remembers. The password never goes into the settings file: the menu
// keeps it in a file of its own that only the user can read, as the command line takes it.
#include "app/TarvexDlg.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "protocol/DlgProtocolState.h"
#include "remote/Access.h"
#include "remote/MqttBridge.h"
#include "serial/PortEnum.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    return ReplaceFile(path, password + '\n', why,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner);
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
                        [this] { return m_pMqtt && m_pMqtt->IsRunning(); },
                        // Where the bridge stands, where the operator looks for it.
                        [this] {
                            return m_pMqtt && m_pMqtt->IsRunning()
                                       ? QStringLiteral("MQTT... (%1)").arg(m_pMqtt->StateWords())
                                       : QStringLiteral("MQTT...");
                        }});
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
    // What is typed stays: a box that cannot take its text opens again with it and the reason.
    QString url = bRunning ? m_pMqtt->Config().url : settings.Value(kUrlKey);
    QString password, ca = settings.Value(kCaKey), id = settings.Value(kIdKey);
    QString error;
    const auto ask = [&](const QString& label, QString* text, bool bSecret = false) {
        const std::optional<QString> answer = AskText(
            kCaption, error.isEmpty() ? label : error + QLatin1Char('\n') + label, *text, bSecret);
        error.clear();
        if (answer)
            *text = *answer;
        return answer.has_value();
    };
    enum class EStep { Url, Password, Ca, Id, Done };
    EStep step = EStep::Url;
    SMqttConfig config;
    QString passwordFile;
    std::optional<QByteArray> newPassword;
    while (step != EStep::Done) {
        switch (step) {
        case EStep::Url: {
            const QString now = m_pMqtt && m_pMqtt->IsRunning()
                                    ? QStringLiteral("Now %1.\n").arg(m_pMqtt->StatusText())
                                    : QString();
            if (!ask(now +
                         QStringLiteral("Broker: mqtt://[USER@]HOST[:PORT] or mqtts://... (empty: "
                                        "none; the panel's device is then removed from the "
                                        "broker):"),
                     &url))
                return;
            if (url.trimmed().isEmpty()) {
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
            config = SMqttConfig();
            if (!ParseMqttUrl(url, &config, &error))
                break;
            passwordFile = config.user.isEmpty() ? QString() : settings.Value(kPasswordFileKey);
            step = !config.user.isEmpty() ? EStep::Password : config.bTls ? EStep::Ca : EStep::Id;
            break;
        }
        case EStep::Password: {
            if (!ask(passwordFile.isEmpty()
                         ? QStringLiteral("Password of %1 (empty: none):").arg(config.user)
                         : QStringLiteral("Password of %1 (empty: keep the one set):")
                               .arg(config.user),
                     &password, true))
                return;
            newPassword.reset();
            config.password.clear();
            if (!password.isEmpty()) {
                if (QString why; !CheckToken(password.toUtf8(), kCaption, &why)) {
                    error = QStringLiteral("The password holds a control character.");
                    break;
                }
                newPassword = password.toUtf8();
                config.password = *newPassword;
            } else if (!passwordFile.isEmpty()) {
                QString why;
                const std::optional<QByteArray> kept = ReadTokenFile(passwordFile, &why);
                if (!kept) {
                    error = why;
                    break;
                }
                config.password = *kept;
            }
            step = config.bTls ? EStep::Ca : EStep::Id;
            break;
        }
        case EStep::Ca:
            if (!ask(QStringLiteral("CA file that signed the broker's certificate (empty: the "
                                    "system's):"),
                     &ca))
                return;
            config.caFile = ca.trimmed();
            if (!config.caFile.isEmpty() && !QFileInfo(config.caFile).isReadable()) {
                error = QStringLiteral("The CA file %1 cannot be read.").arg(config.caFile);
                break;
            }
            step = EStep::Id;
            break;
        case EStep::Id:
            if (!ask(QStringLiteral("Id of this panel on the broker (a-z, 0-9, _ and -; empty: "
                                    "from the port):"),
                     &id))
                return;
            config.id = id.trimmed();
            if (!config.id.isEmpty()) {
                if (const QString why = MqttIdError(config.id); !why.isEmpty()) {
                    error = why;
                    break;
                }
            }
            config.prefix = settings.Value(kPrefixKey, config.prefix);
            config.discoveryPrefix = settings.Value(kDiscoveryKey, config.discoveryPrefix);
            // What the bridge refuses, the form again from its first box.
            step = StartMqtt(config, &error) ? EStep::Done : EStep::Url;
            break;
        case EStep::Done:
            break;
        }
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
