// What a reply says of the switcher, read once for every reader: the traffic's words and the
// engine's knowledge of the switcher. The window's receive side keeps its own steps. Plain C++.
#pragma once

#include "protocol/ReplyDispatch.h"

#include <cstdint>
#include <optional>
#include <utility>

// Each fact as the frame carries it, unchecked: whether a value lies in its range is the
// reader's to judge. Empty where the reply says nothing of it.
// Each defaults to empty, so that a list of cases names only the facts it holds.
struct SReplyFacts {
    std::optional<int> input{};      // 1..4
    std::optional<int> layout{};     // multi-view: 0 "4", 1 "1+3", 2 "1"
    std::optional<int> resolution{}; // index of kResolutionNames
    std::optional<int> mode{};       // 1..5
    std::optional<int> pipPosition{};
    std::optional<int> pipSize{}; // 1 small, 2 medium, 3 large
    std::optional<int> contrast{}, brightness{}, color{}, sharpness{};
    std::optional<int> osd{};                               // 1 on, 0 off
    std::optional<int> border{};                            // the code: 0x0F shown, 0xF0 hidden
    std::optional<std::pair<int, int>> device{}, version{}; // "4x1", "1.2"

    bool operator==(const SReplyFacts&) const = default;
};

// The facts of a 13-byte frame read as `kind` (a row the dispatch matched it to).
SReplyFacts ReplyFacts(EReplyKind kind, const std::uint8_t* frame);
