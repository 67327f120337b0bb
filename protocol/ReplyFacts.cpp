#include "protocol/ReplyFacts.h"

namespace {
using K = EReplyKind;
using S = SReplyFacts;

// The byte that carries a fact in a reply of a kind.
struct SFactByte {
    K kind;
    std::optional<int> S::*fact;
    std::uint8_t index;
};

// An acknowledgement carries the value in byte 10; where its row fixes that byte (input,
// on-screen display), the byte still says it.
constexpr SFactByte kFactBytes[] = {
    {K::ResolutionReport, &S::resolution, 4},
    // What the switcher says it took; the window counts the index sent.
    {K::ResolutionAck, &S::resolution, 10},
    {K::InputReport, &S::input, 6},
    {K::InputAck1, &S::input, 10},
    {K::InputAck2, &S::input, 10},
    {K::InputAck3, &S::input, 10},
    {K::InputAck4, &S::input, 10},
    {K::ModeAck, &S::mode, 10},
    {K::ModeReport, &S::mode, 4},
    {K::PositionAck, &S::pipPosition, 10},
    {K::PositionReport, &S::pipPosition, 4},
    {K::SizeAck, &S::pipSize, 10},
    {K::SizeReport, &S::pipSize, 4},
    {K::BorderReport, &S::border, 4},
    {K::BorderAck, &S::border, 6},
    {K::ContrastAck, &S::contrast, 10},
    {K::BrightnessAck, &S::brightness, 10},
    {K::ColorAck, &S::color, 10},
    {K::SharpnessAck, &S::sharpness, 10},
    {K::OsdOffAck, &S::osd, 10},
    {K::OsdOnAck, &S::osd, 10},
    {K::FullStateReport, &S::resolution, 4},
    {K::FullStateReport, &S::input, 5},
    {K::FullStateReport, &S::layout, 6},
    {K::FullStateReport, &S::contrast, 7},
    {K::FullStateReport, &S::brightness, 8},
    {K::FullStateReport, &S::color, 9},
    {K::FullStateReport, &S::sharpness, 10},
    {K::FullStateReport, &S::osd, 11},
};
} // namespace

SReplyFacts ReplyFacts(EReplyKind kind, const std::uint8_t* f) {
    S s;
    for (const SFactByte& b : kFactBytes)
        if (b.kind == kind)
            s.*b.fact = f[b.index];
    switch (kind) {
    // Byte 10 holds the layout's code; each row matches its own.
    case K::MultiViewAck4:
    case K::MultiViewAck13:
    case K::MultiViewAck1:
        s.layout = static_cast<int>(kind) - static_cast<int>(K::MultiViewAck4);
        break;
    case K::DeviceDescription:
        s.device = {f[4], f[6]};
        break;
    case K::VersionReport:
        s.version = {f[4], f[6]};
        break;
    default:
        break;
    }
    return s;
}
