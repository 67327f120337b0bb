// A pseudo-terminal whose master side plays the switcher in tests.
#pragma once

#include "tests/support/TimeBounds.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

class CPty {
public:
    CPty(); // opens master and slave; the slave stays open until CloseSlave (keeps the line up)
    ~CPty();
    CPty(const CPty&) = delete;
    CPty& operator=(const CPty&) = delete;

    bool IsOpen() const { return m_master >= 0; }
    QString SlavePath() const { return m_slavePath; }
    int MasterFd() const { return m_master; }
    int SlaveFd() const { return m_slave; } // the device's input queue, as FIONREAD counts it

    void Write(const QByteArray& bytes);
    // Reads what has arrived, waiting up to `wait` for at least `atLeast` bytes in total.
    QByteArray Read(std::size_t atLeast, std::chrono::milliseconds wait);
    // Reads and discards whatever is waiting.
    void Drain();
    void CloseMaster(); // the switcher hangs up: the panel sees a lost port
    void CloseSlave();  // our own slave descriptor (tests that need the device unused)

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};

// A private runtime folder (XDG_RUNTIME_DIR) for one test, with the virtual-ports folder inside,
// so that tests never see or disturb the machine's own ports folder.
class CVirtualPorts {
public:
    CVirtualPorts();
    ~CVirtualPorts();
    QString Folder() const; // .../tarvex/ports, created 0700
    // Publishes `target` as COM<n>; returns the link path.
    QString Publish(int n, const QString& target);
    void Unpublish(int n);

private:
    QTemporaryDir m_dir;
    QByteArray m_oldRuntime;
    bool m_hadRuntime = false;
};

// Runs the Qt event loop until pred() holds or the deadline passes; returns pred().
template <class Pred>
bool WaitFor(Pred pred,
             std::chrono::milliseconds deadline = TimeBound(std::chrono::milliseconds(3000)));

bool WaitForImpl(const std::function<bool()>& pred, std::chrono::milliseconds deadline);

template <class Pred> bool WaitFor(Pred pred, std::chrono::milliseconds deadline) {
    return WaitForImpl(std::function<bool()>(pred), deadline);
}
