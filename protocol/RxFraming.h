// Cutting the switcher's byte stream into 13-byte reply frames: one byte in, at most one frame
// out, no I/O. A frame starts after the pair A5 5B or FE EF received outside a frame; inside a
// frame every byte is data. Plain C++: the window, the simulated switcher and tests share it.
#pragma once

#include "protocol/Frame.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t kSyncBufferSize = 256;
// Bytes outside a frame are stored from this index on; the ones before stay 0x00, so the byte
// before the first one after a reset counts as 0x00 for the start-pair test.
constexpr std::uint32_t kSyncStart = 2;

// The framing state, by reference: the window runs it on its program-wide variables, others on
// a CRxFramer of their own.
struct SRxFramingState {
    int& bInFrame;
    std::uint32_t& nRxPos;
    std::uint8_t (&rxFrame)[kCommandLength];
    std::uint8_t (&syncBuf)[kSyncBufferSize];
    std::uint32_t& nSyncLen;
};

// Takes one received byte. Returns true when it completes a frame; the frame is then in
// rxFrame until RxFramingReset, which must come before the next byte.
bool RxFramingPush(const SRxFramingState& s, std::uint8_t b);

// Back to searching: no frame, nothing received outside a frame.
void RxFramingReset(const SRxFramingState& s);

class CRxFramer {
public:
    CRxFramer() { RxFramingReset(State()); }

    SRxFramingState State() { return {m_bInFrame, m_nRxPos, m_rxFrame, m_syncBuf, m_nSyncLen}; }

    // Feeds bytes; calls onFrame(const uint8_t* frame13) for each frame completed, then resets.
    template <class F> void Push(const std::uint8_t* p, std::size_t n, F&& onFrame) {
        for (std::size_t i = 0; i < n; ++i) {
            if (RxFramingPush(State(), p[i])) {
                std::uint8_t frame[kCommandLength];
                for (std::size_t k = 0; k < kCommandLength; ++k)
                    frame[k] = m_rxFrame[k];
                RxFramingReset(State());
                onFrame(static_cast<const std::uint8_t*>(frame));
            }
        }
    }

    bool InFrame() const { return m_bInFrame != 0; }
    std::uint32_t RxPos() const { return m_nRxPos; }
    std::uint32_t SyncLen() const { return m_nSyncLen; }

private:
    int m_bInFrame = 0;
    std::uint32_t m_nRxPos = 0;
    std::uint8_t m_rxFrame[kCommandLength] = {};
    std::uint8_t m_syncBuf[kSyncBufferSize] = {};
    std::uint32_t m_nSyncLen = kSyncStart;
};
