// The traffic window: the window's time to take 10000 frames (recording, the lines on their way
// to the window, its update and repaint), and the memory of 100000 frames in it against the same
// panel with none. Each memory figure runs in a child process of this program (--memory N), so
// that neither sees the other's pages.
#include "bench/BenchSupport.h"

#include "platform/TrafficWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>
#include <QWidget>

#include <time.h>

#include <cstdio>
#include <cstring>

using namespace bench;

namespace {

int Frames() {
    return g_tiny ? 1000 : 10000;
}

int MemoryFrames() {
    return g_tiny ? 1000 : 100000;
}

double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A command and its acknowledgement, as the hooks of the send and receive paths record them.
void RecordExchanges(CTarvexDlg& dlg, int nFrames) {
    const Bytes cmd = Frame({0x02, 0x03, 2, 0, 1, 0, 0, 0, 2});
    const Bytes ack = Frame({0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0});
    const int ackRow = MatchReply(ack.data(), {});
    for (int i = 0; i < nFrames; i += 2) {
        dlg.m_traffic.Sent(cmd.data(), static_cast<UINT>(cmd.size()));
        dlg.m_traffic.Received(ack.data(), ackRow);
    }
}

void BM_TrafficAppend(benchmark::State& state) {
    CBenchPanel panel;
    if (!panel.Create())
        return Fail(state, "no panel");
    CTarvexDlg& dlg = *panel.dlg;
    dlg.ShowTraffic();
    RunUntil([] { return false; }, std::chrono::milliseconds(200));
    std::vector<double> wallMs, cpuMs;
    for (auto _ : state) {
        const int rows0 = dlg.m_pTrafficWindow->RowCount();
        const auto t0 = Clock::now();
        const double c0 = ThreadCpuMs();
        RecordExchanges(dlg, Frames());
        // What the event loop does next: the lines go out, the window follows and repaints.
        QCoreApplication::sendPostedEvents();
        dlg.m_traffic.Publish();
        dlg.m_pTrafficWindow->Widget()->repaint();
        const double wall = Micros(Clock::now() - t0) / 1000;
        const double cpu = ThreadCpuMs() - c0;
        if (dlg.m_pTrafficWindow->RowCount() != std::min(rows0 + Frames(), 100000))
            return Fail(state, "the window did not take every frame");
        wallMs.push_back(wall);
        cpuMs.push_back(cpu);
        state.SetIterationTime(wall / 1000);
        dlg.m_pTrafficWindow->Clear();
    }
    const double median = Median(wallMs);
    state.counters["wall_ms"] = median;
    state.counters["cpu_ms"] = Median(cpuMs);
    char what[96];
    std::snprintf(what, sizeof what, "Traffic window takes %d frames, window time (median)",
                  Frames());
    Figure("traffic_append", what, median, "ms", "< 50 ms", median < 50);
}

// In a child: the panel with its traffic window open, `nFrames` recorded and shown.
long PeakWithFrames(int nFrames) {
    CBenchPanel panel;
    if (!panel.Create())
        return -1;
    CTarvexDlg& dlg = *panel.dlg;
    dlg.ShowTraffic();
    RecordExchanges(dlg, nFrames);
    dlg.m_traffic.Publish();
    RunUntil([] { return false; }, std::chrono::milliseconds(300));
    if (dlg.m_pTrafficWindow->RowCount() != nFrames)
        return -1;
    return PeakRssKiB();
}

void BM_TrafficMemory(benchmark::State& state) {
    long withKiB = 0, withoutKiB = 0;
    for (auto _ : state) {
        for (const int n : {MemoryFrames(), 0}) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {"--memory", QString::number(n)});
            if (!child.waitForFinished(120000) || child.exitCode() != 0)
                return Fail(state, "the measuring process failed");
            const long kib = QString::fromLatin1(child.readAllStandardOutput()).trimmed().toLong();
            if (kib <= 0)
                return Fail(state, "no figure from the measuring process");
            (n > 0 ? withKiB : withoutKiB) = kib;
        }
    }
    const double moreMiB = (withKiB - withoutKiB) / 1024.0;
    state.counters["with_kib"] = static_cast<double>(withKiB);
    state.counters["without_kib"] = static_cast<double>(withoutKiB);
    char what[96];
    std::snprintf(what, sizeof what, "Peak memory, %d frames in the traffic window, over none",
                  MemoryFrames());
    char unit[64];
    std::snprintf(unit, sizeof unit, "MiB (%.1f / %.1f MiB)", withKiB / 1024.0,
                  withoutKiB / 1024.0);
    Figure("traffic_memory", what, moreMiB, unit, "< 64 MiB", moreMiB < 64);
}

void Register() {
    benchmark::RegisterBenchmark("BM_TrafficAppend", BM_TrafficAppend)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 1 : 20);
    benchmark::RegisterBenchmark("BM_TrafficMemory", BM_TrafficMemory)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--memory") == 0) {
            if (std::getenv("QT_QPA_PLATFORM") == nullptr)
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
            const int n = std::atoi(argv[i + 1]);
            QApplication app(argc, argv);
            const long kib = PeakWithFrames(n);
            std::printf("%ld\n", kib);
            return kib > 0 ? 0 : 1;
        }
    }
    return bench::Main(argc, argv, Register);
}
