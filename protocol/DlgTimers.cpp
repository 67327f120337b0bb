// The window's one timer handler. Every command that awaits an acknowledgement runs a retry
// pair: the first try resends the frame once, the second gives the command up with "Time out!".
#include "app/TarvexDlg.h"
#include "platform/Log.h"
#include "protocol/CommandWords.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"
#include "protocol/TimerIds.h"

namespace {
enum class EAction {
    RefreshPorts,  // the port list, every 300 ms while no port is open
    FirstTry,      // stop, resend, start the second try
    SecondTry,     // stop, put a control back, "Time out!", gate open after the box
    RepeatRequest, // the upgrade request again, every 3 s until its limit
    RequestLimit,  // the upgrade request was never answered
    StartLimit,    // the upgrade start was never acknowledged
    BlockGuard,    // a block was never acknowledged
    AnswerResend,  // after connecting: resends without stopping itself
    NoAnswer,      // after connecting: no switcher answered
    QueryAnswer,   // a query of the state chain went unanswered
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

// clang-format off
constexpr STimerRow kTimers[] = {
    {kPortListTimer, EAction::RefreshPorts},
    {kResolutionTimer, EAction::FirstTry, SecondTry(kResolutionTimer), kRetryMs},
    {SecondTry(kResolutionTimer), EAction::SecondTry, 0, 0, ERestore::Resolution},
    {kInput1Timer, EAction::FirstTry, SecondTry(kInput1Timer), kRetryMs},
    {SecondTry(kInput1Timer), EAction::SecondTry},
    {kInput2Timer, EAction::FirstTry, SecondTry(kInput2Timer), kRetryMs},
    {SecondTry(kInput2Timer), EAction::SecondTry},
    {kInput3Timer, EAction::FirstTry, SecondTry(kInput3Timer), kRetryMs},
    {SecondTry(kInput3Timer), EAction::SecondTry},
    {kInput4Timer, EAction::FirstTry, SecondTry(kInput4Timer), kRetryMs},
    {SecondTry(kInput4Timer), EAction::SecondTry},
    {kMultiView4Timer, EAction::FirstTry, SecondTry(kMultiView4Timer), kRetryMs},
    {SecondTry(kMultiView4Timer), EAction::SecondTry},
    {kMultiView13Timer, EAction::FirstTry, SecondTry(kMultiView13Timer), kRetryMs},
    {SecondTry(kMultiView13Timer), EAction::SecondTry},
    {kMultiView1Timer, EAction::FirstTry, SecondTry(kMultiView1Timer), kRetryMs},
    {SecondTry(kMultiView1Timer), EAction::SecondTry},
    {kContrastTimer, EAction::FirstTry, SecondTry(kContrastTimer), kRetryMs},
    {SecondTry(kContrastTimer), EAction::SecondTry, 0, 0, ERestore::Contrast},
    {kBrightnessTimer, EAction::FirstTry, SecondTry(kBrightnessTimer), kRetryMs},
    {SecondTry(kBrightnessTimer), EAction::SecondTry, 0, 0, ERestore::Brightness},
    {kColorTimer, EAction::FirstTry, SecondTry(kColorTimer), kRetryMs},
    {SecondTry(kColorTimer), EAction::SecondTry, 0, 0, ERestore::Color},
    {kSharpnessTimer, EAction::FirstTry, SecondTry(kSharpnessTimer), kRetryMs},
    {SecondTry(kSharpnessTimer), EAction::SecondTry, 0, 0, ERestore::Sharpness},
    {kUpgradeRequestTimer, EAction::RepeatRequest, kUpgradeRequestTimer, kUpgradeRequestMs},
    {kUpgradeRequestLimitTimer, EAction::RequestLimit},
    {kUpgradeStartTimer, EAction::StartLimit},
    {kOsdOnTimer, EAction::FirstTry, SecondTry(kOsdOnTimer), kRetryMs},
    {SecondTry(kOsdOnTimer), EAction::SecondTry, 0, 0, ERestore::Osd},
    {kOsdOffTimer, EAction::FirstTry, SecondTry(kOsdOffTimer), kRetryMs},
    {SecondTry(kOsdOffTimer), EAction::SecondTry, 0, 0, ERestore::Osd},
    {kResetTimer, EAction::FirstTry, SecondTry(kResetTimer), kRetryMs},
    {SecondTry(kResetTimer), EAction::SecondTry},
    {kAnswerResendTimer, EAction::AnswerResend},
    {kNoAnswerTimer, EAction::NoAnswer},
    {kBorderTimer, EAction::FirstTry, SecondTry(kBorderTimer), kRetryMs},
    {SecondTry(kBorderTimer), EAction::SecondTry},
    {kBlockGuardTimer, EAction::BlockGuard},
    {kQueryAnswerTimer, EAction::QueryAnswer},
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
    case ERestore::Osd:
        d.CheckOsdRadios(g_bOsdOn == 1);
        break;
    }
}
// A query as the chain sends it, in a frame of its own: resending it never touches g_txFrame,
// which a command may hold.
std::array<BYTE, kCommandLength> QueryBytes(EQuery query) {
    const SQueryFrame& q = QueryFrame(query);
    std::array<BYTE, kCommandLength> f{};
    f[0] = g_txFrame[0];
    f[1] = g_txFrame[1];
    f[2] = q.group;
    f[3] = q.command;
    f[4] = q.byte4;
    f[10] = q.byte10;
    f[11] = q.byte11;
    StampChecksum(f.data(), kCommandLength);
    return f;
}
} // namespace

void CTarvexDlg::TimeOutBox(UINT_PTR nFirstTry) {
    const QString command =
        QString::fromStdString(DescribeGuardedCommand(static_cast<unsigned>(nFirstTry), g_txFrame));
    // A retry that fires after a disconnect went nowhere: say so rather than name a port.
    const QString where = g_bPortOpen ? QStringLiteral("to %1").arg(PortFacts())
                                      : QStringLiteral("while no port was connected");
    const QString detail =
        QStringLiteral("%1 was sent twice %2 and the switcher did not answer. Check that the "
                       "switcher is on and its cable is plugged in.")
            .arg(command, where);
    DetailedMessageBox(QStringLiteral("Time out!"), detail, kMessageCaption, kInfoBox);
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
        m_traffic.NextSendIsResend();
        SendFrame(g_txFrame, kCommandLength);
        SetTimer(row->next, row->nextMs);
        break;
    case EAction::SecondTry:
        KillTimer(row->id);
        m_traffic.TimedOut(g_txFrame, kCommandLength);
        Restore(*this, row->restore);
        // A command from the control port gets its time-out as its reply: no box, gate open.
        if (m_pCommandObserver && m_pCommandObserver->TakeTimeOut(row->id - 1)) {
            g_bReady = 1;
            break;
        }
        TimeOutBox(row->id - 1); // the second try is always the next ID after the first
        break;
    case EAction::RequestLimit:
        KillTimer(kUpgradeRequestTimer);
        KillTimer(kUpgradeRequestLimitTimer);
        EndUpgradeByTimeout(true);
        break;
    case EAction::StartLimit:
        KillTimer(kUpgradeStartTimer);
        EndUpgradeByTimeout(false);
        break;
    case EAction::BlockGuard:
        OnBlockGuardTimer();
        break;
    case EAction::AnswerResend: {
        // Only the query Connect sent: a command sent meanwhile has its own retry pair.
        auto query = QueryBytes(EQuery::Border);
        m_traffic.NextSendIsResend();
        SendFrame(query.data(), kCommandLength);
        break;
    }
    case EAction::NoAnswer: {
        StopAwaitingAnswer();
        m_eSwitcherAnswer = EAnswer::Silent;
        const auto query = QueryBytes(EQuery::Border);
        m_traffic.TimedOut(query.data(), kCommandLength);
        // A connection the control port made tells its client, not the window.
        const bool bRemote = m_pCommandObserver && m_pCommandObserver->OnNoAnswer();
        InfoBox(bRemote, QStringLiteral("Please connect the seamless matrix!"), NoAnswerDetail());
        // The gate belongs to a command that went out meanwhile (one sent while the box was
        // open), not to this box.
        if (!CommandInFlight())
            g_bReady = 1;
        break;
    }
    case EAction::QueryAnswer:
        KillTimer(kQueryAnswerTimer);
        if (m_awaitedQuery) {
            const auto query = QueryBytes(*m_awaitedQuery);
            m_traffic.Unanswered(query.data(), kCommandLength);
            qCWarning(lcProtocol).noquote()
                << QStringLiteral("No answer to the %1 within %2 ms: the switcher's state was "
                                  "read only in part")
                       .arg(QLatin1String(QueryFrame(*m_awaitedQuery).name))
                       .arg(kRetryMs);
            m_awaitedQuery.reset();
        }
        break;
    }
}
