/*
 * Builds the About box from its dialog template; CDialog does the rest.
 */
#include "app/AboutDlg.h"

CAboutDlg::CAboutDlg(CDialog* pParent, SPlatformHosts hosts)
    : CDialog(AboutDialogTemplate(), std::move(hosts), pParent) {}

void CAboutDlg::DoDataExchange() {
    CDialog::DoDataExchange();
}
