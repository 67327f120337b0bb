/*
 * A thread waits on m_done for `after`; Done sets m_bDone under the mutex and joins, so once it
 * returns neither the FIFO open nor `also` is still running.
 */
#include "tests/support/Unblocker.h"

#include <fcntl.h>
#include <unistd.h>

CUnblocker::CUnblocker(QByteArray fifo, std::chrono::milliseconds after,
                       std::function<void()> also) {
    m_thread = std::thread([this, fifo = std::move(fifo), after, also = std::move(also)] {
        {
            std::unique_lock lock(m_mutex);
            if (m_done.wait_for(lock, after, [this] { return m_bDone; }))
                return;
        }
        // Without a reader O_NONBLOCK fails at once instead of blocking this thread too.
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        if (also)
            also();
    });
}

void CUnblocker::Done() {
    {
        const std::lock_guard lock(m_mutex);
        m_bDone = true;
    }
    m_done.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}
