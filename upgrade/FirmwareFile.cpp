// Loading the firmware image that a later upgrade sends.
#include "app/TarvexDlg.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolState.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
const QString kCaption = QStringLiteral("Message!");
constexpr UINT kInfoBox = MB_OK | MB_ICONINFORMATION;

enum class ERead { Ok, TooLarge, Unreadable };

// Reads the whole file into `image`, never more than the buffer can hold plus one byte, which is
// enough to tell that it does not fit.
ERead ReadWhole(QFile& file, std::vector<BYTE>& image) {
    const qint64 nLength = file.size();
    if (nLength > static_cast<qint64>(kFileBufferSize))
        return ERead::TooLarge;
    image.resize(kFileBufferSize + 1);
    std::size_t nRead = 0;
    while (nRead < image.size()) {
        const qint64 n = file.read(reinterpret_cast<char*>(image.data() + nRead),
                                   static_cast<qint64>(image.size() - nRead));
        if (n < 0)
            return ERead::Unreadable;
        if (n == 0)
            break;
        nRead += static_cast<std::size_t>(n);
    }
    if (nRead > kFileBufferSize)
        return ERead::TooLarge;
    // Fewer bytes than the file system reports: the image would be cut short.
    if (static_cast<qint64>(nRead) < nLength)
        return ERead::Unreadable;
    image.resize(nRead);
    return ERead::Ok;
}
} // namespace

void CTarvexDlg::OnBnClickedOpenFile() {
    if (!g_bReady)
        return;
    const std::optional<QString> path =
        GetOpenFileName(QStringLiteral("Binary file(*.bin)|*.bin||"), QStringLiteral("bin"));
    if (!path)
        return;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return;

    // Read into a buffer of our own first, so that a refused file leaves the loaded one intact.
    std::vector<BYTE> image;
    switch (ReadWhole(file, image)) {
    case ERead::TooLarge:
        MessageBox(
            QStringLiteral("The file is too large! The limit is %1 bytes.").arg(kFileBufferSize),
            kCaption, kInfoBox);
        return;
    case ERead::Unreadable:
        MessageBox(QStringLiteral("The file could not be read!"), kCaption, kInfoBox);
        return;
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
    SetDlgItemText(IDC_FILE_PATH, *path);
    file.close();
}
