// The trace panes' counters: bytes on the transmit pane's current line and frames in each pane
// since it was last emptied. Program-wide, touched only on the user-interface thread.
#pragma once

#include <cstdint>

extern std::uint32_t g_nTxLineBytes;
extern std::uint32_t g_nTxFrames;
extern std::uint32_t g_nRxFrames;

// Back to the start: both panes empty.
void ResetTraceState();
