#include "app/TarvexApp.h"

#include "app/CloseOnSignals.h"
#include "app/Headless.h"
#include "app/TarvexDlg.h"
#include "platform/Hosts.h"
#include "platform/Settings.h"
#include "remote/ControlServer.h"
#include "remote/MqttConfig.h"
#include "serial/PortEnum.h"

#include <cstdio>
#include <memory>

CTarvexApp theApp;

BOOL CTarvexApp::InitInstance() {
    // The common controls and control containment of the Windows program have no counterpart
    // here: Qt's widgets need no initialising. The settings stand in for the registry key.
    {
        // Without a screen a box would wait for no one: it is logged and answered at once.
        CTarvexDlg dlg(
            m_bHeadless ? SPlatformHosts{nullptr, MakeLogMessageBoxHost(), MakeNoFileDialogHost()}
                        : SPlatformHosts{});
        dlg.m_bTraceUnseen = m_bHeadless;
        dlg.m_traffic.SetLog(m_pTrafficLog);
        if (!m_strListen.isEmpty()) {
            QString error;
            if (!dlg.StartControlPort(m_strListen, m_tokenSalt, m_tokenHash, &error)) {
                std::fprintf(stderr, "tarvex: %s\n", qPrintable(error));
                m_nExitCode = 1;
                return FALSE;
            }
            std::fprintf(stderr, "tarvex: control port on %s:%u\n",
                         qPrintable(dlg.m_pControlServer->Address().toString()),
                         static_cast<unsigned>(dlg.m_pControlServer->Port()));
        }
        std::unique_ptr<CHeadlessPort> headless;
        int nHeadlessCom = 0;
        if (m_bHeadless) {
            int nCom = 0;
            QString device, error;
            if (!ParseHeadlessPort(m_strPort, &nCom, &device, &error)) {
                std::fprintf(stderr, "tarvex: %s\n", qPrintable(error));
                m_nExitCode = 2;
                return FALSE;
            }
            headless = std::make_unique<CHeadlessPort>(dlg, nCom, device);
            nHeadlessCom = nCom > 0 ? nCom : ComNumberForDevice(device);
        }
        if (m_pMqtt) {
            dlg.m_pendingMqtt = std::make_unique<SMqttConfig>(*m_pMqtt);
            m_pMqtt->password.fill('\0');
            // A headless panel is named by the port it is for.
            if (dlg.m_pendingMqtt->id.isEmpty() && m_bHeadless)
                dlg.m_pendingMqtt->id = DefaultMqttId(nHeadlessCom);
        }
        dlg.m_pSettings = &CSettings::Instance();
        // The presets file's first read waits (3 s at most) here, before the window exists, as
        // the settings' does; made on first use, it would hold a running window.
        (void)dlg.Presets();
        dlg.m_nSelectAtStart = m_nSelectPort;
        if (m_pSignals != nullptr) {
            m_pSignals->HoldWhile(
                [&dlg] { return dlg.IsUpgradeUnderWay(); },
                [&dlg] {
                    const auto [nBlock, nBlocks] = dlg.UpgradeBlock();
                    return nBlock == 0 ? QStringLiteral("before the first block")
                                       : QStringLiteral("block %1 of %2").arg(nBlock).arg(nBlocks);
                });
            dlg.m_onTransferEnded = [p = m_pSignals] { p->TransferEnded(); };
        }
        (void)dlg.DoModal();
        if (m_pSignals != nullptr)
            m_pSignals->HoldWhile({}, {});
    } // the window's end stops the serial transport
    return FALSE;
}
