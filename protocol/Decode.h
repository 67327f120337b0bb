// Frames in words, for people reading the traffic: the panel's traffic window and log, and the
// simulated switcher's log. Plain C++: both programs share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Bytes as "A5 5B 0C ..."; a firmware block is shortened to its first four bytes, the count of
// the bytes left out and its checksum: "FE EF 00 05 <1024 bytes> 8E".
std::string HexBytes(const std::uint8_t* p, std::size_t n);

// What the panel sends: a 13-byte command or query, or a 1029-byte firmware block. Blocks in
// words count from 1 here and in the replies ("block 1" is the frame's block number 0). Its words
// and the operator's (protocol/CommandWords.h) are one table, in CommandWords.cpp.
std::string DescribeCommand(const std::uint8_t* p, std::size_t n);

// What the switcher sends, by the kinds the panel's reply dispatch knows (a block reply is read
// as answering the block it names). A frame of no kind says so, with its bytes 2 and 3.
std::string DescribeReply(const std::uint8_t* frame13);

// The pieces of those words, for whoever builds a line of its own (the simulator's notes).
std::string HexByte(std::uint8_t b);              // "0F"
std::string ResolutionWords(int r);               // "0 (1080p)"
std::string BorderWords(std::uint8_t code);       // "shown", "hidden", "0x33"
std::string OnOff(std::uint8_t v);                // "on", "off", or the number
std::string SizeWords(std::uint8_t v);            // "2 (medium)"
const char* AdjustmentName(std::uint8_t command); // 1..4: "contrast" ... "sharpness"
