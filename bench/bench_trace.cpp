// The trace panes: what one 1029-byte firmware block costs when it is written into a transmit pane
// that already holds 59 frames (the longest the pane gets before it empties itself).
#include "bench/BenchSupport.h"

#include "protocol/Frame.h"

using namespace bench;

namespace {

Bytes Block(int n) {
    Bytes data(kBlockDataLength);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>((i + 4) * 7 + static_cast<std::size_t>(n));
    return BlockFrame(n, false, data);
}

void BM_TraceBlockInto59(benchmark::State& state) {
    CBenchPanel panel;
    if (!panel.Create())
        return Fail(state, "no window");
    CTarvexDlg& dlg = *panel.dlg;
    const Bytes block = Block(5);
    std::vector<double> into59, cycle;
    for (auto _ : state) {
        // The pane empties itself on its 60th frame: after a full cycle it is empty again.
        const auto c0 = Clock::now();
        for (int i = 0; i < 59; ++i)
            dlg.TraceTransmit(block.data(), static_cast<UINT>(block.size()));
        const auto t0 = Clock::now();
        dlg.TraceTransmit(block.data(), static_cast<UINT>(block.size()));
        const auto t1 = Clock::now();
        const double us = Micros(t1 - t0);
        into59.push_back(us / static_cast<double>(kBlockLength));
        cycle.push_back(Micros(t1 - c0) / (60.0 * static_cast<double>(kBlockLength)));
        state.SetIterationTime(us * 1e-6);
        if (!dlg.GetDlgItemText(IDC_TX_TRACE).isEmpty())
            return Fail(state, "the pane did not empty itself on its 60th frame");
    }
    const double perByte = Median(into59), perByteCycle = Median(cycle);
    state.counters["us_per_byte_into_59"] = perByte;
    state.counters["us_per_byte_cycle"] = perByteCycle;
    Figure("trace_into_59", "Trace pane, block into 59 frames, per byte", perByte, "us", "<= 2 us",
           perByte <= 2);
    Figure("trace_cycle", "Trace pane, mean over a 60-frame cycle, per byte", perByteCycle, "us",
           "<= 2 us", perByteCycle <= 2);
}

void Register() {
    benchmark::RegisterBenchmark("BM_TraceBlockInto59", BM_TraceBlockInto59)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 1 : 30);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
