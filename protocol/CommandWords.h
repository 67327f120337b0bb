// A command in the operator's words ("Input 2", "Resolution 1080p", "Border on"), for the boxes
// that tell what became of it. The traffic's words for the same commands (DescribeCommand,
// protocol/Decode.h) come from the same table. Plain C++.
#pragma once

#include <cstdint>
#include <string>

// Bytes 2 to 11 of a 13-byte command frame in words; a command this panel never sends is named
// by its group and command bytes ("Command 08 0B").
std::string CommandInWords(const std::uint8_t* frame);

// The command a retry pair guards, named by its first-try timer ID, in words: the frame's own
// words when `frame` still holds that command, else the kind alone (a reply may have rebuilt the
// frame meanwhile). Empty for an ID that guards no command.
std::string DescribeGuardedCommand(unsigned nFirstTry, const std::uint8_t* frame);
