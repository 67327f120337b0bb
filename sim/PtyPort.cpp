#include "sim/PtyPort.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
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
    return true;
}

void CPtyPort::Close() {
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
