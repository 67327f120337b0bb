// Firmware upgrade of a 100000-byte image through the whole panel (send path, transport, both
// trace panes, reply handling) over a real pseudo-terminal: paced at 115200 baud 8N2 against the
// line-rate floor, and unpaced for the software's own time per block.
#include "bench/BenchSupport.h"
#include "tests/support/SimProcess.h"

#include "platform/LineWriter.h"
#include "platform/TrafficWindow.h"
#include "protocol/Frame.h"

#include <QFile>
#include <QWidget>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

using namespace bench;

namespace {

// The one line rate used by the paced runs; it also goes to tarvex-sim's command line, so every
// comparison with the floor assumes the same speed.
constexpr int kBaud = 115200;

int ImageSize() {
    return g_tiny ? 5000 : 100000;
}

// The receiver may hold more than was sent, because the last block is filled up: every byte past
// the end of `sent` must then be 0xFF. A 5000-byte image that arrives as 5120 bytes passes only if
// bytes 5000 to 5119 are all 0xFF.
bool ImageArrived(const Bytes& sent, const Bytes& got) {
    // A short image is refused first; the loop runs over `got` and would not notice missing bytes
    // at the end.
    if (got.size() < sent.size())
        return false;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != (i < sent.size() ? sent[i] : 0xFF))
            return false;
    return true;
}

// Time from the Upgrade click's handler to the "Update successful!" box.
struct SUpgradeClock {
    // Both callbacks keep `this`, so the clock must stay at its address while upgrades run. One
    // clock serves many runs, as each click and each success box overwrites the previous times.
    explicit SUpgradeClock(CBenchPanel& panel) {
        panel.dlg->m_routeObserver = [this](const SRoute&, const SMsg& m) {
            if (m.message == WM_COMMAND && m.code == BN_CLICKED && m.id == IDC_UPGRADE)
                tClick = Clock::now();
        };
        // Every box is answered with OK, failure messages included, but only the success text
        // stops the clock.
        panel.boxes->onShow = [this](const SShownBox& b) {
            if (b.text == "Update successful!")
                tDone = Clock::now();
            return IDOK;
        };
    }
    // Meaningful only after an upgrade that succeeded, which is why the callers test the result of
    // Upgrade() first. Before the first run both times are equal and this gives 0.
    double Seconds() const { return std::chrono::duration<double>(tDone - tClick).count(); }
    Clock::time_point tClick{}, tDone{};
};

// The benchmark's switcher on a pseudo-terminal, a panel connected to it and an image loaded.
struct SUpgradeRig {
    // Members are destroyed in reverse order: the panel goes first, then the switcher whose
    // pseudo-terminal it has open, and the folder with the image file last.
    QTemporaryDir dir;
    Bytes image;
    CInstantSwitcher sw;
    CBenchPanel panel;
    // False after Fail: the benchmark ends.
    bool SetUp(benchmark::State& state) {
        // `image` keeps a copy of the bytes in the file, for comparison with what the switcher
        // receives.
        const QString path = WriteImage(dir, ImageSize(), &image);
        // The port number has to lead to the pseudo-terminal before the panel tries to connect to
        // it.
        panel.Publish(CBenchPanel::kCom, sw.SlavePath());
        if (!panel.Create()) {
            Fail(state, "no window");
            return false;
        }
        if (!panel.Connect()) {
            Fail(state, "could not connect to the switcher: " + panel.Situation());
            return false;
        }
        if (!panel.LoadFile(path)) {
            Fail(state, "could not load the image");
            return false;
        }
        return true;
    }
};

// Against the benchmark's own switcher: at once, or with both directions paced at a line rate.
void RunAgainstInstant(benchmark::State& state, int baud, bool awake = true,
                       bool bHeadless = false) {
    SUpgradeRig rig;
    if (!rig.SetUp(state))
        return;
    rig.panel.dlg->m_bTraceUnseen = bHeadless;
    Bytes& image = rig.image;
    CInstantSwitcher& sw = rig.sw;
    CBenchPanel& panel = rig.panel;
    // 0 means unpaced. The rate is set after SetUp, when the connection already stands, so it is
    // in force for all the measured upgrades.
    sw.nBaud = baud;
    sw.bKeepTimeAwake = awake;
    SUpgradeClock clock(panel);
    const int blocks = BlockCount(ImageSize());
    std::vector<double> secs, turnaround, panelMs, lateMs;
    // Discards the frames recorded while connecting, so that the first iteration evaluates only
    // its own upgrade.
    sw.TakeSeen();
    for (auto _ : state) {
        // The block counter runs on across iterations, hence the difference. Requiring the exact
        // number makes a run with repeated blocks fail instead of quietly entering the figures as
        // a slow one.
        const long before = sw.BlocksSeen();
        if (!panel.Upgrade(std::chrono::seconds(120)))
            return Fail(state, "the upgrade did not succeed: " + panel.Situation());
        if (sw.BlocksSeen() - before != blocks)
            return Fail(state, "unexpected number of blocks on the line");
        if (!ImageArrived(image, sw.Image()))
            return Fail(state, "the image did not arrive byte for byte");
        secs.push_back(clock.Seconds());
        // The benchmark is registered with manual time, so only click to success box counts; the
        // checks around it cost nothing in the result.
        state.SetIterationTime(clock.Seconds());
        // The time over the floor, parted: the panel's turnarounds (a block's acknowledgement
        // written to the next block's first read) and the switcher's own lateness on the line.
        const auto seen = sw.TakeSeen();
        double panelUs = 0, lateUs = 0;
        // Only two blocks in direct succession form a turnaround, so other commands on the line
        // are left out. A run of 98 blocks gives 97 values, and the first block's lateness is not
        // counted. With fewer than two frames the loop does not run.
        for (std::size_t k = 1; k < seen.size(); ++k)
            if (seen[k].frame[0] == kBlockStart0 && seen[k - 1].frame[0] == kBlockStart0) {
                turnaround.push_back(Micros(seen[k].firstReadAt - seen[k - 1].replyOut));
                panelUs += turnaround.back();
                // Lateness is the time from a block's first read to its reply, less the time the
                // bytes need on the wire. 8N2 takes 11 bits per byte, so 1029 + 13 bytes at 115200
                // baud need about 99497 us; a block answered after 100000 us was about 503 us
                // late. Unpaced there is no wire time, and the division would be by zero.
                if (baud > 0)
                    lateUs += Micros(seen[k].replyOut - seen[k].firstReadAt) -
                              (kBlockLength + kCommandLength) * 11.0e6 / baud;
            }
        // These two are totals per upgrade, whereas `turnaround` collects single values over all
        // iterations.
        panelMs.push_back(panelUs / 1000);
        lateMs.push_back(lateUs / 1000);
    }
    const double median = Median(secs);
    state.counters["turnaround_median_us"] = Median(turnaround);
    state.counters["turnaround_p99_us"] = Percentile(turnaround, 0.99);
    // Without a line rate there is no floor to compare with, so this branch reports its own
    // figures and returns. The whole time from click to box is divided by the blocks, including
    // what happens before the first and after the last: 0.049 s over 98 blocks is 0.5 ms.
    if (baud == 0) {
        const double perBlock = median / blocks * 1e3;
        state.counters["ms_per_block"] = perBlock;
        if (bHeadless) {
            Figure("upgrade_unpaced_block_headless",
                   "  the same without a screen (headless: no trace text)", perBlock, "ms",
                   "(information)", true);
            return;
        }
        // The limit stands twice, as text for the reader and as the condition for the verdict;
        // change both together.
        Figure("upgrade_unpaced_block", "Upgrade unpaced, software time per block", perBlock, "ms",
               "<= 1 ms", perBlock <= 1.0);
        Figure("upgrade_unpaced_turnaround",
               "Upgrade unpaced, block acknowledged to next block on the line, median",
               Median(turnaround) / 1000, "ms", "(information)", true);
        return;
    }
    const double floor = LineFloorSeconds(ImageSize());
    // 1.0 would be a line that never idles. With the 1 % allowance a floor of 10 s lets the median
    // reach 10.1 s.
    const double ratio = median / floor;
    state.counters["seconds"] = median;
    state.counters["over_floor"] = ratio;
    state.counters["panel_ms"] = Median(panelMs);
    state.counters["switcher_late_ms"] = Median(lateMs);
    const double mean = Mean(turnaround);
    // The asleep variant needs its own key, or its figures would share names with those of the run
    // that is held to the limit.
    const std::string key = awake ? "upgrade_paced" : "upgrade_paced_asleep";
    const std::string name =
        awake ? "Upgrade paced 115200 8N2 (both directions), over floor"
              : "The same, the switcher sleeping between frames (for comparison)";
    char limit[96];
    std::snprintf(limit, sizeof limit, "<= 1.01 x %.3f s floor", floor);
    // For the asleep variant the condition is true whatever the ratio, so it is reported but
    // cannot fail.
    Figure(key + "_line", name, ratio, "x", awake ? limit : "(information)",
           !awake || ratio <= 1.01);
    // Each number is a median of its own over the iterations, so the panel's and the switcher's
    // parts need not add up exactly to the total excess.
    char parts[160];
    std::snprintf(parts, sizeof parts, "%.1f of %.1f ms over; switcher late %.1f ms",
                  Median(panelMs), (median - floor) * 1000, Median(lateMs));
    Figure(key + "_panel", std::string("  of which the panel's turnarounds (") + parts + ")",
           Median(panelMs), "ms", "(information)", true);
    // The mean travels inside the unit text, which lets one figure show both: a value of 0.12 with
    // the unit "ms / 0.15 ms".
    char unit[32];
    std::snprintf(unit, sizeof unit, "ms / %.2f ms", mean / 1000);
    Figure(key + "_turnaround",
           "  turnaround, acknowledgement written to next block, median / mean",
           Median(turnaround) / 1000, unit, "(information)", true);
}

void BM_UpgradeUnpaced(benchmark::State& state) {
    RunAgainstInstant(state, 0);
}

// `awake` is spelled out with its default value only to reach the fourth parameter.
void BM_UpgradeUnpacedHeadless(benchmark::State& state) {
    RunAgainstInstant(state, 0, true, true);
}

void BM_UpgradePacedLine(benchmark::State& state) {
    RunAgainstInstant(state, kBaud);
}

void BM_UpgradePacedLineAsleep(benchmark::State& state) {
    RunAgainstInstant(state, kBaud, false);
}

// The paced upgrade, alternately without and with the traffic window open and the traffic log
// on, on one panel and one switcher, so that both see the same machine at the same time.
void BM_UpgradePacedLineTraffic(benchmark::State& state) {
    SUpgradeRig rig;
    if (!rig.SetUp(state))
        return;
    QTemporaryDir& dir = rig.dir;
    Bytes& image = rig.image;
    CInstantSwitcher& sw = rig.sw;
    CBenchPanel& panel = rig.panel;
    const QString logPath = dir.filePath("traffic.log");
    QString error;
    const int fd = OpenRegularFileForWriting(logPath, true, &error);
    if (fd < 0)
        return Fail(state, "no traffic log: " + error.toStdString());
    // Shared with the panel: the reference kept here lets the log be drained after SetLog(nullptr)
    // has detached it.
    auto log = std::make_shared<CLineWriter>(fd, logPath);
    sw.nBaud = kBaud;
    SUpgradeClock clock(panel);
    CTarvexDlg& dlg = *panel.dlg;
    std::vector<double> plain, traffic;
    for (auto _ : state) {
        // Each iteration starts with the plain run, so the traffic run must leave the panel as it
        // found it; otherwise the next plain run would carry the log and the window too.
        for (const bool bTraffic : {false, true}) {
            if (bTraffic) {
                dlg.m_traffic.SetLog(log);
                dlg.ShowTraffic();
            }
            if (!panel.Upgrade(std::chrono::seconds(120)))
                return Fail(state, "the upgrade did not succeed: " + panel.Situation());
            if (!ImageArrived(image, sw.Image()))
                return Fail(state, "the image did not arrive byte for byte");
            (bTraffic ? traffic : plain).push_back(clock.Seconds());
            // The time has been recorded by now, so detaching the log and hiding the window are
            // not measured.
            if (bTraffic) {
                dlg.m_traffic.Publish();
                dlg.m_traffic.SetLog(nullptr);
                dlg.m_pTrafficWindow->Widget()->hide();
            }
        }
        // The library sees only the traffic run's time; the plain runs appear through the counters
        // and figures below.
        state.SetIterationTime(traffic.back());
    }
    // Must precede the count: lines still waiting to be written would look like missing blocks.
    log->Drain();
    QFile written(logPath);
    const int blocks = BlockCount(ImageSize());
    // Shows that the log was really at work while its cost was measured. The count is a lower
    // bound over the traffic runs alone: five runs of 98 blocks need at least 490 matching
    // entries.
    if (!written.open(QIODevice::ReadOnly) ||
        written.readAll().count("  block ") < blocks * static_cast<int>(traffic.size()))
        return Fail(state, "the traffic log misses blocks");
    const double floor = LineFloorSeconds(ImageSize());
    const double withTraffic = Median(traffic), without = Median(plain);
    const double ratio = withTraffic / floor;
    // In percent: 9.77 s against 9.76 s gives about 0.1. It is negative when the traffic runs
    // happened to be faster, which passes as well.
    const double overPlain = (withTraffic / without - 1.0) * 100.0;
    state.counters["seconds"] = withTraffic;
    state.counters["seconds_without"] = without;
    state.counters["over_floor"] = ratio;
    state.counters["over_without_pct"] = overPlain;
    char limit[96];
    std::snprintf(limit, sizeof limit, "<= 1.01 x %.3f s floor", floor);
    Figure("upgrade_traffic_line",
           "Upgrade paced, traffic window open and traffic log on, over floor", ratio, "x", limit,
           ratio <= 1.01);
    char unit[48];
    std::snprintf(unit, sizeof unit, "%% (%.3f s / %.3f s)", withTraffic, without);
    Figure("upgrade_traffic_cost", "  the same over the run without them (medians, alternated)",
           overPlain, unit, "<= 0.2 %", overPlain <= 0.2);
}

#ifdef TARVEX_SIM_PATH
// Against tarvex-sim paced at 115200 baud.
void BM_UpgradePacedSim(benchmark::State& state) {
    QTemporaryDir dir;
    Bytes image;
    const QString path = WriteImage(dir, ImageSize(), &image);
    const QString imageOut = dir.filePath("received.bin");
    constexpr int kSimCom = 251;
    CBenchPanel panel; // its private runtime folder is where the simulator publishes
    // Declared after the panel, so on an early return the simulator is destroyed before the panel
    // and its runtime folder.
    CSimProcess sim;
    if (!sim.Start({"--com", QString::number(kSimCom), "--line-rate", QString::number(kBaud),
                    "--image-out", imageOut}))
        return Fail(state, "tarvex-sim did not start: " + sim.Log());
    if (!panel.Create() || !panel.Connect(kSimCom))
        return Fail(state, "could not connect to tarvex-sim");
    if (!panel.LoadFile(path))
        return Fail(state, "could not load the image");
    SUpgradeClock clock(panel);
    std::vector<double> secs;
    for (auto _ : state) {
        // The file's existence is the signal waited for below, so the previous run's file has to
        // go first.
        QFile::remove(imageOut);
        if (!panel.Upgrade(std::chrono::seconds(120)))
            return Fail(state, "the upgrade did not succeed: " + panel.Situation());
        // The simulator is a separate process and may write its file after the panel has shown the
        // success box. If no file can be read, `got` stays empty and the comparison fails the
        // benchmark.
        RunUntil([&] { return QFile::exists(imageOut); });
        QFile f(imageOut);
        f.open(QIODevice::ReadOnly);
        const QByteArray got = f.readAll();
        if (!ImageArrived(image, Bytes(got.begin(), got.end())))
            return Fail(state, "the image did not arrive byte for byte");
        secs.push_back(clock.Seconds());
        state.SetIterationTime(clock.Seconds());
        sim.log.clear();
    }
    // The panel lets go of the port while the other end still exists; only then is the simulator
    // stopped.
    panel.Disconnect();
    sim.Stop();
    const double median = Median(secs);
    const double ratio = median / LineFloorSeconds(ImageSize());
    state.counters["seconds"] = median;
    state.counters["over_floor"] = ratio;
    // tarvex-sim paces only what it sends: the blocks reach it at pty speed, so this ratio is
    // far below 1 and says nothing against the floor; it is printed for comparison only.
    Figure("upgrade_paced_sim",
           "Upgrade against tarvex-sim --line-rate 115200 (paces its replies only), over floor",
           ratio, "x", "(information)", true);
}
#endif

// The machine's own share of a turnaround: two plain threads on a pseudo-terminal, one writing
// 13 bytes after an idle pause, the other answering with 1029 at once. No panel code is involved;
// the figure shows how long the kernel and the scheduler take to carry a turnaround here, next to
// the panel's.
void BM_PtyRoundTrip(benchmark::State& state) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return Fail(state, "no pseudo-terminal");
    // A new pseudo-terminal works line by line and echoes. The 13 bytes contain no newline, so
    // without raw mode the answering thread would never get them.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    std::thread answer([slave] {
        // Built once before the loop, so that no round pays for the allocation.
        const std::vector<char> block(kBlockLength, 0x5A);
        char buf[64];
        for (;;) {
            pollfd p{slave, POLLIN, 0};
            // The order matters: read only once poll reports something, and look at buf[0] only
            // when at least one byte came. Five seconds of silence also end the thread, so it
            // cannot wait for ever.
            if (::poll(&p, 1, 5000) <= 0 || ::read(slave, buf, sizeof buf) <= 0 || buf[0] == 'q')
                return;
            if (::write(slave, block.data(), block.size()) < 0)
                return;
        }
    });
    const int rounds = g_tiny ? 5 : 200;
    std::vector<double> us;
    char buf[4096];
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            // Far below the answering thread's 5 s limit, yet long enough for it to be back in
            // poll, so that a round includes waking it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const char ack[kCommandLength] = {'a'};
            const auto t0 = Clock::now();
            if (::write(master, ack, sizeof ack) < 0)
                break;
            std::size_t got = 0;
            // The block may come in several pieces, for example 512 and 517 bytes; the round ends
            // when all 1029 are there.
            while (got < kBlockLength) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0)
                    break;
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            us.push_back(Micros(Clock::now() - t0));
        }
    }
    // Acknowledgements start with 'a', so 'q' is unmistakable as the end. The descriptors are
    // closed only after the join, because the thread uses `slave` until it returns.
    const char quit = 'q';
    [[maybe_unused]] const ssize_t n = ::write(master, &quit, 1);
    answer.join();
    ::close(master);
    ::close(slave);
    // Both are reported because a few late wake-ups move only the mean: four rounds of 50 us and
    // one of 550 us have a median of 50 and a mean of 150.
    const double mean = Mean(us);
    state.counters["median_us"] = Median(us);
    state.counters["mean_us"] = mean;
    state.counters["p90_us"] = Percentile(us, 0.9);
    Figure("pty_round_trip", "Bare pseudo-terminal turnaround (no panel code), median",
           Median(us) / 1000, "ms", "(information: the machine)", true);
    Figure("pty_round_trip_mean", "Bare pseudo-terminal turnaround (no panel code), mean",
           mean / 1000, "ms", "(information: the machine)", true);
}

// Reads g_tiny for the iteration counts, so it must run after that flag has its final value.
// UseManualTime belongs with the benchmarks that call SetIterationTime; the bare round trip keeps
// its own times and does without.
void Register() {
    benchmark::RegisterBenchmark("BM_UpgradeUnpaced", BM_UpgradeUnpaced)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 1 : 10);
    benchmark::RegisterBenchmark("BM_UpgradeUnpacedHeadless", BM_UpgradeUnpacedHeadless)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 1 : 10);
    benchmark::RegisterBenchmark("BM_PtyRoundTrip", BM_PtyRoundTrip)->Iterations(1);
    benchmark::RegisterBenchmark("BM_UpgradePacedLine", BM_UpgradePacedLine)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 1 : 5);
    benchmark::RegisterBenchmark("BM_UpgradePacedLineAsleep", BM_UpgradePacedLineAsleep)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 1 : 5);
    // Every iteration holds two upgrades, so five iterations run ten.
    benchmark::RegisterBenchmark("BM_UpgradePacedLineTraffic", BM_UpgradePacedLineTraffic)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 1 : 5);
#ifdef TARVEX_SIM_PATH
    benchmark::RegisterBenchmark("BM_UpgradePacedSim", BM_UpgradePacedSim)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 1 : 3);
#endif
}

} // namespace

// Register is handed over, not called here, which leaves Main to choose the moment.
int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
