// Firmware image loading and the block-by-block transfer.
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SerialLog.h"
#include "tests/support/Unblocker.h"

#include "platform/DialogTemplate.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"
#include "upgrade/Block.h"

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QPalette>
#include <QProgressBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>

namespace {

// File contents that never hold 0xFF, so padding is told apart from data.
Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>((i * 7 + 3) % 251);
    return b;
}

// The data part (bytes 4-1027) a block at `offset` of `image` must carry.
Bytes ExpectedData(const Bytes& image, std::size_t offset) {
    Bytes d(kBlockDataLength, 0xFF);
    for (std::size_t i = 0; i < kBlockDataLength && offset + i < image.size(); ++i)
        d[i] = image[offset + i];
    return d;
}

Bytes DataOf(const Bytes& block) {
    return Bytes(block.begin() + 4, block.begin() + 4 + kBlockDataLength);
}

// ---- Block building, no window --------------------------------------------------------------

TEST(Block, FillsFromTheOffsetAndPadsWithFFWithoutReadingPastTheImage) {
    struct SCase {
        std::size_t size;
        std::uint32_t offset;
        BYTE number;
        bool bFinal;
    };
    const SCase cases[] = {
        {3000, 0, 0, false},       {3000, 2048, 2, true},      {2048, 1024, 1, true},
        {1024, 0, 0, true},        {1024, 1024, 1, true},      {100000, 98304, 96, false},
        {100000, 99328, 97, true}, {100000, 100352, 98, true}, // past the buffer's end
        {100000, 262144, 0, true}, // block numbers keep their low 8 bits
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " offset " + std::to_string(c.offset));
        const Bytes image = Pattern(c.size);
        Bytes frame(kBlockLength, 0x55);
        frame[2] = 0x00;
        BuildBlock(frame.data(), image, c.offset);
        EXPECT_EQ(frame[2], c.bFinal ? kFinalBlockFlag : 0x00);
        EXPECT_EQ(frame[3], c.number);
        EXPECT_EQ(DataOf(frame), ExpectedData(image, c.offset));
        EXPECT_EQ(frame[1028], 0x55) << "the checksum is the send path's";
    }
}

TEST(Block, NeverClearsTheFinalFlag) {
    const Bytes image = Pattern(3000);
    Bytes frame(kBlockLength, 0);
    frame[2] = kFinalBlockFlag;
    BuildBlock(frame.data(), image, 0);
    EXPECT_EQ(frame[2], kFinalBlockFlag);
    frame[2] = 0x00;
    FillBlock(frame.data(), image, 2048);
    EXPECT_EQ(frame[2], 0x00) << "FillBlock leaves the flag alone";
}

// ---- The window --------------------------------------------------------------------------

constexpr UINT kInfo = MB_OK | MB_ICONINFORMATION;

// Controls the upgrade never locks: the port group, the progress bar, the traces, the device
// line.
const std::set<int> kNeverLocked = {1000, 1001, 1002, 1003, 1004, 1034, 1041, 1042, 1048};

std::vector<int> LockSet() {
    std::vector<int> ids;
    for (const SControlDef& c : MainDialogTemplate().controls)
        if (c.nId >= 0 && !kNeverLocked.count(c.nId))
            ids.push_back(c.nId);
    return ids;
}

class UpgradeTest : public DlgFixture {
protected:
    QString WriteFile(const QString& name, const Bytes& data) {
        return ::WriteFile(dir.filePath(name),
                           QByteArray(reinterpret_cast<const char*>(data.data()),
                                      static_cast<qsizetype>(data.size())));
    }
    void Load(const std::optional<QString>& path) {
        files->answer = path;
        Click(IDC_OPEN_FILE);
    }
    Bytes LoadImage(std::size_t size) {
        Bytes image = Pattern(size);
        Load(WriteFile(QString("fw%1.bin").arg(size), image));
        return image;
    }
    // From the click to the first block on the line.
    void StartToFirstBlock() {
        Connected();
        Click(IDC_UPGRADE);
        FeedReply({0x08, 0x07, 0x00});
        FeedReply({0x08, 0x08, 0x00});
    }
    void BlockReply(int flag, int number, int status) {
        Feed(Reply({flag, number, status}, 0xFE, 0xEF));
    }
    int Pos() { return dlg->Progress(IDC_PROGRESS).GetPos(); }
    std::size_t Count(const Bytes& frame) {
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), frame));
    }

    void ExpectLocked() {
        for (int id : LockSet())
            EXPECT_FALSE(dlg->IsWindowEnabled(id)) << id;
        for (int id : kNeverLocked)
            EXPECT_TRUE(dlg->IsWindowEnabled(id)) << id;
        EXPECT_EQ(g_bReady, 0);
    }
    // Every ending leaves this, whatever the way it ended.
    void ExpectUnlocked() {
        for (int id : LockSet())
            EXPECT_TRUE(dlg->IsWindowEnabled(id)) << id;
        EXPECT_TRUE(dlg->IsWindowEnabled(IDC_PROGRESS));
        EXPECT_EQ(Pos(), 0);
        EXPECT_EQ(g_bReady, 1);
        EXPECT_EQ(g_nUpgradeOffset, 0u);
        EXPECT_EQ(g_upgradeFrame[2], 0x00);
        EXPECT_FALSE(dlg->IsUpgradeUnderWay());
        EXPECT_EQ(dlg->Progress(IDC_PROGRESS).GetText(), "") << "no text on an idle bar";
        for (UINT_PTR id : {5000u, 5001u, 5002u, 5013u})
            EXPECT_FALSE(timers->IsRunning(id)) << "timer " << id;
    }

    QTemporaryDir dir;
    const Bytes kStart = Command({0x08, 0x07});
    const Bytes kRequest = Command({0x08, 0x08});
    const Bytes kDeviceQuery = Command({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC});
    const Bytes kFactoryReset = Command({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x01});
};

TEST_F(UpgradeTest, TheLockSetIsEveryControlWithAnIdButThePortGroupProgressTracesAndDeviceLine) {
    ASSERT_EQ(LockSet().size(), 49u);
    LoadImage(3000);
    Connected();
    Click(IDC_UPGRADE);
    ExpectLocked();
}

// ---- Image sizes, from loading to the last block --------------------------------------------

enum class EOutcome { Sent, RefusedAtLoad, RefusedAtUpgrade };

struct SSizeCase {
    std::size_t size;
    EOutcome outcome;
    std::size_t nBlocks; // when sent
};

class ImageSizes : public UpgradeTest, public ::testing::WithParamInterface<SSizeCase> {};

TEST_P(ImageSizes, BlocksNumbersFlagsPaddingChecksumsAndProgress) {
    const SSizeCase c = GetParam();
    const Bytes image = LoadImage(c.size);

    if (c.outcome == EOutcome::RefusedAtLoad) {
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_TRUE(boxes->shown[0].text.contains("100000")) << boxes->shown[0].text.toStdString();
        EXPECT_EQ(boxes->shown[0].caption, "Message!");
        EXPECT_TRUE(dlg->GetDlgItemText(IDC_FILE_PATH).isEmpty());
        EXPECT_EQ(g_nFileSize, 0u);
        return;
    }
    ASSERT_TRUE(boxes->shown.empty());
    int lo = -1, hi = -1;
    dlg->Progress(IDC_PROGRESS).GetRange(lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, static_cast<int>(c.size));

    if (c.outcome == EOutcome::RefusedAtUpgrade) {
        Connected();
        Click(IDC_UPGRADE);
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].text, "Please open the file!");
        EXPECT_TRUE(sent.empty()) << "an empty image is never sent";
        ExpectUnlocked();
        return;
    }

    // The bar's range is the file: positions past it show as full.
    auto bar = [&](std::size_t v) { return static_cast<int>(std::min(v, c.size)); };
    std::vector<int> progress;
    Connected();
    Click(IDC_UPGRADE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back(), kStart);
    EXPECT_TRUE(timers->IsRunning(5002));
    progress.push_back(Pos());
    FeedReply({0x08, 0x07, 0x00});
    EXPECT_EQ(sent.back(), kRequest);
    FeedReply({0x08, 0x08, 0x00});

    boxes->onShow = [&](const SShownBox&) {
        // The box comes first: the window is still locked and has sent nothing more.
        progress.push_back(Pos());
        ExpectLocked();
        EXPECT_EQ(sent.back()[0], kBlockStart0);
        return IDOK;
    };
    std::vector<int> expected = {bar(kBlockDataLength)};
    for (std::size_t k = 0; k < c.nBlocks; ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        ASSERT_EQ(sent.size(), 3 + 2 * k);
        const Bytes block = sent.back();
        ASSERT_EQ(block.size(), kBlockLength);
        EXPECT_EQ(block[0], kBlockStart0);
        EXPECT_EQ(block[1], kBlockStart1);
        const bool bFinal = k + 1 == c.nBlocks;
        EXPECT_EQ(block[2], bFinal ? kFinalBlockFlag : 0x00);
        EXPECT_EQ(block[3], static_cast<BYTE>(k));
        EXPECT_EQ(DataOf(block), ExpectedData(image, k * kBlockDataLength));
        EXPECT_TRUE(ChecksumOk(block.data(), block.size()));
        // A repeat request gets the very same bytes again.
        BlockReply(0x00, static_cast<int>(k), 0x01);
        EXPECT_EQ(sent.back(), block);
        if (bFinal) {
            BlockReply(0x80, static_cast<int>(k), 0x00);
        } else {
            BlockReply(0x00, static_cast<int>(k), 0x00);
            progress.push_back(Pos());
            expected.push_back(bar((k + 1) * kBlockDataLength));
        }
    }
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Update successful!");
    EXPECT_EQ(boxes->shown[0].caption, "Message!");
    EXPECT_EQ(boxes->shown[0].type, kInfo);
    expected.push_back(static_cast<int>(c.size));
    progress.push_back(Pos());
    expected.push_back(0);
    EXPECT_EQ(progress, expected);
    ExpectUnlocked();
    EXPECT_EQ(sent.back(), kDeviceQuery);
    EXPECT_EQ(g_bAfterUpgrade, 1);
}

INSTANTIATE_TEST_SUITE_P(Upgrade, ImageSizes,
                         ::testing::Values(SSizeCase{3000, EOutcome::Sent, 3},
                                           SSizeCase{2048, EOutcome::Sent, 2},
                                           SSizeCase{1024, EOutcome::Sent, 2},
                                           SSizeCase{1, EOutcome::Sent, 2},
                                           SSizeCase{0, EOutcome::RefusedAtUpgrade, 0},
                                           SSizeCase{100000, EOutcome::Sent, 98},
                                           SSizeCase{100001, EOutcome::RefusedAtLoad, 0}),
                         [](const auto& info) { return std::to_string(info.param.size); });

// ---- Loading --------------------------------------------------------------------------------

TEST_F(UpgradeTest, LoadingFillsTheBufferWithFFPastTheFileAndShowsThePath) {
    LoadImage(3000);
    const Bytes image = Pattern(1500);
    const QString path = WriteFile("short.bin", image);
    Load(path);
    EXPECT_EQ(files->lastFilter, "Binary file(*.bin)|*.bin||");
    EXPECT_EQ(files->lastDefaultExt, "bin");
    EXPECT_EQ(g_nFileSize, 1500u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), g_fileData));
    EXPECT_TRUE(std::all_of(g_fileData + 1500, g_fileData + kFileBufferSize,
                            [](BYTE b) { return b == 0xFF; }));
    EXPECT_EQ(dlg->GetDlgItemText(IDC_FILE_PATH), path);
    EXPECT_EQ(Pos(), 0);

    // While a command waits for its acknowledgement the button does nothing.
    g_bReady = 0;
    const int nCalls = files->nCalls;
    dlg->OnBnClickedOpenFile();
    EXPECT_EQ(files->nCalls, nCalls);
}

TEST_F(UpgradeTest, AFileThatIsNotLoadedLeavesTheLoadedImageAsItWas) {
    const Bytes image = LoadImage(3000);
    const QString path = dlg->GetDlgItemText(IDC_FILE_PATH);
    dlg->Progress(IDC_PROGRESS).SetPos(700);

    // Files that never answer: a pipe nobody writes to, a link to a terminal.
    const QString fifo = dir.filePath("fifo.bin");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    CPty pty;
    ASSERT_TRUE(pty.IsOpen());
    const QString ttyLink = dir.filePath("tty.bin");
    ASSERT_TRUE(QFile::link(pty.SlavePath(), ttyLink));
    // Should the window block on one of them anyway, this ends the wait (the test then fails
    // instead of hanging): a writer opens and closes the pipe, the terminal hangs up.
    CUnblocker unblock(QFile::encodeName(fifo), std::chrono::milliseconds(5000),
                       [&pty] { pty.CloseMaster(); });

    struct SCase {
        const char* name;
        std::optional<QString> answer;
        QString box; // empty: no box
    };
    const QString noPermission = WriteFile("no-permission.bin", Pattern(10));
    ::chmod(QFile::encodeName(noPermission).constData(), 0);
    QDir(dir.path()).mkdir("folder.bin");
    const SCase cases[] = {
        {"cancelled", std::nullopt, ""},
        {"cannot be opened", dir.filePath("missing.bin"), ""},
        {"no permission to read", noPermission, ""},
        {"a directory", dir.filePath("folder.bin"), "This is not a firmware file! It is a folder."},
        {"too large", WriteFile("big.bin", Pattern(100001)),
         "The file is too large! The limit is 100000 bytes."},
        // Opens, but reading it fails.
        {"unreadable", QString("/proc/self/mem"), "The file could not be read!"},
        // A regular file that says 0 bytes and makes up its text on reading.
        {"its size is not its content", QString("/proc/self/status"),
         "This is not a firmware file! Its size is 0 bytes, but "},
        {"a FIFO", fifo, "This is not a firmware file! It is a named pipe (FIFO)."},
        {"a link to a terminal", ttyLink,
         "This is not a firmware file! It is a character device, such as a terminal."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        boxes->shown.clear();
        // Root reads any file: the file-system privileges are dropped for the one without.
        const bool asNobody = ::geteuid() == 0 && c.answer == noPermission;
        const int oldFsuid = asNobody ? ::setfsuid(65534) : -1;
        Load(c.answer);
        if (asNobody)
            ::setfsuid(static_cast<uid_t>(oldFsuid));
        if (c.box.isEmpty()) {
            EXPECT_TRUE(boxes->shown.empty());
        } else {
            ASSERT_EQ(boxes->shown.size(), 1u);
            EXPECT_TRUE(boxes->shown[0].text.startsWith(c.box))
                << boxes->shown[0].text.toStdString();
            EXPECT_EQ(boxes->shown[0].caption, "Message!");
            EXPECT_EQ(boxes->shown[0].type, kInfo);
        }
        EXPECT_EQ(g_nFileSize, 3000u);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), g_fileData));
        EXPECT_EQ(g_fileData[3000], 0xFF);
        EXPECT_EQ(dlg->GetDlgItemText(IDC_FILE_PATH), path);
        int lo = -1, hi = -1;
        dlg->Progress(IDC_PROGRESS).GetRange(lo, hi);
        EXPECT_EQ(hi, 3000);
        EXPECT_EQ(Pos(), 700);
        EXPECT_EQ(g_bReady, 1);
    }
}

TEST_F(UpgradeTest, AnEmptyFileLeavesTheBarEmptyAndStill) {
    auto* bar = qobject_cast<QProgressBar*>(dlg->ControlWidget(IDC_PROGRESS));
    ASSERT_NE(bar, nullptr);
    // Qt animates a busy bar with a running animation on it, forever when nothing stops it.
    auto animating = [&] {
        QCoreApplication::processEvents();
        const auto all = bar->findChildren<QAbstractAnimation*>();
        return std::any_of(all.begin(), all.end(), [](QAbstractAnimation* a) {
            return a->state() == QAbstractAnimation::Running;
        });
    };
    for (std::size_t size : {std::size_t{0}, std::size_t{3000}}) {
        SCOPED_TRACE(size);
        LoadImage(size);
        bar->repaint();
        EXPECT_EQ(g_nFileSize, size);
        int lo = -1, hi = -1;
        dlg->Progress(IDC_PROGRESS).GetRange(lo, hi);
        EXPECT_EQ(hi, static_cast<int>(size));
        EXPECT_LT(bar->minimum(), bar->maximum()) << "a busy indicator";
        EXPECT_EQ(bar->value(), bar->minimum());
        EXPECT_FALSE(animating());
    }
}

// ---- Starting --------------------------------------------------------------------------------

TEST_F(UpgradeTest, StartRefusals) {
    LoadImage(3000);
    // No port.
    Click(IDC_UPGRADE);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Open COM failed!");
    EXPECT_TRUE(boxes->shown[0].detail.startsWith("No port is connected."));
    // Gate closed: silently nothing.
    Connected();
    g_bReady = 0;
    dlg->OnBnClickedUpgrade();
    EXPECT_EQ(boxes->shown.size(), 1u);
    g_bReady = 1;
    // No file: the path box is what says a file is loaded.
    dlg->SetDlgItemText(IDC_FILE_PATH, "");
    Click(IDC_UPGRADE);
    ASSERT_EQ(boxes->shown.size(), 2u);
    EXPECT_EQ(boxes->shown[1].text, "Please open the file!");
    EXPECT_EQ(boxes->shown[1].caption, "Message!");
    EXPECT_EQ(boxes->shown[1].type, kInfo);
    EXPECT_TRUE(sent.empty());
    ExpectUnlocked();
}

TEST_F(UpgradeTest, ATransferStartsAtBlockZeroUnflaggedWhateverAnEarlierOneLeft) {
    const Bytes image = LoadImage(3000);
    g_nUpgradeOffset = 2 * 1024;
    g_upgradeFrame[2] = kFinalBlockFlag;
    StartToFirstBlock();
    ASSERT_EQ(sent.back().size(), kBlockLength);
    EXPECT_EQ(sent.back()[2], 0x00);
    EXPECT_EQ(sent.back()[3], 0x00);
    EXPECT_EQ(DataOf(sent.back()), ExpectedData(image, 0));
    BlockReply(0x00, 0, 0x00);
    EXPECT_EQ(sent.back()[3], 1) << "the acknowledgement of block 0 is taken";
}

// ---- The block phase -------------------------------------------------------------------------

TEST_F(UpgradeTest, RepeatsOtherNumbersTheGuardAndAFinalAckWithByteTwoZero) {
    const Bytes image = LoadImage(3000);
    StartToFirstBlock();
    const Bytes block0 = sent.back();
    ASSERT_EQ(block0.size(), kBlockLength);
    const std::size_t n = sent.size();

    // A reply for another block is ignored.
    BlockReply(0x00, 5, 0x00);
    BlockReply(0x00, 5, 0x01);
    BlockReply(0x00, 5, 0x02);
    EXPECT_EQ(sent.size(), n);
    EXPECT_TRUE(boxes->shown.empty());

    // A repeat request sends the same block again, as often as asked.
    BlockReply(0x00, 0, 0x01);
    BlockReply(0x00, 0, 0x01);
    EXPECT_EQ(Count(block0), 3u);
    EXPECT_EQ(Pos(), 0);

    // The guard's first expiry resends; a reply starts the next block with a fresh guard.
    ASSERT_TRUE(timers->IsRunning(5013));
    EXPECT_EQ(timers->Interval(5013), 3000u);
    timers->Fire(5013);
    EXPECT_EQ(Count(block0), 4u);
    BlockReply(0x00, 0, 0x00);
    const Bytes block1 = sent.back();
    EXPECT_EQ(block1[3], 1);
    timers->Fire(5013);
    EXPECT_EQ(Count(block1), 2u);
    EXPECT_TRUE(boxes->shown.empty()) << "one silence per block, not two in the transfer";

    BlockReply(0x00, 1, 0x00);
    ASSERT_EQ(sent.back()[2], kFinalBlockFlag);
    // The final block acknowledged with byte 2 = 0x00 is a plain acknowledgement: one more block,
    // all 0xFF and flagged.
    BlockReply(0x00, 2, 0x00);
    const Bytes& extra = sent.back();
    ASSERT_EQ(extra.size(), kBlockLength);
    EXPECT_EQ(extra[2], kFinalBlockFlag);
    EXPECT_EQ(extra[3], 3);
    EXPECT_EQ(DataOf(extra), Bytes(kBlockDataLength, 0xFF));
    EXPECT_EQ(Pos(), 3000);
    EXPECT_TRUE(boxes->shown.empty());
    BlockReply(0x80, 3, 0x00);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Update successful!");
    ExpectUnlocked();
}

// ---- Every ending leaves the window usable, and the next transfer starts afresh -------------

TEST_F(UpgradeTest, EveryEndingUnlocksTheWindow) {
    LoadImage(3000);
    Connected();
    struct SEnding {
        const char* name;
        std::function<void()> drive; // from idle to the box
        QString box;
        QString detail;
    };
    const QString runAgain = "\n\nThe switcher's firmware may be incomplete: run the upgrade "
                             "again before using the switcher.";
    const std::vector<SEnding> endings = {
        {"failure at a block",
         [&] {
             StartToFirstBlock();
             BlockReply(0x00, 0, 0x00);
             BlockReply(0x00, 1, 0x02);
         },
         "Update failed!", "The switcher refused block 2 of 3." + runAgain},
        {"start time-out (5002)",
         [&] {
             Click(IDC_UPGRADE);
             ASSERT_TRUE(timers->IsRunning(5002));
             EXPECT_EQ(timers->Interval(5002), 3000u);
             timers->Fire(5002);
         },
         "Time out!",
         "The switcher did not answer the start of the upgrade; no firmware was sent. Run the "
         "upgrade again."},
        {"request time-out (5001)",
         [&] {
             Click(IDC_UPGRADE);
             FeedReply({0x08, 0x07, 0x00});
             EXPECT_FALSE(timers->IsRunning(5002));
             EXPECT_EQ(timers->Interval(5000), 3000u);
             EXPECT_EQ(timers->Interval(5001), 9000u);
             timers->Fire(5000);
             timers->Fire(5000);
             EXPECT_EQ(Count(kRequest), 3u);
             timers->Fire(5001);
         },
         "Time out!",
         "The switcher did not answer the start of the upgrade; no firmware was sent. Run the "
         "upgrade again."},
        {"block-phase time-out (5013)",
         [&] {
             StartToFirstBlock();
             BlockReply(0x00, 0, 0x00);
             BlockReply(0x00, 1, 0x00); // block 2, the final one, is out
             ASSERT_EQ(sent.back()[2], kFinalBlockFlag);
             timers->Fire(5013);
             timers->Fire(5013);
         },
         "Time out!", "The switcher stopped answering the upgrade at block 3 of 3." + runAgain},
        {"success",
         [&] {
             StartToFirstBlock();
             BlockReply(0x00, 0, 0x00);
             BlockReply(0x00, 1, 0x00);
             BlockReply(0x80, 2, 0x00);
         },
         "Update successful!",
         "The panel now reads the switcher's description and version, then sends a factory "
         "reset: the switcher returns to its factory settings."},
    };
    for (const SEnding& e : endings) {
        SCOPED_TRACE(e.name);
        boxes->shown.clear();
        sent.clear();
        bool bLockedWhileShown = false;
        QString rxWhileShown;
        boxes->onShow = [&](const SShownBox&) {
            bLockedWhileShown = g_bReady == 0 && !dlg->IsWindowEnabled(IDC_UPGRADE);
            rxWhileShown = dlg->GetDlgItemText(IDC_RX_TRACE);
            return IDOK;
        };
        e.drive();
        // A box opened by a reply finds that reply already traced.
        EXPECT_EQ(rxWhileShown, dlg->GetDlgItemText(IDC_RX_TRACE));
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].text, e.box);
        EXPECT_EQ(boxes->shown[0].detail, e.detail);
        EXPECT_EQ(boxes->shown[0].caption, "Message!");
        EXPECT_EQ(boxes->shown[0].type, kInfo);
        EXPECT_TRUE(bLockedWhileShown) << "the window unlocks only when the box is dismissed";
        ExpectUnlocked();
        // Nothing of the ended transfer carries on.
        const std::size_t n = sent.size();
        BlockReply(0x00, 0, 0x00);
        FeedReply({0x08, 0x08, 0x00});
        EXPECT_EQ(sent.size(), n);
    }
}

// The bar says which block is on its way, as the operator counts them; its value is the bytes
// sent, as before.
TEST_F(UpgradeTest, TheBarShowsTheBlockOfAllWhileBlocksGoOut) {
    LoadImage(3000);
    CProgressCtrl bar = dlg->Progress(IDC_PROGRESS);
    EXPECT_EQ(bar.GetText(), "");
    StartToFirstBlock();
    EXPECT_EQ(bar.GetText(), "block 1 of 3");
    BlockReply(0x00, 0, 0x00);
    EXPECT_EQ(bar.GetText(), "block 2 of 3");
    EXPECT_EQ(Pos(), 1024);
    BlockReply(0x00, 1, 0x01); // a repeat request: the same block
    EXPECT_EQ(bar.GetText(), "block 2 of 3");
    BlockReply(0x00, 1, 0x00);
    EXPECT_EQ(bar.GetText(), "block 3 of 3");
    EXPECT_EQ(Pos(), 2048);
    BlockReply(0x80, 2, 0x00);
    EXPECT_EQ(bar.GetText(), "");
}

// The bar may wait to be painted, but whatever reaches the screen is the whole bar: frame, groove,
// fill, label, never the window's plain background in its place. Blocks come as on a real line,
// far apart, and the screen is read right after each.
TEST_F(UpgradeTest, TheBarIsDrawnWholeRightAfterEveryBlock) {
    LoadImage(6 * 1024);
    QWidget* bar = dlg->ControlWidget(IDC_PROGRESS);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg->Window()));
    // What the screen shows: the window's paints as they reach it, not a fresh rendering.
    const auto onScreen = [&] {
        QCoreApplication::processEvents();
        const QRect r = bar->geometry();
        return dlg->Window()
            ->screen()
            ->grabWindow(dlg->Window()->winId(), r.x(), r.y(), r.width(), r.height())
            .toImage();
    };
    bar->hide();
    const QImage background = onScreen();
    bar->show();
    ASSERT_FALSE(background.isNull());
    const auto drawn = [&] {
        const QImage img = onScreen();
        int nSame = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                nSame += img.pixel(x, y) == background.pixel(x, y);
        return nSame * 2 < img.width() * img.height();
    };
    // A block on a 115200 line takes about 100 ms: longer than the bar waits between paints.
    const auto lineTime = [] { QTest::qWait(60); };
    ASSERT_TRUE(QTest::qWaitFor(drawn)) << "idle, shown again";
    StartToFirstBlock();
    EXPECT_TRUE(drawn()) << "block 1 out";
    for (int n = 0; n < 4; ++n) {
        lineTime();
        BlockReply(0x00, n, 0x00);
        EXPECT_TRUE(drawn()) << "block " << n + 2 << " out";
    }
    lineTime();
    BlockReply(0x00, 4, 0x01); // a repeat request
    EXPECT_TRUE(drawn()) << "block 5 again";
}

TEST_F(UpgradeTest, RepliesOfATransferThatIsNotRunningSendNothing) {
    LoadImage(3000);
    Connected();
    FeedReply({0x08, 0x07, 0x00});
    FeedReply({0x08, 0x08, 0x00});
    BlockReply(0x00, 0, 0x00);
    BlockReply(0x00, 0, 0x01);
    BlockReply(0x00, 0, 0x02);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(boxes->shown.empty());
    for (UINT_PTR id : {5000u, 5001u, 5013u})
        EXPECT_FALSE(timers->IsRunning(id)) << "timer " << id;
}

// Off by default; asked for, each reply the transfer passes over and each frame of no kind says so.
TEST_F(UpgradeTest, IgnoredRepliesAndFramesOfNoKindAreProtocolDebugLines) {
    QLoggingCategory::setFilterRules(QStringLiteral("tarvex.protocol.debug=true"));
    CSerialLog log("tarvex.protocol");
    Connected();
    FeedReply({0x08, 0x07, 0x00}); // a start acknowledgement, nothing started
    BlockReply(0x00, 0, 0x00);     // a block acknowledgement while idle
    FeedReply({0x55, 0x55, 0x55});
    QLoggingCategory::setFilterRules(QString());
    const QStringList lines = log.Lines();
    EXPECT_EQ(lines.filter("Start acknowledgement ignored: upgrade idle").size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter("Block acknowledgement (block 1) ignored: upgrade idle").size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter("Frame matches no kind: A5 5B 55 55 55").size(), 1);
    FeedReply({0x55, 0x55, 0x55});
    EXPECT_EQ(log.Lines().size(), lines.size());
}

// ---- After a success: the device line is read again and the factory reset sent once ----------

TEST_F(UpgradeTest, SuccessReadsTheDeviceAgainAndResetsToFactoryOnce) {
    LoadImage(100);
    StartToFirstBlock();
    BlockReply(0x00, 0, 0x00);
    BlockReply(0x80, 1, 0x00);
    ASSERT_EQ(sent.back(), kDeviceQuery);

    FeedReply({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC}); // device answer
    EXPECT_EQ(sent.back(), Command({0x01, 0x03, 0, 0, 0, 0, 0, 0, 0xCC}));
    FeedReply({0x01, 0x02, 4, 0, 1, 0, 0, 0, 0xCC});  // device description
    FeedReply({0x01, 0x03, 1, 0, 16, 0, 0, 0, 0xCC}); // version report
    EXPECT_EQ(dlg->GetDlgItemText(IDC_DEVICE_LINE), "Device:  4x1     Version:1.16");
    EXPECT_EQ(sent.back(), kFactoryReset);
    EXPECT_EQ(timers->Interval(5007), 3000u);
    EXPECT_EQ(g_bAfterUpgrade, 0);

    FeedReply({0x01, 0x03, 1, 0, 16, 0, 0, 0, 0xCC});
    EXPECT_EQ(Count(kFactoryReset), 1u);
}

// ---- Leaving the program -----------------------------------------------------------------------

TEST_F(UpgradeTest, EscEnterAndTheCloseBoxAskFirstOnlyDuringAnUpgrade) {
    struct SWay {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<SWay> ways = {
        {"Esc", [&] { QTest::keyClick(dlg->Window(), Qt::Key_Escape); }},
        // With no push button focused: Enter on the Connect button would disconnect.
        {"Enter",
         [&] {
             if (QWidget* f = dlg->Window()->focusWidget())
                 f->clearFocus();
             QTest::keyClick(dlg->Window(), Qt::Key_Return);
         }},
        {"close box", [&] { dlg->Window()->close(); }},
    };
    const QString kAsk = "A firmware upgrade is under way. Quit anyway?";
    for (const SWay& w : ways)
        for (int nAnswer : {0, IDNO, IDYES}) { // 0: no upgrade under way
            SCOPED_TRACE(std::string(w.name) + " answer " + std::to_string(nAnswer));
            TearDown();
            SetUp();
            boxes->shown.clear();
            boxes->onShow = nullptr;
            sent.clear();
            LoadImage(3000);
            if (nAnswer != 0)
                StartToFirstBlock();
            const std::size_t nSent = sent.size();
            boxes->onShow = [&](const SShownBox&) { return nAnswer; };
            w.act();
            if (nAnswer == 0) {
                EXPECT_TRUE(boxes->shown.empty());
                EXPECT_FALSE(dlg->Window()->isVisible()) << "closed at once";
                continue;
            }
            ASSERT_EQ(boxes->shown.size(), 1u);
            EXPECT_EQ(boxes->shown[0].text, kAsk);
            EXPECT_EQ(boxes->shown[0].caption, AfxGetAppName());
            EXPECT_EQ(boxes->shown[0].type, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
            EXPECT_EQ(dlg->Window()->isVisible(), nAnswer == IDNO);
            // No leaves the transfer untouched: it goes on with the next block.
            EXPECT_TRUE(dlg->IsUpgradeUnderWay());
            EXPECT_EQ(sent.size(), nSent);
            if (nAnswer == IDNO) {
                BlockReply(0x00, 0, 0x00);
                EXPECT_EQ(sent.back()[3], 1);
            }
        }
}

// The question is open when the transfer ends, whichever way: it closes as No and the program goes
// on; the ending's own box opens only after it, never over it. Whatever the operator would then
// have chosen in the question no longer counts.
TEST_F(UpgradeTest, TheQuitQuestionClosesAsNoWhenTheTransferEnds) {
    const QString kAsk = "A firmware upgrade is under way. Quit anyway?";
    const struct {
        const char* name;
        std::function<void()> end; // from the first block on the line
        QString box;
    } endings[] = {
        {"success",
         [&] {
             BlockReply(0x00, 0, 0x00);
             BlockReply(0x00, 1, 0x00);
             BlockReply(0x80, 2, 0x00);
         },
         "Update successful!"},
        {"refused block", [&] { BlockReply(0x00, 0, 0x02); }, "Update failed!"},
        {"time-out",
         [&] {
             timers->Fire(5013);
             timers->Fire(5013);
         },
         "Time out!"},
        {"disconnected", [&] { Click(IDC_CONNECT); }, "Update failed!"},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        TearDown();
        SetUp();
        boxes->shown.clear();
        boxes->closed.clear();
        LoadImage(3000);
        StartToFirstBlock();
        bool bAskedOverEnding = true;
        boxes->onShow = [&](const SShownBox& box) {
            if (box.text == kAsk) {
                e.end();
                return IDYES; // too late: the question was closed
            }
            bAskedOverEnding = boxes->IsOpen(kAsk);
            return IDOK;
        };
        QTest::keyClick(dlg->Window(), Qt::Key_Escape);
        ASSERT_EQ(boxes->shown.size(), 2u);
        EXPECT_EQ(boxes->shown[0].text, kAsk);
        EXPECT_EQ(boxes->shown[1].text, e.box);
        EXPECT_FALSE(bAskedOverEnding) << "the ending's box opened over the question";
        ASSERT_EQ(boxes->closed.size(), 1u);
        EXPECT_EQ(boxes->closed[0].first, kAsk);
        EXPECT_EQ(boxes->closed[0].second, IDNO);
        EXPECT_TRUE(dlg->Window()->isVisible()) << "the program goes on";
        EXPECT_FALSE(dlg->IsUpgradeUnderWay());
    }
}

} // namespace
