#include "protocol/RxFraming.h"

#include <cstring>

bool RxFramingPush(const SRxFramingState& s, std::uint8_t b) {
    if (s.bInFrame && s.nRxPos >= kCommandLength)
        RxFramingReset(s); // a completed frame nobody reset: start over rather than overrun

    if (s.bInFrame) {
        s.rxFrame[s.nRxPos++] = b;
        return s.nRxPos == kCommandLength;
    }

    // A long run of bytes without a start pair: keep only the newest byte, so the pair test
    // still sees the last two bytes received and the buffer is never written past its end.
    if (s.nSyncLen < kSyncStart || s.nSyncLen >= kSyncBufferSize) {
        const std::uint8_t last =
            s.nSyncLen >= kSyncBufferSize ? s.syncBuf[kSyncBufferSize - 1] : 0;
        s.syncBuf[kSyncStart] = last;
        s.nSyncLen = kSyncStart + 1;
    }
    s.syncBuf[s.nSyncLen++] = b;

    const std::uint8_t b0 = s.syncBuf[s.nSyncLen - 2], b1 = s.syncBuf[s.nSyncLen - 1];
    const bool cmd = b0 == kCmdStart0 && b1 == kCmdStart1;
    const bool block = b0 == kBlockStart0 && b1 == kBlockStart1;
    if (!cmd && !block)
        return false;
    s.bInFrame = 1;
    s.rxFrame[0] = b0;
    s.rxFrame[1] = b1;
    s.nRxPos = 2;
    s.nSyncLen = kSyncStart;
    return false;
}

void RxFramingReset(const SRxFramingState& s) {
    s.bInFrame = 0;
    s.nRxPos = 0;
    s.nSyncLen = kSyncStart;
    std::memset(s.syncBuf, 0, kSyncBufferSize);
    std::memset(s.rxFrame, 0, kCommandLength);
}
