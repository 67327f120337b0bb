/*
 * Queues the times of accepted messages, expires the oldest first, then compares the remaining
 * count with the limit.
 */
#include "remote/RateWindow.h"

bool CRateWindow::Admit(Clock::time_point now) {
    while (!m_taken.empty() && now - m_taken.front() >= m_window)
        m_taken.pop_front();
    if (static_cast<int>(m_taken.size()) >= m_nMax)
        return false;
    m_taken.push_back(now);
    return true;
}
