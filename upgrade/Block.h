// Building the 1029-byte firmware block frame from a loaded image. Plain C++, no window.
#pragma once

#include "protocol/Frame.h"

#include <cstdint>
#include <span>

// True when the block at `offset` reaches the end of an image of `size` bytes.
bool IsFinalBlock(std::uint32_t offset, std::uint32_t size);

// Byte 3 := offset / 1024 (low 8 bits); bytes 4-1027 := the image from `offset`, 0xFF wherever
// the image has no byte. Reads nothing outside `image`; leaves the flag byte alone.
void FillBlock(std::uint8_t* frame, std::span<const std::uint8_t> image, std::uint32_t offset);

// FillBlock, and the final flag when the block reaches the image's end. The flag is only ever
// set here: once a transfer has sent its final block, later blocks stay flagged.
void BuildBlock(std::uint8_t* frame, std::span<const std::uint8_t> image, std::uint32_t offset);
