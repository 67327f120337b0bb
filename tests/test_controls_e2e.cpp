// The device controls against the simulated switcher over a real pseudo-terminal: every command
// ends with the window showing what the switcher confirmed, and the switcher's own state report
// agrees with the window.
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include "protocol/DlgProtocolState.h"

#include <algorithm>

namespace {

constexpr int kCom = 200;

// What the switcher's full state report carries, in its byte order (R4..R11).
struct SReported {
    int resolution, input, multiView, contrast, brightness, colour, sharpness, osd;
    bool operator==(const SReported&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SReported& s) {
    return os << "res " << s.resolution << " in " << s.input << " mv " << s.multiView << " adj "
              << s.contrast << "/" << s.brightness << "/" << s.colour << "/" << s.sharpness
              << " osd " << s.osd;
}

class ControlsE2E : public DlgFixture {
protected:
    void SetUp() override {
        DlgFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(sim.Start({"--com", QString::number(kCom)})) << sim.Log();

        dlg->m_portScanner = &ListSerialPorts;
        dlg->m_routeObserver = [this](const SRoute&, const SMsg& m) {
            if (m.message == WM_SERIAL_BYTE)
                ++rxBytes;
        };
        RefreshPortList(*dlg);
        ASSERT_TRUE(SelectPort(*dlg, QStringLiteral("COM%1").arg(kCom)));
        dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1);
        ASSERT_TRUE(ChainEnded());
    }

    void TearDown() override {
        dlg.reset(); // the transport stops before the switcher leaves
        sim.Stop();
        DlgFixture::TearDown();
    }

    // The state chain ends with the device line; clear it before a step that starts the chain.
    bool ChainEnded() {
        return WaitFor([&] { return !dlg->GetDlgItemText(IDC_DEVICE_LINE).isEmpty(); });
    }

    // Asks the switcher for its full state report; the window applies it and reruns the chain.
    SReported SwitcherState() {
        dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
        const qsizetype from = log.size();
        sim.Write("state\n");
        QString line;
        const bool got = WaitFor([&] {
            for (qsizetype i = from; i < log.size(); ++i)
                if (log[i].startsWith("->") && log[i].contains("full state report"))
                    line = log[i];
            return !line.isEmpty();
        });
        EXPECT_TRUE(got) << log.join('\n').toStdString();
        EXPECT_TRUE(ChainEnded());
        const QStringList hex = line.mid(2).simplified().split(' ');
        auto r = [&](int n) { return hex.value(n).toInt(nullptr, 16); };
        return {r(4), r(5), r(6), r(7), r(8), r(9), r(10), r(11)};
    }

    bool Confirmed(const std::function<bool()>& shown) {
        return WaitFor([&] { return g_bReady == 1 && shown(); });
    }

    int Checked(std::initializer_list<int> ids) {
        int on = 0;
        for (int id : ids)
            if (dlg->Button(id).GetCheck())
                on = on ? -1 : id; // -1: more than one on
        return on;
    }

    CVirtualPorts virtualPorts; // before the simulator: it publishes into our private folder
    CSimProcess sim;
    QStringList& log = sim.log;
    std::size_t rxBytes = 0; // bytes the window has handled from the line
};

const std::initializer_list<int> kInputs = {IDC_IN1, IDC_IN2, IDC_IN3, IDC_IN4};
const std::initializer_list<int> kMultiViews = {IDC_MULTI4, IDC_MULTI13, IDC_MULTI1};
const std::initializer_list<int> kModes = {IDC_MODE1, IDC_MODE2, IDC_MODE3, IDC_MODE4, IDC_MODE5};
const std::initializer_list<int> kPositions = {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4};

TEST_F(ControlsE2E, EveryCommandEndsWithTheWindowShowingWhatTheSwitcherConfirmed) {
    // Start from the switcher's own settings, the on-screen display included.
    const SReported factory{0, 1, 0, 50, 50, 50, 0, 1};
    ASSERT_EQ(SwitcherState(), factory);
    ASSERT_EQ(dlg->Button(IDC_OSD_ON).GetCheck(), 1);

    Click(IDC_IN2);
    EXPECT_EQ(Checked(kInputs), IDC_IN1) << "the window waits for the acknowledgement";
    EXPECT_TRUE(Confirmed([&] { return Checked(kInputs) == IDC_IN2; }));

    Click(IDC_MULTI13);
    EXPECT_TRUE(Confirmed([&] { return Checked(kMultiViews) == IDC_MULTI13; }));

    dlg->Combo(IDC_RES_LIST).SetCurSel(3); // "1024X768"
    Click(IDC_RES_SET);
    EXPECT_TRUE(Confirmed([&] { return dlg->m_nResolutionConfirmed == 3; }));
    EXPECT_EQ(dlg->Combo(IDC_RES_LIST).GetCurSel(), 3);

    dlg->Slider(IDC_BRIGHTNESS).SetPos(70);
    ReleaseOnThumb(IDC_BRIGHTNESS);
    EXPECT_TRUE(Confirmed([&] { return dlg->m_nBrightness == 70; }));
    EXPECT_EQ(dlg->GetDlgItemText(IDC_BRIGHTNESS_VAL), QStringLiteral("70"));

    dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
    Click(IDC_MODE2); // its acknowledgement reruns the chain from the position query
    EXPECT_TRUE(Confirmed([&] { return Checked(kModes) == IDC_MODE2; }));
    EXPECT_TRUE(ChainEnded());
    EXPECT_TRUE(dlg->IsWindowEnabled(IDC_PIP3));

    Click(IDC_PIP3);
    EXPECT_TRUE(Confirmed([&] { return Checked(kPositions) == IDC_PIP3; }));
    dlg->Combo(IDC_PIP_SIZE).SetCurSel(2); // "Large"
    const std::size_t rxBefore = rxBytes;
    Click(IDC_PIP_SIZE_SET);
    EXPECT_TRUE(WaitFor([&] { return rxBytes >= rxBefore + kCommandLength; }));
    EXPECT_EQ(dlg->Combo(IDC_PIP_SIZE).GetCurSel(), 2);

    Click(IDC_OSD_OFF);
    EXPECT_EQ(dlg->Button(IDC_OSD_ON).GetCheck(), 1) << "put back until acknowledged";
    EXPECT_TRUE(Confirmed([&] {
        return dlg->Button(IDC_OSD_OFF).GetCheck() == 1 && dlg->Button(IDC_OSD_ON).GetCheck() == 0;
    }));
    EXPECT_EQ(g_bOsdOn, 0);

    ASSERT_EQ(dlg->Button(IDC_BORDER).GetCheck(), 1); // the switcher starts with its border shown
    Click(IDC_BORDER);
    EXPECT_TRUE(Confirmed([&] { return dlg->Button(IDC_BORDER).GetCheck() == 0; }));
    Click(IDC_BORDER);
    EXPECT_EQ(dlg->Button(IDC_BORDER).GetCheck(), 0);
    EXPECT_TRUE(Confirmed([&] { return dlg->Button(IDC_BORDER).GetCheck() == 1; }));
    EXPECT_TRUE(boxes->shown.empty());

    // The switcher agrees, and its reports (border, mode, position, size) leave the window as is.
    EXPECT_EQ(SwitcherState(), (SReported{3, 2, 1, 50, 70, 50, 0, 0}));
    EXPECT_EQ(Checked(kInputs), IDC_IN2);
    EXPECT_EQ(Checked(kMultiViews), IDC_MULTI13);
    EXPECT_EQ(Checked(kModes), IDC_MODE2);
    EXPECT_EQ(Checked(kPositions), IDC_PIP3);
    EXPECT_EQ(dlg->Combo(IDC_PIP_SIZE).GetCurSel(), 2);
    EXPECT_EQ(dlg->Combo(IDC_RES_LIST).GetCurSel(), 3);
    EXPECT_EQ(dlg->Slider(IDC_BRIGHTNESS).GetPos(), 70);
    EXPECT_EQ(dlg->Button(IDC_BORDER).GetCheck(), 1);
    EXPECT_EQ(dlg->Button(IDC_OSD_OFF).GetCheck(), 1);

    Click(IDC_RESET);
    EXPECT_TRUE(Confirmed([&] { return Checked(kModes) == IDC_MODE1; }));
    EXPECT_EQ(dlg->Combo(IDC_RES_LIST).GetCurSel(), 0);
    EXPECT_EQ(Checked(kInputs), IDC_IN1);
    EXPECT_EQ(Checked(kMultiViews), IDC_MULTI4);
    EXPECT_EQ(dlg->Slider(IDC_CONTRAST).GetPos(), 50);
    EXPECT_EQ(dlg->Slider(IDC_BRIGHTNESS).GetPos(), 50);
    EXPECT_EQ(dlg->Slider(IDC_COLOR).GetPos(), 50);
    EXPECT_EQ(dlg->Slider(IDC_SHARPNESS).GetPos(), 0);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_BRIGHTNESS_VAL), QStringLiteral("50"));
    EXPECT_EQ(dlg->Button(IDC_OSD_ON).GetCheck(), 1);
    EXPECT_EQ(SwitcherState(), factory);
    EXPECT_TRUE(boxes->shown.empty());
}

} // namespace
