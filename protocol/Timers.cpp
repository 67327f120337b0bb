// The window's one timer handler. Every command that awaits an acknowledgement runs a retry
// pair: the first try resends the frame once, the second gives the command up with "Time out!".
#include "app/TarvexDlg.h"
#include "protocol/ProtocolState.h"

namespace {
enum class EAction {
    RefreshPorts,  // the port list, every 300 ms while no port is open
    FirstTry,      // stop, resend, start the second try
    SecondTry,     // stop, put a control back, "Time out!", gate open after the box
    RepeatRequest, // the upgrade request again, every 3 s until its limit
    RequestLimit,  // the upgrade request was never answered
    StartLimit,    // the upgrade start was never acknowledged
    BlockGuard,    // a block was never acknowledged
    LegacyResend,  // resends without stopping itself
    LegacyGiveUp,  // ends the legacy resend
};

// What a second try puts back to the switcher's last confirmed value.
enum class ERestore { None, Resolution, Contrast, Brightness, Color, Sharpness, Osd };

struct STimerRow {
    UINT_PTR id;
    EAction action;
    UINT_PTR next = 0; // FirstTry: the second-try ID
    UINT nextMs = 0;   // its interval
    ERestore restore = ERestore::None;
};

constexpr UINT kRetryMs = 500;

// clang-format off
constexpr STimerRow kTimers[] = {
    {1, EAction::RefreshPorts},
    {1000, EAction::FirstTry, 1001, kRetryMs},
    {1001, EAction::SecondTry, 0, 0, ERestore::Resolution},
    {2000, EAction::FirstTry, 2001, kRetryMs},
    {2001, EAction::SecondTry},
    {2002, EAction::FirstTry, 2003, kRetryMs},
    {2003, EAction::SecondTry},
    {2004, EAction::FirstTry, 2005, kRetryMs},
    {2005, EAction::SecondTry},
    {2006, EAction::FirstTry, 2007, kRetryMs},
    {2007, EAction::SecondTry},
    {3000, EAction::FirstTry, 3001, kRetryMs},
    {3001, EAction::SecondTry},
    {3002, EAction::FirstTry, 3003, kRetryMs},
    {3003, EAction::SecondTry},
    {3004, EAction::FirstTry, 3005, kRetryMs},
    {3005, EAction::SecondTry},
    {4000, EAction::FirstTry, 4001, kRetryMs},
    {4001, EAction::SecondTry, 0, 0, ERestore::Contrast},
    {4002, EAction::FirstTry, 4003, kRetryMs},
    {4003, EAction::SecondTry, 0, 0, ERestore::Brightness},
    {4004, EAction::FirstTry, 4005, kRetryMs},
    {4005, EAction::SecondTry, 0, 0, ERestore::Color},
    {4006, EAction::FirstTry, 4007, kRetryMs},
    {4007, EAction::SecondTry, 0, 0, ERestore::Sharpness},
    {5000, EAction::RepeatRequest, 5000, 3000},
    {5001, EAction::RequestLimit},
    {5002, EAction::StartLimit},
    {5003, EAction::FirstTry, 5004, kRetryMs},
    {5004, EAction::SecondTry, 0, 0, ERestore::Osd},
    {5005, EAction::FirstTry, 5006, kRetryMs},
    {5006, EAction::SecondTry, 0, 0, ERestore::Osd},
    {5007, EAction::FirstTry, 5008, kRetryMs},
    {5008, EAction::SecondTry},
    {5009, EAction::LegacyResend},
    {5010, EAction::LegacyGiveUp},
    {5011, EAction::FirstTry, 5012, kRetryMs},
    {5012, EAction::SecondTry},
    {CTarvexDlg::kBlockGuardTimer, EAction::BlockGuard},
};
// clang-format on

const STimerRow* FindTimer(UINT_PTR id) {
    for (const STimerRow& row : kTimers)
        if (row.id == id)
            return &row;
    return nullptr;
}

void Restore(CTarvexDlg& d, ERestore what) {
    switch (what) {
    case ERestore::None:
        break;
    case ERestore::Resolution:
        d.Combo(IDC_RES_LIST).SetCurSel(d.m_nResolutionConfirmed);
        break;
    case ERestore::Contrast:
        d.Slider(IDC_CONTRAST).SetPos(d.m_nContrast);
        break;
    case ERestore::Brightness:
        d.Slider(IDC_BRIGHTNESS).SetPos(d.m_nBrightness);
        break;
    case ERestore::Color:
        d.Slider(IDC_COLOR).SetPos(d.m_nColor);
        break;
    case ERestore::Sharpness:
        d.Slider(IDC_SHARPNESS).SetPos(d.m_nSharpness);
        break;
    case ERestore::Osd: {
        const bool on = g_bOsdOn == 1;
        d.Button(on ? IDC_OSD_ON : IDC_OSD_OFF).SetCheck(BST_CHECKED);
        d.Button(on ? IDC_OSD_OFF : IDC_OSD_ON).SetCheck(BST_UNCHECKED);
        break;
    }
    }
}
} // namespace

void CTarvexDlg::TimeOutBox() {
    MessageBox(QStringLiteral("Time out!"), QStringLiteral("Message!"), MB_OK | MB_ICONINFORMATION);
    g_bReady = 1;
}

void CTarvexDlg::OnTimer(UINT_PTR nIDEvent) {
    const STimerRow* row = FindTimer(nIDEvent);
    if (!row)
        return; // not ours: nothing beyond the platform's own handling
    switch (row->action) {
    case EAction::RefreshPorts:
        RefreshPortList(*this);
        break;
    case EAction::FirstTry:
    case EAction::RepeatRequest:
        KillTimer(row->id);
        SendFrame(g_txFrame, kCommandLength);
        SetTimer(row->next, row->nextMs);
        break;
    case EAction::SecondTry:
        KillTimer(row->id);
        Restore(*this, row->restore);
        TimeOutBox();
        break;
    case EAction::RequestLimit:
        KillTimer(5000);
        KillTimer(5001);
        EndUpgradeByTimeout(true);
        break;
    case EAction::StartLimit:
        KillTimer(5002);
        EndUpgradeByTimeout(false);
        break;
    case EAction::BlockGuard:
        OnBlockGuardTimer();
        break;
    case EAction::LegacyResend:
        SendFrame(g_txFrame, kCommandLength);
        break;
    case EAction::LegacyGiveUp:
        KillTimer(5009);
        KillTimer(5010);
        MessageBox(QStringLiteral("Please connect the seamless matrix!"),
                   QStringLiteral("Message!"), MB_OK | MB_ICONINFORMATION);
        g_bReady = 1;
        break;
    }
}
