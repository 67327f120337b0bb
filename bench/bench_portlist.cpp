// The port-list refresh while disconnected: CPU per tick with the machine's ports plus four
// virtual ones, and the whole process's CPU share while the panel sits idle.
#include "bench/BenchSupport.h"

#include <QEventLoop>
#include <QTimer>

#include <array>

using namespace bench;

namespace {

constexpr double kTickSeconds = 0.3;

void BM_PortListTick(benchmark::State& state) {
    std::array<CPty, 4> ptys;
    CBenchPanel panel;
    for (int i = 0; i < 4; ++i)
        panel.Publish(240 + i, ptys[static_cast<std::size_t>(i)].SlavePath());
    if (!panel.Create())
        return Fail(state, "no window");
    CTarvexDlg& dlg = *panel.dlg;
    RefreshPortList(dlg);
    const int listed = dlg.Combo(IDC_PORT_LIST).GetCount();
    if (listed < 4)
        return Fail(state, "the four virtual ports are not listed");
    // The scan of the system's devices is redone for 3 s after /dev changes (and after start);
    // those ticks are measured apart from the steady state.
    double unsettled = 0;
    {
        const double c0 = ProcessCpuSeconds();
        int n = 0;
        for (const auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::milliseconds(3300);
             ++n) {
            RefreshPortList(dlg);
            RunUntil([] { return false; }, std::chrono::milliseconds(g_tiny ? 1 : 300));
        }
        unsettled = (ProcessCpuSeconds() - c0) / n;
    }
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state)
        RefreshPortList(dlg);
    const double perTick = (ProcessCpuSeconds() - cpu0) / static_cast<double>(state.iterations());
    const double share = 100.0 * perTick / kTickSeconds;
    state.counters["ports_listed"] = listed;
    state.counters["cpu_ms_per_tick"] = perTick * 1e3;
    state.counters["core_percent"] = share;
    state.counters["cpu_ms_per_unsettled_tick"] = unsettled * 1e3;
    Figure("portlist_tick",
           "Port-list refresh, CPU per tick (" + std::to_string(listed) + " ports, steady)",
           perTick * 1e3, "ms", "<= 3 ms (1% of 300 ms)", share <= 1.0);
    Figure("portlist_tick_unsettled",
           "Port-list refresh, CPU per tick in the 3 s after /dev changes (full rescan)",
           unsettled * 1e3, "ms", "(information)", true);
}

// The panel as the operator leaves it: shown, disconnected, real timers.
void BM_IdleCpuShare(benchmark::State& state) {
    std::array<CPty, 4> ptys;
    CBenchPanel panel(true);
    for (int i = 0; i < 4; ++i)
        panel.Publish(240 + i, ptys[static_cast<std::size_t>(i)].SlavePath());
    if (!panel.Create())
        return Fail(state, "no window");
    const auto span = std::chrono::milliseconds(g_tiny ? 1000 : 60000);
    double share = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = Clock::now();
        // A bare loop: no wake-ups of the benchmark's own.
        QEventLoop loop;
        QTimer::singleShot(span, &loop, &QEventLoop::quit);
        loop.exec();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        share = 100.0 * (ProcessCpuSeconds() - cpu0) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["core_percent"] = share;
    Figure("idle_share", std::string("Idle CPU share over ") + (g_tiny ? "1 s" : "60 s"), share,
           "% core", "<= 1%", share <= 1.0);
}

void Register() {
    benchmark::RegisterBenchmark("BM_PortListTick", BM_PortListTick)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 3 : 300);
    benchmark::RegisterBenchmark("BM_IdleCpuShare", BM_IdleCpuShare)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
