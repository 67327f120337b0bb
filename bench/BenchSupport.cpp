/*
 * Carries the benchmarks from start to exit code: it sets up Qt and the benchmark library, works
 * out and prints figures, and supplies both ends of a measured line. At one end a thread plays the
 * switcher on a pseudo-terminal: it cuts frames from what it reads, feeds them to a model and
 * writes the replies, at the pace of a baud rate if one is set. At the other end the dialog is
 * clicked like a user would, and conditions are awaited in the event loop. The model and the
 * record of frames are shared with the thread under one mutex.
 */
#include "bench/BenchSupport.h"

#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace bench {

bool g_tiny = false;
// Set by Fail and never cleared, so a single failed benchmark makes Main return 1 whatever runs
// after it.
static bool s_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
    s_failed = true;
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

int Main(int argc, char** argv, void (*registerBenchmarks)()) {
    // A platform chosen in the environment is respected; offscreen is just the default, so that
    // the benchmarks run without a display.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Taken out of the list here, because neither Qt nor the benchmark library knows this
        // option.
        if (std::strcmp(argv[i], "--tiny") == 0)
            g_tiny = true;
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    // QApplication removes its own options from args and lowers n, so the library sees what is
    // left. It keeps references to both, which is why they are declared before it.
    QApplication app(n, args.data());
    registerBenchmarks();
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return s_failed ? 1 : 0;
}

// Prints one tab-separated line and, when TARVEX_FIGURES names a file, appends the same line
// there, so that several runs collect in one file. The value keeps four significant digits:
// 1234.56 becomes 1235.
void Figure(const std::string& key, const std::string& what, double value, const std::string& unit,
            const std::string& limit, bool ok) {
    char line[512];
    std::snprintf(line, sizeof line, "%s\t%s\t%.4g\t%s\t%s\t%s\n", key.c_str(), what.c_str(), value,
                  unit.c_str(), limit.c_str(), ok ? "ok" : "MISSED");
    std::fputs(line, stdout);
    if (const char* path = std::getenv("TARVEX_FIGURES")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fputs(line, f);
            std::fclose(f);
        }
    }
}

// Interpolates between the two nearest sorted values; p goes from 0 to 1. For 10, 20, 30, 40 and p
// = 0.5 the position is 1.5, so the result is 20 + 0.5 * 10 = 25. An empty list gives NAN, and p =
// 1 gives the last value. Sorting works on the copy passed in.
double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double pos = p * static_cast<double>(v.size() - 1);
    const auto i = static_cast<std::size_t>(pos);
    if (i + 1 >= v.size())
        return v.back();
    return v[i] + (pos - static_cast<double>(i)) * (v[i + 1] - v[i]);
}

double Median(std::vector<double> v) {
    return Percentile(std::move(v), 0.5);
}

double Mean(const std::vector<double>& v) {
    // Unlike Percentile, an empty list gives 0 here.
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Runs the event loop until pred holds or the deadline passes. pred is called many times, so it
// should be cheap and change nothing.
bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
    if (pred())
        return true;
    QEventLoop loop;
    // Tested each time the loop has handled what was queued and is about to block: never in the
    // middle of a handler, and no wake-ups of our own.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    auto c = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
        if (pred())
            loop.quit();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
    watchdog.start(static_cast<int>(deadline.count()));
    // Conditions that another thread makes true need a wake-up.
    QTimer poll;
    // Not single-shot: every 5 ms it wakes the loop, which then tests pred again before it blocks.
    poll.start(5);
    loop.exec();
    QObject::disconnect(c);
    // Asked once more rather than remembered, so a condition that came true just as the watchdog
    // fired still counts.
    return pred();
}

// ---- CInstantSwitcher ----------------------------------------------------------------------

CInstantSwitcher::CInstantSwitcher() {
    // Without the pipe both ends are -1: poll skips a negative descriptor, and Run notices m_bStop
    // when its 1000 ms wait is over.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    // Started last, so that the wake pipe is in place before Run looks at it.
    m_thread = std::thread([this] { Run(); });
}

CInstantSwitcher::~CInstantSwitcher() {
    // The flag is set before the wake-up byte, and the descriptors are closed after the join,
    // since Run polls one of them until it returns.
    m_bStop = true;
    if (m_wake[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake[1], &c, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

std::vector<CInstantSwitcher::SFrameSeen> CInstantSwitcher::TakeSeen() {
    std::lock_guard<std::mutex> lk(m_mutex);
    std::vector<SFrameSeen> out;
    // Swapping hands each record out once and keeps the lock short.
    out.swap(m_seen);
    return out;
}

Bytes CInstantSwitcher::Image() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_switcher.Image();
}

static void WriteAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            // A full buffer or an interrupted call is not an error: wait up to 10 ms for room,
            // then try the rest again. Other errors drop what remains.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

// Waits until t. Asleep, the last stretch is still waited out awake, so that the scheduler's
// usual late wake-up is not charged to the line.
static void WaitUntil(Clock::time_point t, bool awake) {
    constexpr auto kAwakeStretch = std::chrono::microseconds(200);
    // Sleeps to 200 µs before t and spins from there; with awake set it spins the whole way.
    if (!awake && Clock::now() < t - kAwakeStretch)
        std::this_thread::sleep_until(t - kAwakeStretch);
    while (Clock::now() < t) {
    }
}

void CInstantSwitcher::Run() {
    const int fd = m_pty.MasterFd();
    Bytes buf;
    BYTE chunk[4096];
    Clock::time_point headReadAt{};
    while (!m_bStop) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, 1000) < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        if ((p[0].revents & POLLIN) == 0) {
            if (p[0].revents & (POLLERR | POLLNVAL))
                return;
            continue;
        }
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        Clock::time_point in = Clock::now();
        const Clock::time_point readAt = in;
        if (n <= 0)
            continue;
        // With nothing left over from earlier reads, the next frame's first byte comes from this
        // one.
        if (buf.empty())
            headReadAt = readAt;
        if (const int baud = nBaud.load(); baud > 0) {
            // The bytes of this read have all arrived when the last of them has crossed the line.
            const auto byte = std::chrono::nanoseconds(11'000'000'000LL / baud);
            // A byte takes eleven bit times, about 95.5 µs at 115200 baud. Counting from the later
            // of now and the end of the previous bytes makes bursts queue up as they would on a
            // real line.
            m_lineInFree = std::max(in, m_lineInFree) + byte * n;
            in = m_lineInFree;
            WaitUntil(in, bKeepTimeAwake.load());
        }
        buf.insert(buf.end(), chunk, chunk + n);
        // Cut frames: A5 5B starts a command, FE EF a firmware block; anything else is dropped.
        for (;;) {
            std::size_t start = 0;
            // Stops one byte short of the end, so a last byte that may begin a start pair is kept:
            // from 00 A5 only the 00 is dropped, and a 5B in the next read completes the pair.
            while (start + 1 < buf.size() &&
                   !((buf[start] == kCmdStart0 && buf[start + 1] == kCmdStart1) ||
                     (buf[start] == kBlockStart0 && buf[start + 1] == kBlockStart1)))
                ++start;
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
            if (buf.size() < 2)
                break;
            // Each kind of frame has a fixed length, so the first byte settles how much to wait
            // for.
            const std::size_t len = buf[0] == kBlockStart0 ? kBlockLength : kCommandLength;
            if (buf.size() < len)
                break;
            Bytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
            SFrameSeen seen;
            seen.lastByteIn = in;
            seen.readAt = readAt;
            seen.firstReadAt = headReadAt;
            // Whatever follows the frame just cut arrived with the latest read.
            headReadAt = readAt;
            Bytes answer = Answer(frame);
            if (!answer.empty()) {
                if (const int baud = nBaud.load(); baud > 0) {
                    const auto byte = std::chrono::nanoseconds(11'000'000'000LL / baud);
                    // Replies have their own busy time, separate from the incoming bytes, so the
                    // two directions can overlap as on a full-duplex line.
                    const auto start = std::max(in, m_lineOutFree);
                    m_lineOutFree = start + byte * static_cast<long>(answer.size());
                    WaitUntil(m_lineOutFree, bKeepTimeAwake.load());
                }
                WriteAll(fd, answer);
                seen.replyOut = Clock::now();
            }
            if (frame.size() > kCommandLength)
                frame.resize(kCommandLength); // the block's head is enough for the record
            seen.frame = std::move(frame);
            // Locked for the record alone. Answer takes the same mutex itself, and holding it
            // through the waits above would stall TakeSeen and Image.
            std::lock_guard<std::mutex> lk(m_mutex);
            m_seen.push_back(std::move(seen));
            ++m_nSeen;
        }
    }
}

Bytes CInstantSwitcher::Answer(const Bytes& f) {
    Bytes answer;
    std::lock_guard<std::mutex> lk(m_mutex);
    m_switcher.state.mode = static_cast<std::uint8_t>(nMode.load());
    // The callback refers to this call's local variable, so it has to be set anew before each
    // Feed. Should Feed reply more than once, the last reply is the one returned.
    m_switcher.onReply = [&answer](SReply r) { answer = std::move(r.bytes); };
    m_switcher.Feed(f.data(), f.size());
    if (f.size() == kBlockLength)
        ++m_nBlocks;
    return answer;
}

// ---- CBenchPanel ---------------------------------------------------------------------------

CBenchPanel::CBenchPanel(bool bRealTimers) {
    if (!bRealTimers)
        timers = std::make_shared<CFakeTimerHost>();
}

CBenchPanel::~CBenchPanel() {
    // The dialog goes first, while the timer, box and file hosts it was given are still held here.
    dlg.reset();
}

bool CBenchPanel::Create() {
    dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{timers, boxes, files});
    if (!dlg->Create())
        return false;
    dlg->ShowWindow();
    // The first exposure paints the whole window and loads what painting needs on first use
    // (glyphs, image plugins): tens of milliseconds that no click can meet, since nobody clicks
    // in a window before it is shown. Measurements start after it.
    const QWindow* window = dlg->Window()->windowHandle();
    RunUntil([window] { return window != nullptr && window->isExposed(); });
    return true;
}

static void ClickControl(CTarvexDlg& dlg, int id) {
    QWidget* w = dlg.ControlWidget(id);
    if (w != nullptr)
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

bool CBenchPanel::DeviceLineShown() {
    return !dlg->GetDlgItemText(IDC_DEVICE_LINE).isEmpty();
}

bool CBenchPanel::SawBox(const QString& text) const {
    for (const auto& b : boxes->shown)
        if (b.text == text)
            return true;
    return false;
}

std::string CBenchPanel::Situation() const {
    std::string out = "gate " + std::to_string(g_bReady) + ", port open " +
                      std::to_string(g_bPortOpen) + ", boxes:";
    for (const auto& b : boxes->shown)
        out += " \"" + b.text.toStdString() + "\"";
    return out;
}

bool CBenchPanel::Connect(int nCom, std::chrono::milliseconds deadline) {
    RefreshPortList(*dlg);
    CComboBox list = dlg->Combo(IDC_PORT_LIST);
    const int index = list.FindStringExact(-1, QString("COM%1").arg(nCom));
    if (index < 0)
        return false;
    list.SetCurSel(index);
    // Cleared before the click, so that a text found afterwards must come from this connection and
    // not an earlier one.
    dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
    ClickControl(*dlg, IDC_CONNECT);
    // The port has to be open as soon as the click returns; the wait is for the device's answer.
    return g_bPortOpen != 0 && RunUntil([this] { return DeviceLineShown(); }, deadline);
}

bool CBenchPanel::Disconnect() {
    if (g_bPortOpen == 0)
        return true;
    ClickControl(*dlg, IDC_CONNECT);
    return g_bPortOpen == 0;
}

bool CBenchPanel::LoadFile(const QString& path) {
    files->answer = path;
    ClickControl(*dlg, IDC_OPEN_FILE);
    return dlg->GetDlgItemText(IDC_FILE_PATH) == path;
}

bool CBenchPanel::Upgrade(std::chrono::milliseconds deadline) {
    // Old boxes and the old device line would satisfy the condition below at once, so both are
    // cleared before the click.
    boxes->shown.clear();
    dlg->SetDlgItemText(IDC_DEVICE_LINE, QString());
    ClickControl(*dlg, IDC_UPGRADE);
    // Done when the success box was shown, the version line read again and the factory reset
    // that follows it acknowledged.
    return RunUntil(
        [this] {
            // With real timers there is no fake host to ask about timer 5007, so that part counts
            // as met.
            return SawBox("Update successful!") && DeviceLineShown() &&
                   (!timers || !timers->IsRunning(5007)) && g_bReady != 0;
        },
        deadline);
}

QString WriteImage(const QTemporaryDir& dir, int size, Bytes* pContent) {
    Bytes data(static_cast<std::size_t>(size));
    // A fixed seed makes the content repeatable: the same size gives the same bytes in every run.
    // The top eight bits of each 32-bit state become one byte.
    std::uint32_t x = 0x12345678u;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<BYTE>(x >> 24);
    }
    const QString path = dir.filePath(QString("image-%1.bin").arg(size));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
    if (pContent)
        *pContent = std::move(data);
    return path;
}

// Counts blocks of 1024 bytes, with 2 as the least: 2048 bytes give 2, 2049 give 3.
int BlockCount(int size) {
    int k = 1;
    while (k * 1024 + 1024 < size)
        ++k;
    return k + 1;
}

double LineFloorSeconds(int size, int baud) {
    // Each block is charged with one command-length reply, at eleven bit times a byte and nothing
    // overlapping; at 9600 baud a byte takes about 1.15 ms.
    return BlockCount(size) * static_cast<double>(kBlockLength + kCommandLength) * 11.0 / baud;
}

} // namespace bench
