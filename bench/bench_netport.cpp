// A network port through a real ser2net (RFC 2217) on loopback, in front of the benchmarks'
// switcher on a pseudo-terminal: the paced upgrade against the line-rate floor, and click to wire
// beside the same figure straight over the pseudo-terminal.
#include "bench/BenchSupport.h"
#include "tests/support/Ser2Net.h"

#include "protocol/DlgProtocolState.h"
#include "serial/NetPorts.h"

#include <QTest>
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

void Register() {
    benchmark::RegisterBenchmark("BM_UpgradePacedThroughSer2Net", BM_UpgradePacedThroughSer2Net)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(g_tiny ? 1 : 3);
    benchmark::RegisterBenchmark("BM_ClickToWireThroughSer2Net", BM_ClickToWireThroughSer2Net)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 1 : 10);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
