/*
 * Gives tests a pseudo-terminal to play a serial device, a temporary runtime folder in which links
 * to such devices are published as COM ports, and a wait for conditions. The test holds the master
 * side, and the slave path is what a link can point to. Read and WaitForImpl run the Qt event loop
 * in short slices on the calling thread, so objects living there keep working while the test
 * waits.
 */
#include "tests/support/Pty.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

CPty::CPty() {
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        // With both descriptors at -1, IsOpen reports the failure and the other methods do
        // nothing.
        m_master = m_slave = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // Raw on both sides: bytes pass unchanged.
    termios t{};
    // Without raw mode the terminal would echo input, translate line ends and hold bytes back
    // until a newline.
    if (::tcgetattr(m_slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(m_slave, TCSANOW, &t);
    }
    // Drain relies on this to end when nothing is left, and Read to get back to its deadline.
    int fl = ::fcntl(m_master, F_GETFL);
    ::fcntl(m_master, F_SETFL, fl | O_NONBLOCK);
}

CPty::~CPty() {
    CloseMaster();
    CloseSlave();
}

// Returns once every byte is taken or on a hard error. A full buffer is retried every 10 ms with
// no overall deadline, and no Qt events run meanwhile.
void CPty::Write(const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0 && m_master >= 0) {
        ssize_t n = ::write(m_master, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd pfd{m_master, POLLOUT, 0};
            ::poll(&pfd, 1, 10);
        }
    }
}

// The deadline is checked only when a read brings nothing, so bytes already waiting are taken even
// with a wait of 0. On a timeout the result is shorter than atLeast.
QByteArray CPty::Read(std::size_t atLeast, std::chrono::milliseconds wait) {
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (m_master >= 0) {
        char buf[4096];
        ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, n);
            if (static_cast<std::size_t>(out.size()) >= atLeast)
                break;
            continue;
        }
        if (static_cast<std::size_t>(out.size()) >= atLeast || t.elapsed() >= wait.count())
            break;
        // Let the window handle its messages while we wait for the transport.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd pfd{m_master, POLLIN, 0};
        ::poll(&pfd, 1, 2);
    }
    return out;
}

void CPty::Drain() {
    char buf[4096];
    while (m_master >= 0 && ::read(m_master, buf, sizeof buf) > 0) {
    }
}

void CPty::CloseMaster() {
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

void CPty::CloseSlave() {
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
}

CVirtualPorts::CVirtualPorts() {
    // qgetenv returns an empty array both for an unset and for an empty variable, so this flag
    // tells the destructor whether to restore or to remove it.
    m_hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0700);
    // The environment belongs to the whole process, so instances that overlap must end in reverse
    // order.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));
    QDir().mkpath(Folder());
    ::chmod(QFile::encodeName(m_dir.path() + "/tarvex").constData(), 0700);
    ::chmod(QFile::encodeName(Folder()).constData(), 0700);
}

CVirtualPorts::~CVirtualPorts() {
    if (m_hadRuntime)
        qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

QString CVirtualPorts::Folder() const {
    return m_dir.path() + "/tarvex/ports";
}

QString CVirtualPorts::Publish(int n, const QString& target) {
    QString link = Folder() + QString("/COM%1").arg(n);
    // QFile::link fails if the name exists, so an old link goes first. Removing it leaves its
    // target alone.
    QFile::remove(link);
    QFile::link(target, link);
    return link;
}

void CVirtualPorts::Unpublish(int n) {
    QFile::remove(Folder() + QString("/COM%1").arg(n));
}

bool WaitForImpl(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // One last look, so that a condition met just at the deadline still counts.
        if (t.elapsed() >= deadline.count())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}
