// A small file system of the test's own: a tmpfs mounted in a private mount namespace (unshare),
// held open by a child process and reached through that process's root (/proc/PID/root/...), so
// that nothing is mounted where the rest of the machine sees it and it goes with the child.
// Needs the right to mount (CI runs as root); without it Reason() says why.
#pragma once

#include "tests/support/ChildProcess.h"

#include <QString>
#include <QTemporaryDir>

class CSmallDisk {
public:
    explicit CSmallDisk(int nKiB);
    bool IsValid() const { return m_reason.isEmpty(); }
    QString Reason() const { return m_reason; }
    // The file system's root, as this process reaches it.
    QString Path() const { return m_path; }
    // Takes all the room that is left with a file of its own; Free gives it back.
    void Fill();
    void Free();

private:
    QTemporaryDir m_mountPoint;
    CChildProcess m_holder;
    QString m_path;
    QString m_reason;
};
