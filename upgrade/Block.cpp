/*
 * Cuts a firmware image into fixed-size, padded block frames, one per call; the caller keeps the
 * offset and must fill in the frame's remaining bytes, which nothing here writes.
 */
#include "upgrade/Block.h"

#include <algorithm>
#include <cstring>

bool IsFinalBlock(std::uint32_t offset, std::uint32_t size) {
    // Widened to 64 bits so that an offset near the top of its range cannot wrap to a small sum.
    return std::uint64_t{offset} + kBlockDataLength >= size;
}

void FillBlock(std::uint8_t* frame, std::span<const std::uint8_t> image, std::uint32_t offset) {
    frame[3] = static_cast<std::uint8_t>((offset / kBlockDataLength) & 0xFFu);
    std::uint8_t* data = frame + 4;
    std::size_t n = 0;
    // Past the end the unsigned subtraction would wrap to a huge count; n stays 0 and the block is
    // all padding.
    if (offset < image.size())
        n = std::min(kBlockDataLength, image.size() - offset);
    if (n != 0)
        std::memcpy(data, image.data() + offset, n);
    std::memset(data + n, 0xFF, kBlockDataLength - n);
}

void BuildBlock(std::uint8_t* frame, std::span<const std::uint8_t> image, std::uint32_t offset) {
    FillBlock(frame, image, offset);
    if (IsFinalBlock(offset, static_cast<std::uint32_t>(image.size())))
        frame[2] = kFinalBlockFlag;
}
