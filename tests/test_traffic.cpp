// The traffic: frames in words (shared with the simulator), the record of the window's line with
// round trips and marks, the traffic window and the traffic log.
#include "platform/LineWriter.h"
#include "platform/TrafficWindow.h"
#include "protocol/Decode.h"
#include "protocol/Traffic.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DlgFixture.h"

#include <QApplication>
#include <QClipboard>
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
    // The lines recorded so far, once published as the event loop would.
    QStringList Lines() {
        dlg->m_traffic.Publish();
        QStringList out;
        for (std::uint64_t n = dlg->m_traffic.Begin(); n < dlg->m_traffic.End(); ++n)
            out << dlg->m_traffic.Line(n);
        return out;
    }
    static QString Body(const QString& line) { return line.section(' ', 1); } // without the time
};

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
    QStringList saved;
    for (auto end = std::chrono::steady_clock::now() + 5s;
         saved.size() < 3 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            saved = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    ASSERT_EQ(saved.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(saved[i], w.Row(i));

    // A FIFO with no reader would hold the writes: refused at once, said in a box.
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    w.m_chooseSavePath = [&] { return std::optional<QString>(fifo); };
    w.SaveAs();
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
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), "earlier line\n" + lines.join('\n') + '\n');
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
