// End to end: the real simulated switcher as a process and the real main window on real timers
// and the real serial transport; only message boxes are recorded and dismissed at once.
#include "app/TarvexDlg.h"
#include "platform/Hosts.h"
#include "protocol/ProtocolState.h"
#include "tests/support/FakeHosts.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kDeviceLine = QStringLiteral("Device:  4x1     Version:1.15");

class E2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Start()) << sim.Log();
        ASSERT_TRUE(HasLine("READY COM200")) << sim.Log();

        dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{nullptr, boxes, nullptr});
        ASSERT_TRUE(dlg->Create());
        dlg->ShowWindow();
    }

    void TearDown() override {
        dlg.reset(); // the transport stops before the switcher leaves
        sim.Stop();
    }

    bool HasLine(const QString& text) const { return sim.HasLineContaining(text); }

    // A run-time setting of the simulator; waits until it has taken effect.
    void Tell(const QString& line) { ASSERT_TRUE(sim.Tell(line)) << sim.Log(); }

    void Click(int id) {
        QWidget* w = dlg->ControlWidget(id);
        ASSERT_NE(w, nullptr) << id;
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    }

    // The port list finds COM200 by itself (its 300 ms refresh); the operator picks it and
    // clicks Connect; the chain ends with the device line.
    void ConnectAndReadState() {
        CComboBox list = dlg->Combo(IDC_PORT_LIST);
        auto index = [&] {
            for (int i = 0; i < list.GetCount(); ++i)
                if (list.GetLBText(i) == QStringLiteral("COM200"))
                    return i;
            return -1;
        };
        ASSERT_TRUE(WaitFor([&] { return index() >= 0; })) << "COM200 never listed";
        list.SetCurSel(index());
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1) << "connect failed";
        ASSERT_TRUE(WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }))
            << "device line: " << dlg->GetDlgItemText(IDC_DEVICE_LINE).toStdString() << "\n"
            << log.join('\n').toStdString();
    }

    CVirtualPorts ports; // a private runtime folder, before anything looks for ports
    CSimProcess sim;
    QStringList& log = sim.log;
    std::shared_ptr<CFakeMessageBoxHost> boxes = std::make_shared<CFakeMessageBoxHost>();
    std::unique_ptr<CTarvexDlg> dlg;
};

TEST_F(E2E, ConnectReadsTheSwitcherToTheDeviceLine) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState());
    EXPECT_EQ(dlg->GetDlgItemText(IDC_CONNECT), "Disconnect");
    // The switcher's state is on the window: border shown, 1080p, input 1, mode 1 (so the
    // picture-in-picture queries are skipped).
    EXPECT_EQ(dlg->Button(IDC_BORDER).GetCheck(), 1);
    EXPECT_EQ(dlg->Combo(IDC_RES_LIST).GetCurSel(), 0);
    EXPECT_EQ(dlg->Button(IDC_IN1).GetCheck(), 1);
    EXPECT_EQ(dlg->Button(IDC_MODE1).GetCheck(), 1);
    const QStringList asked = log.filter(QRegularExpression("^<- .*query$"));
    const QStringList expected = {"border query", "resolution query", "input query",
                                  "mode query",   "device query",     "version query"};
    ASSERT_EQ(asked.size(), expected.size()) << log.join('\n').toStdString();
    for (qsizetype i = 0; i < asked.size(); ++i)
        EXPECT_TRUE(asked[i].endsWith(expected[i])) << asked[i].toStdString();
    EXPECT_TRUE(boxes->shown.empty());
}

TEST_F(E2E, CommandIsAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState());
    Click(IDC_IN2);
    ASSERT_TRUE(WaitFor([&] { return dlg->Button(IDC_IN2).GetCheck() == 1; }))
        << log.join('\n').toStdString();
    EXPECT_EQ(dlg->Button(IDC_IN1).GetCheck(), 0);
    EXPECT_EQ(g_bReady, 1);
    EXPECT_TRUE(HasLine("select input 2"));
    EXPECT_TRUE(HasLine("input acknowledgement 2"));
    // No resend and no time-out follow an acknowledged command.
    EXPECT_FALSE(WaitFor([&] { return !boxes->shown.empty(); }, 1500ms));
    EXPECT_EQ(log.filter("select input 2").size(), 1);
}

TEST_F(E2E, SilentSwitcherEndsACommandInTimeOut) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState());
    Tell("silent on");
    QElapsedTimer t;
    t.start();
    Click(IDC_IN2);
    ASSERT_TRUE(WaitFor([&] { return !boxes->shown.empty(); }, 5000ms));
    EXPECT_GE(t.elapsed(), 900); // two silences of 500 ms
    EXPECT_EQ(boxes->shown[0].text, "Time out!");
    EXPECT_EQ(boxes->shown[0].caption, "Message!");
    EXPECT_EQ(boxes->shown[0].type & MB_ICONINFORMATION, UINT(MB_ICONINFORMATION));
    EXPECT_TRUE(WaitFor([&] { return g_bReady == 1; }));
    EXPECT_EQ(dlg->Button(IDC_IN2).GetCheck(), 0);
    EXPECT_EQ(dlg->Button(IDC_IN1).GetCheck(), 1);
    // The frame went out twice and the switcher heard both.
    EXPECT_TRUE(WaitFor([&] { return log.filter("select input 2  [silent]").size() == 2; }));
}

TEST_F(E2E, HangUpIsALostPort) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState());
    Tell("hangup");
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; })) << "the window never saw the loss";
    EXPECT_TRUE(WaitFor([&] { return dlg->GetDlgItemText(IDC_CONNECT) == "Connect"; }));
    EXPECT_TRUE(dlg->IsWindowEnabled(IDC_PORT_LIST));
    EXPECT_EQ(dlg->Button(IDC_IN1).GetCheck(), 0);
    EXPECT_FALSE(dlg->IsWindowEnabled(IDC_IN1));
    EXPECT_FALSE(dlg->IsWindowEnabled(IDC_RESET));
    EXPECT_TRUE(boxes->shown.empty());
}

} // namespace
