// The main window's routing table, in table order: the first row that matches a message handles it.
#include "app/TarvexDlg.h"

namespace {
using D = CTarvexDlg;

// The table's one hand-written adapter: OnQueryDragIcon takes no arguments and its icon handle
// must travel back as the message's result, so the handle is returned as the LRESULT. The message
// parameter stays unnamed because nothing in it is needed.
LRESULT QueryDragIcon(CDialog& d, const SMsg&) {
    // The downcast is unchecked. It holds because these rows are handed out only by CTarvexDlg's
    // own GetMessageMap; using this row for another dialog class would be undefined behaviour.
    return static_cast<D&>(d).OnQueryDragIcon();
}

// clang-format off
const std::vector<SRoute> kRoutes = {
    {WM_SYSCOMMAND, 0, {}, "OnSysCommand", &RouteSysCommand<D, &D::OnSysCommand>},
    {WM_PAINT, 0, {}, "OnPaint", &RouteVoid<D, &D::OnPaint>},
    {WM_QUERYDRAGICON, 0, {}, "OnQueryDragIcon", &QueryDragIcon},
    {WM_TIMER, 0, {}, "OnTimer", &RouteTimer<D, &D::OnTimer>},
    {WM_COMMAND, BN_CLICKED, {IDC_CONNECT}, "OnBnClickedConnect",
     &RouteVoid<D, &D::OnBnClickedConnect>},
    {WM_SERIAL_BYTE, 0, {}, "OnSerialByte", &RouteMsg<D, &D::OnSerialByte>},
    {WM_SERIAL_FAILED, 0, {}, "OnSerialFailed", &RouteMsg<D, &D::OnSerialFailed>},
    {WM_NOTIFY, NM_CUSTOMDRAW, {IDC_CONTRAST, IDC_BRIGHTNESS}, "OnNMCustomdrawSlider",
     &RouteNotify<D, &D::OnNMCustomdrawSlider>},
    {WM_NOTIFY, NM_RELEASEDCAPTURE, {IDC_CONTRAST}, "OnNMReleasedcaptureSlider",
     &RouteNotify<D, &D::OnNMReleasedcaptureSlider>},
    {WM_NOTIFY, NM_CUSTOMDRAW, {IDC_COLOR, IDC_SHARPNESS}, "OnNMCustomdrawSlider",
     &RouteNotify<D, &D::OnNMCustomdrawSlider>},
    {WM_NOTIFY, NM_RELEASEDCAPTURE, {IDC_BRIGHTNESS, IDC_COLOR, IDC_SHARPNESS},
     "OnNMReleasedcaptureSlider", &RouteNotify<D, &D::OnNMReleasedcaptureSlider>},
    {WM_COMMAND, BN_CLICKED, {IDC_MULTI13, IDC_MULTI1, IDC_MULTI4}, "OnBnClickedMultiView",
     &RouteId<D, &D::OnBnClickedMultiView>},
    {WM_COMMAND, BN_CLICKED, {IDC_RES_SET}, "OnBnClickedResolutionSet",
     &RouteVoid<D, &D::OnBnClickedResolutionSet>},
    {WM_COMMAND, BN_CLICKED, {IDC_IN1, IDC_IN2, IDC_IN3, IDC_IN4}, "OnBnClickedInput",
     &RouteId<D, &D::OnBnClickedInput>},
    {WM_COMMAND, CBN_SELENDOK, {IDC_RES_LIST}, "OnCbnSelendokResolution",
     &RouteVoid<D, &D::OnCbnSelendokResolution>},
    {WM_COMMAND, CBN_DROPDOWN, {IDC_RES_LIST}, "OnCbnDropdownResolution",
     &RouteVoid<D, &D::OnCbnDropdownResolution>},
    {WM_NOTIFY, TRBN_THUMBPOSCHANGING, {IDC_CONTRAST}, "OnTRBNThumbPosChangingContrast",
     &RouteNotify<D, &D::OnTRBNThumbPosChangingContrast>},
    {WM_COMMAND, BN_CLICKED, {IDC_OPEN_FILE}, "OnBnClickedOpenFile",
     &RouteVoid<D, &D::OnBnClickedOpenFile>},
    {WM_COMMAND, BN_CLICKED, {IDC_UPGRADE}, "OnBnClickedUpgrade",
     &RouteVoid<D, &D::OnBnClickedUpgrade>},
    {WM_COMMAND, BN_CLICKED, {IDC_RESET}, "OnBnClickedReset", &RouteVoid<D, &D::OnBnClickedReset>},
    {WM_COMMAND, BN_CLICKED, {IDC_LAMP}, "OnStnClickedLamp", &RouteVoid<D, &D::OnStnClickedLamp>},
    {WM_COMMAND, BN_CLICKED, {IDC_OSD_OFF, IDC_OSD_ON}, "OnBnClickedOsd",
     &RouteId<D, &D::OnBnClickedOsd>},
    {WM_COMMAND, CBN_SELCHANGE, {IDC_RES_LIST}, "OnCbnSelchangeResolution",
     &RouteVoid<D, &D::OnCbnSelchangeResolution>},
    {WM_COMMAND, BN_CLICKED, {IDC_BORDER}, "OnBnClickedBorder",
     &RouteVoid<D, &D::OnBnClickedBorder>},
    {WM_COMMAND, BN_CLICKED, {IDC_MODE1, IDC_MODE2, IDC_MODE3, IDC_MODE4}, "OnBnClickedMode",
     &RouteId<D, &D::OnBnClickedMode>},
    {WM_COMMAND, BN_CLICKED, {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4}, "OnBnClickedPipPosition",
     &RouteId<D, &D::OnBnClickedPipPosition>},
    {WM_COMMAND, CBN_SELENDOK, {IDC_PIP_SIZE}, "OnCbnSelendokPipSize",
     &RouteVoid<D, &D::OnCbnSelendokPipSize>},
    {WM_COMMAND, BN_CLICKED, {IDC_PIP_SIZE_SET}, "OnBnClickedPipSizeSet",
     &RouteVoid<D, &D::OnBnClickedPipSizeSet>},
    {WM_COMMAND, BN_CLICKED, {IDC_MODE5}, "OnBnClickedMode", &RouteId<D, &D::OnBnClickedMode>},
};
// clang-format on
} // namespace

// Gives the dispatcher the rows to search from the top. No two rows share the same message, code
// and control, so a handler may be spread over several: a click on IDC_MODE5 passes the row for
// IDC_MODE1 to IDC_MODE4 and is taken by the last row, yet both lead to OnBnClickedMode.
// IDC_RES_LIST has three rows, told apart by their codes. A new row that overlaps an earlier one
// would never be reached for the shared controls.
const std::vector<SRoute>& CTarvexDlg::GetMessageMap() const {
    // The reference stays valid until the program's static objects are destroyed, and every window
    // of this class shares the one table. That works because the rows are constant and name member
    // functions, not a particular window.
    return kRoutes;
}
