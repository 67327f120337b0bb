/*
 * Computes, writes and verifies the checksum byte that closes a frame.
 */
#include "protocol/Frame.h"

std::uint8_t FrameChecksum(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += p[i];
    // The last mask turns 256 into 0 when the sum's low byte is 0; a sum of 0x105 gives 0xFB.
    return static_cast<std::uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
}

void StampChecksum(std::uint8_t* frame, std::size_t length) {
    if (length == kCommandLength || length == kBlockLength)
        frame[length - 1] = FrameChecksum(frame, length - 1);
}

bool ChecksumOk(const std::uint8_t* frame, std::size_t length) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += frame[i];
    return (sum & 0xFFu) == 0;
}
