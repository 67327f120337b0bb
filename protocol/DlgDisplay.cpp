// The display rules: how a value the switcher acknowledged or reported shows in the controls.
// Values outside a rule's range leave the controls as they are.
#include "app/TarvexDlg.h"
#include "protocol/DlgProtocolState.h"

#include <array>

namespace {
constexpr std::array<int, 4> kInputs = {IDC_IN1, IDC_IN2, IDC_IN3, IDC_IN4};
constexpr std::array<int, 3> kMultiViews = {IDC_MULTI4, IDC_MULTI13, IDC_MULTI1};
constexpr std::array<int, 5> kModes = {IDC_MODE1, IDC_MODE2, IDC_MODE3, IDC_MODE4, IDC_MODE5};
constexpr std::array<int, 4> kPositions = {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4};
// The picture-in-picture group, enabled only while mode 2 is in force.
constexpr std::array<int, 8> kPipGroup = {IDC_PIP1,           IDC_PIP2,      IDC_PIP3,
                                          IDC_PIP4,           IDC_PIP_SIZE,  IDC_PIP_SIZE_SET,
                                          IDC_POSITION_LABEL, IDC_SIZE_LABEL};

// Sets the control of one-based choice n and clears the others of the group.
template <std::size_t N> void CheckOne(CTarvexDlg& dlg, const std::array<int, N>& group, int n) {
    for (std::size_t i = 0; i < N; ++i)
        dlg.Button(group[i]).SetCheck(static_cast<int>(i) + 1 == n ? BST_CHECKED : BST_UNCHECKED);
}
} // namespace

void CTarvexDlg::ShowInput(int n) {
    if (n >= 1 && n <= 4)
        CheckOne(*this, kInputs, n);
}

void CTarvexDlg::ShowMultiView(int c) {
    if (c >= 0 && c <= 2)
        CheckOne(*this, kMultiViews, c + 1);
}

void CTarvexDlg::ShowDisplayMode(int m) {
    if (m < 1 || m > 5)
        return;
    CheckOne(*this, kModes, m);
    for (int id : kPipGroup)
        EnableWindow(id, m == 2 ? TRUE : FALSE);
}

void CTarvexDlg::ShowPosition(int p) {
    if (p >= 1 && p <= 4)
        CheckOne(*this, kPositions, p);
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
