// The command frames of the device controls, as data: one table per group of controls, read by
// the one command sequence in controls/Commands.cpp.
#pragma once

#include "platform/Win.h"
#include "protocol/TimerIds.h"

#include <array>
#include <cstdint>
#include <span>

class CTarvexDlg;

// Bytes 2 to 11 of a command frame: group, command, then the parameter bytes 4 to 11.
using FrameBody = std::array<BYTE, 10>;

// A control whose frame is fixed. nFirstTry 0: no retry pair, the gate reopens once it is sent.
struct SCommandRow {
    int nId;
    FrameBody body;
    UINT_PTR nFirstTry;
    UINT nInterval;
};

// A "Set" button: its number, taken from a list at click time, goes into bytes 4 and 10.
struct SValueCommandRow {
    int nId;
    BYTE nGroup;
    BYTE nCommand;
    UINT_PTR nFirstTry;
    UINT nInterval;
};

// A picture slider: position into bytes 4 and 10, the switcher's confirmed value into byte 8.
struct SAdjustmentRow {
    int nSlider;
    int nNumberBox;
    BYTE nCommand; // group 0x08
    UINT_PTR nFirstTry;
    UINT nInterval;
    std::int32_t CTarvexDlg::*pConfirmed;
};

extern const std::array<SCommandRow, 4> kInputCommands;
extern const std::array<SCommandRow, 3> kMultiViewCommands;
extern const std::array<SCommandRow, 5> kModeCommands;
extern const std::array<SCommandRow, 4> kPipPositionCommands;
extern const std::array<SCommandRow, 2> kOsdCommands;
extern const SCommandRow kResetCommand;
// Indexed by the box's state after the click: [0] border hidden, [1] border shown.
extern const std::array<SCommandRow, 2> kBorderCommands;

extern const SValueCommandRow kResolutionCommand;
extern const SValueCommandRow kPipSizeCommand;

extern const std::array<SAdjustmentRow, 4> kAdjustments;

const SCommandRow* FindCommand(std::span<const SCommandRow> table, int nId);
const SAdjustmentRow* FindAdjustment(int nSlider);

// Bytes 2 to 11 of a "Set" frame carrying `value`.
FrameBody ValueBody(const SValueCommandRow& row, BYTE value);
// Bytes 2 to 11 of an adjustment frame.
FrameBody AdjustmentBody(const SAdjustmentRow& row, BYTE position, BYTE confirmed);
