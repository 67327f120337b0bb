// The window's side of the control port: it owns the server, so that the window's end closes it.
#include "app/TarvexDlg.h"
#include "remote/ControlServer.h"

bool CTarvexDlg::StartControlPort(const QString& spec, const QByteArray& tokenSalt,
                                  const QByteArray& tokenHash, QString* error) {
    if (!m_pControlServer)
        m_pControlServer = std::make_unique<CControlServer>(*this);
    return m_pControlServer->Listen(spec, STokenHash{tokenSalt, tokenHash}, error);
}
