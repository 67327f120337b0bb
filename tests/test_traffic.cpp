// The traffic: frames in words (shared with the simulator), the record of the window's line with
// round trips and marks, the traffic window and the traffic log.
#include "platform/LineWriter.h"
#include "platform/TrafficWindow.h"
#include "protocol/Decode.h"
#include "protocol/Traffic.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SmallDisk.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {
using namespace std::chrono_literals;

// ---- The decoder: one table for both directions ------------------------------------------------

struct SDecodeCase {
    const char* name;
    Bytes bytes;
    bool bReply;
    const char* words;
};

Bytes Block(BYTE flag, BYTE n) {
    Bytes b(kBlockLength, 0xFF);
    b[0] = 0xFE;
    b[1] = 0xEF;
    b[2] = flag;
    b[3] = n;
    StampChecksum(b.data(), b.size());
    return b;
}

const SDecodeCase kDecodeCases[] = {
    {"border query", Frame({0x0C, 0x03}), false, "border query"},
    {"select input", Frame({0x02, 0x03, 2, 0, 1, 0, 0, 0, 2}), false, "select input 2"},
    {"resolution", Frame({0x08, 0x06, 3}), false, "set output resolution 3 (1024X768)"},
    // Byte 8: what the switcher holds until it answers, not a second value asked for.
    {"brightness", Frame({0x08, 0x02, 60, 0, 1, 0, 50, 0, 60}), false,
     "set brightness 60 (the switcher holds 50)"},
    {"final block", Block(0x80, 5), false, "block 6 (final)"},
    {"unknown command", Frame({0x33, 0x44}), false, "unknown command 33 44"},
    {"input acknowledgement", Frame({0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0}), true,
     "input acknowledgement 2"},
    // The dispatch's check bytes decide: R6 must be 01.
    {"acknowledgement with a wrong check byte", Frame({0x02, 0x03, 0, 0, 0, 0, 0, 0, 2, 0}), true,
     "reply of no known kind 02 03"},
    {"device description", Frame({0x01, 0x02, 4, 0, 1, 0, 0, 0, 0xCC}), true,
     "device description 4x1"},
    {"block acknowledgement", Frame({0x00, 7, 0x00}, 0xFE, 0xEF), true, "block acknowledgement 8"},
    {"final block acknowledgement", Frame({0x80, 7, 0x00}, 0xFE, 0xEF), true,
     "final block acknowledgement 8"},
    {"upgrade failure", Frame({0x00, 2, 0x02}, 0xFE, 0xEF), true, "upgrade failure at block 3"},
    {"FE EF reading like an acknowledgement", Frame({0x08, 0x09, 0, 0, 0, 0, 0, 0, 1}, 0xFE, 0xEF),
     true, "on-screen display on acknowledgement"},
};

TEST(Decode, FramesInWordsBothWays) {
    for (const SDecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bReply ? DescribeReply(c.bytes.data())
                           : DescribeCommand(c.bytes.data(), c.bytes.size()),
                  c.words);
    }
    const Bytes block = Block(0x00, 5);
    EXPECT_EQ(HexBytes(block.data(), block.size()),
              "FE EF 00 05 <1024 bytes> " + HexBytes(&block.back(), 1));
}

TEST(TrafficRing, KeepsTheNewestAndNumbersEveryEntry) {
    CTrafficRing ring(3);
    for (int i = 0; i < 5; ++i) {
        STrafficEntry e;
        e.nTimeMs = i;
        ring.Push(e);
    }
    EXPECT_EQ(ring.Begin(), 2u);
    EXPECT_EQ(ring.End(), 5u);
    for (std::uint64_t n = ring.Begin(); n < ring.End(); ++n)
        EXPECT_EQ(ring.At(n).nTimeMs, static_cast<std::int64_t>(n));
}

// ---- The window's line as recorded -------------------------------------------------------------

class TrafficTest : public DlgFixture {
protected:
    static QStringList ReadLines(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // The lines recorded so far, once published as the event loop would.
    QStringList Lines() {
        dlg->m_traffic.Publish();
        QStringList out;
        for (std::uint64_t n = dlg->m_traffic.Begin(); n < dlg->m_traffic.End(); ++n)
            out << dlg->m_traffic.Line(n);
        return out;
    }
    static QString Body(const QString& line) { return line.section(' ', 1); } // without the time
    // The traffic window over `n` sent border queries, its save dialog answering `path`.
    CTrafficWindow& WindowToSave(int n, const QString& path) {
        dlg->ShowTraffic();
        CTrafficWindow& w = *dlg->m_pTrafficWindow;
        const Bytes query = Frame({0x0C, 0x03});
        for (int i = 0; i < n; ++i)
            dlg->m_traffic.Sent(query.data(), static_cast<UINT>(query.size()));
        dlg->m_traffic.Publish();
        w.m_chooseSavePath = [path] { return std::optional<QString>(path); };
        return w;
    }
    // The lines of a save once it has written at least `n` of them.
    static QStringList WaitForSaved(const QString& path, int n) {
        QStringList saved;
        for (auto end = std::chrono::steady_clock::now() + 5s;
             saved.size() < n && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(5ms)) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                saved = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        }
        return saved;
    }
};

// The port over a real pseudo-terminal: connecting, disconnecting and the line lost are lines of
// the traffic and of the log, each naming the port; a save starts with when, which program and
// which port.
TEST_F(TrafficTest, ConnectDisconnectAndALostPortAreLinesNamingThePortAndASaveSaysItsSource) {
    CVirtualPorts ports;
    CPty pty;
    ASSERT_TRUE(pty.IsOpen());
    ports.Publish(233, pty.SlavePath());
    QTemporaryDir dir;
    QString error;
    const QString logPath = dir.filePath("log.txt");
    const int fd = OpenRegularFileForWriting(logPath, true, &error);
    ASSERT_GE(fd, 0) << error.toStdString();
    auto log = std::make_shared<CLineWriter>(fd, logPath);
    dlg->m_traffic.SetLog(log);
    dlg->m_portScanner = &ListSerialPorts;
    RefreshPortList(*dlg);
    ASSERT_TRUE(SelectPort(*dlg, "COM233"));

    Click(IDC_CONNECT);
    ASSERT_EQ(g_bPortOpen, 1);
    Click(IDC_CONNECT);
    ASSERT_EQ(g_bPortOpen, 0);
    ASSERT_TRUE(SelectPort(*dlg, "COM233"));
    Click(IDC_CONNECT);
    ASSERT_EQ(g_bPortOpen, 1);
    pty.CloseMaster();
    ASSERT_TRUE(WaitFor([] { return g_bPortOpen == 0; }));

    const QStringList lines = Lines();
    QStringList events;
    for (const QString& l : lines)
        if (Body(l).startsWith("-- ") && l.contains("COM233"))
            events << Body(l);
    const QString port = "COM233 (" + dlg->m_serial.DevicePath() + ")";
    ASSERT_EQ(events.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(events[0], "-- connected to " + port + ", 115200 baud 8N2");
    EXPECT_EQ(events[1], "-- disconnected from " + port);
    EXPECT_EQ(events[2], events[0]);
    EXPECT_TRUE(events[3].startsWith("-- " + port + " lost")) << events[3].toStdString();
    // The frames sent on connecting come after the line that says where they went.
    EXPECT_TRUE(Body(lines[lines.indexOf(QRegularExpression(".*connected to.*"), 0) + 1])
                    .contains("border query"));

    log->Drain();
    QStringList logged = ReadLines(logPath);
    ASSERT_FALSE(logged.isEmpty());
    logged.removeFirst(); // the dated line of the run
    EXPECT_EQ(logged, lines) << "the log has the same lines";

    dlg->ShowTraffic();
    CTrafficWindow& w = *dlg->m_pTrafficWindow;
    const QString path = dir.filePath("traffic.txt");
    w.m_chooseSavePath = [&] { return std::optional<QString>(path); };
    w.SaveAs();
    const QStringList saved = WaitForSaved(path, w.RowCount() + 2);
    ASSERT_EQ(saved.size(), w.RowCount() + 2);
    EXPECT_TRUE(saved[0].contains(QRegularExpression("^== tarvex \\d+\\.\\d+.* traffic, saved " +
                                                     QDate::currentDate().toString("yyyy-MM-dd") +
                                                     " \\d\\d:\\d\\d:\\d\\d")))
        << saved[0].toStdString();
    EXPECT_EQ(saved[1], "== not connected; last port " + port + ", 115200 baud 8N2");
    EXPECT_EQ(saved.mid(2), lines);
}

// Reconnecting for as long as a server is down must not fill the ring with one failure.
TEST_F(TrafficTest, AFailedOpenThatRepeatsAlikeIsOneLineUntilSomethingChanges) {
    for (int i = 0; i < 3; ++i)
        dlg->m_traffic.PortOpenFailed("COM7 (tcp://127.0.0.1:9)", "Connection refused");
    dlg->m_traffic.PortOpenFailed("COM7 (tcp://127.0.0.1:9)", "Connection timed out");
    dlg->m_traffic.PortOpenFailed("COM7 (tcp://127.0.0.1:9)", "Connection timed out");
    dlg->m_traffic.PortOpened("COM7 (tcp://127.0.0.1:9)", QString());
    dlg->m_traffic.PortClosed("COM7 (tcp://127.0.0.1:9)");
    dlg->m_traffic.PortOpenFailed("COM7 (tcp://127.0.0.1:9)", "Connection timed out");
    QStringList failures;
    for (const QString& l : Lines())
        if (Body(l).startsWith("-- could not open"))
            failures << Body(l);
    EXPECT_EQ(failures,
              QStringList({"-- could not open COM7 (tcp://127.0.0.1:9): Connection refused",
                           "-- could not open COM7 (tcp://127.0.0.1:9): Connection timed out",
                           "-- could not open COM7 (tcp://127.0.0.1:9): Connection timed out"}));
}

TEST_F(TrafficTest, ACommandItsResendTimeOutAndLateAcknowledgement) {
    Connected();
    Click(IDC_IN2);
    timers->Fire(kInput2Timer);
    timers->Fire(SecondTry(kInput2Timer));
    FeedReply({0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0});

    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    const QString frame = "A5 5B 02 03 02 00 01 00 00 00 02 00 F6  select input 2";
    EXPECT_TRUE(lines[0].contains(QRegularExpression(R"(^\d\d:\d\d:\d\d\.\d\d\d -> )")))
        << lines[0].toStdString();
    EXPECT_EQ(Body(lines[0]), "-> " + frame);
    EXPECT_EQ(Body(lines[1]), "-> " + frame + "  [resend]");
    EXPECT_EQ(Body(lines[2]), "-- A5 5B 02 03 02 00 01 00 00 00 02 00 F6  no answer to select "
                              "input 2: given up  [time-out]");
    // The late acknowledgement still answers the request: its round trip is measured.
    EXPECT_TRUE(Body(lines[3]).contains(
        QRegularExpression(R"(^<- A5 5B 02 03 00 .* F8  input acknowledgement 2  \(\d+ ms\)$)")))
        << lines[3].toStdString();
}

TEST_F(TrafficTest, IgnoredRepliesNoiseAndReportsNobodyAskedFor) {
    Connected();
    // Noise, then a start pair after a false start: "00 11 A5" are dropped, the frame follows.
    Feed({0x00, 0x11, 0xA5});
    Feed(Reply({0x0C, 0x03, 0x0F}));
    FeedReply({0x44, 0x55});                            // no kind
    Feed(Reply({0x00, 0x00, 0x00}, 0xFE, 0xEF));        // a block acknowledgement with no upgrade
    FeedReply({0x09, 0x09, 0, 1, 0, 50, 50, 50, 0, 1}); // nothing asked for it: no round trip
    Feed({0x12, 0x34});                                 // noise that nothing follows shows too

    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 8) << lines.join('\n').toStdString();
    EXPECT_EQ(Body(lines[0]), "<- 00 11 A5  3 bytes outside a frame, dropped  [noise]");
    EXPECT_TRUE(Body(lines[1]).endsWith("border report shown")) << lines[1].toStdString();
    EXPECT_TRUE(Body(lines[2]).startsWith("-> A5 5B 09 06 00") &&
                Body(lines[2]).endsWith("  resolution query"))
        << lines[2].toStdString();
    EXPECT_TRUE(Body(lines[3]).endsWith("reply of no known kind 44 55  [ignored]"))
        << lines[3].toStdString();
    EXPECT_TRUE(Body(lines[4]).endsWith("block acknowledgement 1  [ignored]"))
        << lines[4].toStdString();
    EXPECT_TRUE(Body(lines[5]).contains("full state report: resolution 0 (1080p), input 1"));
    EXPECT_FALSE(Body(lines[5]).contains(" ms)"));
    EXPECT_TRUE(Body(lines[6]).endsWith("border query")) << "the report's own query";
    EXPECT_EQ(Body(lines[7]), "<- 12 34  2 bytes outside a frame, dropped  [noise]");
}

TEST_F(TrafficTest, AnUpgradeTimedOutInItsBlocksIsMarked) {
    Connected();
    g_nFileSize = 3000;
    dlg->SetDlgItemText(IDC_FILE_PATH, QStringLiteral("/tmp/fw.bin"));
    Click(IDC_UPGRADE);
    FeedReply({0x08, 0x07, 0x00});
    FeedReply({0x08, 0x08, 0x00});
    Feed(Reply({0x00, 0x00, 0x00}, 0xFE, 0xEF)); // block 1 taken, block 2 goes out
    timers->Fire(kBlockGuardTimer);              // resent
    timers->Fire(kBlockGuardTimer);              // given up

    const QStringList lines = Lines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[lines.size() - 2].contains(
        QRegularExpression(R"(-> FE EF 00 01 <1024 bytes> [0-9A-F]{2}  block 2  \[resend\]$)")))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.last().contains(QRegularExpression(
        R"(-- FE EF 00 01 <1024 bytes> [0-9A-F]{2}  no answer to block 2: given up  \[time-out\]$)")))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(
        lines.filter(QRegularExpression("block acknowledgement 1  \\(\\d+ ms\\)$")).size() == 1)
        << lines.join('\n').toStdString();
}

// ---- The traffic window ------------------------------------------------------------------------

TEST_F(TrafficTest, CtrlTOpensTheWindowWhichFollowsPausesClearsCopiesAndSaves) {
    Connected();
    dlg->Window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg->Window()));
    Click(IDC_IN1);
    QTest::keyClick(dlg->ControlWidget(IDC_CONNECT), Qt::Key_T, Qt::ControlModifier);
    ASSERT_NE(dlg->m_pTrafficWindow, nullptr);
    CTrafficWindow& w = *dlg->m_pTrafficWindow;
    EXPECT_TRUE(w.IsVisible());
    ASSERT_EQ(w.RowCount(), 1) << "what came before the window opened";

    FeedReply({0x02, 0x03, 0, 0, 1, 0, 0, 0, 1, 0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.RowCount() == 2; })) << "follows by itself";
    EXPECT_TRUE(w.Row(1).contains("input acknowledgement 1"));

    w.SetPaused(true);
    FeedReply({0x44, 0x55});
    dlg->m_traffic.Publish();
    EXPECT_EQ(w.RowCount(), 2) << "paused";
    w.SetPaused(false);
    EXPECT_EQ(w.RowCount(), 3) << "the lines recorded meanwhile come in";

    w.Copy();
    EXPECT_EQ(QApplication::clipboard()->text().count('\n'), 3);

    QTemporaryDir dir;
    const QString path = dir.filePath("traffic.txt");
    w.m_chooseSavePath = [&] { return std::optional<QString>(path); };
    w.SaveAs();
    const QStringList saved = WaitForSaved(path, 5);
    ASSERT_EQ(saved.size(), 5);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(saved[i + 2], w.Row(i)) << "after the header";

    // A FIFO with no reader would hold the writes: refused at once, said in a box.
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    w.m_chooseSavePath = [&] { return std::optional<QString>(fifo); };
    w.SaveAs();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes->shown.empty(); }));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_TRUE(boxes->shown[0].detail.contains("not a regular file but a FIFO"))
        << boxes->shown[0].detail.toStdString();

    w.Clear();
    EXPECT_EQ(w.RowCount(), 0);
    Click(IDC_IN2);
    dlg->m_traffic.Publish();
    EXPECT_EQ(w.RowCount(), 1);
}

// The main window runs modal, as the program runs it: the traffic window is not blocked by it.
TEST_F(TrafficTest, TheWindowIsNotBlockedByTheModalMainWindow) {
    dlg->ShowTraffic();
    QWidget* w = dlg->m_pTrafficWindow->Widget();
    w->hide();
    struct SBlockWatch : QObject {
        int nBlocked = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            nBlocked += e->type() == QEvent::WindowBlocked;
            return false;
        }
    } watch;
    w->installEventFilter(&watch);
    dlg->Window()->hide();
    dlg->Window()->setWindowModality(Qt::ApplicationModal);
    dlg->ShowWindow();
    dlg->ShowTraffic();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_EQ(watch.nBlocked, 0);
}

TEST_F(TrafficTest, TheWindowDropsWhatTheRecordDrops) {
    CTrafficRecorder recorder(5);
    CTrafficWindow w(*dlg, recorder);
    recorder.m_onPublished = [&] { w.Update(); };
    const Bytes query = Frame({0x0C, 0x03});
    for (int i = 0; i < 4; ++i)
        recorder.Sent(query.data(), static_cast<UINT>(query.size()));
    recorder.Publish();
    EXPECT_EQ(w.RowCount(), 4);
    w.SetPaused(true);
    for (int i = 0; i < 4; ++i)
        recorder.Sent(query.data(), static_cast<UINT>(query.size()));
    recorder.Publish();
    EXPECT_EQ(w.RowCount(), 1) << "paused rows the record no longer holds go";
    w.SetPaused(false);
    EXPECT_EQ(w.RowCount(), 5);
    EXPECT_EQ(w.Row(4), recorder.Line(7));
}

// ---- The traffic log ---------------------------------------------------------------------------

TEST_F(TrafficTest, TheLogHasTheWindowsLines) {
    QTemporaryDir dir;
    const QString path = WriteFile(dir.filePath("log.txt"), "earlier line\n");
    QString error;
    const int fd = OpenRegularFileForWriting(path, true, &error);
    ASSERT_GE(fd, 0) << error.toStdString();
    auto log = std::make_shared<CLineWriter>(fd, path);
    dlg->m_traffic.SetLog(log);
    Connected();
    Click(IDC_IN3);
    timers->Fire(kInput3Timer);
    FeedReply({0x02, 0x03, 0, 0, 1, 0, 0, 0, 3, 0});
    const QStringList lines = Lines();
    log->Drain();
    QStringList logged = ReadLines(path);
    ASSERT_EQ(logged.size(), lines.size() + 2);
    EXPECT_EQ(logged.takeFirst(), "earlier line");
    // The lines carry the time of day; the file is appended to across runs, so each run starts
    // with its date.
    const QString started = logged.takeFirst();
    EXPECT_TRUE(started.contains(QRegularExpression(
        "^== " + QDate::currentDate().toString("yyyy-MM-dd") + " \\d\\d:\\d\\d:\\d\\d .*started$")))
        << started.toStdString();
    EXPECT_EQ(logged, lines);
}

// ---- Files on a disk that fills up, a folder that goes -----------------------------------------

// "Save as text..." over an older file on a disk without room for the new one: a box says so
// and the old file is whole; once there is room the save goes through.
TEST_F(TrafficTest, SavingOnAFullDiskSaysSoAndKeepsTheOldFile) {
    CSmallDisk disk(256);
    if (!disk.IsValid())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString path = disk.Path() + "/traffic.txt";
    QByteArray old;
    for (int i = 0; old.size() < 27 * 1024; ++i)
        old += "an earlier line " + QByteArray::number(i) + '\n';
    WriteFile(path, old);
    CTrafficWindow& w = WindowToSave(600, path); // about 40 KB of lines
    ASSERT_EQ(w.RowCount(), 600);

    disk.Fill();
    w.SaveAs();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes->shown.empty(); }, 10000));
    EXPECT_EQ(boxes->shown[0].text, "The traffic was not saved.");
    EXPECT_TRUE(boxes->shown[0].detail.startsWith(path)) << boxes->shown[0].detail.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == old) << "the old file is whole";
    f.close();
    EXPECT_EQ(QDir(disk.Path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({".filler", "traffic.txt"}))
        << "no temporary file is left";

    disk.Free();
    w.SaveAs();
    QStringList saved;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (saved = ReadLines(path)).size() == 602; }, 10000))
        << "the header and the lines";
    EXPECT_EQ(saved.last(), w.Row(599));
    EXPECT_EQ(boxes->shown.size(), 1u);
}

// A save small enough to go out in the last flush alone, on a full disk: that flush fails too,
// and no file cut short replaces the old one.
TEST_F(TrafficTest, ASmallSaveOnAFullDiskKeepsTheOldFile) {
    CSmallDisk disk(256);
    if (!disk.IsValid())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString path = disk.Path() + "/traffic.txt";
    const QByteArray old = "an earlier line\n";
    WriteFile(path, old);
    CTrafficWindow& w = WindowToSave(1, path);
    ASSERT_EQ(w.RowCount(), 1);

    disk.Fill();
    w.SaveAs();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes->shown.empty(); }, 10000));
    EXPECT_EQ(boxes->shown[0].text, "The traffic was not saved.");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == old) << "the old file is whole";
    EXPECT_EQ(QDir(disk.Path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({".filler", "traffic.txt"}))
        << "no temporary file is left";
}

// The traffic log's file fails (a full disk, its folder removed) and comes back: the file holds
// whole lines only, the failure is said once in the window, and once the file can be written
// again a line there says how many lines were lost, and the lines go on (into a new file where
// the old one went with its folder).
TEST_F(TrafficTest, TheLogSaysAFailureOnceKeepsWholeLinesAndGoesOnWithTheCountOfLostLines) {
    struct SCase {
        const char* name;
        bool bSmallDisk;
        bool bFileGoes; // and the lines written before with it
        std::function<void(CSmallDisk*, const QString&folder)> breakIt, mendIt;
    };
    const SCase cases[] = {
        {"full disk", true, false, [](CSmallDisk* d, const QString&) { d->Fill(); },
         [](CSmallDisk* d, const QString&) { d->Free(); }},
        {"folder removed", false, true,
         [](CSmallDisk*, const QString& folder) { QDir(folder).removeRecursively(); },
         [](CSmallDisk*, const QString& folder) { QDir().mkpath(folder); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CSmallDisk> disk;
        QTemporaryDir tmp;
        if (c.bSmallDisk) {
            disk = std::make_unique<CSmallDisk>(256);
            if (!disk->IsValid()) {
                std::printf("[  SKIPPED ] %s: %s\n", c.name, qPrintable(disk->Reason()));
                continue;
            }
        }
        const QString folder = (disk ? disk->Path() : tmp.path()) + "/logs";
        const QString path = folder + "/traffic.log";
        ASSERT_TRUE(QDir().mkpath(folder));
        QString error;
        const int fd = OpenRegularFileForWriting(path, true, &error);
        ASSERT_GE(fd, 0) << error.toStdString();
        auto log = std::make_shared<CLineWriter>(fd, path);
        log->SetRetryInterval(10ms);
        dlg->m_traffic.SetLog(log);
        dlg->ShowTraffic();
        CTrafficWindow& w = *dlg->m_pTrafficWindow;
        w.Clear();
        const Bytes query = Frame({0x0C, 0x03});
        int nSent = 0;
        auto send = [&](int n) {
            for (int i = 0; i < n; ++i, ++nSent)
                dlg->m_traffic.Sent(query.data(), static_cast<UINT>(query.size()));
            dlg->m_traffic.Publish();
            log->Drain();
        };
        auto notes = [&](const QString& text) {
            int n = 0;
            for (int i = 0; i < w.RowCount(); ++i)
                n += w.Row(i).contains(text);
            return n;
        };
        send(10);

        c.breakIt(disk.get(), folder);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                send(50);
                return log->Failed();
            },
            10000));
        send(200); // more lines while it fails
        ASSERT_TRUE(QTest::qWaitFor([&] { return notes("cannot write the traffic log") > 0; }));
        EXPECT_EQ(notes("cannot write the traffic log"), 1) << "said once";

        c.mendIt(disk.get(), folder);
        // The writer tries again by itself. A line sent while it writes its count of the lost
        // ones would be lost too and told in a second count: the test sends nothing meanwhile.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !log->Failed(); }, 10000));
        send(5);
        ASSERT_TRUE(QTest::qWaitFor([&] { return notes("written again;") > 0; }));
        EXPECT_EQ(notes("cannot write the traffic log"), 1);

        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray content = f.readAll();
        ASSERT_TRUE(content.endsWith('\n'));
        const QRegularExpression traffic(
            "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} -> A5 5B 0C 03 .*border query$");
        const QRegularExpression lost("^== \\S+ \\S+ traffic log: (\\d+) lines lost \\((.+)\\)$");
        int nLines = 0, nLost = 0, nLostLines = 0;
        for (const QByteArray& line : content.split('\n')) {
            if (line.isEmpty())
                continue;
            const QString l = QString::fromUtf8(line);
            if (const auto m = lost.match(l); m.hasMatch()) {
                ++nLostLines;
                nLost += m.captured(1).toInt();
            } else if (!l.startsWith("== ")) {
                EXPECT_TRUE(traffic.match(l).hasMatch()) << "a whole line: " << line.data();
                ++nLines;
            }
        }
        EXPECT_EQ(nLostLines, 1);
        EXPECT_GT(nLost, 200);
        EXPECT_EQ(nLines + nLost, nSent - (c.bFileGoes ? 10 : 0))
            << "every line is in the file or counted as lost";
        EXPECT_EQ(static_cast<int>(log->Lost()), nLost);
        EXPECT_EQ(notes(QString("written again; %1 lines lost").arg(nLost)), 1);
        dlg->m_traffic.SetLog(nullptr);
    }
}

TEST(TrafficLog, AnythingButARegularFileIsRefusedWithoutWaiting) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct SCase {
        QString path;
        const char* why;
    };
    for (const SCase& c : {SCase{fifo, "not a regular file but a FIFO"},
                           SCase{dir.path(), "not a regular file but a directory"},
                           SCase{dir.filePath("no/such/dir/log"), "No such file"}}) {
        CChildProcess app;
        ASSERT_TRUE(app.Start(TARVEX_APP_PATH, {"--traffic-log", c.path}, true));
        ASSERT_TRUE(app.WaitForFinished(5000)) << "hung on " << c.path.toStdString();
        EXPECT_EQ(app.ExitCode(), 2);
        EXPECT_TRUE(app.StandardError().contains(c.why)) << app.StandardError().toStdString();
    }
}
} // namespace
