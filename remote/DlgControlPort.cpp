// The window's side of the control port: it owns the server, so that the window's end closes it.
#include "app/TarvexDlg.h"
#include "platform/SettingsGroups.h"
#include "remote/ControlServer.h"

bool CTarvexDlg::StartControlPort(const QString& address, const QByteArray& tokenSalt,
                                  const QByteArray& tokenHash, QString* error) {
    if (!m_pControlServer)
        m_pControlServer = std::make_unique<CControlServer>(Engine(), TimerHost());
    return m_pControlServer->Listen(address, STokenHash{tokenSalt, tokenHash}, error);
}

namespace {
// Remembered: the address and, never in the clear, the token's salt and hash.
const QString kCaption = QStringLiteral("Control port");

QString WithProblem(const QString& problem, const QString& question) {
    return problem.isEmpty() ? question : problem + QStringLiteral("\n\n") + question;
}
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
    const SControlPortSettings kept = SControlPortSettings::Read(*m_pSettings);
    if (kept.listen.isEmpty() || (m_pControlServer && m_pControlServer->IsListening()))
        return;
    QString error;
    if (!StartControlPort(kept.listen, kept.salt, kept.hash, &error))
        qWarning("Control port: %s", qPrintable(error));
}

void CTarvexDlg::OnControlPortMenu() {
    // Without settings (tests) the choice still takes effect; it is only not remembered.
    CSettings scratch{QString()};
    CSettings& settings = m_pSettings ? *m_pSettings : scratch;
    QString typed = m_pControlServer && m_pControlServer->IsListening()
                        ? QStringLiteral("%1:%2")
                              .arg(m_pControlServer->Address().toString())
                              .arg(m_pControlServer->Port())
                        : SControlPortSettings::Read(settings).listen;
    // What cannot be taken comes back as typed, with the reason over the question.
    QString problem;
    for (;;) {
        const std::optional<QString> address = AskText(
            kCaption,
            WithProblem(problem,
                        QStringLiteral("Listen on [ADDRESS:]PORT (only PORT: this machine only; "
                                       "empty: closed):")),
            typed);
        if (!address)
            return;
        typed = *address;
        problem.clear();
        // Closed: the token goes too, so that a port opened later on loopback may do without one.
        if (address->trimmed().isEmpty()) {
            if (m_pControlServer)
                m_pControlServer->Close();
            SControlPortSettings::Forget(settings);
            return;
        }
        QHostAddress host;
        quint16 port = 0;
        if (!ParseListenAddress(*address, &host, &port, &problem))
            continue;
        const SControlPortSettings kept = SControlPortSettings::Read(settings);
        QByteArray salt = kept.salt;
        QByteArray hash = kept.hash;
        // Asked on loopback too: on a machine that others use, any of them could drive the
        // switcher.
        const QString tokenQuestion =
            !hash.isEmpty()
                ? QStringLiteral("Token that clients must send first (empty: keep the one set):")
            : host.isLoopback()
                ? QStringLiteral("Token that clients must send first (\"auth TOKEN\"; empty: "
                                 "none, any user of this machine may connect):")
                : QStringLiteral("Token that clients must send first (\"auth TOKEN\"):");
        QString typedToken, tokenProblem;
        std::optional<QString> token;
        for (;;) {
            token = AskText(kCaption, WithProblem(tokenProblem, tokenQuestion), typedToken, true);
            if (!token)
                return;
            if (QString why; token->isEmpty() || CheckToken(token->toUtf8(), kCaption, &why))
                break;
            typedToken = *token;
            tokenProblem = QStringLiteral("The token holds a control character.");
        }
        if (!token->isEmpty()) {
            const STokenHash h = STokenHash::Make(token->toUtf8());
            salt = h.salt;
            hash = h.hash;
        }
        if (!StartControlPort(address->trimmed(), salt, hash, &problem))
            continue;
        SControlPortSettings{address->trimmed(), salt, hash}.Write(settings);
        return;
    }
}
