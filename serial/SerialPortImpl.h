// What the window's side of the transport (serial/SerialPort.cpp) and its monitor thread
// (serial/Monitor.cpp) share.
#pragma once

#include "serial/LineSettings.h"
#include "serial/SerialPort.h"

#include <QSerialPort>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

class CNetLink;

struct CSerialPort::SImpl {
    mutable std::mutex lock;    // write buffer and length, the requests, pMonitor, texts
    std::condition_variable cv; // start or stop, while the monitor's loop is not running
    std::thread thread;         // a plain thread: its join is an order the race checker can see
    std::shared_ptr<CStopSignal> stop;
    std::atomic<bool> bStop{false};
    bool bStart = false;
    bool bWriteRequested = false;   // m_nWriteLength bytes wait, frames queued in order
    bool bWriteContinues = false;   // they follow bytes already written: no purge before them
    bool bWroteWhileParked = false; // a frame went out during the delivery the monitor waits on
    int nParkedFd = -1; // the port's descriptor while the monitor waits on a delivery, idle
    CMonitor* pMonitor = nullptr; // set while the monitor's event loop runs
    // A network port's: its thread's wake-up (an eventfd) while it runs, and its link while that
    // thread waits on a delivery, idle (the window's early write goes through it).
    int nWakeFd = -1;
    CNetLink* pParkedNet = nullptr;
    QString device;
    QString lastWarning;
    // Why the monitor thread gave the port up; empty while it works. A lock of its own: the
    // port can fail inside a write made under `lock`.
    mutable std::mutex reasonLock;
    QString lostReason;
    EOpenError eOpenError = EOpenError::None;
    QString openErrorText;
};

struct SOpenResult {
    bool bOk = false;
    QSerialPort::SerialPortError eError = QSerialPort::NoError;
    QString sError;
};

// What Open hands the monitor thread: the port it resolved, the settings, and where the thread
// says whether the port opened.
struct CSerialPort::SMonitorStart {
    QString device;
    SLineSettings line;
    bool bSettingsOk = false;
    QString failedCall; // the refused setting, when !bSettingsOk
    QString why;
    std::shared_ptr<CStopSignal> stop;
    std::promise<SOpenResult>* pOpened = nullptr; // Open waits on it
    std::function<void()> wakeOpener;             // a network port's: Open waits handling events
};

// Requests into the monitor thread's event loop; called under SImpl::lock with pMonitor set.
void PostWriteRequest(CMonitor* monitor);
void PostQuit(CMonitor* monitor);
// A network port's thread: wake it to look at its requests; the window's write on a parked link
// (how many bytes it took, 0: the thread's to write).
void WakeNetwork(int fd);
UINT WriteParkedNet(CNetLink& link, const BYTE* p, UINT n, bool bPurge);

// A trace line of the transport (tarvex.serial, debug).
void TraceSerial(QString line);
