#include "platform/LineWriter.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString NotRegular(mode_t mode) {
    const char* what = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "something else";
    return QStringLiteral("not a regular file but %1").arg(QLatin1String(what));
}
} // namespace

int OpenRegularFileForWriting(const QString& path, bool append, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    // Said by what it is before opening: a FIFO without a reader would only give ENXIO.
    struct stat st {};
    if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = NotRegular(st.st_mode);
        return -1;
    }
    const int flags =
        O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
    // O_NONBLOCK: whatever is under the name by now, the open returns at once; anything but a
    // regular file is refused before a byte goes to it.
    const int fd = ::open(name.constData(), flags, 0644);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = NotRegular(st.st_mode);
        return -1;
    }
    return fd;
}

CLineWriter::CLineWriter(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {
    m_thread = std::thread([this] { Run(); });
}

CLineWriter::~CLineWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    ::close(m_fd);
}

void CLineWriter::Write(QByteArray line) {
    line += '\n';
    {
        std::lock_guard lock(m_mutex);
        if (m_bFailed)
            return;
        m_queue.push_back(std::move(line));
    }
    m_wake.notify_one();
}

void CLineWriter::Drain() {
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_queue.empty() && !m_bWriting; });
}

bool CLineWriter::Failed() const {
    std::lock_guard lock(m_mutex);
    return m_bFailed;
}

bool CLineWriter::Idle() const {
    std::lock_guard lock(m_mutex);
    return m_queue.empty() && !m_bWriting;
}

void CLineWriter::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
        if (m_queue.empty())
            return; // stopped, and everything is written
        QByteArray line = std::move(m_queue.front());
        m_queue.pop_front();
        m_bWriting = true;
        lock.unlock();
        // One write per line: with O_APPEND each line lands whole at the end, even when
        // another program appends to the same file.
        bool ok = true;
        for (qsizetype done = 0; ok && done < line.size();) {
            const ssize_t n =
                ::write(m_fd, line.constData() + done, static_cast<size_t>(line.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            done += ok ? n : 0;
        }
        const int err = errno;
        lock.lock();
        m_bWriting = false;
        if (!ok && !m_bFailed) {
            m_bFailed = true;
            m_queue.clear();
            std::fprintf(stderr, "tarvex: cannot write %s: %s; no more lines go there\n",
                         qUtf8Printable(m_path), std::strerror(err));
        }
        m_wake.notify_all();
    }
}
