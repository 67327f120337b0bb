// The control port's latencies and its cost during an upgrade, against the benchmark's instant
// switcher on a pseudo-terminal. The clients are plain sockets on 127.0.0.1 read by a thread of
// their own, so that reading them costs the window's thread nothing a real client would not.
#include "bench/BenchSupport.h"

#include "protocol/DlgProtocolState.h"
#include "remote/CommandEngine.h"
#include "remote/ControlServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

using namespace bench;

namespace {

constexpr int kBaud = 115200;

int ImageSize() {
    return g_tiny ? 3000 : 100000;
}

// A client: lines sent from the caller's thread, lines received timed by its own reader thread.
class CRawClient {
public:
    explicit CRawClient(quint16 port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::pipe2(m_wake, O_CLOEXEC);
        m_thread = std::thread([this] { Read(); });
    }
    ~CRawClient() {
        (void)!::write(m_wake[1], "x", 1);
        m_thread.join();
        ::close(m_fd);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    void Send(const std::string& line) { (void)!::send(m_fd, line.data(), line.size(), 0); }
    struct SLine {
        std::string text;
        Clock::time_point at;
    };
    std::vector<SLine> Take() {
        std::lock_guard<std::mutex> l(m_mutex);
        return std::exchange(m_lines, {});
    }
    long Count() const { return m_nLines.load(); }
    bool bConnected = false;

private:
    void Read() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents)
                return;
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            const Clock::time_point at = Clock::now();
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t lf;
            while ((lf = buf.find('\n')) != std::string::npos) {
                {
                    std::lock_guard<std::mutex> l(m_mutex);
                    m_lines.push_back({buf.substr(0, lf), at});
                }
                ++m_nLines;
                buf.erase(0, lf + 1);
            }
        }
    }
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<SLine> m_lines;
    std::atomic<long> m_nLines{0};
};

struct SSetup {
    CInstantSwitcher sw;
    CBenchPanel panel;
    bool Start(benchmark::State& state, const STokenHash& token = {}) {
        panel.Publish(CBenchPanel::kCom, sw.SlavePath());
        if (!panel.Create() || !panel.Connect()) {
            Fail(state, "could not connect to the switcher");
            return false;
        }
        QString error;
        if (!panel.dlg->StartControlPort(QStringLiteral("127.0.0.1:0"), token.salt, token.hash,
                                         &error)) {
            Fail(state, "no control port: " + error.toStdString());
            return false;
        }
        return true;
    }
    quint16 Port() const { return panel.dlg->m_pControlServer->Port(); }
};

// `input 1` and `input 2` in turn from one client while another watches. Line to wire: from the
// line sent to the frame's last byte read by the switcher. Acknowledgement to OK and to EVENT:
// from the acknowledgement's last byte written to the reply line read by each client.
void BM_LineToWireAndReplies(benchmark::State& state) {
    SSetup s;
    if (!s.Start(state))
        return;
    // A client may send 50 commands a second; the commands come from a fresh client every 40.
    auto commanderOwner = std::make_unique<CRawClient>(s.Port());
    CRawClient watcher(s.Port());
    if (!commanderOwner->bConnected || !watcher.bConnected)
        return Fail(state, "no client connection");
    int sentByThisOne = 0;
    watcher.Send("watch on\n");
    if (!RunUntil([&] { return watcher.Count() >= 1; }))
        return Fail(state, "watch on was not answered");
    watcher.Take();
    s.sw.TakeSeen();

    std::vector<double> toWire, toOk, toEvent;
    int input = 1;
    for (auto _ : state) {
        input = input == 1 ? 2 : 1;
        if (++sentByThisOne > 40) {
            commanderOwner.reset();
            commanderOwner = std::make_unique<CRawClient>(s.Port());
            sentByThisOne = 1;
        }
        CRawClient& commander = *commanderOwner;
        const long okBefore = commander.Count(), evBefore = watcher.Count();
        const Clock::time_point t0 = Clock::now();
        commander.Send("input " + std::to_string(input) + "\n");
        if (!RunUntil([&] {
                return commander.Count() > okBefore && watcher.Count() > evBefore &&
                       g_bReady != 0 && s.sw.FramesSeen() > 0;
            }))
            return Fail(state, "no OK or no EVENT");
        const auto seen = s.sw.TakeSeen();
        const auto ok = commander.Take(), ev = watcher.Take();
        if (seen.size() != 1 || ok.size() != 1 || ok[0].text != "OK" || ev.size() != 1 ||
            ev[0].text != "EVENT {\"input\":" + std::to_string(input) + "}")
            return Fail(state, "unexpected traffic: " + std::to_string(seen.size()) + " frames, " +
                                   std::to_string(ok.size()) + " replies (" +
                                   (ok.empty() ? "" : ok[0].text) + "), " +
                                   std::to_string(ev.size()) + " events (" +
                                   (ev.empty() ? "" : ev[0].text) + ")");
        toWire.push_back(Micros(seen[0].lastByteIn - t0));
        toOk.push_back(Micros(ok[0].at - seen[0].replyOut));
        toEvent.push_back(Micros(ev[0].at - seen[0].replyOut));
        state.SetIterationTime(Micros(ev[0].at - t0) * 1e-6);
    }
    const double wire = Median(toWire), ok = Median(toOk), event = Median(toEvent);
    state.counters["wire_median_us"] = wire;
    state.counters["ok_median_us"] = ok;
    state.counters["event_median_us"] = event;
    Figure("remote_line_wire_median", "Control port line to wire, median", wire / 1000, "ms",
           "<= 1 ms", wire <= 1000);
    Figure("remote_ack_ok_median", "Acknowledgement to OK, median", ok / 1000, "ms", "<= 1 ms",
           ok <= 1000);
    Figure("remote_ack_event_median", "Acknowledgement to watch EVENT, median", event / 1000, "ms",
           "<= 1 ms", event <= 1000);
    Figure("remote_line_wire_p99", "Control port line to wire, 99th percentile",
           Percentile(toWire, 0.99) / 1000, "ms", "(information)", true);
}

// A client that watches and sends `input 1` / `input 2` back to back, as show-control software
// does: from its OK read to its own EVENT read. The two are separate small writes.
void BM_OwnEventAfterOk(benchmark::State& state) {
    SSetup s;
    if (!s.Start(state))
        return;
    std::unique_ptr<CRawClient> client;
    int sentByThisOne = 0;
    std::vector<double> gaps;
    int input = 1;
    for (auto _ : state) {
        // 50 lines a second at most: a fresh client every 40 commands.
        if (!client || ++sentByThisOne > 40) {
            client.reset();
            client = std::make_unique<CRawClient>(s.Port());
            client->Send("watch on\n");
            if (!client->bConnected || !RunUntil([&] { return client->Count() >= 1; }) ||
                client->Take()[0].text != "OK")
                return Fail(state, "watch on was not answered");
            sentByThisOne = 2;
        }
        input = input == 1 ? 2 : 1;
        const long before = client->Count();
        client->Send("input " + std::to_string(input) + "\n");
        if (!RunUntil([&] { return client->Count() >= before + 2 && g_bReady != 0; }))
            return Fail(state, "no OK or no EVENT");
        const auto got = client->Take();
        if (got.size() != 2 || got[0].text != "OK" ||
            got[1].text != "EVENT {\"input\":" + std::to_string(input) + "}")
            return Fail(state, "unexpected traffic: " + (got.empty() ? "" : got[0].text));
        gaps.push_back(Micros(got[1].at - got[0].at));
        state.SetIterationTime(Micros(got[1].at - got[0].at) * 1e-6);
        s.sw.TakeSeen();
    }
    const double gap = Median(gaps);
    state.counters["ok_to_event_median_us"] = gap;
    Figure("remote_own_event_after_ok", "A watching client's OK to its own EVENT, median",
           gap / 1000, "ms", "<= 2 ms", gap <= 2000);
}

// A stranger on a port with a token sends blank lines as fast as it can, connecting again each
// time it is closed, and never reads. Meanwhile another client's `input 1` / `input 2`: from the
// line sent to its OK read.
void BM_RoundTripDuringABlankFlood(benchmark::State& state) {
    const STokenHash token = STokenHash::Make("bench");
    SSetup s;
    if (!s.Start(state, token))
        return;
    std::atomic<bool> bStop{false};
    std::atomic<long> nFloodBytes{0}, nFloodConnections{0};
    std::thread flooder([&] {
        const std::string blanks(64 * 1024, '\n');
        while (!bStop) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(s.Port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const timeval patience{0, 100000}; // so that a stop is seen
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                ++nFloodConnections;
                while (!bStop) {
                    const ssize_t n = ::send(fd, blanks.data(), blanks.size(), MSG_NOSIGNAL);
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        break;
                    nFloodBytes += n > 0 ? n : 0;
                }
            }
            ::close(fd);
        }
    });
    struct SJoin {
        std::atomic<bool>& bStop;
        std::thread& t;
        ~SJoin() {
            bStop = true;
            t.join();
        }
    } join{bStop, flooder};

    std::unique_ptr<CRawClient> client;
    int sentByThisOne = 0;
    std::vector<double> trips;
    int input = 1;
    // What the window's thread (this one) spends meanwhile, most of it on the stranger.
    auto cpuMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    const double cpu0 = cpuMs();
    const Clock::time_point wall0 = Clock::now();
    for (auto _ : state) {
        // 50 lines a second at most: a fresh client every 40 commands.
        if (!client || ++sentByThisOne > 40) {
            client.reset();
            client = std::make_unique<CRawClient>(s.Port());
            client->Send("auth bench\n");
            if (!client->bConnected || !RunUntil([&] { return client->Count() >= 1; }) ||
                client->Take()[0].text != "OK")
                return Fail(state, "the client could not authenticate");
            sentByThisOne = 1;
        }
        input = input == 1 ? 2 : 1;
        const long before = client->Count();
        const Clock::time_point t0 = Clock::now();
        client->Send("input " + std::to_string(input) + "\n");
        if (!RunUntil([&] { return client->Count() > before && g_bReady != 0; }))
            return Fail(state, "no reply during the flood");
        const auto got = client->Take();
        if (got.size() != 1 || got[0].text != "OK")
            return Fail(state, "unexpected reply: " + (got.empty() ? "" : got[0].text));
        trips.push_back(Micros(got[0].at - t0));
        state.SetIterationTime(Micros(got[0].at - t0) * 1e-6);
        s.sw.TakeSeen();
    }
    const double trip = Median(trips);
    const double cpu = cpuMs() - cpu0;
    const double wallMs = Micros(Clock::now() - wall0) / 1000;
    state.counters["trip_median_us"] = trip;
    state.counters["window_thread_busy"] = cpu / wallMs;
    state.counters["flood_MiB"] = static_cast<double>(nFloodBytes.load()) / (1 << 20);
    state.counters["flood_connections"] = static_cast<double>(nFloodConnections.load());
    Figure("remote_trip_during_blank_flood",
           "Control port round trip while a stranger floods blank lines, median", trip / 1000, "ms",
           "<= 2 ms", trip <= 2000);
}

// A paced upgrade (115200 8N2 both ways) while eight clients watch its progress.
void BM_UpgradeWatchedByEight(benchmark::State& state) {
    SSetup s;
    if (!s.Start(state))
        return;
    QTemporaryDir dir;
    const QString path = WriteImage(dir, ImageSize());
    if (!s.panel.LoadFile(path))
        return Fail(state, "could not load the image");
    std::vector<std::unique_ptr<CRawClient>> watchers;
    for (int i = 0; i < CControlServer::kMaxClients; ++i) {
        watchers.push_back(std::make_unique<CRawClient>(s.Port()));
        watchers.back()->Send("watch on\n");
    }
    if (!RunUntil([&] {
            return std::all_of(watchers.begin(), watchers.end(),
                               [](const auto& w) { return w->Count() >= 1; });
        }))
        return Fail(state, "the watchers were not answered");
    s.sw.nBaud = kBaud;
    Clock::time_point tClick{}, tDone{};
    s.panel.dlg->m_routeObserver = [&](const SRoute&, const SMsg& m) {
        if (m.message == WM_COMMAND && m.code == BN_CLICKED && m.id == IDC_UPGRADE)
            tClick = Clock::now();
    };
    s.panel.boxes->onShow = [&](const SShownBox& b) {
        if (b.text == "Update successful!")
            tDone = Clock::now();
        return IDOK;
    };
    std::vector<double> secs;
    long events = 0;
    for (auto _ : state) {
        for (auto& w : watchers)
            w->Take();
        if (!s.panel.Upgrade(std::chrono::seconds(120)))
            return Fail(state, "the upgrade did not succeed: " + s.panel.Situation());
        const double sec = std::chrono::duration<double>(tDone - tClick).count();
        secs.push_back(sec);
        state.SetIterationTime(sec);
        RunUntil([] { return false; }, std::chrono::milliseconds(50)); // the last events
        for (auto& w : watchers)
            for (const auto& l : w->Take())
                events += l.text.find("\"upgrade\"") != std::string::npos;
    }
    const double floor = LineFloorSeconds(ImageSize());
    const double ratio = Median(secs) / floor;
    state.counters["over_floor"] = ratio;
    state.counters["upgrade_events_per_watcher"] =
        static_cast<double>(events) / static_cast<double>(watchers.size() * secs.size());
    char limit[96];
    std::snprintf(limit, sizeof limit, "<= 1.01 x %.3f s floor", floor);
    Figure("remote_upgrade_watched", "Upgrade paced, 8 clients watching, over floor", ratio, "x",
           limit, ratio <= 1.01);
}

// A preset of all twelve values recalled against the instant switcher, every value different from
// the one in force, timed from the line sent to its OK read; against twelve round trips of a single
// command (`input 1` / `input 2`, line to OK) measured the same way on the same panel.
void BM_PresetRecallOfTwelve(benchmark::State& state) {
    SSetup s;
    if (!s.Start(state))
        return;
    // A client may send 50 lines a second: a fresh one every 40.
    std::unique_ptr<CRawClient> client;
    int nLines = 0;
    // One reply, within the deadline; its text and when it was read.
    auto ask = [&](const std::string& line) -> CRawClient::SLine {
        if (!client || ++nLines > 40) {
            client.reset();
            client = std::make_unique<CRawClient>(s.Port());
            nLines = 1;
        }
        const long before = client->Count();
        client->Send(line + "\n");
        if (!RunUntil([&] { return client->Count() > before && g_bReady != 0; }))
            return {"(no reply)", {}};
        return client->Take().back();
    };
    // Mode 2 in both: the picture-in-picture values are taken only there. Every value differs.
    const char* const presets[2] = {
        "preset save A resolution=1080p input=1 layout=4 mode=2 pip-position=1 pip-size=small "
        "contrast=10 brightness=10 color=10 sharpness=1 osd=on border=on",
        "preset save B resolution=720p input=2 layout=1+3 mode=2 pip-position=3 pip-size=large "
        "contrast=60 brightness=60 color=60 sharpness=6 osd=off border=off"};
    for (const char* p : presets)
        if (const auto r = ask(p); r.text != "OK")
            return Fail(state, std::string("could not save a preset: ") + r.text);

    std::vector<double> trips;
    for (int i = 0; i < (g_tiny ? 4 : 200); ++i) {
        const Clock::time_point t0 = Clock::now();
        const auto r = ask(i % 2 ? "input 1" : "input 2");
        if (r.text != "OK")
            return Fail(state, "a single command failed: " + r.text);
        trips.push_back(Micros(r.at - t0));
    }
    // From B's values, so that A's all differ; each recall then has the other's in force.
    if (const auto r = ask("preset recall B"); r.text != "OK")
        return Fail(state, "the first recall failed: " + r.text);
    std::vector<double> recalls;
    int n = 0;
    for (auto _ : state) {
        // Out of mode 2 first, so that the recall sends its mode too: twelve frames.
        if (const auto r = ask("mode 1"); r.text != "OK")
            return Fail(state, "mode 1 failed: " + r.text);
        s.sw.TakeSeen();
        const Clock::time_point t0 = Clock::now();
        const auto r = ask(++n % 2 ? "preset recall A" : "preset recall B");
        if (r.text != "OK")
            return Fail(state, "the recall failed: " + r.text);
        // Twelve commands went out, as every value differed: the chain's queries may follow the
        // mode's acknowledgement.
        const std::size_t frames = s.sw.TakeSeen().size();
        const QJsonValue inForce = s.panel.dlg->Engine().Snapshot().value(QStringLiteral("preset"));
        if (frames < 12 || inForce.toString() != (n % 2 ? "A" : "B"))
            return Fail(state, "the recall sent " + std::to_string(frames) +
                                   " frames and left in force " + inForce.toString().toStdString());
        recalls.push_back(Micros(r.at - t0));
        state.SetIterationTime(Micros(r.at - t0) * 1e-6);
    }
    const double trip = Median(trips), recall = Median(recalls);
    const double limit = 12 * trip + 5000;
    state.counters["trip_median_us"] = trip;
    state.counters["recall_median_us"] = recall;
    char text[96];
    std::snprintf(text, sizeof text, "<= 12 x %.3f ms + 5 ms", trip / 1000);
    Figure("remote_preset_recall_12", "Preset recall of twelve values, line to OK, median",
           recall / 1000, "ms", text, recall <= limit);
}

void Register() {
    benchmark::RegisterBenchmark("BM_LineToWireAndReplies", BM_LineToWireAndReplies)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 4 : 2000);
    benchmark::RegisterBenchmark("BM_OwnEventAfterOk", BM_OwnEventAfterOk)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 4 : 1000);
    benchmark::RegisterBenchmark("BM_RoundTripDuringABlankFlood", BM_RoundTripDuringABlankFlood)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 4 : 1000);
    benchmark::RegisterBenchmark("BM_PresetRecallOfTwelve", BM_PresetRecallOfTwelve)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(g_tiny ? 2 : 200);
    benchmark::RegisterBenchmark("BM_UpgradeWatchedByEight", BM_UpgradeWatchedByEight)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 1 : 3);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
