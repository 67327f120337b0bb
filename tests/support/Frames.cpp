/*
 * Builds checksummed command and block frames and cuts the body back out of either. The list
 * overload narrows its values to bytes and hands them to the other one.
 */
#include "tests/support/Frames.h"

#include "protocol/Frame.h"

#include <algorithm>

Bytes Frame(std::initializer_list<int> from2, std::uint8_t s0, std::uint8_t s1) {
    Bytes bytes;
    for (int b : from2)
        bytes.push_back(static_cast<std::uint8_t>(b));
    return Frame(bytes, s0, s1);
}

Bytes Frame(const Bytes& from2, std::uint8_t s0, std::uint8_t s1) {
    Bytes f(kCommandLength, 0);
    f[0] = s0;
    f[1] = s1;
    // Excess input is dropped: with 13 bytes in a frame, ten fit at 2..11 and index 12 stays free
    // for the checksum, which is stamped last because it depends on the rest.
    std::copy_n(from2.begin(), std::min(from2.size(), kCommandLength - 3), f.begin() + 2);
    StampChecksum(f.data(), f.size());
    return f;
}

Bytes BlockFrame(int n, bool bFinal, const Bytes& data) {
    Bytes f(kBlockLength, 0xFF);
    f[0] = kBlockStart0;
    f[1] = kBlockStart1;
    f[2] = bFinal ? kFinalBlockFlag : 0x00;
    // Only the low byte of the number is kept, so block 256 carries 0.
    f[3] = static_cast<std::uint8_t>(n);
    std::copy_n(data.begin(), std::min(data.size(), kBlockDataLength), f.begin() + 4);
    StampChecksum(f.data(), f.size());
    return f;
}

Bytes Body(const Bytes& frame) {
    if (frame.size() != kCommandLength && frame.size() != kBlockLength)
        return {};
    return Bytes(frame.begin() + 2, frame.begin() + 12);
}
