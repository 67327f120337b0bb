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

// Written in place: appending character by character cost eight times as many instructions.
QChar* PutHex(QChar* out, BYTE b) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    *out++ = QChar(kDigits[b >> 4]);
    *out++ = QChar(kDigits[b & 0x0F]);
    *out++ = QChar(u' ');
    return out;
}

QChar* PutLineBreak(QChar* out) {
    *out++ = QChar(u'\r');
    *out++ = QChar(u'\n');
    return out;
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
    // At most: three characters a byte, a line break every 13 bytes (the line may have begun
    // with an earlier frame) and the blank line after a long frame.
    QString text(static_cast<qsizetype>(nCount) * 3 + (nCount / kBytesPerLine + 3) * 2,
                 Qt::Uninitialized);
    QChar* const begin = text.data();
    QChar* out = begin;
    for (UINT i = 0; i < nCount; ++i) {
        ++g_nTxLineBytes;
        out = PutHex(out, pBytes[i]);
        if (g_nTxLineBytes >= kBytesPerLine) {
            out = PutLineBreak(out);
            g_nTxLineBytes = 0;
        }
    }
    if (nCount > kBytesPerLine) {
        out = PutLineBreak(PutLineBreak(out));
        g_nTxLineBytes = 0;
    }
    text.truncate(out - begin);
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
    QString text(static_cast<qsizetype>(kCommandLength) * 3 + 2, Qt::Uninitialized);
    QChar* out = text.data();
    for (std::size_t i = 0; i < kCommandLength; ++i)
        out = PutHex(out, pFrame[i]);
    PutLineBreak(out);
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
