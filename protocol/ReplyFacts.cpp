#include "protocol/ReplyFacts.h"

SReplyFacts ReplyFacts(EReplyKind kind, const std::uint8_t* f) {
    using K = EReplyKind;
    SReplyFacts s;
    switch (kind) {
    case K::ResolutionReport:
        s.resolution = f[4];
        break;
    case K::ResolutionAck: // what the switcher says it took; the window counts the index sent
        s.resolution = f[10];
        break;
    case K::InputReport:
        s.input = f[6];
        break;
    case K::InputAck1:
    case K::InputAck2:
    case K::InputAck3:
    case K::InputAck4:
        s.input = f[10];
        break;
    case K::ModeAck:
        s.mode = f[10];
        break;
    case K::ModeReport:
        s.mode = f[4];
        break;
    case K::PositionAck:
        s.pipPosition = f[10];
        break;
    case K::PositionReport:
        s.pipPosition = f[4];
        break;
    case K::SizeAck:
        s.pipSize = f[10];
        break;
    case K::SizeReport:
        s.pipSize = f[4];
        break;
    case K::BorderReport:
        s.border = f[4];
        break;
    case K::BorderAck:
        s.border = f[6];
        break;
    // The layout is the row's: each matches its own code in byte 10.
    case K::MultiViewAck4:
    case K::MultiViewAck13:
    case K::MultiViewAck1:
        s.layout = static_cast<int>(kind) - static_cast<int>(K::MultiViewAck4);
        break;
    case K::ContrastAck:
        s.contrast = f[10];
        break;
    case K::BrightnessAck:
        s.brightness = f[10];
        break;
    case K::ColorAck:
        s.color = f[10];
        break;
    case K::SharpnessAck:
        s.sharpness = f[10];
        break;
    case K::OsdOffAck:
    case K::OsdOnAck:
        s.osd = kind == K::OsdOnAck ? 1 : 0;
        break;
    case K::FullStateReport:
        s.resolution = f[4];
        s.input = f[5];
        s.layout = f[6];
        s.contrast = f[7];
        s.brightness = f[8];
        s.color = f[9];
        s.sharpness = f[10];
        s.osd = f[11];
        break;
    case K::DeviceDescription:
        s.device = {f[4], f[6]};
        break;
    case K::VersionReport:
        s.version = {f[4], f[6]};
        break;
    case K::UpgradeStartAck:
    case K::ReadyForData:
    case K::BlockAck:
    case K::BlockRepeat:
    case K::UpgradeFailure:
    case K::FinalBlockAck:
    case K::DeviceAnswer:
    case K::FactoryResetAck:
        break;
    }
    return s;
}
