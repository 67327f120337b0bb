// Firmware upgrades against the simulated switcher, over a real pseudo-terminal.
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include "protocol/Frame.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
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

TEST_F(UpgradeE2E, AFailureEndsInUpdateFailedWithTheWindowUsable) {
    StartAndConnect({"--fail-at", "5"});
    LoadImage(20000);
    Click(IDC_UPGRADE);
    ASSERT_TRUE(WaitFor([&] { return BoxShown("Update failed!"); }, 10000ms))
        << log.join('\n').toStdString();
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

} // namespace
