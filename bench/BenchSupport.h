// What the benchmark programs share: a main with a QApplication, a switcher that answers at once
// on a pseudo-terminal, a shown panel on fake boxes, waiting without sleeping, process figures,
// and the figure lines that bench/run turns into its table.
#pragma once

#include "app/TarvexDlg.h"
#include "platform/Hosts.h"
#include "sim/Switcher.h"
#include "tests/support/FakeHosts.h"
#include "tests/support/Frames.h"
#include "tests/support/ProcessStats.h"
#include "tests/support/Pty.h"

#include <benchmark/benchmark.h>

#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Blocks of a transfer: block 0 is never the final one; the final one is the first whose
// offset + 1024 reaches the end of the file.
int BlockCount(int size);
// Seconds that the blocks and their acknowledgements take on the line itself at `baud`.
double LineFloorSeconds(int size, int baud = 115200);

// --tiny: CTest's run, once, with small inputs, so that the programs cannot rot.
extern bool g_tiny;

// Marks the run as failed (main then exits 1) and skips the benchmark with the message.
void Fail(benchmark::State& state, const std::string& why);

// QApplication on the offscreen platform, strips --tiny, then registers the program's benchmarks
// (their sizes depend on --tiny) and runs them.
int Main(int argc, char** argv, void (*registerBenchmarks)());

// One row of bench/run's table: appended to $TARVEX_FIGURES when set, and printed.
// `limit` is the target or baseline as text; `ok` whether the figure is within it.
void Figure(const std::string& key, const std::string& what, double value, const std::string& unit,
            const std::string& limit, bool ok);

double Median(std::vector<double> v);
double Mean(const std::vector<double>& v); // 0 when empty
double Percentile(std::vector<double> v, double p);
double Micros(Clock::duration d);

// Runs the event loop until pred holds (tested whenever the loop has handled all that was queued)
// or the deadline passes; never sleeps between tests.
bool RunUntil(const std::function<bool()>& pred,
              std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// A switcher that answers every frame at once, in its own thread, on the master side of a
// pseudo-terminal. The answers are tarvex-sim's (CSwitcher); the timing is this class's own.
class CInstantSwitcher {
public:
    CInstantSwitcher();
    ~CInstantSwitcher();
    CInstantSwitcher(const CInstantSwitcher&) = delete;
    CInstantSwitcher& operator=(const CInstantSwitcher&) = delete;

    QString SlavePath() const { return m_pty.SlavePath(); }

    struct SFrameSeen {
        Bytes frame;
        Clock::time_point lastByteIn; // its last byte read from the line (as the line model has it)
        Clock::time_point firstReadAt; // when the read that brought its first byte returned
        Clock::time_point readAt;      // when the read that completed it returned
        Clock::time_point replyOut;    // the answer's last byte written (epoch when none)
    };
    // Copies of the frames seen since the last call.
    std::vector<SFrameSeen> TakeSeen();
    long FramesSeen() const { return m_nSeen.load(); }
    long BlocksSeen() const { return m_nBlocks.load(); }
    // The image assembled from the blocks of the last upgrade (up to the final block).
    Bytes Image() const;

    // Display mode reported, whatever was sent: 2 makes the longest chain.
    std::atomic<int> nMode{2};
    // Line rate to model, 11 bits a byte; 0 answers at once. A frame counts as received when its
    // last byte would have crossed a real line, and its answer is written when the answer's last
    // byte would have: the panel acts on whole frames only, so this is what it would see.
    std::atomic<int> nBaud{0};
    // How the line's time is kept. Awake, the thread spins through each frame's line time, as a
    // UART keeps time on its own clock. Asleep, it sleeps until the last 200 us; then its own
    // late wake-ups are charged to the line, and the machine's CPUs may idle between frames.
    std::atomic<bool> bKeepTimeAwake{true};

private:
    void Run();
    Bytes Answer(const Bytes& frame);

    CPty m_pty;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_bStop{false};
    std::atomic<long> m_nSeen{0};
    std::atomic<long> m_nBlocks{0};
    mutable std::mutex m_mutex;
    std::vector<SFrameSeen> m_seen;
    CSwitcher m_switcher; // under m_mutex
    Clock::time_point m_lineInFree{}, m_lineOutFree{};
    std::thread m_thread;
};

// A shown main window on fake message boxes and a fake file dialog, with the device `device`
// published as virtual port COM<nCom> in a private runtime folder.
class CBenchPanel {
public:
    // realTimers: Qt's timers (the port-list refresh runs); otherwise fake ones that never fire.
    explicit CBenchPanel(bool bRealTimers = false);
    ~CBenchPanel();

    static constexpr int kCom = 250;

    void Publish(int nCom, const QString& device) { m_ports.Publish(nCom, device); }
    bool Create();
    // Selects COM<nCom>, clicks Connect and waits until the device line is shown.
    bool Connect(int nCom = kCom, std::chrono::milliseconds deadline = std::chrono::seconds(5));
    bool Disconnect();
    // Loads a firmware file through the open-file dialog.
    bool LoadFile(const QString& path);
    // Clicks Upgrade and waits for "Update successful!" and the factory reset that follows.
    bool Upgrade(std::chrono::milliseconds deadline);
    bool DeviceLineShown();
    bool SawBox(const QString& text) const;
    // The boxes shown so far and the gate, for failure messages.
    std::string Situation() const;

    CVirtualPorts m_ports; // before the window: it sets the runtime folder
    std::shared_ptr<CFakeTimerHost> timers;
    std::shared_ptr<CFakeMessageBoxHost> boxes = std::make_shared<CFakeMessageBoxHost>();
    std::shared_ptr<CFakeFileDialogHost> files = std::make_shared<CFakeFileDialogHost>();
    std::unique_ptr<CTarvexDlg> dlg;
};

// Writes `size` bytes of a fixed pseudo-random image into `dir`; returns its path.
QString WriteImage(const QTemporaryDir& dir, int size, Bytes* pContent = nullptr);

} // namespace bench
