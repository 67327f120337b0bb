#include "sim/PtyPort.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString Errno() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A directory of ours that others cannot write into; created 0700 when missing.
bool EnsurePrivateDir(const QByteArray& path, QString* error) {
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QString("cannot create %1: %2").arg(QString::fromLocal8Bit(path), Errno());
        return false;
    }
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = QString("%1 is not a directory").arg(QString::fromLocal8Bit(path));
        return false;
    }
    if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = QString("%1 must be yours and writable by you alone (chmod 700), "
                         "or the panel ignores it")
                     .arg(QString::fromLocal8Bit(path));
        return false;
    }
    return true;
}

} // namespace

bool CPtyPort::Open(QString* error) {
    Close();
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        *error = "cannot open a pseudo-terminal: " + Errno();
        m_master = m_slave = -1;
        return false;
    }
    termios t{};
    if (::tcgetattr(m_slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(m_slave, TCSANOW, &t);
    }
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_slavePath = QString::fromLocal8Bit(name);
    // Without the watch a killed panel's exclusive mode stays; the line still works.
    m_closes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_closes >= 0 &&
        ::inotify_add_watch(m_closes, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(m_closes);
        m_closes = -1;
    }
    return true;
}

bool CPtyPort::ClearAbandonedExclusiveMode() {
    if (m_closes < 0 || m_slave < 0)
        return false;
    alignas(inotify_event) char buf[4096];
    while (::read(m_closes, buf, sizeof buf) > 0) {
    }
    int excl = 0;
    if (::ioctl(m_slave, TIOCGEXCL, &excl) != 0 || excl == 0 || SlaveOpenElsewhere())
        return false;
    return ::ioctl(m_slave, TIOCNXCL) == 0;
}

// Whether a process other than us has the slave open. The kernel counts a terminal's openers but
// does not tell; the descriptors in /proc do, for every process we may look into (a panel that
// can open our terminal at all runs as our user, or as root when we are root too).
bool CPtyPort::SlaveOpenElsewhere() const {
    const QByteArray slave = QFile::encodeName(m_slavePath);
    const QByteArray self = QByteArray::number(::getpid());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return true; // cannot tell: leave it as it is
    bool found = false;
    while (!found) {
        const dirent* p = ::readdir(proc);
        if (p == nullptr)
            break;
        if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name)
            continue;
        const QByteArray fdDir = QByteArray("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.constData());
        if (fds == nullptr)
            continue; // gone, or not ours to see
        while (const dirent* f = ::readdir(fds)) {
            char target[256];
            const ssize_t n =
                ::readlink((fdDir + '/' + f->d_name).constData(), target, sizeof target);
            if (n == slave.size() && slave == QByteArray(target, n)) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

void CPtyPort::Close() {
    if (m_closes >= 0)
        ::close(m_closes);
    m_closes = -1;
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = m_slave = -1;
    m_slavePath.clear();
}

QString CPublication::Folder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/tarvex/ports";
}

namespace {
// "<pid>\n<target>\n", what a publishing simulator keeps in its lock file.
QByteArray ReadAll(int fd) {
    QByteArray text(512, '\0');
    const ssize_t n = ::pread(fd, text.data(), static_cast<size_t>(text.size()), 0);
    text.resize(n > 0 ? n : 0);
    return text;
}

QByteArray LinkTarget(const QByteArray& link) {
    char buf[4096];
    const ssize_t len = ::readlink(link.constData(), buf, sizeof buf);
    return len > 0 ? QByteArray(buf, len) : QByteArray();
}
} // namespace

bool CPublication::Publish(int n, const QString& target, QString* error, QString* note) {
    Remove();
    const QString folder = Folder();
    const QByteArray ports = QFile::encodeName(folder);
    const QByteArray tarvex = ports.left(ports.lastIndexOf('/'));
    if (!EnsurePrivateDir(tarvex, error) || !EnsurePrivateDir(ports, error))
        return false;

    const QByteArray link = ports + "/COM" + QByteArray::number(n);
    const QByteArray lockPath = ports + "/.COM" + QByteArray::number(n) + ".lock";
    const QByteArray to = QFile::encodeName(target);
    const int lock =
        ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (lock < 0) {
        *error = QString("cannot open %1: %2").arg(QString::fromLocal8Bit(lockPath), Errno());
        return false;
    }
    const QByteArray previous = ReadAll(lock);
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        *error = QString("COM%1 is taken by another tarvex-sim (pid %2); choose another --com")
                     .arg(n)
                     .arg(QString::fromLatin1(previous.split('\n').value(0)));
        ::close(lock);
        return false;
    }
    auto refuse = [&](const QString& why) {
        *error = why;
        ::close(lock);
        return false;
    };
    struct stat st {};
    if (::lstat(link.constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return refuse(QString("%1 exists and is not a link; remove it or choose another --com")
                              .arg(QString::fromLocal8Bit(link)));
        const QByteArray was = LinkTarget(link);
        struct stat dev {};
        struct stat ours {};
        if (::stat(link.constData(), &dev) != 0) {
            *note = QString("replaced the stale entry COM%1").arg(n);
        } else if (previous.split('\n').value(1) == was ||
                   (::stat(to.constData(), &ours) == 0 && ours.st_rdev == dev.st_rdev)) {
            // Its simulator is gone (we hold the lock it held); a restart after a kill often
            // gets the very terminal number back.
            *note = QString("took over COM%1 from a tarvex-sim that is gone").arg(n);
        } else {
            return refuse(QString("COM%1 is taken (%2 -> %3); choose another --com")
                              .arg(n)
                              .arg(QString::fromLocal8Bit(link), QString::fromLocal8Bit(was)));
        }
        ::unlink(link.constData());
    }
    if (::symlink(to.constData(), link.constData()) != 0)
        return refuse(QString("cannot publish %1: %2").arg(QString::fromLocal8Bit(link), Errno()));
    const QByteArray record = QByteArray::number(::getpid()) + '\n' + to + '\n';
    // Without the record a kill leaves a link that only a vanished target frees, as before.
    [[maybe_unused]] const int cut = ::ftruncate(lock, 0);
    [[maybe_unused]] const ssize_t put =
        ::pwrite(lock, record.constData(), static_cast<size_t>(record.size()), 0);
    m_link = link;
    m_target = to;
    m_lock = lock;
    return true;
}

void CPublication::Remove() {
    if (m_link.isEmpty())
        return;
    if (LinkTarget(m_link) == m_target)
        ::unlink(m_link.constData());
    m_link.clear();
    m_target.clear();
    // The file stays: removing it would let two simulators lock two files of one name.
    [[maybe_unused]] const int cut = ::ftruncate(m_lock, 0);
    ::close(m_lock);
    m_lock = -1;
}
