// The main window's routing table, in table order: the first row that matches a message handles it.
#include "app/TarvexDlg.h"

namespace {
using D = CTarvexDlg;

LRESULT QueryDragIcon(CDialog& d, const SMsg&) {
    return static_cast<D&>(d).OnQueryDragIcon();
}

const std::vector<SRoute> kRoutes = {
    {WM_SYSCOMMAND, 0, {}, "OnSysCommand", &RouteSysCommand<D, &D::OnSysCommand>},
    {WM_PAINT, 0, {}, "OnPaint", &RouteVoid<D, &D::OnPaint>},
    {WM_QUERYDRAGICON, 0, {}, "OnQueryDragIcon", &QueryDragIcon},
    {WM_TIMER, 0, {}, "OnTimer", &RouteTimer<D, &D::OnTimer>},
    {WM_COMMAND, BN_CLICKED, {1002}, "OnBnClickedConnect", &RouteVoid<D, &D::OnBnClickedConnect>},
    {WM_SERIAL_BYTE, 0, {}, "OnSerialByte", &RouteMsg<D, &D::OnSerialByte>},
    {WM_SERIAL_FAILED, 0, {}, "OnSerialFailed", &RouteMsg<D, &D::OnSerialFailed>},
    {WM_NOTIFY, NM_CUSTOMDRAW, {1013, 1015}, "OnNMCustomdrawSlider",
     &RouteNotify<D, &D::OnNMCustomdrawSlider>},
    {WM_NOTIFY, NM_RELEASEDCAPTURE, {1013}, "OnNMReleasedcaptureSlider",
     &RouteNotify<D, &D::OnNMReleasedcaptureSlider>},
    {WM_NOTIFY, NM_CUSTOMDRAW, {1021, 1022}, "OnNMCustomdrawSlider",
     &RouteNotify<D, &D::OnNMCustomdrawSlider>},
    {WM_NOTIFY, NM_RELEASEDCAPTURE, {1015, 1021, 1022}, "OnNMReleasedcaptureSlider",
     &RouteNotify<D, &D::OnNMReleasedcaptureSlider>},
    {WM_COMMAND, BN_CLICKED, {1012, 1027, 1009}, "OnBnClickedMultiView",
     &RouteId<D, &D::OnBnClickedMultiView>},
    {WM_COMMAND, BN_CLICKED, {1010}, "OnBnClickedResolutionSet",
     &RouteVoid<D, &D::OnBnClickedResolutionSet>},
    {WM_COMMAND, BN_CLICKED, {1005, 1006, 1007, 1008}, "OnBnClickedInput",
     &RouteId<D, &D::OnBnClickedInput>},
    {WM_COMMAND, CBN_SELENDOK, {1029}, "OnCbnSelendokResolution",
     &RouteVoid<D, &D::OnCbnSelendokResolution>},
    {WM_COMMAND, CBN_DROPDOWN, {1029}, "OnCbnDropdownResolution",
     &RouteVoid<D, &D::OnCbnDropdownResolution>},
    {WM_NOTIFY, TRBN_THUMBPOSCHANGING, {1013}, "OnTRBNThumbPosChangingContrast",
     &RouteNotify<D, &D::OnTRBNThumbPosChangingContrast>},
    {WM_COMMAND, BN_CLICKED, {1033}, "OnBnClickedOpenFile", &RouteVoid<D, &D::OnBnClickedOpenFile>},
    {WM_COMMAND, BN_CLICKED, {1035}, "OnBnClickedUpgrade", &RouteVoid<D, &D::OnBnClickedUpgrade>},
    {WM_COMMAND, BN_CLICKED, {1036}, "OnBnClickedReset", &RouteVoid<D, &D::OnBnClickedReset>},
    {WM_COMMAND, BN_CLICKED, {1003}, "OnStnClickedLamp", &RouteVoid<D, &D::OnStnClickedLamp>},
    {WM_COMMAND, BN_CLICKED, {1039, 1038}, "OnBnClickedOsd", &RouteId<D, &D::OnBnClickedOsd>},
    {WM_COMMAND, CBN_SELCHANGE, {1029}, "OnCbnSelchangeResolution",
     &RouteVoid<D, &D::OnCbnSelchangeResolution>},
    {WM_COMMAND, BN_CLICKED, {1049}, "OnBnClickedBorder", &RouteVoid<D, &D::OnBnClickedBorder>},
    {WM_COMMAND, BN_CLICKED, {1011, 1025, 1026, 1030}, "OnBnClickedMode",
     &RouteId<D, &D::OnBnClickedMode>},
    {WM_COMMAND, BN_CLICKED, {1040, 1052, 1053, 1054}, "OnBnClickedPipPosition",
     &RouteId<D, &D::OnBnClickedPipPosition>},
    {WM_COMMAND, CBN_SELENDOK, {1055}, "OnCbnSelendokPipSize",
     &RouteVoid<D, &D::OnCbnSelendokPipSize>},
    {WM_COMMAND, BN_CLICKED, {1056}, "OnBnClickedPipSizeSet",
     &RouteVoid<D, &D::OnBnClickedPipSizeSet>},
    {WM_COMMAND, BN_CLICKED, {1057}, "OnBnClickedMode", &RouteId<D, &D::OnBnClickedMode>},
};
} // namespace

const std::vector<SRoute>& CTarvexDlg::GetMessageMap() const {
    return kRoutes;
}
