#include "protocol/CommandWords.h"

#include "protocol/Decode.h"
#include "protocol/Frame.h"
#include "protocol/TimerIds.h"

namespace {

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

// The traffic's words, as the start of a sentence.
std::string Capitalised(std::string words) {
    if (!words.empty() && words[0] >= 'a' && words[0] <= 'z')
        words[0] = static_cast<char>(words[0] - 'a' + 'A');
    return words;
}

} // namespace

std::string DescribeGuardedCommand(unsigned nFirstTry, const std::uint8_t* frame) {
    for (const SGuard& g : kGuards) {
        if (g.nFirstTry != nFirstTry)
            continue;
        if (frame[2] == g.group && frame[3] == g.command)
            return Capitalised(DescribeCommand(frame, kCommandLength));
        return g.kind;
    }
    return {};
}
