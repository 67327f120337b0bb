// A guard for a test whose fault would be a wait without end on a FIFO (an open or a read the
// program should never have begun): after `after`, unless the test is done by then, the FIFO is
// opened for writing and `also` runs, so that the wait ends and the test fails instead of hanging.
#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CUnblocker {
public:
    CUnblocker(QByteArray fifo, std::chrono::milliseconds after, std::function<void()> also = {});
    ~CUnblocker() { Done(); }
    CUnblocker(const CUnblocker&) = delete;
    CUnblocker& operator=(const CUnblocker&) = delete;

    // The test got past what could have blocked: nothing is done.
    void Done();

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_bDone = false;
    std::thread m_thread;
};
