// The serial transport. One monitor thread per open port owns the QSerialPort from its creation to
// its destruction (QSerialPort is not thread-safe); the user-interface thread only hands it
// requests: start, write, stop.
#include "serial/SerialPort.h"

#include "platform/Dialog.h"
#include "platform/HandOff.h"
#include "serial/PortEnum.h"

#include <QEvent>
#include <QEventLoop>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSerial, "tarvex.serial")

namespace {
constexpr UINT kMinWriteBuffer = 1029; // the largest frame, a firmware block

void Trace(QString line) {
    if (line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    qCDebug(lcSerial).noquote() << line;
}

struct SLineSettings {
    qint32 nBaud = 115200;
    QSerialPort::DataBits eData = QSerialPort::Data8;
    QSerialPort::Parity eParity = QSerialPort::NoParity;
    QSerialPort::StopBits eStop = QSerialPort::OneStop;
};

// The settings as QSerialPort knows them; on a value it cannot express, the name of the setting
// and why.
bool ToLineSettings(UINT nBaud, char16_t cParity, UINT nDataBits, UINT nStopBits,
                    SLineSettings& out, QString& failedCall, QString& why) {
    if (nBaud == 0 || nBaud > 4000000) {
        failedCall = QStringLiteral("setBaudRate()");
        why = QStringLiteral("Unsupported baud rate %1").arg(nBaud);
        return false;
    }
    out.nBaud = static_cast<qint32>(nBaud);
    switch (cParity) {
    case u'N':
    case u'n':
        out.eParity = QSerialPort::NoParity;
        break;
    case u'E':
    case u'e':
        out.eParity = QSerialPort::EvenParity;
        break;
    case u'O':
    case u'o':
        out.eParity = QSerialPort::OddParity;
        break;
    case u'M':
    case u'm':
        out.eParity = QSerialPort::MarkParity;
        break;
    case u'S':
    case u's':
        out.eParity = QSerialPort::SpaceParity;
        break;
    default:
        failedCall = QStringLiteral("setParity()");
        why = QStringLiteral("Unsupported parity '%1'").arg(QChar(cParity));
        return false;
    }
    if (nDataBits < 5 || nDataBits > 8) {
        failedCall = QStringLiteral("setDataBits()");
        why = QStringLiteral("Unsupported number of data bits %1").arg(nDataBits);
        return false;
    }
    out.eData = static_cast<QSerialPort::DataBits>(nDataBits);
    if (nStopBits != 1 && nStopBits != 2) {
        failedCall = QStringLiteral("setStopBits()");
        why = QStringLiteral("Unsupported number of stop bits %1").arg(nStopBits);
        return false;
    }
    out.eStop = nStopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    return true;
}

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

int SystemIoctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
std::atomic<PFN_SERIAL_IOCTL> g_pfnSerialIoctl{&SystemIoctl};
} // namespace

PFN_SERIAL_IOCTL SetSerialIoctl(PFN_SERIAL_IOCTL pfn) {
    return g_pfnSerialIoctl.exchange(pfn != nullptr ? pfn : &SystemIoctl);
}

namespace {

// USB adapters of the FTDI kind hold received bytes for their latency timer (16 ms) unless the
// driver is asked for low latency; many drivers, and every pseudo-terminal, refuse. Empty when
// granted, else why not.
QString RequestLowLatency(int fd) {
    const PFN_SERIAL_IOCTL pfn = g_pfnSerialIoctl.load();
    serial_struct ss{};
    if (pfn(fd, TIOCGSERIAL, &ss) != 0)
        return qt_error_string(errno);
    if ((ss.flags & ASYNC_LOW_LATENCY) != 0)
        return {};
    ss.flags |= ASYNC_LOW_LATENCY;
    if (pfn(fd, TIOCSSERIAL, &ss) != 0)
        return qt_error_string(errno);
    return {};
}

struct SOpenResult {
    bool bOk = false;
    QSerialPort::SerialPortError eError = QSerialPort::NoError;
    QString sError;
};
} // namespace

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
    QString device;
    QString lastWarning;
    EOpenError eOpenError = EOpenError::None;
    QString openErrorText;
};

// The monitor thread's side: reads, writes and failure handling, all on the thread that owns the
// port. Only Qt's read notifier reads the port: a read of our own (waitForReadyRead, or a purge)
// between the event loop's poll and the notifier leaves the notifier reading nothing, which Qt
// 6.4 reports as a ReadError on a healthy port.
class CMonitor : public QObject {
public:
    CMonitor(CSerialPort& owner, QSerialPort& port, QEventLoop& loop,
             std::shared_ptr<CStopSignal> stop)
        : m_owner(owner), m_port(port), m_loop(loop), m_stop(std::move(stop)) {}

    bool IsLost() const { return m_bLost; }

    void OnReadyRead() { DeliverBuffered(); }

    void OnError(QSerialPort::SerialPortError e) {
        switch (e) {
        case QSerialPort::NoError:
            return;
        case QSerialPort::ReadError:
        case QSerialPort::ResourceError:
        case QSerialPort::WriteError:
            // Qt 6.4 may report a vanished device as ReadError, over and over, with the port
            // still open: the port is gone either way.
            Lose(LossReason());
            return;
        default:
            qCDebug(lcSerial).noquote()
                << QStringLiteral("COM%1: %2").arg(m_owner.m_nPortNumber).arg(m_port.errorString());
            m_port.clearError();
            return;
        }
    }

    void OnWriteRequest() {
        DeliverBuffered();
        if (m_bLost || Stopping() || m_bBusy)
            return;
        // Bytes waiting in the line go to the window before the purge: the read notifier takes
        // them first. A line that never falls quiet (a switcher that talks without pause, line
        // noise) holds a write back a few milliseconds, not until the command has timed out.
        const bool bInputQuiet = PendingInput() == 0;
        if (!bInputQuiet) {
            const auto now = std::chrono::steady_clock::now();
            if (!m_deferredSince)
                m_deferredSince = now;
            if (now - *m_deferredSince < kMaxDeferral) {
                QTimer::singleShot(1, this, [this] { OnWriteRequest(); });
                return;
            }
        }
        m_deferredSince.reset();
        QByteArray frame;
        bool bContinues = false;
        if (TakeWriteRequest(frame, bContinues))
            WriteFrame(frame, bContinues    ? EPurge::None
                              : bInputQuiet ? EPurge::All
                                            : EPurge::Output);
    }

    void Quit() { m_loop.quit(); }

    // A request from another thread: a member to call here.
    static constexpr QEvent::Type kCall = static_cast<QEvent::Type>(QEvent::User + 81);
    struct SCall : QEvent {
        explicit SCall(void (CMonitor::*f)()) : QEvent(kCall), pfn(f) {}
        void (CMonitor::*pfn)();
    };
    void Post(void (CMonitor::*f)()) { PostAcrossThreads(this, new SCall(f)); }

protected:
    void customEvent(QEvent* e) override {
        TakeHandOff(e);
        if (e->type() == kCall)
            (this->*static_cast<SCall*>(e)->pfn)();
    }

private:
    static constexpr std::chrono::milliseconds kMaxDeferral{5};

    bool Stopping() const { return m_owner.m_p->bStop.load(); }

    // A read that finds the end of the line (the device hung up, or went away) sets no errno, and
    // Qt words it with whatever an earlier call left there (the refused DTR request's text).
    QString LossReason() const {
        pollfd p{m_port.handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLNVAL)) != 0)
            return QStringLiteral("the device hung up (end of file)");
        return m_port.errorString();
    }

    int PendingInput() const {
        int n = 0;
        return ::ioctl(m_port.handle(), FIONREAD, &n) == 0 ? n : 0;
    }

    // Everything Qt has read, to the window, one blocking delivery per read.
    void DeliverBuffered() {
        if (m_bBusy)
            return;
        m_bBusy = true;
        while (!m_bLost && !Stopping()) {
            const QByteArray data = m_port.readAll();
            if (data.isEmpty())
                break;
            SetParked(true);
            const bool bHandled = SendBytesBlocking(
                m_owner.m_pOwner, WM_SERIAL_BYTE, reinterpret_cast<const BYTE*>(data.constData()),
                static_cast<std::size_t>(data.size()), static_cast<LPARAM>(m_owner.m_nPortNumber),
                m_stop, [this] { WriteWhileDelivering(); });
            SetParked(false);
            if (!bHandled)
                break; // stop requested while the window was busy
        }
        m_bBusy = false;
        if (Stopping())
            m_loop.quit();
    }

    // While this thread waits on a delivery, Qt holds nothing for the port (readAll took what it
    // had, and nothing waits to be written), and the window may write the answer to the
    // delivery itself (CSerialPort::QueueWrite). Taken under the transport's lock, so that the
    // window never writes to a port this thread has gone on to close.
    void SetParked(bool bParked) {
        const int fd = bParked && !m_bLost && m_port.bytesToWrite() == 0 ? m_port.handle() : -1;
        std::lock_guard<std::mutex> lk(m_owner.m_p->lock);
        m_owner.m_p->nParkedFd = fd;
        m_owner.m_p->bWroteWhileParked = false;
    }

    // The window answers a reply while this thread still waits on that reply's delivery: the
    // frame goes out now rather than after the window's handler has returned. Input that came
    // meanwhile keeps the ordinary road, which lets it reach the window before the purge. Under
    // the lock, like the window's own write on this delivery, so that the two never interleave.
    void WriteWhileDelivering() {
        if (m_bLost || Stopping() || PendingInput() != 0 || m_port.bytesAvailable() > 0)
            return;
        std::lock_guard<std::mutex> lk(m_owner.m_p->lock);
        QByteArray frame;
        bool bContinues = false;
        if (!TakeWriteRequestLocked(frame, bContinues))
            return;
        m_deferredSince.reset();
        WriteFrame(frame,
                   bContinues || m_owner.m_p->bWroteWhileParked ? EPurge::None : EPurge::All);
        m_owner.m_p->bWroteWhileParked = true;
        if (m_port.bytesToWrite() > 0) // Qt holds the rest: nothing may pass it on the descriptor
            m_owner.m_p->nParkedFd = -1;
    }

    bool TakeWriteRequest(QByteArray& frame, bool& bContinues) {
        std::lock_guard<std::mutex> lk(m_owner.m_p->lock);
        return TakeWriteRequestLocked(frame, bContinues);
    }

    // Everything queued, in the order queued, as one write.
    bool TakeWriteRequestLocked(QByteArray& frame, bool& bContinues) {
        if (!m_owner.m_p->bWriteRequested)
            return false;
        m_owner.m_p->bWriteRequested = false;
        bContinues = m_owner.m_p->bWriteContinues;
        m_owner.m_p->bWriteContinues = false;
        const UINT n = std::min<UINT>(m_owner.m_nWriteLength,
                                      static_cast<UINT>(m_owner.m_pWriteBuffer.size()));
        frame = QByteArray(reinterpret_cast<const char*>(m_owner.m_pWriteBuffer.data()),
                           static_cast<qsizetype>(n));
        return true;
    }

    enum class EPurge { None, Output, All };

    void WriteFrame(const QByteArray& frame, EPurge ePurge) {
        if (ePurge != EPurge::None && m_port.bytesToWrite() > 0) // the line did not take it whole
            Trace(
                QStringLiteral("WARNING: WriteFile() error.. Bytes Sent: %1; Message Length: %2\n")
                    .arg(m_nLastLength - m_port.bytesToWrite())
                    .arg(m_nLastLength));
        // Unread input and the rest of an earlier write are dropped.
        const QSerialPort::Directions purge =
            ePurge == EPurge::All ? QSerialPort::AllDirections : QSerialPort::Output;
        if (ePurge != EPurge::None && !m_port.clear(purge)) {
            Lose(QStringLiteral("purge failed: %1").arg(m_port.errorString()));
            return;
        }
        if (m_port.write(frame) != frame.size()) {
            Lose(QStringLiteral("write failed: %1").arg(m_port.errorString()));
            return;
        }
        m_nLastLength = frame.size();
        // What the line takes now; Qt's write notifier sends the rest. Bytes that follow others
        // without a purge may find the line full (the rest of a frame it took only in part), and
        // Qt 6.4 calls the "try again" of such a write a failed port: they wait for the notifier.
        if (ePurge != EPurge::None)
            m_port.flush();
    }

    // Once per connection: tell the window, stop reading; the window's stop closes the port.
    void Lose(const QString& why) {
        if (m_bLost)
            return;
        m_bLost = true;
        qCWarning(lcSerial).noquote()
            << QStringLiteral("COM%1 lost: %2").arg(m_owner.m_nPortNumber).arg(why);
        if (m_owner.m_pOwner != nullptr)
            m_owner.m_pOwner->PostMessage(WM_SERIAL_FAILED, 1, 0);
        m_loop.quit();
    }

    CSerialPort& m_owner;
    QSerialPort& m_port;
    QEventLoop& m_loop;
    std::shared_ptr<CStopSignal> m_stop;
    bool m_bBusy = false;
    bool m_bLost = false;
    std::optional<std::chrono::steady_clock::time_point> m_deferredSince; // input held a write
    qint64 m_nLastLength = 0;
};

CSerialPort::CSerialPort() : m_p(std::make_unique<SImpl>()) {}

CSerialPort::~CSerialPort() {
    const bool bHadThread = m_p->thread.joinable();
    JoinMonitor();
    if (bHadThread)
        Trace(QStringLiteral("Thread ended\n"));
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
            Trace(QStringLiteral("Thread ended\n"));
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
    m_p->thread = std::thread([this, device, line, bSettingsOk, failedCall, why, stop, &opened] {
        QEventLoop
            loop; // first: it gives this thread the event dispatcher the port's notifiers need
        QSerialPort port;
        port.setPortName(device);
        if (bSettingsOk) {
            // Given before the open, so that the line goes straight to these settings.
            port.setBaudRate(line.nBaud);
            port.setDataBits(line.eData);
            port.setParity(line.eParity);
            port.setStopBits(line.eStop);
            port.setFlowControl(QSerialPort::NoFlowControl);
        }
        if (!port.open(QIODevice::ReadWrite)) {
            opened.set_value({false, port.error(), port.errorString()});
            return;
        }
        if (!bSettingsOk)
            ReportError(failedCall, why);
        // A line that has no modem lines (a pseudo-terminal) refuses these: the port still works.
        else if (!port.setDataTerminalReady(true))
            ReportError(QStringLiteral("setDataTerminalReady()"), port.errorString());
        port.clearError();
        if (bSettingsOk && !port.setRequestToSend(true))
            ReportError(QStringLiteral("setRequestToSend()"), port.errorString());
        port.clearError();
        // Said once; the line works without it, only the answers come later.
        if (const QString why = RequestLowLatency(static_cast<int>(port.handle())); !why.isEmpty())
            qCInfo(lcSerial).noquote() << QStringLiteral("COM%1: low-latency mode refused: %2")
                                              .arg(m_nPortNumber)
                                              .arg(why);
        port.clear(QSerialPort::AllDirections);
        port.clearError();
        opened.set_value({true, QSerialPort::NoError, {}});

        {
            std::unique_lock<std::mutex> lk(m_p->lock);
            m_p->cv.wait(lk, [this] { return m_p->bStart || m_p->bStop.load(); });
            if (m_p->bStop.load())
                return; // closed by the port's destructor, here
        }
        m_bMonitorRunning = 1;
        port.clear(QSerialPort::AllDirections);
        port.clearError();

        CMonitor monitor(*this, port, loop, stop);
        QObject::connect(&port, &QSerialPort::readyRead, &monitor,
                         [&monitor] { monitor.OnReadyRead(); });
        QObject::connect(&port, &QSerialPort::errorOccurred, &monitor,
                         [&monitor](QSerialPort::SerialPortError e) { monitor.OnError(e); });
        bool bRun = false;
        {
            std::lock_guard<std::mutex> lk(m_p->lock);
            if (!m_p->bStop.load()) {
                m_p->pMonitor = &monitor;
                bRun = true;
                if (m_p->bWriteRequested) // queued before the start
                    monitor.Post(&CMonitor::OnWriteRequest);
            }
        }
        if (bRun)
            loop.exec(); // bytes waiting already make the port readable at once
        {
            std::unique_lock<std::mutex> lk(m_p->lock);
            m_p->pMonitor = nullptr;
            // A lost port waits, reading nothing, until the window asks for the stop.
            if (monitor.IsLost())
                m_p->cv.wait(lk, [this] { return m_p->bStop.load(); });
        }
        QObject::disconnect(&port, nullptr, &monitor, nullptr);
        port.close();
        m_bMonitorRunning = 0;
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
    Trace(QStringLiteral("Initialisation for communicationport %1 completed.\nUse Startmonitor to "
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
    Trace(QStringLiteral("Thread started\n"));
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
    if (m_p->nParkedFd >= 0 && m_p->stop && m_p->stop->IsOnLastByte()) {
        const UINT nLength = m_nWriteLength;
        const UINT nWritten =
            WriteParked(m_p->nParkedFd, m_pWriteBuffer.data(), nLength, !m_p->bWriteContinues);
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
        mon->Post(&CMonitor::OnWriteRequest);
        m_p->stop->Nudge(); // a delivery the window is handling now need not end first
    }
    return false;
}

void CSerialPort::RequestStop() {
    {
        std::lock_guard<std::mutex> lk(m_p->lock);
        m_p->bStop = true;
        if (CMonitor* mon = m_p->pMonitor)
            mon->Post(&CMonitor::Quit);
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
