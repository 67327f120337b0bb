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
const QString kCaption = QStringLiteral("MQTT");

// Beside the settings file, readable by the user only.
QString PasswordFileFor(const CSettings& settings) {
    // absolutePath() drops the file name, so settings at /home/u/app/panel.ini give
    // /home/u/app/mqtt-password. OnMqttMenu compares a remembered path with this one to tell the
    // menu's own file from one kept elsewhere, so both must be built here.
    return QFileInfo(settings.Path()).absolutePath() + QStringLiteral("/mqtt-password");
}

bool WritePasswordFile(const QString& path, const QByteArray& password, QString* why) {
    // The directory may not exist yet; mkpath makes it with its missing parents and does nothing
    // when it is there.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The permissions name the owner alone, so group and others get none. The password is one line
    // ended by a newline; OnMqttMenu reads it back through ReadTokenFile when its box is left
    // empty.
    return ReplaceFile(path, password + '\n', why,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
} // namespace

// The config comes by value because an empty id is filled in here. The caller's copy keeps it
// empty, so OnMqttMenu remembers "from the port" and not the id worked out this time.
bool CTarvexDlg::StartMqtt(SMqttConfig config, QString* error) {
    if (config.id.isEmpty()) {
        // The port it drives names the panel: the one open, else the one it opens first.
        int nCom = static_cast<int>(m_nComPort);
        // The member's port counts while that port is open. Otherwise the wanted port decides:
        // "COM7" hands "7" to ParsePortNumber, and a name without "COM" gives 0.
        if (!g_bPortOpen || nCom == 0)
            nCom = m_keeper.WantedPort().startsWith(QLatin1String("COM"))
                       ? ParsePortNumber(m_keeper.WantedPort().mid(3))
                       : 0;
        config.id = DefaultMqttId(nCom);
    }
    // One bridge serves each later start. Its constructor hooks into the presets' onChange, so a
    // new bridge for each start would add a hook each time.
    if (!m_pMqtt)
        m_pMqtt = std::make_unique<CMqttBridge>(
            Engine(), Presets(), [this](const QString& line) { m_traffic.Note(line); });
    return m_pMqtt->Start(config, error);
}

void CTarvexDlg::AddMqttMenu() {
    AddContextMenuItem({QStringLiteral("MQTT..."),
                        [this] { OnMqttMenu(); },
                        {},
                        [this] { return m_pMqtt && m_pMqtt->IsRunning(); },
                        // Where the bridge stands, where the operator looks for it.
                        [this] {
                            // A connected bridge reads "MQTT... (connected)". The pointer is
                            // tested first because there is no bridge before the first StartMqtt.
                            return m_pMqtt && m_pMqtt->IsRunning()
                                       ? QStringLiteral("MQTT... (%1)").arg(m_pMqtt->StateWords())
                                       : QStringLiteral("MQTT...");
                        }});
}

// A config from the command line goes first: with one pending, the settings are not read, even
// when its start fails. Failures go to the log, not to a box.
void CTarvexDlg::StartMqttAtStart() {
    if (m_pendingMqtt) {
        QString error;
        // Moving the pointer out leaves m_pendingMqtt null, so the config is used once and freed
        // when this block ends.
        const std::unique_ptr<SMqttConfig> config = std::move(m_pendingMqtt);
        if (!StartMqtt(*config, &error))
            qCWarning(lcMqtt, "%s", qUtf8Printable(error));
        return;
    }
    if (!m_pSettings)
        return;
    QString error;
    const std::optional<SMqttConfig> config = MqttConfigFromSettings(*m_pSettings, &error);
    if (!config) {
        // No config and no error text is the plain case of nothing to start, and stays silent.
        if (!error.isEmpty())
            qCWarning(lcMqtt, "%s", qUtf8Printable(error));
        return;
    }
    if (!StartMqtt(*config, &error))
        qCWarning(lcMqtt, "%s", qUtf8Printable(error));
}

void CTarvexDlg::OnMqttMenu() {
    // Without settings (tests) the choice still takes effect; it is only not remembered.
    CSettings scratch{QString()};
    CSettings& settings = m_pSettings ? *m_pSettings : scratch;
    const bool bRunning = m_pMqtt && m_pMqtt->IsRunning();
    // What is typed stays: a box that cannot take its text opens again with it and the reason.
    const SMqttKept kept = KeptMqtt(settings);
    // A running bridge's URL goes before the remembered one: the command line may have started it,
    // and StartMqttAtStart stores nothing.
    QString url = bRunning ? m_pMqtt->Config().url : kept.url;
    QString password, ca = kept.caFile, id = kept.id;
    QString error;
    // Puts a waiting error above the label and clears it once shown, so a reason appears in one
    // box. The text changes only on an answer; false means cancelled.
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
            // Asked anew on each round instead of using bRunning: a StartMqtt refused in an
            // earlier round has already stopped the old link.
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
                // Only the file the menu wrote is deleted. A password file the user keeps
                // elsewhere stays.
                if (!kept.passwordFile.isEmpty() && kept.passwordFile == PasswordFileFor(settings))
                    QFile::remove(kept.passwordFile);
                ForgetMqtt(settings);
                return;
            }
            // A fresh config for each round, so that the user or the CA file of an earlier try
            // cannot slip into a URL without them.
            config = SMqttConfig();
            if (!ParseMqttUrl(url, &config, &error))
                break;
            passwordFile = config.user.isEmpty() ? QString() : kept.passwordFile;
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
                // Noted for writing after the loop, once the bridge has started. A password read
                // from its file needs no rewriting.
                newPassword = password.toUtf8();
                config.password = *newPassword;
            } else if (!passwordFile.isEmpty()) {
                QString why;
                // Read at this step so that an unreadable file is reported in the password box,
                // where typing a new password is the way on.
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
            if (!config.caFile.isEmpty()) {
                if (error = MqttCaError(config.caFile); !error.isEmpty())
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
            // The prefixes have no box of their own, and config was made new in the Url step, so
            // they are carried over from what was remembered.
            config.prefix = kept.prefix;
            config.discoveryPrefix = kept.discoveryPrefix;
            // What the bridge refuses, the form again from its first box.
            step = StartMqtt(config, &error) ? EStep::Done : EStep::Url;
            break;
        case EStep::Done:
            break;
        }
    }
    // Reached after StartMqtt returned true, so settings it refused do not replace a stored
    // password. True means that the link has started, not that the broker has accepted the login.
    if (newPassword && m_pSettings) {
        passwordFile = PasswordFileFor(settings);
        if (QString why; !WritePasswordFile(passwordFile, *newPassword, &why)) {
            MessageBox(QStringLiteral("The password could not be kept: %1").arg(why), kCaption,
                       MB_OK | MB_ICONWARNING);
            // The other settings are still remembered, with no password file named, and the
            // running bridge goes on with what was typed.
            passwordFile.clear();
        }
        newPassword->fill('\0');
    }
    KeepMqtt(settings, config, passwordFile);
}
