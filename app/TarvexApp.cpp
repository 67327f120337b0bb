#include "app/TarvexApp.h"

#include "app/TarvexDlg.h"
#include "platform/Settings.h"

CTarvexApp theApp;

BOOL CTarvexApp::InitInstance() {
    // The common controls and control containment of the Windows program have no counterpart
    // here: Qt's widgets need no initialising. The settings stand in for the registry key.
    {
        CTarvexDlg dlg;
        dlg.m_pSettings = &CSettings::Instance();
        (void)dlg.DoModal();
    } // the window's end stops the serial transport
    return FALSE;
}
