#include "app/TarvexApp.h"

#include "app/TarvexDlg.h"

CTarvexApp theApp;

BOOL CTarvexApp::InitInstance() {
    // The common controls, control containment and the registry key of the Windows program have
    // no counterpart here: Qt's widgets need no initialising and nothing is stored.
    {
        CTarvexDlg dlg;
        dlg.m_traffic.SetLog(m_pTrafficLog);
        (void)dlg.DoModal();
    } // the window's end stops the serial transport
    return FALSE;
}
