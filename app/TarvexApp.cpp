#include "app/TarvexApp.h"

#include "app/TarvexDlg.h"
#include "platform/Settings.h"

#include <cstdio>

CTarvexApp theApp;

BOOL CTarvexApp::InitInstance() {
    // The common controls and control containment of the Windows program have no counterpart
    // here: Qt's widgets need no initialising. The settings stand in for the registry key.
    {
        CTarvexDlg dlg;
        dlg.m_traffic.SetLog(m_pTrafficLog);
        if (!m_strListen.isEmpty()) {
            QString error;
            if (!dlg.StartControlPort(m_strListen, m_tokenSalt, m_tokenHash, &error)) {
                std::fprintf(stderr, "tarvex: %s\n", qPrintable(error));
                m_nExitCode = 1;
                return FALSE;
            }
        }
        dlg.m_pSettings = &CSettings::Instance();
        (void)dlg.DoModal();
    } // the window's end stops the serial transport
    return FALSE;
}
