// Loading the firmware image that a later upgrade sends.
#include "app/TarvexDlg.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {
enum class ERead { Ok, TooLarge, Unreadable, NotItsSize };

// Reads the whole file into `image`, never more than the buffer can hold plus one byte, which is
// enough to tell that it does not fit. `nLength` is the size the file system gives the open file:
// what was read must be exactly that, or the bytes are not the file's (a file of /proc or /sys
// says 0 and makes up its text on reading; a file cut or grown meanwhile is neither image).
ERead ReadWhole(int fd, qint64 nLength, std::vector<BYTE>& image, std::size_t* pnRead) {
    *pnRead = 0;
    if (nLength > static_cast<qint64>(kFileBufferSize))
        return ERead::TooLarge;
    image.resize(kFileBufferSize + 1);
    std::size_t nRead = 0;
    while (nRead < image.size()) {
        const ssize_t n = ::read(fd, image.data() + nRead, image.size() - nRead);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ERead::Unreadable;
        if (n == 0)
            break;
        nRead += static_cast<std::size_t>(n);
    }
    *pnRead = nRead;
    if (static_cast<qint64>(nRead) != nLength)
        return ERead::NotItsSize;
    image.resize(nRead);
    return ERead::Ok;
}

QString NotAFileText(mode_t mode) {
    const char* what = S_ISFIFO(mode)   ? "a named pipe (FIFO)"
                       : S_ISDIR(mode)  ? "a folder"
                       : S_ISCHR(mode)  ? "a character device, such as a terminal"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a plain file";
    return QStringLiteral("This is not a firmware file! It is %1.").arg(QLatin1String(what));
}
} // namespace

void CTarvexDlg::OnBnClickedOpenFile() {
    if (!g_bReady)
        return;
    const std::optional<QString> path =
        GetOpenFileName(QStringLiteral("Binary file(*.bin)|*.bin||"), QStringLiteral("bin"));
    if (!path)
        return;
    QString why;
    bool bSilent = false;
    if (!LoadFirmwareFile(*path, &why, &bSilent) && !bSilent)
        MessageBox(why, kMessageCaption, kInfoBox);
}

bool CTarvexDlg::LoadFirmwareFile(const QString& path, QString* why, bool* bSilent) {
    *bSilent = false;
    auto refuse = [&](const QString& text, bool bQuiet) {
        *why = text;
        *bSilent = bQuiet;
        return false;
    };
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) // cannot be opened: the Open button ignores it
        return refuse(QStringLiteral("The file could not be opened: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno))),
                      true);
    // Anything but a regular file may never answer a read (a pipe, a terminal) or is no image at
    // all; opening some devices already does something to them.
    if (!S_ISREG(st.st_mode))
        return refuse(NotAFileText(st.st_mode), false);
    // Non-blocking: the name may have become a pipe since the look above.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refuse(QStringLiteral("The file could not be opened: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno))),
                      true);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(NotAFileText(st.st_mode), false);
    }
    // Read into a buffer of our own first, so that a refused file leaves the loaded one intact.
    std::vector<BYTE> image;
    std::size_t nRead = 0;
    const ERead read = ReadWhole(fd, static_cast<qint64>(st.st_size), image, &nRead);
    ::close(fd);
    switch (read) {
    case ERead::TooLarge:
        return refuse(
            QStringLiteral("The file is too large! The limit is %1 bytes.").arg(kFileBufferSize),
            false);
    case ERead::Unreadable:
        return refuse(QStringLiteral("The file could not be read!"), false);
    case ERead::NotItsSize:
        return refuse(
            QStringLiteral("This is not a firmware file! Its size is %1 bytes, but %2 "
                           "were read (a file of /proc or /sys, or one that changed "
                           "while it was read).")
                .arg(st.st_size)
                .arg(nRead > kFileBufferSize ? QStringLiteral("more") : QString::number(nRead)),
            false);
    case ERead::Ok:
        break;
    }

    std::memset(g_fileData, 0xFF, kFileBufferSize);
    if (!image.empty())
        std::memcpy(g_fileData, image.data(), image.size());
    g_nFileSize = static_cast<std::uint32_t>(image.size());
    const CProgressCtrl progress = Progress(IDC_PROGRESS);
    progress.SetPos(0);
    progress.SetRange32(0, static_cast<int>(g_nFileSize));
    SetDlgItemText(IDC_FILE_PATH, path);
    return true;
}
