// Network ports end to end: a real ser2net on loopback in front of the simulated switcher's
// pseudo-terminal (or one the test plays), the real window and transport; boxes and the file
// dialog are recorded.
#include "app/Headless.h"
#include "app/TarvexDlg.h"
#include "platform/Settings.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"
#include "remote/ControlServer.h"
#include "serial/NetPorts.h"
#include "serial/NetworkPortsWindow.h"
#include "serial/PortEnum.h"
#include "serial/TelnetComPort.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/FakeHosts.h"
#include "tests/support/Frames.h"
#include "tests/support/ProcessStats.h"
#include "tests/support/Pty.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Ser2Net.h"
#include "tests/support/SerialLog.h"
#include "tests/support/SimProcess.h"
#include "tests/support/TimeBounds.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString kDeviceLine = QStringLiteral("Device:  4x1     Version:1.15");
constexpr int kNetCom = 201;

class NetPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (CSer2Net::Program().isEmpty())
            GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
        CNetworkPorts::Instance().Clear();
        ASSERT_TRUE(dir.isValid());
        dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{nullptr, boxes, files});
        dlg->m_sendObserver = [this](const BYTE* p, UINT n) { sent.emplace_back(p, p + n); };
        ASSERT_TRUE(dlg->Create());
        dlg->ShowWindow();
    }

    void TearDown() override {
        dlg.reset(); // the transport stops before the server and the switcher leave
        QCoreApplication::processEvents();
        server.Stop();
        sim.Stop();
        CNetworkPorts::Instance().Clear();
    }

    void StartSim(QStringList args = {}) {
        ASSERT_TRUE(sim.Start(args << "--image-out" << dir.filePath("received.bin"))) << sim.Log();
    }

    void Serve(CSer2Net::EKind kind, const QString& device, const QString& line) {
        ASSERT_TRUE(server.Start(kind, device, line)) << server.Log().toStdString();
    }

    void Click(int id) {
        QWidget* w = dlg->ControlWidget(id);
        ASSERT_NE(w, nullptr) << id;
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    }

    int ListIndex(const QString& text) const {
        return dlg->Combo(IDC_PORT_LIST).FindStringExact(-1, text);
    }

    // The port list shows COM201 for `url`, and it is picked.
    void PickNetPort(const QString& url) {
        CNetworkPorts::Instance().Set(kNetCom, url, false);
        RefreshPortList(*dlg);
        const int index = ListIndex(QStringLiteral("COM%1").arg(kNetCom));
        ASSERT_GE(index, 0);
        dlg->Combo(IDC_PORT_LIST).SetCurSel(index);
    }

    // The operator's way: the port list shows COM201, it is picked and Connect clicked.
    void ConnectNetPort(const QString& url) {
        ASSERT_NO_FATAL_FAILURE(PickNetPort(url));
        Click(IDC_CONNECT);
        ASSERT_EQ(g_bPortOpen, 1) << (boxes->shown.empty() ? std::string()
                                                           : boxes->shown[0].detail.toStdString());
    }

    void ConnectAndReadState(const QString& url) {
        ASSERT_NO_FATAL_FAILURE(ConnectNetPort(url));
        ASSERT_TRUE(
            WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }, 5000ms))
            << sim.Log() << server.Log().toStdString();
    }

    QString ToolTip() {
        RefreshPortList(*dlg);
        const int index = ListIndex(QStringLiteral("COM%1").arg(kNetCom));
        return index < 0 ? QString() : dlg->Combo(IDC_PORT_LIST).GetItemToolTip(index);
    }

    bool BoxShown(const QString& text) const {
        return std::any_of(boxes->shown.begin(), boxes->shown.end(),
                           [&](const SShownBox& b) { return b.text == text; });
    }

    QByteArray Received() const {
        QFile f(dir.filePath("received.bin"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // An image full of 0xFF, Telnet's IAC, alone and in runs.
    QByteArray LoadImage(std::size_t n) {
        QByteArray image(static_cast<qsizetype>(n), '\0');
        for (std::size_t i = 0; i < n; ++i)
            image[static_cast<qsizetype>(i)] =
                i % 3 == 0 || (i / 500) % 7 == 0 ? '\xFF' : static_cast<char>((i * 13 + 5) % 251);
        const QString path = dir.filePath("fw.bin");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
        f.close();
        files->answer = path;
        Click(IDC_OPEN_FILE);
        EXPECT_EQ(g_nFileSize, n);
        return image;
    }

    CVirtualPorts ports; // a private runtime folder, before anything looks for ports
    QTemporaryDir dir;
    CSimProcess sim;
    CSer2Net server;
    std::shared_ptr<CFakeMessageBoxHost> boxes = std::make_shared<CFakeMessageBoxHost>();
    std::shared_ptr<CFakeFileDialogHost> files = std::make_shared<CFakeFileDialogHost>();
    std::unique_ptr<CTarvexDlg> dlg;
    std::vector<Bytes> sent;
};

// Both kinds: the chain reads the switcher, a command is acknowledged. ser2net's own line is
// wrong for the switcher where the panel sets it (rfc2217) and right where it cannot (tcp).
TEST_F(NetPort, TheChainAndACommandCrossEitherKindOfServer) {
    struct SCase {
        CSer2Net::EKind eKind;
        const char* line;
        const char* tip;
    };
    const SCase cases[] = {
        {CSer2Net::EKind::Rfc2217, "9600n81", "RFC 2217: 115200 8N2"},
        {CSer2Net::EKind::Raw, "115200n82", "raw TCP"},
    };
    ASSERT_NO_FATAL_FAILURE(StartSim());
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NO_FATAL_FAILURE(Serve(c.eKind, sim.SlavePath(), c.line));
        ASSERT_NO_FATAL_FAILURE(ConnectAndReadState(server.Url()));
        EXPECT_EQ(dlg->m_serial.DevicePath(), server.Url());
        Click(IDC_IN2);
        ASSERT_TRUE(WaitFor([&] { return dlg->Button(IDC_IN2).GetCheck() == 1; })) << sim.Log();
        EXPECT_TRUE(boxes->shown.empty());
        Click(IDC_IN1);
        ASSERT_TRUE(WaitFor([&] { return dlg->Button(IDC_IN1).GetCheck() == 1; })) << sim.Log();

        Click(IDC_CONNECT); // disconnect
        ASSERT_EQ(g_bPortOpen, 0);
        const QString tip = ToolTip();
        EXPECT_TRUE(tip.startsWith(server.Url() + "\n")) << tip.toStdString();
        EXPECT_TRUE(tip.contains(c.tip)) << tip.toStdString();
        server.Stop();
    }
}

// A URL where a COM number goes: the control port's connect and the headless --port give it a
// number of its own, and the port list shows it there.
TEST_F(NetPort, TheControlPortAndTheHeadlessPortTakeAUrl) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Serve(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81"));
    QString error;
    ASSERT_TRUE(dlg->StartControlPort("127.0.0.1:0", {}, {}, &error)) << error.toStdString();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, dlg->m_pControlServer->Port());
    ASSERT_TRUE(client.waitForConnected(3000));
    auto ask = [&](const QByteArray& line) {
        client.write(line + "\n");
        QByteArray reply;
        WaitFor([&] {
            reply += client.readAll();
            return reply.contains('\n');
        });
        return reply.trimmed();
    };
    EXPECT_EQ(ask("connect tcp://127.0.0.1"), "ERR bad-argument tcp://127.0.0.1: give "
                                              "tcp://HOST:PORT or rfc2217://HOST:PORT");
    EXPECT_EQ(ask("connect " + server.Url().toUtf8()), "OK");
    EXPECT_EQ(g_bPortOpen, 1);
    const int nCom = CNetworkPorts::Instance().ComForUrl(server.Url());
    EXPECT_EQ(nCom, 255);
    EXPECT_EQ(dlg->m_nComPort, static_cast<UINT>(nCom));
    EXPECT_TRUE(WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }));
    // The same URL again is the port already connected.
    EXPECT_EQ(ask("connect " + server.Url().toUtf8()), "OK");
    EXPECT_EQ(ask("disconnect"), "OK");

    int nHeadless = 0;
    QString device;
    ASSERT_TRUE(ParseHeadlessPort(server.Url(), &nHeadless, &device, &error));
    EXPECT_EQ(nHeadless, nCom);
    EXPECT_TRUE(device.isEmpty());
    ASSERT_TRUE(ParseHeadlessPort("tcp://127.0.0.1:1", &nHeadless, &device, &error));
    EXPECT_EQ(nHeadless, 254);
    EXPECT_FALSE(ParseHeadlessPort("rfc2217://127.0.0.1", &nHeadless, &device, &error));
    EXPECT_TRUE(error.contains("give tcp://HOST:PORT or rfc2217://HOST:PORT"))
        << error.toStdString();
}

// The program's command line: a network port for this run by its number, and a URL given to
// --port; the headless panel connects to either and says which.
TEST(NetPortCommandLine, TheCommandLineGivesNetworkPorts) {
    CVirtualPorts ports; // a private runtime folder, shared with the children
    CSimProcess sim;
    ASSERT_TRUE(sim.Start({"--tcp", "0"})) << sim.Log();
    ASSERT_TRUE(WaitFor([&] { return sim.HasLineStarting("LISTEN tcp://127.0.0.1:"); }))
        << sim.Log();
    const QString url = sim.log.filter("LISTEN ").first().section(' ', 1, 1);
    struct SCase {
        QStringList args;
        QString said;
    };
    const SCase cases[] = {
        {{"--headless", "--port", "COM50", "--network-port", "COM50=" + url},
         "Connected to COM50 (" + url + ")"},
        {{"--headless", "--port", url}, "Connected to COM255 (" + url + ")"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.said.toStdString());
        CChildProcess panel;
        const int before = sim.Received("version query");
        ASSERT_TRUE(panel.Start(TARVEX_PATH, c.args, true));
        // The chain reads the switcher through the simulator's TCP port, to its last query.
        EXPECT_TRUE(WaitFor([&] { return sim.Received("version query") > before; }, 10000ms))
            << sim.Log();
        panel.Terminate();
        ASSERT_TRUE(panel.WaitForFinished(20000)) << panel.StandardError().toStdString();
        EXPECT_TRUE(panel.StandardError().contains(c.said.toUtf8()))
            << panel.StandardError().toStdString();
    }
    CChildProcess bad;
    ASSERT_TRUE(bad.Start(TARVEX_PATH, {"--network-port", "COM50=tcp://h"}, true));
    ASSERT_TRUE(bad.WaitForFinished(5000));
    EXPECT_EQ(bad.ExitCode(), 2);
    EXPECT_TRUE(bad.StandardError().contains("--network-port COM50=tcp://h: tcp://h: give"))
        << bad.StandardError().toStdString();
}

// tarvex-sim's own network port: what ./run users try without a serial server.
TEST_F(NetPort, TheSimulatorsTcpPortServesThePanel) {
    ASSERT_NO_FATAL_FAILURE(StartSim({"--tcp", "0"}));
    ASSERT_TRUE(WaitFor([&] { return sim.HasLineStarting("LISTEN tcp://127.0.0.1:"); }))
        << sim.Log();
    const QString url = sim.log.filter("LISTEN ").first().section(' ', 1, 1);
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState(url));
    Click(IDC_IN3);
    ASSERT_TRUE(WaitFor([&] { return dlg->Button(IDC_IN3).GetCheck() == 1; })) << sim.Log();
    Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return sim.HasLineStarting("tcp: client left"); })) << sim.Log();
    // The pseudo-terminal is the switcher's line again.
    CNetworkPorts::Instance().Clear();
    RefreshPortList(*dlg);
    dlg->Combo(IDC_PORT_LIST).SetCurSel(ListIndex("COM200"));
    dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
    Click(IDC_CONNECT);
    ASSERT_EQ(g_bPortOpen, 1);
    EXPECT_TRUE(WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }))
        << sim.Log();
}

// The panel sets the line itself: the device's settings change under ser2net's own 9600 8N1.
TEST_F(NetPort, Rfc2217SetsTheDevicesLineTo115200_8N2) {
    CPty pty;
    ASSERT_TRUE(pty.IsOpen());
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.MasterFd(), &t), 0);
    ASSERT_NO_FATAL_FAILURE(Serve(CSer2Net::EKind::Rfc2217, pty.SlavePath(), "9600n81"));
    ASSERT_NO_FATAL_FAILURE(ConnectNetPort(server.Url()));
    // The border query reaches the switcher's end once the line is set.
    const QByteArray query = pty.Read(kCommandLength, 3000ms);
    EXPECT_EQ(query.size(), kCommandLength);
    ASSERT_EQ(::tcgetattr(pty.MasterFd(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

// A firmware block is full of 0xFF, which Telnet doubles on the way out: the switcher must
// store the image byte for byte.
TEST_F(NetPort, AnUpgradeFullOfIacBytesArrivesByteForByte) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Serve(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81"));
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState(server.Url()));
    const QByteArray image = LoadImage(100000);
    Click(IDC_UPGRADE);
    ASSERT_TRUE(WaitFor([&] { return BoxShown("Update successful!"); }, 60000ms))
        << sim.Log() << server.Log().toStdString();
    const std::size_t blocks = (image.size() + kBlockDataLength - 1) / kBlockDataLength;
    QByteArray padded(static_cast<qsizetype>(blocks * kBlockDataLength), '\xFF');
    std::copy(image.begin(), image.end(), padded.begin());
    ASSERT_TRUE(WaitFor([&] { return Received().size() == padded.size(); }));
    EXPECT_TRUE(Received() == padded) << "the switcher's copy differs";
    EXPECT_FALSE(BoxShown("Time out!"));
}

// The server goes in the middle of a transfer: the transfer fails as on a lost port, and the
// next connection hears nothing of it, only its own border query.
TEST_F(NetPort, AServerStoppedInATransferFailsItAndTheNextConnectionGetsNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(StartSim({"--line-rate", "115200"}));
    ASSERT_NO_FATAL_FAILURE(Serve(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81"));
    const quint16 port = server.Port();
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState(server.Url()));
    LoadImage(100000);
    Click(IDC_UPGRADE);
    // Ten blocks in: a tenth of the image has reached the switcher.
    ASSERT_TRUE(
        WaitFor([&] { return sim.Count("<- ", QRegularExpression("  block ")) >= 10; }, 20000ms))
        << sim.Log();
    // The switcher stops acknowledging, so that the server goes between two whole blocks: one cut
    // in the middle would stay half-received in the switcher, which then takes the next
    // connection's first frames for the rest of it, as a real one would until it times out.
    ASSERT_TRUE(sim.Tell("silent-blocks on")) << sim.Log();
    ASSERT_TRUE(WaitFor([&] { return sim.HasLineContaining("[silent]"); }, 5000ms)) << sim.Log();
    server.Stop();
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }, 6000ms));
    ASSERT_TRUE(BoxShown("Update failed!"));
    EXPECT_FALSE(BoxShown("Connection lost!")); // one loss, one box
    EXPECT_FALSE(dlg->IsUpgradeUnderWay());

    ASSERT_TRUE(server.Start(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81", port));
    const qsizetype from = sim.log.size();
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState(server.Url()));
    QStringList heard;
    for (qsizetype i = from; i < sim.log.size(); ++i)
        if (sim.log[i].startsWith("<- "))
            heard << sim.log[i];
    ASSERT_FALSE(heard.isEmpty());
    EXPECT_TRUE(heard[0].contains("A5 5B 0C 03")) << heard.join('\n').toStdString();
    EXPECT_TRUE(heard.filter("block").isEmpty()) << heard.join('\n').toStdString();
}

// A plain Telnet server refuses the COM port option (ser2net's says nothing to it): the port is
// used as it is, and the tooltip says so.
TEST_F(NetPort, ATelnetServerWithoutComPortControlIsUsedAsRaw) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Serve(CSer2Net::EKind::Telnet, sim.SlavePath(), "115200n82"));
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState(server.Url()));
    Click(IDC_CONNECT);
    const QString tip = ToolTip();
    EXPECT_TRUE(tip.contains("COM port control")) << tip.toStdString();
    EXPECT_TRUE(tip.contains("used as raw")) << tip.toStdString();
}

// The headless panel connects again when the server accepts again.
TEST_F(NetPort, TheHeadlessPanelReconnectsWhenTheServerIsBack) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Serve(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81"));
    const quint16 port = server.Port();
    CNetworkPorts::Instance().Set(kNetCom, server.Url(), false);
    CHeadlessPort headless(*dlg, kNetCom, QString());
    ASSERT_TRUE(
        WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }, 5000ms));
    server.Stop();
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }, 6000ms));
    ASSERT_TRUE(server.Start(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81", port));
    dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
    ASSERT_TRUE(
        WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }, 15000ms))
        << sim.Log();
    EXPECT_EQ(g_bPortOpen, 1);
}

// "Reconnect automatically": a network port is always listed, so it is back when its server
// accepts again; the tries meanwhile say nothing.
TEST_F(NetPort, ReconnectAutomaticallyWaitsForTheServerToAcceptAgain) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Serve(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81"));
    const quint16 port = server.Port();
    dlg->SetReconnectAutomatically(true);
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState(server.Url()));
    server.Stop();
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }, 6000ms));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Connection lost!");
    EXPECT_TRUE(boxes->shown[0].detail.contains("when the server accepts again"))
        << boxes->shown[0].detail.toStdString();
    // Down for a while: several refreshes find it listed and its server refusing.
    WaitFor([] { return false; }, 1500ms);
    EXPECT_EQ(g_bPortOpen, 0);
    ASSERT_TRUE(server.Start(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81", port));
    dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
    EXPECT_TRUE(
        WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }, 10000ms));
    EXPECT_EQ(g_bPortOpen, 1);
    EXPECT_FALSE(BoxShown("Open COM failed!"));
}

// An address that takes no connection: Connect says why within a few seconds, and the window
// goes on handling its events meanwhile.
TEST_F(NetPort, AnAddressThatNeverAcceptsFailsInSecondsWithoutFreezingTheWindow) {
    // A listening socket whose queue is full: the kernel answers no further handshake.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (dlg->m_serial.IsOpening())
            ++ticks;
    });
    tick.start(50);
    QElapsedTimer clock;
    clock.start();
    CNetworkPorts::Instance().Set(
        kNetCom, QStringLiteral("tcp://127.0.0.1:%1").arg(ntohs(a.sin_port)), false);
    RefreshPortList(*dlg);
    dlg->Combo(IDC_PORT_LIST).SetCurSel(ListIndex(QStringLiteral("COM%1").arg(kNetCom)));
    Click(IDC_CONNECT);
    const qint64 ms = clock.elapsed();
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
    EXPECT_EQ(g_bPortOpen, 0);
    EXPECT_LT(ms, 8000); // a hang guard: the limit is three seconds
    EXPECT_GT(ticks, 5) << "the window's thread handled no events while connecting";
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Open COM failed!");
    EXPECT_TRUE(boxes->shown[0].detail.contains("no answer from 127.0.0.1"))
        << boxes->shown[0].detail.toStdString();
    EXPECT_EQ(dlg->GetDlgItemText(IDC_CONNECT), "Connect");
}

// A raw server of the test's own hangs up in the middle of the border report: the same lost-port
// steps and box as a serial port, with the reason, and the half reply is not part of the next
// connection.
TEST_F(NetPort, ARawServerThatHangsUpInAReplyIsALostPort) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const Bytes report = Frame({0x0C, 0x03, 0x01}, 0xA5, 0x5B);
    QTcpSocket* peer = nullptr;
    QByteArray heard;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        peer = listener.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&, p = peer] { heard += p->readAll(); });
    });
    const QString url = QStringLiteral("tcp://127.0.0.1:%1").arg(listener.serverPort());
    ASSERT_NO_FATAL_FAILURE(ConnectNetPort(url));
    ASSERT_TRUE(WaitFor([&] { return heard.size() >= static_cast<qsizetype>(kCommandLength); }));
    peer->write(reinterpret_cast<const char*>(report.data()), 6);
    peer->flush();
    peer->abort();
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Connection lost!");
    for (const QString& said : {QStringLiteral("COM201"), url, QStringLiteral("closed")})
        EXPECT_TRUE(boxes->shown[0].detail.contains(said)) << boxes->shown[0].detail.toStdString();
    EXPECT_FALSE(dlg->IsWindowEnabled(IDC_IN1));

    // Connected again: the whole report that comes now is read as the first.
    heard.clear();
    ASSERT_NO_FATAL_FAILURE(ConnectNetPort(url));
    ASSERT_TRUE(WaitFor([&] { return heard.size() >= static_cast<qsizetype>(kCommandLength); }));
    const std::size_t before = sent.size();
    peer->write(reinterpret_cast<const char*>(report.data()), kCommandLength);
    // The border report moves the chain on to its next query.
    EXPECT_TRUE(WaitFor([&] { return sent.size() > before; })) << "the report was not read";
    EXPECT_TRUE(dlg->IsWindowEnabled(IDC_IN1));
}

// ---- Odd and hostile servers, scripted here ------------------------------------------------

QByteArray Repeated(std::initializer_list<unsigned char> bytes) {
    return QByteArray(reinterpret_cast<const char*>(std::data(bytes)),
                      static_cast<qsizetype>(bytes.size()));
}

// Every option command there is, for every option: what a runaway negotiation sends.
QByteArray OptionCommands() {
    QByteArray out;
    for (int option = 0; option < 256; ++option)
        for (unsigned char command : {0xFB, 0xFD, 0xFC, 0xFE})
            out += Repeated({0xFF, command, static_cast<unsigned char>(option)});
    return out;
}

// While the panel negotiates: a stream that never ends, fast or slow, fails the open within the
// negotiation's time with its reason, and what the panel holds meanwhile stays small.
TEST_F(NetPort, ATelnetStreamThatNeverEndsFailsTheOpenInTimeWithTheReason) {
    struct SCase {
        const char* name;
        QByteArray pattern;
        bool bFast; // as fast as loopback carries; else one piece every 20 ms
        const char* said;
    };
    const SCase cases[] = {
        {"IAC NOP flood", Repeated({0xFF, 0xF1}), true, "not a serial line"},
        {"option commands", OptionCommands(), true, "keeps negotiating Telnet options"},
        {"0xFF-heavy data", Repeated({0xFF, 0xFF, 0x41, 0xFF, 0xFF}), true, "not a serial line"},
        {"IAC NOP trickle", Repeated({0xFF, 0xF1}), false, "still negotiating Telnet"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedServer hostile([&c](CScriptedConnection& conn) {
            if (c.bFast) {
                conn.Flood(c.pattern, 10s);
                return;
            }
            for (int i = 0; i < 500 && conn.Send(c.pattern) && conn.Hear(20ms); ++i) {
            }
        });
        ASSERT_TRUE(hostile.IsListening());
        boxes->shown.clear();
        const long rssBefore = RssKiB();
        long rssMost = rssBefore;
        QTimer sample;
        QObject::connect(&sample, &QTimer::timeout, [&] { rssMost = std::max(rssMost, RssKiB()); });
        sample.start(20);
        ASSERT_NO_FATAL_FAILURE(PickNetPort(hostile.Url("rfc2217")));
        QElapsedTimer clock;
        clock.start();
        Click(IDC_CONNECT);
        const qint64 ms = clock.elapsed();
        sample.stop();
        EXPECT_EQ(g_bPortOpen, 0);
        EXPECT_LT(ms, TimeBound(8000)); // a hang guard: the limit is 3 s + 2 s
        EXPECT_LT(rssMost - rssBefore, 64 * 1024) << "KiB grown while negotiating";
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].text, "Open COM failed!");
        EXPECT_TRUE(boxes->shown[0].detail.contains(c.said))
            << boxes->shown[0].detail.toStdString();
    }
}

// Once connected: a server that goes on negotiating is answered once for each option, the
// refusals are logged once with their count, and the connection is dropped with the reason.
TEST_F(NetPort, ARunawayNegotiationOnceConnectedDropsTheConnection) {
    const QByteArray borderQuery = Repeated({0xA5, 0x5B, 0x0C, 0x03});
    std::atomic<long long> heardBeforeStream{-1};
    CScriptedServer hostile([&](CScriptedConnection& conn) {
        if (!conn.Send(ComPortAgreement()) || !conn.HearUntil(borderQuery, 5s))
            return;
        heardBeforeStream = conn.heard.size();
        // The option refused and offered again, and every other option asked for, for ever.
        conn.Flood(Repeated({0xFF, 0xFE, 44, 0xFF, 0xFD, 44}) + OptionCommands(), 10s);
    });
    ASSERT_TRUE(hostile.IsListening());
    CSerialLog log;
    ASSERT_NO_FATAL_FAILURE(ConnectNetPort(hostile.Url("rfc2217")));
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }, 5000ms)) << "still connected";
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Connection lost!");
    EXPECT_TRUE(boxes->shown[0].detail.contains("keeps negotiating Telnet options"))
        << boxes->shown[0].detail.toStdString();
    ASSERT_GE(heardBeforeStream.load(), 0);
    EXPECT_LT(hostile.BytesHeard() - heardBeforeStream.load(), 8 * 1024)
        << "bytes of answers to the stream";
    ASSERT_TRUE(WaitFor([&] { return !log.Lines().filter("times in all").isEmpty(); }))
        << log.Lines().join('\n').toStdString();
    const QStringList refusals = log.Lines().filter("refuses COM port control");
    ASSERT_EQ(refusals.size(), 2) << refusals.join('\n').toStdString();
    EXPECT_FALSE(refusals[0].contains("times in all"));
    EXPECT_TRUE(refusals[1].contains("times in all")) << refusals[1].toStdString();
}

// A flood from the server: the headless panel (its own process, measured through /proc) says
// why it drops the connection, and spends little CPU while the flood goes on.
TEST(NetPortFlood, AFloodFromTheServerCostsTheHeadlessPanelLittleCpu) {
    CVirtualPorts ports; // a private runtime folder, shared with the child
    QByteArray random(65536, '\0');
    std::uint32_t x = 12345;
    for (char& b : random) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    struct SCase {
        const char* scheme;
        bool bAgree; // the server takes COM port control first
        QByteArray pattern;
    };
    const SCase cases[] = {
        {"tcp", false, random},
        {"rfc2217", true, Repeated({0xFF, 0xF1})},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.scheme);
        CScriptedServer flooder([&c](CScriptedConnection& conn) {
            if (!c.bAgree || conn.Send(ComPortAgreement()))
                conn.Flood(c.pattern, 8s);
        });
        ASSERT_TRUE(flooder.IsListening());
        CChildProcess panel;
        ASSERT_TRUE(
            panel.Start(TARVEX_PATH, {"--headless", "--port", flooder.Url(c.scheme)}, true));
        ASSERT_TRUE(WaitFor([&] { return flooder.Connections() > 0; }, 10000ms));
        const double before = ProcessCpuSeconds(panel.Pid());
        WaitFor([] { return false; }, 4000ms); // the flood goes on meanwhile
        const double spent = ProcessCpuSeconds(panel.Pid()) - before;
        panel.Terminate();
        ASSERT_TRUE(panel.WaitForFinished(20000));
        EXPECT_LT(spent, TimeBound(1.0)) << "CPU seconds of the panel in 4 s of flood";
        EXPECT_TRUE(panel.StandardError().contains("not a serial line"))
            << panel.StandardError().toStdString();
    }
}

// A server that takes COM port control only after the negotiation's time (pyserial's does on a
// quick reconnect): the line is set all the same, and the log, the tooltip and the box about a
// silent switcher say what is in force.
TEST_F(NetPort, ALateComPortAnswerIsTakenAndSaid) {
    const QByteArray setBaud = Repeated({0xFF, 0xFA, 44, 1, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0});
    std::atomic<bool> bAskedAfterAnswer{false};
    CScriptedServer late([&](CScriptedConnection& conn) {
        const auto until = std::chrono::steady_clock::now() + 3000ms; // past the panel's 2 s
        while (std::chrono::steady_clock::now() < until)
            if (!conn.Hear(50ms))
                return;
        conn.heard.clear();
        if (!conn.Send(ComPortAgreement()))
            return;
        bAskedAfterAnswer = conn.HearUntil(setBaud, 3s);
        while (conn.Hear(100ms) && !conn.Stopping()) {
        }
    });
    ASSERT_TRUE(late.IsListening());
    CSerialLog log;
    ASSERT_NO_FATAL_FAILURE(ConnectNetPort(late.Url("rfc2217")));
    const int index = ListIndex(QStringLiteral("COM%1").arg(kNetCom));
    ASSERT_GE(index, 0);
    // Read while connected: the list is not refreshed then.
    EXPECT_TRUE(WaitFor(
        [&] {
            return dlg->Combo(IDC_PORT_LIST).GetItemToolTip(index).contains("RFC 2217: 115200 8N2");
        },
        5000ms))
        << dlg->Combo(IDC_PORT_LIST).GetItemToolTip(index).toStdString();
    // The server's thread may not have read them yet when the panel has taken the answer.
    EXPECT_TRUE(WaitFor([&] { return bAskedAfterAnswer.load(); }, TimeBound(5000ms)))
        << "the line settings were not sent after the answer";
    EXPECT_FALSE(log.Lines().filter("answered the COM port control option late").isEmpty())
        << log.Lines().join('\n').toStdString();
    // Nothing answers the border query: the box names the line the server set.
    ASSERT_TRUE(WaitFor([&] { return BoxShown("Please connect the seamless matrix!"); }, 6000ms));
    EXPECT_TRUE(boxes->shown.back().detail.contains("115200 8N2, as the serial server set it"))
        << boxes->shown.back().detail.toStdString();
}

// "Reconnect automatically" while the server drops every connection at once (ser2net with its
// adapter unplugged): it keeps trying, quietly, and connects once the real server is back.
TEST_F(NetPort, ReconnectAutomaticallyKeepsTryingAServerThatDropsEachConnection) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_NO_FATAL_FAILURE(Serve(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81"));
    const quint16 port = server.Port();
    dlg->SetReconnectAutomatically(true);
    ASSERT_NO_FATAL_FAILURE(ConnectAndReadState(server.Url()));
    server.Stop();
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }, 6000ms));
    std::atomic<int> tries{0};
    {
        // A try says something (Telnet's offers); the panel's probe of the server does not.
        CScriptedServer dropper(
            [&](CScriptedConnection& conn) {
                if (conn.Hear(500ms) && !conn.heard.isEmpty())
                    ++tries;
            },
            port);
        ASSERT_TRUE(dropper.IsListening());
        EXPECT_TRUE(WaitFor([&] { return tries.load() >= 3; }, TimeBound(20000ms)))
            << tries.load() << " tries";
    }
    ASSERT_TRUE(server.Start(CSer2Net::EKind::Rfc2217, sim.SlavePath(), "9600n81", port));
    dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
    EXPECT_TRUE(
        WaitFor([&] { return dlg->GetDlgItemText(IDC_DEVICE_LINE) == kDeviceLine; }, 15000ms));
    EXPECT_EQ(g_bPortOpen, 1);
    ASSERT_EQ(boxes->shown.size(), 1u) << "one box for the loss, none for the tries";
    EXPECT_EQ(boxes->shown[0].text, "Connection lost!");
}

// Nothing listens there: the box says what to check.
TEST_F(NetPort, ARefusedNetworkPortSaysWhatToCheck) {
    const quint16 port = CSer2Net::FreePort();
    ASSERT_NO_FATAL_FAILURE(PickNetPort(QStringLiteral("rfc2217://127.0.0.1:%1").arg(port)));
    Click(IDC_CONNECT);
    EXPECT_EQ(g_bPortOpen, 0);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Open COM failed!");
    for (const QString& said :
         {QStringLiteral("Connection refused"), QStringLiteral("Is the serial server running"),
          QStringLiteral("is %1 the port it serves").arg(port)})
        EXPECT_TRUE(boxes->shown[0].detail.contains(said)) << boxes->shown[0].detail.toStdString();
}

// ---- The Telnet layer alone: what a server says, in pieces as TCP may cut it -----------------

std::vector<std::uint8_t> Feed(CTelnetComPort& t, const std::vector<std::uint8_t>& in,
                               std::size_t piece) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < in.size(); i += piece)
        t.Receive(in.data() + i, std::min(piece, in.size() - i), data);
    return data;
}

TEST(TelnetComPort, AnswersAreReadBackDataUndoubledAndDifferencesSaid) {
    // DO COM-PORT, then the answers: 9600 baud in force (asked 115200), 8, none, 2, no flow;
    // data with 0xFF doubled around them, and an answer whose value holds a doubled 0xFF.
    const std::vector<std::uint8_t> server = {
        0xFF, 0xFD, 44,                                             // DO COM-PORT
        0x41, 0xFF, 0xFF, 0x42,                                     // data A FF B
        0xFF, 0xFA, 44,   101,  0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0, // baud 9600
        0xFF, 0xFA, 44,   102,  8,    0xFF, 0xF0,                   // data bits
        0xFF, 0xFA, 44,   103,  1,    0xFF, 0xF0,                   // parity none
        0xFF, 0xFA, 44,   104,  2,    0xFF, 0xF0,                   // two stop bits
        0xFF, 0xFA, 44,   105,  1,    0xFF, 0xF0,                   // no flow control
        0xFF, 0xFA, 44,   106,  0xFF, 0xFF, 0xFF, 0xF0,             // a line-state notice
        0xFF, 0xFF,                                                 // data FF
    };
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, server.size()}) {
        SCOPED_TRACE(piece);
        CTelnetComPort t(CTelnetComPort::SLine{});
        t.Start();
        t.Output().clear();
        EXPECT_EQ(Feed(t, server, piece), (std::vector<std::uint8_t>{0x41, 0xFF, 0x42, 0xFF}));
        EXPECT_EQ(t.Option(), CTelnetComPort::EOption::Agreed);
        EXPECT_TRUE(t.SettingsAnswered());
        EXPECT_EQ(t.LineInWords(), "9600 8N2");
        const std::vector<std::string> notes = t.TakeNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], "the server set the baud rate to 9600 (asked for 115200)");
    }
}

TEST(TelnetComPort, WhatGoesOutIsDoubledAndTheSettingsAreAskedInOrder) {
    CTelnetComPort t(CTelnetComPort::SLine{});
    t.Start();
    t.Output().clear();
    std::vector<std::uint8_t> data;
    const std::uint8_t doIt[] = {0xFF, 0xFD, 44};
    t.Receive(doIt, sizeof doIt, data);
    const std::vector<std::uint8_t> asked = {
        0xFF, 0xFA, 44, 1, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, // 115200
        0xFF, 0xFA, 44, 2, 8,    0xFF, 0xF0, 0xFF, 0xFA, 44,   3, 1, 0xFF, 0xF0,
        0xFF, 0xFA, 44, 4, 2,    0xFF, 0xF0, 0xFF, 0xFA, 44,   5, 1, 0xFF, 0xF0};
    EXPECT_EQ(t.Output(), asked);
    t.Output().clear();
    const std::uint8_t frame[] = {0xA5, 0xFF, 0xFF, 0x00};
    t.Send(frame, sizeof frame);
    EXPECT_EQ(t.Output(), (std::vector<std::uint8_t>{0xA5, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
}

// A server that asks for the same option again and again is refused once, and one that goes on
// negotiating fails the stream with the reason.
TEST(TelnetComPort, EachAnswerGoesOnceAndEndlessNegotiationFails) {
    CTelnetComPort t(CTelnetComPort::SLine{});
    t.Start();
    t.Output().clear();
    std::vector<std::uint8_t> data;
    const std::uint8_t willEcho[] = {0xFF, 0xFB, 1}; // WILL ECHO, which we do not take
    for (int i = 0; i < 10; ++i)
        t.Receive(willEcho, sizeof willEcho, data);
    EXPECT_EQ(t.Output(), (std::vector<std::uint8_t>{0xFF, 0xFE, 1})); // one DONT ECHO
    EXPECT_FALSE(t.Failed());
    for (int i = 0; i < 300 && !t.Failed(); ++i)
        t.Receive(willEcho, sizeof willEcho, data);
    EXPECT_TRUE(t.Failed());
    EXPECT_EQ(t.FailReason(),
              "the server keeps negotiating Telnet options (more than 300 option commands)");
}

TEST(TelnetComPort, ARefusedOptionLeavesThePortRawAndSaysSo) {
    CTelnetComPort t(CTelnetComPort::SLine{});
    t.Start();
    t.Output().clear();
    std::vector<std::uint8_t> data;
    const std::uint8_t dont[] = {0xFF, 0xFE, 44, 0x41};
    t.Receive(dont, sizeof dont, data);
    EXPECT_EQ(t.Option(), CTelnetComPort::EOption::Refused);
    EXPECT_EQ(data, std::vector<std::uint8_t>{0x41});
    EXPECT_TRUE(t.Output().empty()) << "no settings to a server that refused the option";
    t.PurgeServerInput();
    EXPECT_TRUE(t.Output().empty());
    ASSERT_EQ(t.TakeNotes().size(), 1u);
}

TEST(NetUrl, TheKindsOfAddressAndWhatIsRefused) {
    struct SCase {
        const char* text;
        bool bOk;
        SNetUrl::EKind eKind;
        const char* host;
        int port;
    };
    const SCase cases[] = {
        {"tcp://192.168.1.20:4001", true, SNetUrl::EKind::Raw, "192.168.1.20", 4001},
        {"rfc2217://ser2net.local:7000", true, SNetUrl::EKind::Rfc2217, "ser2net.local", 7000},
        {"RFC2217://[::1]:2217", true, SNetUrl::EKind::Rfc2217, "::1", 2217},
        {"tcp://host", false, {}, "", 0},
        {"tcp://host:0", false, {}, "", 0},
        {"tcp://host:65536", false, {}, "", 0},
        {"telnet://host:23", false, {}, "", 0},
        {"tcp://[nonsense]:23", false, {}, "", 0},
        {"tcp://host:23/path", false, {}, "", 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        SNetUrl u;
        QString error;
        ASSERT_EQ(ParseNetUrl(c.text, &u, &error), c.bOk) << error.toStdString();
        if (!c.bOk) {
            EXPECT_TRUE(error.startsWith(c.text));
            continue;
        }
        EXPECT_EQ(u.eKind, c.eKind);
        EXPECT_EQ(u.sHost, c.host);
        EXPECT_EQ(u.nPort, c.port);
    }
    int n = 0;
    QString url, error;
    EXPECT_TRUE(ParseNetPortAssignment("COM7=tcp://h:1", &n, &url, &error));
    EXPECT_EQ(n, 7);
    EXPECT_EQ(url, "tcp://h:1");
    for (const char* bad : {"COM0=tcp://h:1", "COM256=tcp://h:1", "7=tcp://h:1", "COM7=h:1"})
        EXPECT_FALSE(ParseNetPortAssignment(bad, &n, &url, &error)) << bad;
}

// ---- The "Network ports..." window ---------------------------------------------------------

class NetworkPortsWindow : public DlgFixture {
protected:
    void SetUp() override {
        CNetworkPorts::Instance().Clear();
        ASSERT_TRUE(dir.isValid());
        DlgFixture::SetUp();
        dlg->m_portScanner = &ListSerialPorts;
        dlg->m_pSettings = settings.get();
        for (const auto& item : dlg->ContextMenuItems())
            if (item.text == "Network ports...")
                item.run();
        ASSERT_TRUE(dlg->m_pNetworkPorts);
        ASSERT_TRUE(dlg->m_pNetworkPorts->Widget()->isVisible());
    }
    void TearDown() override {
        DlgFixture::TearDown();
        CNetworkPorts::Instance().Clear();
    }

    // The operator presses a button of the window and answers its box with `answer`.
    void Press(const char* button, const QString& answer = QString()) {
        boxes->answers = {answer};
        auto* b = dlg->m_pNetworkPorts->Widget()->findChild<QPushButton*>(button);
        ASSERT_NE(b, nullptr) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }

    QStringList Rows() const {
        QStringList rows;
        for (int i = 0; i < dlg->m_pNetworkPorts->RowCount(); ++i)
            rows << dlg->m_pNetworkPorts->Row(i);
        return rows;
    }

    int ListIndex(const QString& text) const {
        return dlg->Combo(IDC_PORT_LIST).FindStringExact(-1, text);
    }

    QString Remembered() {
        settings->Flush();
        CSettings again(settings->Path());
        return again.Value("network/ports");
    }

    CVirtualPorts ports;
    QTemporaryDir dir;
    std::unique_ptr<CSettings> settings = std::make_unique<CSettings>(dir.filePath("tarvex.conf"));
};

TEST_F(NetworkPortsWindow, AddChangeRemoveShowInTheListAndAreRemembered) {
    Press("add", "COM7=tcp://127.0.0.1:4001");
    EXPECT_EQ(Rows(), QStringList{"COM7  tcp://127.0.0.1:4001"});
    const int index = ListIndex("COM7");
    ASSERT_GE(index, 0) << "the port list shows it at once";
    EXPECT_EQ(dlg->Combo(IDC_PORT_LIST).GetItemToolTip(index),
              "tcp://127.0.0.1:4001\nNetwork port, raw TCP");
    EXPECT_EQ(Remembered(), "COM7=tcp://127.0.0.1:4001");

    dlg->m_pNetworkPorts->Select(0);
    Press("change", "COM9=rfc2217://[::1]:2217");
    EXPECT_EQ(Rows(), QStringList{"COM9  rfc2217://[::1]:2217"});
    EXPECT_LT(ListIndex("COM7"), 0);
    EXPECT_GE(ListIndex("COM9"), 0);
    EXPECT_EQ(Remembered(), "COM9=rfc2217://[::1]:2217");

    // Read back by the next run.
    CNetworkPorts::Instance().Clear();
    CNetworkPorts::Instance().Load(CSettings(settings->Path()));
    EXPECT_EQ(CNetworkPorts::Instance().Url(9), "rfc2217://[::1]:2217");

    dlg->m_pNetworkPorts->Select(0);
    Press("remove");
    EXPECT_TRUE(Rows().isEmpty());
    EXPECT_LT(ListIndex("COM9"), 0);
    EXPECT_EQ(Remembered(), "");
    EXPECT_TRUE(boxes->shown.empty());
}

// --network-port: for this run, over a remembered port of the same number, which stays
// remembered.
TEST_F(NetworkPortsWindow, PortsGivenForThisRunHideRememberedOnesWithoutLosingThem) {
    QString error;
    EXPECT_FALSE(AddNetworkPortsForThisRun({"COM7=tcp://a:1", "COM7=tcp://b:2"}, &error));
    EXPECT_EQ(error, "--network-port: COM7 is given twice");
    EXPECT_FALSE(AddNetworkPortsForThisRun({"COM7=tcp://a:1", "COM8=a:2"}, &error));
    EXPECT_TRUE(error.startsWith("--network-port COM8=a:2: a:2: give")) << error.toStdString();
    EXPECT_TRUE(CNetworkPorts::Instance().All().empty()) << "nothing taken from a bad list";

    settings->SetValue("network/ports", "COM7=rfc2217://r:1\nCOM8=tcp://s:2");
    ASSERT_TRUE(AddNetworkPortsForThisRun({"COM7=tcp://a:1"}, &error)) << error.toStdString();
    CNetworkPorts::Instance().Load(*settings);
    EXPECT_EQ(CNetworkPorts::Instance().Url(7), "tcp://a:1");
    EXPECT_EQ(CNetworkPorts::Instance().Url(8), "tcp://s:2");
    Press("add", "COM9=tcp://t:3");
    EXPECT_EQ(Remembered(), "COM7=rfc2217://r:1\nCOM8=tcp://s:2\nCOM9=tcp://t:3");
}

TEST_F(NetworkPortsWindow, WhatCannotBeAPortIsRefusedWithItsReason) {
    CPty pty;
    ports.Publish(12, pty.SlavePath());
    Press("add", "COM5=tcp://h:1");
    struct SCase {
        const char* text;
        const char* said;
    };
    const SCase cases[] = {
        {"COM6=ftp://h:1", "give tcp://HOST:PORT or rfc2217://HOST:PORT"},
        {"COM6=tcp://h:70000", "the port must be 1 to 65535"},
        {"COM0=tcp://h:1", "n from 1 to 255"},
        {"tcp://h:1", "give COM<n>=URL"},
        {"COM5=tcp://other:2", "COM5 is taken by tcp://h:1"},
        {"COM12=tcp://other:2", "COM12 is taken by"},
    };
    // The question comes back with what was typed and the reason over it; cancelled then,
    // nothing changes.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        boxes->asked.clear();
        boxes->filled.clear();
        Press("add", c.text);
        EXPECT_TRUE(boxes->shown.empty());
        ASSERT_EQ(boxes->asked.size(), 2u);
        EXPECT_TRUE(boxes->asked[1].contains(c.said)) << boxes->asked[1].toStdString();
        EXPECT_TRUE(boxes->asked[1].endsWith(boxes->asked[0])) << "the question itself stays";
        EXPECT_EQ(boxes->filled[1], c.text);
        EXPECT_EQ(Rows(), QStringList{"COM5  tcp://h:1"});
    }
    // Mended in the box that came back, a change goes through.
    boxes->asked.clear();
    boxes->filled.clear();
    dlg->m_pNetworkPorts->Select(0);
    boxes->answers = {"COM5=tcp://h:0", "COM5=tcp://h:2"};
    dlg->m_pNetworkPorts->Change(0);
    ASSERT_EQ(boxes->asked.size(), 2u);
    EXPECT_EQ(boxes->filled[1], "COM5=tcp://h:0");
    EXPECT_EQ(Rows(), QStringList{"COM5  tcp://h:2"});
    EXPECT_TRUE(boxes->shown.empty());
    // Cancelled: nothing changes.
    boxes->shown.clear();
    boxes->answers = {QString()};
    dlg->m_pNetworkPorts->Add();
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(Rows(), QStringList{"COM5  tcp://h:2"});
}

} // namespace
