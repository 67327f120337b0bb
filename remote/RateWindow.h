// How many messages a client may send in a sliding window of time; the clock is the caller's.
#pragma once

#include <chrono>
#include <deque>

class CRateWindow {
public:
    using Clock = std::chrono::steady_clock;

    CRateWindow(int nMax, Clock::duration window) : m_nMax(nMax), m_window(window) {}

    // True when one more may be taken at `now`, which then counts. A refused one does not
    // count: a flood keeps its sender out only as long as it lasts.
    bool Admit(Clock::time_point now);
    int Max() const { return m_nMax; }

private:
    int m_nMax;
    Clock::duration m_window;
    std::deque<Clock::time_point> m_taken; // within the window, the oldest first
};
