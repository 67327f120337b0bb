// tarvex-sim as a child process of a test or a benchmark: it publishes its port in the caller's
// runtime folder (a CVirtualPorts made before it keeps that private), and every line it prints is
// kept in `log`.
#pragma once

#include "tests/support/ChildProcess.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <string>

class CSimProcess : public CChildProcess {
public:
    ~CSimProcess();

    // Starts tarvex-sim with `args` and waits until it has published its port; false if it did
    // not (Log() says why).
    bool Start(const QStringList& args = {},
               std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
    // Ends it and waits for it.
    void Stop();
    // A run-time setting; true once the simulator has confirmed it ("OK <line>"), false when it
    // refused it or did not answer.
    bool Tell(const QString& line);

    // The device it published (the slave side of its pseudo-terminal).
    QString SlavePath() const { return m_slavePath; }
    bool HasLineStarting(const QString& start) const;
    bool HasLineContaining(const QString& text) const;
    std::string Log() const { return log.join('\n').toStdString(); }

    // Lines logged for frames received ("<- ") or sent ("-> ") whose words match.
    int Count(const QString& dir, const QRegularExpression& words) const;
    int Received(const QString& words) const { return Count("<- ", Words(words)); }
    // Frames sent, noise apart.
    int Replies() const;
    // Bytes written to the line, from the log.
    std::size_t BytesOut() const;
    static QRegularExpression Words(const QString& words);

    QStringList log;

private:
    QString m_slavePath;
};
