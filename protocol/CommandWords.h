// The command a retry pair guards, in words for a box. Plain C++: frames themselves are put in
// words by the one decoder (protocol/Decode.h).
#pragma once

#include <cstdint>
#include <string>

// The command a retry pair guards, named by its first-try timer ID, in words: the frame's own
// words (the decoder's) when `frame` still holds that command, else the kind alone (a reply may
// have rebuilt the frame meanwhile). Empty for an ID that guards no command.
std::string DescribeGuardedCommand(unsigned nFirstTry, const std::uint8_t* frame);
