// The line's settings: what QSerialPort can express, and the driver's low-latency mode.
#include "serial/LineSettings.h"

#include "serial/SerialPort.h"

#include <atomic>
#include <cerrno>

#include <linux/serial.h>
#include <sys/ioctl.h>

// Turns a caller's numeric line settings into QSerialPort's enums, checking them in turn and
// stopping at the first one refused, with the setter's name and a reason filled in. Fields
// accepted before a refusal are already written, so the output counts only when the result is
// true. Low latency is requested separately, on an open descriptor, through an ioctl function that
// can be swapped at run time.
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
    // The enum's values are the bit counts themselves (Data7 is 7), so the range check above makes
    // this cast valid.
    out.eData = static_cast<QSerialPort::DataBits>(nDataBits);
    if (nStopBits != 1 && nStopBits != 2) {
        failedCall = QStringLiteral("setStopBits()");
        why = QStringLiteral("Unsupported number of stop bits %1").arg(nStopBits);
        return false;
    }
    out.eStop = nStopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    return true;
}

namespace {
int SystemIoctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
std::atomic<PFN_SERIAL_IOCTL> g_pfnSerialIoctl{&SystemIoctl};
} // namespace

// Null puts the system call back, so the pointer is never null; the previous function is returned
// for restoring.
PFN_SERIAL_IOCTL SetSerialIoctl(PFN_SERIAL_IOCTL pfn) {
    return g_pfnSerialIoctl.exchange(pfn != nullptr ? pfn : &SystemIoctl);
}

QString RequestLowLatency(int fd) {
    // Loaded once, so that the read and the write below use the same function even if another is
    // installed between them.
    const PFN_SERIAL_IOCTL pfn = g_pfnSerialIoctl.load();
    serial_struct ss{};
    if (pfn(fd, TIOCGSERIAL, &ss) != 0)
        return qt_error_string(errno);
    if ((ss.flags & ASYNC_LOW_LATENCY) != 0)
        return {};
    // TIOCSSERIAL takes the whole structure: only this flag changes, the rest goes back as read.
    ss.flags |= ASYNC_LOW_LATENCY;
    if (pfn(fd, TIOCSSERIAL, &ss) != 0)
        return qt_error_string(errno);
    return {};
}
