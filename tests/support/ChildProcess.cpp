/*
 * Spawns a child with pipes on its standard streams and turns its output into lines and collected
 * error text. Start makes the read ends non-blocking and hangs notifiers on them, so output
 * arrives while the Qt event loop runs. No signal announces the child's end: IsRunning asks
 * waitpid, and the call that finds the child gone hands over to Reap, which records the exit and
 * drains the pipes. WaitForFinished repeats that poll while running the loop, and the destructor
 * builds on it.
 */
#include "tests/support/ChildProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

CChildProcess::~CChildProcess() {
    onLine = nullptr; // whatever it logged may be gone by now
    if (IsRunning()) {
        Terminate();
        // Up to 3 s to end by SIGTERM, then SIGKILL and up to 3 s more. The wait also reaps the
        // child.
        if (!WaitForFinished(3000)) {
            Kill();
            WaitForFinished(3000);
        }
    }
    CloseAll();
}

bool CChildProcess::Start(const QString& program, const QStringList& args, bool bCaptureStderr) {
    ::signal(SIGPIPE, SIG_IGN); // a child that is gone must not end the test that writes to it
    CloseAll();                 // a second start on the same object
    m_partial.clear();
    m_stderr.clear();
    m_bExited = false;
    m_nExitCode = -1;
    // The -1 pair stays when standard error is not captured, and later code takes a negative m_err
    // as "no pipe".
    int in[2], out[2], err[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children: an inherited write end would
    // hold a pipe open and its reader would not see end of file. The dup2 copies on 0, 1 and 2 do
    // not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (bCaptureStderr && ::pipe2(err, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (bCaptureStderr)
        ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> storage{path};
    for (const QString& a : args)
        storage.push_back(a.toLocal8Bit());
    // argv only points into `storage`, which must stay alive and unchanged until the spawn.
    // Program "sim" with "--com", "200" gives "sim", "--com", "200" and the closing null.
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // Its own process group, so that what it starts in turn (socat's EXEC) ends with it.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    // Made at the first start that needs it and kept as long as the object, so a second start
    // finds what the first one left there.
    if (!m_env.count("XDG_CONFIG_HOME") && !m_configHome)
        m_configHome = std::make_unique<QTemporaryDir>();
    std::map<QByteArray, QByteArray> env = m_env;
    if (m_configHome)
        env.try_emplace("XDG_CONFIG_HOME", QFile::encodeName(m_configHome->path()));
    std::vector<QByteArray> envStorage;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        // Inherited entries whose name is overridden are left out, so a name does not appear
        // twice: with PATH in `env`, "PATH=/bin" is skipped and the new value is added below.
        if (!env.count(entry.left(entry.indexOf('='))))
            envStorage.push_back(entry);
    }
    for (const auto& [name, value] : env)
        envStorage.push_back(name + '=' + value);
    std::vector<char*> envp;
    for (QByteArray& s : envStorage)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const int rc =
        ::posix_spawn(&m_pid, path.constData(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent must give up its copies of the child's ends; with a write end still open here,
    // end of file would not come when the child exits.
    if (bCaptureStderr)
        ::close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    // posix_spawn returns the error number itself. m_pid goes back to -1 because its content is
    // unspecified after a failure.
    if (rc != 0) {
        m_pid = -1;
        CloseAll();
        return false;
    }
    // The read loops go on until nothing is left, so an empty pipe has to return EAGAIN instead of
    // blocking the test.
    for (int fd : {m_out, m_err})
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_notifier = std::make_unique<QSocketNotifier>(m_out, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { ReadOutput(); });
    // Standard error as it comes too: a test may wait for a line of the log, and a full pipe
    // would stop the child.
    if (m_err >= 0) {
        m_errNotifier = std::make_unique<QSocketNotifier>(m_err, QSocketNotifier::Read);
        QObject::connect(m_errNotifier.get(), &QSocketNotifier::activated, [this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(m_err, buf, sizeof buf)) > 0)
                m_stderr.append(buf, n);
            // A pipe at end of file stays readable, so an enabled notifier would fire again and
            // again.
            if (n == 0)
                m_errNotifier->setEnabled(false); // the other end is closed
        });
    }
    return true;
}

// Drains the pipe first, then hands out the complete lines. Called by the notifier and once more
// by Reap.
void CChildProcess::ReadOutput() {
    if (m_out < 0)
        return;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n > 0) {
            m_partial.append(buf, n);
            continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            m_notifier.reset(); // the other end is closed
            ::close(m_out);
            m_out = -1;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    // Bytes after the last newline wait in m_partial: "ab\ncd" delivers "ab" and keeps "cd". The
    // line is removed before onLine runs, so a callback that leads back here does not get it
    // twice.
    for (qsizetype nl; (nl = m_partial.indexOf('\n')) >= 0;) {
        const QString line = QString::fromLocal8Bit(m_partial.left(nl)).trimmed();
        m_partial.remove(0, nl + 1);
        if (onLine)
            onLine(line);
    }
}

bool CChildProcess::IsRunning() {
    if (m_pid <= 0)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        Reap(status);
        return false;
    }
    // waitpid gives 0 while the child runs; an error (-1) counts as not running.
    return r == 0;
}

// m_pid is cleared first: the system may reuse a reaped id, and Signal must not reach a stranger.
// A child ended by a signal leaves m_bExited false and the exit code -1.
void CChildProcess::Reap(int status) {
    m_pid = -1;
    m_bExited = WIFEXITED(status);
    m_nExitCode = m_bExited ? WEXITSTATUS(status) : -1;
    ReadOutput(); // what it wrote last
    if (m_err >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(m_err, buf, sizeof buf)) > 0)
            m_stderr.append(buf, n);
    }
}

// Reads the pipe directly, so it needs no turn of the event loop, unlike StandardError.
QByteArray CChildProcess::StandardErrorNow() {
    char buf[4096];
    ssize_t n;
    while (m_err >= 0 && (n = ::read(m_err, buf, sizeof buf)) > 0)
        m_stderr.append(buf, n);
    return m_stderr;
}

void CChildProcess::Write(const QByteArray& bytes) {
    if (m_in < 0)
        return;
    const ssize_t n = ::write(m_in, bytes.constData(), static_cast<size_t>(bytes.size()));
    (void)n; // a child that has gone reads nothing either way
}

// Gives the child end of file on its standard input; later calls of Write do nothing.
void CChildProcess::CloseWriteChannel() {
    if (m_in >= 0)
        ::close(m_in);
    m_in = -1;
}

void CChildProcess::Signal(int signo) {
    // Start made the child leader of its own group, so the group's id equals m_pid. The guard
    // matters: with m_pid at -1 the target would be process 1.
    if (m_pid > 0)
        ::kill(-m_pid, signo); // the group
}

void CChildProcess::Terminate() {
    Signal(SIGTERM);
}

void CChildProcess::Kill() {
    Signal(SIGKILL);
}

bool CChildProcess::WaitForFinished(int ms) {
    QElapsedTimer t;
    t.start();
    while (IsRunning()) {
        if (t.elapsed() > ms)
            return false;
        // Running the notifiers here keeps the pipes from filling up, which would block the child
        // before it could exit.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ::usleep(2000);
    }
    return true;
}

void CChildProcess::CloseAll() {
    // Notifiers go before the descriptors they watch, as a closed number may soon belong to
    // another file.
    m_notifier.reset();
    m_errNotifier.reset();
    for (int* fd : {&m_in, &m_out, &m_err})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}
