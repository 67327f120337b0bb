// The firmware transfer: the start handshake, the blocks, and the endings that unlock the window.
#include "app/ControlGroups.h"
#include "app/TarvexDlg.h"
#include "platform/Log.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"
#include "upgrade/Block.h"

#include <algorithm>
#include <array>
#include <span>

namespace {
std::span<const BYTE> LoadedImage() {
    return {g_fileData, std::min<std::size_t>(g_nFileSize, kFileBufferSize)};
}

BYTE BlockNumber(const BYTE* pFrame) {
    return pFrame[3];
}

bool IsCurrentBlock(const BYTE* pFrame) {
    return BlockNumber(pFrame) == static_cast<BYTE>((g_nUpgradeOffset / kBlockDataLength) & 0xFF);
}

std::size_t CurrentBlock() {
    return g_nUpgradeOffset / kBlockDataLength;
}

// Blocks of the loaded image; the last one is padded, and since the first is never flagged as
// the last, even a short image goes out as two.
std::size_t BlockCount() {
    if (LoadedImage().empty())
        return 0;
    return std::max<std::size_t>(2,
                                 (LoadedImage().size() + kBlockDataLength - 1) / kBlockDataLength);
}

// The block being sent as the operator counts: from 1, of all of them.
QString BlockOfAll() {
    // A switcher that takes the last block with a plain acknowledgement gets one more, all 0xFF.
    if (CurrentBlock() >= BlockCount() && BlockCount() > 0)
        return QStringLiteral("the closing block after block %1 of %1").arg(BlockCount());
    return QStringLiteral("block %1 of %2").arg(CurrentBlock() + 1).arg(BlockCount());
}

// Where a transfer that ends early stopped, for its log line and its box.
QString WhereItStopped(bool bSending) {
    return bSending ? QStringLiteral("at ") + BlockOfAll()
                    : QStringLiteral("before the first block");
}

// Blocks already written leave the switcher with part of a new image.
const QString kRunAgain = QStringLiteral("The switcher's firmware may be incomplete: run the "
                                         "upgrade again before using the switcher.");

// What every successful upgrade is followed by (the version report sends the reset).
const QString kAfterSuccess =
    QStringLiteral("The panel now reads the switcher's description and version, then sends a "
                   "factory reset: the switcher returns to its factory settings.");

// A reply the transfer does not take now: another phase, or another block than the one awaited.
void LogIgnored(const char* reply, const BYTE* pFrame, int nPhase) {
    static const char* const kPhases[] = {"idle", "starting", "requesting", "sending"};
    const bool bBlockReply = pFrame[0] == kBlockStart0; // the others carry no block number
    qCDebug(lcProtocol).noquote()
        << QStringLiteral("%1%2 ignored: upgrade %3, block %4")
               .arg(QLatin1String(reply),
                    bBlockReply ? QStringLiteral(" (block %1)").arg(BlockNumber(pFrame) + 1)
                                : QString(),
                    QLatin1String(kPhases[nPhase]))
               .arg(CurrentBlock() + 1);
}
// "at block N of M" for the control port, before the transfer is ended.
QString BlockOfBlocks(const CTarvexDlg& dlg) {
    const auto [nBlock, nBlocks] = dlg.UpgradeBlock();
    return QStringLiteral("at block %1 of %2").arg(nBlock).arg(nBlocks);
}

} // namespace

bool CTarvexDlg::FinishTransfer(const QString& fate, const QString& text, const QString& detail,
                                bool bRestart) {
    // Not a click's: its ending is then its requester's reply, not a box.
    const bool bRemote = m_pCommandObserver && m_pCommandObserver->OnUpgradeEnded(fate);
    EndTransfer();
    if (fate.isEmpty()) // the bar stands full under the success box
        Progress(IDC_PROGRESS).SetPos(static_cast<int>(g_nFileSize));
    InfoBox(bRemote, text, detail);
    UnlockAfterUpgrade();
    Progress(IDC_PROGRESS).SetPos(0);
    if (bRestart) {
        g_nUpgradeOffset = 0;
        g_upgradeFrame[2] = 0x00;
    }
    return bRemote;
}

std::pair<int, int> CTarvexDlg::UpgradeBlock() const {
    if (!IsUpgradeUnderWay())
        return {0, 0};
    const int nBlocks = static_cast<int>(BlockCount());
    const int nBlock =
        m_eUpgradePhase == EUpgradePhase::Sending ? static_cast<int>(CurrentBlock()) + 1 : 0;
    return {nBlock, nBlocks};
}

bool CTarvexDlg::IsUpgradeUnderWay() const {
    return m_eUpgradePhase != EUpgradePhase::Idle;
}

void CTarvexDlg::OnBnClickedUpgrade() {
    if (!g_bPortOpen) {
        NoPortBox();
        return;
    }
    if (!g_bReady)
        return;
    g_bReady = 0;
    // An empty image would go out as blocks of 0xFF, which the switcher takes as firmware.
    if (GetDlgItemText(IDC_FILE_PATH).isEmpty() || g_nFileSize == 0) {
        MessageBox(QStringLiteral("Please open the file!"), kMessageCaption, kInfoBox);
        g_bReady = 1;
        return;
    }
    // Whatever a stalled earlier transfer left, this one starts at block 0, unflagged.
    g_nUpgradeOffset = 0;
    g_upgradeFrame[2] = 0x00;
    m_nBlockGuardExpiries = 0;

    qCInfo(lcUpgrade).noquote() << QStringLiteral("Upgrade started: %1 bytes, %2 blocks")
                                       .arg(LoadedImage().size())
                                       .arg(BlockCount());
    PrepareCommand(0x08, 0x07);
    SendFrame(g_txFrame, kCommandLength);
    SetTimer(kUpgradeStartTimer, kUpgradeStartMs);
    StopAwaitingAnswer(); // the start's own time-out takes over
    m_eUpgradePhase = EUpgradePhase::Starting;
    Progress(IDC_PROGRESS).SetPos(static_cast<int>(kBlockDataLength));
    for (int nId : groups::kLockedByUpgrade)
        EnableWindow(nId, FALSE);
}

void CTarvexDlg::OnUpgradeStartAck(const BYTE* pFrame) {
    // Only the start we sent is acknowledged; a stray one must not start requests of its own.
    if (m_eUpgradePhase != EUpgradePhase::Starting) {
        LogIgnored("Start acknowledgement", pFrame, static_cast<int>(m_eUpgradePhase));
        return;
    }
    KillTimer(kUpgradeStartTimer);
    PrepareCommand(0x08, 0x08);
    SendFrame(g_txFrame, kCommandLength);
    SetTimer(kUpgradeRequestTimer, kUpgradeRequestMs);
    SetTimer(kUpgradeRequestLimitTimer, kUpgradeRequestLimitMs);
    m_eUpgradePhase = EUpgradePhase::Requesting;
}

void CTarvexDlg::OnReadyForData(const BYTE* pFrame) {
    if (m_eUpgradePhase != EUpgradePhase::Requesting) {
        LogIgnored("Ready for data", pFrame, static_cast<int>(m_eUpgradePhase));
        return;
    }
    KillTimer(kUpgradeRequestTimer);
    KillTimer(kUpgradeRequestLimitTimer);
    m_eUpgradePhase = EUpgradePhase::Sending;
    // The first block is the image's first 1024 bytes and never carries the final flag.
    FillBlock(g_upgradeFrame, LoadedImage(), 0);
    SendBlock();
}

void CTarvexDlg::SendBlock() {
    SendFrame(g_upgradeFrame, kBlockLength);
    Progress(IDC_PROGRESS).SetText(BlockOfAll());
    m_nBlockGuardExpiries = 0;
    SetTimer(kBlockGuardTimer, kBlockGuardMs);
}

void CTarvexDlg::OnBlockAck(const BYTE* pFrame) {
    if (m_eUpgradePhase != EUpgradePhase::Sending || !IsCurrentBlock(pFrame)) {
        LogIgnored("Block acknowledgement", pFrame, static_cast<int>(m_eUpgradePhase));
        return;
    }
    KillTimer(kBlockGuardTimer);
    g_nUpgradeOffset += kBlockDataLength;
    BuildBlock(g_upgradeFrame, LoadedImage(), g_nUpgradeOffset);
    SendBlock();
    // After the sending, so that the line waits for nothing.
    Progress(IDC_PROGRESS).SetPos(static_cast<int>(g_nUpgradeOffset));
}

void CTarvexDlg::OnBlockRepeat(const BYTE* pFrame) {
    if (m_eUpgradePhase != EUpgradePhase::Sending || !IsCurrentBlock(pFrame)) {
        LogIgnored("Block repeat request", pFrame, static_cast<int>(m_eUpgradePhase));
        return;
    }
    KillTimer(kBlockGuardTimer);
    Progress(IDC_PROGRESS).SetPos(static_cast<int>(g_nUpgradeOffset));
    // The frame still holds the block asked for. Rebuilding it could flag block 0 of a short
    // image as final, which the switcher never saw on the first sending.
    SendBlock();
}

void CTarvexDlg::OnUpgradeFailure(const BYTE* pFrame) {
    if (!IsUpgradeUnderWay() || !IsCurrentBlock(pFrame)) {
        LogIgnored("Upgrade failure", pFrame, static_cast<int>(m_eUpgradePhase));
        return;
    }
    qCInfo(lcUpgrade).noquote()
        << QStringLiteral("Upgrade failed: the switcher refused %1").arg(BlockOfAll());
    const QString detail =
        QStringLiteral("The switcher refused %1.\n\n%2").arg(BlockOfAll(), kRunAgain);
    FinishTransfer(QStringLiteral("failed ") + BlockOfBlocks(*this),
                   QStringLiteral("Update failed!"), detail, true);
    g_bReady = 1;
}

void CTarvexDlg::OnFinalBlockAck(const BYTE* pFrame) {
    if (m_eUpgradePhase != EUpgradePhase::Sending || !IsCurrentBlock(pFrame) ||
        g_upgradeFrame[2] != kFinalBlockFlag) {
        LogIgnored("Final block acknowledgement", pFrame, static_cast<int>(m_eUpgradePhase));
        return;
    }
    qCInfo(lcUpgrade).noquote()
        << QStringLiteral("Upgrade successful: %1 blocks").arg(CurrentBlock() + 1);
    const bool bRemote =
        FinishTransfer(QString(), QStringLiteral("Update successful!"), kAfterSuccess, true);
    g_bAfterUpgrade = 1;
    m_bRemoteFollowUp = bRemote;
    // The version report that ends this query sends the factory reset.
    SendQuery(EQuery::Device);
    g_bReady = 1;
}

void CTarvexDlg::EndUpgradeByTimeout(bool bResetOffset) {
    const bool bSending = m_eUpgradePhase == EUpgradePhase::Sending;
    if (bSending)
        m_traffic.TimedOut(g_upgradeFrame, kBlockLength);
    else
        m_traffic.TimedOut(g_txFrame, kCommandLength);
    qCInfo(lcUpgrade).noquote()
        << QStringLiteral("Upgrade timed out %1").arg(WhereItStopped(bSending));
    const QString detail =
        bSending ? QStringLiteral("The switcher stopped answering the upgrade at %1.\n\n%2")
                       .arg(BlockOfAll(), kRunAgain)
                 : QStringLiteral("The switcher did not answer the start of the upgrade; no "
                                  "firmware was sent. Run the upgrade again.");
    FinishTransfer(QStringLiteral("timeout ") + BlockOfBlocks(*this), QStringLiteral("Time out!"),
                   detail, bResetOffset);
    g_bReady = 1;
}

// The line the transfer ran on is gone (Disconnect, or the port lost). Nothing of it may reach
// the next connection, which may be another switcher: it ends here, as a failure.
void CTarvexDlg::EndUpgradeByLostLine(bool bPortLost) {
    if (!IsUpgradeUnderWay())
        return;
    const bool bSending = m_eUpgradePhase == EUpgradePhase::Sending;
    const QString where = WhereItStopped(bSending);
    qCInfo(lcUpgrade).noquote() << QStringLiteral("Upgrade failed: the port was %1 %2")
                                       .arg(bPortLost ? QStringLiteral("lost")
                                                      : QStringLiteral("disconnected"))
                                       .arg(where);
    QString detail = bPortLost
                         ? QStringLiteral("The connection to the switcher was lost %1.").arg(where)
                         : QStringLiteral("The port was disconnected %1.").arg(where);
    if (bSending)
        detail += QStringLiteral("\n\n") + kRunAgain;
    FinishTransfer(QStringLiteral("failed ") + BlockOfBlocks(*this),
                   QStringLiteral("Update failed!"), detail, true);
    g_bReady = 1;
}

void CTarvexDlg::OnBlockGuardTimer() {
    if (m_eUpgradePhase != EUpgradePhase::Sending) {
        KillTimer(kBlockGuardTimer);
        return;
    }
    if (m_nBlockGuardExpiries == 0) {
        m_traffic.NextSendIsResend();
        SendFrame(g_upgradeFrame, kBlockLength);
        m_nBlockGuardExpiries = 1;
        SetTimer(kBlockGuardTimer, kBlockGuardMs);
        return;
    }
    KillTimer(kBlockGuardTimer);
    EndUpgradeByTimeout(true);
}

// The transfer is over from here on: nothing that arrives while an ending's box is open may
// continue it.
void CTarvexDlg::EndTransfer() {
    m_eUpgradePhase = EUpgradePhase::Idle;
    OnTransferEnded();
    Progress(IDC_PROGRESS).SetText(QString());
    KillTimer(kUpgradeStartTimer);
    KillTimer(kUpgradeRequestTimer);
    KillTimer(kUpgradeRequestLimitTimer);
    KillTimer(kBlockGuardTimer);
}

void CTarvexDlg::UnlockAfterUpgrade() {
    for (int nId : groups::kLockedByUpgrade)
        EnableWindow(nId, TRUE);
    EnableWindow(IDC_PROGRESS, TRUE);
}
