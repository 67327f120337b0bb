#include "app/AboutDlg.h"

CAboutDlg::CAboutDlg(SPlatformHosts hosts) : CDialog(AboutDialogTemplate(), std::move(hosts)) {}

void CAboutDlg::DoDataExchange() {
    CDialog::DoDataExchange();
}
