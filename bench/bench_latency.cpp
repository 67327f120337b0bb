// Latencies of the panel over a real pseudo-terminal against a switcher that answers at once:
// click to wire, reply to window, and connect to the device line.
#include "bench/BenchSupport.h"

#include "protocol/DlgProtocolState.h"

#include <QAbstractButton>
#include <QTest>
#include <QWidget>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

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
        list.SetCurSel(list.FindStringExact(-1, QString("COM%1").arg(CBenchPanel::kCom)));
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

// The switcher talking at the line's full rate, from its own thread on the master side: border
// reports, each of which the panel answers with a query; an input command is timestamped when
// its last byte is read and answered with its acknowledgement, in the stream.
class CReportStream {
public:
    static constexpr double kRate = 115200.0 / 11 / 13; // frames a second, 8N2

    explicit CReportStream(CPty& pty) : m_pty(pty), m_thread([this] { Run(); }) {}
    ~CReportStream() {
        m_bStop = true;
        m_thread.join();
    }
    // When the last byte of each input command was read, since the last call.
    std::vector<Clock::time_point> TakeCommands() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return std::exchange(m_commands, {});
    }

private:
    void Run() {
        const Bytes report = Frame({0x0C, 0x03, 0x01}, 0xA5, 0x5B);
        const Clock::time_point t0 = Clock::now();
        const int fd = m_pty.MasterFd();
        long nDue = 0;
        Bytes pending, heard;
        while (!m_bStop) {
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            for (const long due = static_cast<long>(s * kRate); nDue < due; ++nDue)
                pending.insert(pending.end(), report.begin(), report.end());
            if (!pending.empty()) {
                const ssize_t n = ::write(fd, pending.data(), pending.size());
                if (n > 0)
                    pending.erase(pending.begin(), pending.begin() + n);
            }
            // Until the next report is due, at most 0.2 ms: the panel's frames are read as they
            // come.
            pollfd p{fd, POLLIN, 0};
            const timespec wait{0, 200000};
            if (::ppoll(&p, 1, &wait, nullptr) <= 0)
                continue;
            BYTE buf[4096];
            for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;)
                heard.insert(heard.end(), buf, buf + r);
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i + 13 <= heard.size();) {
                if (heard[i] != 0xA5 || heard[i + 1] != 0x5B) {
                    ++i;
                    continue;
                }
                if (heard[i + 2] == 0x02 && heard[i + 3] == 0x03) {
                    const Bytes ack =
                        Frame({0x02, 0x03, 0, 0, 1, 0, 0, 0, heard[i + 10], 0}, 0xA5, 0x5B);
                    pending.insert(pending.end(), ack.begin(), ack.end());
                    std::lock_guard<std::mutex> lk(m_mutex);
                    m_commands.push_back(now);
                }
                i += 13;
                heard.erase(heard.begin(), heard.begin() + static_cast<long>(i));
                i = 0;
            }
            if (heard.size() > 12)
                heard.erase(heard.begin(), heard.end() - 12);
        }
    }

    CPty& m_pty;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_commands;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// Reports at the line's full rate for 60 s (10 s with bench/run --quick): the window's read rate
// over the last 5 s against the first 5 s, and click to wire (IN1 and IN2 in turn, four a
// second) under that stream.
void BM_ClickUnderReportStream(benchmark::State& state) {
    const bool bQuick = std::getenv("TARVEX_BENCH_QUICK") != nullptr;
    const auto span = std::chrono::seconds(g_tiny ? 3 : bQuick ? 10 : 60);
    const auto window = std::chrono::seconds(g_tiny ? 1 : 5);
    CPty pty;
    CBenchPanel panel(true); // real timers: an answer the stream's purges drop is asked again
    panel.Publish(CBenchPanel::kCom, pty.SlavePath());
    if (!panel.Create())
        return Fail(state, "no window");
    CTarvexDlg& dlg = *panel.dlg;
    RefreshPortList(dlg);
    CComboBox list = dlg.Combo(IDC_PORT_LIST);
    list.SetCurSel(list.FindStringExact(-1, QString("COM%1").arg(CBenchPanel::kCom)));
    QWidget* connect = dlg.ControlWidget(IDC_CONNECT);
    QTest::mouseClick(connect, Qt::LeftButton, Qt::NoModifier, connect->rect().center());
    if (g_bPortOpen == 0)
        return Fail(state, "could not connect");

    long nBytes = 0;
    int target = IDC_IN1;
    Clock::time_point tHandler{};
    dlg.m_routeObserver = [&](const SRoute&, const SMsg& m) {
        if (m.message == WM_SERIAL_BYTE)
            ++nBytes;
        else if (m.message == WM_COMMAND && m.code == BN_CLICKED && m.id == target)
            tHandler = Clock::now();
    };

    std::vector<double> toWire;
    double startRate = 0, endRate = 0;
    for (auto _ : state) {
        CReportStream stream(pty);
        const Clock::time_point t0 = Clock::now(), tEnd = t0 + span;
        long nAtStartEnd = -1, nAtEndStart = -1;
        Clock::time_point tEndStart{};
        while (Clock::now() < tEnd) {
            RunUntil([] { return false; }, std::chrono::milliseconds(250));
            const Clock::time_point now = Clock::now();
            if (nAtStartEnd < 0 && now - t0 >= window) {
                nAtStartEnd = nBytes;
                startRate = static_cast<double>(nBytes) / 13 /
                            std::chrono::duration<double>(now - t0).count();
            }
            if (nAtEndStart < 0 && tEnd - now <= window) {
                nAtEndStart = nBytes;
                tEndStart = now;
            }
            if (g_bReady == 0)
                continue; // the last click is still waiting for its answer
            for (const Clock::time_point seen : stream.TakeCommands())
                toWire.push_back(Micros(seen - tHandler));
            target = target == IDC_IN1 ? IDC_IN2 : IDC_IN1;
            QWidget* w = dlg.ControlWidget(target);
            QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
        }
        endRate = static_cast<double>(nBytes - nAtEndStart) / 13 /
                  std::chrono::duration<double>(Clock::now() - tEndStart).count();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    panel.Disconnect();
    if (toWire.empty())
        return Fail(state, "no command reached the switcher");
    const double ratio = startRate > 0 ? endRate / startRate : 0;
    const double wireMedian = Median(toWire);
    state.counters["start_frames_per_s"] = startRate;
    state.counters["end_frames_per_s"] = endRate;
    state.counters["read_rate_ratio"] = ratio;
    state.counters["wire_median_us"] = wireMedian;
    state.counters["clicks"] = static_cast<double>(toWire.size());
    const std::string over = std::to_string(span.count()) + " s";
    Figure("stream_read_ratio",
           "Reports at line rate for " + over + ": read rate, last 5 s over first 5 s", ratio, "",
           ">= 0.95", ratio >= 0.95);
    Figure("stream_click_wire_median", "Click to wire under reports at line rate, median",
           wireMedian / 1000, "ms", "< 500 ms (retry time)", wireMedian < 500000);
}

void Register() {
    benchmark::RegisterBenchmark("BM_ClickAndReply", BM_ClickAndReply)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 4 : 2000);
    benchmark::RegisterBenchmark("BM_ClickUnderReportStream", BM_ClickUnderReportStream)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_ConnectToDeviceLine", BM_ConnectToDeviceLine)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 2 : 50);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
