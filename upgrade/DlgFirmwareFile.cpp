// Loading the firmware image that a later upgrade sends.
#include "app/TarvexDlg.h"
#include "platform/Files.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"

#include <QString>

#include <cstring>

namespace {
QString NotAFileText(mode_t mode) {
    return QStringLiteral("This is not a firmware file! It is %1.").arg(FileKindWords(mode));
}
} // namespace

void CTarvexDlg::OnBnClickedOpenFile() {
    // A running upgrade holds g_bReady at 0, so the image cannot be swapped between two of its
    // blocks. LoadFirmwareFile does not test this itself; any other caller has to.
    if (!g_bReady)
        return;
    const std::optional<QString> path =
        GetOpenFileName(QStringLiteral("Binary file(*.bin)|*.bin||"), QStringLiteral("bin"));
    if (!path)
        return;
    QString why;
    bool bSilent = false;
    // A cancelled dialog and a quiet refusal both end without a box; `why` is then dropped.
    if (!LoadFirmwareFile(*path, &why, &bSilent) && !bSilent)
        MessageBox(why, kMessageCaption, kInfoBox);
}

// Returns true once the image, its size, the bar and the path field all describe the new file. On
// false none of them has changed, `why` holds the reason and `bSilent` tells whether the button
// should keep it to itself.
bool CTarvexDlg::LoadFirmwareFile(const QString& path, QString* why, bool* bSilent) {
    *bSilent = false;
    auto refuse = [&](const QString& text, bool bQuiet) {
        *why = text;
        *bSilent = bQuiet;
        return false;
    };
    // Read whole first, so that a refused file leaves the loaded one intact. A name that cannot
    // be opened is ignored by the Open button.
    const SReadFile file = ReadRegularFile(path, static_cast<qint64>(kFileBufferSize));
    switch (file.eResult) {
    case SReadFile::CannotOpen:
        return refuse(
            QStringLiteral("The file could not be opened: %1").arg(ErrorText(file.nErrno)), true);
    case SReadFile::NotRegular:
        return refuse(NotAFileText(file.mode), false);
    case SReadFile::TooLarge:
        return refuse(
            QStringLiteral("The file is too large! The limit is %1 bytes.").arg(kFileBufferSize),
            false);
    case SReadFile::Unreadable:
        return refuse(QStringLiteral("The file could not be read!"), false);
    case SReadFile::NotItsSize:
        // A count above the buffer size is shown as "more" instead of a number.
        return refuse(QStringLiteral("This is not a firmware file! Its size is %1 bytes, but %2 "
                                     "were read (a file of /proc or /sys, or one that changed "
                                     "while it was read).")
                          .arg(file.nSize)
                          .arg(file.nRead > static_cast<qint64>(kFileBufferSize)
                                   ? QStringLiteral("more")
                                   : QString::number(file.nRead)),
                      false);
    case SReadFile::Ok:
        break;
    }
    const QByteArray& image = file.data;

    // The whole buffer is reset first, or the tail of a longer earlier image would remain behind a
    // shorter one.
    std::memset(g_fileData, 0xFF, kFileBufferSize);
    // An empty file is accepted here and leaves the size at 0, which OnBnClickedUpgrade refuses to
    // send.
    if (!image.isEmpty())
        std::memcpy(g_fileData, image.constData(), static_cast<std::size_t>(image.size()));
    g_nFileSize = static_cast<std::uint32_t>(image.size());
    const CProgressCtrl progress = Progress(IDC_PROGRESS);
    progress.SetPos(0);
    // The range is in bytes because the transfer sets the bar to its byte offset: with a 4096-byte
    // file, the acknowledgement of the first block moves it to 1024, a quarter.
    progress.SetRange32(0, static_cast<int>(g_nFileSize));
    // The upgrade button also requires this field to be non-empty, so it is set only after the
    // image is in place.
    SetDlgItemText(IDC_FILE_PATH, path);
    return true;
}
