/*
 * Pump writes queued chunks front first until a due time, the line rate or a full descriptor stops
 * it. It then arranges its own return, through the one-shot timer for a time or the write notifier
 * for room. Enqueue calls it only when the queue was empty, since otherwise such a return is
 * already pending. SetFd has to supply a descriptor first: until then Enqueue discards what it is
 * given.
 */
#include "sim/LineOutput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

CLineOutput::CLineOutput(std::function<void(const std::string&)> log) : m_log(std::move(log)) {
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { Pump(); });
}

void CLineOutput::SetFd(int fd) {
    m_writable.reset();
    m_timer.stop();
    m_queue.clear();
    m_fd = fd;
    if (fd < 0)
        return;
    m_writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    m_writable->setEnabled(false);
    // The notifier is switched off as it fires, since a descriptor with room would otherwise
    // trigger it endlessly; Pump enables it only after a short or refused write.
    connect(m_writable.get(), &QSocketNotifier::activated, this, [this] {
        m_writable->setEnabled(false);
        Pump();
    });
}

void CLineOutput::Enqueue(std::vector<std::uint8_t> bytes, std::string logLine, int delayMs) {
    if (m_fd < 0 || bytes.empty())
        return;
    SChunk c;
    c.bytes = std::move(bytes);
    c.line = std::move(logLine);
    c.dueNs = m_clock.nsecsElapsed() + qint64{delayMs} * 1'000'000;
    m_queue.push_back(std::move(c));
    if (m_queue.size() == 1)
        Pump();
}

void CLineOutput::WaitUntil(qint64 ns) {
    const qint64 left = ns - m_clock.nsecsElapsed();
    // Rounded up to whole milliseconds, so that the timer does not aim before the due time: 1 ns
    // left waits 1 ms.
    m_timer.start(static_cast<int>(std::max<qint64>(0, (left + 999'999) / 1'000'000)));
}

void CLineOutput::Pump() {
    while (!m_queue.empty() && m_fd >= 0) {
        SChunk& c = m_queue.front();
        const qint64 now = m_clock.nsecsElapsed();
        if (c.dueNs > now)
            return WaitUntil(c.dueNs);
        std::size_t count = c.bytes.size() - c.done;
        qint64 start = 0;
        if (m_nByteNs > 0) {
            // Only bytes whose stop bits would have left a real line by now.
            start = std::max(m_lineFreeNs, c.dueNs);
            if (now < start + m_nByteNs)
                return WaitUntil(start + m_nByteNs);
            // At 115200 baud a byte takes 95486 ns, so 1 ms after start 10 bytes may go.
            // m_lineFreeNs then advances by those 10 byte times, not to now, which carries the
            // remainder over.
            count =
                std::min<std::size_t>(count, static_cast<std::size_t>((now - start) / m_nByteNs));
        }
        if (c.done == 0 && !c.line.empty()) {
            m_log(c.line);
            c.line.clear();
        }
        const ssize_t n = ::write(m_fd, c.bytes.data() + c.done, count);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                m_writable->setEnabled(true);
                return;
            }
            m_log(std::string("ERROR writing to the line: ") + std::strerror(errno));
            m_queue.clear();
            return;
        }
        if (m_nByteNs > 0)
            m_lineFreeNs = start + n * m_nByteNs;
        c.done += static_cast<std::size_t>(n);
        if (c.done == c.bytes.size())
            m_queue.pop_front();
        else if (static_cast<std::size_t>(n) < count) {
            m_writable->setEnabled(true); // the slave's input queue is full
            return;
        }
    }
}
