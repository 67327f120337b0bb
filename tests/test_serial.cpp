// The serial link over a real pseudo-terminal: the test holds the master side and plays the
// switcher. Connecting, the line settings, disconnecting, a lost port, a byte stream, and stopping
// while bytes stream in.
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SerialLog.h"

#include "app/Headless.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr HICON kGreenLamp = 132;
constexpr HICON kRedLamp = 133;
const Bytes kBorderQuery = {0xA5, 0x5B, 0x0C, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0xF1};

// Controls a lost port disables.
const int kLockedOnLoss[] = {1043, 1028, 1044, 1017, 1018, 1019, 1020, 1037, 1031,
                             1046, 1045, 1047, 1029, 1010, 1005, 1006, 1007, 1008,
                             1009, 1012, 1027, 1038, 1039, 1033, 1035, 1036, 1013,
                             1014, 1015, 1016, 1021, 1023, 1022, 1024, 1032, 1034};

// Bytes that never form a start pair, so the window never answers and never purges.
Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>((i * 7 + seed) % 0xA0);
    return b;
}

QByteArray AsArray(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// The switcher talking without pause, from its own thread on the master side: border reports,
// each of which the panel answers with a query, paced at a rate or as fast as the line takes
// them. It reads what the panel sends and answers a command for input 2 in the stream.
class CReportStream {
public:
    static constexpr double kLineRate = 115200.0 / 11 / 13; // frames a second, 8N2

    explicit CReportStream(const CPty& pty)
        : m_fd(pty.MasterFd()), m_slave(pty.SlaveFd()), m_thread([this] { Run(); }) {}
    ~CReportStream() {
        m_bStop = true;
        m_thread.join();
    }
    // Frames a second; 0: as fast as the line takes them.
    void SetRate(double perSecond) {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_rate = perSecond;
        m_since = std::chrono::steady_clock::now();
        m_dueAtRate = m_due;
    }
    // From now on bytes that form no frame, at the same rate: input that asks for nothing, so
    // that no query's purge competes with a command's.
    void SendNoise() { m_bNoise = true; }
    // Frames the stream has meant to send so far: its clock, in frames.
    long Due() const {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_due;
    }
    // Frames due but not read yet by the panel: held back because the line was full, or
    // waiting in the device's input. (What a purge dropped is not behind.)
    long Backlog() const {
        int nQueued = 0;
        ::ioctl(m_slave, FIONREAD, &nQueued);
        return (m_nUnwritten.load() + nQueued) / 13;
    }

private:
    void Run() {
        const QByteArray report = AsArray(Frame({0x0C, 0x03, 0x01}, 0xA5, 0x5B));
        const QByteArray ack = AsArray(Frame({0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0}, 0xA5, 0x5B));
        const QByteArray command("\xA5\x5B\x02\x03", 4);
        const QByteArray noise = AsArray(Pattern(13, 5));
        QByteArray pending, heard;
        while (!m_bStop) {
            {
                std::lock_guard<std::mutex> lk(m_mutex);
                const double s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - m_since)
                        .count();
                // Flooding keeps a few frames ahead of what the line took.
                const long due = m_rate > 0 ? m_dueAtRate + static_cast<long>(s * m_rate)
                                 : pending.size() < 1024 ? m_due + 100
                                                         : m_due;
                for (; m_due < due; ++m_due)
                    pending += m_bNoise ? noise : report;
            }
            const ssize_t n = ::write(m_fd, pending.constData(), pending.size());
            if (n > 0)
                pending.remove(0, n);
            m_nUnwritten = static_cast<long>(pending.size());
            char buf[4096];
            for (ssize_t r; (r = ::read(m_fd, buf, sizeof buf)) > 0;)
                heard.append(buf, r);
            if (heard.contains(command)) {
                heard.clear();
                pending += ack;
            }
            heard = heard.right(3);
            // The panel's frames are read as they come: a frame left unread on a pseudo-terminal
            // is what the next write's purge takes.
            pollfd p{m_fd, static_cast<short>(POLLIN | (pending.isEmpty() ? 0 : POLLOUT)), 0};
            ::poll(&p, 1, 1);
        }
    }

    const int m_fd, m_slave;
    mutable std::mutex m_mutex;
    std::atomic<long> m_nUnwritten{0};
    std::atomic<bool> m_bNoise{false};
    double m_rate = kLineRate;
    std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
    long m_due = 0, m_dueAtRate = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

class SerialLink : public DlgFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.IsOpen());
        ports.Publish(200, pty.SlavePath());
        DlgFixture::SetUp();
        Prepare();
    }
    void TearDown() override {
        DlgFixture::TearDown();
        QCoreApplication::processEvents(); // deliveries left for a window that is gone
    }

    // The window sees the machine's ports, COM200 among them, and has COM200 selected.
    void Prepare() {
        dlg->m_portScanner = &ListSerialPorts;
        dlg->m_routeObserver = [this](const SRoute&, const SMsg& m) {
            if (m.message == WM_SERIAL_BYTE)
                received.push_back(static_cast<BYTE>(m.wParam));
            else if (m.message == WM_SERIAL_FAILED)
                ++failed;
        };
        RefreshPortList(*dlg);
        ASSERT_TRUE(SelectPort(*dlg, "COM200"));
    }

    void NewWindow() {
        dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{timers, boxes, files});
        dlg->m_sendObserver = [this](const BYTE* p, UINT n) { sent.emplace_back(p, p + n); };
        ASSERT_TRUE(dlg->Create());
        dlg->ShowWindow();
        Prepare();
    }

    void Connect() {
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1);
    }

    // What the switcher receives: exactly `expected`, nothing behind it.
    void ExpectOnLine(const Bytes& expected) {
        const QByteArray got = pty.Read(expected.size() + 1, TimeBound(300ms));
        EXPECT_EQ(got, AsArray(expected));
    }

    void ExpectDisconnectedState() {
        EXPECT_EQ(g_bPortOpen, 0);
        EXPECT_EQ(dlg->GetDlgItemText(IDC_CONNECT), "Connect");
        EXPECT_TRUE(dlg->IsWindowEnabled(IDC_PORT_LIST));
        EXPECT_EQ(dlg->Static(IDC_LAMP).GetIcon(), kRedLamp);
        EXPECT_EQ(timers->Interval(1), 300u);
    }

    CVirtualPorts ports;
    CPty pty;
    Bytes received;
    int failed = 0;
};

TEST_F(SerialLink, ConnectOpensTheLineAndSendsTheBorderQuery) {
    Connect();
    EXPECT_EQ(dlg->GetDlgItemText(IDC_CONNECT), "Disconnect");
    EXPECT_FALSE(dlg->IsWindowEnabled(IDC_PORT_LIST));
    EXPECT_EQ(dlg->Static(IDC_LAMP).GetIcon(), kGreenLamp);
    EXPECT_FALSE(timers->IsRunning(1));
    EXPECT_EQ(dlg->m_nComPort, 200u);
    EXPECT_EQ(dlg->m_serial.DevicePath(), pty.SlavePath());

    ExpectOnLine(kBorderQuery);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], kBorderQuery);
    EXPECT_TRUE(
        dlg->GetDlgItemText(IDC_TX_TRACE).contains("A5 5B 0C 03 00 00 00 00 00 00 00 00 F1"));

    // The line as the device sees it. Without root the exclusive port refuses a second open; the
    // master shares the slave's settings.
    int fd = ::open(pty.SlavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd >= 0 ? fd : pty.MasterFd(), &t), 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(::cfgetospeed(&t), B115200);
    EXPECT_EQ(::cfgetispeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);

    // A pseudo-terminal has no modem lines: nothing to raise, nothing to warn about.
    EXPECT_EQ(dlg->m_serial.LastWarning(), QString());
    EXPECT_TRUE(boxes->shown.empty());
}

TEST_F(SerialLink, DisconnectThenConnectAgainOnTheSamePort) {
    Connect();
    ExpectOnLine(kBorderQuery);
    ASSERT_TRUE(WaitFor([&] { return dlg->m_serial.IsMonitorRunning(); }));

    Click(IDC_CONNECT);
    ExpectDisconnectedState();
    ASSERT_TRUE(WaitFor([&] { return !dlg->m_serial.IsMonitorRunning(); }));

    Connect();
    ExpectOnLine(kBorderQuery);
    // And again without giving the old thread time to end: the open waits for it.
    Click(IDC_CONNECT);
    Connect();
    ExpectOnLine(kBorderQuery);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_CONNECT), "Disconnect");
}

TEST_F(SerialLink, HangUpTakesTheWindowThroughPortLost) {
    Connect();
    ExpectOnLine(kBorderQuery);
    ASSERT_TRUE(WaitFor([&] { return dlg->m_serial.IsMonitorRunning(); }));
    for (int id : {IDC_IN2, IDC_MULTI4, IDC_MULTI1})
        dlg->Button(id).SetCheck(1);
    for (int id : {IDC_CONTRAST, IDC_BRIGHTNESS, IDC_COLOR, IDC_SHARPNESS})
        dlg->Slider(id).SetPos(5);

    pty.CloseMaster();
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }));
    WaitFor([] { return false; }, TimeBound(200ms)); // a repeated report would show by now
    EXPECT_EQ(failed, 1);
    // Said once, with the port, its device and what went wrong; a second report of the same
    // loss says nothing more.
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Connection lost!");
    EXPECT_EQ(boxes->shown[0].caption, "Message!");
    EXPECT_EQ(boxes->shown[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    for (const QString& named : {QString("COM200"), pty.SlavePath(), QString("hung up")})
        EXPECT_TRUE(boxes->shown[0].detail.contains(named)) << boxes->shown[0].detail.toStdString();
    dlg->SendMessage(WM_SERIAL_FAILED, 1, 0);
    EXPECT_EQ(boxes->shown.size(), 1u);
    EXPECT_FALSE(timers->IsRunning(5009));
    EXPECT_FALSE(timers->IsRunning(5010));

    ExpectDisconnectedState();
    for (int id : {IDC_IN1, IDC_IN2, IDC_IN3, IDC_IN4, IDC_MULTI4, IDC_MULTI13, IDC_MULTI1})
        EXPECT_EQ(dlg->Button(id).GetCheck(), 0) << id;
    for (int id : {IDC_CONTRAST, IDC_BRIGHTNESS, IDC_COLOR, IDC_SHARPNESS})
        EXPECT_EQ(dlg->Slider(id).GetPos(), 0) << id;
    for (int id : kLockedOnLoss)
        EXPECT_FALSE(dlg->IsWindowEnabled(id)) << id;
    for (int id : {IDC_PORT_LIST, IDC_CONNECT, IDC_MODE1, IDC_PIP1, IDC_BORDER, IDC_PIP_SIZE_SET})
        EXPECT_TRUE(dlg->IsWindowEnabled(id)) << id;
    EXPECT_TRUE(WaitFor([&] { return !dlg->m_serial.IsMonitorRunning(); }));
}

// A lost port must not leave the panel useless until it is restarted.
TEST_F(SerialLink, ReconnectingEnablesWhatALostPortDisabledUnlessAnUpgradeRuns) {
    dlg->SendMessage(WM_SERIAL_FAILED, 1, 0);
    ASSERT_FALSE(dlg->IsWindowEnabled(IDC_IN1));
    EXPECT_TRUE(boxes->shown.empty()); // no connection was lost

    dlg->m_eUpgradePhase = CTarvexDlg::EUpgradePhase::Sending;
    Connect();
    for (int id : kLockedOnLoss)
        EXPECT_FALSE(dlg->IsWindowEnabled(id)) << id;
    Click(IDC_CONNECT);
    dlg->m_eUpgradePhase = CTarvexDlg::EUpgradePhase::Idle;

    Connect();
    for (int id : kLockedOnLoss)
        EXPECT_TRUE(dlg->IsWindowEnabled(id)) << id;
}

// A switcher that never answers: the border query again every second, and after three seconds
// the operator learns where the panel listened and what to check.
TEST_F(SerialLink, ASilentLineIsAskedAgainThenSaidOnce) {
    Connect();
    ExpectOnLine(kBorderQuery);
    EXPECT_EQ(timers->Interval(5009), 1000u);
    EXPECT_EQ(timers->Interval(5010), 3000u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(timers->Fire(5009));
        ExpectOnLine(kBorderQuery);
    }
    ASSERT_TRUE(timers->Fire(5010));
    ASSERT_EQ(boxes->shown.size(), 1u);
    const SShownBox& box = boxes->shown[0];
    EXPECT_EQ(box.text, "Please connect the seamless matrix!");
    EXPECT_EQ(box.caption, "Message!");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    for (const QString& named : {QString("COM200"), pty.SlavePath(),
                                 QString("115200 baud, 8 data bits, no parity, 2 stop bits"),
                                 QString("cable"), QString("switched on")})
        EXPECT_TRUE(box.detail.contains(named)) << box.detail.toStdString();
    EXPECT_FALSE(timers->IsRunning(5009));
    EXPECT_FALSE(timers->IsRunning(5010));
}

// Any frame the dispatch knows shows that a switcher answers; noise does not. Disconnecting ends
// the wait too: no box about a line that is gone.
TEST_F(SerialLink, TheSwitchersFirstFrameOrADisconnectEndsTheWait) {
    const struct {
        const char* name;
        Bytes reply;
        bool bStops;
    } cases[] = {
        {"border report", Reply({0x0C, 0x03, 0x0F}), true},
        {"input acknowledgement", Reply({0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0}), true},
        {"version report", Reply({0x01, 0x03, 1, 0, 15, 0, 0, 0, 0xCC}), true},
        {"full state report", Reply({0x09, 0x09, 0, 1, 0, 50, 50, 50, 0, 1}), true},
        {"a frame of no known kind", Reply({0x77, 0x01}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        Feed(c.reply);
        EXPECT_EQ(timers->IsRunning(5009), !c.bStops);
        EXPECT_EQ(timers->IsRunning(5010), !c.bStops);
        Click(IDC_CONNECT);
        EXPECT_FALSE(timers->IsRunning(5009));
        EXPECT_FALSE(timers->IsRunning(5010));
    }
    EXPECT_TRUE(boxes->shown.empty());
}

// The device line shows only what this connection read: neither an earlier line nor half of an
// earlier description stays.
TEST_F(SerialLink, ConnectClearsTheDeviceLineOfTheLastConnection) {
    dlg->SetDlgItemText(IDC_DEVICE_LINE, "Device:  4x1     Version:1.15");
    g_strDeviceInfo = "Device:  8x2"; // its version never came
    Connect();
    EXPECT_EQ(dlg->GetDlgItemText(IDC_DEVICE_LINE), "");
    FeedReply({0x01, 0x02, 4, 0, 1, 0, 0, 0, 0xCC});
    FeedReply({0x01, 0x03, 1, 0, 15, 0, 0, 0, 0xCC});
    EXPECT_EQ(dlg->GetDlgItemText(IDC_DEVICE_LINE), "Device:  4x1     Version:1.15");
}

// The adapter lost while connected comes back (a new device behind the same COM200 entry): with
// "Reconnect automatically" the panel connects by itself and asks for the state again; without
// it the port is selected and waits for the operator. The choice and the port are remembered.
TEST_F(SerialLink, ALostPortThatComesBackIsConnectedAgainOnlyWhenAsked) {
    QTemporaryDir dir;
    CSettings settings(dir.filePath("tarvex.conf"));
    dlg->m_pSettings = &settings;
    const auto items = dlg->ContextMenuItems();
    const auto item = std::find_if(items.begin(), items.end(), [](const auto& i) {
        return i.text == "Reconnect automatically";
    });
    ASSERT_NE(item, items.end());
    EXPECT_FALSE(item->isChecked());

    CPty other;
    ports.Publish(150, other.SlavePath()); // before COM200: somewhere for the list to fall back
    auto adapter = std::make_unique<CPty>();
    for (const bool bOn : {false, true}) {
        SCOPED_TRACE(bOn ? "on" : "off");
        if (bOn) {
            item->run();
            EXPECT_TRUE(item->isChecked());
            EXPECT_TRUE(settings.BoolValue("connection/reconnectAutomatically"));
        }
        ports.Unpublish(200);
        ports.Publish(200, adapter->SlavePath());
        ASSERT_TRUE(timers->Fire(1));
        ASSERT_TRUE(SelectPort(*dlg, "COM200"));
        Connect();
        EXPECT_TRUE(settings.Value("connection/lastPort").endsWith("/tarvex/ports/COM200"));
        adapter->CloseMaster(); // unplugged
        ports.Unpublish(200);
        ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }));
        ASSERT_TRUE(timers->Fire(1));
        ASSERT_NE(dlg->GetDlgItemText(IDC_PORT_LIST), "COM200");

        adapter = std::make_unique<CPty>(); // plugged in again: a new device, the same entry
        ports.Publish(200, adapter->SlavePath());
        sent.clear();
        ASSERT_TRUE(timers->Fire(1));
        EXPECT_EQ(dlg->GetDlgItemText(IDC_PORT_LIST), "COM200");
        EXPECT_EQ(g_bPortOpen, bOn ? 1 : 0);
        EXPECT_EQ(sent, bOn ? std::vector<Bytes>{kBorderQuery} : std::vector<Bytes>{});
        if (bOn)
            EXPECT_EQ(adapter->Read(kBorderQuery.size() + 1, TimeBound(300ms)),
                      AsArray(kBorderQuery));
        else
            Connect(); // the operator's click, which ends the wait for the lost port
        Click(IDC_CONNECT);
    }
}

// A command during the wait after Connect (Reset at 0.4 s, a silent switcher): the wait stops,
// and the line carries the reset exactly as its own retry pair sends it, twice; the wait's
// timers, had they kept running, would resend it and open the gate under it.
TEST_F(SerialLink, ACommandDuringTheWaitAfterConnectIsSentByItsOwnPairOnly) {
    Connect();
    ExpectOnLine(kBorderQuery);
    Click(IDC_RESET);
    const Bytes reset = Command({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x01});
    // The timers in the order they would fire from the click on: 1.0, 2.0, 3.0, 3.0, 3.4, 3.9 s.
    for (UINT_PTR id : {5009u, 5009u, 5010u, 5009u})
        timers->Fire(id);
    EXPECT_EQ(g_bReady, 0) << "the reset still waits for its answer";
    // Read before the resend: each write purges what the other end has not read yet.
    ExpectOnLine(reset);
    ASSERT_TRUE(timers->Fire(kResetTimer));
    ExpectOnLine(reset);
    ASSERT_TRUE(timers->Fire(SecondTry(kResetTimer)));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Time out!");
    EXPECT_TRUE(boxes->shown[0].detail.contains("Factory reset was sent twice"))
        << boxes->shown[0].detail.toStdString();
}

// "Reconnect automatically" over 20 losses of the adapter, each box held open until it is
// dismissed: never more than one box, each closed by the panel once it has connected again by
// itself; and a connection made by itself that a silent switcher loses is tried again, at the
// headless panel's pace, without a box.
TEST_F(SerialLink, LossesShowOneBoxAtATimeClosedWhenThePanelReconnects) {
    dlg->SetReconnectAutomatically(true);
    auto adapter = std::make_unique<CPty>();
    ports.Unpublish(200);
    ports.Publish(200, adapter->SlavePath());
    ASSERT_TRUE(timers->Fire(1));
    ASSERT_TRUE(SelectPort(*dlg, "COM200"));
    const QByteArray border = AsArray(Reply({0x0C, 0x03, 0x0F}));
    // The switcher answers the border query once it has it (what came before is purged).
    auto answer = [&] {
        EXPECT_EQ(adapter->Read(kBorderQuery.size(), TimeBound(3000ms)), AsArray(kBorderQuery));
        adapter->Write(border);
        return WaitFor([&] { return dlg->m_eSwitcherAnswer == CTarvexDlg::EAnswer::Answered; });
    };
    Connect();
    ASSERT_TRUE(answer());

    std::size_t nMostOpen = 0;
    boxes->onShow = [&](const SShownBox& box) {
        nMostOpen = std::max(nMostOpen, boxes->nOpen);
        if (box.text != "Connection lost!" || !box.detail.contains("by itself"))
            return IDOK;
        const int nClosed = boxes->nClosed;
        adapter = std::make_unique<CPty>(); // plugged in again while the box is open
        ports.Publish(200, adapter->SlavePath());
        WaitFor([&] {
            timers->Fire(1);
            return boxes->nClosed > nClosed;
        });
        return IDOK;
    };
    constexpr int kCycles = 20;
    for (int i = 0; i < kCycles; ++i) {
        SCOPED_TRACE(i);
        adapter->CloseMaster();
        ports.Unpublish(200);
        ASSERT_TRUE(WaitFor([&] { return boxes->shown.size() == std::size_t(i) + 1; }));
        ASSERT_EQ(g_bPortOpen, 1);
        ASSERT_TRUE(answer());
    }
    EXPECT_EQ(nMostOpen, 1u);
    EXPECT_EQ(boxes->nClosed, kCycles);
    for (const SShownBox& box : boxes->shown)
        EXPECT_TRUE(box.detail.contains("connects again by itself")) << box.detail.toStdString();

    // Connected again by itself to a switcher that then stays silent, and lost: a failed try,
    // with no box of its own (the last one said a reconnect comes); the next try waits as long as
    // the headless panel's, and comes.
    adapter->CloseMaster();
    ports.Unpublish(200);
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 1 && boxes->shown.size() == kCycles + 1; }));
    adapter->CloseMaster();
    ports.Unpublish(200);
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }));
    adapter = std::make_unique<CPty>();
    ports.Publish(200, adapter->SlavePath());
    int nRefreshes = 0;
    for (; g_bPortOpen == 0 && nRefreshes < 100; ++nRefreshes)
        ASSERT_TRUE(timers->Fire(1));
    EXPECT_EQ(g_bPortOpen, 1);
    EXPECT_GE(nRefreshes * static_cast<int>(kPortListPeriodMs), CHeadlessPort::kRetryMs);
    EXPECT_EQ(boxes->shown.size(), std::size_t(kCycles) + 1);
}

// Ticking "Reconnect automatically" after a loss connects nothing by itself: the operator's next
// click on the button, meant as Connect, must not land on a "Disconnect" the panel put there.
TEST_F(SerialLink, TickingReconnectAutomaticallyAfterALossLeavesTheConnectToTheOperator) {
    auto adapter = std::make_unique<CPty>();
    ports.Unpublish(200);
    ports.Publish(200, adapter->SlavePath());
    ASSERT_TRUE(timers->Fire(1));
    ASSERT_TRUE(SelectPort(*dlg, "COM200"));
    Connect();
    adapter->CloseMaster();
    ports.Unpublish(200);
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }));
    adapter = std::make_unique<CPty>();
    ports.Publish(200, adapter->SlavePath());
    ASSERT_TRUE(timers->Fire(1));
    ASSERT_EQ(dlg->GetDlgItemText(IDC_PORT_LIST), "COM200");

    const auto items = dlg->ContextMenuItems();
    const auto item = std::find_if(items.begin(), items.end(), [](const auto& i) {
        return i.text == "Reconnect automatically";
    });
    ASSERT_NE(item, items.end());
    item->run();
    ASSERT_TRUE(timers->Fire(1));
    ASSERT_TRUE(timers->Fire(1));
    EXPECT_EQ(g_bPortOpen, 0);
    Click(IDC_CONNECT);
    EXPECT_EQ(g_bPortOpen, 1);
}

TEST_F(SerialLink, StreamArrivesInOrderEachByteOnce) {
    Connect();
    ExpectOnLine(kBorderQuery);
    const Bytes stream = Pattern(8192, 3);
    for (std::size_t at = 0; at < stream.size(); at += 512) {
        pty.Write(AsArray(Bytes(stream.begin() + static_cast<long>(at),
                                stream.begin() + static_cast<long>(at + 512))));
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(WaitFor([&] { return received.size() >= stream.size(); }, TimeBound(5000ms)));
    WaitFor([] { return false; }, 50ms);
    EXPECT_EQ(received, stream);
}

// Part of a reply, then the line goes (disconnect or loss), then a new connection: its border
// report is a reply of its own, and the chain goes on.
TEST_F(SerialLink, BytesOfACutReplyDoNotSwallowTheNextConnectionsReport) {
    const Bytes borderReport = DlgFixture::Reply({0x0C, 0x03, 0x01});
    const struct {
        const char* how;
        std::function<void()> end;
    } endings[] = {
        {"disconnect", [&] { Click(IDC_CONNECT); }},
        {"port lost", [&] { dlg->SendMessage(WM_SERIAL_FAILED, 1, 0); }},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.how);
        sent.clear();
        Connect();
        ExpectOnLine(kBorderQuery);
        received.clear();
        pty.Write(AsArray({0xA5, 0x5B, 0x77, 0x77, 0x00, 0x00}));
        ASSERT_TRUE(WaitFor([&] { return received.size() == 6; }));
        e.end();
        ASSERT_EQ(g_bPortOpen, 0);

        Connect();
        ExpectOnLine(kBorderQuery);
        pty.Write(AsArray(borderReport));
        ASSERT_TRUE(WaitFor([&] { return sent.size() == 3; })) << "the chain stopped";
        ExpectOnLine(sent[2]); // the resolution query
        const QString rx = dlg->GetDlgItemText(IDC_RX_TRACE);
        EXPECT_TRUE(rx.contains("A5 5B 0C 03 01 00 00 00 00 00 00 00 F0")) << rx.toStdString();
        Click(IDC_CONNECT);
    }
}

// Two replies in one read, each answered with a query: both queries reach the switcher, whole
// and in order, as the transmit pane shows them.
TEST_F(SerialLink, RepliesInOneReadGetEachTheirQueryOnTheLine) {
    Connect();
    ExpectOnLine(kBorderQuery);
    const Bytes borderReport = DlgFixture::Reply({0x0C, 0x03, 0x01});
    const Bytes deviceDescription = DlgFixture::Reply({0x01, 0x02, 4, 0, 1, 0, 0, 0, 0xCC});
    Bytes burst = borderReport;
    burst.insert(burst.end(), deviceDescription.begin(), deviceDescription.end());
    pty.Write(AsArray(burst));
    ASSERT_TRUE(WaitFor([&] { return sent.size() == 3; }));
    Bytes both = sent[1];
    both.insert(both.end(), sent[2].begin(), sent[2].end());
    ExpectOnLine(both);
    EXPECT_EQ(Bytes(sent[1].begin() + 2, sent[1].begin() + 4), Bytes({0x09, 0x06})); // resolution
    EXPECT_EQ(Bytes(sent[2].begin() + 2, sent[2].begin() + 4), Bytes({0x01, 0x03})); // version
}

// A switcher (or line noise) that sends without pause: a command still reaches the line long
// before its first retry is due.
TEST_F(SerialLink, AStreamOfInputDoesNotHoldACommandBack) {
    Connect();
    ExpectOnLine(kBorderQuery);
    ASSERT_EQ(g_bReady, 1);
    // Two bytes on the way, and each one the window handles brings the next; the window is slow
    // enough for it to arrive: whenever the transport looks, input is waiting.
    const auto route = dlg->m_routeObserver;
    dlg->m_routeObserver = [&](const SRoute& r, const SMsg& m) {
        route(r, m);
        if (m.message == WM_SERIAL_BYTE) {
            pty.Write(QByteArray(1, static_cast<char>((m.wParam + 1) % 0xA0)));
            std::this_thread::sleep_for(5ms);
        }
    };
    pty.Write(QByteArray(2, 0));
    ASSERT_TRUE(WaitFor([&] { return received.size() >= 4; }));
    Click(IDC_IN2);
    ASSERT_EQ(sent.size(), 2u);
    // The first retry would be due after 500 ms.
    const QByteArray onLine = pty.Read(kBorderQuery.size(), TimeBound(400ms));
    dlg->m_routeObserver = route;
    EXPECT_EQ(onLine, AsArray(sent[1]));
}

// Reports that each ask a query, faster than the line carries and then at its full rate: the
// panel reads as fast at the end as at the start, and a command's answer arrives within the
// retry time. Measured in frames of the stream, so that a busy machine does not change the
// figures: 0.5 s at the line's rate is about 400 frames.
TEST_F(SerialLink, ReportsAtTheLinesRateAreReadAsFastAtTheEndAndACommandIsAnswered) {
    Connect();
    ExpectOnLine(kBorderQuery);
    const auto handled = [&] { return static_cast<long>(received.size() / 13); };
    CReportStream stream(pty);

    // The start: a second of reports at the line's rate, or at what this build reads (a
    // sanitizer's may read slower than the line); the stream keeps that rate from here on.
    WaitFor([] { return false; }, 1000ms);
    const double nStartShare =
        static_cast<double>(handled()) / static_cast<double>(std::max(1L, stream.Due()));
    const double rate = CReportStream::kLineRate * (nStartShare >= 0.9 ? 1.0 : nStartShare * 0.8);
    const long nRetryFrames = std::lround(0.5 * rate);
    ASSERT_LT(stream.Backlog(), nRetryFrames) << "the panel fell behind at once";

    // A burst faster than the line, then the line's rate again: the backlog drains.
    stream.SetRate(0);
    WaitFor([] { return false; }, 4000ms);
    stream.SetRate(rate);
    EXPECT_TRUE(WaitFor([&] { return stream.Backlog() < nRetryFrames / 4; }, TimeBound(10000ms)))
        << "still " << stream.Backlog() << " frames behind";

    // The end: a second at the line's rate, read as fast as it came.
    const long nDueBefore = stream.Due(), nHandledBefore = handled();
    WaitFor([] { return false; }, 1000ms);
    const double nEndShare = static_cast<double>(handled() - nHandledBefore) /
                             static_cast<double>(std::max(1L, stream.Due() - nDueBefore));
    EXPECT_GE(nEndShare, 0.95 * std::min(1.0, nStartShare))
        << "start " << nStartShare << ", end " << nEndShare;

    // A command sent now, with input still streaming in, is answered before its retry is due.
    // The input asks for nothing from here on: a query's write purges the line, as on a real
    // port, and could take the sending; its retry would then have to be answered.
    ASSERT_EQ(g_bReady, 1);
    stream.SendNoise();
    Click(IDC_IN2);
    const auto answered = [&] { return dlg->Button(IDC_IN2).GetCheck() == 1; };
    long nFrames = 0;
    for (int nSending = 0; nSending < 2 && !answered(); ++nSending) {
        if (nSending > 0)
            timers->Fire(2002); // the retry
        const long nSentAt = stream.Due();
        WaitFor([&] { return answered() || stream.Due() - nSentAt >= nRetryFrames; },
                TimeBound(10000ms));
        nFrames = stream.Due() - nSentAt;
    }
    EXPECT_TRUE(answered() && nFrames < nRetryFrames)
        << nFrames << " frames after the last sending; " << stream.Backlog() << " behind";
}

TEST_F(SerialLink, StoppingWhileBytesStreamNeverHangs) {
    const Bytes burst = Pattern(1024, 11);
    for (int cycle = 0; cycle < 100; ++cycle) {
        QElapsedTimer t;
        t.start();
        if (!dlg)
            NewWindow();
        Connect();
        pty.Read(kBorderQuery.size(),
                 TimeBound(500ms)); // the start and the query's purge are behind us
        pty.Write(AsArray(burst));
        switch (cycle % 3) {
        case 0: // deliveries still waiting for the window
            Click(IDC_CONNECT);
            break;
        case 1: // the window busy with them
            WaitFor([&] { return !received.empty(); }, TimeBound(500ms));
            Click(IDC_CONNECT);
            break;
        case 2: // the window goes away
            dlg.reset();
            break;
        }
        if (dlg) {
            ASSERT_EQ(g_bPortOpen, 0) << "cycle " << cycle;
        }
        received.clear();
        pty.Drain();
        EXPECT_LT(t.elapsed(), TimeBound(1000)) << "cycle " << cycle;
    }
}

// Connecting without a device the port can have: the window stays disconnected and says why.
TEST_F(SerialLink, FailedConnectStaysDisconnectedAndSaysWhy) {
    QSerialPort other;
    other.setPortName(pty.SlavePath());
    struct SCase {
        const char* name;
        std::function<void()> make;
        UINT nPort;
        CSerialPort::EOpenError error;
        QStringList detail; // what the box's detail names
    };
    const SCase cases[] = {
        {"another program has the port",
         [&] { ASSERT_TRUE(other.open(QIODevice::ReadWrite)); },
         200,
         CSerialPort::EOpenError::Busy,
         {"COM200", "another program"}},
        {"nothing listed: port 0, which names no device",
         [&] {
             other.close();
             dlg->m_portScanner = [](CSerInfoArray& list, QString*) {
                 list.clear();
                 return true;
             };
             RefreshPortList(*dlg);
             ASSERT_EQ(dlg->Combo(IDC_PORT_LIST).GetCount(), 0);
         },
         0,
         CSerialPort::EOpenError::NoDevice,
         {"COM0"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        boxes->shown.clear();
        ASSERT_NO_FATAL_FAILURE(c.make());
        Click(IDC_CONNECT);
        ExpectDisconnectedState();
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(boxes->shown.size(), 1u);
        const SShownBox& box = boxes->shown[0];
        EXPECT_EQ(box.text, "Open COM failed!");
        EXPECT_EQ(box.caption, AfxGetAppName());
        EXPECT_EQ(box.type, static_cast<UINT>(MB_OK));
        for (const QString& named : c.detail)
            EXPECT_TRUE(box.detail.contains(named)) << box.detail.toStdString();
        EXPECT_EQ(dlg->m_nComPort, c.nPort);
        EXPECT_EQ(dlg->m_serial.LastOpenError(), c.error);
        EXPECT_FALSE(dlg->m_serial.IsMonitorRunning());
    }
}

// The transport alone, with a window that does not react to the failure: it is reported once,
// and nothing runs hot while the thread waits for its stop.
class CFailureCounter : public CDialog {
public:
    explicit CFailureCounter(SPlatformHosts hosts) : CDialog(MainDialogTemplate(), hosts) {}
    const std::vector<SRoute>& GetMessageMap() const override {
        static const std::vector<SRoute> routes = {
            {WM_SERIAL_FAILED, 0, {}, "count", [](CDialog& d, const SMsg&) -> LRESULT {
                 ++static_cast<CFailureCounter&>(d).nFailed;
                 return 1;
             }}};
        return routes;
    }
    int nFailed = 0;
};

SPlatformHosts FakeHosts() {
    return SPlatformHosts{std::make_shared<CFakeTimerHost>(),
                          std::make_shared<CFakeMessageBoxHost>(),
                          std::make_shared<CFakeFileDialogHost>()};
}

// The transport alone on COM200, monitoring, with `owner` as its window.
void StartMonitoring(CDialog& owner, CSerialPort& port) {
    ASSERT_TRUE(owner.Create());
    ASSERT_TRUE(port.Open(&owner, 200, 115200, u'N', 8, 2, EV_RXCHAR | EV_RXFLAG));
    ASSERT_TRUE(port.StartMonitor());
    ASSERT_TRUE(WaitFor([&] { return port.IsMonitorRunning(); }));
}

double CpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(SerialPort, LostPortIsReportedOnceAndWaitsQuietlyForItsStop) {
    CVirtualPorts ports;
    CPty pty;
    ports.Publish(200, pty.SlavePath());
    CFailureCounter owner(FakeHosts());
    CSerialPort port;
    CSerialLog log;
    StartMonitoring(owner, port);

    pty.CloseMaster();
    ASSERT_TRUE(WaitFor([&] { return owner.nFailed > 0; }));
    // What ended the port, not the text of the refused modem-line request before it.
    const QStringList lost = log.Lines().filter("COM200 lost: ");
    ASSERT_EQ(lost.size(), 1) << log.Lines().join('\n').toStdString();
    EXPECT_TRUE(lost[0].contains("hung up")) << lost[0].toStdString();
    const double before = CpuSeconds();
    WaitFor([] { return false; }, 300ms);
    EXPECT_LT(CpuSeconds() - before, TimeBound(0.15));
    EXPECT_EQ(owner.nFailed, 1);
    EXPECT_TRUE(port.IsMonitorRunning()); // until asked

    QElapsedTimer t;
    t.start();
    port.RequestStop();
    EXPECT_LT(t.elapsed(), TimeBound(50));
    EXPECT_TRUE(WaitFor([&] { return !port.IsMonitorRunning(); }));
}

// A window that answers bytes as they are handled, through the transport alone.
class CAnsweringOwner : public CDialog {
public:
    explicit CAnsweringOwner(SPlatformHosts hosts) : CDialog(MainDialogTemplate(), hosts) {}
    const std::vector<SRoute>& GetMessageMap() const override {
        static const std::vector<SRoute> routes = {
            {WM_SERIAL_BYTE, 0, {}, "byte", [](CDialog& d, const SMsg& m) -> LRESULT {
                 static_cast<CAnsweringOwner&>(d).onByte(static_cast<BYTE>(m.wParam));
                 return 1;
             }}};
        return routes;
    }
    std::function<void(BYTE)> onByte;
};

// An answer to the last byte of a read leaves while the window's handler still runs (the next
// firmware block does not wait for the window's trace work); an answer to an earlier byte waits
// for the read's last one, and both leave in the order given.
TEST(SerialPort, AnAnswerToAReadLeavesBeforeTheHandlerReturnsAndEarlierAnswersGoFirst) {
    CVirtualPorts ports;
    CPty pty;
    ports.Publish(200, pty.SlavePath());
    CAnsweringOwner owner(FakeHosts());
    CSerialPort port;
    StartMonitoring(owner, port);
    const QByteArray first = "first answer!", later = "later answer!";

    Bytes handled;
    QByteArray onLineInHandler;
    owner.onByte = [&](BYTE b) {
        handled.push_back(b);
        if (b == 'z') {
            port.QueueWrite(reinterpret_cast<const BYTE*>(later.constData()), 13);
            onLineInHandler = pty.Read(13, TimeBound(2s));
        }
    };
    pty.Write("xyz");
    ASSERT_TRUE(WaitFor([&] { return handled.size() == 3; }));
    EXPECT_EQ(onLineInHandler, later);

    handled.clear();
    QByteArray onLineAfterFirst;
    owner.onByte = [&](BYTE b) {
        handled.push_back(b);
        if (b == 'x') {
            port.QueueWrite(reinterpret_cast<const BYTE*>(first.constData()), 13);
            onLineAfterFirst = pty.Read(1, 100ms);
        }
        if (b == 'z')
            port.QueueWrite(reinterpret_cast<const BYTE*>(later.constData()), 13);
    };
    pty.Write("xyz"); // one write, one read: the three bytes come in one delivery
    ASSERT_TRUE(WaitFor([&] { return handled.size() == 3; }));
    EXPECT_EQ(onLineAfterFirst, QByteArray());
    EXPECT_EQ(pty.Read(27, TimeBound(300ms)), first + later);
    port.RequestStop();
}

// More than the line takes at once, queued by one handler: the part the line refused goes out
// by the monitor thread, after what went before and before what follows, with no purge
// between them that would drop any of it.
TEST(SerialPort, FramesQueuedFasterThanTheLineTakesThemLeaveWholeAndInOrder) {
    CVirtualPorts ports;
    CPty pty;
    ports.Publish(200, pty.SlavePath());
    CAnsweringOwner owner(FakeHosts());
    CSerialPort port;
    StartMonitoring(owner, port);

    constexpr int kFrames = 40; // 40 kB, more than a pseudo-terminal holds unread
    QByteArray expected;
    owner.onByte = [&](BYTE) {
        for (int i = 0; i < kFrames; ++i) {
            QByteArray block(1029, static_cast<char>('A' + i % 26));
            block[0] = static_cast<char>(i);
            expected += block;
            port.QueueWrite(reinterpret_cast<const BYTE*>(block.constData()), 1029);
        }
    };
    pty.Write("x");
    const QByteArray got = pty.Read(static_cast<std::size_t>(kFrames) * 1029, TimeBound(3s));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    port.RequestStop();
}

// A driver standing in for the system's, for the low-latency request.
struct SFakeDriver {
    static inline unsigned nFlags = 0;        // what the driver reports
    static inline unsigned long nRefuses = 0; // the request it refuses, 0 for none
    static inline std::vector<unsigned long> requests;
    static inline serial_struct set{};
    static int Ioctl(int, unsigned long request, void* arg) {
        requests.push_back(request);
        auto* ss = static_cast<serial_struct*>(arg);
        if (request == nRefuses) {
            errno = EPERM;
            return -1;
        }
        if (request == TIOCGSERIAL) {
            *ss = serial_struct{};
            ss->flags = static_cast<int>(nFlags);
            ss->baud_base = 3000000;
            ss->xmit_fifo_size = 64;
        } else if (request == TIOCSSERIAL) {
            set = *ss;
        }
        return 0;
    }
};

// On open the driver is asked for low latency (USB adapters otherwise hold what they received
// for 16 ms); a driver or a pseudo-terminal that refuses is said once and changes nothing.
TEST(SerialPort, OpenAsksTheDriverForLowLatencyAndARefusalChangesNothing) {
    constexpr auto kLow = static_cast<unsigned>(ASYNC_LOW_LATENCY);
    const struct {
        const char* driver;
        bool bFake;
        unsigned nFlags;
        unsigned long nRefuses;
        std::vector<unsigned long> requests;
        const char* log; // the one line said, or nullptr
    } cases[] = {
        {"grants", true, 0x10, 0, {TIOCGSERIAL, TIOCSSERIAL}, nullptr},
        {"low latency already", true, kLow, 0, {TIOCGSERIAL}, nullptr},
        {"refuses the change",
         true,
         0,
         TIOCSSERIAL,
         {TIOCGSERIAL, TIOCSSERIAL},
         "COM200: low-latency mode refused: Operation not permitted"},
        {"pseudo-terminal",
         false,
         0,
         0,
         {},
         "COM200: low-latency mode refused: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driver);
        CVirtualPorts ports;
        CPty pty;
        ports.Publish(200, pty.SlavePath());
        SFakeDriver::nFlags = c.nFlags;
        SFakeDriver::nRefuses = c.nRefuses;
        SFakeDriver::requests.clear();
        SFakeDriver::set = serial_struct{};
        const PFN_SERIAL_IOCTL before = SetSerialIoctl(c.bFake ? &SFakeDriver::Ioctl : nullptr);
        CSerialLog log;
        {
            CFailureCounter owner(FakeHosts());
            CSerialPort port;
            StartMonitoring(owner, port);
            EXPECT_EQ(SFakeDriver::requests, c.requests);
            if (c.requests.size() == 2 && c.nRefuses == 0) {
                EXPECT_EQ(static_cast<unsigned>(SFakeDriver::set.flags), 0x10 | kLow);
                EXPECT_EQ(SFakeDriver::set.baud_base, 3000000); // the rest as the driver said
                EXPECT_EQ(SFakeDriver::set.xmit_fifo_size, 64);
            }
            const QStringList said = log.Lines().filter("low-latency");
            if (c.log != nullptr) {
                ASSERT_EQ(said.size(), 1);
                EXPECT_EQ(said[0], c.log);
            } else {
                EXPECT_TRUE(said.isEmpty()) << said.join('\n').toStdString();
            }
            // The port works as it would have: only the modem lines are warned about.
            EXPECT_FALSE(port.LastWarning().contains("latency"));
            port.QueueWrite(kBorderQuery.data(), 13);
            EXPECT_EQ(pty.Read(13, TimeBound(1s)), AsArray(kBorderQuery));
            EXPECT_EQ(owner.nFailed, 0);
        }
        SetSerialIoctl(before);
    }
}

TEST(SerialPort, NumberWithoutADeviceFailsWithoutAThread) {
    CVirtualPorts ports;
    CSerialPort port;
    EXPECT_FALSE(port.Open(nullptr, 250, 115200, u'N', 8, 2, EV_RXCHAR));
    EXPECT_EQ(port.LastOpenError(), CSerialPort::EOpenError::NoDevice);
    EXPECT_FALSE(port.StartMonitor());
    EXPECT_FALSE(port.IsMonitorRunning());
}

} // namespace
