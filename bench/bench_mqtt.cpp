// The MQTT bridge end to end: a real mosquitto on loopback, the real headless panel
// (`tarvex --headless --mqtt`) in a child process, MQTT 5 clients in this process. The latency
// figures play the switcher on a pseudo-terminal with the benchmarks' instant switcher, so that
// what is timed is the panel and the broker, not a simulator's logging; the fleet runs tarvex-sim,
// one per panel, as a site would run real switchers.
#include "bench/BenchSupport.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/SimProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

using namespace bench;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kCom = CBenchPanel::kCom;
// Messages on a panel's command topics beyond 50 a second are refused: stay below.
constexpr milliseconds kCommandSpacing(25);

QString IdOf(int nCom) {
    return QStringLiteral("com%1").arg(nCom);
}

QString Topic(const QString& id, const QString& key) {
    return QStringLiteral("tarvex/%1/%2").arg(id, key);
}

QJsonObject Json(const QByteArray& payload) {
    return QJsonDocument::fromJson(payload).object();
}

// A state that says the panel is connected and has read the switcher.
bool Connected(const CMqttClient::SMessage& m) {
    const QJsonObject s = Json(m.payload);
    return s.value("connected").toBool() && s.value("device").toString() == "4x1";
}

// User and system time of another process so far, from /proc; negative once it is gone.
double CpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(in, line))
        return -1;
    // The name in parentheses may hold spaces; the fields after it start at the third.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = -1;
    fields >> state >> ppid;
    return ppid;
}

// The broker this program started (CMosquitto keeps its process to itself): the mosquitto among
// this process's descendants.
pid_t BrokerPid() {
    const pid_t self = ::getpid();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool bNumber = false;
        const pid_t pid = entry.toInt(&bNumber);
        if (!bNumber)
            continue;
        QFile comm("/proc/" + entry + "/comm");
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "mosquitto")
            continue;
        for (pid_t p = ParentOf(pid), hops = 0; p > 1 && hops < 4; p = ParentOf(p), ++hops)
            if (p == self)
                return pid;
    }
    return -1;
}

// Times each message a client receives: a thread of its own watches the count, so that a time is
// taken within some tens of microseconds of the hand-over, whatever this thread is doing.
class CArrivals {
public:
    explicit CArrivals(const CMqttClient& client)
        : m_client(client), m_times(client.Count(), Clock::time_point{}) {
        m_thread = std::thread([this] { Run(); });
    }
    ~CArrivals() {
        m_bStop = true;
        m_thread.join();
    }
    CArrivals(const CArrivals&) = delete;
    CArrivals& operator=(const CArrivals&) = delete;

    // When message `index` arrived; the epoch for those before the watch began or not yet seen.
    Clock::time_point At(std::size_t index) const {
        const std::lock_guard<std::mutex> l(m_mutex);
        return index < m_times.size() ? m_times[index] : Clock::time_point{};
    }

private:
    void Run() {
        while (!m_bStop) {
            const std::size_t n = m_client.Count();
            const Clock::time_point now = Clock::now();
            {
                const std::lock_guard<std::mutex> l(m_mutex);
                if (n > m_times.size())
                    m_times.resize(n, now);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    const CMqttClient& m_client;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_times;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// The headless panel as a child process. Its standard error goes to a file of its own: a pipe
// that nobody reads while the bench waits would fill and stall it.
class CPanel {
public:
    bool Start(int nCom, const CMosquitto& broker) {
        m_id = IdOf(nCom);
        m_log = m_dir.filePath("panel.log");
        return m_proc.Start("/bin/sh",
                            {"-c", "exec \"$@\" 2>>\"$0\"", m_log, TARVEX_PATH, "--headless",
                             "--port", QStringLiteral("COM%1").arg(nCom), "--mqtt", broker.Url()});
    }
    const QString& Id() const { return m_id; }
    pid_t Pid() const { return m_proc.Pid(); }
    void Terminate() { m_proc.Terminate(); }
    // Its last lines, for failure messages.
    std::string Log() const {
        QFile f(m_log);
        if (!f.open(QIODevice::ReadOnly))
            return "(no log)";
        return m_id.toStdString() + ": " + f.readAll().right(2000).toStdString();
    }

private:
    QTemporaryDir m_dir;
    QString m_id, m_log;
    CChildProcess m_proc; // after the folder: it ends before the folder goes
};

// Waits for the panel's retained state to say it has read the switcher.
bool WaitForPanel(benchmark::State& state, CMqttClient& client, const CPanel& panel,
                  milliseconds deadline) {
    if (!client.WaitForMessage(Topic(panel.Id(), "state"), Connected, 0, deadline)) {
        Fail(state, "the panel's state never said connected\n" + panel.Log());
        return false;
    }
    return true;
}

bool ConnectClient(benchmark::State& state, CMqttClient& client, const CMosquitto& broker,
                   const QStringList& filters) {
    if (!client.Connect(broker)) {
        Fail(state, "no client connection: " + client.Error().toStdString());
        return false;
    }
    for (const QString& f : filters)
        if (!client.Subscribe(f)) {
            Fail(state, "no subscription to " + f.toStdString());
            return false;
        }
    return true;
}

// Waits until every message sent so far has reached `client` back through the broker: a marker
// of its own, on a topic its subscriptions cover.
bool Settle(CMqttClient& client, const QString& markerTopic) {
    static int n = 0;
    const QByteArray mark = QByteArray::number(++n);
    return client.Publish(markerTopic, mark) &&
           client
               .WaitForMessage(markerTopic,
                               [&](const CMqttClient::SMessage& m) { return m.payload == mark; })
               .has_value();
}

// `set/input` 1 and 2 in turn, one every 25 ms. Publish to wire: from the publish to the frame's
// last byte read by the switcher. Acknowledgement to state and to reply: from the
// acknowledgement's last byte written to the retained state (with the new input) and the reply
// received. Also what a panel puts on the broker: its retained topics' sizes, and the publishes
// that one command causes.
void BM_SetToWireAndState(benchmark::State& state) {
    CVirtualPorts ports; // a private runtime folder, the panel's too
    CInstantSwitcher sw;
    ports.Publish(kCom, sw.SlavePath());
    CMosquitto broker;
    if (!broker.Start({}))
        return Fail(state, "mosquitto did not start: " + broker.Log().toStdString());
    const QString id = IdOf(kCom);
    CMqttClient client;
    if (!ConnectClient(state, client, broker, {Topic(id, "state"), Topic(id, "reply")}))
        return;
    CPanel panel;
    if (!panel.Start(kCom, broker))
        return Fail(state, "the panel did not start");
    if (!WaitForPanel(state, client, panel, seconds(20)))
        return;

    // Everything on the broker, retained first.
    CMqttClient all;
    if (!ConnectClient(state, all, broker, {"#"}) || !Settle(all, "bench/marker"))
        return Fail(state, "the retained messages did not arrive");
    // The last of each topic: a config published again while the subscription was being made
    // arrives twice.
    std::map<QString, QByteArray> retained;
    for (const CMqttClient::SMessage& m : all.Messages())
        if (m.bRetain)
            retained[m.topic] = m.payload;
    std::size_t stateBytes = 0, discoveryBytes = 0, nDiscovery = 0, largestDiscovery = 0;
    for (const auto& [topic, payload] : retained) {
        std::printf("retained %-60s %5lld bytes\n", qPrintable(topic),
                    static_cast<long long>(payload.size()));
        const auto size = static_cast<std::size_t>(topic.toUtf8().size() + payload.size());
        if (topic == Topic(id, "state"))
            stateBytes = size;
        if (topic.startsWith("homeassistant/") && !payload.isEmpty()) {
            ++nDiscovery;
            discoveryBytes += size;
            largestDiscovery = std::max(largestDiscovery, size);
        }
    }

    CArrivals arrivals(client);
    sw.TakeSeen();
    std::vector<double> toWire, toState, toReply;
    int input = 1;
    Clock::time_point nextAt = Clock::now();
    for (auto _ : state) {
        RunUntil([&] { return Clock::now() >= nextAt; }, kCommandSpacing * 2);
        nextAt = Clock::now() + kCommandSpacing;
        input = input == 1 ? 2 : 1;
        const std::size_t from = client.Count();
        const Clock::time_point t0 = Clock::now();
        client.Publish(Topic(id, "set/input"), QByteArray::number(input));
        const auto isNewState = [&](const CMqttClient::SMessage& m) {
            return Json(m.payload).value("input").toInt() == input;
        };
        if (!client.WaitForMessage(Topic(id, "state"), isNewState, from, seconds(5)) ||
            !client.WaitForMessage(Topic(id, "reply"), {}, from, seconds(5)))
            return Fail(state, "no state or no reply for input " + std::to_string(input) + "\n" +
                                   panel.Log());
        const auto seen = sw.TakeSeen();
        if (seen.size() != 1 ||
            seen[0].frame != Frame({0x02, 0x03, input, 0, 1, 0, 0, 0, input, 0}))
            return Fail(state, "the switcher did not see exactly the frame for input " +
                                   std::to_string(input));
        const std::vector<CMqttClient::SMessage> got = client.Messages();
        constexpr std::size_t kNone = SIZE_MAX;
        std::size_t iState = kNone, iReply = kNone;
        for (std::size_t i = from; i < got.size(); ++i) {
            if (iState == kNone && got[i].topic == Topic(id, "state") && isNewState(got[i]))
                iState = i;
            if (iReply == kNone && got[i].topic == Topic(id, "reply"))
                iReply = i;
        }
        if (iState == kNone || iReply == kNone)
            return Fail(state, "the state or the reply went missing");
        const QJsonObject reply = Json(got[iReply].payload);
        if (reply.value("reply").toString() != "OK" ||
            reply.value("command").toString() != QStringLiteral("input %1").arg(input))
            return Fail(state, "unexpected reply: " + got[iReply].payload.toStdString());
        // The arrival thread may not have looked yet.
        RunUntil([&] {
            return arrivals.At(iState) != Clock::time_point{} &&
                   arrivals.At(iReply) != Clock::time_point{};
        });
        toWire.push_back(Micros(seen[0].lastByteIn - t0));
        toState.push_back(Micros(arrivals.At(iState) - seen[0].replyOut));
        toReply.push_back(Micros(arrivals.At(iReply) - seen[0].replyOut));
        state.SetIterationTime(Micros(arrivals.At(iState) - t0) * 1e-6);
    }

    // What one command puts on the broker: everything after it until the broker has passed on
    // a marker sent once its reply is in, a moment later; -1 when it was not answered.
    const auto caused = [&](const QString& key, const QByteArray& payload) {
        const std::size_t from = all.Count();
        all.Publish(Topic(id, key), payload);
        if (!all.WaitForMessage(Topic(id, "reply"), {}, from, seconds(5)))
            return -1;
        RunUntil([] { return false; }, milliseconds(300)); // a late second state would show here
        if (!Settle(all, "bench/marker"))
            return -1;
        const std::vector<CMqttClient::SMessage> after = all.Messages();
        int n = 0;
        for (std::size_t i = from; i < after.size(); ++i) {
            const QString& t = after[i].topic;
            if (t.startsWith("bench/") || t.contains("/set/") || t.endsWith("/command"))
                continue;
            ++n;
            std::printf("%s %s: %-24s %4lld + %4lld bytes\n", qPrintable(key), payload.constData(),
                        qPrintable(t), static_cast<long long>(t.toUtf8().size()),
                        static_cast<long long>(after[i].payload.size()));
        }
        return n;
    };
    const int nBySet = caused("set/input", QByteArray::number(input == 1 ? 2 : 1));
    const int nByStatus = caused("command", "status");
    if (nBySet < 0 || nByStatus < 0)
        return Fail(state, "no reply to a counted command");

    const double wire = Median(toWire), ack = Median(toState), reply = Median(toReply);
    state.counters["wire_median_us"] = wire;
    state.counters["state_median_us"] = ack;
    state.counters["reply_median_us"] = reply;
    Figure("mqtt_set_wire_median", "MQTT set/input publish to wire, median", wire / 1000, "ms",
           "<= 5 ms", wire <= 5000);
    Figure("mqtt_ack_state_median", "Acknowledgement to retained MQTT state, median", ack / 1000,
           "ms", "<= 5 ms", ack <= 5000);
    Figure("mqtt_ack_reply_median", "Acknowledgement to MQTT reply, median", reply / 1000, "ms",
           "(information)", true);
    Figure("mqtt_set_wire_p99", "MQTT set/input publish to wire, 99th percentile",
           Percentile(toWire, 0.99) / 1000, "ms", "(information)", true);
    Figure("mqtt_state_bytes", "Retained MQTT state publish, topic and payload",
           static_cast<double>(stateBytes), "bytes", "(information)", true);
    char what[160];
    std::snprintf(what, sizeof what,
                  "MQTT discovery configs, %zu retained, topic and payload (largest %zu)",
                  nDiscovery, largestDiscovery);
    Figure("mqtt_discovery_bytes", what, static_cast<double>(discoveryBytes), "bytes",
           "(information)", true);
    Figure("mqtt_publishes_per_set", "MQTT publishes caused by one set/input that changes it",
           nBySet, "publishes", "(information)", true);
    Figure("mqtt_publishes_per_status", "MQTT publishes caused by one command status", nByStatus,
           "publishes", "(information)", true);
}

// A site: panels with a tarvex-sim each (COM201 up), on one broker; each panel gets one
// `set/input` a second, the panels' turns spread over the second. Every command must be answered
// `OK` and reach its switcher; the CPU of the broker and of the panels over the run.
void BM_Fleet(benchmark::State& state) {
    const int nPanels = g_tiny ? 2 : 20;
    const int nSeconds = g_tiny ? 3 : std::getenv("TARVEX_BENCH_QUICK") ? 10 : 60;
    CVirtualPorts ports;
    CMosquitto broker;
    if (!broker.Start({}))
        return Fail(state, "mosquitto did not start: " + broker.Log().toStdString());
    std::vector<std::unique_ptr<CSimProcess>> sims;
    for (int i = 0; i < nPanels; ++i) {
        sims.push_back(std::make_unique<CSimProcess>());
        if (!sims.back()->Start({"--com", QString::number(201 + i)}))
            return Fail(state, "tarvex-sim did not start: " + sims.back()->Log());
    }
    CMqttClient client;
    if (!ConnectClient(state, client, broker, {"tarvex/+/state", "tarvex/+/reply"}))
        return;
    std::vector<std::unique_ptr<CPanel>> panels;
    struct SEnd { // the panels first, all at once: each says offline as it goes
        std::vector<std::unique_ptr<CPanel>>& panels;
        ~SEnd() {
            for (auto& p : panels)
                p->Terminate();
            panels.clear();
        }
    } end{panels};
    for (int i = 0; i < nPanels; ++i) {
        panels.push_back(std::make_unique<CPanel>());
        if (!panels.back()->Start(201 + i, broker))
            return Fail(state, "a panel did not start");
    }
    for (const auto& p : panels)
        if (!WaitForPanel(state, client, *p, seconds(60)))
            return;
    const pid_t brokerPid = BrokerPid();
    if (brokerPid <= 0)
        return Fail(state, "the broker's process was not found");

    CArrivals arrivals(client);
    std::vector<int> sent(static_cast<std::size_t>(nPanels), 0);
    std::vector<std::vector<Clock::time_point>> sentAt(static_cast<std::size_t>(nPanels));
    int nSent = 0;
    const std::size_t from = client.Count();
    const auto cpuOfPanels = [&] {
        std::vector<double> v;
        for (const auto& p : panels)
            v.push_back(CpuSecondsOf(p->Pid()));
        return v;
    };
    const double broker0 = CpuSecondsOf(brokerPid), self0 = ProcessCpuSeconds();
    const std::vector<double> panels0 = cpuOfPanels();
    double sims0 = 0;
    for (const auto& s : sims)
        sims0 += CpuSecondsOf(s->Pid());
    const Clock::time_point t0 = Clock::now();

    const auto replies = [&] {
        int n = 0;
        for (const auto& p : panels)
            n += static_cast<int>(client.On(Topic(p->Id(), "reply"), from).size());
        return n;
    };
    for (auto _ : state) {
        for (int s = 0; s < nSeconds; ++s)
            for (int i = 0; i < nPanels; ++i) {
                const Clock::time_point due = t0 + seconds(s) + milliseconds(1000 * i / nPanels);
                RunUntil([&] { return Clock::now() >= due; }, seconds(2));
                const auto k = static_cast<std::size_t>(i);
                const int input = 1 + (++sent[k] % 2);
                sentAt[k].push_back(Clock::now());
                client.Publish(Topic(panels[k]->Id(), "set/input"), QByteArray::number(input));
                ++nSent;
            }
        RunUntil([&] { return replies() >= nSent; }, seconds(10));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double brokerCpu = CpuSecondsOf(brokerPid) - broker0;
    const double selfCpu = ProcessCpuSeconds() - self0;
    const std::vector<double> panels1 = cpuOfPanels();
    double simsCpu = -sims0;
    for (const auto& s : sims)
        simsCpu += CpuSecondsOf(s->Pid());
    std::vector<double> panelCpu;
    for (std::size_t i = 0; i < panels1.size(); ++i)
        panelCpu.push_back(panels1[i] - panels0[i]);

    // Every reply OK, in order per panel, and every frame at its switcher.
    const std::vector<CMqttClient::SMessage> got = client.Messages();
    int nOk = 0, nRefused = 0;
    std::vector<double> trips;
    std::string firstRefusal;
    for (std::size_t k = 0; k < panels.size(); ++k) {
        const QString topic = Topic(panels[k]->Id(), "reply");
        std::size_t nth = 0;
        for (std::size_t i = from; i < got.size(); ++i) {
            if (got[i].topic != topic)
                continue;
            if (Json(got[i].payload).value("reply").toString() == "OK") {
                ++nOk;
            } else if (nRefused++ == 0) {
                firstRefusal = got[i].payload.toStdString();
            }
            if (nth < sentAt[k].size() && arrivals.At(i) != Clock::time_point{})
                trips.push_back(Micros(arrivals.At(i) - sentAt[k][nth]));
            ++nth;
        }
    }
    int nAtSwitchers = 0;
    for (const auto& s : sims)
        nAtSwitchers += s->Received("select input");

    const double brokerShare = 100 * brokerCpu / wall;
    const double panelsShare = 100 * std::accumulate(panelCpu.begin(), panelCpu.end(), 0.0) / wall;
    const double panelMax = 100 * *std::max_element(panelCpu.begin(), panelCpu.end()) / wall;
    state.counters["commands"] = nSent;
    state.counters["replies_ok"] = nOk;
    state.counters["broker_cpu_pct"] = brokerShare;
    state.counters["panels_cpu_pct"] = panelsShare;
    state.counters["sims_cpu_pct"] = 100 * simsCpu / wall;
    state.counters["bench_cpu_pct"] = 100 * selfCpu / wall;
    char what[200];
    std::snprintf(what, sizeof what,
                  "MQTT fleet, %d panels x 1 command/s for %d s: commands answered OK", nPanels,
                  nSeconds);
    char limit[64];
    std::snprintf(limit, sizeof limit, "= %d commands", nSent);
    Figure("mqtt_fleet_answered", what, nOk, "replies", limit,
           nOk == nSent && nRefused == 0 && nAtSwitchers == nSent);
    Figure("mqtt_fleet_reply_median", "MQTT fleet: publish to reply, median", Median(trips) / 1000,
           "ms", "(information)", true);
    Figure("mqtt_fleet_broker_cpu", "MQTT fleet: the broker's CPU, share of one core", brokerShare,
           "%", "(information)", true);
    std::snprintf(what, sizeof what,
                  "MQTT fleet: the %d panels' CPU together, share of one core (busiest %.2f%%)",
                  nPanels, panelMax);
    Figure("mqtt_fleet_panels_cpu", what, panelsShare, "%", "(information)", true);
    if (nOk != nSent || nRefused != 0)
        return Fail(state, std::to_string(nOk) + " of " + std::to_string(nSent) +
                               " commands answered OK; first refusal: " + firstRefusal + "\n" +
                               panels.front()->Log());
    if (nAtSwitchers != nSent)
        return Fail(state, std::to_string(nAtSwitchers) + " of " + std::to_string(nSent) +
                               " frames reached the switchers");
}

void Register() {
    benchmark::RegisterBenchmark("BM_SetToWireAndState", BM_SetToWireAndState)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_tiny ? 5 : 400);
    benchmark::RegisterBenchmark("BM_Fleet", BM_Fleet)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, Register);
}
