/*
 * Folds repeated requests into one zero-delay timer shot, so the callback runs from the event
 * loop.
 */
#include "remote/NextTurn.h"

#include <utility>

CNextTurn::CNextTurn(std::function<void()> take) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(0);
    QObject::connect(&m_timer, &QTimer::timeout, [take = std::move(take)] { take(); });
}

void CNextTurn::Soon() {
    if (!m_timer.isActive())
        m_timer.start();
}
