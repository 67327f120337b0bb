/*
 * Lets the operator list, add, change and remove network ports through a generic edit-list window.
 * The window's actions come back here as row numbers, which are turned into COM numbers through a
 * list rebuilt together with the rows. An accepted edit or a removal updates the shared port table
 * first, then the rows, then the settings and the main port list.
 */
#include "serial/NetworkPortsWindow.h"

#include "app/TarvexDlg.h"
#include "platform/EditListWindow.h"
#include "platform/Settings.h"
#include "serial/NetPorts.h"

namespace {
const QString kCaption = QStringLiteral("Network ports");
const QString kAsk = QStringLiteral("Network port as COM<n>=URL, the URL tcp://HOST:PORT (raw: the "
                                    "server sets the line) or rfc2217://HOST:PORT (the panel sets "
                                    "115200 8N2):");
} // namespace

// The actions capture `this`, so the object must stay at its address while the list window can
// call them.
CNetworkPortsWindow::CNetworkPortsWindow(CTarvexDlg& dlg) : m_dlg(dlg) {
    m_w = std::make_unique<CEditListWindow>(
        dlg, kCaption,
        QStringLiteral("Serial lines behind a serial server (ser2net, a serial-to-IP bridge), "
                       "shown in the port list under their COM numbers:"),
        CEditListWindow::SActions{[this] { Add(); }, [this](int n) { Change(n); },
                                  [this](int n) { Remove(n); }});
    Reload(0);
}

CNetworkPortsWindow::~CNetworkPortsWindow() = default;

// Reads the table again on each show and keeps the selection by COM number, not by row: if COM3
// has appeared above a selected COM7, the selection moves from row 0 to row 1.
void CNetworkPortsWindow::Show() {
    const int n = m_w->Selected();
    Reload(n >= 0 && n < static_cast<int>(m_rowComs.size()) ? m_rowComs[static_cast<size_t>(n)]
                                                            : 0);
    m_w->Show();
}

QWidget* CNetworkPortsWindow::Widget() const {
    return m_w->Widget();
}

int CNetworkPortsWindow::RowCount() const {
    return m_w->RowCount();
}

QString CNetworkPortsWindow::Row(int n) const {
    return m_w->Row(n);
}

void CNetworkPortsWindow::Select(int n) {
    m_w->Select(n);
}

void CNetworkPortsWindow::Reload(int nSelectCom) {
    QStringList rows, tips;
    m_rowComs.clear();
    // Stays -1 when the wanted number is not listed, as with 0, which no port has.
    int nSelect = -1;
    for (const auto& [n, e] : CNetworkPorts::Instance().All()) {
        if (n == nSelectCom)
            nSelect = static_cast<int>(m_rowComs.size());
        m_rowComs.push_back(n);
        rows << QStringLiteral("COM%1  %2").arg(n).arg(e.sUrl);
        tips << (e.bRemembered ? QString()
                               : QStringLiteral("Given on the command line: for this run only"));
    }
    m_w->SetRows(rows, tips, nSelect);
}

void CNetworkPortsWindow::Add() {
    Ask(0, QStringLiteral("COM"));
}

void CNetworkPortsWindow::Change(int nRow) {
    if (nRow < 0 || nRow >= static_cast<int>(m_rowComs.size()))
        return;
    const int n = m_rowComs[static_cast<size_t>(nRow)];
    Ask(n, QStringLiteral("COM%1=%2").arg(n).arg(CNetworkPorts::Instance().Url(n)));
}

// Asks until the text is accepted or the dialog returns none. `nOld` is the number being changed,
// 0 for a new port.
void CNetworkPortsWindow::Ask(int nOld, QString typed) {
    // What cannot be taken comes back as typed, with the reason over the question.
    QString problem;
    for (;;) {
        const std::optional<QString> text = m_dlg.AskText(
            kCaption, problem.isEmpty() ? kAsk : problem + QStringLiteral("\n\n") + kAsk, typed);
        if (!text || Apply(nOld, *text, &problem))
            return;
        typed = *text;
    }
}

void CNetworkPortsWindow::Remove(int nRow) {
    if (nRow < 0 || nRow >= static_cast<int>(m_rowComs.size()))
        return;
    CNetworkPorts::Instance().Remove(m_rowComs[static_cast<size_t>(nRow)]);
    Reload(0);
    Changed();
}

bool CNetworkPortsWindow::Apply(int nOld, const QString& text, QString* error) {
    int n = 0;
    QString url;
    if (!ParseNetPortAssignment(text, &n, &url, error))
        return false;
    // A number stands for one port: another network port's, or a device's now present.
    if (n != nOld) {
        const QString holder = DeviceForComNumber(n);
        if (!holder.isEmpty()) {
            *error = QStringLiteral("COM%1 is taken by %2.").arg(n).arg(holder);
            return false;
        }
    }
    CNetworkPorts& ports = CNetworkPorts::Instance();
    // The old entry goes before the new one is set: when only the URL changes both have the same
    // number, and the reverse order would delete the new entry.
    if (nOld > 0)
        ports.Remove(nOld);
    // Marked as remembered whatever it was before, so changing a port given for this run also puts
    // it in the settings.
    ports.Set(n, url, true);
    Reload(n);
    Changed();
    return true;
}

// Runs after the table is updated, since Save reads it from there. Without settings nothing is
// stored, but the port list is still refreshed.
void CNetworkPortsWindow::Changed() {
    if (m_dlg.m_pSettings)
        CNetworkPorts::Instance().Save(*m_dlg.m_pSettings);
    RefreshPortList(m_dlg);
}
