// The virtual-ports folder: COM<n> links a user publishes, trusted only in a folder of their own.
#include "serial/PortEnumImpl.h"

#include "platform/Files.h"
#include "platform/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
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
    qCWarning(lcPorts).noquote() << text;
}

} // namespace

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

// Entries COM<n> of the virtual-ports folder that link to a character device. A folder that is
// not the user's own, or that others may write, could hand this program any device: ignored.
bool VirtualPorts(std::vector<SPortCandidate>& out, QString* error) {
    out.clear();
    const QString folder = VirtualPortsFolder();
    if (folder.isEmpty())
        return true;
    const QByteArray path = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            DiagnoseOnce(
                QStringLiteral("Virtual-ports folder %1 ignored: %2").arg(folder, ErrorText()));
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        DiagnoseOnce(QStringLiteral("Virtual-ports folder %1 ignored: not a folder").arg(folder));
        return true;
    }
    if (st.st_uid != ::geteuid()) {
        DiagnoseOnce(
            QStringLiteral("Virtual-ports folder %1 ignored: owned by another user (uid %2)")
                .arg(folder)
                .arg(st.st_uid));
        return true;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        DiagnoseOnce(QStringLiteral("Virtual-ports folder %1 ignored: writable by others (mode %2)")
                         .arg(folder)
                         .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
        return true;
    }
    DIR* dir = ::opendir(path.constData());
    if (dir == nullptr) {
        if (error != nullptr)
            *error = QStringLiteral("Could not read the virtual-ports folder %1: %2")
                         .arg(folder, ErrorText());
        return false;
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
        // The entry stays when its target is replaced (a simulator's replug, a new bridge).
        c.sIdentity = QFile::decodeName(link);
        out.push_back(c);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const SPortCandidate& a, const SPortCandidate& b) { return a.nCom < b.nCom; });
    return true;
}
