// The serial transport: one COM port, one monitor thread that owns the QSerialPort, bytes to the
// window by a blocking delivery, a failed port by a posted message.
#pragma once

#include "platform/Messenger.h"
#include "platform/Win.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CDialog;
class CMonitor;    // the monitor thread's side (serial/Monitor.cpp)
class CNetMonitor; // the same for a network port (serial/NetMonitor.cpp)

// The driver call that asks an opened port for low latency; tests stand in for a driver with one
// of their own. Returns the one it replaces; nullptr puts the system's back.
using PFN_SERIAL_IOCTL = int (*)(int fd, unsigned long request, void* arg);
PFN_SERIAL_IOCTL SetSerialIoctl(PFN_SERIAL_IOCTL pfn);

class CSerialPort {
public:
    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    BOOL Open(CDialog* pOwner, UINT nPortNumber, UINT nBaudRate, char16_t cParity, UINT nDataBits,
              UINT nStopBits, DWORD dwEventMask);
    BOOL StartMonitor();
    void QueueWrite(const BYTE* pBytes, UINT nCount);
    void RequestStop();

    // Why the last Open returned FALSE, for the operator.
    enum class EOpenError { None, NoDevice, PermissionDenied, Busy, Other };
    EOpenError LastOpenError() const;
    QString LastOpenErrorText() const; // the operating system's reason; empty after a success

    // For diagnostics and tests.
    bool IsMonitorRunning() const { return m_bMonitorRunning.load() != 0; }
    // An Open of a network port is waiting for the server (events are handled meanwhile).
    bool IsOpening() const { return m_bOpening; }
    QString DevicePath() const;  // the device the last Open resolved the number to
    QString LastWarning() const; // the last composed ReportError text, empty if none
    QString LostReason() const;  // why the open port failed; empty until it does
    // WM_SERIAL_FAILED's wParam: 1 the line failed; this one, the line is sound and what is in
    // force on it became known later (a network server's late answer), for its tooltip.
    static constexpr WPARAM kLineLearnt = 2;

private:
    friend class CMonitor;
    friend class CNetMonitor;
    struct SImpl;         // serial/SerialPortImpl.h
    struct SMonitorStart; // serial/SerialPortImpl.h

    // The transport's state: m_ and a type prefix, n number, b flag, p pointer or buffer, dw mask.
    UINT m_nWriteLength = 1;
    std::atomic<int> m_bMonitorRunning{0};
    CDialog* m_pOwner = nullptr;
    UINT m_nPortNumber = 0;
    std::vector<BYTE> m_pWriteBuffer; // capacity m_nWriteBufferSize
    DWORD m_dwEventMask = 0;
    UINT m_nWriteBufferSize = 0;

    std::unique_ptr<SImpl> m_p; // thread, lock, stop signal, requests; the port is the thread's
    void ReportError(const QString& call, const QString& message);
    bool WriteOrQueue(const BYTE* pBytes, UINT nCount); // true: written here, in full
    void JoinMonitor();
    void RunMonitor(const SMonitorStart& start); // the monitor thread's body (serial/Monitor.cpp)
    void RunNetwork(const SMonitorStart& start); // a network port's (serial/NetMonitor.cpp)
    bool m_bOpening = false;
};
