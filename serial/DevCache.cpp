// The system's serial devices, rescanned only when /dev changes.
#include "serial/PortEnumImpl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSerialPortInfo>
#include <QStringList>

#include <algorithm>
#include <mutex>

#include <sys/stat.h>

namespace {
// QSerialPortInfo walks every tty of /sys through libudev: thousands of file opens, far too much
// for a scan every 300 ms. The set of serial devices changes only when a node comes or goes in
// /dev, which changes the folder's modification time; the scan is redone then. Whether a port can
// be taken now is still tested on every refresh by the common pass.
struct SDevSignature {
    bool bValid = false;
    timespec mtime{};
    timespec ctime{};
    ino_t ino = 0;
    bool operator==(const SDevSignature& o) const {
        return bValid && o.bValid && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

SDevSignature DevSignature() {
    SDevSignature sig;
    struct stat st {};
    if (::stat("/dev", &st) == 0) {
        sig.bValid = true;
        sig.mtime = st.st_mtim;
        sig.ctime = st.st_ctim;
        sig.ino = st.st_ino;
    }
    return sig;
}

// udev's stable names of the serial devices: device path to its /dev/serial/by-id link.
QHash<QString, QString> ByIdLinks() {
    QHash<QString, QString> links;
    const QDir dir(QStringLiteral("/dev/serial/by-id"));
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& e : entries)
        if (e.isSymLink())
            links.insert(e.canonicalFilePath(), e.absoluteFilePath());
    return links;
}

struct SSystemScan {
    QList<QSerialPortInfo> infos;
    QHash<QString, QString> byId;
};

// udev names a new device a moment after its node appears, so after each change the scan is
// repeated until one has run at least three seconds after it.
const SSystemScan& SystemPortInfos() {
    static SDevSignature s_sig;
    static SSystemScan s_scan;
    static QElapsedTimer s_sinceChange;
    static bool s_bSettled = false;
    const SDevSignature sig = DevSignature();
    if (!(sig == s_sig)) {
        s_sig = sig;
        s_sinceChange.start();
        s_bSettled = false;
    }
    if (!s_sig.bValid || !s_bSettled) {
        const bool bLate = s_sinceChange.elapsed() >= 3000;
        s_scan.infos = QSerialPortInfo::availablePorts();
        s_scan.byId = ByIdLinks();
        s_bSettled = s_sig.bValid && bLate;
    }
    return s_scan;
}

std::mutex g_givenMutex;
QStringList g_given; // AddDeviceForThisRun

} // namespace

void AddDeviceForThisRun(const QString& path) {
    std::lock_guard<std::mutex> lk(g_givenMutex);
    if (!g_given.contains(path))
        g_given << path;
}

std::vector<SPortCandidate> SystemPorts() {
    std::vector<SPortCandidate> out;
    const SSystemScan scan = SystemPortInfos();
    for (const QSerialPortInfo& info : scan.infos) {
        SPortCandidate c;
        c.sDevice = info.systemLocation();
        c.sName = LinuxName(c.sDevice);
        c.sDescription = info.description().trimmed();
        c.bUsb = IsUsbName(c.sName) || info.hasVendorIdentifier();
        // The same adapter comes back under another device name if another took its place.
        if (!info.serialNumber().isEmpty())
            c.sIdentity = QStringLiteral("usb:%1:%2:%3")
                              .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                              .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'))
                              .arg(info.serialNumber());
        else
            c.sIdentity = scan.byId.value(c.sDevice);
        out.push_back(c);
    }
    QStringList given;
    {
        std::lock_guard<std::mutex> lk(g_givenMutex);
        given = g_given;
    }
    for (const QString& path : given) {
        // Resolved on every scan: a link may name another device by now.
        const QString device = QFileInfo(path).canonicalFilePath();
        struct stat st {};
        if (device.isEmpty() || ::stat(QFile::encodeName(device).constData(), &st) != 0 ||
            !S_ISCHR(st.st_mode))
            continue;
        if (std::any_of(out.begin(), out.end(),
                        [&](const SPortCandidate& c) { return c.sDevice == device; }))
            continue;
        SPortCandidate c;
        c.sDevice = device;
        c.sName = LinuxName(device);
        c.bUsb = IsUsbName(c.sName);
        c.sIdentity = path;
        out.push_back(c);
    }
    return out;
}
