// The serial transport, the window's side: Open, StartMonitor, QueueWrite and RequestStop hand
// requests to the monitor thread (serial/Monitor.cpp), which owns the port; QueueWrite may also
// write the answer to a delivery itself while that thread is parked in it.
#include "serial/SerialPort.h"

#include "platform/Log.h"
#include "serial/NetPorts.h"
#include "serial/PortEnum.h"
#include "serial/SerialPortImpl.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

void TraceSerial(QString line) {
    if (line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    qCDebug(lcSerial).noquote() << line;
}

namespace {
constexpr UINT kMinWriteBuffer = 1029; // the largest frame, a firmware block

// Purge and write as the monitor thread would, on a port whose monitor is parked idle: returns
// how many bytes the line took. Input waiting, or a failure, leaves it all to the monitor thread,
// which then reports what failed. Bytes that follow a write of the same delivery get no purge,
// which would drop that write from the line.
UINT WriteParked(int fd, const BYTE* p, UINT n, bool bPurge) {
    int nPending = 0;
    if (::ioctl(fd, FIONREAD, &nPending) != 0 || nPending != 0)
        return 0;
    if (bPurge && ::tcflush(fd, TCIOFLUSH) != 0)
        return 0;
    const ssize_t w = ::write(fd, p, n);
    return w > 0 ? static_cast<UINT>(w) : 0;
}
} // namespace

CSerialPort::CSerialPort() : m_p(std::make_unique<SImpl>()) {}

CSerialPort::~CSerialPort() {
    const bool bHadThread = m_p->thread.joinable();
    JoinMonitor();
    if (bHadThread)
        TraceSerial(QStringLiteral("Thread ended\n"));
}

void CSerialPort::JoinMonitor() {
    if (!m_p->thread.joinable())
        return;
    RequestStop();
    // The thread never waits on this one except through an abandonable delivery: a plain join.
    m_p->thread.join();
}

BOOL CSerialPort::Open(CDialog* pOwner, UINT nPortNumber, UINT nBaudRate, char16_t cParity,
                       UINT nDataBits, UINT nStopBits, DWORD dwEventMask) {
    if (m_p->thread.joinable()) {
        const bool bWasRunning = IsMonitorRunning();
        JoinMonitor();
        if (bWasRunning)
            TraceSerial(QStringLiteral("Thread ended\n"));
    }

    // Fresh state for the new port; the old thread is gone.
    m_pOwner = pOwner;
    m_nPortNumber = nPortNumber;
    m_dwEventMask = dwEventMask;
    m_nWriteBufferSize = kMinWriteBuffer;
    m_pWriteBuffer.assign(m_nWriteBufferSize, 0);
    m_p->stop = std::make_shared<CStopSignal>();
    m_p->bStop = false;
    m_p->bStart = false;
    m_p->bWriteRequested = false;
    m_p->bWriteContinues = false;
    m_p->bWroteWhileParked = false;
    m_p->eOpenError = EOpenError::None;
    m_p->openErrorText.clear();
    {
        std::lock_guard<std::mutex> lk(m_p->reasonLock);
        m_p->lostReason.clear();
    }
    m_p->device = DeviceForComNumber(static_cast<int>(nPortNumber));

    auto fail = [this](EOpenError e, const QString& text) {
        std::lock_guard<std::mutex> lk(m_p->lock);
        m_p->eOpenError = e;
        m_p->openErrorText = text;
        qCInfo(lcSerial).noquote()
            << QStringLiteral("COM%1 not opened: %2").arg(m_nPortNumber).arg(text);
        return FALSE;
    };
    auto failFromProbe = [&](const SPortProbe& probe, const QString& fallback) {
        switch (probe.eState) {
        case EPortAvailability::Held:
            return fail(EOpenError::Busy, probe.sReason);
        case EPortAvailability::Denied:
            return fail(EOpenError::PermissionDenied, probe.sReason);
        case EPortAvailability::Missing:
            return fail(EOpenError::NoDevice, probe.sReason);
        case EPortAvailability::Failed:
            return fail(EOpenError::Other, probe.sReason);
        case EPortAvailability::Free:
            break;
        }
        return fail(EOpenError::Other, fallback);
    };

    if (IsNetUrl(m_p->device)) {
        SNetUrl url;
        QString bad;
        if (!ParseNetUrl(m_p->device, &url, &bad))
            return fail(EOpenError::NoDevice, bad);
        SLineSettings line;
        QString failedCall;
        QString why;
        const bool bSettingsOk =
            ToLineSettings(nBaudRate, cParity, nDataBits, nStopBits, line, failedCall, why);
        std::promise<SOpenResult> opened;
        std::future<SOpenResult> result = opened.get_future();
        // The server may take seconds to answer, or never: the window goes on handling its
        // events (not the operator's input) while this waits, and the thread wakes it.
        QAbstractEventDispatcher* dispatcher =
            QAbstractEventDispatcher::instance(QThread::currentThread());
        SMonitorStart start{m_p->device, line,      bSettingsOk, failedCall,
                            why,         m_p->stop, &opened,     {}};
        if (dispatcher != nullptr)
            start.wakeOpener = [dispatcher] { dispatcher->wakeUp(); };
        m_bOpening = true;
        m_p->thread = std::thread([this, start] { RunNetwork(start); });
        while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (dispatcher != nullptr)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                                QEventLoop::ExcludeUserInputEvents);
            else
                result.wait();
        }
        m_bOpening = false;
        const SOpenResult r = result.get();
        if (!r.bOk) {
            m_p->thread.join();
            return fail(EOpenError::Other, r.sError);
        }
        TraceSerial(QStringLiteral("Initialisation for communicationport %1 completed.\nUse "
                                   "Startmonitor to communicate.\n")
                        .arg(nPortNumber));
        return TRUE;
    }
    if (m_p->device.isEmpty())
        return fail(EOpenError::NoDevice,
                    QStringLiteral("No serial device has the number COM%1.").arg(nPortNumber));
    const SPortProbe probe = ProbePort(m_p->device);
    if (probe.eState != EPortAvailability::Free)
        return failFromProbe(probe, probe.sReason);

    SLineSettings line;
    QString failedCall;
    QString why;
    const bool bSettingsOk =
        ToLineSettings(nBaudRate, cParity, nDataBits, nStopBits, line, failedCall, why);

    std::promise<SOpenResult> opened;
    std::future<SOpenResult> result = opened.get_future();
    const QString device = m_p->device;
    std::shared_ptr<CStopSignal> stop = m_p->stop;
    m_p->thread = std::thread(
        [this,
         start = SMonitorStart{device, line, bSettingsOk, failedCall, why, stop, &opened, {}}] {
            RunMonitor(start);
        });

    const SOpenResult r = result.get();
    if (!r.bOk) {
        m_p->thread.join();
        // The test-open said free a moment ago; ask again what stands in the way now.
        const SPortProbe again = ProbePort(device);
        if (again.eState != EPortAvailability::Free)
            return failFromProbe(again, r.sError);
        return fail(r.eError == QSerialPort::PermissionError       ? EOpenError::PermissionDenied
                    : r.eError == QSerialPort::DeviceNotFoundError ? EOpenError::NoDevice
                                                                   : EOpenError::Other,
                    r.sError);
    }
    TraceSerial(
        QStringLiteral("Initialisation for communicationport %1 completed.\nUse Startmonitor to "
                       "communicate.\n")
            .arg(nPortNumber));
    return TRUE;
}

BOOL CSerialPort::StartMonitor() {
    {
        std::lock_guard<std::mutex> lk(m_p->lock);
        if (!m_p->thread.joinable() || m_p->bStop.load() || m_p->bStart)
            return FALSE;
        m_p->bStart = true;
    }
    m_p->cv.notify_all();
    TraceSerial(QStringLiteral("Thread started\n"));
    return TRUE;
}

void CSerialPort::QueueWrite(const BYTE* pBytes, UINT nCount) {
    if (WriteOrQueue(pBytes, nCount))
        // The pseudo-terminal hands the bytes on by a kernel worker, which is often queued on
        // this CPU behind this thread, and this thread has the frame's trace to lay out next:
        // without the yield the bytes wait for that, about 1 ms a block.
        std::this_thread::yield();
}

bool CSerialPort::WriteOrQueue(const BYTE* pBytes, UINT nCount) {
    std::lock_guard<std::mutex> lk(m_p->lock);
    if (m_pWriteBuffer.empty())
        return false; // never opened
    // A frame queued behind others not yet written waits its turn: every one goes out whole, in
    // the order queued (two replies in one read each send a query).
    const UINT nQueued = m_p->bWriteRequested ? m_nWriteLength : 0;
    const UINT n = std::min<UINT>(nCount, m_nWriteBufferSize);
    if (m_pWriteBuffer.size() < nQueued + n)
        m_pWriteBuffer.resize(nQueued + n);
    if (n > 0 && pBytes != nullptr)
        std::memcpy(m_pWriteBuffer.data() + nQueued, pBytes, n);
    m_nWriteLength = nQueued + n;
    if (nQueued == 0) // a purge now would drop what went out for this delivery already
        m_p->bWriteContinues = m_p->bWroteWhileParked;
    // The answer to a delivery the window is handling now goes out from here: the monitor thread
    // waits on that delivery and would only wake to write it.
    if ((m_p->nParkedFd >= 0 || m_p->pParkedNet != nullptr) && m_p->stop &&
        m_p->stop->IsOnLastByte()) {
        const UINT nLength = m_nWriteLength;
        const UINT nWritten = m_p->pParkedNet != nullptr
                                  ? WriteParkedNet(*m_p->pParkedNet, m_pWriteBuffer.data(), nLength,
                                                   !m_p->bWriteContinues)
                                  : WriteParked(m_p->nParkedFd, m_pWriteBuffer.data(), nLength,
                                                !m_p->bWriteContinues);
        if (nWritten > 0)
            m_p->bWroteWhileParked = true;
        if (nWritten == nLength) {
            m_p->bWriteRequested = false;
            m_p->bWriteContinues = false;
            return true;
        }
        if (nWritten > 0) { // the rest by the ordinary road, without a purge
            std::memmove(m_pWriteBuffer.data(), m_pWriteBuffer.data() + nWritten,
                         nLength - nWritten);
            m_nWriteLength = nLength - nWritten;
            m_p->bWriteContinues = true;
        }
    }
    m_p->bWriteRequested = true;
    if (CMonitor* mon = m_p->pMonitor) {
        PostWriteRequest(mon);
        m_p->stop->Nudge(); // a delivery the window is handling now need not end first
    } else if (m_p->nWakeFd >= 0) {
        WakeNetwork(m_p->nWakeFd);
        m_p->stop->Nudge();
    }
    return false;
}

void CSerialPort::RequestStop() {
    {
        std::lock_guard<std::mutex> lk(m_p->lock);
        m_p->bStop = true;
        if (CMonitor* mon = m_p->pMonitor)
            PostQuit(mon);
        if (m_p->nWakeFd >= 0)
            WakeNetwork(m_p->nWakeFd);
    }
    m_p->cv.notify_all();
    if (m_p->stop)
        m_p->stop->Request(); // wakes a delivery the window has not handled yet
}

CSerialPort::EOpenError CSerialPort::LastOpenError() const {
    std::lock_guard<std::mutex> lk(m_p->lock);
    return m_p->eOpenError;
}

QString CSerialPort::LastOpenErrorText() const {
    std::lock_guard<std::mutex> lk(m_p->lock);
    return m_p->openErrorText;
}

QString CSerialPort::DevicePath() const {
    std::lock_guard<std::mutex> lk(m_p->lock);
    return m_p->device;
}

QString CSerialPort::LostReason() const {
    std::lock_guard<std::mutex> lk(m_p->reasonLock);
    return m_p->lostReason;
}

QString CSerialPort::LastWarning() const {
    std::lock_guard<std::mutex> lk(m_p->lock);
    return m_p->lastWarning;
}

void CSerialPort::ReportError(const QString& call, const QString& message) {
    const QString text =
        QStringLiteral("WARNING:  %1 Failed with the following error: \n%2\nPort: %3\n")
            .arg(call, message)
            .arg(m_nPortNumber);
    {
        std::lock_guard<std::mutex> lk(m_p->lock);
        m_p->lastWarning = text;
    }
    qCWarning(lcSerial).noquote() << text.trimmed();
}
