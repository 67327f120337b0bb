// The device command handlers. Every one runs the same sequence: port test, gate test, close the
// gate, build the frame from its table, send it, then either wait for the acknowledgement under
// the first-try timer or, for commands without a retry pair, reopen the gate at once.
#include "app/TarvexDlg.h"
#include "controls/CommandTables.h"
#include "protocol/DlgProtocolState.h"

#include <algorithm>

namespace {

// The platform toggles push-like buttons and check boxes before the handler runs; the switcher's
// acknowledgement is what may change them, so the click is taken back first, whatever follows.
void UndoClick(const CButton& button) {
    button.SetCheck(button.GetCheck() ? BST_UNCHECKED : BST_CHECKED);
}

// `admitted` runs once the gate is closed: it stores the control's choice and returns the frame.
template <class Admitted>
void RunCommand(CTarvexDlg& dlg, UINT_PTR nFirstTry, UINT nInterval, Admitted admitted) {
    if (!g_bPortOpen) {
        dlg.NoPortBox();
        return;
    }
    if (!g_bReady)
        return; // another command awaits its reply
    g_bReady = 0;
    const FrameBody body = admitted();
    dlg.PrepareCommand(body[0], body[1]);
    std::copy(body.begin() + 2, body.end(), g_txFrame + 4);
    dlg.SendFrame(g_txFrame, kCommandLength);
    if (nFirstTry != 0) {
        dlg.SetTimer(nFirstTry, nInterval);
        // The wait after Connect guards its own query only; this command's pair takes over.
        dlg.StopAwaitingAnswer();
    } else
        g_bReady = 1;
}

void RunRow(CTarvexDlg& dlg, const SCommandRow& row) {
    RunCommand(dlg, row.nFirstTry, row.nInterval, [&row] { return row.body; });
}

} // namespace

void CTarvexDlg::NoPortBox() {
    DetailedMessageBox(QStringLiteral("Open COM failed!"),
                       QStringLiteral("No port is connected. Choose the switcher's port in the "
                                      "list and press \"Connect\" first."),
                       AfxGetAppName(), MB_OK);
}

void CTarvexDlg::OnBnClickedInput(UINT nId) {
    const SCommandRow* row = FindCommand(kInputCommands, static_cast<int>(nId));
    if (!row)
        return;
    UndoClick(Button(row->nId));
    RunCommand(*this, row->nFirstTry, row->nInterval, [this, row] {
        m_nInput = row->body[4 - 2];
        return row->body;
    });
}

void CTarvexDlg::OnBnClickedMultiView(UINT nId) {
    const SCommandRow* row = FindCommand(kMultiViewCommands, static_cast<int>(nId));
    if (!row)
        return;
    UndoClick(Button(row->nId));
    RunCommand(*this, row->nFirstTry, row->nInterval, [this, row] {
        m_nMultiView = row->body[4 - 2];
        return row->body;
    });
}

void CTarvexDlg::OnBnClickedResolutionSet() {
    const SValueCommandRow& row = kResolutionCommand;
    RunCommand(*this, row.nFirstTry, row.nInterval, [this, &row] {
        // Nothing selected (-1) goes out as 0xFF, as the switcher has always been sent it.
        m_nResolutionSel = static_cast<BYTE>(Combo(IDC_RES_LIST).GetCurSel());
        m_nResolutionPending = m_nResolutionSel;
        return ValueBody(row, m_nResolutionSel);
    });
}

void CTarvexDlg::OnNMCustomdrawSlider(NMHDR* pNMHDR, LRESULT* pResult) {
    *pResult = 0;
    if (const SAdjustmentRow* row = FindAdjustment(pNMHDR->idFrom))
        SetDlgItemText(row->nNumberBox, QString::number(Slider(row->nSlider).GetPos()));
}

void CTarvexDlg::OnNMReleasedcaptureSlider(NMHDR* pNMHDR, LRESULT* /*pResult*/) {
    const SAdjustmentRow* row = FindAdjustment(pNMHDR->idFrom);
    if (!row)
        return;
    const CSliderCtrl slider =
        row->nSlider == IDC_CONTRAST ? m_sliderContrast : Slider(row->nSlider);
    const BYTE position = static_cast<BYTE>(slider.GetPos());
    SetDlgItemText(row->nNumberBox, QString::number(position));
    // Every release sends, moved or not; byte 8 tells the switcher what it last confirmed.
    RunCommand(*this, row->nFirstTry, row->nInterval, [this, row, position] {
        return AdjustmentBody(*row, position, static_cast<BYTE>(this->*(row->pConfirmed)));
    });
}

void CTarvexDlg::OnTRBNThumbPosChangingContrast(NMHDR* /*pNMHDR*/, LRESULT* pResult) {
    *pResult = 0;
}

void CTarvexDlg::OnBnClickedMode(UINT nId) {
    const SCommandRow* row = FindCommand(kModeCommands, static_cast<int>(nId));
    if (!row)
        return;
    UndoClick(Button(row->nId));
    RunRow(*this, *row);
}

void CTarvexDlg::OnBnClickedPipPosition(UINT nId) {
    const SCommandRow* row = FindCommand(kPipPositionCommands, static_cast<int>(nId));
    if (!row)
        return;
    UndoClick(Button(row->nId));
    RunRow(*this, *row);
}

void CTarvexDlg::OnBnClickedPipSizeSet() {
    const SValueCommandRow& row = kPipSizeCommand;
    RunCommand(*this, row.nFirstTry, row.nInterval, [this, &row] {
        // Sizes are numbered from 1; nothing selected wraps to 0.
        m_nPipSize = static_cast<BYTE>(static_cast<BYTE>(Combo(IDC_PIP_SIZE).GetCurSel()) + 1);
        return ValueBody(row, m_nPipSize);
    });
}

void CTarvexDlg::OnBnClickedOsd(UINT nId) {
    const SCommandRow* row = FindCommand(kOsdCommands, static_cast<int>(nId));
    if (!row)
        return;
    // Unlike the buttons, the radio pair keeps the click's state when nothing is sent.
    RunCommand(*this, row->nFirstTry, row->nInterval, [this, row] {
        CheckOsdRadios(g_bOsdOn == 1);
        return row->body;
    });
}

void CTarvexDlg::OnBnClickedBorder() {
    const CButton box = Button(IDC_BORDER);
    const int nAfterClick = box.GetCheck();
    UndoClick(box);
    const SCommandRow& row = kBorderCommands[nAfterClick ? 1 : 0];
    RunRow(*this, row);
}

void CTarvexDlg::OnBnClickedReset() {
    RunRow(*this, kResetCommand);
}
