// The test-open: whether a port can be taken now (lock files, exclusive mode, flock), without
// touching its line settings.
#include "serial/PortEnumImpl.h"

#include "platform/Files.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {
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
        probe.sReason = ErrorText(err);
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
