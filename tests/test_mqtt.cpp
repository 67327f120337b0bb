// The headless panel on a real mosquitto broker, against tarvex-sim: availability and its last
// will, the retained state, set/ and command with their replies (MQTT 5 response topic and
// correlation data), Home Assistant discovery, a broker that goes and comes back, passwords, TLS,
// the limits, and three panels on one broker.
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Loopback.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"
#include "tests/support/TimeBounds.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

QJsonObject Json(const QByteArray& payload) {
    return QJsonDocument::fromJson(payload).object();
}

std::string Text(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The simulator logs a frame on its own time: its line may come after the reply.
::testing::AssertionResult Received(CSimProcess& sim, const QString& words, int n = 1) {
    if (WaitFor([&] { return sim.Received(words) >= n; }) && sim.Received(words) == n)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << sim.Received(words) << " times " << words.toStdString() << ", not " << n << ":\n"
           << sim.Log();
}

std::string Dump(const std::vector<CMqttClient::SMessage>& messages) {
    std::string s;
    for (const auto& m : messages)
        s += "  " + m.topic.toStdString() + (m.bRetain ? " (retained) " : " ") +
             m.payload.left(300).toStdString() + "\n";
    return s;
}

// A headless panel on one simulator's port, bridged to the broker; its standard error is kept.
class CPanel {
public:
    // `root`: where its topics are when --mqtt-prefix or --mqtt-id says so.
    explicit CPanel(int nCom = 200, const QString& root = {})
        : m_nCom(nCom), m_root(root.isEmpty() ? QStringLiteral("tarvex/") + Id() : root) {}
    QString Id() const { return QStringLiteral("com%1").arg(m_nCom); }
    QString Topic(const QString& key) const { return m_root + '/' + key; }
    bool Start(const QString& url, const QStringList& extra = {}) {
        return process.Start(
            TARVEX_PATH,
            QStringList{"--headless", "--port", QStringLiteral("COM%1").arg(m_nCom), "--mqtt", url}
                << extra,
            true);
    }
    bool Start(const CMosquitto& broker, const QStringList& extra = {}) {
        QStringList args = extra;
        if (broker.Options().bTls)
            args << "--mqtt-ca" << broker.CaFile();
        if (!broker.Options().user.isEmpty())
            args << "--mqtt-password-file" << broker.PasswordFile();
        return Start(broker.Url(), args);
    }
    // Ends it as a service stop does, and returns what it logged.
    QString Stop() {
        if (process.IsRunning()) {
            process.Terminate();
            if (!process.WaitForFinished(TimeBound(10000))) {
                ADD_FAILURE() << Id().toStdString() << " did not end on SIGTERM";
                process.Kill();
                process.WaitForFinished(TimeBound(5000));
            }
        }
        return Log();
    }
    QString Log() const { return QString::fromLocal8Bit(process.StandardError()); }

    CChildProcess process;

private:
    int m_nCom;
    QString m_root;
};

// One broker, one simulator, one panel, and a client that sees every topic of the panel's.
class MqttE2E : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "--- panel's log\n" << panel.Stop().toStdString();
            std::cerr << "--- broker's log (tail)\n" << broker.Log().right(6000).toStdString();
            std::cerr << "--- messages (tail)\n";
            const auto all = client.Messages();
            std::cerr << Dump(std::vector<CMqttClient::SMessage>(
                all.size() > 60 ? all.end() - 60 : all.begin(), all.end()));
        }
        panel.Stop();
    }

    // The panel connected to its switcher and on the broker: its state says so.
    ::testing::AssertionResult StartAll(const CMosquitto::SOptions& options = {},
                                        const QStringList& simArgs = {},
                                        const QStringList& panelArgs = {}) {
        if (!broker.Start(options))
            return ::testing::AssertionFailure() << "no broker: " << broker.Log().toStdString();
        if (!sim.Start(simArgs))
            return ::testing::AssertionFailure() << "no simulator: " << sim.Log();
        if (!client.Connect(broker) || !client.Subscribe("#"))
            return ::testing::AssertionFailure()
                   << "the test's client: " << client.Error().toStdString();
        if (!panel.Start(broker, panelArgs))
            return ::testing::AssertionFailure() << "the panel did not start";
        if (!WaitForState([](const QJsonObject& s) { return s["device"] == "4x1"; }, 0,
                          TimeBound(milliseconds(15000))))
            return ::testing::AssertionFailure() << "no state with the device line";
        return ::testing::AssertionSuccess();
    }

    // Stops the panel and, once its `offline` has come, forgets every message so far.
    void StopAndForget() {
        const std::size_t mark = client.Count();
        panel.Stop();
        EXPECT_TRUE(client.WaitForMessage(
            panel.Topic("availability"), [](const auto& m) { return m.payload == "offline"; },
            mark));
        client.Clear();
    }

    // The first state from message `from` on that `pred` accepts.
    std::optional<QJsonObject>
    WaitForState(const std::function<bool(const QJsonObject&)>& pred, std::size_t from = 0,
                 milliseconds deadline = TimeBound(milliseconds(10000))) {
        const auto m = client.WaitForMessage(
            panel.Topic("state"), [&](const auto& m) { return pred(Json(m.payload)); }, from,
            deadline);
        return m ? std::optional<QJsonObject>(Json(m->payload)) : std::nullopt;
    }

    // Publishes one message and returns the reply to it (the next one on `reply`).
    QJsonObject Ask(const QString& key, const QByteArray& payload,
                    milliseconds deadline = TimeBound(milliseconds(10000))) {
        const std::size_t mark = client.Count();
        EXPECT_TRUE(client.Publish(panel.Topic(key), payload));
        const auto reply = client.WaitForMessage(panel.Topic("reply"), {}, mark, deadline);
        return reply ? Json(reply->payload) : QJsonObject();
    }

    CVirtualPorts ports; // a private runtime folder, shared with the children
    CMosquitto broker;
    CSimProcess sim;
    CMqttClient client;
    CPanel panel;
};

TEST_F(MqttE2E, OnlineWhileRunningOfflineByTheWillOnAKillAndByItselfOnATerm) {
    ASSERT_TRUE(StartAll());
    const auto online = client.WaitForMessage(panel.Topic("availability"));
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    EXPECT_TRUE(online->bRetain);

    // SIGKILL: the broker speaks for the panel; SIGTERM: the panel says it on its way out.
    for (const int signo : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signo == SIGKILL ? "SIGKILL" : "SIGTERM");
        if (signo == SIGTERM) {
            ASSERT_TRUE(panel.Start(broker));
            ASSERT_TRUE(client.WaitForMessage(
                panel.Topic("availability"), [](const auto& m) { return m.payload == "online"; },
                client.Count(), TimeBound(milliseconds(15000))));
        }
        const std::size_t mark = client.Count();
        // Only the panel publishes there: the broker's will is not a PUBLISH it receives.
        const auto publishes = [&] {
            return broker.Log().count(
                QRegularExpression("Received PUBLISH from \\S+ \\(d\\d, q\\d, r\\d, m\\d+, "
                                   "'tarvex/com200/availability'"));
        };
        const qsizetype nPublished = publishes();
        panel.process.Signal(signo);
        ASSERT_TRUE(panel.process.WaitForFinished(TimeBound(10000)));
        const auto offline = client.WaitForMessage(panel.Topic("availability"), {}, mark);
        ASSERT_TRUE(offline) << Dump(client.Messages());
        EXPECT_EQ(offline->payload, "offline");
        EXPECT_EQ(publishes(), nPublished + (signo == SIGTERM ? 1 : 0))
            << broker.Log().right(2000).toStdString();
        // Whoever comes later learns it too.
        CMqttClient later;
        ASSERT_TRUE(later.Connect(broker));
        ASSERT_TRUE(later.Subscribe(panel.Topic("availability")));
        const auto kept = later.WaitForMessage(panel.Topic("availability"));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->payload, "offline");
        EXPECT_TRUE(kept->bRetain);
    }
}

// set/input 2: the input frame on the line, then its reply, then the state with input 2, kept by
// the broker for whoever subscribes later.
TEST_F(MqttE2E, ASetReachesTheSwitcherAndTheRetainedState) {
    ASSERT_TRUE(StartAll());
    const std::size_t mark = client.Count();
    const QJsonObject reply = Ask("set/input", "2");
    EXPECT_EQ(reply, (QJsonObject{{"command", "input 2"}, {"reply", "OK"}})) << Text(reply);
    EXPECT_TRUE(Received(sim, "select input 2"));
    const auto state = WaitForState([](const QJsonObject& s) { return s["input"] == 2; }, mark);
    ASSERT_TRUE(state) << Dump(client.Messages());
    // The same object as the control port's status.
    for (const char* key :
         {"connected",  "port", "answered",     "device",   "version",  "input",      "layout",
          "resolution", "mode", "pip_position", "pip_size", "contrast", "brightness", "color",
          "sharpness",  "osd",  "border",       "upgrade",  "box",      "preset"})
        EXPECT_TRUE(state->contains(key)) << key << " in " << Text(*state);
    EXPECT_EQ((*state)["connected"], true);
    EXPECT_EQ((*state)["port"], "COM200");

    CMqttClient later;
    ASSERT_TRUE(later.Connect(broker));
    ASSERT_TRUE(later.Subscribe(panel.Topic("state")));
    const auto kept = later.WaitForMessage(panel.Topic("state"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->bRetain);
    EXPECT_EQ(Json(kept->payload)["input"], 2) << kept->payload.toStdString();
}

// Every set/ key: what reaches the switcher and what the state then says; bad payloads get the
// control port's refusal and send nothing.
TEST_F(MqttE2E, EverySetKeyAndItsRefusals) {
    ASSERT_TRUE(StartAll());
    ASSERT_EQ(Ask("command", "preset save Lecture input=3 layout=1")["reply"], "OK");
    const struct {
        const char* key;
        QByteArray payload;
        const char* line;  // the control-port line it stands for
        const char* frame; // the simulator's words for the frame ("" when none is sent)
        const char* stateKey;
        QJsonValue value;
    } cases[] = {
        {"input", "4", "input 4", "select input 4", "input", 4},
        {"layout", "1+3", "layout 1+3", "set multi-view layout", "layout", "1+3"},
        {"resolution", "1024x768", "resolution 1024x768", "set output resolution", "resolution",
         "1024x768"},
        {"contrast", "40", "contrast 40", "set contrast 40", "contrast", 40},
        {"brightness", "60", "brightness 60", "set brightness 60", "brightness", 60},
        {"color", "70", "color 70", "set colour 70", "color", 70},
        {"sharpness", "5", "sharpness 5", "set sharpness 5", "sharpness", 5},
        {"mode", "2", "mode 2", "display mode 2", "mode", 2},
        {"pip_position", "3", "pip-position 3", "picture-in-picture position 3", "pip_position", 3},
        {"pip_size", "large", "pip-size large", "picture-in-picture size 3", "pip_size", "large"},
        {"osd", "OFF", "osd off", "on-screen display off", "osd", "off"},
        {"osd", "ON", "osd on", "on-screen display on", "osd", "on"},
        // The switcher starts with its border shown.
        {"border", "OFF", "border off", "border hidden", "border", "off"},
        {"border", "ON", "border on", "border shown", "border", "on"},
        {"osd", "off", "osd off", "on-screen display off", "osd", "off"},
        // The recall's last step, so that every frame it sent is in the log before the count.
        {"preset", "Lecture", "preset recall Lecture", "set multi-view layout 2", "preset",
         "Lecture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("set/") + c.key + " " + c.payload.toStdString());
        const int nBefore = sim.Received(c.frame);
        const std::size_t mark = client.Count();
        const QJsonObject reply = Ask(QStringLiteral("set/") + c.key, c.payload);
        // The line as the control port takes it, whatever the case of its word.
        EXPECT_EQ(reply["command"].toString().compare(QLatin1String(c.line), Qt::CaseInsensitive),
                  0)
            << Text(reply);
        EXPECT_EQ(reply["reply"].toString(), "OK") << Text(reply);
        EXPECT_TRUE(WaitFor([&] { return sim.Received(c.frame) == nBefore + 1; })) << sim.Log();
        EXPECT_TRUE(
            WaitForState([&](const QJsonObject& s) { return s[c.stateKey] == c.value; }, mark))
            << Dump(client.On(panel.Topic("state"), mark));
    }

    const struct {
        const char* key;
        QByteArray payload;
        const char* reply; // it starts with this
    } refusals[] = {
        {"input", "9", "ERR bad-argument"},
        {"input", "", "ERR bad-argument"},
        {"layout", "2", "ERR bad-argument"},
        {"resolution", "4k", "ERR bad-argument"},
        {"contrast", "100", "ERR bad-argument"},
        {"sharpness", "9", "ERR bad-argument"},
        {"mode", "6", "ERR bad-argument"},
        {"pip_size", "huge", "ERR bad-argument"},
        {"osd", "maybe", "ERR bad-argument"},
        {"border", "1", "ERR bad-argument"},
        {"input", "2 3", "ERR bad-argument"},
        {"preset", "Nowhere", "ERR unknown-preset"},
        {"frobnicate", "1", "ERR"},
    };
    const int nFrames = sim.Count("<- ", QRegularExpression("."));
    for (const auto& r : refusals) {
        SCOPED_TRACE(std::string("set/") + r.key + " '" + r.payload.toStdString() + "'");
        const QJsonObject reply = Ask(QStringLiteral("set/") + r.key, r.payload);
        EXPECT_TRUE(reply["reply"].toString().startsWith(QLatin1String(r.reply))) << Text(reply);
    }
    EXPECT_EQ(sim.Count("<- ", QRegularExpression(".")), nFrames) << sim.Log();
}

// `command` takes any control-port line; the reply goes to `reply` and, when the request named
// one, to its response topic as well, each with the request's correlation data. Replies follow
// the order of the requests, a burst included.
TEST_F(MqttE2E, CommandsAreAnsweredInOrderOnReplyAndTheResponseTopic) {
    ASSERT_TRUE(StartAll());
    const QString answers = QStringLiteral("test/answers/1");
    const QByteArray correlation("\x00\x01id-7\xff", 8);
    std::size_t mark = client.Count();
    ASSERT_TRUE(client.Publish(panel.Topic("command"), "status", 1, false, answers, correlation));
    const auto onReply = client.WaitForMessage(panel.Topic("reply"), {}, mark);
    const auto onAnswers = client.WaitForMessage(answers, {}, mark);
    ASSERT_TRUE(onReply && onAnswers) << Dump(client.Messages());
    for (const auto* m : {&*onReply, &*onAnswers}) {
        SCOPED_TRACE(m->topic.toStdString());
        const QJsonObject o = Json(m->payload);
        EXPECT_EQ(o["command"], "status");
        const QString fate = o["reply"].toString();
        EXPECT_TRUE(fate.startsWith("OK {")) << Text(o);
        EXPECT_EQ(Json(fate.mid(3).toUtf8())["connected"], true) << Text(o);
        EXPECT_EQ(m->correlation.toHex(), correlation.toHex());
        EXPECT_FALSE(m->bRetain);
    }
    // Without a response topic: `reply` only, with the correlation data when there is some.
    mark = client.Count();
    ASSERT_TRUE(client.Publish(panel.Topic("command"), "input 3", 1, false, {}, "c2"));
    const auto plain = client.WaitForMessage(panel.Topic("reply"), {}, mark);
    ASSERT_TRUE(plain);
    EXPECT_EQ(Json(plain->payload), (QJsonObject{{"command", "input 3"}, {"reply", "OK"}}));
    EXPECT_EQ(plain->correlation, "c2");
    EXPECT_TRUE(client.On(answers, mark).empty());

    // The state topic is the watch.
    const QJsonObject watch = Ask("command", "watch on");
    EXPECT_TRUE(watch["reply"].toString().startsWith("ERR")) << Text(watch);

    const QByteArray burst[] = {"input 1", "frobnicate", "layout 1", "status", "input 9", "mode 3"};
    mark = client.Count();
    for (const QByteArray& line : burst)
        ASSERT_TRUE(client.Publish(panel.Topic("command"), line));
    ASSERT_TRUE(WaitFor([&] { return client.On(panel.Topic("reply"), mark).size() >= 6; },
                        TimeBound(milliseconds(10000))))
        << Dump(client.On(panel.Topic("reply"), mark));
    const auto replies = client.On(panel.Topic("reply"), mark);
    ASSERT_EQ(replies.size(), 6u) << Dump(replies);
    const char* fates[] = {"OK", "ERR unknown-command", "OK", "OK {", "ERR bad-argument", "OK"};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const QJsonObject o = Json(replies[i].payload);
        EXPECT_EQ(o["command"], QString::fromLatin1(burst[i])) << i;
        EXPECT_TRUE(o["reply"].toString().startsWith(QLatin1String(fates[i]))) << Text(o);
    }
    EXPECT_TRUE(Received(sim, "select input 1"));
    EXPECT_TRUE(Received(sim, "display mode 3"));
    // One after the other: the input frame went out before the layout's, and the mode's last.
    const auto sent = [&](const char* words) {
        return static_cast<int>(sim.log.indexOf(
            QRegularExpression(QStringLiteral("<- .*  %1\\b.*").arg(QLatin1String(words)))));
    };
    const int nInput = sent("select input 1"), nLayout = sent("set multi-view layout"),
              nMode = sent("display mode 3");
    EXPECT_TRUE(nInput >= 0 && nInput < nLayout && nLayout < nMode) << sim.Log();
}

// What Home Assistant requires of each kind of entity, and what the panel promises on top.
using SValues = std::vector<std::pair<const char*, QJsonValue>>;
struct SEntity {
    const char* component;
    const char* object;
    std::vector<const char*> required; // besides kEveryConfigNeeds
    SValues values;                    // these keys with these values
    SValues orDefault;                 // these values, or absent: Home Assistant's defaults
};

const char* const kEveryConfigNeeds[] = {
    "unique_id", "name",  "availability_topic", "payload_available", "payload_not_available",
    "device",    "origin"};
const SValues kEveryConfigSays = {{"availability_topic", "tarvex/com200/availability"},
                                  {"payload_available", "online"},
                                  {"payload_not_available", "offline"}};

SValues Select(const char* key, QJsonArray options) {
    return {{"command_topic", QStringLiteral("tarvex/com200/set/%1").arg(QLatin1String(key))},
            {"state_topic", "tarvex/com200/state"},
            {"options", options}};
}
SValues Number(const char* key, int max) {
    return {{"command_topic", QStringLiteral("tarvex/com200/set/%1").arg(QLatin1String(key))},
            {"state_topic", "tarvex/com200/state"},
            {"min", 0},
            {"max", max},
            {"step", 1}};
}

const std::vector<const char*> kSelect = {"command_topic", "options"};
const std::vector<const char*> kNumber = {"command_topic", "min", "max", "step"};
const SValues kSwitchPayloads = {{"payload_on", "ON"}, {"payload_off", "OFF"}};

const SEntity kEntities[] = {
    {"select", "input", kSelect, Select("input", {"1", "2", "3", "4"}), {}},
    {"select", "layout", kSelect, Select("layout", {"4", "1+3", "1"}), {}},
    {"select",
     "resolution",
     kSelect,
     Select("resolution", {"1080p", "720p", "1080i", "1024x768", "1360x768"}),
     {}},
    {"select", "mode", kSelect, Select("mode", {"1", "2", "3", "4", "5"}), {}},
    {"select", "pip_position", kSelect, Select("pip_position", {"1", "2", "3", "4"}), {}},
    {"select", "pip_size", kSelect, Select("pip_size", {"small", "medium", "large"}), {}},
    {"number", "contrast", kNumber, Number("contrast", 99), {}},
    {"number", "brightness", kNumber, Number("brightness", 99), {}},
    {"number", "color", kNumber, Number("color", 99), {}},
    {"number", "sharpness", kNumber, Number("sharpness", 8), {}},
    {"switch",
     "osd",
     {"command_topic"},
     {{"command_topic", "tarvex/com200/set/osd"}, {"state_topic", "tarvex/com200/state"}},
     kSwitchPayloads},
    {"switch",
     "border",
     {"command_topic"},
     {{"command_topic", "tarvex/com200/set/border"}, {"state_topic", "tarvex/com200/state"}},
     kSwitchPayloads},
    {"button",
     "reset",
     {"command_topic"},
     {{"command_topic", "tarvex/com200/command"}, {"payload_press", "reset"}},
     {}},
    {"binary_sensor",
     "connected",
     {"device_class"},
     {{"device_class", "connectivity"}, {"state_topic", "tarvex/com200/state"}},
     {}},
    {"sensor",
     "upgrade",
     {"unit_of_measurement"},
     {{"unit_of_measurement", "%"}, {"state_topic", "tarvex/com200/state"}},
     {}},
};

QString ConfigTopic(const char* component, const char* object) {
    return QStringLiteral("homeassistant/%1/tarvex_com200/%2/config")
        .arg(QLatin1String(component), QLatin1String(object));
}

// Every config holds what Home Assistant needs to build the entity and the device, and points
// at the panel's own topics.
void CheckConfig(const SEntity& e, const CMqttClient::SMessage& m) {
    SCOPED_TRACE(m.topic.toStdString());
    EXPECT_TRUE(m.bRetain);
    const QJsonObject c = Json(m.payload);
    ASSERT_FALSE(c.isEmpty()) << m.payload.toStdString();
    for (const char* key : kEveryConfigNeeds)
        EXPECT_TRUE(c.contains(key)) << key << " in " << Text(c);
    for (const char* key : e.required)
        EXPECT_TRUE(c.contains(key)) << key << " in " << Text(c);
    for (const SValues* values : {&kEveryConfigSays, &e.values})
        for (const auto& [key, value] : *values)
            EXPECT_EQ(c[key], value) << key << " in " << Text(c);
    for (const auto& [key, value] : e.orDefault)
        EXPECT_EQ(c.contains(key) ? c[key] : value, value) << key << " in " << Text(c);
    if (c.contains("state_topic")) {
        EXPECT_TRUE(c["value_template"].isString()) << Text(c);
    }
    const QJsonObject device = c["device"].toObject();
    for (const char* key : {"identifiers", "name", "model", "manufacturer", "sw_version"})
        EXPECT_TRUE(device.contains(key)) << "device." << key << " in " << Text(c);
    EXPECT_FALSE(device["identifiers"].toArray().isEmpty() &&
                 device["identifiers"].toString().isEmpty())
        << Text(c);
    EXPECT_TRUE(device["model"].toString().contains("4x1")) << Text(c);
    EXPECT_TRUE(device["sw_version"].toString().contains("1.15")) << Text(c);
    const QJsonObject origin = c["origin"].toObject();
    EXPECT_EQ(origin["name"], "Tarvex") << Text(c);
    EXPECT_FALSE(origin["sw_version"].toString().isEmpty()) << Text(c);
}

TEST_F(MqttE2E, DiscoveryIsCompleteRetainedAndSentAgainWhenHomeAssistantComesOnline) {
    ASSERT_TRUE(StartAll());
    // The configs carry the switcher's model and version: they come once it has answered.
    const auto described = [](const CMqttClient::SMessage& m) {
        return Json(m.payload)["device"].toObject()["sw_version"].toString().contains("1.15");
    };
    std::vector<QString> uniqueIds;
    for (const SEntity& e : kEntities) {
        const auto m = client.WaitForMessage(ConfigTopic(e.component, e.object), described);
        ASSERT_TRUE(m) << ConfigTopic(e.component, e.object).toStdString() << "\n"
                       << Dump(client.Messages());
        CheckConfig(e, *m);
        uniqueIds.push_back(Json(m->payload)["unique_id"].toString());
    }
    std::sort(uniqueIds.begin(), uniqueIds.end());
    EXPECT_EQ(std::adjacent_find(uniqueIds.begin(), uniqueIds.end()), uniqueIds.end())
        << "a unique_id twice";
    // No presets yet: no preset select.
    for (const auto& m : client.On(ConfigTopic("select", "preset")))
        EXPECT_TRUE(m.payload.isEmpty()) << m.payload.toStdString();

    // What Home Assistant's entities send, through their command topics.
    EXPECT_EQ(Ask("set/input", "3")["reply"], "OK");
    EXPECT_EQ(Ask("command", "reset")["reply"], "OK");
    EXPECT_TRUE(Received(sim, "factory reset"));

    // Home Assistant restarts: every config again, now with the preset saved meanwhile.
    ASSERT_EQ(Ask("command", "preset save Evening input=2")["reply"], "OK");
    const std::size_t mark = client.Count();
    ASSERT_TRUE(client.Publish("homeassistant/status", "online"));
    for (const SEntity& e : kEntities)
        EXPECT_TRUE(client.WaitForMessage(ConfigTopic(e.component, e.object), described, mark))
            << ConfigTopic(e.component, e.object).toStdString();
    const auto preset = client.WaitForMessage(
        ConfigTopic("select", "preset"), [](const auto& m) { return !m.payload.isEmpty(); }, mark);
    ASSERT_TRUE(preset) << Dump(client.Messages());
    CheckConfig({"select", "preset", kSelect, Select("preset", {"Evening"}), {}}, *preset);
}

// The broker goes away and comes back empty (no persistence): the panel joins it again by itself
// and says again all it had said.
TEST_F(MqttE2E, ABrokerRestartedOnTheSamePortGetsEverythingAgain) {
    ASSERT_TRUE(StartAll());
    ASSERT_EQ(Ask("set/input", "3")["reply"], "OK");
    ASSERT_TRUE(WaitForState([](const QJsonObject& s) { return s["input"] == 3; }));
    for (const bool bKill : {false, true}) {
        SCOPED_TRACE(bKill ? "killed" : "stopped");
        if (bKill)
            broker.Kill();
        else
            broker.Stop();
        ASSERT_TRUE(broker.Start());
        CMqttClient fresh;
        ASSERT_TRUE(fresh.Connect(broker));
        ASSERT_TRUE(fresh.Subscribe("#"));
        // Backoff from 1 s, doubling: a few seconds at most.
        const milliseconds deadline = TimeBound(milliseconds(20000));
        const auto online = fresh.WaitForMessage(
            panel.Topic("availability"), [](const auto& m) { return m.payload == "online"; }, 0,
            deadline);
        ASSERT_TRUE(online) << broker.Log().right(3000).toStdString();
        EXPECT_TRUE(online->bRetain);
        const auto state = fresh.WaitForMessage(
            panel.Topic("state"),
            [](const auto& m) { return m.bRetain && Json(m.payload)["input"] == 3; }, 0, deadline);
        EXPECT_TRUE(state) << Dump(fresh.Messages());
        EXPECT_TRUE(fresh.WaitForMessage(
            ConfigTopic("select", "input"), [](const auto& m) { return m.bRetain; }, 0, deadline))
            << Dump(fresh.Messages());
        // And it takes commands again.
        const std::size_t mark = fresh.Count();
        ASSERT_TRUE(fresh.Publish(panel.Topic("set/input"), "4"));
        const auto reply = fresh.WaitForMessage(panel.Topic("reply"), {}, mark);
        ASSERT_TRUE(reply);
        EXPECT_EQ(Json(reply->payload)["reply"], "OK");
        const std::size_t back = fresh.Count();
        ASSERT_TRUE(fresh.Publish(panel.Topic("set/input"), "3"));
        ASSERT_TRUE(fresh.WaitForMessage(panel.Topic("reply"), {}, back));
    }
}

// A broker with a password file: the right password works; a wrong one is refused, the panel
// keeps trying, publishes nothing and never logs the password.
TEST_F(MqttE2E, APasswordProtectedBroker) {
    CMosquitto::SOptions options;
    options.user = "panel";
    options.password = "s3cret word";
    ASSERT_TRUE(StartAll(options));
    EXPECT_TRUE(broker.Url().startsWith("mqtt://panel@"));
    EXPECT_EQ(Ask("set/input", "2")["reply"], "OK");
    StopAndForget();
    EXPECT_FALSE(panel.Log().contains("s3cret"));

    // Anonymous clients are refused by this broker.
    CMqttClient anonymous;
    EXPECT_FALSE(anonymous.Connect(broker.Port()));

    CPanel wrong(200);
    const auto attempts = [&] { return broker.Log().count("New connection from 127.0.0.1"); };
    const qsizetype nBefore = attempts();
    ASSERT_TRUE(wrong.Start(
        broker.Url(), {"--mqtt-password-file", broker.PasswordFile(QStringLiteral("not it"))}));
    // Refused, and tried again (1 s later).
    EXPECT_TRUE(WaitFor([&] { return attempts() >= nBefore + 2; }, TimeBound(milliseconds(15000))))
        << broker.Log().right(3000).toStdString();
    EXPECT_TRUE(wrong.process.IsRunning());
    EXPECT_TRUE(client.Messages().empty()) << Dump(client.Messages());
    const QString log = wrong.Stop();
    EXPECT_FALSE(log.contains("not it")) << log.toStdString();
    EXPECT_TRUE(client.On(panel.Topic("availability")).empty()) << Dump(client.Messages());
}

// mqtts:// with the CA that signed the broker's certificate; another CA is refused.
TEST_F(MqttE2E, TlsWithTheBrokersCaAndNotWithAnother) {
    CMosquitto::SOptions options;
    options.bTls = true;
    ASSERT_TRUE(StartAll(options));
    EXPECT_TRUE(broker.Url().startsWith("mqtts://127.0.0.1:"));
    EXPECT_EQ(Ask("set/input", "2")["reply"], "OK");
    EXPECT_TRUE(Received(sim, "select input 2"));
    StopAndForget();

    CMosquitto other; // only for a CA of its own
    ASSERT_TRUE(other.Start(options)) << other.Log().toStdString();
    const auto attempts = [&] { return broker.Log().count("New connection from 127.0.0.1"); };
    const qsizetype nBefore = attempts();
    CPanel untrusting(200);
    ASSERT_TRUE(untrusting.Start(broker.Url(), {"--mqtt-ca", other.CaFile()}));
    EXPECT_TRUE(WaitFor([&] { return attempts() >= nBefore + 2; }, TimeBound(milliseconds(15000))))
        << broker.Log().right(3000).toStdString();
    EXPECT_TRUE(client.Messages().empty()) << Dump(client.Messages());
    untrusting.Stop();
}

// During a firmware upgrade a set is refused at once, and the upgrade goes on to its end.
TEST_F(MqttE2E, ASetDuringAnUpgradeIsBusy) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray image(60000, '\0'); // 59 blocks
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 7 + 3) % 251);
    const QString fw = dir.filePath("fw.bin");
    {
        QFile f(fw);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
    }
    ASSERT_TRUE(StartAll({}, {"--late", "20"}));
    const std::size_t mark = client.Count();
    const QByteArray upgrade = "upgrade " + QFile::encodeName(fw);
    ASSERT_TRUE(client.Publish(panel.Topic("command"), upgrade));
    ASSERT_TRUE(
        WaitFor([&] { return sim.Received("block 3") >= 1; }, TimeBound(milliseconds(15000))))
        << sim.Log();
    const std::size_t atSet = client.Count();
    ASSERT_TRUE(client.Publish(panel.Topic("set/input"), "2"));
    const auto busy = client.WaitForMessage(
        panel.Topic("reply"), [](const auto& m) { return Json(m.payload)["command"] == "input 2"; },
        atSet);
    ASSERT_TRUE(busy) << Dump(client.On(panel.Topic("reply"), mark));
    EXPECT_EQ(Json(busy->payload)["reply"], "ERR busy");
    const auto done = client.WaitForMessage(
        panel.Topic("reply"),
        [&](const auto& m) {
            return Json(m.payload)["command"] == QString::fromLocal8Bit(upgrade);
        },
        mark, TimeBound(milliseconds(60000)));
    ASSERT_TRUE(done) << sim.Log();
    EXPECT_EQ(Json(done->payload)["reply"], "OK");
    EXPECT_EQ(sim.Received("select input 2"), 0) << sim.Log();
}

// A payload longer than a control-port line is refused whole; one of 256 bytes is a line.
TEST_F(MqttE2E, APayloadOver256BytesIsTooLong) {
    ASSERT_TRUE(StartAll());
    const struct {
        const char* key;
        QByteArray payload;
        bool bTooLong;
    } cases[] = {
        {"command", QByteArray(257, 'x'), true},
        {"command", QByteArray(256, 'x'), false},
        {"set/osd", QByteArray(300, 'o'), true},
        {"set/preset", "P" + QByteArray(1000, 'p'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(c.payload.size()) + " bytes");
        const QJsonObject reply = Ask(c.key, c.payload);
        ASSERT_FALSE(reply.isEmpty()) << "no reply";
        EXPECT_EQ(reply["reply"] == "ERR line-too-long", c.bTooLong) << Text(reply);
    }
    EXPECT_EQ(Ask("set/input", "2")["reply"], "OK");
}

// A few hundred messages in one go: each gets its reply, those beyond the rate are refused and
// not run, a command after the flood is answered, and the log says what happened.
TEST_F(MqttE2E, AFloodIsRefusedBeyondTheRateAndThePanelStaysResponsive) {
    ASSERT_TRUE(StartAll());
    constexpr int kFlood = 300;
    const std::size_t mark = client.Count();
    for (int i = 0; i < kFlood; ++i)
        ASSERT_TRUE(client.Publish(panel.Topic("set/input"), i % 2 ? "3" : "4"));
    ASSERT_TRUE(WaitFor([&] { return client.On(panel.Topic("reply"), mark).size() >= kFlood; },
                        TimeBound(milliseconds(30000))))
        << client.On(panel.Topic("reply"), mark).size() << " replies";
    int nOk = 0, nRateLimited = 0, nBusy = 0;
    for (const auto& m : client.On(panel.Topic("reply"), mark)) {
        const QString fate = Json(m.payload)["reply"].toString();
        nOk += fate == "OK";
        nRateLimited += fate.startsWith("ERR rate-limit");
        nBusy += fate.startsWith("ERR busy");
    }
    EXPECT_EQ(nOk + nRateLimited + nBusy, kFlood);
    EXPECT_GE(nOk, 1);
    EXPECT_GE(nRateLimited, 1);
    // A refusal names the line, as every other reply does.
    for (const auto& m : client.On(panel.Topic("reply"), mark)) {
        const QString command = Json(m.payload)["command"].toString();
        EXPECT_TRUE(command == "input 3" || command == "input 4") << m.payload.toStdString();
    }
    // Once the burst has stopped, the log says how many were refused, with nothing after it.
    const QRegularExpression counted("(\\d+) messages on the command topics got ERR rate-limit");
    EXPECT_TRUE(
        WaitFor([&] { return panel.Log().contains(counted); }, TimeBound(milliseconds(5000))))
        << panel.Log().toStdString();
    EXPECT_EQ(counted.match(panel.Log()).captured(1).toInt(), nRateLimited)
        << panel.Log().toStdString();
    EXPECT_TRUE(WaitFor([&] {
        return sim.Count("<- ", CSimProcess::Words("select input")) == nOk;
    })) << "frames: "
        << sim.Count("<- ", CSimProcess::Words("select input")) << ", OK: " << nOk;

    // Once the second of the flood is over the panel answers again: one probe at a time, at ten a
    // second, never near the rate.
    QElapsedTimer sinceProbe;
    std::size_t probeMark = 0;
    bool bProbing = false;
    QString lastFate;
    const bool bAnswered = WaitFor(
        [&] {
            if (bProbing) {
                const auto r = client.On(panel.Topic("reply"), probeMark);
                if (r.empty())
                    return false;
                lastFate = Json(r.front().payload)["reply"].toString();
                if (lastFate.startsWith("OK"))
                    return true;
                bProbing = false;
            }
            if (sinceProbe.isValid() && sinceProbe.elapsed() < 100)
                return false;
            sinceProbe.start();
            probeMark = client.Count();
            bProbing = client.Publish(panel.Topic("command"), "status");
            return false;
        },
        TimeBound(milliseconds(15000)));
    EXPECT_TRUE(bAnswered) << "last: " << lastFate.toStdString();

    const QString log = panel.Stop();
    EXPECT_TRUE(log.contains(
        QRegularExpression("tarvex\\.mqtt: .*rate", QRegularExpression::CaseInsensitiveOption)))
        << log.toStdString();
}

// Two panels given one id: the broker hands the session to the newer, and the older says why and
// stays off the broker instead of taking it back; the newer keeps it.
TEST(Mqtt, TwoPanelsWithOneIdDoNotTakeTheSessionFromEachOther) {
    CVirtualPorts ports;
    CMosquitto broker;
    ASSERT_TRUE(broker.Start({}));
    CMqttClient client;
    ASSERT_TRUE(client.Connect(broker));
    ASSERT_TRUE(client.Subscribe("tarvex/#"));
    CSimProcess simA, simB;
    ASSERT_TRUE(simA.Start({"--com", "201"})) << simA.Log();
    ASSERT_TRUE(simB.Start({"--com", "202"})) << simB.Log();
    CPanel a(201, "tarvex/hall"), b(202, "tarvex/hall");
    const auto stateOf = [&](const char* port) {
        return [port](const CMqttClient::SMessage& m) {
            const QJsonObject s = Json(m.payload);
            return s["port"] == port && s["device"] == "4x1";
        };
    };
    ASSERT_TRUE(a.Start(broker, {"--mqtt-id", "hall"}));
    ASSERT_TRUE(client.WaitForMessage(a.Topic("state"), stateOf("COM201"), 0,
                                      TimeBound(milliseconds(15000))))
        << Dump(client.Messages());
    const std::size_t mark = client.Count();
    ASSERT_TRUE(b.Start(broker, {"--mqtt-id", "hall"}));
    EXPECT_TRUE(
        WaitFor([&] { return a.Log().contains("another client"); }, TimeBound(milliseconds(15000))))
        << a.Log().toStdString();
    ASSERT_TRUE(client.WaitForMessage(b.Topic("state"), stateOf("COM202"), mark,
                                      TimeBound(milliseconds(15000))))
        << Dump(client.Messages());

    // The newer one has the topics: a command reaches its switcher only.
    const std::size_t atSet = client.Count();
    ASSERT_TRUE(client.Publish(b.Topic("set/input"), "3"));
    const auto reply = client.WaitForMessage(b.Topic("reply"), {}, atSet);
    ASSERT_TRUE(reply) << Dump(client.Messages());
    EXPECT_EQ(Json(reply->payload)["reply"], "OK");
    EXPECT_TRUE(Received(simB, "select input 3"));
    EXPECT_EQ(simA.Received("select input 3"), 0) << simA.Log();
    CMqttClient later;
    ASSERT_TRUE(later.Connect(broker));
    ASSERT_TRUE(later.Subscribe(b.Topic("availability")));
    const auto kept = later.WaitForMessage(b.Topic("availability"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload, "online");
    // Each connected once: the older did not come back.
    const QString ours = " as tarvex-tarvex_hall ";
    EXPECT_EQ(broker.Log().count(ours), 2) << broker.Log().right(4000).toStdString();
    b.Stop();
    const QString logA = a.Stop();
    EXPECT_EQ(logA.count("another client"), 1) << logA.toStdString();
}

// No broker at all: the panel drives its switcher as ever, and joins the broker once it is there.
TEST(Mqtt, ThePanelWorksWithTheBrokerDownAndJoinsItLater) {
    CVirtualPorts ports;
    CSimProcess sim;
    ASSERT_TRUE(sim.Start()) << sim.Log();
    CMosquitto broker; // its port is chosen, nothing listens there yet
    const quint16 nControl = CMosquitto::FreePort();
    CPanel panel;
    ASSERT_TRUE(
        panel.Start(broker.Url(), {"--listen", QStringLiteral("127.0.0.1:%1").arg(nControl)}));
    CControlClient line;
    line.bEventsAside = true;
    ASSERT_TRUE(line.Open(nControl));
    EXPECT_TRUE(WaitFor(
        [&] {
            const QJsonObject s = Json(line.Ask("status").mid(3).toUtf8());
            return s["connected"] == true && s["device"] == "4x1";
        },
        TimeBound(milliseconds(15000))));
    EXPECT_EQ(line.Ask("input 2"), "OK");
    EXPECT_TRUE(Received(sim, "select input 2"));

    ASSERT_TRUE(broker.Start({}));
    CMqttClient client;
    ASSERT_TRUE(client.Connect(broker));
    ASSERT_TRUE(client.Subscribe("#"));
    // Its retries are at most 30 s apart.
    const auto state = client.WaitForMessage(
        panel.Topic("state"), [](const auto& m) { return Json(m.payload)["input"] == 2; }, 0,
        TimeBound(milliseconds(40000)));
    EXPECT_TRUE(state) << Dump(client.Messages()) << panel.Stop().toStdString();
    panel.Stop();
}

// --mqtt-prefix, --mqtt-id and --mqtt-discovery-prefix move every topic, the ones the configs
// name included; the node takes the prefix and id with '/' made '_'.
TEST(Mqtt, TheIdAndPrefixesPlaceEveryTopic) {
    CVirtualPorts ports;
    CSimProcess sim;
    ASSERT_TRUE(sim.Start()) << sim.Log();
    CMosquitto broker;
    ASSERT_TRUE(broker.Start({}));
    CMqttClient client;
    ASSERT_TRUE(client.Connect(broker));
    ASSERT_TRUE(client.Subscribe("#"));
    CPanel panel(200, "site/av/hall-1");
    ASSERT_TRUE(panel.Start(broker.Url(), {"--mqtt-id", "hall-1", "--mqtt-prefix", "site/av",
                                           "--mqtt-discovery-prefix", "ha"}));
    ASSERT_TRUE(client.WaitForMessage(
        panel.Topic("state"), [](const auto& m) { return Json(m.payload)["device"] == "4x1"; }, 0,
        TimeBound(milliseconds(15000))))
        << Dump(client.Messages());
    const QString config = "ha/select/site_av_hall-1/input/config";
    const auto input = client.WaitForMessage(config);
    ASSERT_TRUE(input) << Dump(client.Messages());
    const QJsonObject c = Json(input->payload);
    EXPECT_EQ(c["command_topic"], "site/av/hall-1/set/input") << Text(c);
    EXPECT_EQ(c["state_topic"], "site/av/hall-1/state") << Text(c);
    EXPECT_EQ(c["availability_topic"], "site/av/hall-1/availability") << Text(c);

    std::size_t mark = client.Count();
    ASSERT_TRUE(client.Publish(panel.Topic("set/input"), "2"));
    const auto reply = client.WaitForMessage(panel.Topic("reply"), {}, mark);
    ASSERT_TRUE(reply) << Dump(client.Messages());
    EXPECT_EQ(Json(reply->payload)["reply"], "OK");
    EXPECT_TRUE(Received(sim, "select input 2"));
    mark = client.Count();
    ASSERT_TRUE(client.Publish("ha/status", "online"));
    EXPECT_TRUE(client.WaitForMessage(config, {}, mark)) << Dump(client.Messages());
    EXPECT_TRUE(client.WaitForMessage(panel.Topic("availability"),
                                      [](const auto& m) { return m.payload == "online"; }));

    panel.Stop();
    for (const auto& m : client.Messages())
        EXPECT_TRUE(m.topic.startsWith("site/av/hall-1/") || m.topic.startsWith("ha/"))
            << m.topic.toStdString();
}

// One broker, three panels, each with its own switcher: each obeys its own topics only.
TEST(Mqtt, AFleetOfThreePanelsOnOneBroker) {
    CVirtualPorts ports;
    CMosquitto broker;
    ASSERT_TRUE(broker.Start({}));
    CMqttClient client;
    ASSERT_TRUE(client.Connect(broker));
    ASSERT_TRUE(client.Subscribe("tarvex/#"));
    constexpr int kPanels = 3;
    std::vector<std::unique_ptr<CSimProcess>> sims;
    std::vector<std::unique_ptr<CPanel>> panels;
    for (int i = 0; i < kPanels; ++i) {
        sims.push_back(std::make_unique<CSimProcess>());
        ASSERT_TRUE(sims.back()->Start({"--com", QString::number(201 + i)})) << sims.back()->Log();
        panels.push_back(std::make_unique<CPanel>(201 + i));
        ASSERT_TRUE(panels.back()->Start(broker));
    }
    for (const auto& p : panels)
        ASSERT_TRUE(client.WaitForMessage(
            p->Topic("state"), [](const auto& m) { return Json(m.payload)["device"] == "4x1"; }, 0,
            TimeBound(milliseconds(20000))))
            << p->Id().toStdString() << "\n"
            << Dump(client.Messages());

    const std::size_t mark = client.Count();
    for (int i = 0; i < kPanels; ++i)
        ASSERT_TRUE(client.Publish(panels[i]->Topic("set/input"), QByteArray::number(2 + i)));
    for (int i = 0; i < kPanels; ++i) {
        SCOPED_TRACE(panels[i]->Id().toStdString());
        const auto reply = client.WaitForMessage(panels[i]->Topic("reply"), {}, mark);
        ASSERT_TRUE(reply);
        EXPECT_EQ(
            Json(reply->payload),
            (QJsonObject{{"command", QStringLiteral("input %1").arg(2 + i)}, {"reply", "OK"}}));
        const int nInput = 2 + i;
        EXPECT_TRUE(client.WaitForMessage(
            panels[i]->Topic("state"),
            [&](const auto& m) {
                const QJsonObject s = Json(m.payload);
                return s["input"] == nInput && s["port"] == QStringLiteral("COM%1").arg(201 + i);
            },
            mark));
        EXPECT_TRUE(Received(*sims[i], QStringLiteral("select input %1").arg(nInput)));
        for (int j = 0; j < kPanels; ++j)
            EXPECT_EQ(sims[j]->Received(QStringLiteral("select input %1").arg(nInput)),
                      i == j ? 1 : 0)
                << "simulator " << j << ":\n"
                << sims[j]->Log();
    }
    for (const auto& p : panels)
        p->Stop();
}

} // namespace
