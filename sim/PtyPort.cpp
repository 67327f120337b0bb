#include "sim/PtyPort.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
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

bool CPublication::Publish(int n, const QString& target, QString* error, QString* note) {
    Remove();
    const QString folder = Folder();
    const QByteArray ports = QFile::encodeName(folder);
    const QByteArray tarvex = ports.left(ports.lastIndexOf('/'));
    if (!EnsurePrivateDir(tarvex, error) || !EnsurePrivateDir(ports, error))
        return false;

    const QByteArray link = ports + "/COM" + QByteArray::number(n);
    const QByteArray to = QFile::encodeName(target);
    struct stat st {};
    if (::lstat(link.constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = QString("%1 exists and is not a link; remove it or choose another --com")
                         .arg(QString::fromLocal8Bit(link));
            return false;
        }
        struct stat dev {};
        if (::stat(link.constData(), &dev) == 0) {
            *error = QString("COM%1 is taken (%2 -> %3); choose another --com")
                         .arg(n)
                         .arg(QString::fromLocal8Bit(link),
                              QFile::symLinkTarget(folder + "/COM" + QString::number(n)));
            return false;
        }
        ::unlink(link.constData());
        *note = QString("replaced the stale entry COM%1").arg(n);
    }
    if (::symlink(to.constData(), link.constData()) != 0) {
        *error = QString("cannot publish %1: %2").arg(QString::fromLocal8Bit(link), Errno());
        return false;
    }
    m_link = link;
    m_target = to;
    return true;
}

void CPublication::Remove() {
    if (m_link.isEmpty())
        return;
    char buf[4096];
    const ssize_t len = ::readlink(m_link.constData(), buf, sizeof buf - 1);
    if (len >= 0 && QByteArray(buf, len) == m_target)
        ::unlink(m_link.constData());
    m_link.clear();
    m_target.clear();
}
