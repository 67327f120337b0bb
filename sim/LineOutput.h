// Writes the simulator's replies to the pseudo-terminal master in order, each not before its due
// time, and, when a line rate is set, never faster than a real line (11 bits a byte: start bit,
// 8 data bits, 2 stop bits). Logs each frame when its first byte goes out.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CLineOutput : public QObject {
public:
    explicit CLineOutput(std::function<void(const std::string&)> log);

    void SetLineRate(int baud) { m_nByteNs = baud > 0 ? 11'000'000'000LL / baud : 0; }
    // -1: nothing to write to (hung up); pending output is dropped.
    void SetFd(int fd);
    void Enqueue(std::vector<std::uint8_t> bytes, std::string logLine, int delayMs);

private:
    void Pump();
    void WaitUntil(qint64 ns);

    struct SChunk {
        std::vector<std::uint8_t> bytes;
        std::size_t done = 0;
        std::string line;
        qint64 dueNs = 0;
    };
    std::function<void(const std::string&)> m_log;
    int m_fd = -1;
    qint64 m_nByteNs = 0;
    qint64 m_lineFreeNs = 0;
    std::deque<SChunk> m_queue;
    QElapsedTimer m_clock;
    QTimer m_timer;
    std::unique_ptr<QSocketNotifier> m_writable;
};
