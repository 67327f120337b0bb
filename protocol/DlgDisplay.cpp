// The display rules: how a value the switcher acknowledged or reported shows in the controls.
// Values outside a rule's range leave the controls as they are.
#include "app/ControlGroups.h"
#include "app/TarvexDlg.h"
#include "protocol/DlgProtocolState.h"

#include <array>

namespace {
// Sets the control of one-based choice n and clears the others of the group.
template <std::size_t N> void CheckOne(CTarvexDlg& dlg, const std::array<int, N>& group, int n) {
    for (std::size_t i = 0; i < N; ++i)
        dlg.Button(group[i]).SetCheck(static_cast<int>(i) + 1 == n ? BST_CHECKED : BST_UNCHECKED);
}
} // namespace

void CTarvexDlg::ShowInput(int n) {
    if (n >= 1 && n <= 4)
        CheckOne(*this, groups::kInputs, n);
}

void CTarvexDlg::ShowMultiView(int c) {
    if (c >= 0 && c <= 2)
        CheckOne(*this, groups::kMultiViews, c + 1);
}

void CTarvexDlg::ShowDisplayMode(int m) {
    if (m < 1 || m > 5)
        return;
    CheckOne(*this, groups::kModes, m);
    for (int id : groups::kPipGroup)
        EnableWindow(id, m == 2 ? TRUE : FALSE);
}

void CTarvexDlg::ShowPosition(int p) {
    if (p >= 1 && p <= 4)
        CheckOne(*this, groups::kPositions, p);
}

void CTarvexDlg::ShowBorder(int b) {
    if (b == 0x0F)
        Button(IDC_BORDER).SetCheck(BST_CHECKED);
    else if (b == 0xF0)
        Button(IDC_BORDER).SetCheck(BST_UNCHECKED);
}

void CTarvexDlg::ShowOsd(int s) {
    if (s != 0 && s != 1)
        return;
    CheckOsdRadios(s == 1);
    g_bOsdOn = s;
}

void CTarvexDlg::CheckOsdRadios(bool bOn) {
    // The one to set first: clearing the checked radio of a group alone may be refused.
    Button(bOn ? IDC_OSD_ON : IDC_OSD_OFF).SetCheck(BST_CHECKED);
    Button(bOn ? IDC_OSD_OFF : IDC_OSD_ON).SetCheck(BST_UNCHECKED);
}
