#include "platform/Files.h"

#include <QFile>
#include <QSaveFile>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString ErrorText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

namespace {
struct SKind {
    bool (*is)(mode_t);
    const char* person; // what a box says
    const char* system; // what a log or the command line says
};
bool IsFifo(mode_t m) {
    return S_ISFIFO(m);
}
bool IsDir(mode_t m) {
    return S_ISDIR(m);
}
bool IsChr(mode_t m) {
    return S_ISCHR(m);
}
bool IsBlk(mode_t m) {
    return S_ISBLK(m);
}
bool IsSock(mode_t m) {
    return S_ISSOCK(m);
}
constexpr SKind kKinds[] = {
    {IsFifo, "a named pipe (FIFO)", "a FIFO"},
    {IsDir, "a folder", "a directory"},
    {IsChr, "a character device, such as a terminal", "a character device"},
    {IsBlk, "a block device", "a block device"},
    {IsSock, "a socket", "a socket"},
};
const SKind* KindOf(mode_t mode) {
    for (const SKind& k : kKinds)
        if (k.is(mode))
            return &k;
    return nullptr;
}
} // namespace

QString FileKindWords(mode_t mode) {
    const SKind* k = KindOf(mode);
    return QLatin1String(k ? k->person : "not a plain file");
}

QString NotRegularFile(mode_t mode) {
    const SKind* k = KindOf(mode);
    return QStringLiteral("not a regular file but %1")
        .arg(QLatin1String(k ? k->system : "something else"));
}

SReadFile ReadRegularFile(const QString& path, qint64 nMaxBytes) {
    SReadFile r;
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        r.nErrno = errno;
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.eResult = SReadFile::NotRegular;
        r.mode = st.st_mode;
        return r;
    }
    // Non-blocking: the name may have become a pipe since the look above.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        r.nErrno = errno;
        return r;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        r.eResult = SReadFile::NotRegular;
        r.mode = st.st_mode;
        return r;
    }
    r.nSize = st.st_size;
    if (st.st_size > nMaxBytes) {
        ::close(fd);
        r.eResult = SReadFile::TooLarge;
        return r;
    }
    // One byte over the limit is enough to tell that what the file gives does not fit.
    QByteArray data(static_cast<qsizetype>(nMaxBytes) + 1, '\0');
    qsizetype nRead = 0;
    while (nRead < data.size()) {
        const ssize_t n =
            ::read(fd, data.data() + nRead, static_cast<std::size_t>(data.size() - nRead));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.nErrno = errno;
            ::close(fd);
            r.eResult = SReadFile::Unreadable;
            r.nRead = nRead;
            return r;
        }
        if (n == 0)
            break;
        nRead += n;
    }
    ::close(fd);
    r.nRead = nRead;
    if (nRead != st.st_size) {
        r.eResult = SReadFile::NotItsSize;
        return r;
    }
    data.truncate(nRead);
    r.data = std::move(data);
    r.eResult = SReadFile::Ok;
    return r;
}

bool ReplaceFile(const QString& path, const QByteArray& data, QString* why,
                 QFileDevice::Permissions permissions) {
    QSaveFile file(path);
    // QSaveFile's commit neither sees a failure of the last flush, which writes the whole of a
    // small file, nor one of the flush to disk: both are asked here, before the rename.
    if (!file.open(QIODevice::WriteOnly) ||
        (permissions != QFileDevice::Permissions{} && !file.setPermissions(permissions)) ||
        file.write(data) != data.size() || !file.flush()) {
        *why = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (::fsync(file.handle()) != 0) {
        *why = ErrorText();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *why = file.errorString();
        return false;
    }
    return true;
}
