// Lines appended to a file by a thread of their own, so that the window's thread never waits on
// the disk. Every line lands whole or not at all. A failed write (a full disk, a folder removed)
// is said once; lines meanwhile are counted as lost, never held, and once the file can be
// written again (opened again by its path if the file under it went) a line says how many were
// lost. The queue is bounded: lines beyond it are counted as lost too.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Opens `path` for writing without ever blocking: O_NONBLOCK, and anything but a regular file
// is refused (a FIFO without a reader would hold the writes). `append` keeps what the file
// held; otherwise it is emptied. Returns the descriptor, or -1 with the reason in `error`.
int OpenRegularFileForWriting(const QString& path, bool append, QString* error);

class CLineWriter {
public:
    // Takes over `fd` (from OpenRegularFileForWriting, appending).
    CLineWriter(int fd, QString path);
    ~CLineWriter(); // writes what is queued (one more try after a failure), then closes
    CLineWriter(const CLineWriter&) = delete;
    CLineWriter& operator=(const CLineWriter&) = delete;

    // Queues one line; the newline is added here.
    void Write(QByteArray line);
    // Blocks until everything queued so far is written or counted as lost (tests, benchmarks).
    void Drain();
    // Writing fails now; lines are counted as lost until it works again.
    bool Failed() const;
    // Lines lost since the start.
    std::uint64_t Lost() const;

    // Told on the writer's thread, once when writing starts failing ("cannot write ...") and once
    // when it works again ("... written again; N lines lost").
    void SetOnNote(std::function<void(const QString&)> onNote);
    // How often a failed file is tried again.
    void SetRetryInterval(std::chrono::milliseconds interval);

    static constexpr qsizetype kMaxQueuedBytes = 4 * 1024 * 1024;

private:
    void Run();
    // Writes `data` (whole lines) at the end of the file; on a short write the part of a line
    // that got there is cut off again. Returns the lines written, errno in `err` when not all.
    qsizetype WriteWhole(const QByteArray& data, int* err);
    bool Reopen(QString* why);
    bool FileGone() const;

    int m_fd;
    QString m_path;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_queue;
    qsizetype m_nQueuedBytes = 0;
    std::uint64_t m_nLost = 0;       // since the start
    std::uint64_t m_nLostUntold = 0; // not yet said in the file
    QString m_lostWhy;               // why the untold lines were lost
    std::chrono::milliseconds m_retry{1000};
    std::mutex m_noteMutex;
    std::function<void(const QString&)> m_onNote;
    bool m_bWriting = false;
    bool m_bStop = false;
    bool m_bFailed = false;
    std::thread m_thread;
};
