// The next turn of the clients' queues, taken soon, on the window's thread: a fate may come from
// inside the window's reply handling, which opens the gate for the next command only once it
// has returned.
#pragma once

#include <QTimer>

#include <functional>

class CNextTurn {
public:
    explicit CNextTurn(std::function<void()> take);
    CNextTurn(const CNextTurn&) = delete;
    CNextTurn& operator=(const CNextTurn&) = delete;

    // Once, however often asked before it comes.
    void Soon();

private:
    QTimer m_timer;
};
