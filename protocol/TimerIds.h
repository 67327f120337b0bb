// The main window's timer IDs and intervals. Plain C++: the reply-dispatch table, which the
// simulated switcher shares, names the retry pairs its acknowledgements end.
//
// A command awaiting an acknowledgement runs a retry pair: its first try, then SecondTry() of it,
// always the next ID. The IDs are grouped by kind of command: 1000s resolution, 2000s inputs,
// 3000s multi-view layouts, 4000s picture sliders, 5000s upgrade and everything else.
#pragma once

#include <array>
#include <cstddef>

constexpr unsigned SecondTry(unsigned nFirstTry) {
    return nFirstTry + 1;
}

// The port list's refresh, repeating while no port is open.
constexpr unsigned kPortListTimer = 1;
constexpr unsigned kPortListPeriodMs = 300;

// First tries of the retry pairs.
constexpr unsigned kResolutionTimer = 1000;
constexpr unsigned kInput1Timer = 2000;
constexpr unsigned kInput2Timer = 2002;
constexpr unsigned kInput3Timer = 2004;
constexpr unsigned kInput4Timer = 2006;
constexpr unsigned kMultiView4Timer = 3000;  // four windows
constexpr unsigned kMultiView13Timer = 3002; // one plus three
constexpr unsigned kMultiView1Timer = 3004;  // single window
constexpr unsigned kContrastTimer = 4000;
constexpr unsigned kBrightnessTimer = 4002;
constexpr unsigned kColorTimer = 4004;
constexpr unsigned kSharpnessTimer = 4006;
constexpr unsigned kOsdOnTimer = 5003;
constexpr unsigned kOsdOffTimer = 5005;
constexpr unsigned kResetTimer = 5007;
constexpr unsigned kBorderTimer = 5011;

// Every try waits this long, but the factory reset's first, which gives the switcher its time.
constexpr unsigned kRetryMs = 500;
constexpr unsigned kResetFirstTryMs = 3000;

// The upgrade: the start's acknowledgement, the repeated request for it and the request's limit,
// and each block's guard (one resend, then the transfer ends).
constexpr unsigned kUpgradeRequestTimer = 5000;
constexpr unsigned kUpgradeRequestLimitTimer = 5001;
constexpr unsigned kUpgradeStartTimer = 5002;
constexpr unsigned kBlockGuardTimer = 5013;
constexpr unsigned kUpgradeStartMs = 3000;
constexpr unsigned kUpgradeRequestMs = 3000;
constexpr unsigned kUpgradeRequestLimitMs = 9000;
constexpr unsigned kBlockGuardMs = 3000;

// Started by connecting, stopped by the switcher's first frame: the border query again every
// second, and after three seconds of silence the operator is told that no switcher answers.
constexpr unsigned kAnswerResendTimer = 5009;
constexpr unsigned kNoAnswerTimer = 5010;
constexpr unsigned kAnswerResendMs = 1000;
constexpr unsigned kNoAnswerMs = 3000;

// A query of the state chain waits this long for its report before it is marked unanswered.
constexpr unsigned kQueryAnswerTimer = 5014;

namespace timer_ids_detail {
constexpr std::array<unsigned, 16> kFirstTries = {
    kResolutionTimer, kInput1Timer,     kInput2Timer,      kInput3Timer,
    kInput4Timer,     kMultiView4Timer, kMultiView13Timer, kMultiView1Timer,
    kContrastTimer,   kBrightnessTimer, kColorTimer,       kSharpnessTimer,
    kOsdOnTimer,      kOsdOffTimer,     kResetTimer,       kBorderTimer};
constexpr std::array<unsigned, 8> kSingles = {
    kPortListTimer,     kUpgradeRequestTimer, kUpgradeRequestLimitTimer,
    kUpgradeStartTimer, kBlockGuardTimer,     kAnswerResendTimer,
    kNoAnswerTimer,     kQueryAnswerTimer};

constexpr bool AllDistinct() {
    std::array<unsigned, 2 * kFirstTries.size() + kSingles.size()> all{};
    std::size_t n = 0;
    for (unsigned id : kFirstTries) {
        all[n++] = id;
        all[n++] = SecondTry(id);
    }
    for (unsigned id : kSingles)
        all[n++] = id;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (all[i] == all[j])
                return false;
    return true;
}
} // namespace timer_ids_detail

static_assert(timer_ids_detail::AllDistinct(), "a second try must not share another timer's ID");

inline constexpr const auto& kFirstTryTimers = timer_ids_detail::kFirstTries;
