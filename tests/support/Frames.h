// Frames as the tests and the benchmarks write them: the start pair, the bytes from 2 on, and the
// checksum, so that a table can say only what matters in a frame.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A 13-byte frame: start pair, bytes 2.. as given (zero padded), checksum.
Bytes Frame(std::initializer_list<int> from2, std::uint8_t s0 = 0xA5, std::uint8_t s1 = 0x5B);
Bytes Frame(const Bytes& from2, std::uint8_t s0 = 0xA5, std::uint8_t s1 = 0x5B);

// A 1029-byte firmware block: FE EF, the final flag, its number, `data` padded with FF, checksum.
Bytes BlockFrame(int n, bool bFinal, const Bytes& data);

// Bytes 2..11 of a frame (13 or 1029 bytes); empty for anything else.
Bytes Body(const Bytes& frame);
