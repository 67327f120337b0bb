// A network port through a real ser2net (RFC 2217) on loopback, in front of the benchmarks'
// switcher on a pseudo-terminal: the paced upgrade against the line-rate floor, and click to wire
// beside the same figure straight over the pseudo-terminal; and the headless panel's CPU while a
// network port floods it.
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessStats.h"
#include "tests/support/Pty.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Ser2Net.h"

#include "protocol/DlgProtocolState.h"
#include "serial/NetPorts.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace bench;

namespace {

constexpr int kBaud = 115200;
constexpr int kNetCom = CBenchPanel::kCom - 1; // the network port's number; kCom is the device

int ImageSize() {
    return g_tiny ? 5000 : 100000;
}

// ser2net in front of the switcher's line, set to the wrong line: the panel sets it.
bool Serve(benchmark::State& state, CSer2Net& server, const CInstantSwitcher& sw) {
    if (CSer2Net::Program().isEmpty()) {
        Fail(state, "ser2net is not installed (scripts/deps.sh installs it)");
        return false;
    }
    if (!server.Start(CSer2Net::EKind::Rfc2217, sw.SlavePath(), "9600n81")) {
        Fail(state, "ser2net did not start: " + server.Log().toStdString());
        return false;
    }
    CNetworkPorts::Instance().Set(kNetCom, server.Url(), false);
    return true;
}

void BM_UpgradePacedThroughSer2Net(benchmark::State& state) {
    QTemporaryDir dir;
    Bytes image;
    const QString path = WriteImage(dir, ImageSize(), &image);
    CInstantSwitcher sw;
    sw.nBaud = kBaud;
    CSer2Net server;
    if (!Serve(state, server, sw))
        return;
    CBenchPanel panel;
    if (!panel.Create() || !panel.Connect(kNetCom))
        return Fail(state, "could not connect through ser2net: " + panel.Situation());
    if (!panel.LoadFile(path))
        return Fail(state, "could not load the image");
    Clock::time_point tClick{}, tDone{};
    panel.dlg->m_routeObserver = [&](const SRoute&, const SMsg& m) {
        if (m.message == WM_COMMAND && m.code == BN_CLICKED && m.id == IDC_UPGRADE)
            tClick = Clock::now();
    };
    panel.boxes->onShow = [&](const SShownBox& b) {
        if (b.text == "Update successful!")
            tDone = Clock::now();
        return IDOK;
    };
    std::vector<double> secs;
    for (auto _ : state) {
        if (!panel.Upgrade(std::chrono::seconds(120)))
            return Fail(state, "the upgrade did not succeed: " + panel.Situation());
        const Bytes got = sw.Image();
        if (got.size() < image.size() || !std::equal(image.begin(), image.end(), got.begin()))
            return Fail(state, "the image did not arrive byte for byte");
        const double s = std::chrono::duration<double>(tDone - tClick).count();
        secs.push_back(s);
        state.SetIterationTime(s);
    }
    const double floor = LineFloorSeconds(ImageSize());
    const double ratio = Median(secs) / floor;
    state.counters["seconds"] = Median(secs);
    state.counters["over_floor"] = ratio;
    char limit[96];
    std::snprintf(limit, sizeof limit, "<= 1.01 x %.3f s floor", floor);
    Figure("net_upgrade_paced_line",
           "Upgrade paced 115200 8N2 through ser2net (RFC 2217), over floor", ratio, "x", limit,
           ratio <= 1.01);
    CNetworkPorts::Instance().Clear();
}

// Click to wire (the click's handler to the frame's last byte read by the switcher), in rounds
// that go straight over the pseudo-terminal and then through ser2net, on the same machine at the
// same time; the figure is the network's median over the serial one's.
void BM_ClickToWireThroughSer2Net(benchmark::State& state) {
    // A switcher each: ser2net may hold its device open a moment after a client has gone.
    CInstantSwitcher sw, swNet;
    CSer2Net server;
    if (!Serve(state, server, swNet))
        return;
    CBenchPanel panel;
    panel.Publish(CBenchPanel::kCom, sw.SlavePath());
    if (!panel.Create())
        return Fail(state, "no window");
    CTarvexDlg& dlg = *panel.dlg;
    int target = IDC_IN1;
    Clock::time_point tHandler{};
    dlg.m_routeObserver = [&](const SRoute&, const SMsg& m) {
        if (m.message == WM_COMMAND && m.code == BN_CLICKED && m.id == target)
            tHandler = Clock::now();
    };
    const int nClicks = g_tiny ? 3 : 100;
    std::vector<double> serial, net;
    for (auto _ : state) {
        for (const int nCom : {CBenchPanel::kCom, kNetCom}) {
            if (!panel.Connect(nCom))
                return Fail(state, "could not connect to COM" + std::to_string(nCom) + ": " +
                                       panel.Situation());
            CInstantSwitcher& line = nCom == kNetCom ? swNet : sw;
            line.TakeSeen();
            for (int i = 0; i < nClicks; ++i) {
                target = target == IDC_IN1 ? IDC_IN2 : IDC_IN1;
                const long before = line.FramesSeen();
                QWidget* w = dlg.ControlWidget(target);
                QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
                if (!RunUntil([&] { return g_bReady != 0 && line.FramesSeen() > before; }))
                    return Fail(state, "no acknowledgement reached the window");
                const auto seen = line.TakeSeen();
                if (seen.size() != 1)
                    return Fail(state, "the switcher did not see exactly one frame");
                (nCom == kNetCom ? net : serial).push_back(Micros(seen[0].lastByteIn - tHandler));
            }
            if (!panel.Disconnect())
                return Fail(state, "could not disconnect");
            RunUntil([&] { return !dlg.m_serial.IsMonitorRunning(); });
        }
        state.SetIterationTime(Median(net) * 1e-6);
    }
    const double over = (Median(net) - Median(serial)) / 1000;
    state.counters["serial_median_us"] = Median(serial);
    state.counters["net_median_us"] = Median(net);
    char what[128];
    std::snprintf(what, sizeof what,
                  "Click to wire through ser2net, median over the serial port's (%.3f / %.3f ms)",
                  Median(net) / 1000, Median(serial) / 1000);
    Figure("net_click_wire_over_serial", what, over, "ms", "<= 1 ms", over <= 1.0);
    CNetworkPorts::Instance().Clear();
}

// The headless panel (its own process, measured through /proc) on a network port whose server
// floods it as fast as loopback carries: random bytes on a raw port, IAC NOP after taking COM port
// control. The figure is the panel's CPU share over the flood, from its first connection.
void CpuUnderFlood(benchmark::State& state, bool bTelnet) {
    CVirtualPorts ports; // a private runtime folder, shared with the child
    QByteArray pattern(65536, '\0');
    std::uint32_t x = 7;
    for (char& b : pattern) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    if (bTelnet)
        pattern = QByteArray("\xFF\xF1", 2);
    const auto span = std::chrono::milliseconds(g_tiny ? 2000 : 10000);
    double share = 0;
    for (auto _ : state) {
        CScriptedServer flooder([&](CScriptedConnection& conn) {
            if (!bTelnet || conn.Send(ComPortAgreement()))
                conn.Flood(pattern, span + std::chrono::seconds(5));
        });
        if (!flooder.IsListening())
            return Fail(state, "no loopback server");
        CChildProcess panel;
        if (!panel.Start(TARVEX_PATH,
                         {"--headless", "--port", flooder.Url(bTelnet ? "rfc2217" : "tcp")}, true))
            return Fail(state, "the panel did not start");
        if (!RunUntil([&] { return flooder.Connections() > 0; }, std::chrono::seconds(10)))
            return Fail(state, "the panel did not connect");
        const double cpu0 = ProcessCpuSeconds(panel.Pid());
        const auto t0 = Clock::now();
        QEventLoop loop;
        QTimer::singleShot(span, &loop, &QEventLoop::quit);
        loop.exec();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        share = 100.0 * (ProcessCpuSeconds(panel.Pid()) - cpu0) / wall;
        state.SetIterationTime(wall);
        panel.Terminate();
        panel.WaitForFinished(20000);
    }
    state.counters["core_percent"] = share;
    Figure(bTelnet ? "net_flood_cpu_telnet" : "net_flood_cpu_raw",
           std::string("CPU of the headless panel while a network port floods it (") +
               (bTelnet ? "Telnet, IAC NOP" : "raw, random bytes") + ")",
           share, "% core", "<= 10%", share <= 10.0);
}

void BM_CpuUnderFloodRaw(benchmark::State& state) {
    CpuUnderFlood(state, false);
}

void BM_CpuUnderFloodTelnet(benchmark::State& state) {
    CpuUnderFlood(state, true);
}

void Register() {
    benchmark::RegisterBenchmark("BM_UpgradePacedThroughSer2Net", BM_UpgradePacedThroughSer2Net)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(g_tiny ? 1 : 3);
    benchmark::RegisterBenchmark("BM_ClickToWireThroughSer2Net", BM_ClickToWireThroughSer2Net)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 1 : 10);
    benchmark::RegisterBenchmark("BM_CpuUnderFloodRaw", BM_CpuUnderFloodRaw)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_CpuUnderFloodTelnet", BM_CpuUnderFloodTelnet)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
