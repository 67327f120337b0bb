// The main window's start-up, system menu and painting.
#include "app/TarvexDlg.h"

#include "app/AboutDlg.h"
#include "app/TraceState.h"
#include "platform/Hosts.h"
#include "platform/Log.h"
#include "platform/PresetsWindow.h"
#include "platform/SwitcherWindow.h"
#include "protocol/DlgProtocolState.h"
#include "remote/CommandEngine.h"
#include "remote/ControlServer.h"
#include "remote/MqttBridge.h"
#include "remote/Presets.h"
#include "serial/PortListState.h"

namespace {
constexpr UINT kAboutMenuString = 101;

constexpr HICON kAppIcon = 129;
constexpr HICON kLampConnectedIcon = 132;
constexpr HICON kLampDisconnectedIcon = 133;

using ButtonMember = CButton CTarvexDlg::*;

// Data exchange: control bound to each picture-button member, in exchange order.
struct SBinding {
    int nId;
    ButtonMember member;
};
const SBinding kBindings[] = {
    {IDC_MULTI4, &CTarvexDlg::m_btnMultiView4}, {IDC_MULTI13, &CTarvexDlg::m_btnMultiView13},
    {IDC_MULTI1, &CTarvexDlg::m_btnMultiView1}, {IDC_MODE1, &CTarvexDlg::m_btnMode1},
    {IDC_MODE2, &CTarvexDlg::m_btnMode2},       {IDC_MODE3, &CTarvexDlg::m_btnMode3},
    {IDC_MODE4, &CTarvexDlg::m_btnMode4},       {IDC_MODE5, &CTarvexDlg::m_btnMode5},
    {IDC_PIP1, &CTarvexDlg::m_btnPip1},         {IDC_PIP2, &CTarvexDlg::m_btnPip2},
    {IDC_PIP3, &CTarvexDlg::m_btnPip3},         {IDC_PIP4, &CTarvexDlg::m_btnPip4},
};

// The picture on each icon-only button, and the name that says what the button does (the
// picture alone says nothing to a screen reader).
struct SPicture {
    ButtonMember member;
    HICON icon;
    const char* name;
};
const SPicture kPictures[] = {
    {&CTarvexDlg::m_btnMultiView4, 136, "Multi-view: four windows"},
    {&CTarvexDlg::m_btnMultiView13, 135, "Multi-view: one large and three small windows"},
    {&CTarvexDlg::m_btnMultiView1, 137, "Multi-view: single window"},
    {&CTarvexDlg::m_btnMode1, 140, "Display mode 1: single window"},
    {&CTarvexDlg::m_btnMode2, 141, "Display mode 2: picture in picture"},
    {&CTarvexDlg::m_btnMode3, 142, "Display mode 3: two windows side by side"},
    {&CTarvexDlg::m_btnMode4, 143, "Display mode 4: two small windows side by side"},
    {&CTarvexDlg::m_btnPip1, 141, "Picture-in-picture position: top left"},
    {&CTarvexDlg::m_btnPip2, 144, "Picture-in-picture position: top right"},
    {&CTarvexDlg::m_btnPip3, 145, "Picture-in-picture position: bottom left"},
    {&CTarvexDlg::m_btnPip4, 146, "Picture-in-picture position: bottom right"},
    {&CTarvexDlg::m_btnMode5, 147, "Display mode 5: two windows one above the other"},
};

// Lists and edits, and the label before each that says what it holds.
struct SLabelled {
    int nId;
    int nLabel;
};
const SLabelled kLabelled[] = {
    {IDC_PORT_LIST, IDC_PORT_LABEL},    {IDC_RES_LIST, IDC_RES_LABEL},
    {IDC_PIP_SIZE, IDC_SIZE_LABEL},     {IDC_FILE_PATH, IDC_FILE_LABEL},
    {IDC_CONTRAST, IDC_CONTRAST_LABEL}, {IDC_BRIGHTNESS, IDC_BRIGHTNESS_LABEL},
    {IDC_COLOR, IDC_COLOR_LABEL},       {IDC_SHARPNESS, IDC_SHARPNESS_LABEL}};

// Controls whose caption is missing or a code, named by what they do or show.
struct SNamed {
    int nId;
    const char* name;
};
const SNamed kNamed[] = {
    {IDC_RES_SET, "Set resolution"},          {IDC_PIP_SIZE_SET, "Set picture-in-picture size"},
    {IDC_PROGRESS, "Upgrade progress"},       {IDC_CONTRAST_VAL, "Contrast value"},
    {IDC_BRIGHTNESS_VAL, "Brightness value"}, {IDC_COLOR_VAL, "Color value"},
    {IDC_SHARPNESS_VAL, "Sharpness value"},   {IDC_OSD_ON, "On-screen display on"},
    {IDC_OSD_OFF, "On-screen display off"},   {IDC_TX_TRACE, "Frames sent"},
    {IDC_RX_TRACE, "Frames received"},
};

struct SSliderRange {
    int nId;
    int nMax;
};
const SSliderRange kSliderRanges[] = {
    {IDC_CONTRAST, 99}, {IDC_BRIGHTNESS, 99}, {IDC_COLOR, 99}, {IDC_SHARPNESS, 8}};
} // namespace

namespace {
// Every box of the window goes through one tracker, which knows what is open.
SPlatformHosts TrackBoxes(SPlatformHosts hosts) {
    if (!hosts.boxes)
        hosts.boxes = MakeQtMessageBoxHost();
    hosts.boxes = std::make_shared<CBoxTracker>(std::move(hosts.boxes));
    return hosts;
}
} // namespace

CTarvexDlg::CTarvexDlg(SPlatformHosts hosts)
    : CDialog(MainDialogTemplate(), TrackBoxes(std::move(hosts))) {
    m_pBoxes = std::static_pointer_cast<CBoxTracker>(Hosts().boxes);
    m_pBoxes->onQuiet = [this](const QString& text, const QString& detail, const QString& caption) {
        NoteInsteadOfBox(text, detail, caption);
    };
    m_pBoxes->onAnswered = [this](const QString& text, const QString& caption) {
        qCInfo(lcBox).noquote()
            << QStringLiteral("%1: %2 - closed for a control-port command").arg(caption, text);
        m_traffic.Note(QStringLiteral("box \"%1\" closed for a control-port command").arg(text));
    };
    m_pBoxes->onChange = [this] { OnRouted(); };
    // One window per run in the program, but tests build many: each starts as the program does.
    ResetProtocolState();
    ResetPortListState();
    ResetTraceState();
    m_portScanner = &ListSerialPorts;
    m_hAppIcon = AfxLoadIcon(kAppIcon);
    m_hIconConnected = AfxLoadIcon(kLampConnectedIcon);
    m_hIconDisconnected = AfxLoadIcon(kLampDisconnectedIcon);
}

void CTarvexDlg::NoteInsteadOfBox(const QString& text, const QString& detail,
                                  const QString& caption) {
    QString line = caption + QStringLiteral(": ") + text;
    if (!detail.isEmpty())
        line +=
            QStringLiteral(" - ") + QString(detail).replace(QLatin1Char('\n'), QLatin1Char(' '));
    qCInfo(lcBox).noquote() << line;
    m_traffic.Note(QStringLiteral("%1 %2").arg(
        text, QString(detail).replace(QLatin1Char('\n'), QLatin1Char(' '))));
}

void CTarvexDlg::InfoBox(bool bRemote, const QString& text, const QString& detail) {
    const CBoxTracker::CQuiet quiet(*m_pBoxes, bRemote);
    DetailedMessageBox(text, detail, kMessageCaption, kInfoBox);
}

bool CTarvexDlg::CommandInFlight() const {
    if (IsUpgradeUnderWay())
        return true;
    for (unsigned id : kFirstTryTimers)
        if (IsTimerRunning(id) || IsTimerRunning(SecondTry(id)))
            return true;
    return false;
}

// m_serial's destructor stops the monitor thread and closes the port; nothing is sent.
CTarvexDlg::~CTarvexDlg() = default;

void CTarvexDlg::OnRouted() {
    if (m_pCommandObserver)
        m_pCommandObserver->MarkChanged();
}

void CTarvexDlg::DoDataExchange() {
    CDialog::DoDataExchange();
    for (const SBinding& b : kBindings)
        this->*b.member = CButton(this, b.nId);
    m_sliderContrast = CSliderCtrl(this, IDC_CONTRAST);
}

BOOL CTarvexDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    if (HasSystemMenu()) {
        const QString about = AfxLoadString(kAboutMenuString);
        if (!about.isEmpty()) {
            AppendSystemMenuSeparator();
            AppendSystemMenuItem(IDM_ABOUTBOX, about);
        }
    }

    InitTraffic();

    SetIcon(m_hAppIcon, TRUE);
    SetIcon(m_hAppIcon, FALSE);
    AddControlPortMenu();
    AddPresetsMenu();
    AddSwitcherMenu();
    StartRememberedControlPort();

    InitConnectionOptions();
    AddMqttMenu();
    StartMqttAtStart();
    RefreshPortList(*this);
    if (const QString id = IdentityOfPort(m_nSelectAtStart); !id.isEmpty()) {
        // Followed as the operator's own choice from here on.
        m_keeper.Want(id);
        RefreshPortList(*this);
    }
    SetTimer(kPortListTimer, kPortListPeriodMs);

    for (const SPicture& p : kPictures) {
        const CButton& button = this->*p.member;
        button.SetIcon(AfxLoadIcon(p.icon));
        button.SetAccessibleName(QString::fromUtf8(p.name));
        button.SetToolTip(QString::fromUtf8(p.name)); // the mouse's way to the same words
    }
    NameForAssistiveTechnology();

    for (const SSliderRange& r : kSliderRanges) {
        const CSliderCtrl slider = r.nId == IDC_CONTRAST ? m_sliderContrast : Slider(r.nId);
        slider.SetRange(0, r.nMax, FALSE);
        slider.SetLineSize(0);
        slider.SetPageSize(1);
    }
    return TRUE;
}

// What a screen reader says for the controls whose own text does not say what they are. The
// captions on screen stay the template's.
void CTarvexDlg::NameForAssistiveTechnology() {
    for (const SLabelled& l : kLabelled)
        GetDlgItem(l.nId).SetAccessibleLabel(l.nLabel);
    for (const SNamed& n : kNamed)
        GetDlgItem(n.nId).SetAccessibleName(QString::fromUtf8(n.name));
    Static(IDC_LAMP).SetIconAccessibleNames(
        {{m_hIconConnected, QStringLiteral("Connected")},
         {m_hIconDisconnected, QStringLiteral("Disconnected")}});
}

void CTarvexDlg::OnSysCommand(UINT nID, LPARAM /*lParam*/) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlg(this);
        dlg.DoModal();
    }
    // Every other command belongs to the window manager, which has already acted on it.
}

void CTarvexDlg::OnPaint() {
    // Minimised, the window has no client area on screen: the window manager shows the window's
    // icon (m_hAppIcon, set at start-up) in its place. Otherwise the controls paint themselves.
}

HICON CTarvexDlg::OnQueryDragIcon() {
    return m_hAppIcon;
}

// Enter, Esc and the close box end the program, but not silently in the middle of an upgrade:
// the switcher would be left with half an image.
void CTarvexDlg::OnOK() {
    if (MayQuit())
        CDialog::OnOK();
}

void CTarvexDlg::OnCancel() {
    if (MayQuit())
        CDialog::OnCancel();
}

namespace {
const QString kQuitQuestion = QStringLiteral("A firmware upgrade is under way. Quit anyway?");
}

bool CTarvexDlg::MayQuit() {
    if (!IsUpgradeUnderWay())
        return true;
    if (m_bAskingToQuit) // asked already; that box answers
        return false;
    m_bAskingToQuit = true;
    const int nAnswer = AfxMessageBox(kQuitQuestion, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    m_bAskingToQuit = false;
    return nAnswer == IDYES;
}

// A Yes to the question would now end a program that has nothing left to interrupt, and the
// ending's box must not open over a question about a transfer that is over.
void CTarvexDlg::OnTransferEnded() {
    if (m_bAskingToQuit)
        Hosts().boxes->Close(kQuitQuestion, IDNO);
    if (m_onTransferEnded)
        m_onTransferEnded();
}
