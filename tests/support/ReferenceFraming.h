// The protocol's framing written a second time, independently of protocol/RxFraming, for the
// tests and the fuzz target to hold it against: outside a frame a start pair is two consecutive
// bytes A5 5B or FE EF, and the byte before the first one after a frame counts as 00; inside a
// frame every byte is data; 13 bytes make a frame. Plain C++ and header-only, so that the fuzz
// target (its own clang build, no Qt) uses it as it stands.
#pragma once

#include "protocol/Frame.h"

#include <array>
#include <cstdint>
#include <vector>

using ReferenceFrame = std::array<std::uint8_t, kCommandLength>;

class CReferenceFraming {
public:
    // One byte of the stream; a frame it completes goes to `out`.
    void Push(std::uint8_t b, std::vector<ReferenceFrame>& out) {
        if (m_bIn) {
            m_frame[m_nPos++] = b;
            if (m_nPos == kCommandLength) {
                out.push_back(m_frame);
                m_bIn = false;
                m_prev = 0;
            }
            return;
        }
        if ((m_prev == kCmdStart0 && b == kCmdStart1) ||
            (m_prev == kBlockStart0 && b == kBlockStart1)) {
            m_frame = {};
            m_frame[0] = m_prev;
            m_frame[1] = b;
            m_nPos = 2;
            m_bIn = true;
        } else {
            m_prev = b;
        }
    }

private:
    ReferenceFrame m_frame{};
    std::size_t m_nPos = 0;
    bool m_bIn = false;
    std::uint8_t m_prev = 0;
};

// The frames of a whole stream, from the start of the framing.
inline std::vector<ReferenceFrame> ReferenceFrames(const std::vector<std::uint8_t>& stream) {
    std::vector<ReferenceFrame> out;
    CReferenceFraming framing;
    for (std::uint8_t b : stream)
        framing.Push(b, out);
    return out;
}
