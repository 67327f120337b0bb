// The receive path on the user-interface thread: each byte through the framing, each frame
// through the dispatch table to its effect.
#include "app/TarvexDlg.h"
#include "platform/Log.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/RxFraming.h"

#include <QByteArray>

#include <array>
#include <cstring>

namespace {
using D = CTarvexDlg;
using K = EReplyKind;
using PFN_EFFECT = void (*)(D&, const BYTE*);

SRxFramingState GlobalFraming() {
    return {g_bInFrame, g_nRxPos, g_rxFrame, g_syncBuf, g_nSyncLen};
}

SUpgradeContext CurrentUpgrade() {
    return {static_cast<std::uint8_t>((g_nUpgradeOffset / kBlockDataLength) & 0xFFu),
            g_upgradeFrame[2] == kFinalBlockFlag};
}

bool IsUpgradeReply(K kind) {
    return kind >= K::UpgradeStartAck && kind <= K::FinalBlockAck;
}

template <void (D::*F)(const BYTE*)> void Step(D& d, const BYTE* f) {
    (d.*F)(f);
}

// ---- acknowledgements of the operator's commands; their retry pairs are stopped by the table

void ModeAck(D& d, const BYTE* f) {
    d.ShowDisplayMode(f[10]);
    if (f[10] == 2)
        d.SendQuery(EQuery::Position);
}
void PositionAck(D& d, const BYTE* f) {
    d.ShowPosition(f[10]);
}
void SizeAck(D& d, const BYTE* f) {
    d.Combo(IDC_PIP_SIZE).SetCurSel(f[10] - 1);
}
void BorderAck(D& d, const BYTE* f) {
    d.ShowBorder(f[6]);
}
template <int Layout> void MultiViewAck(D& d, const BYTE*) {
    d.ShowMultiView(Layout);
}
void InputAck(D& d, const BYTE* f) {
    d.ShowInput(f[10]);
}
// The slider stays where the operator left it; only the confirmed value follows the switcher.
template <std::int32_t D::*Confirmed> void AdjustmentAck(D& d, const BYTE* f) {
    d.*Confirmed = f[10];
}
// The index sent is what counts, whatever the reply carries.
void ResolutionAck(D& d, const BYTE*) {
    d.Combo(IDC_RES_LIST).SetCurSel(d.m_nResolutionPending);
    d.m_nResolutionConfirmed = d.m_nResolutionPending;
}
template <int On> void OsdAck(D& d, const BYTE*) {
    d.ShowOsd(On);
}
void FactoryResetAck(D& d, const BYTE*) {
    d.Combo(IDC_RES_LIST).SetCurSel(0);
    d.m_nResolutionConfirmed = 0;
    d.ShowInput(1);
    d.ShowMultiView(0);
    d.Slider(IDC_CONTRAST).SetPos(50);
    d.Slider(IDC_BRIGHTNESS).SetPos(50);
    d.Slider(IDC_COLOR).SetPos(50);
    d.Slider(IDC_SHARPNESS).SetPos(0);
    d.m_nContrast = 50;
    d.m_nBrightness = 50;
    d.m_nColor = 50;
    d.m_nSharpness = 0;
    d.ShowOsd(1);
    d.ShowDisplayMode(1);
}

struct SEffect {
    K kind;
    PFN_EFFECT pfn;
};

// The effect column of the dispatch table, in its order.
constexpr std::array<SEffect, kReplyKindCount> kEffects = {{
    {K::ResolutionReport, &Step<&D::OnResolutionReport>},
    {K::InputReport, &Step<&D::OnInputReport>},
    {K::ModeAck, &ModeAck},
    {K::ModeReport, &Step<&D::OnModeReport>},
    {K::PositionAck, &PositionAck},
    {K::PositionReport, &Step<&D::OnPositionReport>},
    {K::SizeAck, &SizeAck},
    {K::SizeReport, &Step<&D::OnSizeReport>},
    {K::BorderReport, &Step<&D::OnBorderReport>},
    {K::BorderAck, &BorderAck},
    {K::MultiViewAck4, &MultiViewAck<0>},
    {K::MultiViewAck13, &MultiViewAck<1>},
    {K::MultiViewAck1, &MultiViewAck<2>},
    {K::InputAck1, &InputAck},
    {K::InputAck2, &InputAck},
    {K::InputAck3, &InputAck},
    {K::InputAck4, &InputAck},
    {K::ContrastAck, &AdjustmentAck<&D::m_nContrast>},
    {K::BrightnessAck, &AdjustmentAck<&D::m_nBrightness>},
    {K::ColorAck, &AdjustmentAck<&D::m_nColor>},
    {K::SharpnessAck, &AdjustmentAck<&D::m_nSharpness>},
    {K::ResolutionAck, &ResolutionAck},
    {K::OsdOffAck, &OsdAck<0>},
    {K::OsdOnAck, &OsdAck<1>},
    {K::UpgradeStartAck, &Step<&D::OnUpgradeStartAck>},
    {K::ReadyForData, &Step<&D::OnReadyForData>},
    {K::BlockAck, &Step<&D::OnBlockAck>},
    {K::BlockRepeat, &Step<&D::OnBlockRepeat>},
    {K::UpgradeFailure, &Step<&D::OnUpgradeFailure>},
    {K::FinalBlockAck, &Step<&D::OnFinalBlockAck>},
    {K::FullStateReport, &Step<&D::OnFullStateReport>},
    {K::DeviceAnswer, &Step<&D::OnDeviceAnswer>},
    {K::DeviceDescription, &Step<&D::OnDeviceDescription>},
    {K::VersionReport, &Step<&D::OnVersionReport>},
    {K::FactoryResetAck, &FactoryResetAck},
}};

constexpr bool EffectsInOrder() {
    for (std::size_t i = 0; i < kEffects.size(); ++i)
        if (static_cast<std::size_t>(kEffects[i].kind) != i + 1)
            return false;
    return true;
}
static_assert(EffectsInOrder(), "one effect per kind, in the table's order");

// The report that answers a query of the state chain.
bool Answers(K kind, EQuery query) {
    switch (query) {
    case EQuery::Border:
        return kind == K::BorderReport;
    case EQuery::Resolution:
        return kind == K::ResolutionReport;
    case EQuery::Input:
        return kind == K::InputReport;
    case EQuery::Mode:
        return kind == K::ModeReport;
    case EQuery::Position:
        return kind == K::PositionReport;
    case EQuery::Size:
        return kind == K::SizeReport;
    case EQuery::Device:
        return kind == K::DeviceAnswer || kind == K::DeviceDescription;
    case EQuery::Version:
        return kind == K::VersionReport;
    case EQuery::FactoryReset:
        return kind == K::FactoryResetAck;
    }
    return false;
}
} // namespace

LRESULT CTarvexDlg::OnSerialByte(WPARAM wParam, LPARAM) {
    const SRxFramingState s = GlobalFraming();
    const BYTE b = static_cast<BYTE>(wParam & 0xFFu);
    const bool bWasInFrame = g_bInFrame != 0;
    if (RxFramingPush(s, b)) {
        // The framing starts over before the hand-over, so that bytes handled while a reply's
        // message box is open are framed afresh instead of landing past the frame's end.
        BYTE frame[kCommandLength];
        std::memcpy(frame, g_rxFrame, sizeof frame);
        RxFramingReset(s);
        HandleReply(frame);
    } else if (!bWasInFrame) {
        m_traffic.ByteOutsideFrame(b, g_bInFrame != 0);
    }
    return 1;
}

void CTarvexDlg::HandleReply(const BYTE* pFrame) {
    FlushHeldRxTrace();
    m_heldRxTrace.emplace();
    std::memcpy(m_heldRxTrace->data(), pFrame, kCommandLength);
    // The traffic records the reply on arrival, before the frames its effect sends.
    const int nFirstRow = MatchReply(pFrame, CurrentUpgrade());
    const std::uint64_t nTrafficEntry = m_traffic.Received(pFrame, nFirstRow);
    const std::uint64_t nSentBefore = m_traffic.SentCount();
    const EUpgradePhase ePhaseBefore = m_eUpgradePhase;
    if (lcProtocol().isDebugEnabled() && nFirstRow < 0)
        qCDebug(lcProtocol).noquote()
            << "Frame matches no kind:"
            << QByteArray(reinterpret_cast<const char*>(pFrame), kCommandLength)
                   .toHex(' ')
                   .toUpper();
    // Any frame the dispatch knows shows that a switcher answers on this line.
    if (nFirstRow >= 0) {
        m_eSwitcherAnswer = EAnswer::Answered;
        if (m_bAwaitingAnswer)
            StopAwaitingAnswer();
    }
    // A kind that goes on lets the later kinds be tried on the same frame; the upgrade state they
    // are matched against is read afresh, after the effect before them.
    for (int i = nFirstRow; i >= 0;
         i = MatchReply(pFrame, CurrentUpgrade(), static_cast<std::size_t>(i) + 1)) {
        const SReplyRow& row = ReplyTable()[static_cast<std::size_t>(i)];
        if (row.nStopsPair != 0) {
            KillTimer(row.nStopsPair);
            KillTimer(SecondTry(row.nStopsPair));
        }
        // The two endings of a transfer open the gate themselves, after their box; a stray one
        // that the upgrade ignores (no transfer in that phase) must not open it over a command
        // that is still waiting for its reply.
        const bool bUpgradeEnding =
            row.kind == EReplyKind::UpgradeFailure || row.kind == EReplyKind::FinalBlockAck;
        const bool bWasUnderWay = IsUpgradeUnderWay();
        // Before the effect, which may send the next query.
        if (m_awaitedQuery && Answers(row.kind, *m_awaitedQuery)) {
            m_awaitedQuery.reset();
            KillTimer(kQueryAnswerTimer);
        }
        kEffects[static_cast<std::size_t>(i)].pfn(*this, pFrame);
        if (row.bOpensGate && (!bUpgradeEnding || (bWasUnderWay && !IsUpgradeUnderWay())))
            g_bReady = 1;
        if (m_pCommandObserver) // a command not clicked learns its fate here
            m_pCommandObserver->OnReplyHandled(row.kind, row.nStopsPair, pFrame);
        if (!row.bGoOn)
            break;
    }
    // An upgrade reply the transfer did not take (another phase or block) changes nothing.
    if (nFirstRow >= 0 && IsUpgradeReply(ReplyTable()[static_cast<std::size_t>(nFirstRow)].kind) &&
        m_traffic.SentCount() == nSentBefore && m_eUpgradePhase == ePhaseBefore)
        m_traffic.MarkIgnored(nTrafficEntry);
    FlushHeldRxTrace();
}
