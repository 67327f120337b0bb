/*
 * Supplies the bodies of the command frames: fixed ones as constant tables, variable ones built
 * from a row and the current value. Index i of a body is byte i + 2 of the frame. A click handler
 * finds its row by control id, and the common command sequence copies the body into the frame,
 * sends it and starts the row's first-try timer. A row whose timer is 0 gets no timer, and the
 * next command may follow at once.
 */
#include "controls/CommandTables.h"

#include "app/TarvexDlg.h"

#include <algorithm>

// clang-format off
// Bytes 2..11 of each frame, in the order the switcher reads them.
const std::array<SCommandRow, 4> kInputCommands = {{
    {IDC_IN1, {0x02, 0x03, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}, kInput1Timer, kRetryMs},
    {IDC_IN2, {0x02, 0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00}, kInput2Timer, kRetryMs},
    {IDC_IN3, {0x02, 0x03, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00}, kInput3Timer, kRetryMs},
    {IDC_IN4, {0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00}, kInput4Timer, kRetryMs},
}};

// Layout index in byte 4, layout code in byte 10.
const std::array<SCommandRow, 3> kMultiViewCommands = {{
    {IDC_MULTI4, {0x08, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x00}, kMultiView4Timer, kRetryMs},
    {IDC_MULTI13, {0x08, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00}, kMultiView13Timer, kRetryMs},
    {IDC_MULTI1, {0x08, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00}, kMultiView1Timer, kRetryMs},
}};

// Display mode and picture-in-picture go out once, without a retry pair.
const std::array<SCommandRow, 5> kModeCommands = {{
    {IDC_MODE1, {0x19, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, 0},
    {IDC_MODE2, {0x19, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 0, 0},
    {IDC_MODE3, {0x19, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}, 0, 0},
    {IDC_MODE4, {0x19, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 0, 0},
    {IDC_MODE5, {0x19, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}, 0, 0},
}};

// Shares group 0x19 with the display modes and differs in the command byte, 0x03. The position
// number stands in bytes 4 and 10.
const std::array<SCommandRow, 4> kPipPositionCommands = {{
    {IDC_PIP1, {0x19, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, 0},
    {IDC_PIP2, {0x19, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 0, 0},
    {IDC_PIP3, {0x19, 0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}, 0, 0},
    {IDC_PIP4, {0x19, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 0, 0},
}};

// The state, 1 or 0, stands in bytes 4 and 10; on and off each have their own timer.
const std::array<SCommandRow, 2> kOsdCommands = {{
    {IDC_OSD_ON, {0x08, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, kOsdOnTimer, kRetryMs},
    {IDC_OSD_OFF, {0x08, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, kOsdOffTimer, kRetryMs},
}};

// The reset flag stands in byte 11, not 10; the switcher takes its time, hence 3 s.
const SCommandRow kResetCommand = {IDC_RESET,
                                   {0x08, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
                                   kResetTimer,
                                   kResetFirstTryMs};

// Border coded 0xF0 hidden, 0x0F shown, in bytes 4 and 6.
const std::array<SCommandRow, 2> kBorderCommands = {{
    {IDC_BORDER, {0x0C, 0x01, 0xF0, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00}, kBorderTimer, kRetryMs},
    {IDC_BORDER, {0x0C, 0x01, 0x0F, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}, kBorderTimer, kRetryMs},
}};

// Only group and command are fixed here; ValueBody adds the number when the button is clicked.
const SValueCommandRow kResolutionCommand = {IDC_RES_SET, 0x08, 0x06, kResolutionTimer, kRetryMs};
const SValueCommandRow kPipSizeCommand = {IDC_PIP_SIZE_SET, 0x19, 0x05, 0, 0};

// The last column points to the dialog member with the confirmed value, so one handler can serve
// all four sliders.
const std::array<SAdjustmentRow, 4> kAdjustments = {{
    {IDC_CONTRAST, IDC_CONTRAST_VAL, 0x01, kContrastTimer, kRetryMs, &CTarvexDlg::m_nContrast},
    {IDC_BRIGHTNESS, IDC_BRIGHTNESS_VAL, 0x02, kBrightnessTimer, kRetryMs, &CTarvexDlg::m_nBrightness},
    {IDC_COLOR, IDC_COLOR_VAL, 0x03, kColorTimer, kRetryMs, &CTarvexDlg::m_nColor},
    {IDC_SHARPNESS, IDC_SHARPNESS_VAL, 0x04, kSharpnessTimer, kRetryMs, &CTarvexDlg::m_nSharpness},
}};
// clang-format on

const SCommandRow* FindCommand(std::span<const SCommandRow> table, int nId) {
    // The first match wins. Both border rows carry the same id, so a search there could only find
    // the first; that table is indexed by state instead.
    const auto it = std::find_if(table.begin(), table.end(),
                                 [nId](const SCommandRow& r) { return r.nId == nId; });
    // The pointer leads into the caller's table, not to a copy. Null means an id outside the
    // table, on which the handlers return without sending.
    return it == table.end() ? nullptr : &*it;
}

const SAdjustmentRow* FindAdjustment(int nSlider) {
    const auto it =
        std::find_if(kAdjustments.begin(), kAdjustments.end(),
                     [nSlider](const SAdjustmentRow& r) { return r.nSlider == nSlider; });
    return it == kAdjustments.end() ? nullptr : &*it;
}

// Resolution entry 3 gives 08 06 03 00 00 00 00 00 03 00.
FrameBody ValueBody(const SValueCommandRow& row, BYTE value) {
    FrameBody body{};
    body[0] = row.nGroup;
    body[1] = row.nCommand;
    // Indices are written as frame byte minus 2, to keep the protocol's numbering readable.
    body[4 - 2] = value;
    body[10 - 2] = value;
    return body;
}

// Contrast moved to 60 with 50 confirmed gives 08 01 3C 00 00 00 32 00 3C 00.
FrameBody AdjustmentBody(const SAdjustmentRow& row, BYTE position, BYTE confirmed) {
    FrameBody body{};
    body[0] = 0x08;
    body[1] = row.nCommand;
    body[4 - 2] = position;
    body[8 - 2] = confirmed;
    body[10 - 2] = position;
    return body;
}
