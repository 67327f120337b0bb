// The state chain: each report of the switcher moves its controls and asks for the next piece
// of state, border, resolution, input, mode, [position, size,] device, version. Queries start no
// timer and leave the send gate alone; the gate column of the dispatch table does the rest.
#include "app/TarvexDlg.h"
#include "protocol/DlgProtocolState.h"

#include <utility>

void CTarvexDlg::SendQuery(EQuery query) {
    const SQueryFrame& q = QueryFrame(query);
    PrepareCommand(q.group, q.command);
    g_txFrame[4] = q.byte4;
    g_txFrame[10] = q.byte10;
    g_txFrame[11] = q.byte11;
    SendFrame(g_txFrame, kCommandLength);
    // The chain has no time-out of its own; a query nothing answers is at least marked.
    if (query != EQuery::FactoryReset) {
        m_awaitedQuery = query;
        SetTimer(kQueryAnswerTimer, kRetryMs);
    }
}

void CTarvexDlg::OnBorderReport(const BYTE* pFrame) {
    ShowBorder(pFrame[4]);
    SendQuery(EQuery::Resolution);
}

void CTarvexDlg::OnResolutionReport(const BYTE* pFrame) {
    Combo(IDC_RES_LIST).SetCurSel(pFrame[4]);
    m_nResolutionConfirmed = pFrame[4];
    SendQuery(EQuery::Input);
}

void CTarvexDlg::OnInputReport(const BYTE* pFrame) {
    // This report only ever names the first two inputs.
    if (pFrame[6] == 1 || pFrame[6] == 2)
        ShowInput(pFrame[6]);
    SendQuery(EQuery::Mode);
}

void CTarvexDlg::OnModeReport(const BYTE* pFrame) {
    const int mode = pFrame[4];
    ShowDisplayMode(mode);
    if (mode == 2)
        SendQuery(EQuery::Position);
    else if (mode >= 1 && mode <= 5)
        SendQuery(EQuery::Device);
}

void CTarvexDlg::OnPositionReport(const BYTE* pFrame) {
    ShowPosition(pFrame[4]);
    SendQuery(EQuery::Size);
}

void CTarvexDlg::OnSizeReport(const BYTE* pFrame) {
    Combo(IDC_PIP_SIZE).SetCurSel(pFrame[4] - 1);
    SendQuery(EQuery::Device);
}

void CTarvexDlg::OnDeviceAnswer(const BYTE*) {
    SendQuery(EQuery::Version);
}

void CTarvexDlg::OnDeviceDescription(const BYTE* pFrame) {
    g_strDeviceInfo = QStringLiteral("Device: ") + g_strDeviceInfo + QLatin1Char(' ') +
                      QString::number(pFrame[4]) + QLatin1Char('x') + QString::number(pFrame[6]);
    SendQuery(EQuery::Version);
}

void CTarvexDlg::OnVersionReport(const BYTE* pFrame) {
    // The device part comes from the description, when there was one.
    m_deviceShown.device.reset();
    if (g_strDeviceInfo.startsWith(QStringLiteral("Device:")))
        m_deviceShown.device = g_strDeviceInfo.mid(7).trimmed();
    m_deviceShown.version =
        QString::number(pFrame[4]) + QLatin1Char('.') + QString::number(pFrame[6]);
    g_strDeviceInfo += QStringLiteral("     Version:") + QString::number(pFrame[4]) +
                       QLatin1Char('.') + QString::number(pFrame[6]);
    SetDlgItemText(IDC_DEVICE_LINE, g_strDeviceInfo);
    g_strDeviceInfo.clear();
    if (g_bAfterUpgrade == 1) {
        g_bAfterUpgrade = 0;
        SendQuery(EQuery::FactoryReset);
        SetTimer(kResetTimer, kResetFirstTryMs);
        // After a remote upgrade, the reset's fate is the control port's too: no box.
        if (std::exchange(m_bRemoteFollowUp, false) && m_pCommandObserver)
            m_pCommandObserver->AdoptCommand(kResetTimer);
    }
    g_bReady = 1;
}

void CTarvexDlg::OnFullStateReport(const BYTE* pFrame) {
    StopAwaitingAnswer();
    Combo(IDC_RES_LIST).SetCurSel(pFrame[4]);
    m_nResolutionConfirmed = pFrame[4];
    ShowMultiView(pFrame[6]);
    ShowInput(pFrame[5]);
    Slider(IDC_CONTRAST).SetPos(pFrame[7]);
    Slider(IDC_BRIGHTNESS).SetPos(pFrame[8]);
    Slider(IDC_COLOR).SetPos(pFrame[9]);
    Slider(IDC_SHARPNESS).SetPos(pFrame[10]);
    m_nContrast = pFrame[7];
    m_nBrightness = pFrame[8];
    m_nColor = pFrame[9];
    m_nSharpness = pFrame[10];
    ShowOsd(pFrame[11]);
    SendQuery(EQuery::Border);
}
