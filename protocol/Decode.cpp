/*
 * Turns the switcher's replies and raw bytes into text, keeping no state between calls. A reply is
 * first looked up in the dispatch table: the matching row gives its kind, ReplyFacts draws the
 * values for that kind, and a switch joins them into a phrase. The small word functions serve that
 * switch and can also be called alone; most of them give a bare number for a code they have no
 * word for.
 */
#include "protocol/Decode.h"

#include "protocol/Frame.h"
#include "protocol/ReplyDispatch.h"
#include "protocol/ReplyFacts.h"
#include "protocol/Resolutions.h"

#include <cstdio>

namespace {
// Entry 0 is a filler, so that a command byte of 1 to 4 is the index itself.
constexpr const char* kAdjustmentNames[5] = {"", "contrast", "brightness", "colour", "sharpness"};
constexpr const char* kSizeNames[4] = {"", "small", "medium", "large"};

std::string Num(int v) {
    return std::to_string(v);
}

// A block in words counts from 1, as the operator does and as the panel's boxes and bar say it;
// the frame carries the count from 0.
std::string BlockWords(std::uint8_t n) {
    // The sum is an int, so block byte 255 reads as 256 and does not wrap to 0.
    return Num(n + 1);
}
} // namespace

std::string HexByte(std::uint8_t b) {
    // Two digits and the terminator take three of these.
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

// The range is tested before the table is read, so an index below 0 or past the last name gives
// the number alone.
std::string ResolutionWords(int r) {
    return Num(r) + (r >= 0 && r < static_cast<int>(kResolutionNames.size())
                         ? std::string(" (") + kResolutionNames[static_cast<std::size_t>(r)] + ")"
                         : "");
}

std::string BorderWords(std::uint8_t b) {
    return b == 0x0F ? "shown" : b == 0xF0 ? "hidden" : "0x" + HexByte(b);
}

std::string OnOff(std::uint8_t v) {
    return v == 1 ? "on" : v == 0 ? "off" : Num(v);
}

std::string SizeWords(std::uint8_t v) {
    return Num(v) + (v >= 1 && v <= 3 ? std::string(" (") + kSizeNames[v] + ")" : "");
}

// Never null: a command outside 1 to 4 gives an empty literal, so the result can go straight into
// a std::string.
const char* AdjustmentName(std::uint8_t command) {
    return command >= 1 && command <= 4 ? kAdjustmentNames[command] : "";
}

// Writes up to 32 bytes in full, which covers a 13-byte command, and gives an empty string for n =
// 0. Of a 1029-byte block it writes bytes 0 to 3, then 1029 - 5 = 1024 as the count left out, then
// byte 1028.
std::string HexBytes(const std::uint8_t* p, std::size_t n) {
    std::string s;
    auto add = [&](std::uint8_t b) {
        if (!s.empty())
            s += ' ';
        s += HexByte(b);
    };
    if (n <= 32) {
        for (std::size_t i = 0; i < n; ++i)
            add(p[i]);
        return s;
    }
    for (std::size_t i = 0; i < 4; ++i)
        add(p[i]);
    // Brings its own leading space, since add puts one only before the bytes it writes.
    s += " <" + Num(static_cast<int>(n - 5)) + " bytes>";
    add(p[n - 1]);
    return s;
}

std::string DescribeReply(const std::uint8_t* f) {
    using K = EReplyKind;
    // A block reply is matched as answering the block it names, the final one when flagged.
    const SUpgradeContext ctx{f[3], f[2] != 0x00};
    const int row = MatchReply(f, ctx);
    // No match is a negative row and has to leave here, before the row becomes an index.
    if (row < 0)
        return "reply of no known kind " + HexByte(f[2]) + " " + HexByte(f[3]);
    const EReplyKind kind = ReplyTable()[static_cast<std::size_t>(row)].kind;
    const SReplyFacts s = ReplyFacts(kind, f);
    // A fact that ReplyFacts left unset prints as 0.
    auto num = [](const std::optional<int>& v) { return Num(v.value_or(0)); };
    auto byte = [](const std::optional<int>& v) {
        return static_cast<std::uint8_t>(v.value_or(0));
    };
    switch (kind) {
    case K::ResolutionReport:
        return "resolution report " + ResolutionWords(s.resolution.value_or(0));
    case K::InputReport:
        return "input report " + num(s.input);
    case K::ModeAck:
        return "mode acknowledgement " + num(s.mode);
    case K::ModeReport:
        return "mode report " + num(s.mode);
    case K::PositionAck:
        return "position acknowledgement " + num(s.pipPosition);
    case K::PositionReport:
        return "position report " + num(s.pipPosition);
    case K::SizeAck:
        return "size acknowledgement " + SizeWords(byte(s.pipSize));
    case K::SizeReport:
        return "size report " + num(s.pipSize);
    case K::BorderReport:
        return "border report " + BorderWords(byte(s.border));
    case K::BorderAck:
        return "border acknowledgement " + BorderWords(byte(s.border));
    case K::MultiViewAck4:
    case K::MultiViewAck13:
    case K::MultiViewAck1: // the layout's code, as sent
        return "multi-view acknowledgement " + HexByte(f[10]);
    case K::InputAck1:
    case K::InputAck2:
    case K::InputAck3:
    case K::InputAck4:
        return "input acknowledgement " + num(s.input);
    case K::ContrastAck:
    case K::BrightnessAck:
    case K::ColorAck:
    case K::SharpnessAck:
        // The tests ask whether a value is present, not whether it is nonzero, so a contrast of 0
        // is still chosen.
        return std::string(AdjustmentName(f[3])) + " acknowledgement " +
               num(s.contrast     ? s.contrast
                   : s.brightness ? s.brightness
                   : s.color      ? s.color
                                  : s.sharpness);
    case K::ResolutionAck:
        return "resolution acknowledgement " + ResolutionWords(s.resolution.value_or(0));
    case K::OsdOffAck:
        return "on-screen display off acknowledgement";
    case K::OsdOnAck:
        return "on-screen display on acknowledgement";
    case K::UpgradeStartAck:
        return "upgrade start acknowledgement";
    case K::ReadyForData:
        return "ready-for-data report";
    case K::BlockAck:
        return "block acknowledgement " + BlockWords(f[3]);
    case K::BlockRepeat:
        return "block repeat request " + BlockWords(f[3]);
    case K::UpgradeFailure:
        return "upgrade failure at block " + BlockWords(f[3]);
    case K::FinalBlockAck:
        return "final block acknowledgement " + BlockWords(f[3]);
    case K::FullStateReport:
        return "full state report: resolution " + ResolutionWords(s.resolution.value_or(0)) +
               ", input " + num(s.input) + ", layout " + num(s.layout) + ", contrast " +
               num(s.contrast) + ", brightness " + num(s.brightness) + ", colour " + num(s.color) +
               ", sharpness " + num(s.sharpness) + ", on-screen display " + OnOff(byte(s.osd));
    case K::DeviceAnswer:
        return "device answer";
    case K::DeviceDescription: {
        const auto [a, b] = s.device.value_or(std::pair{0, 0});
        return "device description " + Num(a) + "x" + Num(b);
    }
    case K::VersionReport: {
        const auto [major, minor] = s.version.value_or(std::pair{0, 0});
        return "version report " + Num(major) + "." + Num(minor);
    }
    case K::FactoryResetAck:
        return "factory reset acknowledgement";
    }
    // Reached only by a kind without a case; with no default above, compilers can warn about a
    // kind left out.
    return {};
}
