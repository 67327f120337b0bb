// The main window: its members, its handlers and the operations its parts share. The member
// functions are defined in the folder that owns their behaviour (app/, serial/, protocol/,
// controls/, upgrade/).
#pragma once

#include "app/CommandObserver.h"
#include "app/TrafficRecorder.h"
#include "platform/Dialog.h"
#include "platform/Win.h"
#include "protocol/Frame.h"
#include "protocol/ReplyDispatch.h"
#include "protocol/TimerIds.h"
#include "serial/ConnectionKeeper.h"
#include "serial/NetworkPortsWindow.h"
#include "serial/PortEnum.h"
#include "serial/SerialPort.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <vector>

class CCommandEngine;
class CControlServer;
class CMqttBridge;
struct SMqttConfig;
class CPresets;
class CPresetsWindow;
class CSwitcherWindow;
struct SRequester;
class CSettings;
class CBoxTracker;

class CTarvexDlg : public CDialog {
public:
    explicit CTarvexDlg(SPlatformHosts hosts = {});
    ~CTarvexDlg() override;

    const std::vector<SRoute>& GetMessageMap() const override;
    void DoDataExchange() override;
    BOOL OnInitDialog() override;
    void NameForAssistiveTechnology();

    // ---- app/: start-up, system menu, painting --------------------------------------------
    void OnSysCommand(UINT nID, LPARAM lParam);
    // Enter, Esc and the close box: during an upgrade they ask first.
    void OnOK() override;
    void OnCancel() override;
    bool MayQuit();
    bool m_bAskingToQuit = false;
    // Every ending of a transfer, before its box: an open quit question closes as No, then the
    // hook (the program's signal handling waits for it).
    void OnTransferEnded();
    std::function<void()> m_onTransferEnded;
    void OnPaint();
    // After each routed message: whatever the window shows may have changed.
    void OnRouted() override;
    HICON OnQueryDragIcon();
    // Controls whose notifications are routed to a handler that does nothing.
    void OnCbnSelendokResolution() {}
    void OnCbnDropdownResolution() {}
    void OnCbnSelchangeResolution() {}
    void OnStnClickedLamp() {}
    void OnCbnSelendokPipSize() {}

    // ---- app/: trace panes ------------------------------------------------------------------
    void TraceTransmit(const BYTE* pBytes, UINT nCount);
    void TraceReceive(const BYTE* pFrame);
    // A reply's trace line waits until the reply has been handled, so that the frame the reply
    // sends on (the next firmware block) leaves before the pane's layout work. A box that opens
    // meanwhile shows it first.
    std::optional<std::array<BYTE, kCommandLength>> m_heldRxTrace;
    void FlushHeldRxTrace();
    void BeforeModal() override { FlushHeldRxTrace(); }
    // A panel without a screen: nobody can see the panes, so their text is never made.
    bool m_bTraceUnseen = false;

    // ---- app/: the traffic window and log ------------------------------------------------------
    // Every frame both ways, the dropped bytes, resends and time-outs (app/Traffic.cpp).
    CTrafficRecorder m_traffic;
    std::unique_ptr<CTrafficWindow> m_pTrafficWindow; // made when first shown
    void InitTraffic();
    void ShowTraffic();

    // ---- serial/: port list, connect, disconnect, port lost -----------------------------------
    void OnBnClickedConnect();
    LRESULT OnSerialFailed(WPARAM wParam, LPARAM lParam);
    // The port scan behind the list (ListSerialPorts's shape); tests put their own results here.
    std::function<bool(CSerInfoArray&, QString* error)> m_portScanner;
    // A failing scan is logged once, and again only after a scan has succeeded in between.
    bool m_bPortScanFailing = false;
    // "Open COM failed!" with the reason the transport found.
    void ShowOpenFailed();
    // Where remembered choices go (the last port, "Reconnect automatically"); none: nothing is
    // remembered. Set before Create.
    CSettings* m_pSettings = nullptr;
    // The context menu's item and what the settings say, read at start-up.
    void InitConnectionOptions();
    // After a lost port, connect again by itself when the same adapter comes back. The menu item
    // remembers the choice; this call alone does not.
    void SetReconnectAutomatically(bool bOn);
    bool m_bReconnectAutomatically = false;
    // "Network ports..." in the context menu and its window (serial/NetworkPortsWindow.cpp).
    void ShowNetworkPorts();
    std::unique_ptr<CNetworkPortsWindow> m_pNetworkPorts; // made when first shown
    // One port of the last scan, by its identity (SSerInfo::sIdentity).
    struct SScannedPort {
        BYTE nCom;
        QString sIdentity;
        bool bDenied;
        QString sOpenPath;
        QString sDescription;
    };
    std::vector<SScannedPort> m_scannedPorts;
    // The identity of port `nCom` in the last scan; empty when it was not there.
    QString IdentityOfPort(int nCom) const;
    // Selected at start over the remembered port, when listed (the command line's --select).
    int m_nSelectAtStart = 0;
    int m_nSelectedAfterRefresh = -1; // COM number selected when the last refresh ended
    // The wanted port, and connecting again without a click: the lost port, the hold, the pace,
    // the server probe.
    CConnectionKeeper m_keeper;
    // Timers 5009/5010 run until the switcher's first frame.
    bool m_bAwaitingAnswer = false;
    void StopAwaitingAnswer();
    // The facts the connection's boxes add to their main text.
    // The port in the operator's words: "COM200 (/dev/pts/3)", or "COM200" without a device.
    QString PortFacts() const;
    QString NoAnswerDetail() const;
    QString ConnectionLostDetail(const QString& port, const QString& reason, bool bTryAgain) const;

    // ---- protocol/: send path, framing, timers, dispatch, state chain ---------------------
    void PrepareCommand(BYTE nGroup, BYTE nCommand);
    void SendFrame(BYTE* pFrame, UINT nLength);
    // Test and benchmark hook: sees every frame SendFrame hands over, after its checksum.
    std::function<void(const BYTE*, UINT)> m_sendObserver;
    LRESULT OnSerialByte(WPARAM wParam, LPARAM lParam);
    void OnTimer(UINT_PTR nIDEvent);
    void HandleReply(const BYTE* pFrame);
    // Display rules
    void ShowInput(int n);
    void ShowMultiView(int c);
    void ShowDisplayMode(int m);
    void ShowPosition(int p);
    void ShowBorder(int b);
    void ShowOsd(int s);
    // Sets one on-screen-display radio and clears the other.
    void CheckOsdRadios(bool bOn);
    // Shows the time-out box of the command that first-try timer guards, with the command in
    // words and the port; the gate opens when it is dismissed.
    void TimeOutBox(UINT_PTR nFirstTry);
    // "Open COM failed!" from a command handler: no port is connected.
    void NoPortBox();
    // Steps of the state chain, called by HandleReply with the report (protocol/DlgStateSync.cpp).
    void OnBorderReport(const BYTE* pFrame);
    void OnResolutionReport(const BYTE* pFrame);
    void OnInputReport(const BYTE* pFrame);
    void OnModeReport(const BYTE* pFrame);
    void OnPositionReport(const BYTE* pFrame);
    void OnSizeReport(const BYTE* pFrame);
    void OnDeviceAnswer(const BYTE* pFrame);
    void OnDeviceDescription(const BYTE* pFrame);
    void OnVersionReport(const BYTE* pFrame);
    void OnFullStateReport(const BYTE* pFrame);
    // Builds a frame the reply handling sends by itself in g_txFrame and sends it; no timer.
    void SendQuery(EQuery query);

    // ---- controls/: device command handlers ---------------------------------------------------
    void OnBnClickedInput(UINT nId);
    void OnBnClickedMultiView(UINT nId);
    void OnBnClickedResolutionSet();
    void OnNMCustomdrawSlider(NMHDR* pNMHDR, LRESULT* pResult);
    void OnNMReleasedcaptureSlider(NMHDR* pNMHDR, LRESULT* pResult);
    void OnTRBNThumbPosChangingContrast(NMHDR* pNMHDR, LRESULT* pResult);
    void OnBnClickedMode(UINT nId);
    void OnBnClickedPipPosition(UINT nId);
    void OnBnClickedPipSizeSet();
    void OnBnClickedOsd(UINT nId);
    void OnBnClickedBorder();
    void OnBnClickedReset();

    // ---- upgrade/: firmware file and transfer ------------------------------------------------
    void OnBnClickedOpenFile();
    // Loads `path` as the firmware image, as Open does. False with the reason in *why; *bSilent
    // when Open shows no box for it (a file that cannot be opened at all).
    bool LoadFirmwareFile(const QString& path, QString* why, bool* bSilent);
    void OnBnClickedUpgrade();
    void OnUpgradeStartAck(const BYTE* pFrame);
    void OnReadyForData(const BYTE* pFrame);
    void OnBlockAck(const BYTE* pFrame);
    void OnBlockRepeat(const BYTE* pFrame);
    void OnUpgradeFailure(const BYTE* pFrame);
    void OnFinalBlockAck(const BYTE* pFrame);
    void EndUpgradeByTimeout(bool bResetOffset);
    // Disconnect or a lost port during a transfer: "Update failed!", the window unlocked.
    void EndUpgradeByLostLine(bool bPortLost);
    bool IsUpgradeUnderWay() const;
    // The block guard's first expiry resends the block, its second ends the transfer as a
    // time-out would.
    void OnBlockGuardTimer();
    void SendBlock();
    void EndTransfer();
    // Every ending of a transfer but its start's: `fate` (empty for success) to whoever started
    // it, the transfer over, its box or note, the controls back, the bar at 0; `bRestart`: the
    // next one starts at block 1. True when it was not a click's.
    bool FinishTransfer(const QString& fate, const QString& text, const QString& detail,
                        bool bRestart);
    void UnlockAfterUpgrade();
    enum class EUpgradePhase { Idle, Starting, Requesting, Sending };
    EUpgradePhase m_eUpgradePhase = EUpgradePhase::Idle;
    int m_nBlockGuardExpiries = 0;

    // ---- boxes: which are open, and what is said in place of a box --------------------------
    std::shared_ptr<CBoxTracker> m_pBoxes;
    // A box that is not shown (an action of the control port's): a log line and a traffic line.
    void NoteInsteadOfBox(const QString& text, const QString& detail, const QString& caption);
    // An information box ("Message!"); for an action the control port started, only its note.
    void InfoBox(bool bRemote, const QString& text, const QString& detail = QString());
    // Whether a switcher has answered on the open connection: not yet known, a frame of a known
    // kind came, or the wait after Connect ran out.
    enum class EAnswer { Unknown, Answered, Silent };
    EAnswer m_eSwitcherAnswer = EAnswer::Unknown;
    // The upgrade that just succeeded came from the control port: so does the reset after it.
    bool m_bRemoteFollowUp = false;
    // Called after each successful Connect (the headless panel logs the port it opened).
    std::function<void()> m_onConnected;
    // Connects made so far (the control port tells what it learnt on this connection).
    unsigned m_nConnection = 0;
    // What the device line shows, as the state chain learnt it on this connection.
    struct SDeviceShown {
        std::optional<QString> device; // "<w>x<h>", from the description
        std::optional<QString> version;
    };
    SDeviceShown m_deviceShown;
    // A command's retry pair or a transfer holds the send gate.
    bool CommandInFlight() const;
    // The state chain's query now waiting for its report, marked "[no answer]" after its retry
    // time.
    std::optional<EQuery> m_awaitedQuery;

    // ---- remote/: presets, kept with the settings (made on first use) ------------------------
    CPresets& Presets();
    std::unique_ptr<CPresets> m_pPresets;
    std::unique_ptr<CPresetsWindow> m_pPresetsWindow; // made when first shown
    // "Presets..." in the context menu, and Ctrl+1 to Ctrl+9 for the first nine.
    void AddPresetsMenu();
    void ShowPresets();

    // ---- remote/: the switcher window (remote/DlgSwitcher.cpp) -----------------------------
    // "Switcher..." in the context menu: every value the switcher reported and the controls the
    // template keeps out of sight, each a command line run through the command engine.
    void AddSwitcherMenu();
    void ShowSwitcher();
    std::unique_ptr<CSwitcherWindow> m_pSwitcherWindow; // made when first shown
    std::shared_ptr<SRequester> m_switcherWatcher;
    std::vector<std::shared_ptr<SRequester>> m_switcherCommands; // each until its fate

    // ---- remote/: the command engine and the control port (none until asked for) ------------
    // Told of fates and changes; the engine registers itself.
    ICommandObserver* m_pCommandObserver = nullptr;
    // Every remote client's commands run through it; made on first use.
    CCommandEngine& Engine();
    std::unique_ptr<CCommandEngine> m_pEngine;
    std::unique_ptr<CControlServer> m_pControlServer; // after the engine: it goes first
    // Opens the control port on "[ADDRESS:]PORT"; an empty token hash means none.
    bool StartControlPort(const QString& address, const QByteArray& tokenSalt,
                          const QByteArray& tokenHash, QString* error);
    // "Control port..." in the context menu, and the port it remembers, opened at start-up
    // unless the command line opened one.
    void AddControlPortMenu();
    void OnControlPortMenu();
    void StartRememberedControlPort();
    // ---- remote/: the MQTT bridge (none until asked for) ----------------------------------
    std::unique_ptr<CMqttBridge> m_pMqtt; // after the control port: it goes first
    // The command line's broker, started with the window (the port it names is known then).
    std::unique_ptr<SMqttConfig> m_pendingMqtt;
    // An empty id is taken from the port.
    bool StartMqtt(SMqttConfig config, QString* error);
    // "MQTT..." in the context menu, and the broker it remembers, used at start-up unless the
    // command line gave one.
    void AddMqttMenu();
    void OnMqttMenu();
    void StartMqttAtStart();
    // Where an upgrade under way stands: its block (from 1) and the number of blocks; 0, 0 when
    // none runs.
    std::pair<int, int> UpgradeBlock() const;

    // ---- members, in declaration order -------------------------------------------------------
    HICON m_hAppIcon = 0;
    CSerialPort m_serial;
    UINT m_nBaudRate = 115200;
    UINT m_nComPort = 0;
    char16_t m_cParity = u'N';
    UINT m_nDataBits = 8;
    UINT m_nStopBits = 2;
    DWORD m_dwCommEvents = EV_RXCHAR | EV_RXFLAG;
    HICON m_hIconDisconnected = 0;
    HICON m_hIconConnected = 0;
    // The twelve picture buttons, bound by DoDataExchange.
    CButton m_btnMultiView4, m_btnMultiView13, m_btnMultiView1;
    CButton m_btnMode1, m_btnMode2, m_btnMode3, m_btnMode4, m_btnMode5;
    CButton m_btnPip1, m_btnPip2, m_btnPip3, m_btnPip4;
    // Confirmed and pending device state. Before the switcher has confirmed anything the
    // resolution is "none selected" and the picture values are 0, what the controls show.
    std::int32_t m_nResolutionConfirmed = -1;
    std::int32_t m_nResolutionPending = -1;
    std::int32_t m_nContrast = 0;
    std::int32_t m_nBrightness = 0;
    std::int32_t m_nColor = 0;
    std::int32_t m_nSharpness = 0;
    CSliderCtrl m_sliderContrast;
    std::uint8_t m_nMultiView = 0;
    std::uint8_t m_nResolutionSel = 0;
    std::uint8_t m_nInput = 0;
    std::uint8_t m_nPipSize = 0;
};

// Control IDs of the main window.
enum : int {
    IDC_PORT_LIST = 1000,
    IDC_PORT_LABEL = 1001,
    IDC_CONNECT = 1002,
    IDC_LAMP = 1003,
    IDC_COM_GROUP = 1004,
    IDC_IN1 = 1005,
    IDC_IN2 = 1006,
    IDC_IN3 = 1007,
    IDC_IN4 = 1008,
    IDC_MULTI4 = 1009,
    IDC_RES_SET = 1010,
    IDC_MODE1 = 1011,
    IDC_MULTI13 = 1012,
    IDC_CONTRAST = 1013,
    IDC_CONTRAST_VAL = 1014,
    IDC_BRIGHTNESS = 1015,
    IDC_BRIGHTNESS_VAL = 1016,
    IDC_CONTRAST_LABEL = 1017,
    IDC_BRIGHTNESS_LABEL = 1018,
    IDC_COLOR_LABEL = 1019,
    IDC_SHARPNESS_LABEL = 1020,
    IDC_COLOR = 1021,
    IDC_SHARPNESS = 1022,
    IDC_COLOR_VAL = 1023,
    IDC_SHARPNESS_VAL = 1024,
    IDC_MODE2 = 1025,
    IDC_MODE3 = 1026,
    IDC_MULTI1 = 1027,
    IDC_RES_LABEL = 1028,
    IDC_RES_LIST = 1029,
    IDC_MODE4 = 1030,
    IDC_UPGRADE_GROUP = 1031,
    IDC_FILE_PATH = 1032,
    IDC_OPEN_FILE = 1033,
    IDC_PROGRESS = 1034,
    IDC_UPGRADE = 1035,
    IDC_RESET = 1036,
    IDC_OSD_GROUP = 1037,
    IDC_OSD_ON = 1038,
    IDC_OSD_OFF = 1039,
    IDC_PIP1 = 1040,
    IDC_TX_TRACE = 1041,
    IDC_RX_TRACE = 1042,
    IDC_OUTPUT_GROUP = 1043,
    IDC_IMAGE_GROUP = 1044,
    IDC_RESET_GROUP = 1045,
    IDC_FILE_LABEL = 1046,
    IDC_RESET_LABEL = 1047,
    IDC_DEVICE_LINE = 1048,
    IDC_BORDER = 1049,
    IDC_POSITION_LABEL = 1050,
    IDC_SIZE_LABEL = 1051,
    IDC_PIP2 = 1052,
    IDC_PIP3 = 1053,
    IDC_PIP4 = 1054,
    IDC_PIP_SIZE = 1055,
    IDC_PIP_SIZE_SET = 1056,
    IDC_MODE5 = 1057,
};

// Caption and style of every information box of the window ("Time out!", "Update failed!", ...).
inline const QString kMessageCaption = QStringLiteral("Message!");
constexpr UINT kInfoBox = MB_OK | MB_ICONINFORMATION;

// Port list (serial/PortList.cpp)
void RefreshPortList(CTarvexDlg& dlg);
BYTE ParsePortNumber(const QString& text);
void UpdatePortCombo(CTarvexDlg& dlg, int n);
void SortPortNumbers(int n);
