// The window's side of the control port: it owns the server, so that the window's end closes it.
#include "app/TarvexDlg.h"
#include "platform/Settings.h"
#include "remote/ControlServer.h"

bool CTarvexDlg::StartControlPort(const QString& address, const QByteArray& tokenSalt,
                                  const QByteArray& tokenHash, QString* error) {
    if (!m_pControlServer)
        m_pControlServer = std::make_unique<CControlServer>(*this);
    return m_pControlServer->Listen(address, STokenHash{tokenSalt, tokenHash}, error);
}

namespace {
// Remembered: the address and, never in the clear, the token's salt and hash.
const QString kListenKey = QStringLiteral("controlPort/listen");
const QString kSaltKey = QStringLiteral("controlPort/tokenSalt");
const QString kHashKey = QStringLiteral("controlPort/tokenHash");
const QString kCaption = QStringLiteral("Control port");
} // namespace

void CTarvexDlg::AddControlPortMenu() {
    AddContextMenuItem({QStringLiteral("Control port..."),
                        [this] { OnControlPortMenu(); },
                        {},
                        [this] { return m_pControlServer && m_pControlServer->IsListening(); }});
}

void CTarvexDlg::StartRememberedControlPort() {
    if (!m_pSettings)
        return;
    CSettings& settings = *m_pSettings;
    const QString address = settings.Value(kListenKey);
    if (address.isEmpty() || (m_pControlServer && m_pControlServer->IsListening()))
        return;
    QString error;
    if (!StartControlPort(address, QByteArray::fromHex(settings.Value(kSaltKey).toLatin1()),
                          QByteArray::fromHex(settings.Value(kHashKey).toLatin1()), &error))
        qWarning("Control port: %s", qPrintable(error));
}

void CTarvexDlg::OnControlPortMenu() {
    // Without settings (tests) the choice still takes effect; it is only not remembered.
    CSettings scratch{QString()};
    CSettings& settings = m_pSettings ? *m_pSettings : scratch;
    const QString was = m_pControlServer && m_pControlServer->IsListening()
                            ? QStringLiteral("%1:%2")
                                  .arg(m_pControlServer->Address().toString())
                                  .arg(m_pControlServer->Port())
                            : settings.Value(kListenKey);
    const std::optional<QString> address =
        AskText(kCaption,
                QStringLiteral("Listen on [ADDRESS:]PORT (only PORT: this machine only; empty: "
                               "closed):"),
                was);
    if (!address)
        return;
    // Closed: the token goes too, so that a port opened later on loopback may do without one.
    if (address->trimmed().isEmpty()) {
        if (m_pControlServer)
            m_pControlServer->Close();
        settings.Remove(kListenKey);
        settings.Remove(kSaltKey);
        settings.Remove(kHashKey);
        return;
    }
    QHostAddress host;
    quint16 port = 0;
    QString error;
    if (!ParseListenAddress(*address, &host, &port, &error)) {
        MessageBox(error, kCaption, MB_OK | MB_ICONWARNING);
        return;
    }
    QByteArray salt = QByteArray::fromHex(settings.Value(kSaltKey).toLatin1());
    QByteArray hash = QByteArray::fromHex(settings.Value(kHashKey).toLatin1());
    // Asked on loopback too: on a machine that others use, any of them could drive the switcher.
    const std::optional<QString> token = AskText(
        kCaption,
        !hash.isEmpty()
            ? QStringLiteral("Token that clients must send first (empty: keep the one set):")
        : host.isLoopback()
            ? QStringLiteral("Token that clients must send first (\"auth TOKEN\"; empty: none, "
                             "any user of this machine may connect):")
            : QStringLiteral("Token that clients must send first (\"auth TOKEN\"):"),
        QString(), true);
    if (!token)
        return;
    if (!token->isEmpty()) {
        const QByteArray bytes = token->toUtf8();
        if (QString why; !CheckToken(bytes, kCaption, &why)) {
            MessageBox(QStringLiteral("The token holds a control character."), kCaption,
                       MB_OK | MB_ICONWARNING);
            return;
        }
        const STokenHash h = STokenHash::Make(bytes);
        salt = h.salt;
        hash = h.hash;
    }
    if (!StartControlPort(address->trimmed(), salt, hash, &error)) {
        MessageBox(error, kCaption, MB_OK | MB_ICONWARNING);
        return;
    }
    settings.SetValue(kListenKey, address->trimmed());
    settings.SetValue(kSaltKey, QString::fromLatin1(salt.toHex()));
    settings.SetValue(kHashKey, QString::fromLatin1(hash.toHex()));
}
