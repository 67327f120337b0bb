// Firmware upgrades against the simulated switcher, over a real pseudo-terminal.
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include "protocol/Frame.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <memory>
#include <set>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;

namespace {

const int kLockSet[] = {1043, 1028, 1044, 1017, 1018, 1019, 1020, 1037, 1031, 1046,
                        1045, 1047, 1029, 1010, 1005, 1006, 1007, 1008, 1009, 1012,
                        1027, 1038, 1039, 1033, 1035, 1036, 1049, 1013, 1014, 1015,
                        1016, 1021, 1023, 1022, 1024, 1011, 1025, 1026, 1030, 1057,
                        1050, 1040, 1052, 1053, 1054, 1051, 1055, 1056, 1032};

class UpgradeE2E : public DlgFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        DlgFixture::SetUp();
    }
    void TearDown() override {
        DlgFixture::TearDown();
        QCoreApplication::processEvents();
        sim.Stop();
    }

    // The simulator on COM200 of our private ports folder, then the window connected to it with
    // its query chain run to the device line.
    void StartAndConnect(QStringList simArgs) {
        ASSERT_TRUE(sim.Start(simArgs << "--image-out" << ImageOut())) << sim.Log();
        ASSERT_FALSE(log.filter("READY COM200").isEmpty()) << sim.Log();

        dlg->m_portScanner = &ListSerialPorts;
        RefreshPortList(*dlg);
        ASSERT_TRUE(SelectPort(*dlg, "COM200"));
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1);
        ASSERT_TRUE(WaitFor([&] { return !dlg->GetDlgItemText(IDC_DEVICE_LINE).isEmpty(); }))
            << log.join('\n').toStdString();
    }

    Bytes LoadImage(std::size_t n) {
        Bytes image(n);
        for (std::size_t i = 0; i < n; ++i)
            image[i] = static_cast<BYTE>((i * 13 + 5) % 251);
        files->answer = WriteFile(
            dir.filePath("fw.bin"),
            QByteArray(reinterpret_cast<const char*>(image.data()), static_cast<qsizetype>(n)));
        Click(IDC_OPEN_FILE);
        EXPECT_EQ(g_nFileSize, n);
        return image;
    }

    bool BoxShown(const QString& text) const {
        return std::any_of(boxes->shown.begin(), boxes->shown.end(),
                           [&](const SShownBox& b) { return b.text == text; });
    }

    void ExpectUsable() {
        // The picture-in-picture group follows the display mode: the factory reset that may
        // already have been acknowledged (mode 1) disables it again, rightly.
        const std::set<int> kPip = {IDC_PIP1,           IDC_PIP2,      IDC_PIP3,
                                    IDC_PIP4,           IDC_PIP_SIZE,  IDC_PIP_SIZE_SET,
                                    IDC_POSITION_LABEL, IDC_SIZE_LABEL};
        for (int id : kLockSet)
            if (kPip.count(id) == 0) {
                EXPECT_TRUE(dlg->IsWindowEnabled(id)) << id;
            }
        EXPECT_EQ(dlg->Progress(IDC_PROGRESS).GetPos(), 0);
        EXPECT_EQ(g_bReady, 1);
        EXPECT_FALSE(dlg->IsUpgradeUnderWay());
    }

    // What the switcher must have stored: the file, then 0xFF to the end of its last block.
    static QByteArray Padded(const Bytes& image) {
        const std::size_t blocks = (image.size() + kBlockDataLength - 1) / kBlockDataLength;
        QByteArray out(static_cast<qsizetype>(blocks * kBlockDataLength), char(0xFF));
        std::copy(image.begin(), image.end(), out.begin());
        return out;
    }

    QString ImageOut() const { return dir.filePath("received.bin"); }
    QByteArray Received() const {
        QFile f(ImageOut());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    void UpgradeWholeImage() {
        const Bytes image = LoadImage(100000);
        Click(IDC_UPGRADE);
        ASSERT_TRUE(WaitFor([&] { return BoxShown("Update successful!"); }, 30000ms))
            << log.join('\n').toStdString();
        ASSERT_TRUE(WaitFor([&] { return Received().size() == Padded(image).size(); }));
        EXPECT_TRUE(Received() == Padded(image)) << "the switcher's copy differs";
        ExpectUsable();
        // The switcher is read again and put back to its factory settings, once.
        const Bytes reset = Command({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x01});
        ASSERT_TRUE(WaitFor([&] { return std::count(sent.begin(), sent.end(), reset) == 1; }))
            << log.join('\n').toStdString();
        EXPECT_TRUE(WaitFor([&] { return !timers->IsRunning(5007); }))
            << "the factory reset is acknowledged";
        EXPECT_EQ(std::count(sent.begin(), sent.end(), reset), 1);
        EXPECT_FALSE(BoxShown("Time out!"));
    }

    CVirtualPorts ports;
    QTemporaryDir dir;
    CSimProcess sim;
    QStringList& log = sim.log;
};

TEST_F(UpgradeE2E, AWholeImageArrivesAsLoaded) {
    StartAndConnect({});
    UpgradeWholeImage();
}

TEST_F(UpgradeE2E, AWholeImageArrivesThroughRepeatRequests) {
    StartAndConnect({"--repeat-every", "7"});
    UpgradeWholeImage();
    EXPECT_GE(log.filter("asking for it again").size(), 10) << "the switcher asked for repeats";
}

// The box, the panel's traffic and the simulator's log name the failed block alike.
TEST_F(UpgradeE2E, AFailureEndsInUpdateFailedWithTheWindowUsable) {
    StartAndConnect({"--fail-at", "5"});
    LoadImage(20000);
    Click(IDC_UPGRADE);
    ASSERT_TRUE(WaitFor([&] { return BoxShown("Update failed!"); }, 10000ms))
        << log.join('\n').toStdString();
    EXPECT_TRUE(boxes->shown.back().detail.startsWith("The switcher refused block 5 of 20."))
        << boxes->shown.back().detail.toStdString();
    EXPECT_EQ(sim.Received("block 5"), 1) << sim.Log();
    EXPECT_EQ(sim.Count("-> ", CSimProcess::Words("upgrade failure at block 5")), 1) << sim.Log();
    dlg->m_traffic.Publish();
    QStringList traffic;
    for (std::uint64_t n = dlg->m_traffic.Begin(); n < dlg->m_traffic.End(); ++n)
        traffic << dlg->m_traffic.Line(n);
    EXPECT_EQ(traffic.filter(QRegularExpression("^\\S+ -> FE EF 00 04 .*  block 5$")).size(), 1)
        << traffic.join('\n').toStdString();
    EXPECT_EQ(traffic
                  .filter(QRegularExpression("^\\S+ <- FE EF 00 04 .*  upgrade failure at "
                                             "block 5( |$)"))
                  .size(),
              1)
        << traffic.join('\n').toStdString();
    ExpectUsable();
    EXPECT_EQ(g_nUpgradeOffset, 0u);
    EXPECT_EQ(g_upgradeFrame[2], 0x00);
    // Usable indeed: a command goes out and is acknowledged.
    const std::size_t n = sent.size();
    Click(IDC_IN2);
    ASSERT_GT(sent.size(), n);
    EXPECT_EQ(Body(sent.back()), Body(Command({0x02, 0x03, 0x02, 0x00, 0x01, 0, 0, 0, 0x02})));
    EXPECT_TRUE(WaitFor([&] { return g_bReady == 1 && dlg->Button(IDC_IN2).GetCheck(); }));
}

// Esc and Enter in the middle of an upgrade ask first; No lets the transfer run on to its end,
// untouched. Outside an upgrade the close box ends the program at once.
TEST_F(UpgradeE2E, LeavingDuringAnUpgradeAsksAndNoLetsTheTransferFinish) {
    StartAndConnect({});
    const Bytes image = LoadImage(100000);
    const QString kAsk = "A firmware upgrade is under way. Quit anyway?";
    std::vector<std::uint32_t> offsetsAsked;
    boxes->onShow = [&](const SShownBox& box) {
        if (box.text != kAsk)
            return IDOK;
        // The switcher keeps taking blocks while the question is open.
        const std::uint32_t at = g_nUpgradeOffset;
        offsetsAsked.push_back(at);
        EXPECT_TRUE(WaitFor([&] { return g_nUpgradeOffset >= at + 3 * kBlockDataLength; }))
            << log.join('\n').toStdString();
        return DefaultButtonResult(box.type); // Enter in the box: its default, No
    };
    Click(IDC_UPGRADE);
    ASSERT_TRUE(WaitFor([&] { return g_nUpgradeOffset >= 10 * kBlockDataLength; }, 10000ms))
        << log.join('\n').toStdString();
    QTest::keyClick(dlg->Window(), Qt::Key_Escape);
    if (QWidget* f = dlg->Window()->focusWidget())
        f->clearFocus(); // Enter on a focused Connect button would disconnect instead
    QTest::keyClick(dlg->Window(), Qt::Key_Return);
    ASSERT_EQ(offsetsAsked.size(), 2u);
    EXPECT_TRUE(dlg->Window()->isVisible());

    ASSERT_TRUE(WaitFor([&] { return BoxShown("Update successful!"); }, 30000ms))
        << log.join('\n').toStdString();
    ASSERT_TRUE(WaitFor([&] { return Received().size() == Padded(image).size(); }));
    EXPECT_TRUE(Received() == Padded(image)) << "the switcher's copy differs";
    EXPECT_FALSE(BoxShown("Time out!"));

    const std::size_t nBoxes = boxes->shown.size();
    dlg->Window()->close();
    EXPECT_FALSE(dlg->Window()->isVisible());
    EXPECT_EQ(boxes->shown.size(), nBoxes) << "no question outside an upgrade";
}

// Esc in the middle while the switcher keeps answering, and the question left open: the transfer
// ends, the question closes as No, and only then does "Update successful!" open; the program
// goes on.
TEST_F(UpgradeE2E, TheQuitQuestionClosesWhenTheTransferEnds) {
    StartAndConnect({});
    const Bytes image = LoadImage(60000);
    const QString kAsk = "A firmware upgrade is under way. Quit anyway?";
    bool bSuccessOverQuestion = true;
    boxes->onShow = [&](const SShownBox& box) {
        if (box.text == kAsk) {
            EXPECT_TRUE(WaitFor([&] { return !boxes->closed.empty(); }, 30000ms))
                << log.join('\n').toStdString();
            return IDYES; // the operator comes back too late
        }
        if (box.text == "Update successful!")
            bSuccessOverQuestion = boxes->IsOpen(kAsk);
        return IDOK;
    };
    Click(IDC_UPGRADE);
    ASSERT_TRUE(WaitFor([&] { return g_nUpgradeOffset >= 30 * kBlockDataLength; }, 10000ms))
        << log.join('\n').toStdString();
    QTest::keyClick(dlg->Window(), Qt::Key_Escape);
    ASSERT_TRUE(BoxShown("Update successful!"));
    EXPECT_FALSE(bSuccessOverQuestion);
    ASSERT_EQ(boxes->closed.size(), 1u);
    EXPECT_EQ(boxes->closed[0].first, kAsk);
    EXPECT_EQ(boxes->closed[0].second, IDNO);
    EXPECT_TRUE(dlg->Window()->isVisible());
    ASSERT_TRUE(WaitFor([&] { return Received().size() == Padded(image).size(); }));
    EXPECT_TRUE(Received() == Padded(image)) << "the switcher's copy differs";
}

// The test plays the switcher on pseudo-terminals by hand, so that the line can go away at a
// chosen block.
class UpgradeLineGone : public DlgFixture {
protected:
    static constexpr int kFirstCom = 240;
    static constexpr int kBlocks = 30;
    static constexpr int kStallAt = 10;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        DlgFixture::SetUp();
        for (int i = 0; i < 2; ++i) {
            ptys[i] = std::make_unique<CPty>();
            ASSERT_TRUE(ptys[i]->IsOpen());
            ports.Publish(kFirstCom + i, ptys[i]->SlavePath());
        }
        dlg->m_portScanner = &ListSerialPorts;
    }
    void TearDown() override {
        dlg.reset(); // the transport stops before the switcher hangs up
        DlgFixture::TearDown();
    }

    void ConnectTo(int n) {
        RefreshPortList(*dlg);
        ASSERT_TRUE(SelectPort(*dlg, QStringLiteral("COM%1").arg(kFirstCom + n)));
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1);
    }

    QByteArray Expect(CPty& pty, std::size_t n) {
        const QByteArray got = pty.Read(n, 3000ms);
        EXPECT_EQ(static_cast<std::size_t>(got.size()), n);
        return got;
    }
    void Answer(CPty& pty, const Bytes& reply) {
        pty.Write(QByteArray(reinterpret_cast<const char*>(reply.data()),
                             static_cast<qsizetype>(reply.size())));
    }

    // Connects to the first port, loads the image and plays the switcher up to the block it then
    // leaves unanswered.
    void TransferUpToTheStall() {
        ConnectTo(0);
        CPty& line = *ptys[0];
        Expect(line, kCommandLength); // the border query, left unanswered
        const QString path = dir.filePath("fw.bin");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(kBlocks * static_cast<int>(kBlockDataLength), '\x5A'));
        f.close();
        files->answer = path;
        Click(IDC_OPEN_FILE);
        ASSERT_EQ(g_nFileSize, kBlocks * kBlockDataLength);

        Click(IDC_UPGRADE);
        Expect(line, kCommandLength);
        Answer(line, Reply({0x08, 0x07, 0x00}));
        Expect(line, kCommandLength);
        Answer(line, Reply({0x08, 0x08, 0x00}));
        for (int k = 0; k <= kStallAt; ++k) {
            const QByteArray block = Expect(line, kBlockLength);
            ASSERT_EQ(static_cast<BYTE>(block[3]), k);
            if (k < kStallAt)
                Answer(line, Reply({0x00, k, 0x00}, 0xFE, 0xEF));
        }
        ASSERT_TRUE(dlg->IsUpgradeUnderWay());
    }

    CVirtualPorts ports;
    QTemporaryDir dir;
    std::unique_ptr<CPty> ptys[2];
};

TEST_F(UpgradeLineGone, ALostPortOrDisconnectEndsTheTransferAndTheNextLineGetsNothingOfIt) {
    struct SCase {
        const char* name;
        bool bLost;       // the port is lost; else the operator clicks Disconnect
        int nReconnectTo; // the port connected to next
        const char* detail;
    };
    // Block 10 on the line is the eleventh; part of the image has reached the switcher.
    const char* const kRunAgain = "\n\nThe switcher's firmware may be incomplete: run the "
                                  "upgrade again before using the switcher.";
    const SCase cases[] = {
        {"port lost, then another port", true, 1,
         "The connection to the switcher was lost at block 11 of 30."},
        {"Disconnect, then the same port", false, 0,
         "The port was disconnected at block 11 of 30."},
        {"Disconnect, then another port", false, 1, "The port was disconnected at block 11 of 30."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        boxes->shown.clear();
        TransferUpToTheStall();
        if (HasFatalFailure())
            return;
        bool bDisconnectedWhileShown = false;
        boxes->onShow = [&](const SShownBox&) {
            bDisconnectedWhileShown = g_bPortOpen == 0;
            return IDOK;
        };
        if (c.bLost) {
            ptys[0]->CloseMaster();
            ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }));
        } else {
            Click(IDC_CONNECT);
        }
        EXPECT_EQ(boxes->shown.size(), 1u);
        if (!boxes->shown.empty()) {
            EXPECT_EQ(boxes->shown[0].text, "Update failed!");
            EXPECT_EQ(boxes->shown[0].detail, QString(c.detail) + kRunAgain);
            EXPECT_EQ(boxes->shown[0].caption, "Message!");
            EXPECT_EQ(boxes->shown[0].type, MB_OK | MB_ICONINFORMATION);
            EXPECT_TRUE(bDisconnectedWhileShown);
        }
        // The same cleanup as the other failures.
        EXPECT_FALSE(dlg->IsUpgradeUnderWay());
        EXPECT_EQ(g_bReady, 1);
        EXPECT_EQ(dlg->Progress(IDC_PROGRESS).GetPos(), 0);
        EXPECT_EQ(g_nUpgradeOffset, 0u);
        EXPECT_EQ(g_upgradeFrame[2], 0x00);
        EXPECT_TRUE(dlg->IsWindowEnabled(IDC_OPEN_FILE));
        EXPECT_TRUE(dlg->IsWindowEnabled(IDC_UPGRADE));

        // Reconnected within the guard's time: the new line hears the border query and nothing
        // else, whatever timer fires now.
        if (!c.bLost)
            ptys[0]->Drain();
        ConnectTo(c.nReconnectTo);
        CPty& next = *ptys[c.nReconnectTo];
        for (UINT_PTR id : {5000u, 5001u, 5002u, 5013u})
            EXPECT_FALSE(timers->Fire(id)) << "timer " << id << " still runs";
        const QByteArray heard = next.Read(kCommandLength + 1, 500ms);
        const Bytes border = Command({0x0C, 0x03});
        EXPECT_EQ(heard.toHex(' ').toStdString(),
                  QByteArray(reinterpret_cast<const char*>(border.data()), kCommandLength)
                      .toHex(' ')
                      .toStdString());
        EXPECT_LE(boxes->shown.size(), 1u);
    }
}

} // namespace
