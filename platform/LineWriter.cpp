/*
 * Appends lines to a file through one writer thread. Write puts a line in the queue under m_mutex;
 * Run swaps the whole queue out, unlocks, writes the batch and locks again to settle the counts.
 * After a failure Write refuses lines and Run tries again at each retry interval, first with the
 * line that tells the loss. The condition variable m_wake serves both sides: it wakes the writer
 * for work and Drain for its end. Once the thread runs, the descriptor is used by that thread
 * alone until the destructor has joined it.
 */
#include "platform/LineWriter.h"

#include "platform/Files.h"
#include "platform/Log.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

int OpenRegularFileForWriting(const QString& path, bool append, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    // Said by what it is before opening: a FIFO without a reader would only give ENXIO.
    struct stat st {};
    // A stat that fails, as for a file not there yet, goes on to open, which creates it or gives
    // the reason.
    if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = NotRegularFile(st.st_mode);
        return -1;
    }
    const int flags =
        O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
    // O_NONBLOCK: whatever is under the name by now, the open returns at once; anything but a
    // regular file is refused before a byte goes to it.
    const int fd = ::open(name.constData(), flags, 0644);
    if (fd < 0) {
        *error = ErrorText();
        return -1;
    }
    // The name may have come to mean something else since the stat above, so the opened descriptor
    // itself is asked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = NotRegularFile(st.st_mode);
        return -1;
    }
    return fd;
}

CLineWriter::CLineWriter(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {
    // m_thread is the last member declared, so the others are initialised before Run can touch
    // them.
    m_thread = std::thread([this] { Run(); });
}

CLineWriter::~CLineWriter() {
    {
        // Set under the lock, so the writer cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    // Joined before the close, because the writer still uses m_fd and may replace it in Reopen.
    m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void CLineWriter::Write(QByteArray line) {
    line += '\n';
    {
        std::lock_guard lock(m_mutex);
        // The size includes the newline. The batch being written no longer counts here, since Run
        // sets the byte count to zero when it takes the queue, so memory can hold a full queue
        // besides that batch.
        if (m_bFailed || m_nQueuedBytes + line.size() > kMaxQueuedBytes) {
            // The first untold loss sets the reason; during a failure the reason Run recorded
            // stays.
            if (m_nLostUntold++ == 0)
                m_lostWhy = m_bFailed ? m_lostWhy : QStringLiteral("the disk did not keep up");
            ++m_nLost;
            return;
        }
        m_nQueuedBytes += line.size();
        m_queue.push_back(std::move(line));
    }
    m_wake.notify_one();
}

void CLineWriter::Drain() {
    std::unique_lock lock(m_mutex);
    // An empty queue is not enough: lines swapped out by Run are still on their way while
    // m_bWriting is set.
    m_wake.wait(lock, [this] { return m_queue.empty() && !m_bWriting; });
}

bool CLineWriter::Failed() const {
    std::lock_guard lock(m_mutex);
    return m_bFailed;
}

std::uint64_t CLineWriter::Lost() const {
    std::lock_guard lock(m_mutex);
    return m_nLost;
}

void CLineWriter::SetOnNote(std::function<void(const QString&)> onNote) {
    // Under the lock the writer calls it with: once this returns, the old one is never called.
    std::lock_guard lock(m_noteMutex);
    m_onNote = std::move(onNote);
}

void CLineWriter::SetRetryInterval(std::chrono::milliseconds interval) {
    {
        std::lock_guard lock(m_mutex);
        m_retry = interval;
    }
    m_wake.notify_all();
}

bool CLineWriter::FileGone() const {
    struct stat fdSt {
    }, pathSt{};
    // A deleted file still takes writes through its open descriptor, and they would vanish with
    // it; a link count of 0 shows this. A descriptor of -1, left by a failed Reopen, also counts
    // as gone, so the next round tries to open again.
    if (m_fd < 0 || ::fstat(m_fd, &fdSt) != 0 || fdSt.st_nlink == 0)
        return true;
    // Removed, with its folder or alone, or replaced (a rotated log): the name is what counts.
    return ::stat(QFile::encodeName(m_path).constData(), &pathSt) != 0 ||
           pathSt.st_dev != fdSt.st_dev || pathSt.st_ino != fdSt.st_ino;
}

bool CLineWriter::Reopen(QString* why) {
    if (m_fd >= 0)
        ::close(m_fd);
    // Opened for appending, so a file that has appeared under the name keeps what it holds.
    m_fd = OpenRegularFileForWriting(m_path, true, why);
    return m_fd >= 0;
}

qsizetype CLineWriter::WriteWhole(const QByteArray& data, int* err) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::write(m_fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes is treated as a full disk; going round again could loop forever.
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    // With "ab\ncd\n" and 4 bytes written, the last newline is at 2, so whole is 3, one byte is
    // cut off and 1 line is returned. Zero is handled apart because lastIndexOf takes -1 as the
    // last byte and would count the entire data as written.
    const qsizetype whole = done > 0 ? data.lastIndexOf('\n', done - 1) + 1 : 0;
    if (done > whole) {
        // A line cut by a full disk is taken back: the file holds whole lines only.
        const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(m_fd, end - static_cast<off_t>(done - whole)) != 0)
            qCWarning(lcTraffic, "%s: a part of a line is left: %s", qUtf8Printable(m_path),
                      qUtf8Printable(ErrorText()));
    }
    return static_cast<qsizetype>(std::count(data.constBegin(), data.constBegin() + whole, '\n'));
}

void CLineWriter::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // During a failure new losses do not cut the wait short; a stop does.
        if (m_bFailed)
            m_wake.wait_for(lock, m_retry, [this] { return m_bStop; });
        else
            m_wake.wait(lock, [this] { return m_bStop || !m_queue.empty() || m_nLostUntold > 0; });
        if (m_bStop && m_queue.empty() && m_nLostUntold == 0)
            return; // everything is written
        // Taking the whole queue leaves Write an empty one to fill while the disk is busy.
        const std::deque<QByteArray> lines = std::exchange(m_queue, {});
        m_nQueuedBytes = 0;
        const std::uint64_t nUntold = m_nLostUntold;
        const QString lostWhy = m_lostWhy;
        const bool bWasFailed = m_bFailed, bStop = m_bStop;
        m_bWriting = true;
        lock.unlock();

        QString why;
        bool ok = !FileGone() || Reopen(&why);
        // If this line cannot be written, the batch is not tried and is counted as lost whole.
        if (ok && nUntold > 0) {
            const QString said = QStringLiteral("== %1 traffic log: %2 lines lost (%3)\n")
                                     .arg(QDateTime::currentDateTime().toString(
                                         QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                                     .arg(nUntold)
                                     .arg(lostWhy);
            int err = 0;
            ok = WriteWhole(said.toUtf8(), &err) == 1;
            if (!ok)
                why = ErrorText(err);
        }
        std::size_t nWritten = 0;
        if (ok && !lines.empty()) {
            QByteArray data;
            data.reserve(
                std::accumulate(lines.begin(), lines.end(), qsizetype(0),
                                [](qsizetype n, const QByteArray& l) { return n + l.size(); }));
            for (const QByteArray& l : lines)
                data += l;
            int err = 0;
            nWritten = static_cast<std::size_t>(WriteWhole(data, &err));
            if (nWritten < lines.size()) {
                ok = false;
                why = ErrorText(err);
            }
        }

        lock.lock();
        m_bWriting = false;
        QString note;
        if (ok) {
            // Just the number told is subtracted, as Write may have added losses meanwhile: 5 told
            // out of what are now 7 leaves 2 for the next round.
            m_nLostUntold -= nUntold;
            if (bWasFailed) {
                m_bFailed = false;
                note = QStringLiteral("traffic log %1 written again; %2 lines lost")
                           .arg(m_path)
                           .arg(nUntold);
            }
        } else {
            // Of 10 lines with 7 written, 3 are lost; they are not queued again.
            const std::uint64_t nLostNow = lines.size() - nWritten;
            m_nLost += nLostNow;
            if (m_nLostUntold == 0 || !bWasFailed)
                m_lostWhy = why;
            m_nLostUntold += nLostNow;
            if (!m_bFailed) {
                m_bFailed = true;
                note = QStringLiteral("cannot write the traffic log %1: %2; lines are lost until "
                                      "it can be written again")
                           .arg(m_path, why);
            }
        }
        m_wake.notify_all();
        if (!note.isEmpty()) {
            // m_mutex is released so that the callback may call Failed or Lost. It must not call
            // SetOnNote, which takes the m_noteMutex held around the call.
            lock.unlock();
            qCWarning(lcTraffic).noquote() << note;
            {
                std::lock_guard noteLock(m_noteMutex);
                if (m_onNote)
                    m_onNote(note);
            }
            lock.lock();
        }
        // bStop was read before this try, so a stop that arrives during a failing write still gets
        // one more round.
        if (bStop && m_bFailed)
            return; // one more try at the end, no waiting for the disk
    }
}
