// The window's controls in the groups that are switched together, each in the order it is
// switched; the larger sets are made of the smaller ones, so that a control added to a group is
// locked, cleared and shown with it everywhere.
#pragma once

#include "app/TarvexDlg.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace groups {

template <std::size_t... N> constexpr auto Join(const std::array<int, N>&... parts) {
    std::array<int, (N + ...)> all{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), all.begin() + static_cast<std::ptrdiff_t>(at)),
      at += N),
     ...);
    return all;
}

constexpr std::array<int, 4> kInputs = {IDC_IN1, IDC_IN2, IDC_IN3, IDC_IN4};
// In the order of the command's value: 0 is the four-way view.
constexpr std::array<int, 3> kMultiViews = {IDC_MULTI4, IDC_MULTI13, IDC_MULTI1};
constexpr std::array<int, 5> kModes = {IDC_MODE1, IDC_MODE2, IDC_MODE3, IDC_MODE4, IDC_MODE5};
constexpr std::array<int, 4> kPositions = {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4};
// The picture-in-picture group, enabled only while mode 2 is in force.
constexpr auto kPipGroup =
    Join(kPositions,
         std::to_array<int>({IDC_PIP_SIZE, IDC_PIP_SIZE_SET, IDC_POSITION_LABEL, IDC_SIZE_LABEL}));
constexpr std::array<int, 4> kPictureSliders = {IDC_CONTRAST, IDC_BRIGHTNESS, IDC_COLOR,
                                                IDC_SHARPNESS};
// Each slider with the value beside it.
constexpr std::array<int, 8> kPictureValues = {IDC_CONTRAST,       IDC_CONTRAST_VAL, IDC_BRIGHTNESS,
                                               IDC_BRIGHTNESS_VAL, IDC_COLOR,        IDC_COLOR_VAL,
                                               IDC_SHARPNESS,      IDC_SHARPNESS_VAL};

// Locked both by an upgrade and by a lost port.
constexpr auto kLockedByBoth =
    Join(std::to_array<int>({IDC_OUTPUT_GROUP, IDC_RES_LABEL, IDC_IMAGE_GROUP, IDC_CONTRAST_LABEL,
                             IDC_BRIGHTNESS_LABEL, IDC_COLOR_LABEL, IDC_SHARPNESS_LABEL,
                             IDC_OSD_GROUP, IDC_UPGRADE_GROUP, IDC_FILE_LABEL, IDC_RESET_GROUP,
                             IDC_RESET_LABEL, IDC_RES_LIST, IDC_RES_SET}),
         kInputs, kMultiViews,
         std::to_array<int>({IDC_OSD_ON, IDC_OSD_OFF, IDC_OPEN_FILE, IDC_UPGRADE, IDC_RESET}));

// Every control with an ID except the port group, the progress bar, the traces and the device
// line.
constexpr auto kLockedByUpgrade =
    Join(kLockedByBoth, std::to_array<int>({IDC_BORDER}), kPictureValues, kModes,
         std::to_array<int>({IDC_POSITION_LABEL}), kPositions,
         std::to_array<int>({IDC_SIZE_LABEL, IDC_PIP_SIZE, IDC_PIP_SIZE_SET, IDC_FILE_PATH}));
static_assert(kLockedByUpgrade.size() == 49);

constexpr auto kLockedOnLoss =
    Join(kLockedByBoth, kPictureValues, std::to_array<int>({IDC_FILE_PATH, IDC_PROGRESS}));
static_assert(kLockedOnLoss.size() == 36);
// Cleared when the port is lost.
constexpr auto kClearedOnLoss = Join(kInputs, kMultiViews);

} // namespace groups
