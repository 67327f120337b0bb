#include "protocol/Decode.h"

#include "protocol/Frame.h"
#include "protocol/ReplyDispatch.h"
#include "protocol/Resolutions.h"

#include <cstdio>

namespace {
constexpr const char* kAdjustmentNames[5] = {"", "contrast", "brightness", "colour", "sharpness"};
constexpr const char* kSizeNames[4] = {"", "small", "medium", "large"};

std::string Num(int v) {
    return std::to_string(v);
}

// A block in words counts from 1, as the operator does and as the panel's boxes and bar say it;
// the frame carries the count from 0.
std::string BlockWords(std::uint8_t n) {
    return Num(n + 1);
}
} // namespace

std::string HexByte(std::uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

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

const char* AdjustmentName(std::uint8_t command) {
    return command >= 1 && command <= 4 ? kAdjustmentNames[command] : "";
}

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
    s += " <" + Num(static_cast<int>(n - 5)) + " bytes>";
    add(p[n - 1]);
    return s;
}

std::string DescribeReply(const std::uint8_t* f) {
    using K = EReplyKind;
    // A block reply is matched as answering the block it names, the final one when flagged.
    const SUpgradeContext ctx{f[3], f[2] != 0x00};
    const int row = MatchReply(f, ctx);
    if (row < 0)
        return "reply of no known kind " + HexByte(f[2]) + " " + HexByte(f[3]);
    switch (ReplyTable()[static_cast<std::size_t>(row)].kind) {
    case K::ResolutionReport:
        return "resolution report " + ResolutionWords(f[4]);
    case K::InputReport:
        return "input report " + Num(f[6]);
    case K::ModeAck:
        return "mode acknowledgement " + Num(f[10]);
    case K::ModeReport:
        return "mode report " + Num(f[4]);
    case K::PositionAck:
        return "position acknowledgement " + Num(f[10]);
    case K::PositionReport:
        return "position report " + Num(f[4]);
    case K::SizeAck:
        return "size acknowledgement " + SizeWords(f[10]);
    case K::SizeReport:
        return "size report " + Num(f[4]);
    case K::BorderReport:
        return "border report " + BorderWords(f[4]);
    case K::BorderAck:
        return "border acknowledgement " + BorderWords(f[6]);
    case K::MultiViewAck4:
    case K::MultiViewAck13:
    case K::MultiViewAck1:
        return "multi-view acknowledgement " + HexByte(f[10]);
    case K::InputAck1:
    case K::InputAck2:
    case K::InputAck3:
    case K::InputAck4:
        return "input acknowledgement " + Num(f[10]);
    case K::ContrastAck:
    case K::BrightnessAck:
    case K::ColorAck:
    case K::SharpnessAck:
        return std::string(AdjustmentName(f[3])) + " acknowledgement " + Num(f[10]);
    case K::ResolutionAck:
        return "resolution acknowledgement " + ResolutionWords(f[10]);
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
        return "full state report: resolution " + ResolutionWords(f[4]) + ", input " + Num(f[5]) +
               ", layout " + Num(f[6]) + ", contrast " + Num(f[7]) + ", brightness " + Num(f[8]) +
               ", colour " + Num(f[9]) + ", sharpness " + Num(f[10]) + ", on-screen display " +
               OnOff(f[11]);
    case K::DeviceAnswer:
        return "device answer";
    case K::DeviceDescription:
        return "device description " + Num(f[4]) + "x" + Num(f[6]);
    case K::VersionReport:
        return "version report " + Num(f[4]) + "." + Num(f[6]);
    case K::FactoryResetAck:
        return "factory reset acknowledgement";
    }
    return {};
}
