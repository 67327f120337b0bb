/*
 * Turns a command frame into short text by looking up its group and command bytes, f[2] and f[3],
 * in one constant table and appending what the row's function reads from the frame, usually the
 * value in f[4]. The operator's and the traffic's wordings share that lookup; guarded commands go
 * through a second table, keyed by timer, first. No state is kept, so a result depends on the
 * arguments alone. Only DescribeCommand is given a length; the other entry points need a whole
 * command frame from their caller.
 */
#include "protocol/CommandWords.h"

#include "protocol/Decode.h"
#include "protocol/Frame.h"
#include "protocol/Resolutions.h"
#include "protocol/TimerIds.h"

#include <array>

namespace {

std::string Num(std::uint8_t n) {
    return std::to_string(n);
}

// A name from a list, or the number itself when it lies outside.
template <std::size_t N>
std::string Named(const std::array<const char*, N>& names, std::uint8_t n, std::uint8_t first = 0) {
    // Testing n >= first before subtracting keeps the index from going negative. With three names
    // and first = 1, n = 3 gives the last name and n = 4 comes out as "4".
    if (n >= first && n - first < static_cast<int>(N))
        return names[n - first];
    return Num(n);
}

// Indexed from 0, so a layout byte of 1 reads "1+3"; the sizes below are looked up from 1, so 1
// reads "Small".
constexpr std::array<const char*, 3> kLayouts = {"4", "1+3", "1"};
constexpr std::array<const char*, 3> kPipSizes = {"Small", "Medium", "Large"};

// A part of the words that depends on the frame (f: the 13-byte command).
using FWords = std::string (*)(const std::uint8_t* f);

// Each command the panel sends, in both wordings: the traffic's (the traffic window and log, the
// simulator's log) and the operator's (the boxes). Each is its text, then what its function adds.
struct SCommandWords {
    // Matched against f[2] and f[3]. A null function means the text is complete by itself;
    // otherwise the text ends in a space unless its function supplies one.
    std::uint8_t group, command;
    const char* traffic;
    FWords trafficMore;
    const char* spoken;
    FWords spokenMore;
};

std::string Value(const std::uint8_t* f) {
    return Num(f[4]);
}

// Byte 8 is the value the switcher last confirmed: it still holds that one until it answers.
std::string AskedAndHeld(const std::uint8_t* f) {
    // With f[4] = 40 and f[8] = 35 this gives "40 (the switcher holds 35)".
    return Num(f[4]) + " (the switcher holds " + Num(f[8]) + ")";
}

constexpr SCommandWords kCommandWords[] = {
    {0x01, 0x01, "device query", nullptr, "Device query", nullptr},
    {0x01, 0x03, "version query", nullptr, "Version query", nullptr},
    {0x02, 0x01, "input query", nullptr, "Input query", nullptr},
    {0x02, 0x03, "select input ", Value, "Input ", Value},
    {0x08, 0x01, "set contrast ", AskedAndHeld, "Contrast ", Value},
    {0x08, 0x02, "set brightness ", AskedAndHeld, "Brightness ", Value},
    {0x08, 0x03, "set colour ", AskedAndHeld, "Color ", Value},
    {0x08, 0x04, "set sharpness ", AskedAndHeld, "Sharpness ", Value},
    {0x08, 0x05, "set multi-view layout ",
     [](const std::uint8_t* f) { return Num(f[4]) + " (code " + HexByte(f[10]) + ")"; },
     "Multi-view ", [](const std::uint8_t* f) { return Named(kLayouts, f[4]); }},
    {0x08, 0x06, "set output resolution ",
     [](const std::uint8_t* f) { return ResolutionWords(f[4]); },
     // "Set" with nothing selected sends 0xFF.
     "Resolution",
     [](const std::uint8_t* f) {
         // Caught before Named, which would treat 0xFF as an ordinary index or number.
         return f[4] == 0xFF ? std::string(" (none selected)")
                             : ' ' + Named(kResolutionNames, f[4]);
     }},
    {0x08, 0x07, "upgrade start", nullptr, "Upgrade start", nullptr},
    {0x08, 0x08, "upgrade request", nullptr, "Upgrade request", nullptr},
    {0x08, 0x09, "on-screen display ", [](const std::uint8_t* f) { return OnOff(f[4]); },
     "On-screen display ", [](const std::uint8_t* f) { return std::string(f[4] ? "on" : "off"); }},
    {0x08, 0x0A, "factory reset", nullptr, "Factory reset", nullptr},
    {0x09, 0x06, "resolution query", nullptr, "Resolution query", nullptr},
    {0x0C, 0x01, "border ", [](const std::uint8_t* f) { return BorderWords(f[4]); }, "Border ",
     [](const std::uint8_t* f) {
         // Any value but these two is shown as its raw byte, not forced into on or off.
         return f[4] == 0x0F   ? std::string("on")
                : f[4] == 0xF0 ? std::string("off")
                               : HexByte(f[4]);
     }},
    {0x0C, 0x03, "border query", nullptr, "Border query", nullptr},
    {0x19, 0x01, "display mode ", Value, "Display mode ", Value},
    {0x19, 0x02, "mode query", nullptr, "Display mode query", nullptr},
    {0x19, 0x03, "picture-in-picture position ", Value, "Picture-in-picture position ", Value},
    {0x19, 0x04, "position query", nullptr, "Picture-in-picture position query", nullptr},
    {0x19, 0x05, "picture-in-picture size ", Value, "Picture-in-picture size",
     [](const std::uint8_t* f) {
         // Zero lies below the first size, so Named would print a bare "0"; 2 gives " Medium" and
         // 5 gives " 5".
         return f[4] == 0 ? std::string(" (none selected)") : ' ' + Named(kPipSizes, f[4], 1);
     }},
    {0x19, 0x06, "size query", nullptr, "Picture-in-picture size query", nullptr},
};

// The result points into the constant table, so it stays valid; null means no row matches.
const SCommandWords* FindCommand(const std::uint8_t* f) {
    for (const SCommandWords& c : kCommandWords)
        if (c.group == f[2] && c.command == f[3])
            return &c;
    return nullptr;
}

std::string Words(const char* text, FWords more, const std::uint8_t* f) {
    return more != nullptr ? text + more(f) : std::string(text);
}

// Several timers share one group and command (four inputs, three layouts), so the timer picks the
// row and `kind` supplies the label that the bytes alone could not.
struct SGuard {
    unsigned nFirstTry;
    std::uint8_t group, command;
    const char* kind;
};
// clang-format off
constexpr SGuard kGuards[] = {
    {kResolutionTimer, 0x08, 0x06, "Resolution"},
    {kInput1Timer, 0x02, 0x03, "Input 1"},
    {kInput2Timer, 0x02, 0x03, "Input 2"},
    {kInput3Timer, 0x02, 0x03, "Input 3"},
    {kInput4Timer, 0x02, 0x03, "Input 4"},
    {kMultiView4Timer, 0x08, 0x05, "Multi-view 4"},
    {kMultiView13Timer, 0x08, 0x05, "Multi-view 1+3"},
    {kMultiView1Timer, 0x08, 0x05, "Multi-view 1"},
    {kContrastTimer, 0x08, 0x01, "Contrast"},
    {kBrightnessTimer, 0x08, 0x02, "Brightness"},
    {kColorTimer, 0x08, 0x03, "Color"},
    {kSharpnessTimer, 0x08, 0x04, "Sharpness"},
    {kOsdOnTimer, 0x08, 0x09, "On-screen display on"},
    {kOsdOffTimer, 0x08, 0x09, "On-screen display off"},
    {kResetTimer, 0x08, 0x0A, "Factory reset"},
    {kBorderTimer, 0x0C, 0x01, "Border"},
};
// clang-format on

} // namespace

std::string CommandInWords(const std::uint8_t* f) {
    if (const SCommandWords* c = FindCommand(f))
        return Words(c->spoken, c->spokenMore, f);
    return "Command " + HexByte(f[2]) + ' ' + HexByte(f[3]);
}

// The length is judged before the table is searched, because in a block f[2] holds flags and f[3]
// the block number. For any other length the bytes are not read at all.
std::string DescribeCommand(const std::uint8_t* f, std::size_t n) {
    // A block in words counts from 1, as the operator does; the frame counts from 0.
    if (n == kBlockLength)
        return "block " + std::to_string(f[3] + 1) +
               ((f[2] & kFinalBlockFlag) != 0 ? " (final)" : "");
    if (n != kCommandLength)
        return std::to_string(n) + " bytes";
    if (const SCommandWords* c = FindCommand(f))
        return Words(c->traffic, c->trafficMore, f);
    return "unknown command " + HexByte(f[2]) + " " + HexByte(f[3]);
}

std::string DescribeGuardedCommand(unsigned nFirstTry, const std::uint8_t* frame) {
    for (const SGuard& g : kGuards) {
        if (g.nFirstTry != nFirstTry)
            continue;
        // The frame's own words carry the value: for kContrastTimer, a contrast frame with f[4] =
        // 40 gives "Contrast 40". If the frame holds another command, the fixed label "Contrast"
        // is returned instead.
        if (frame[2] == g.group && frame[3] == g.command)
            return CommandInWords(frame);
        return g.kind;
    }
    // An empty string tells the caller that this timer guards no command listed here.
    return {};
}
