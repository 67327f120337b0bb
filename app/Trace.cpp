// The two trace panes: raw traffic as hexadecimal text, emptied every 60 frames so that they
// never grow without bound.
#include "app/TarvexDlg.h"
#include "app/TraceState.h"
#include "protocol/Frame.h"

std::uint32_t g_nTxLineBytes = 0;
std::uint32_t g_nTxFrames = 0;
std::uint32_t g_nRxFrames = 0;

void ResetTraceState() {
    g_nTxLineBytes = 0;
    g_nTxFrames = 0;
    g_nRxFrames = 0;
}

namespace {
constexpr std::uint32_t kBytesPerLine = 13;
constexpr std::uint32_t kFramesPerPane = 60;

void AppendHex(QString& text, BYTE b) {
    static const char kDigits[] = "0123456789ABCDEF";
    text += QChar(kDigits[b >> 4]);
    text += QChar(kDigits[b & 0x0F]);
    text += QChar(' ');
}

// Emptying keeps the edit control's own semantics: select everything, then delete it.
void EmptyPane(const CEdit& pane) {
    pane.SetSel(0, -1);
    pane.Clear();
}
} // namespace

// The text of a whole frame goes in with one insertion: byte by byte, a 1029-byte firmware
// block would cost a thousand edits of an ever longer line and stall the window.
void CTarvexDlg::TraceTransmit(const BYTE* pBytes, UINT nCount) {
    if (m_bTraceUnseen)
        return;
    QString text;
    text.reserve(static_cast<qsizetype>(nCount) * 3 + (nCount / kBytesPerLine + 2) * 2);
    for (UINT i = 0; i < nCount; ++i) {
        ++g_nTxLineBytes;
        AppendHex(text, pBytes[i]);
        if (g_nTxLineBytes >= kBytesPerLine) {
            text += QStringLiteral("\r\n");
            g_nTxLineBytes = 0;
        }
    }
    if (nCount > kBytesPerLine) {
        text += QStringLiteral("\r\n\r\n");
        g_nTxLineBytes = 0;
    }
    // The frame that fills the pane is emptied with it at once: inserting it first would only
    // lay out text that no one sees (the end state is the same empty pane).
    const CEdit pane = Edit(IDC_TX_TRACE);
    if (++g_nTxFrames >= kFramesPerPane) {
        EmptyPane(pane);
        g_nTxFrames = 0;
    } else {
        pane.ReplaceSel(text);
    }
}

void CTarvexDlg::TraceReceive(const BYTE* pFrame) {
    if (m_bTraceUnseen)
        return;
    QString text;
    text.reserve(static_cast<qsizetype>(kCommandLength) * 3 + 2);
    for (std::size_t i = 0; i < kCommandLength; ++i)
        AppendHex(text, pFrame[i]);
    text += QStringLiteral("\r\n");
    const CEdit pane = Edit(IDC_RX_TRACE);
    if (++g_nRxFrames >= kFramesPerPane) {
        EmptyPane(pane);
        g_nRxFrames = 0;
    } else {
        pane.ReplaceSel(text);
    }
}

void CTarvexDlg::FlushHeldRxTrace() {
    if (!m_heldRxTrace)
        return;
    const std::array<BYTE, kCommandLength> frame = *m_heldRxTrace;
    m_heldRxTrace.reset();
    TraceReceive(frame.data());
}
