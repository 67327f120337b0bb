// Connecting, disconnecting and a lost port: the only places that set g_bPortOpen.
#include "app/ControlGroups.h"
#include "app/TarvexDlg.h"
#include "platform/Files.h"
#include "platform/Hosts.h"
#include "platform/Log.h"
#include "platform/SettingsGroups.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/RxFraming.h"
#include "serial/NetPorts.h"
#include "serial/NetworkPortsWindow.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

QString ParityWords(char16_t c) {
    switch (c) {
    case u'N':
        return QStringLiteral("no parity");
    case u'E':
        return QStringLiteral("even parity");
    case u'O':
        return QStringLiteral("odd parity");
    case u'M':
        return QStringLiteral("mark parity");
    case u'S':
        return QStringLiteral("space parity");
    default:
        return QStringLiteral("parity %1").arg(QChar(c));
    }
}

void EnterDisconnected(CTarvexDlg& dlg) {
    dlg.m_serial.RequestStop(); // the monitor thread closes the port; nobody waits for it here
    dlg.StopAwaitingAnswer();   // no box about a line that is gone
    dlg.m_awaitedQuery.reset();
    dlg.KillTimer(kQueryAnswerTimer);
    g_bPortOpen = 0;
    dlg.SetDlgItemText(IDC_CONNECT, QStringLiteral("Connect"));
    dlg.SetTimer(kPortListTimer, kPortListPeriodMs);
    dlg.EnableWindow(IDC_PORT_LIST, TRUE);
    dlg.Static(IDC_LAMP).SetIcon(dlg.m_hIconDisconnected);
}

// A network server told what is in force on the line after the open: the port's tooltip says it
// now, not at the next refresh after the connection.
void ShowLearntLine(CTarvexDlg& dlg) {
    const QString device = dlg.m_serial.DevicePath();
    const QString note = CNetworkPorts::Instance().Note(device);
    const CComboBox combo = dlg.Combo(IDC_PORT_LIST);
    const QString entry = QStringLiteral("COM%1").arg(dlg.m_nComPort);
    const int k = combo.FindStringExact(-1, entry);
    if (k >= 0 && !note.isEmpty())
        combo.SetItemToolTip(k, device + QLatin1Char('\n') + note);
}

void Connect(CTarvexDlg& dlg) {
    const QString text = dlg.GetDlgItem(IDC_PORT_LIST).GetWindowText();
    dlg.m_nComPort = ParsePortNumber(text.size() > 3 ? text.mid(3) : QString());
    if (!dlg.m_serial.Open(&dlg, dlg.m_nComPort, dlg.m_nBaudRate, dlg.m_cParity, dlg.m_nDataBits,
                           dlg.m_nStopBits, dlg.m_dwCommEvents)) {
        g_bPortOpen = 0;
        dlg.m_traffic.PortOpenFailed(dlg.PortFacts(), dlg.m_serial.LastOpenErrorText());
        dlg.ShowOpenFailed();
        return;
    }
    // A network port's line is the server's to set (or its own log's to say).
    dlg.m_traffic.PortOpened(dlg.PortFacts(), IsNetUrl(dlg.m_serial.DevicePath())
                                                  ? QString()
                                                  : QStringLiteral("%1 baud %2%3%4")
                                                        .arg(dlg.m_nBaudRate)
                                                        .arg(dlg.m_nDataBits)
                                                        .arg(QChar(dlg.m_cParity))
                                                        .arg(dlg.m_nStopBits));
    // Bytes of a reply cut off by the last disconnect or loss belong to no reply of this line:
    // kept, they would swallow the start of the border report and stop the chain.
    RxFramingReset({g_bInFrame, g_nRxPos, g_rxFrame, g_syncBuf, g_nSyncLen});
    dlg.SetDlgItemText(IDC_CONNECT, QStringLiteral("Disconnect"));
    dlg.m_serial.StartMonitor();
    g_bPortOpen = 1;
    dlg.KillTimer(kPortListTimer);
    dlg.EnableWindow(IDC_PORT_LIST, FALSE);
    dlg.Static(IDC_LAMP).SetIcon(dlg.m_hIconConnected);
    // A lost port left these disabled; a working connection needs them back. An upgrade under
    // way keeps them locked until it ends.
    if (!dlg.IsUpgradeUnderWay())
        for (int id : groups::kLockedOnLoss)
            dlg.EnableWindow(id, TRUE);
    // What the device line showed belongs to an earlier connection.
    dlg.SetDlgItemText(IDC_DEVICE_LINE, QString());
    dlg.m_deviceShown = {};
    g_strDeviceInfo.clear();
    // What the control port learnt belongs to the last connection; the caller says when this
    // one is the control port's.
    ++dlg.m_nConnection;
    dlg.m_eSwitcherAnswer = CTarvexDlg::EAnswer::Unknown;
    const QString identity = dlg.IdentityOfPort(static_cast<int>(dlg.m_nComPort));
    dlg.m_keeper.Connected(identity);
    if (!identity.isEmpty() && dlg.m_pSettings)
        SConnectionSettings::SetLastPort(*dlg.m_pSettings, identity);
    // The border query; its report starts the chain that reads the switcher's state. Until the
    // switcher's first frame it is asked again every second, and after three seconds of silence
    // the operator learns that nothing answers.
    dlg.PrepareCommand(0x0C, 0x03);
    dlg.SendFrame(g_txFrame, kCommandLength);
    dlg.SetTimer(kAnswerResendTimer, kAnswerResendMs);
    dlg.SetTimer(kNoAnswerTimer, kNoAnswerMs);
    dlg.m_bAwaitingAnswer = true;
    if (dlg.m_onConnected)
        dlg.m_onConnected();
}
} // namespace

void CTarvexDlg::OnBnClickedConnect() {
    // A network port's Open handles events while the server answers; nothing connects or
    // disconnects under it (a refresh, the headless retry, another client of the control port).
    if (m_serial.IsOpening())
        return;
    if (g_bPortOpen == 0) {
        Connect(*this);
    } else {
        m_traffic.PortClosed(PortFacts());
        EnterDisconnected(*this);
        EndUpgradeByLostLine(false);
    }
}

LRESULT CTarvexDlg::OnSerialFailed(WPARAM wParam, LPARAM) {
    if (wParam == CSerialPort::kLineLearnt) {
        ShowLearntLine(*this);
        return 1;
    }
    if (wParam != 1)
        return 1;
    // A second report of the same loss, or a late one after a disconnect, says nothing more.
    const bool bWasConnected = g_bPortOpen == 1;
    const bool bTryAgain = m_bReconnectAutomatically;
    // A connection made by itself and lost before any switcher answered on it is one more failed
    // try: logged, and tried again after the pause (the box about the first loss said it all).
    const bool bFailedTry = m_keeper.IsFailedTry(m_eSwitcherAnswer == EAnswer::Answered);
    const QString port = PortFacts();
    const QString reason = m_serial.LostReason();
    // An upgrade that the loss ends says so in its own box; one box for one loss.
    const bool bUpgrading = IsUpgradeUnderWay();
    if (bWasConnected)
        m_traffic.PortLost(port, reason);
    EnterDisconnected(*this);
    if (bWasConnected && m_pCommandObserver)
        m_pCommandObserver->OnPortLost();
    for (int id : groups::kClearedOnLoss)
        Button(id).SetCheck(0);
    for (int id : groups::kPictureSliders)
        Slider(id).SetPos(0);
    for (int id : groups::kLockedOnLoss)
        EnableWindow(id, FALSE);
    EndUpgradeByLostLine(true);
    if (bWasConnected) {
        if (bTryAgain)
            m_keeper.Lost(bFailedTry);
        if (bTryAgain && bFailedTry) {
            if (m_keeper.NewFailure(reason))
                qCInfo(lcSerial).noquote()
                    << QStringLiteral("%1 lost again before the switcher answered: %2; trying "
                                      "again every %3 s")
                           .arg(port, reason)
                           .arg(CConnectionKeeper::kRetryMs / 1000);
            return 1;
        }
        // One such box at a time: a loss while one is still open is only logged (the transport
        // has said it).
        const bool bSaid = std::any_of(
            m_pBoxes->OpenBoxes().begin(), m_pBoxes->OpenBoxes().end(), [](const auto& b) {
                return !b.bClosing && b.text == QLatin1String("Connection lost!");
            });
        if (!bUpgrading && !bSaid)
            DetailedMessageBox(QStringLiteral("Connection lost!"),
                               ConnectionLostDetail(port, reason, bTryAgain), kMessageCaption,
                               kInfoBox);
    }
    return 1;
}

void CTarvexDlg::StopAwaitingAnswer() {
    m_bAwaitingAnswer = false;
    KillTimer(kAnswerResendTimer);
    KillTimer(kNoAnswerTimer);
}

void CTarvexDlg::InitConnectionOptions() {
    if (m_pSettings) {
        m_bReconnectAutomatically = SConnectionSettings::ReconnectAutomatically(*m_pSettings);
        m_keeper.Want(SConnectionSettings::LastPort(*m_pSettings));
        CNetworkPorts::Instance().Load(*m_pSettings);
    }
    AddContextMenuItem({QStringLiteral("Reconnect automatically"),
                        [this] {
                            SetReconnectAutomatically(!m_bReconnectAutomatically);
                            if (m_pSettings)
                                SConnectionSettings::SetReconnectAutomatically(
                                    *m_pSettings, m_bReconnectAutomatically);
                        },
                        {},
                        [this] { return m_bReconnectAutomatically; }});
    AddContextMenuItem(
        {QStringLiteral("Network ports..."), [this] { ShowNetworkPorts(); }, {}, {}});
}

void CTarvexDlg::ShowNetworkPorts() {
    if (!m_pNetworkPorts)
        m_pNetworkPorts = std::make_unique<CNetworkPortsWindow>(*this);
    m_pNetworkPorts->Show();
}

void CTarvexDlg::SetReconnectAutomatically(bool bOn) {
    m_bReconnectAutomatically = bOn;
    m_keeper.Forget();
}

// ---- The texts of the connection's boxes, in one place -----------------------------------------

QString CTarvexDlg::PortFacts() const {
    const QString port = QStringLiteral("COM%1").arg(m_nComPort);
    const QString device = m_serial.DevicePath();
    return device.isEmpty() ? port : QStringLiteral("%1 (%2)").arg(port, device);
}

QString CTarvexDlg::NoAnswerDetail() const {
    QString line = QStringLiteral("%1 baud, %2 data bits, %3, %4 stop bits")
                       .arg(m_nBaudRate)
                       .arg(m_nDataBits)
                       .arg(ParityWords(m_cParity))
                       .arg(m_nStopBits);
    // A network port's line is what its server said is in force, or the server's own business.
    if (const QString device = m_serial.DevicePath(); IsNetUrl(device)) {
        const QString note = CNetworkPorts::Instance().Note(device);
        const QString set = QStringLiteral("Network port, RFC 2217: ");
        line = note.startsWith(set) && note.size() > set.size() && note[set.size()].isDigit()
                   ? QStringLiteral("%1, as the serial server set it").arg(note.mid(set.size()))
                   : QStringLiteral("the line as the serial server's own configuration sets it");
    }
    return QStringLiteral("No switcher answered on %1 (%2).\n\n"
                          "Check that the cable is plugged in at both ends, that the switcher is "
                          "switched on, and that COM%3 is the port the switcher is connected to.")
        .arg(PortFacts(), line)
        .arg(m_nComPort);
}

QString CTarvexDlg::ConnectionLostDetail(const QString& port, const QString& reason,
                                         bool bTryAgain) const {
    const QString why = reason.isEmpty() ? QStringLiteral("the port reported a failure") : reason;
    const bool bNet = IsNetUrl(m_serial.DevicePath());
    // Headless, no one can click: it connects again by itself after any loss.
    const bool bAgain = bTryAgain || m_keeper.ConnectsAgainByItself();
    const QString next =
        bAgain ? bNet ? QStringLiteral("The panel connects again by itself when the server "
                                       "accepts again.")
                 : m_keeper.ConnectsAgainByItself()
                     ? QStringLiteral("The panel connects again by itself when the port is back.")
                     : QStringLiteral("The panel connects again by itself when the adapter is "
                                      "back.")
        : bNet ? QStringLiteral("Check the serial server and the network, then click Connect "
                                "again.")
               : QStringLiteral("Check the adapter and its cable, then click Connect again.");
    return QStringLiteral("%1 stopped working: %2.\n\n%3").arg(port, why, next);
}

void CTarvexDlg::ShowOpenFailed() {
    if (m_keeper.IsQuiet())
        return;
    const QString port = PortFacts();
    const QString reason = m_serial.LastOpenErrorText();
    QString detail;
    switch (m_serial.LastOpenError()) {
    case CSerialPort::EOpenError::PermissionDenied:
        detail = QStringLiteral("%1: %2.\n\nYour user may not use serial ports. Join the group "
                                "\"dialout\" with\n    sudo usermod -aG dialout $USER\nthen log "
                                "out and log in again.")
                     .arg(port, reason);
        break;
    case CSerialPort::EOpenError::Busy:
        detail = QStringLiteral("%1 is in use by another program (%2). Close that program, or "
                                "choose another port.")
                     .arg(port, reason);
        break;
    default:
        detail = reason.isEmpty() ? port : QStringLiteral("%1: %2").arg(port, reason);
        if (SNetUrl url;
            reason == ErrorText(ECONNREFUSED) && ParseNetUrl(m_serial.DevicePath(), &url, nullptr))
            detail +=
                QStringLiteral(".\n\nNothing accepts connections at %1 port %2. Is the serial "
                               "server running there, and is %2 the port it serves?")
                    .arg(url.sHost)
                    .arg(url.nPort);
        break;
    }
    DetailedMessageBox(QStringLiteral("Open COM failed!"), detail, AfxGetAppName(), MB_OK);
}
