// The MQTT bridge at its edges, beside test_mqtt (the main paths) and test_mqtt_menu (the
// window's settings): the discovery configs read as Home Assistant reads them, every command an
// entity can send taken by the control port's parser; and against a real mosquitto started here
// on loopback (tests/support/Mosquitto), with headless panels in front of tarvex-sim: payloads
// that hide a second line, retained commands, a response topic that points back at the panel,
// the state key for key the control port's status, a flood in the middle of a firmware transfer,
// and the command line's refusals.
#include "remote/CommandLine.h"
#include "remote/MqttBridge.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Loopback.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"
#include "tests/support/TimeBounds.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using SMessage = CMqttClient::SMessage;

namespace {

QJsonObject Json(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

std::string Str(const QString& s) {
    return s.toStdString();
}

std::string Str(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

QStringList Sorted(QStringList l) {
    std::sort(l.begin(), l.end());
    return l;
}

// ---- the discovery configs as Home Assistant reads them -----------------------------------------

// The abbreviations Home Assistant accepts for the keys read here.
const std::map<QString, QString>& Abbreviations() {
    static const std::map<QString, QString> m = {
        {"avty", "availability"},
        {"avty_t", "availability_topic"},
        {"cmd_t", "command_topic"},
        {"dev", "device"},
        {"dev_cla", "device_class"},
        {"o", "origin"},
        {"ops", "options"},
        {"pl_avail", "payload_available"},
        {"pl_not_avail", "payload_not_available"},
        {"pl_off", "payload_off"},
        {"pl_on", "payload_on"},
        {"pl_prs", "payload_press"},
        {"stat_t", "state_topic"},
        {"t", "topic"},
        {"uniq_id", "unique_id"},
        {"unit_of_meas", "unit_of_measurement"},
        {"val_tpl", "value_template"},
        // in the device and origin blocks
        {"ids", "identifiers"},
        {"mdl", "model"},
        {"mf", "manufacturer"},
        {"sw", "sw_version"},
    };
    return m;
}

// The config with every abbreviation spelled out and the base topic `~` put in place.
QJsonObject Expand(const QJsonObject& in, const QString& base = {}) {
    const QString tilde = in.contains("~") ? in.value("~").toString() : base;
    QJsonObject out;
    for (auto it = in.begin(); it != in.end(); ++it) {
        const auto a = Abbreviations().find(it.key());
        const QString key = a == Abbreviations().end() ? it.key() : a->second;
        QJsonValue v = it.value();
        if (v.isObject()) {
            v = Expand(v.toObject(), tilde);
        } else if (v.isString() && (key == "topic" || key.endsWith("_topic")) && !tilde.isEmpty()) {
            QString t = v.toString();
            if (t.startsWith('~'))
                t = tilde + t.mid(1);
            else if (t.endsWith('~'))
                t = t.chopped(1) + tilde;
            v = t;
        }
        out.insert(key, v);
    }
    return out;
}

struct SEntity {
    QString topic;
    QString component;
    QJsonObject config; // expanded
};

// The entities of (topic, payload) pairs, removals (empty payloads) apart; a topic or payload
// Home Assistant would not take is a problem.
std::vector<SEntity> Entities(const std::vector<std::pair<QString, QByteArray>>& configs,
                              const QString& discovery, QStringList* problems) {
    const QRegularExpression shape(
        QStringLiteral("^%1/(select|number|switch|button|binary_sensor|sensor)/"
                       "(?:[a-zA-Z0-9_-]+/)?[a-zA-Z0-9_-]+/config$")
            .arg(QRegularExpression::escape(discovery)));
    std::vector<SEntity> out;
    for (const auto& [topic, payload] : configs) {
        const QRegularExpressionMatch m = shape.match(topic);
        if (!m.hasMatch()) {
            *problems << topic + ": not <discovery>/<component>/[<node_id>/]<object_id>/config";
            continue;
        }
        if (payload.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(payload);
        if (!doc.isObject()) {
            *problems << topic + ": not a JSON object";
            continue;
        }
        out.push_back({topic, m.captured(1), Expand(doc.object())});
    }
    return out;
}

const SEntity* Find(const std::vector<SEntity>& entities, const QString& component,
                    const QString& commandTopic) {
    for (const SEntity& e : entities)
        if (e.component == component && e.config.value("command_topic") == commandTopic)
            return &e;
    return nullptr;
}

QStringList Options(const SEntity& e) {
    QStringList out;
    for (const QJsonValue& v : e.config.value("options").toArray())
        out << v.toString();
    return out;
}

// What the control port's parser makes of what Home Assistant would publish on `topic`: empty
// when it takes it as a command (`*command` says which), else its reason.
QString Parsed(const QString& topic, const QString& base, const QByteArray& payload,
               ERemoteCommand* command = nullptr) {
    std::optional<std::string> line;
    if (topic == base + "/command")
        line = payload.toStdString();
    else if (topic.startsWith(base + "/set/"))
        line = MqttSetLine(topic.mid(base.size() + 5), payload);
    if (!line)
        return QStringLiteral("not a command topic");
    const SParsedLine p = ParseRemoteLine(*line);
    if (!p.command)
        return QString::fromStdString(p.error.empty() ? "no command" : p.error);
    if (command)
        *command = p.command->command;
    return {};
}

// What Home Assistant would reject, show wrongly or send in vain, in the configs of the one
// panel whose topics are under `base`.
QStringList Check(const std::vector<SEntity>& entities, const QString& base,
                  const QStringList& presets) {
    QStringList problems;
    QSet<QString> uniqueIds;
    std::optional<QJsonValue> identifiers;
    int nResets = 0;
    for (const SEntity& e : entities) {
        const QJsonObject& c = e.config;
        const auto problem = [&](const QString& what) { problems << e.topic + ": " + what; };
        const QString uid = c.value("unique_id").toString();
        if (uid.isEmpty() || uniqueIds.contains(uid))
            problem("no unique_id, or one taken already");
        uniqueIds.insert(uid);
        const QJsonObject dev = c.value("device").toObject();
        if (!identifiers)
            identifiers = dev.value("identifiers");
        else if (dev.value("identifiers") != *identifiers)
            problem("another device");
        if (c.value("availability_topic") != base + "/availability" ||
            c.value("payload_available").toString("online") != "online" ||
            c.value("payload_not_available").toString("offline") != "offline")
            problem("availability is not the panel's online / offline");
        for (const char* key : {"command_topic", "state_topic"})
            if (c.contains(key) && !c.value(key).toString().startsWith(base + "/"))
                problem(QStringLiteral("%1 is not one of the panel's").arg(key));
        // A template that reads the JSON state reads the entity's own key.
        const QString command = c.value("command_topic").toString();
        const QString key = command.startsWith(base + "/set/") ? command.mid(base.size() + 5) : "";
        if (!key.isEmpty() && c.value("state_topic") == base + "/state" &&
            !c.value("value_template").toString().contains("value_json." + key))
            problem("its state template does not read " + key);

        // Everything it can send is a command the control port takes; just past a number's
        // range is not.
        if (e.component == "select") {
            for (const QString& o : Options(e))
                if (const QString why = Parsed(command, base, o.toUtf8()); !why.isEmpty())
                    problem("option " + o + ": " + why);
        } else if (e.component == "number") {
            const double lo = c.value("min").toDouble(1), hi = c.value("max").toDouble(100);
            for (double v : {lo, hi})
                if (const QString why = Parsed(command, base, QByteArray::number(v));
                    !why.isEmpty())
                    problem(QStringLiteral("%1: %2").arg(v).arg(why));
            for (double v : {lo - 1, hi + 1})
                if (Parsed(command, base, QByteArray::number(v)).isEmpty())
                    problem(QStringLiteral("%1 is outside the range yet taken").arg(v));
        } else if (e.component == "switch") {
            for (const auto& [payloadKey, fallback] :
                 {std::pair{"payload_on", "ON"}, std::pair{"payload_off", "OFF"}})
                if (const QString why =
                        Parsed(command, base, c.value(payloadKey).toString(fallback).toUtf8());
                    !why.isEmpty())
                    problem(QStringLiteral("%1: %2").arg(payloadKey, why));
        } else if (e.component == "button") {
            ERemoteCommand what{};
            const QByteArray press = c.value("payload_press").toString("PRESS").toUtf8();
            if (const QString why = Parsed(command, base, press, &what); !why.isEmpty())
                problem("its press: " + why);
            else if (what == ERemoteCommand::Reset)
                ++nResets;
        }
    }
    const auto options = [&](const char* key) {
        const SEntity* e = Find(entities, "select", base + "/set/" + key);
        return e ? Sorted(Options(*e)) : QStringList{"(no select)"};
    };
    if (options("input") != QStringList{"1", "2", "3", "4"})
        problems << "input options " + options("input").join(',');
    if (options("mode") != QStringList{"1", "2", "3", "4", "5"})
        problems << "mode options " + options("mode").join(',');
    if (options("resolution") != Sorted({"1080p", "720p", "1080i", "1024x768", "1360x768"}))
        problems << "resolution options " + options("resolution").join(',');
    const SEntity* preset = Find(entities, "select", base + "/set/preset");
    if (presets.isEmpty() ? preset != nullptr : options("preset") != Sorted(presets))
        problems << "preset options " + (preset ? options("preset").join(',') : "(none)");
    for (const char* key : {"contrast", "brightness", "color", "sharpness"})
        if (!Find(entities, "number", base + "/set/" + key))
            problems << QStringLiteral("no number for %1").arg(key);
    for (const char* key : {"osd", "border"})
        if (!Find(entities, "switch", base + "/set/" + key))
            problems << QStringLiteral("no switch for %1").arg(key);
    if (nResets != 1)
        problems << QStringLiteral("%1 factory reset buttons").arg(nResets);
    return problems;
}

QJsonObject ASnapshot() {
    return QJsonObject{{"connected", true},   {"port", "COM200"},      {"answered", true},
                       {"device", "4x1"},     {"version", "1.15"},     {"input", 2},
                       {"layout", "1+3"},     {"resolution", "720p"},  {"mode", 2},
                       {"pip_position", 3},   {"pip_size", "large"},   {"contrast", 40},
                       {"brightness", 41},    {"color", 42},           {"sharpness", 5},
                       {"osd", "on"},         {"border", "off"},       {"upgrade", QJsonValue()},
                       {"box", QJsonValue()}, {"preset", QJsonValue()}};
}

// The configs as the bridge makes them, read as Home Assistant reads them: one device, every
// entity, everything an entity can send taken by the parser; the preset select only while there
// are presets, with names that need quoting too; another prefix and id move every topic.
TEST(MqttDiscovery, EveryEntitySendsWhatTheControlPortTakes) {
    struct SCase {
        const char* prefix;
        const char* id;
        const char* discovery;
        QStringList presets;
    };
    const SCase cases[] = {
        {"tarvex", "com200", "homeassistant", {}},
        {"tarvex", "com200", "homeassistant", {"Evening", "Lecture hall", "My \"big\" look"}},
        {"site-3/av", "hall-a", "ha-test", {"One"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.id + " " + Str(c.presets.join('|')));
        SMqttConfig config;
        config.prefix = c.prefix;
        config.id = c.id;
        config.discoveryPrefix = c.discovery;
        const QString base = QStringLiteral("%1/%2").arg(c.prefix, c.id);
        const auto configs = MqttDiscoveryConfigs(config, ASnapshot(), c.presets);
        QStringList problems;
        const std::vector<SEntity> entities = Entities(configs, c.discovery, &problems);
        problems += Check(entities, base, c.presets);
        EXPECT_TRUE(problems.isEmpty()) << Str(problems.join('\n'));
        EXPECT_EQ(entities.size(), 15u + (c.presets.isEmpty() ? 0 : 1));
        // Every preset's name recalls that preset, quoted or not.
        const SEntity* preset = Find(entities, "select", base + "/set/preset");
        for (const QString& name : preset ? Options(*preset) : QStringList{}) {
            const std::optional<std::string> line = MqttSetLine("preset", name.toUtf8());
            ASSERT_TRUE(line);
            const SParsedLine p = ParseRemoteLine(*line);
            ASSERT_TRUE(p.command) << p.error;
            ASSERT_EQ(p.command->args.size(), 1u);
            EXPECT_EQ(QString::fromStdString(p.command->args[0]), name);
        }
    }
}

// A payload is one line's value at most: whatever would make a second line, or a control
// character in the first, is refused by the parser.
TEST(MqttDiscovery, APayloadNeverHidesASecondLine) {
    const QByteArray payloads[] = {"2\nreset", "2\rreset",          QByteArray("2\0reset", 7),
                                   "2\x1b[0m", "2\treset",          "2 reset",
                                   "\xc0\xb2", "2\xe2\x80\xa8reset"};
    for (const char* key : {"input", "osd", "preset", "resolution"})
        for (const QByteArray& p : payloads) {
            SCOPED_TRACE(std::string(key) + " " + p.toHex().toStdString());
            const std::optional<std::string> line = MqttSetLine(key, p);
            if (!line)
                continue;
            const SParsedLine parsed = ParseRemoteLine(*line);
            if (std::string(key) == "preset" && parsed.command) {
                // A preset's name is taken whole, as one name, or refused.
                ASSERT_EQ(parsed.command->args.size(), 1u);
                EXPECT_EQ(parsed.command->args[0], p.toStdString());
                continue;
            }
            EXPECT_FALSE(parsed.command) << *line;
        }
}

// ---- against the broker -------------------------------------------------------------------------

bool HaveMosquitto() {
    return QFileInfo(QStringLiteral("/usr/sbin/mosquitto")).isExecutable();
}

// One line to a panel's control port and its reply (events skipped); empty when none came.
QByteArray AskControlPort(quint16 port, const QByteArray& line) {
    CControlClient c;
    c.bEventsAside = true;
    return c.Open(port) ? c.Ask(line).toUtf8() : QByteArray();
}

// One broker, one simulator on COM200, one headless panel with a control port, and a client that
// sees every topic.
class MqttEdges : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMosquitto())
            GTEST_SKIP() << "mosquitto is not installed (scripts/deps.sh installs it)";
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(broker.Start({})) << Str(broker.Log());
        ASSERT_TRUE(client.Connect(broker)) << Str(client.Error());
        ASSERT_TRUE(client.Subscribe("#"));
    }
    // The panel ends as a service stop ends it. A sanitizer's report in it fails the test: a
    // child's report would otherwise go unseen (ThreadSanitizer does not stop the program).
    void TearDown() override {
        if (panel.IsRunning()) {
            panel.Terminate();
            if (!panel.WaitForFinished(TimeBound(10000))) {
                ADD_FAILURE() << "the panel did not end on SIGTERM";
                panel.Kill();
                panel.WaitForFinished(TimeBound(5000));
            }
        }
        const QByteArray log = panel.StandardError();
        for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                   "ERROR: LeakSanitizer", "runtime error:"})
            EXPECT_FALSE(log.contains(report)) << log.toStdString();
        if (HasFailure())
            std::cerr << "--- panel's log\n" << log.toStdString();
    }

    // The simulator (unless it runs already) and the panel, whose topics are `panelBase`; `args`
    // are its MQTT options besides --mqtt. True once it has published the switcher's state.
    ::testing::AssertionResult StartPanel(const QStringList& simArgs = {},
                                          const QStringList& args = {},
                                          const QString& panelBase = "tarvex/com200") {
        base = panelBase;
        if (!sim.IsRunning() && !sim.Start(simArgs))
            return ::testing::AssertionFailure() << "no simulator: " << sim.Log();
        const std::size_t mark = client.Count();
        nControlPort = CMosquitto::FreePort();
        if (!panel.Start(TARVEX_PATH,
                         QStringList{"--headless", "--port", "COM200", "--listen",
                                     QStringLiteral("127.0.0.1:%1").arg(nControlPort), "--mqtt",
                                     broker.Url()} +
                             args,
                         true))
            return ::testing::AssertionFailure() << "the panel did not start";
        const auto ready = client.WaitForMessage(
            Topic("state"),
            [](const SMessage& m) { return Json(m.payload).value("version") == "1.15"; }, mark,
            TimeBound(15000ms));
        if (!ready)
            return ::testing::AssertionFailure() << "no state with the switcher read";
        Settle(Topic("state"));
        return ::testing::AssertionSuccess();
    }

    QString Topic(const QString& key) const { return base + "/" + key; }

    // Until nothing has come on `topic` for 400 ms.
    void Settle(const QString& topic) {
        std::size_t seen = client.On(topic).size();
        QElapsedTimer quiet;
        quiet.start();
        WaitFor(
            [&] {
                const std::size_t n = client.On(topic).size();
                if (n != seen) {
                    seen = n;
                    quiet.restart();
                }
                return quiet.elapsed() > 400;
            },
            TimeBound(10000ms));
    }

    // Publishes on the panel's `key` topic and returns the next reply.
    QJsonObject Ask(const QString& key, const QByteArray& payload) {
        const std::size_t mark = client.Count();
        EXPECT_TRUE(client.Publish(Topic(key), payload));
        const auto reply = client.WaitForMessage(Topic("reply"), {}, mark, TimeBound(10000ms));
        return reply ? Json(reply->payload) : QJsonObject();
    }

    // What a client arriving now gets retained under `filter`; complete (a marker published
    // after the subscription has come back behind it).
    std::vector<SMessage> Retained(const QString& filter) {
        CMqttClient fresh;
        EXPECT_TRUE(fresh.Connect(broker)) << Str(fresh.Error());
        const QString marker = "test/marker";
        EXPECT_TRUE(fresh.Subscribe(filter));
        EXPECT_TRUE(fresh.Subscribe(marker));
        EXPECT_TRUE(fresh.Publish(marker, "end"));
        EXPECT_TRUE(fresh.WaitForMessage(marker));
        std::vector<SMessage> out;
        for (const SMessage& m : fresh.Messages())
            if (m.bRetain && m.topic != marker)
                out.push_back(m);
        return out;
    }

    int FramesReceived() const { return sim.Count("<- ", QRegularExpression(".")); }

    CVirtualPorts ports; // a private runtime folder, shared with the children
    QTemporaryDir dir;
    CMosquitto broker;
    CMqttClient client;
    CSimProcess sim;
    CChildProcess panel;
    quint16 nControlPort = 0;
    QString base;
};

// A second line hidden in a payload, on set/ and on command, is refused whole: nothing reaches
// the line, neither the first command nor the second.
TEST_F(MqttEdges, APayloadWithASecondLineIsRefusedWhole) {
    ASSERT_TRUE(StartPanel());
    const int nFrames = FramesReceived();
    const struct {
        const char* key;
        QByteArray payload;
    } cases[] = {
        {"set/input", "2\nreset"},
        {"set/input", "2\r\nreset"},
        {"set/input", QByteArray("2\0reset", 7)},
        {"set/osd", "off\nreset"},
        {"set/preset", "x\nreset"},
        {"command", "input 2\nreset"},
        {"command", "input 2\rreset"},
        {"command", QByteArray("input 2\0reset", 13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.payload.toHex().toStdString());
        const QJsonObject reply = Ask(c.key, c.payload);
        EXPECT_TRUE(reply.value("reply").toString().startsWith("ERR ")) << Str(reply);
    }
    // A good one last: once its frame is in the simulator's log, any frame before it is too.
    EXPECT_EQ(Ask("set/input", "2").value("reply"), "OK");
    ASSERT_TRUE(WaitFor([&] { return sim.Received("select input 2") == 1; })) << sim.Log();
    EXPECT_EQ(FramesReceived(), nFrames + 1) << sim.Log();
}

// A message with the retain flag is never run: one retained on the broker before the panel
// joins, and one published live (the broker would clear the flag on a live delivery without
// retain-as-published). Each is refused with its reply; nothing reaches the switcher.
TEST_F(MqttEdges, AMessageWithTheRetainFlagIsRefusedNeverRun) {
    ASSERT_TRUE(client.Publish("tarvex/com200/set/input", "4", 1, true));
    ASSERT_TRUE(client.Publish("tarvex/com200/command", "reset", 1, true));
    ASSERT_TRUE(client.WaitForPublished());
    ASSERT_TRUE(StartPanel());
    const auto refusedAtJoin = [&](std::size_t from) {
        QStringList refused;
        for (const SMessage& m : client.On(Topic("reply"), from))
            if (Json(m.payload)["reply"] == "ERR retained")
                refused << Json(m.payload)["command"].toString();
        refused.sort();
        return refused;
    };
    EXPECT_TRUE(WaitFor([&] { return refusedAtJoin(0).size() == 2; }))
        << Str(refusedAtJoin(0).join(','));
    EXPECT_EQ(Str(refusedAtJoin(0).join(',')), "input 4,reset");

    const std::size_t mark = client.Count();
    ASSERT_TRUE(client.Publish(Topic("set/input"), "3", 1, true));
    const auto reply = client.WaitForMessage(Topic("reply"), {}, mark);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.toStdString(), R"({"command":"input 3","reply":"ERR retained"})");
    // A command after it runs; once its frame is logged, any frame before it would be too.
    EXPECT_EQ(Ask("set/input", "2").value("reply"), "OK");
    ASSERT_TRUE(WaitFor([&] { return sim.Received("select input 2") == 1; })) << sim.Log();
    for (const char* frame : {"select input 3", "select input 4", "factory reset"})
        EXPECT_EQ(sim.Received(frame), 0) << frame << "\n" << sim.Log();
    ASSERT_TRUE(client.Publish(Topic("set/input"), "", 1, true)); // the broker forgets them
    ASSERT_TRUE(client.Publish(Topic("command"), "", 1, true));
}

// A response topic under the panel's own prefix (its command topics, its reply, state and
// availability, another panel's) or under the discovery prefix gets no reply: any client could
// otherwise make the panel publish a reply as a state, an availability or a device. The reply
// goes on `reply` alone, and the log says so once.
TEST_F(MqttEdges, AResponseTopicUnderThePanelsPrefixesIsIgnored) {
    ASSERT_TRUE(StartPanel());
    const char* const own[] = {"tarvex/com200/command",
                               "tarvex/com200/set/input",
                               "tarvex/com200/reply",
                               "tarvex/com200/state",
                               "tarvex/com200/availability",
                               "tarvex/com201/state",
                               "homeassistant/select/tarvex_com200/input/config"};
    for (const char* topic : own) {
        SCOPED_TRACE(topic);
        const std::size_t mark = client.Count();
        ASSERT_TRUE(client.Publish(Topic("command"), "status", 1, false, topic, "c"));
        ASSERT_TRUE(client.WaitForMessage(Topic("reply"), {}, mark));
        // A reply published after this one would be behind it.
        EXPECT_TRUE(Ask("command", "status").value("reply").toString().startsWith("OK {"));
        const auto replies = client.On(Topic("reply"), mark);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].correlation, "c");
        // Only the two requests or their two replies, when they were on that topic.
        const bool bUsed = std::string(topic) == "tarvex/com200/command" ||
                           std::string(topic) == "tarvex/com200/reply";
        EXPECT_EQ(client.On(topic, mark).size(), bUsed ? 2u : 0u);
    }
    // A topic of the client's own still gets it.
    const std::size_t mark = client.Count();
    ASSERT_TRUE(client.Publish(Topic("command"), "status", 1, false, "tarvex-replies/me", "d"));
    const auto answer = client.WaitForMessage("tarvex-replies/me", {}, mark);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->correlation, "d");
    panel.Terminate();
    ASSERT_TRUE(panel.WaitForFinished(TimeBound(10000)));
    const QByteArray log = panel.StandardError();
    EXPECT_EQ(log.count("response topic"), 1) << log.toStdString();
}

// A burst beyond the queue and the rate: every reply in the order of the messages, the refusals
// included, each naming its command line.
TEST_F(MqttEdges, EveryReplyComesInTheOrderOfTheMessages) {
    ASSERT_TRUE(StartPanel());
    constexpr int kBurst = CMqttBridge::kMaxMessagesPerSecond + 10;
    std::vector<QString> lines;
    const std::size_t mark = client.Count();
    for (int i = 0; i < kBurst; ++i) {
        // One too long and one retained among them: refused where the others wait their turn.
        const QByteArray payload = i == 5    ? QByteArray(300, 'x')
                                   : i == 30 ? QByteArray("status")
                                             : "contrast " + QByteArray::number(i);
        lines.push_back(i == 5 ? QString(256, 'x') : QString::fromLatin1(payload));
        ASSERT_TRUE(client.Publish(Topic("command"), payload, 1, i == 30));
    }
    ASSERT_TRUE(WaitFor([&] { return client.On(Topic("reply"), mark).size() >= kBurst; },
                        TimeBound(30000ms)))
        << client.On(Topic("reply"), mark).size();
    const auto replies = client.On(Topic("reply"), mark);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kBurst));
    QSet<QString> fates;
    for (int i = 0; i < kBurst; ++i) {
        const QJsonObject o = Json(replies[i].payload);
        EXPECT_EQ(Str(o["command"].toString()), Str(lines[i])) << i << " " << Str(o);
        fates << o["reply"].toString();
    }
    EXPECT_EQ(Json(replies[5].payload)["reply"], "ERR line-too-long");
    EXPECT_EQ(Json(replies[30].payload)["reply"], "ERR retained");
    EXPECT_TRUE(fates.contains("OK") && fates.contains("ERR busy") &&
                fates.contains("ERR rate-limit"))
        << Str(QStringList(fates.begin(), fates.end()).join(','));
}

// `state` is the control port's `status`, key for key; a command that changes one value is one
// state message, retained.
TEST_F(MqttEdges, TheStateIsTheStatusAndOneChangeIsOneMessage) {
    ASSERT_TRUE(StartPanel());
    const QByteArray status = AskControlPort(nControlPort, "status");
    ASSERT_TRUE(status.startsWith("OK {")) << status.toStdString();
    const std::vector<SMessage> kept = Retained(Topic("state"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Json(kept[0].payload), Json(status.mid(3))) << kept[0].payload.toStdString();
    EXPECT_EQ(Json(kept[0].payload).keys(), ASnapshot().keys());

    const std::size_t mark = client.Count();
    EXPECT_EQ(Ask("set/contrast", "33").value("reply"), "OK");
    ASSERT_TRUE(client.WaitForMessage(
        Topic("state"), [](const SMessage& m) { return Json(m.payload).value("contrast") == 33; },
        mark));
    Settle(Topic("state"));
    const std::vector<SMessage> states = client.On(Topic("state"), mark);
    ASSERT_EQ(states.size(), 1u);
    QJsonObject expected = Json(status.mid(3));
    expected["contrast"] = 33;
    EXPECT_EQ(Json(states[0].payload), expected) << states[0].payload.toStdString();
}

// A flood on the command topics in the middle of a firmware transfer: the transfer goes on to
// its end with every byte, nothing of the flood acts on the switcher, every message has its fate.
TEST_F(MqttEdges, AFloodDuringAnUpgradeSpoilsNothing) {
    const QString got = dir.filePath("got.bin"), fw = dir.filePath("fw.bin");
    QByteArray image(80000, '\0'); // 79 blocks
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 13 + 5) % 251);
    {
        QFile f(fw);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
    }
    ASSERT_TRUE(StartPanel({"--late", "10", "--image-out", got}));
    const std::size_t mark = client.Count();
    const QString upgrade = "upgrade " + fw;
    ASSERT_TRUE(client.Publish(Topic("command"), upgrade.toUtf8()));
    ASSERT_TRUE(WaitFor([&] { return sim.Received("block 3") >= 1; }, TimeBound(15000ms)))
        << sim.Log();
    constexpr int kFlood = 400;
    for (int i = 0; i < kFlood; ++i)
        ASSERT_TRUE(client.Publish(Topic(i % 2 ? "set/input" : "command"), i % 2 ? "2" : "reset"));
    ASSERT_TRUE(client.WaitForPublished());
    const auto done = client.WaitForMessage(
        Topic("reply"), [&](const SMessage& m) { return Json(m.payload)["command"] == upgrade; },
        mark, TimeBound(60000ms));
    ASSERT_TRUE(done) << sim.Log();
    EXPECT_EQ(Json(done->payload)["reply"], "OK");
    ASSERT_TRUE(WaitFor([&] { return client.On(Topic("reply"), mark).size() >= kFlood + 1; },
                        TimeBound(10000ms)))
        << client.On(Topic("reply"), mark).size();
    for (const SMessage& m : client.On(Topic("reply"), mark)) {
        const QJsonObject o = Json(m.payload);
        if (o["command"] != upgrade) {
            EXPECT_TRUE(o["reply"] == "ERR busy" || o["reply"] == "ERR rate-limit") << Str(o);
        }
    }
    // The switcher's copy: the file, then 0xFF to the end of its last block.
    ASSERT_TRUE(WaitFor([&] { return sim.HasLineStarting("IMAGE "); })) << sim.Log();
    QFile received(got);
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    const QByteArray copy = received.readAll();
    EXPECT_TRUE(copy.left(image.size()) == image) << "the switcher's copy differs";
    EXPECT_EQ(copy.mid(image.size()), QByteArray(copy.size() - image.size(), '\xFF'));
    // The one reset is the one that ends every upgrade; once it is logged, any frame of the
    // flood would be too.
    ASSERT_TRUE(WaitFor([&] { return sim.Received("factory reset") >= 1; })) << sim.Log();
    EXPECT_EQ(sim.Received("factory reset"), 1) << sim.Log();
    EXPECT_EQ(sim.Received("select input 2"), 0) << sim.Log();
}

// The command line refuses what it cannot use, before any window, with the reason and exit
// code 2, never echoing a password.
TEST(MqttOptions, RefusesWhatItCannotUse) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString password = dir.filePath("password");
    {
        QFile f(password);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("sekrit\n");
    }
    const QStringList cases[] = {
        {"--mqtt", "ftp://127.0.0.1"},
        {"--mqtt", "mqtt://user:sekrit@127.0.0.1"},
        {"--mqtt", "mqtt://127.0.0.1:0"},
        {"--mqtt", "mqtt://127.0.0.1", "--mqtt-id", "Room 1"},
        {"--mqtt", "mqtt://127.0.0.1", "--mqtt-id", "a/b"},
        {"--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "a/#"},
        {"--mqtt", "mqtt://127.0.0.1", "--mqtt-discovery-prefix", "+"},
        {"--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "$SYS"},
        {"--mqtt", "mqtt://127.0.0.1", "--mqtt-discovery-prefix", "$share/ha"},
        {"--mqtt", "mqtt://u@127.0.0.1", "--mqtt-password-file", dir.filePath("none")},
        {"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", password},
        {"--mqtt-id", "room"},
        {"--mqtt-password-file", password},
    };
    for (const QStringList& c : cases) {
        SCOPED_TRACE(Str(c.join(' ')));
        CChildProcess panel;
        ASSERT_TRUE(
            panel.Start(TARVEX_PATH, QStringList{"--headless", "--port", "COM200"} + c, true));
        if (!panel.WaitForFinished(TimeBound(5000))) {
            ADD_FAILURE() << "the panel took it";
            continue; // ended by its destructor
        }
        EXPECT_TRUE(panel.ExitedNormally());
        EXPECT_EQ(panel.ExitCode(), 2);
        const QByteArray err = panel.StandardError();
        EXPECT_TRUE(err.contains("mqtt")) << err.toStdString();
        if (c.contains("$SYS")) {
            EXPECT_TRUE(err.contains("'$'")) << err.toStdString(); // the rule, not just "no"
        }
        EXPECT_FALSE(err.contains("sekrit")) << err.toStdString();
    }
}

} // namespace
