// The monitor thread: it owns the QSerialPort from its creation to its destruction (QSerialPort is
// not thread-safe), opens it, then reads, writes and reports a lost port until the window's stop.
#include "platform/Dialog.h"
#include "platform/HandOff.h"
#include "platform/Log.h"
#include "serial/SerialPortImpl.h"

#include <QEvent>
#include <QEventLoop>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <poll.h>
#include <sys/ioctl.h>

// The monitor thread's side: reads, writes and failure handling, all on the thread that owns the
// port. Only Qt's read notifier reads the port: a read of our own (waitForReadyRead, or a purge)
// between the event loop's poll and the notifier leaves the notifier reading nothing, which Qt
// 6.4 reports as a ReadError on a healthy port.
class CMonitor : public QObject {
public:
    CMonitor(CSerialPort& owner, QSerialPort& port, QEventLoop& loop,
             std::shared_ptr<CStopSignal> stop)
        : m_owner(owner), m_port(port), m_loop(loop), m_stop(std::move(stop)) {
        m_deferral.setSingleShot(true);
        m_deferral.setInterval(1);
        m_deferral.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_deferral, &QTimer::timeout, this, [this] { OnWriteRequest(); });
    }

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
        if (!IsWriteRequested()) { // written meanwhile, by the window on a parked port
            m_deferral.stop();
            m_deferredSince.reset();
            return;
        }
        // Bytes waiting in the line go to the window before the purge: the read notifier takes
        // them first. A line that never falls quiet (a switcher that talks without pause, line
        // noise) holds a write back a few milliseconds, not until the command has timed out.
        // One deferral at a time, whatever the number of requests: a timer per request piled up
        // under a stream of reports that each ask a query, until the thread did nothing else.
        const bool bInputQuiet = PendingInput() == 0;
        if (!bInputQuiet) {
            const auto now = std::chrono::steady_clock::now();
            if (!m_deferredSince)
                m_deferredSince = now;
            if (now - *m_deferredSince < kMaxDeferral) {
                if (!m_deferral.isActive())
                    m_deferral.start();
                return;
            }
        }
        m_deferral.stop();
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
        m_deferral.stop();
        m_deferredSince.reset();
        WriteFrame(frame,
                   bContinues || m_owner.m_p->bWroteWhileParked ? EPurge::None : EPurge::All);
        m_owner.m_p->bWroteWhileParked = true;
        if (m_port.bytesToWrite() > 0) // Qt holds the rest: nothing may pass it on the descriptor
            m_owner.m_p->nParkedFd = -1;
    }

    bool IsWriteRequested() const {
        std::lock_guard<std::mutex> lk(m_owner.m_p->lock);
        return m_owner.m_p->bWriteRequested;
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
            TraceSerial(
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
        {
            std::lock_guard<std::mutex> lk(m_owner.m_p->reasonLock);
            m_owner.m_p->lostReason = why;
        }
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
    QTimer m_deferral; // the one look again at a write that input holds back
    qint64 m_nLastLength = 0;
};

void PostWriteRequest(CMonitor* monitor) {
    monitor->Post(&CMonitor::OnWriteRequest);
}

void PostQuit(CMonitor* monitor) {
    monitor->Post(&CMonitor::Quit);
}

// The thread's body: open the port, hand the result to Open, wait for the start, run the loop,
// close the port.
void CSerialPort::RunMonitor(const SMonitorStart& start) {
    QEventLoop loop; // first: it gives this thread the event dispatcher the port's notifiers need
    QSerialPort port;
    port.setPortName(start.device);
    if (start.bSettingsOk) {
        // Given before the open, so that the line goes straight to these settings.
        port.setBaudRate(start.line.nBaud);
        port.setDataBits(start.line.eData);
        port.setParity(start.line.eParity);
        port.setStopBits(start.line.eStop);
        port.setFlowControl(QSerialPort::NoFlowControl);
    }
    if (!port.open(QIODevice::ReadWrite)) {
        start.pOpened->set_value({false, port.error(), port.errorString()});
        return;
    }
    // A line without modem lines (a pseudo-terminal: the modem ioctls are "inappropriate") has
    // nothing to raise; the port works, and a warning on every connect would only alarm.
    int nModemBits = 0;
    const bool bModemLines =
        ::ioctl(static_cast<int>(port.handle()), TIOCMGET, &nModemBits) == 0 || errno != ENOTTY;
    if (!start.bSettingsOk)
        ReportError(start.failedCall, start.why);
    else if (bModemLines && !port.setDataTerminalReady(true))
        ReportError(QStringLiteral("setDataTerminalReady()"), port.errorString());
    port.clearError();
    if (start.bSettingsOk && bModemLines && !port.setRequestToSend(true))
        ReportError(QStringLiteral("setRequestToSend()"), port.errorString());
    port.clearError();
    // Said once; the line works without it, only the answers come later.
    if (const QString why = RequestLowLatency(static_cast<int>(port.handle())); !why.isEmpty())
        qCInfo(lcSerial).noquote()
            << QStringLiteral("COM%1: low-latency mode refused: %2").arg(m_nPortNumber).arg(why);
    port.clear(QSerialPort::AllDirections);
    port.clearError();
    start.pOpened->set_value({true, QSerialPort::NoError, {}});

    {
        std::unique_lock<std::mutex> lk(m_p->lock);
        m_p->cv.wait(lk, [this] { return m_p->bStart || m_p->bStop.load(); });
        if (m_p->bStop.load())
            return; // closed by the port's destructor, here
    }
    m_bMonitorRunning = 1;
    port.clear(QSerialPort::AllDirections);
    port.clearError();

    CMonitor monitor(*this, port, loop, start.stop);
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
}
