#include "controls/CommandTables.h"

#include "app/TarvexDlg.h"

#include <algorithm>

// Bytes 2..11 of each frame, in the order the switcher reads them.
const std::array<SCommandRow, 4> kInputCommands = {{
    {IDC_IN1, {0x02, 0x03, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}, 2000, kFirstTryMs},
    {IDC_IN2, {0x02, 0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00}, 2002, kFirstTryMs},
    {IDC_IN3, {0x02, 0x03, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00}, 2004, kFirstTryMs},
    {IDC_IN4, {0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00}, 2006, kFirstTryMs},
}};

// Layout index in byte 4, layout code in byte 10.
const std::array<SCommandRow, 3> kMultiViewCommands = {{
    {IDC_MULTI4, {0x08, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x00}, 3000, kFirstTryMs},
    {IDC_MULTI13, {0x08, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00}, 3002, kFirstTryMs},
    {IDC_MULTI1, {0x08, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00}, 3004, kFirstTryMs},
}};

// Display mode and picture-in-picture go out once, without a retry pair.
const std::array<SCommandRow, 5> kModeCommands = {{
    {IDC_MODE1, {0x19, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, 0},
    {IDC_MODE2, {0x19, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 0, 0},
    {IDC_MODE3, {0x19, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}, 0, 0},
    {IDC_MODE4, {0x19, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 0, 0},
    {IDC_MODE5, {0x19, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}, 0, 0},
}};

const std::array<SCommandRow, 4> kPipPositionCommands = {{
    {IDC_PIP1, {0x19, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, 0},
    {IDC_PIP2, {0x19, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 0, 0},
    {IDC_PIP3, {0x19, 0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}, 0, 0},
    {IDC_PIP4, {0x19, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 0, 0},
}};

const std::array<SCommandRow, 2> kOsdCommands = {{
    {IDC_OSD_ON, {0x08, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 5003, kFirstTryMs},
    {IDC_OSD_OFF, {0x08, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 5005, kFirstTryMs},
}};

// The reset flag stands in byte 11, not 10; the switcher takes its time, hence 3 s.
const SCommandRow kResetCommand = {IDC_RESET,
                                   {0x08, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
                                   5007,
                                   kResetFirstTryMs};

// Border coded 0xF0 hidden, 0x0F shown, in bytes 4 and 6.
const std::array<SCommandRow, 2> kBorderCommands = {{
    {IDC_BORDER, {0x0C, 0x01, 0xF0, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00}, 5011, kFirstTryMs},
    {IDC_BORDER, {0x0C, 0x01, 0x0F, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}, 5011, kFirstTryMs},
}};

const SValueCommandRow kResolutionCommand = {IDC_RES_SET, 0x08, 0x06, 1000, kFirstTryMs};
const SValueCommandRow kPipSizeCommand = {IDC_PIP_SIZE_SET, 0x19, 0x05, 0, 0};

const std::array<SAdjustmentRow, 4> kAdjustments = {{
    {IDC_CONTRAST, IDC_CONTRAST_VAL, 0x01, 4000, kFirstTryMs, &CTarvexDlg::m_nContrast},
    {IDC_BRIGHTNESS, IDC_BRIGHTNESS_VAL, 0x02, 4002, kFirstTryMs, &CTarvexDlg::m_nBrightness},
    {IDC_COLOR, IDC_COLOR_VAL, 0x03, 4004, kFirstTryMs, &CTarvexDlg::m_nColor},
    {IDC_SHARPNESS, IDC_SHARPNESS_VAL, 0x04, 4006, kFirstTryMs, &CTarvexDlg::m_nSharpness},
}};

const SCommandRow* FindCommand(std::span<const SCommandRow> table, int nId) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [nId](const SCommandRow& r) { return r.nId == nId; });
    return it == table.end() ? nullptr : &*it;
}

const SAdjustmentRow* FindAdjustment(int nSlider) {
    const auto it =
        std::find_if(kAdjustments.begin(), kAdjustments.end(),
                     [nSlider](const SAdjustmentRow& r) { return r.nSlider == nSlider; });
    return it == kAdjustments.end() ? nullptr : &*it;
}

FrameBody ValueBody(const SValueCommandRow& row, BYTE value) {
    FrameBody body{};
    body[0] = row.nGroup;
    body[1] = row.nCommand;
    body[4 - 2] = value;
    body[10 - 2] = value;
    return body;
}

FrameBody AdjustmentBody(const SAdjustmentRow& row, BYTE position, BYTE confirmed) {
    FrameBody body{};
    body[0] = 0x08;
    body[1] = row.nCommand;
    body[4 - 2] = position;
    body[8 - 2] = confirmed;
    body[10 - 2] = position;
    return body;
}
