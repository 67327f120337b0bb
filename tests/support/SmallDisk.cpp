/*
 * The constructor runs a shell under unshare that mounts the tmpfs, prints "ready" and becomes
 * cat. Only after that word is m_path set, through the child's root in /proc. A failure fills
 * m_reason instead, which is what IsValid goes by. Fill and Free share one filler file below
 * m_path.
 */
#include "tests/support/SmallDisk.h"

#include "tests/support/Pty.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {
constexpr const char* kFiller = "/.filler";
}

CSmallDisk::CSmallDisk(int nKiB) {
    bool bReady = false;
    m_holder.onLine = [&](const QString& line) { bReady = bReady || line == "ready"; };
    // cat holds the namespace until the test closes its input or ends.
    const QString script =
        QStringLiteral("mount -t tmpfs -o size=%1k tarvex-test \"$0\" && echo ready && exec cat")
            .arg(nKiB);
    if (!m_mountPoint.isValid() || !m_holder.Start(QStringLiteral("/usr/bin/unshare"),
                                                   {"--mount", "--propagation", "private",
                                                    "/bin/sh", "-c", script, m_mountPoint.path()},
                                                   true)) {
        m_reason = QStringLiteral("cannot start unshare");
        return;
    }
    // A child that exits ends the wait too, so a refused mount does not cost the full ten seconds.
    WaitFor([&] { return bReady || !m_holder.IsRunning(); }, std::chrono::milliseconds(10000));
    // The hook refers to the local bReady, while m_holder outlives this constructor.
    m_holder.onLine = nullptr;
    if (!bReady) {
        m_holder.WaitForFinished(1000);
        m_reason = QStringLiteral("no tmpfs in a private mount namespace here: ") +
                   QString::fromLocal8Bit(m_holder.StandardError()).trimmed();
        return;
    }
    m_path = QStringLiteral("/proc/%1/root%2").arg(m_holder.Pid()).arg(m_mountPoint.path());
}

// Each loop runs until write takes nothing more, as with ENOSPC on a full file system.
void CSmallDisk::Fill() {
    const int fd = ::open(QFile::encodeName(m_path + kFiller).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::vector<char> block(4096, 'x');
    // Pages first, then what a page's tail still takes.
    for (std::size_t n : {block.size(), std::size_t{1}})
        while (::write(fd, block.data(), n) > 0) {
        }
    ::close(fd);
}

void CSmallDisk::Free() {
    QFile::remove(m_path + kFiller);
}
