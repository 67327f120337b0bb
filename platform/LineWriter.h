// Lines to a file, written by a thread of its own, one write per line as it comes, so that the
// window's thread never waits on the disk and a line is on its way as soon as it is queued.
#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Opens `path` for writing without ever blocking: O_NONBLOCK, and anything but a regular file
// is refused (a FIFO without a reader would hold the writes). `append` keeps what the file
// held; otherwise it is emptied. Returns the descriptor, or -1 with the reason in `error`.
int OpenRegularFileForWriting(const QString& path, bool append, QString* error);

class CLineWriter {
public:
    // Takes over `fd` (from OpenRegularFileForWriting).
    CLineWriter(int fd, QString path);
    ~CLineWriter(); // writes what is queued, then closes
    CLineWriter(const CLineWriter&) = delete;
    CLineWriter& operator=(const CLineWriter&) = delete;

    // Queues one line; the newline is added here.
    void Write(QByteArray line);
    // Blocks until everything queued so far is written (tests, benchmarks).
    void Drain();
    bool Failed() const;
    // Everything queued is written (or given up after a failure).
    bool Idle() const;

private:
    void Run();

    int m_fd;
    QString m_path;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_queue;
    bool m_bWriting = false;
    bool m_bStop = false;
    bool m_bFailed = false;
    std::thread m_thread;
};
