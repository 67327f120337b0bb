// End to end: the real simulated switcher as a process and the real main window on real timers
// and the real serial transport; only message boxes are recorded and dismissed at once.
#include "app/CloseOnSignals.h"
#include "app/TarvexDlg.h"
#include "platform/Hosts.h"
#include "protocol/DlgProtocolState.h"
#include "serial/PortEnum.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeHosts.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString kDeviceLine = QStringLiteral("Device:  4x1     Version:1.15");

class E2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Start()) << sim.Log();
        ASSERT_TRUE(HasLine("READY COM200")) << sim.Log();

        ASSERT_NO_FATAL_FAILURE(NewWindow());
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
    int ListIndex(const QString& text) const {
        return dlg->Combo(IDC_PORT_LIST).FindStringExact(-1, text);
    }

    void ConnectAndReadState() {
        const auto index = [&] { return ListIndex(QStringLiteral("COM200")); };
        ASSERT_TRUE(WaitFor([&] { return index() >= 0; })) << "COM200 never listed";
        dlg->Combo(IDC_PORT_LIST).SetCurSel(index());
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1) << "connect failed";
        ASSERT_TRUE(WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }))
            << "device line: " << dlg->GetDlgItemText(IDC_DEVICE_LINE).toStdString() << "\n"
            << log.join('\n').toStdString();
    }

    void NewWindow() {
        dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{nullptr, boxes, nullptr});
        ASSERT_TRUE(dlg->Create());
        dlg->ShowWindow();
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

// The traffic window and the simulator's log name the same frames in the same words, each from
// its own side; every reply carries its round trip.
TEST_F(E2E, TheTrafficMirrorsTheSwitchersLog) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState());
    dlg->m_traffic.Publish();
    QStringList panel, own;
    for (std::uint64_t n = dlg->m_traffic.Begin(); n < dlg->m_traffic.End(); ++n) {
        const QString line = dlg->m_traffic.Line(n).section(' ', 1); // without the time
        (line.startsWith("-- ") ? own : panel) << line; // the panel's own lines: no frame
    }
    EXPECT_EQ(own.size(), 1) << own.join('\n').toStdString();
    EXPECT_TRUE(own.value(0).startsWith("-- connected to COM")) << own.join('\n').toStdString();
    const auto mirrored = [&] {
        QStringList out; // the switcher's "<-" is the panel's "->"
        for (const QString& l : log)
            if (l.startsWith("<- ") || l.startsWith("-> "))
                out << (l.startsWith("<- ") ? "-> " : "<- ") + l.mid(3);
        return out;
    };
    ASSERT_TRUE(WaitFor([&] { return mirrored().size() >= panel.size(); }))
        << log.join('\n').toStdString();
    const QStringList sim = mirrored();
    ASSERT_EQ(sim.size(), panel.size()) << panel.join('\n').toStdString();
    for (qsizetype i = 0; i < panel.size(); ++i) {
        EXPECT_TRUE(panel[i].startsWith(sim[i]))
            << panel[i].toStdString() << " | " << sim[i].toStdString();
        if (panel[i].startsWith("<- ")) {
            EXPECT_TRUE(panel[i].contains(QRegularExpression(R"(  \(\d+ ms\)$)")))
                << panel[i].toStdString();
        }
    }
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
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Connection lost!");
}

// Connected to a switcher that is off: the border query goes out each second, and after three
// seconds the operator is told; the line stays connected.
TEST_F(E2E, ASilentSwitcherIsSaidAfterThreeSeconds) {
    Tell("silent on");
    const auto index = [&] { return ListIndex(QStringLiteral("COM200")); };
    ASSERT_TRUE(WaitFor([&] { return index() >= 0; })) << "COM200 never listed";
    dlg->Combo(IDC_PORT_LIST).SetCurSel(index());
    QElapsedTimer t;
    t.start();
    Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return !boxes->shown.empty(); }, 6000ms));
    EXPECT_GE(t.elapsed(), 2900);
    EXPECT_EQ(boxes->shown[0].text, "Please connect the seamless matrix!");
    EXPECT_EQ(boxes->shown[0].caption, "Message!");
    EXPECT_TRUE(WaitFor([&] { return sim.Received("border query") >= 3; })) << sim.Log();
    EXPECT_EQ(g_bPortOpen, 1);
}

// Unplugged and plugged in again with "Reconnect automatically": the loss is said once, then the
// panel connects by itself and reads the switcher's state again.
TEST_F(E2E, AReplugReconnectsAndReadsTheStateAgain) {
    dlg->SetReconnectAutomatically(true);
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState());
    Tell("hangup");
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; })) << "the window never saw the loss";
    EXPECT_EQ(dlg->GetDlgItemText(IDC_DEVICE_LINE), kDeviceLine);
    const int nAsked = sim.Received("border query");
    Tell("replug");
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 1; }, 5000ms)) << sim.Log();
    EXPECT_TRUE(WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }))
        << sim.Log();
    EXPECT_GT(sim.Received("border query"), nAsked);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Connection lost!");
}

// The lock file Qt keeps for an open device, where it is.
QString LockFileOf(const QString& device) {
    const QString name = "/LCK.." + QString(device).mid(5).replace('/', '_');
    for (const QString& dir : LockFolders())
        if (QFileInfo::exists(dir + name))
            return dir + name;
    return {};
}

// SIGTERM, SIGINT and SIGHUP close the window as its close box does, from the main window or with
// a box open above it: the port is closed and its lock file released.
TEST_F(E2E, ASignalClosesTheWindowAndReleasesThePort) {
    const QString device = DeviceForComNumber(200);
    const struct {
        int signo;
        bool bAboutBoxOpen;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signo);
        ASSERT_NO_FATAL_FAILURE(ConnectAndReadState());
        const QString lockFile = LockFileOf(device);
        ASSERT_FALSE(lockFile.isEmpty()) << "no lock file for " << device.toStdString();
        {
            CCloseOnSignals closer;
            bool bStuck = false;
            QTimer deadline;
            deadline.setSingleShot(true);
            QObject::connect(&deadline, &QTimer::timeout, [&] {
                bStuck = true;
                QCoreApplication::exit(0);
            });
            QTimer::singleShot(0, [&] {
                deadline.start(5000);
                if (!c.bAboutBoxOpen) {
                    ::kill(::getpid(), c.signo);
                    return;
                }
                QTimer::singleShot(50, [&] { ::kill(::getpid(), c.signo); });
                dlg->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX); // modal, until the signal
            });
            dlg->DoModal();
            deadline.stop();
            EXPECT_FALSE(bStuck) << "the window stayed open";
            EXPECT_EQ(closer.Received(), c.signo);
            dlg.reset(); // the program's end: the window goes, and its transport
        }
        EXPECT_FALSE(QFileInfo::exists(lockFile)) << lockFile.toStdString();
        // Back to a running event loop for what follows in this process.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
        ASSERT_NO_FATAL_FAILURE(NewWindow());
    }
}

// A panel killed while connected leaves the terminal in exclusive mode; the switcher clears it once
// that panel's side is closed, so the port is listed and connects again. While the panel lives,
// the port stays held.
TEST_F(E2E, APortLeftInExclusiveModeByAKilledPanelComesBack) {
    const QByteArray device = DeviceForComNumber(200).toLocal8Bit();
    ASSERT_FALSE(device.isEmpty());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t panel = ::fork();
    if (panel == 0) { // opens the port as Qt's serial port does, and is killed holding it
        const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0)
            ::_exit(1);
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
        for (;;)
            ::pause();
    }
    ASSERT_GT(panel, 0);
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char b = 0;
    const bool bHolding = ::poll(&p, 1, 3000) == 1 && ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    if (!bHolding) {
        ::kill(panel, SIGKILL);
        ::waitpid(panel, nullptr, 0);
        FAIL() << "the other panel could not take the port";
    }
    // The window's look at the port (root may open it) is closed again while the panel still
    // holds it: the port stays held, and leaves the list.
    EXPECT_TRUE(WaitFor([&] { return ListIndex("COM200") < 0; })) << "held, yet listed";
    ASSERT_NO_FATAL_FAILURE(Tell("help")); // the switcher has seen the latest close
    EXPECT_EQ(ProbePort(QString::fromLocal8Bit(device)).eState, EPortAvailability::Held);

    ::kill(panel, SIGKILL);
    ::waitpid(panel, nullptr, 0);
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState());
    EXPECT_TRUE(HasLine("exclusive mode")) << log.join('\n').toStdString();
}

} // namespace
