// Latencies of the panel over a real pseudo-terminal against a switcher that answers at once:
// click to wire, reply to window, and connect to the device line.
#include "bench/BenchSupport.h"

#include "protocol/ProtocolState.h"

#include <QAbstractButton>
#include <QTest>
#include <QWidget>

using namespace bench;

namespace {

// Click "IN1" and "IN2" in turn. Click to wire: from the moment the routing table hands the click
// to its handler to the frame's last byte read by the switcher. Reply to window: from the
// acknowledgement's last byte written by the switcher to the button's state changed.
void BM_ClickAndReply(benchmark::State& state) {
    CInstantSwitcher sw;
    CBenchPanel panel;
    panel.Publish(CBenchPanel::kCom, sw.SlavePath());
    if (!panel.Create() || !panel.Connect())
        return Fail(state, "could not connect to the switcher");
    CTarvexDlg& dlg = *panel.dlg;

    int target = IDC_IN1;
    Clock::time_point tHandler{}, tChanged{};
    dlg.m_routeObserver = [&](const SRoute&, const SMsg& m) {
        if (m.message == WM_COMMAND && m.code == BN_CLICKED && m.id == target)
            tHandler = Clock::now();
    };
    for (int id : {IDC_IN1, IDC_IN2}) {
        auto* button = qobject_cast<QAbstractButton*>(dlg.ControlWidget(id));
        if (button == nullptr)
            return Fail(state, "no input button");
        QObject::connect(button, &QAbstractButton::toggled, button, [&, id](bool on) {
            if (on && id == target)
                tChanged = Clock::now();
        });
    }
    sw.TakeSeen();

    std::vector<double> toWire, toWindow;
    for (auto _ : state) {
        target = target == IDC_IN1 ? IDC_IN2 : IDC_IN1;
        tHandler = tChanged = {};
        const long before = sw.FramesSeen();
        QWidget* w = dlg.ControlWidget(target);
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
        // The switcher records a frame after writing its answer, so the window can be first.
        if (!RunUntil([&] {
                return tChanged != Clock::time_point{} && g_bReady != 0 && sw.FramesSeen() > before;
            }))
            return Fail(state, "no acknowledgement reached the window");
        auto seen = sw.TakeSeen();
        if (seen.size() != 1 || seen[0].frame[2] != 0x02 || seen[0].frame[3] != 0x03)
            return Fail(state, "the switcher did not see exactly one input frame");
        const double wire = Micros(seen[0].lastByteIn - tHandler);
        toWire.push_back(wire);
        toWindow.push_back(Micros(tChanged - seen[0].replyOut));
        state.SetIterationTime(wire * 1e-6);
    }
    const double wireMedian = Median(toWire), wireP99 = Percentile(toWire, 0.99);
    const double winMedian = Median(toWindow), winP99 = Percentile(toWindow, 0.99);
    state.counters["wire_median_us"] = wireMedian;
    state.counters["wire_p99_us"] = wireP99;
    state.counters["window_median_us"] = winMedian;
    state.counters["window_p99_us"] = winP99;
    Figure("click_wire_median", "Click to wire, median", wireMedian / 1000, "ms", "<= 1 ms",
           wireMedian <= 1000);
    Figure("click_wire_p99", "Click to wire, 99th percentile", wireP99 / 1000, "ms", "(none)",
           true);
    Figure("reply_window_median", "Reply to window, median", winMedian / 1000, "ms", "<= 1 ms",
           winMedian <= 1000);
    Figure("reply_window_p99", "Reply to window, 99th percentile", winP99 / 1000, "ms", "(none)",
           true);
}

// From the Connect click to the device line shown: opening the port, starting the monitor thread
// and the whole query chain (display mode 2: border, resolution, input, mode, position, size,
// device, version).
void BM_ConnectToDeviceLine(benchmark::State& state) {
    CInstantSwitcher sw;
    CBenchPanel panel;
    panel.Publish(CBenchPanel::kCom, sw.SlavePath());
    if (!panel.Create())
        return Fail(state, "no window");
    CTarvexDlg& dlg = *panel.dlg;
    Clock::time_point tClick{};
    dlg.m_routeObserver = [&](const SRoute&, const SMsg& m) {
        if (m.message == WM_COMMAND && m.code == BN_CLICKED && m.id == IDC_CONNECT)
            tClick = Clock::now();
    };
    std::vector<double> ms, toFirstQuery;
    for (auto _ : state) {
        Clock::time_point tShown{};
        sw.TakeSeen();
        RefreshPortList(dlg);
        CComboBox list = dlg.Combo(IDC_PORT_LIST);
        for (int i = 0; i < list.GetCount(); ++i)
            if (list.GetLBText(i) == QString("COM%1").arg(CBenchPanel::kCom))
                list.SetCurSel(i);
        dlg.SetDlgItemText(IDC_DEVICE_LINE, QString());
        QWidget* w = dlg.ControlWidget(IDC_CONNECT);
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
        const bool shown = RunUntil([&] {
            if (!panel.DeviceLineShown())
                return false;
            tShown = Clock::now();
            return true;
        });
        if (!shown)
            return Fail(state, "the device line was not shown");
        const double d = std::chrono::duration<double, std::milli>(tShown - tClick).count();
        ms.push_back(d);
        const auto seen = sw.TakeSeen();
        if (!seen.empty())
            toFirstQuery.push_back(
                std::chrono::duration<double, std::milli>(seen[0].lastByteIn - tClick).count());
        state.SetIterationTime(d * 1e-3);
        panel.Disconnect();
        RunUntil([&] { return !dlg.m_serial.IsMonitorRunning(); });
    }
    const double median = Median(ms), worst = Percentile(ms, 1.0);
    state.counters["median_ms"] = median;
    state.counters["to_first_query_ms"] = Median(toFirstQuery);
    state.counters["max_ms"] = worst;
    Figure("connect_line_median", "Connect to device line, median", median, "ms", "<= 30 ms",
           median <= 30);
    Figure("connect_line_max", "Connect to device line, worst", worst, "ms", "<= 30 ms",
           worst <= 30);
}

void Register() {
    benchmark::RegisterBenchmark("BM_ClickAndReply", BM_ClickAndReply)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 4 : 2000);
    benchmark::RegisterBenchmark("BM_ConnectToDeviceLine", BM_ConnectToDeviceLine)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 2 : 50);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
