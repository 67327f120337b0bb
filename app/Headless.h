// The panel without a screen: the same window and engine on the offscreen platform, connected
// to one given port whenever that port is there, driven through the control port.
#pragma once

#include "serial/ConnectionKeeper.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <utility>

class CTarvexDlg;

// "COM<n>" or a device path (a /dev/serial/by-id link works: it names the same adapter
// wherever it shows up). False with the reason when it is neither.
bool ParseHeadlessPort(const QString& address, int* pnCom, QString* pDevice, QString* error);

class CHeadlessPort : public QObject {
public:
    // Starts watching once the event loop runs (the window exists by then).
    CHeadlessPort(CTarvexDlg& dlg, int nCom, QString device);
    ~CHeadlessPort() override;

    // The wanted port's entry in the list now and its COM number; {-1, 0} when it is not there.
    std::pair<int, int> Listed() const;
    // One look: connects through the Connect button when disconnected and the port is listed.
    void Tick();

    static constexpr int kTickMs = 500;
    static constexpr int kRetryMs = CConnectionKeeper::kRetryMs;

private:
    QString OpenPort() const;
    // Why the device path is not in the list although it exists; empty when it is missing or
    // will be listed at the next scan.
    QString WhyNotUsed() const;

    CTarvexDlg& m_dlg;
    int m_nCom = 0;
    QString m_device;
    QTimer m_timer;
    bool m_bWasConnected = false;
    bool m_bSaidWaiting = false;
    bool m_bSaidHeld = false;
    QString m_saidWhy; // the last reason logged for a device path not used
};
