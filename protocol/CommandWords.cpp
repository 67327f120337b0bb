#include "protocol/CommandWords.h"

#include "protocol/Resolutions.h"
#include "protocol/TimerIds.h"

#include <array>
#include <cstdio>

namespace {

std::string Hex(std::uint8_t b) {
    char s[3];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

std::string Numbered(const char* what, std::uint8_t n) {
    return std::string(what) + ' ' + std::to_string(n);
}

// Index into a list of names, or the number itself when it lies outside.
template <std::size_t N>
std::string Named(const char* what, const std::array<const char*, N>& names, std::uint8_t n,
                  std::uint8_t first = 0) {
    if (n >= first && n - first < static_cast<int>(N))
        return std::string(what) + ' ' + names[n - first];
    return Numbered(what, n);
}

constexpr std::array<const char*, 3> kLayouts = {"4", "1+3", "1"};
constexpr std::array<const char*, 3> kPipSizes = {"Small", "Medium", "Large"};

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
    const std::uint8_t n = f[4];
    switch (f[2] << 8 | f[3]) {
    case 0x0101:
        return "Device query";
    case 0x0103:
        return "Version query";
    case 0x0201:
        return "Input query";
    case 0x0203:
        return Numbered("Input", n);
    case 0x0801:
        return Numbered("Contrast", n);
    case 0x0802:
        return Numbered("Brightness", n);
    case 0x0803:
        return Numbered("Color", n);
    case 0x0804:
        return Numbered("Sharpness", n);
    case 0x0805:
        return Named("Multi-view", kLayouts, n);
    case 0x0806:
        // "Set" with nothing selected sends 0xFF.
        return n == 0xFF ? std::string("Resolution (none selected)")
                         : Named("Resolution", kResolutionNames, n);
    case 0x0807:
        return "Upgrade start";
    case 0x0808:
        return "Upgrade request";
    case 0x0809:
        return n ? "On-screen display on" : "On-screen display off";
    case 0x080A:
        return "Factory reset";
    case 0x0906:
        return "Resolution query";
    case 0x0C01:
        return n == 0x0F ? "Border on" : n == 0xF0 ? "Border off" : "Border " + Hex(n);
    case 0x0C03:
        return "Border query";
    case 0x1901:
        return Numbered("Display mode", n);
    case 0x1902:
        return "Display mode query";
    case 0x1903:
        return Numbered("Picture-in-picture position", n);
    case 0x1904:
        return "Picture-in-picture position query";
    case 0x1905:
        return n == 0 ? std::string("Picture-in-picture size (none selected)")
                      : Named("Picture-in-picture size", kPipSizes, n, 1);
    case 0x1906:
        return "Picture-in-picture size query";
    default:
        return "Command " + Hex(f[2]) + ' ' + Hex(f[3]);
    }
}

std::string DescribeGuardedCommand(unsigned nFirstTry, const std::uint8_t* frame) {
    for (const SGuard& g : kGuards) {
        if (g.nFirstTry != nFirstTry)
            continue;
        if (frame[2] == g.group && frame[3] == g.command)
            return CommandInWords(frame);
        return g.kind;
    }
    return {};
}
