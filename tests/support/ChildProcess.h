// A program the tests run beside the panel (the simulated switcher, socat): its output read line
// by line while the event loop runs, its input written to. Started with posix_spawn, not
// QProcess: Qt starts children with a clone that shares the parent's memory, which leaves
// ThreadSanitizer blind to the parent's locks from then on. Each start gets an XDG_CONFIG_HOME of
// its own (an empty temporary folder) unless the test sets one: a program a test starts never
// reads or writes the user's settings.
#pragma once

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>

class CChildProcess {
public:
    CChildProcess() = default;
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;
    ~CChildProcess(); // terminates a child still running, and reaps it

    // Standard error goes to the test's own unless `bCaptureStderr`.
    bool Start(const QString& program, const QStringList& args, bool bCaptureStderr = false);
    // A variable of the environment of the next starts (the test's own otherwise).
    void SetEnv(const QByteArray& name, const QByteArray& value) { m_env[name] = value; }
    bool IsRunning();
    void Write(const QByteArray& bytes);
    void CloseWriteChannel();
    void Signal(int signo);
    void Terminate();
    void Kill();
    // Waits for the end, reading output meanwhile; false if it did not end within `ms`.
    bool WaitForFinished(int ms);
    bool ExitedNormally() const { return m_bExited; }
    int ExitCode() const { return m_nExitCode; }
    pid_t Pid() const { return m_pid; }
    // What it wrote to its standard error so far (when captured).
    QByteArray StandardError() const { return m_stderr; }
    // What it has written to standard error so far, while it runs.
    QByteArray StandardErrorNow();

    // Each line of standard output, trimmed, as it arrives.
    std::function<void(const QString&)> onLine;

private:
    void ReadOutput();
    void Reap(int status);
    void CloseAll();

    std::map<QByteArray, QByteArray> m_env;
    std::unique_ptr<QTemporaryDir> m_configHome;
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::unique_ptr<QSocketNotifier> m_notifier, m_errNotifier;
    QByteArray m_partial;
    QByteArray m_stderr;
    bool m_bExited = false;
    int m_nExitCode = -1;
};
