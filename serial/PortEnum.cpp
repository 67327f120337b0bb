// Port discovery on Linux: the devices QSerialPortInfo reports, named by the fixed COM table, plus
// the virtual ports a user publishes as COM<n> links; then the common pass that drops the ports
// that cannot be taken now.
#include "serial/PortEnum.h"

#include "serial/SerialPort.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSerialPortInfo>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct STableRange {
    const char* prefix;
    int nCount;
    int nFirstCom;
};
// One device always shows under one number.
constexpr STableRange kComTable[] = {
    {"ttyS", 32, 1},
    {"ttyUSB", 64, 33},
    {"ttyACM", 64, 97},
    {"ttyAMA", 16, 161},
};
constexpr int kFirstFreeCom = 177;
constexpr int kLastCom = 255;

// Digits only, no sign, no leading zero: the kernel's own spelling of a device index.
int ParseIndex(QStringView s) {
    if (s.isEmpty() || s.size() > 4 || (s.size() > 1 && s[0] == u'0'))
        return -1;
    int n = 0;
    for (QChar c : s) {
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n;
}

// The name Linux and Qt use for a device: its path below /dev.
QString LinuxName(const QString& devicePath) {
    static const QString kDev = QStringLiteral("/dev/");
    return devicePath.startsWith(kDev) ? devicePath.mid(kDev.size()) : devicePath;
}

bool IsUsbName(const QString& name) {
    return name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM"));
}

// A diagnostic about the machine's set-up, written once per text rather than on every refresh.
void DiagnoseOnce(const QString& text) {
    static std::mutex mutex;
    static QSet<QString> said;
    {
        std::lock_guard<std::mutex> lk(mutex);
        if (said.contains(text))
            return;
        said.insert(text);
    }
    qCWarning(lcSerial).noquote() << text;
}

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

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

// udev names a new device a moment after its node appears, so after each change the scan is
// repeated until one has run at least three seconds after it.
QList<QSerialPortInfo> SystemPortInfos() {
    static SDevSignature s_sig;
    static QList<QSerialPortInfo> s_infos;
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
        s_infos = QSerialPortInfo::availablePorts();
        s_bSettled = s_sig.bValid && bLate;
    }
    return s_infos;
}

std::vector<SPortCandidate> SystemPorts() {
    std::vector<SPortCandidate> out;
    const auto infos = SystemPortInfos();
    for (const QSerialPortInfo& info : infos) {
        SPortCandidate c;
        c.sDevice = info.systemLocation();
        c.sName = LinuxName(c.sDevice);
        c.sDescription = info.description().trimmed();
        c.bUsb = IsUsbName(c.sName) || info.hasVendorIdentifier();
        out.push_back(c);
    }
    return out;
}

// Entries COM<n> of the virtual-ports folder that link to a character device. A folder that is
// not the user's own, or that others may write, could hand this program any device: ignored.
std::vector<SPortCandidate> VirtualPorts(bool bThrow) {
    std::vector<SPortCandidate> out;
    const QString folder = VirtualPortsFolder();
    if (folder.isEmpty())
        return out;
    const QByteArray path = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            DiagnoseOnce(QStringLiteral("Virtual-ports folder %1 ignored: %2")
                             .arg(folder, ErrnoText(errno)));
        return out;
    }
    if (!S_ISDIR(st.st_mode)) {
        DiagnoseOnce(QStringLiteral("Virtual-ports folder %1 ignored: not a folder").arg(folder));
        return out;
    }
    if (st.st_uid != ::geteuid()) {
        DiagnoseOnce(
            QStringLiteral("Virtual-ports folder %1 ignored: owned by another user (uid %2)")
                .arg(folder)
                .arg(st.st_uid));
        return out;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        DiagnoseOnce(QStringLiteral("Virtual-ports folder %1 ignored: writable by others (mode %2)")
                         .arg(folder)
                         .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
        return out;
    }
    DIR* dir = ::opendir(path.constData());
    if (dir == nullptr) {
        const QString msg = QStringLiteral("Could not read the virtual-ports folder %1: %2")
                                .arg(folder, ErrnoText(errno));
        if (bThrow)
            throw msg;
        return out;
    }
    while (const dirent* e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (!name.startsWith(QLatin1String("COM")))
            continue;
        const int n = ParseIndex(QStringView(name).mid(3));
        if (n < 1 || n > kLastCom)
            continue;
        const QByteArray link = path + '/' + e->d_name;
        struct stat lst {};
        struct stat tst {};
        if (::lstat(link.constData(), &lst) != 0 || !S_ISLNK(lst.st_mode))
            continue;
        if (::stat(link.constData(), &tst) != 0 || !S_ISCHR(tst.st_mode))
            continue; // dangling, or not a device
        SPortCandidate c;
        c.nCom = n;
        c.sDevice = QFileInfo(QFile::decodeName(link)).canonicalFilePath();
        if (c.sDevice.isEmpty())
            continue;
        c.sName = LinuxName(c.sDevice);
        c.bUsb = IsUsbName(c.sName);
        c.bVirtual = true;
        out.push_back(c);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const SPortCandidate& a, const SPortCandidate& b) { return a.nCom < b.nCom; });
    return out;
}

std::vector<SPortCandidate> NumberedPorts(bool bThrow) {
    return AssignComNumbers(SystemPorts(), VirtualPorts(bThrow));
}

// Lock files in the places Qt and the uucp-style tools use; the first line holds the owner's pid.
QStringList SystemLockFolders() {
    QStringList d = {QStringLiteral("/var/lock"),
                     QStringLiteral("/etc/locks"),
                     QStringLiteral("/var/spool/locks"),
                     QStringLiteral("/var/spool/uucp"),
                     QStringLiteral("/tmp"),
                     QStringLiteral("/var/tmp"),
                     QStringLiteral("/var/lock/lockdev"),
                     QStringLiteral("/run/lock")};
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!temp.isEmpty() && !d.contains(temp))
        d << temp;
    return d;
}

std::mutex g_lockFoldersMutex;
QStringList g_lockFolders; // empty: the system's

// The start of a lock file. The folders are writable by every user: anyone may leave a FIFO or
// a link there under a lock file's name, so nothing but a regular file is read, and the open
// neither waits nor follows a link.
bool ReadLockFile(const QString& path, QByteArray* text) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ok = n > 0;
        if (ok)
            *text = QByteArray(buf, n);
    }
    ::close(fd);
    return ok;
}

// Whether the process runs `program`, named as Qt's lock files name it: the file name of its
// executable. Where that cannot be read (another user's process) the kernel's short name, cut to
// 15 characters, is compared instead.
bool IsProcessOf(pid_t pid, const QString& program) {
    const QByteArray proc = "/proc/" + QByteArray::number(pid);
    char buf[4096];
    const ssize_t n = ::readlink((proc + "/exe").constData(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
        QByteArray exe(buf, n);
        static const QByteArray kDeleted = " (deleted)";
        if (exe.endsWith(kDeleted))
            exe.chop(kDeleted.size());
        return QFileInfo(QFile::decodeName(exe)).fileName() == program;
    }
    QFile comm(QFile::decodeName(proc + "/comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return false;
    const QString name = QString::fromUtf8(comm.readAll()).trimmed();
    return !name.isEmpty() && name == program.left(15);
}

// Who holds the device through a lock file, if a live process does: one whose pid is alive and,
// where the file names its program (Qt's lock files do), runs that program, since pids are
// reused.
QString LockFileHolder(const QString& devicePath) {
    QString name = LinuxName(devicePath);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString fileName = QStringLiteral("/LCK..") + name;
    for (const QString& dir : LockFolders()) {
        const QString path = dir + fileName;
        // The serial port's own locking reads whatever stands under this name, and would wait
        // forever on a FIFO there: such a port cannot be opened until the entry is removed.
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return QStringLiteral("blocked by %1, which is not a lock file; remove it").arg(path);
        QByteArray text;
        if (!ReadLockFile(path, &text))
            continue;
        const QList<QByteArray> lines = text.split('\n');
        bool ok = false;
        const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
        if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
            continue; // not a lock file we can read: the open itself will tell
        const QString host = QString::fromUtf8(lines.value(2).trimmed());
        const QString app = QString::fromUtf8(lines.value(1).trimmed());
        const bool bOtherHost = !host.isEmpty() && host != QSysInfo::machineHostName();
        if (!bOtherHost) {
            if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                continue; // stale: its owner is gone
            if (!app.isEmpty() && !IsProcessOf(static_cast<pid_t>(pid), QFileInfo(app).fileName()))
                continue; // stale: the pid is another program's now
        }
        return QStringLiteral("locked by %1 (pid %2) through %3")
            .arg(app.isEmpty() ? QStringLiteral("another program") : app)
            .arg(pid)
            .arg(path);
    }
    return {};
}

} // namespace

int ComNumberForDevice(const QString& devicePath) {
    const QString name = LinuxName(devicePath);
    for (const STableRange& r : kComTable) {
        const QLatin1String prefix(r.prefix);
        if (!name.startsWith(prefix))
            continue;
        const int k = ParseIndex(QStringView(name).mid(prefix.size()));
        if (k >= 0 && k < r.nCount)
            return r.nFirstCom + k;
    }
    return -1;
}

QStringList LockFolders() {
    std::lock_guard<std::mutex> lk(g_lockFoldersMutex);
    if (!g_lockFolders.isEmpty())
        return g_lockFolders;
    static const QStringList system = SystemLockFolders();
    return system;
}

void SetLockFolders(const QStringList& folders) {
    std::lock_guard<std::mutex> lk(g_lockFoldersMutex);
    g_lockFolders = folders;
}

QString VirtualPortsFolder() {
    // Qt warns about the runtime folder on every query when it is unset or loose; ask once per
    // setting rather than on every refresh.
    static std::mutex mutex;
    static QByteArray lastEnv;
    static bool bKnown = false;
    static QString lastFolder;
    const QByteArray env = qgetenv("XDG_RUNTIME_DIR");
    std::lock_guard<std::mutex> lk(mutex);
    if (!bKnown || env != lastEnv) {
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        lastFolder = runtime.isEmpty() ? QString() : runtime + QStringLiteral("/tarvex/ports");
        lastEnv = env;
        bKnown = true;
    }
    return lastFolder;
}

std::vector<SPortCandidate> AssignComNumbers(const std::vector<SPortCandidate>& system,
                                             const std::vector<SPortCandidate>& virtualPorts) {
    QSet<int> virtualNumbers;
    QSet<QString> virtualDevices;
    for (const SPortCandidate& v : virtualPorts) {
        virtualNumbers.insert(v.nCom);
        virtualDevices.insert(v.sDevice);
    }

    std::vector<SPortCandidate> out;
    std::vector<std::size_t> others; // positions in `out` still without a number
    QSet<QString> seen;
    for (const SPortCandidate& s : system) {
        if (virtualDevices.contains(s.sDevice) || seen.contains(s.sDevice))
            continue;
        seen.insert(s.sDevice);
        SPortCandidate c = s;
        c.bVirtual = false;
        c.nCom = ComNumberForDevice(c.sDevice);
        if (c.nCom > 0 && virtualNumbers.contains(c.nCom))
            continue; // the virtual port of that number wins
        out.push_back(c);
        if (c.nCom < 0)
            others.push_back(out.size() - 1);
    }

    std::stable_sort(others.begin(), others.end(),
                     [&](std::size_t a, std::size_t b) { return out[a].sName < out[b].sName; });
    int next = kFirstFreeCom;
    for (std::size_t i : others) {
        while (next <= kLastCom && virtualNumbers.contains(next))
            ++next;
        out[i].nCom = next <= kLastCom ? next++ : -1;
    }
    out.erase(
        std::remove_if(out.begin(), out.end(), [](const SPortCandidate& c) { return c.nCom < 0; }),
        out.end());

    for (const SPortCandidate& v : virtualPorts)
        out.push_back(v);
    return out;
}

SSerInfo MakeSerInfo(const SPortCandidate& port) {
    SSerInfo info;
    info.sOpenPath = port.sDevice;
    info.sPortName = QStringLiteral("COM%1").arg(port.nCom);
    info.sDisplayName = (port.sDescription.isEmpty() ? port.sName : port.sDescription) +
                        QStringLiteral(" (") + info.sPortName + QLatin1Char(')');
    info.bUsb = port.bUsb;
    info.sDescription = port.sDescription;
    return info;
}

void CompleteNames(SSerInfo& info) {
    if (info.sDisplayName.isEmpty())
        info.sDisplayName = info.sPortName;
    if (!info.sDescription.isEmpty())
        return;
    info.sDescription = info.sDisplayName;
    const qsizetype a = info.sDescription.indexOf(QLatin1String(" ("));
    const qsizetype b = info.sDescription.indexOf(QLatin1Char(')'));
    if (a > 0 && b == info.sDescription.size() - 1)
        info.sDescription.truncate(a);
}

SPortProbe ProbePort(const QString& devicePath) {
    SPortProbe probe;
    const QString holder = LockFileHolder(devicePath);
    if (!holder.isEmpty()) {
        probe.eState = EPortAvailability::Held;
        probe.sReason = holder;
        return probe;
    }
    // No line settings here: another program may share the line, and the open must not change it.
    const int fd = ::open(QFile::encodeName(devicePath).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        probe.sReason = ErrnoText(err);
        switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
            probe.eState = EPortAvailability::Missing;
            break;
        case EACCES:
        case EPERM:
            probe.eState = EPortAvailability::Denied;
            break;
        case EBUSY:
            probe.eState = EPortAvailability::Held;
            break;
        default:
            probe.eState = EPortAvailability::Failed;
            break;
        }
        return probe;
    }
    probe.eState = EPortAvailability::Free;
#ifdef TIOCGEXCL
    int excl = 0;
    if (::ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0) {
        probe.eState = EPortAvailability::Held;
        probe.sReason = QStringLiteral("in exclusive use by another program");
    }
#endif
    if (probe.eState == EPortAvailability::Free && ::flock(fd, LOCK_EX | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK) {
        probe.eState = EPortAvailability::Held;
        probe.sReason = QStringLiteral("locked by another program (flock)");
    }
    ::close(fd); // also drops our flock
    return probe;
}

void ListSerialPorts(CSerInfoArray& list) {
    list.clear();
    const std::vector<SPortCandidate> ports = NumberedPorts(true);
    for (const SPortCandidate& port : ports) {
        const SPortProbe probe = ProbePort(port.sDevice);
        // A port the user may not open stays listed, so that connecting can say why.
        if (probe.eState != EPortAvailability::Free && probe.eState != EPortAvailability::Denied)
            continue;
        SSerInfo info = MakeSerInfo(port);
        CompleteNames(info);
        list.push_back(info);
    }
}

QString DeviceForComNumber(int n) {
    if (n < 1 || n > kLastCom)
        return {};
    // The folder and the table answer without a walk through the system's devices.
    const std::vector<SPortCandidate> virtualPorts = VirtualPorts(false);
    for (const SPortCandidate& v : virtualPorts)
        if (v.nCom == n)
            return v.sDevice;
    for (const STableRange& r : kComTable) {
        if (n < r.nFirstCom || n >= r.nFirstCom + r.nCount)
            continue;
        const QString device =
            QStringLiteral("/dev/%1%2").arg(QLatin1String(r.prefix)).arg(n - r.nFirstCom);
        for (const SPortCandidate& v : virtualPorts)
            if (v.sDevice == device)
                return {}; // shown under its virtual number only
        struct stat st {};
        return ::stat(QFile::encodeName(device).constData(), &st) == 0 && S_ISCHR(st.st_mode)
                   ? device
                   : QString();
    }
    for (const SPortCandidate& port : AssignComNumbers(SystemPorts(), virtualPorts))
        if (port.nCom == n)
            return port.sDevice;
    return {};
}
