// The switcher's resolutions by index (the byte a resolution command and report carry), named as
// the window's list names them. Plain C++.
#pragma once

#include <array>

inline constexpr std::array<const char*, 5> kResolutionNames = {"1080p", "720p", "1080i",
                                                                "1024X768", "1360X768"};
