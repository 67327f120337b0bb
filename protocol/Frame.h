// Frame layouts and the checksum shared by the panel and the simulated switcher. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kCommandLength = 13; // command and reply frames
constexpr std::size_t kBlockLength = 1029; // firmware block frames
constexpr std::size_t kBlockDataLength = 1024;
constexpr std::size_t kFileBufferSize = 100000;

constexpr std::uint8_t kCmdStart0 = 0xA5, kCmdStart1 = 0x5B;
constexpr std::uint8_t kBlockStart0 = 0xFE, kBlockStart1 = 0xEF;
constexpr std::uint8_t kFinalBlockFlag = 0x80;

// Two's complement of the 8-bit sum of n bytes: a frame with it appended sums to 0 mod 256.
std::uint8_t FrameChecksum(const std::uint8_t* p, std::size_t n);

// Writes the checksum into the last byte of a 13- or 1029-byte frame; other lengths untouched.
void StampChecksum(std::uint8_t* frame, std::size_t length);

// True when all bytes of the frame sum to 0 mod 256.
bool ChecksumOk(const std::uint8_t* frame, std::size_t length);
