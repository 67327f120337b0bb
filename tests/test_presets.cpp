// Presets: the `preset` words, a recall against the simulated switcher (its frames, their order,
// the values skipped, a step that times out, the gate held for the whole recall), `status` and
// `watch` following the preset in force, the store kept in the settings, the JSON files, and the
// Presets window with Ctrl+1..9. Every socket is on the loopback interface.
#include "remote/CommandEngine.h"
#include "remote/CommandLine.h"
#include "remote/ControlServer.h"
#include "remote/Presets.h"

#include "platform/PresetsWindow.h"
#include "platform/Settings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlClient.h"
#include "tests/support/ControlPortFixture.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pty.h"
#include "tests/support/Settled.h"
#include "tests/support/SimProcess.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TimeBounds.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include <sys/stat.h>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// ---- the words --------------------------------------------------------------------------------

constexpr const char* kRelative = "bad-argument a full path (from /): a relative one would name a "
                                  "file in the panel's working folder";

struct SPresetLineCase {
    const char* line;
    const char* error; // empty: parsed
    std::vector<std::string> args = {};
    std::vector<std::pair<ERemoteCommand, int>> settings = {};
};

using C = ERemoteCommand;
const std::string k40(40, 'x');
const std::string k40Wide = [] {
    std::string s;
    for (int i = 0; i < 40; ++i)
        s += "\xe4\xb8\xad"; // 中: 40 characters, 120 bytes
    return s;
}();

const SPresetLineCase kPresetLines[] = {
    {"preset list", ""},
    {"PRESET List", ""},
    {"preset list all", "bad-argument none expected"},
    {"preset", "bad-argument preset list|save|recall|delete|rename|export|import"},
    {"preset load x", "bad-argument preset list|save|recall|delete|rename|export|import"},
    {"preset save Lecture", "", {"Lecture"}},
    {"preset save \"Lecture hall\" input=2 PIP_SIZE=Large resolution=1080P",
     "",
     {"Lecture hall"},
     {{C::Input, 2}, {C::PipSize, 2}, {C::Resolution, 0}}},
    {"preset save \"say \\\"hi\\\" \\\\o/\"", "", {"say \"hi\" \\o/"}},
    {"preset save \"open", "bad-argument unterminated quote"},
    {"preset save \"a\"b", "bad-argument a blank after a quoted name"},
    {"preset save x input=5", "bad-argument input 1..4"},
    {"preset save x input=2 input=3", "bad-argument input given twice"},
    {"preset save x volume=3", ""}, // checked below by its prefix
    {"preset save x input", ""},
    {"preset save", "bad-argument preset save <name> [key=value ...]"},
    {"preset save \"\"", "bad-argument name: 1 to 40 printable characters, not starting or "
                         "ending with a blank"},
    {"preset save \" x\"", "bad-argument name: 1 to 40 printable characters, not starting or "
                           "ending with a blank"},
    {"preset recall \xe2\x80\xa8", "bad-argument name: 1 to 40 printable characters, not "
                                   "starting or ending with a blank"},
    {"preset recall Lecture", "", {"Lecture"}},
    {"preset recall Lecture hall", "bad-argument one name expected, or a name in double quotes"},
    {"preset delete", "bad-argument preset delete <name>"},
    {"preset rename a", "bad-argument preset rename <old name> <new name>"},
    {"preset rename a \"b c\"", "", {"a", "b c"}},
    {"preset export /tmp/My Presets.JSON", "", {"/tmp/My Presets.JSON"}},
    {"preset import \"/tmp/a b.json\"", "", {"/tmp/a b.json"}},
    {"preset import \"/tmp/a\" b", "bad-argument one path expected"},
    {"preset import", "bad-argument preset import <path>"},
    // A relative path would be the panel's working folder's, which no client knows.
    {"preset export rooms.json", kRelative},
    {"preset import \"my rooms.json\"", kRelative},
    {"preset import ~/rooms.json", kRelative},
};

TEST(PresetLine, EachLineGivesItsPresetCommandOrItsError) {
    for (const SPresetLineCase& c : kPresetLines) {
        SCOPED_TRACE(c.line);
        const SParsedLine p = ParseRemoteLine(c.line);
        const std::string line = c.line;
        if (line.find("volume") != std::string::npos || line.ends_with(" input")) {
            EXPECT_FALSE(p.command);
            EXPECT_TRUE(p.error.starts_with("bad-argument key=value with a key of")) << p.error;
            continue;
        }
        if (*c.error) {
            EXPECT_FALSE(p.command);
            EXPECT_EQ(p.error, c.error);
            continue;
        }
        ASSERT_TRUE(p.command) << p.error;
        EXPECT_EQ(p.command->command, C::Preset);
        EXPECT_EQ(p.command->args, c.args);
        EXPECT_EQ(p.command->settings, c.settings);
    }
    // Names up to 40 characters, counted as characters, not bytes.
    for (const std::string& name : {k40, k40Wide})
        EXPECT_TRUE(ParseRemoteLine("preset recall " + name).command);
    EXPECT_FALSE(ParseRemoteLine("preset recall " + k40 + "x").command);
    EXPECT_FALSE(ParseRemoteLine("preset recall " + k40Wide + "x").command);
}

QJsonObject ObjectOf(const QString& reply) {
    EXPECT_TRUE(reply.startsWith(QLatin1String("OK {"))) << reply.toStdString();
    return QJsonDocument::fromJson(reply.mid(3).toUtf8()).object();
}

QJsonArray ArrayOf(const QString& reply) {
    EXPECT_TRUE(reply.startsWith(QLatin1String("OK ["))) << reply.toStdString();
    return QJsonDocument::fromJson(reply.mid(3).toUtf8()).array();
}

// The save dialog answers as the test says.
class CSaveDialogs : public CFakeFileDialogHost {
public:
    std::optional<QString> GetSaveFileName(CDialog*, const QString&, const QString&,
                                           const QString&) override {
        return saveAnswer;
    }
    std::optional<QString> saveAnswer;
};

// The window on fake timers, its control port on a free loopback port, connected to tarvex-sim.
class PresetsE2E : public RemoteSimFixture {
protected:
    void SetUp() override {
        files = saveDialogs;
        RemoteSimFixture::SetUp();
        if (HasFatalFailure())
            return;
        client = NewClient();
        ASSERT_EQ(client->Ask("connect COM200"), "OK");
        ASSERT_TRUE(WaitFor([&] { return !dlg->GetDlgItemText(IDC_DEVICE_LINE).isEmpty(); }));
        ASSERT_TRUE(Settled());
    }
    // Its replies only: a watcher's events go aside.
    std::unique_ptr<CControlClient> NewClient() {
        auto c = std::make_unique<CControlClient>(dlg->m_pControlServer->Port());
        c->bEventsAside = true;
        return c;
    }
    // The commands (not the state chain's queries) the switcher received from log line `from` on.
    QStringList CommandsFrom(qsizetype from) const {
        QStringList out;
        for (qsizetype i = from; i < sim.log.size(); ++i)
            if (sim.log[i].startsWith(QLatin1String("<- ")) && !sim.log[i].contains("query"))
                out << sim.log[i];
        return out;
    }
    // Sets every value a preset may hold, one command each. Mode 2's acknowledgement starts the
    // state chain's picture-in-picture queries: they are answered before the next command, whose
    // write would purge an answer still unread.
    void SetAll(const std::vector<const char*>& lines) {
        for (const char* line : lines) {
            ASSERT_EQ(client->Ask(line), "OK") << line;
            if (QByteArray(line).startsWith("mode")) {
                ASSERT_TRUE(Settled()) << line;
            }
        }
    }

    std::shared_ptr<CSaveDialogs> saveDialogs = std::make_shared<CSaveDialogs>();
    std::unique_ptr<CControlClient> client;
};

const std::vector<const char*> kLecture = {"resolution 1024x768",
                                           "input 2",
                                           "layout 1+3",
                                           "mode 2",
                                           "pip-position 3",
                                           "pip-size large",
                                           "contrast 40",
                                           "brightness 60",
                                           "color 70",
                                           "sharpness 5",
                                           "osd off",
                                           "border off"};
const std::vector<const char*> kOther = {
    "resolution 720p", "input 4",     "layout 4",      "mode 2",   "pip-position 1",
    "pip-size small",  "contrast 10", "brightness 20", "color 30", "sharpness 1",
    "osd on",          "border on",   "mode 3"};

// The frames of a full recall, in the order the switcher takes them.
const char* const kRecallOrder[] = {"set output resolution",
                                    "select input 2",
                                    "set multi-view layout",
                                    "display mode 2",
                                    "picture-in-picture position 3",
                                    "picture-in-picture size 3",
                                    "set contrast 40",
                                    "set brightness 60",
                                    "set colour 70",
                                    "set sharpness 5",
                                    "on-screen display off",
                                    "border hidden"};

TEST_F(PresetsE2E, SaveChangeRecallAndTheSwitcherHoldsThePreset) {
    SetAll(kLecture);
    ASSERT_EQ(client->Ask("preset save Lecture"), "OK");
    const QJsonArray list = ArrayOf(client->Ask("preset list"));
    ASSERT_EQ(list.size(), 1);
    const QJsonObject values = list[0].toObject()["values"].toObject();
    EXPECT_EQ(list[0].toObject()["name"], "Lecture");
    EXPECT_EQ(values, QJsonObject({{"resolution", "1024x768"},
                                   {"input", 2},
                                   {"layout", "1+3"},
                                   {"mode", 2},
                                   {"pip_position", 3},
                                   {"pip_size", "large"},
                                   {"contrast", 40},
                                   {"brightness", 60},
                                   {"color", 70},
                                   {"sharpness", 5},
                                   {"osd", "off"},
                                   {"border", "off"}}));

    SetAll(kOther);
    // Saved in mode 3: the picture-in-picture values, which only mode 2 takes, are left out.
    ASSERT_EQ(client->Ask("preset save Other"), "OK");
    const QJsonObject other =
        ArrayOf(client->Ask("preset list"))[1].toObject()["values"].toObject();
    EXPECT_EQ(other["mode"], 3);
    EXPECT_FALSE(other.contains("pip_position") || other.contains("pip_size"));
    EXPECT_EQ(other.size(), 10);
    ASSERT_TRUE(Settled());
    const qsizetype from = sim.log.size();
    ASSERT_EQ(client->Ask("preset recall Lecture"), "OK");
    const QStringList sent = CommandsFrom(from);
    ASSERT_EQ(sent.size(), qsizetype(std::size(kRecallOrder))) << sent.join('\n').toStdString();
    for (std::size_t i = 0; i < std::size(kRecallOrder); ++i)
        EXPECT_TRUE(sent[qsizetype(i)].contains(kRecallOrder[i]))
            << sent[qsizetype(i)].toStdString();

    // What the switcher holds, read afresh: the state chain of a new connection and its full
    // state report.
    ASSERT_EQ(client->Ask("disconnect"), "OK");
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(sim.Tell("state"));
    ASSERT_TRUE(Settled());
    const QJsonObject s = ObjectOf(client->Ask("status"));
    for (auto it = values.begin(); it != values.end(); ++it)
        EXPECT_EQ(s[it.key()], it.value()) << it.key().toStdString();
    EXPECT_EQ(s["preset"], "Lecture");
}

// Values in force are not sent again: nothing at all when all are, one frame for one changed.
TEST_F(PresetsE2E, ValuesInForceAreSkipped) {
    ASSERT_EQ(client->Ask("preset save Picture contrast=40 brightness=60 osd=off"), "OK");
    SetAll({"contrast 40", "brightness 60", "osd off"});
    ASSERT_TRUE(Settled());
    qsizetype from = sim.log.size();
    ASSERT_EQ(client->Ask("preset recall Picture"), "OK");
    EXPECT_TRUE(CommandsFrom(from).isEmpty()) << CommandsFrom(from).join('\n').toStdString();

    SetAll({"brightness 10"});
    ASSERT_TRUE(Settled());
    from = sim.log.size();
    ASSERT_EQ(client->Ask("preset recall Picture"), "OK");
    const QStringList sent = CommandsFrom(from);
    ASSERT_EQ(sent.size(), 1) << sent.join('\n').toStdString();
    EXPECT_TRUE(sent[0].contains("set brightness 60"));
}

// A step the switcher leaves unanswered ends the recall there, with the step and its reason; the
// steps after it are never sent, and the gate is free again.
TEST_F(PresetsE2E, ARecallThatMeetsATimeOutStopsThereAndSaysSo) {
    ASSERT_EQ(client->Ask("preset save Talk resolution=720p input=3 layout=1 contrast=20"), "OK");
    ASSERT_TRUE(sim.Tell("silent-kind 02 03"));
    const qsizetype from = sim.log.size();
    client->Send("preset recall Talk\n");
    ASSERT_TRUE(WaitFor([&] { return timers->IsRunning(kInput3Timer); }));
    EXPECT_TRUE(client->NothingBefore(*NewClient()));
    ASSERT_TRUE(timers->Fire(kInput3Timer));
    ASSERT_TRUE(timers->Fire(SecondTry(kInput3Timer)));
    EXPECT_EQ(client->Next(), "ERR failed at input: timeout");
    // The second try reaches the switcher, which leaves it unanswered as well.
    ASSERT_TRUE(WaitFor([&] { return CommandsFrom(from).size() == 3; })) << sim.Log();
    ASSERT_TRUE(Settled(false));
    const QStringList sent = CommandsFrom(from);
    ASSERT_EQ(sent.size(), 3) << sent.join('\n').toStdString(); // resolution, input twice
    EXPECT_TRUE(sent[0].contains("set output resolution"));
    EXPECT_TRUE(sent[1].contains("select input 3"));
    EXPECT_TRUE(sent[2].contains("select input 3"));
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(client->Ask("contrast 5"), "OK"); // nothing holds the gate
}

// A hang-up while a step waits ends the recall with the loss, at once, not the step's time-out.
TEST_F(PresetsE2E, ARecallWhosePortIsLostSaysSo) {
    ASSERT_EQ(client->Ask("preset save Talk resolution=720p input=3 contrast=20"), "OK");
    ASSERT_TRUE(sim.Tell("silent-kind 02 03"));
    client->Send("preset recall Talk\n");
    ASSERT_TRUE(WaitFor([&] { return timers->IsRunning(kInput3Timer); }));
    ASSERT_TRUE(sim.Tell("hangup"));
    EXPECT_EQ(client->Next(), "ERR failed at input: port-lost");
    timers->Fire(kInput3Timer);
    timers->Fire(SecondTry(kInput3Timer));
    EXPECT_TRUE(client->NothingBefore(*NewClient()));
    ASSERT_EQ(boxes->shown.size(), 1u) << "the operator's loss box, and no time-out box";
    EXPECT_EQ(boxes->shown[0].text, "Connection lost!");
}

// While a recall waits for a step, it is one command: every other client's command that acts gets
// `ERR busy`, reads are answered; the recall then goes on.
TEST_F(PresetsE2E, WhileOneClientRecallsTheOthersAreBusy) {
    ASSERT_EQ(client->Ask("preset save A input=2 contrast=33"), "OK");
    ASSERT_EQ(client->Ask("input 1"), "OK");
    // The contrast step waits on its retry timer until the test fires it.
    ASSERT_TRUE(sim.Tell("silent-kind 08 01"));
    client->Send("preset recall A\n");
    ASSERT_TRUE(WaitFor([&] { return timers->IsRunning(kContrastTimer); }));
    auto other = NewClient();
    for (const char* line : {"input 3", "preset recall A", "contrast 5", "disconnect"})
        EXPECT_EQ(other->Ask(line), "ERR busy") << line;
    const QJsonObject during = ObjectOf(other->Ask("status"));
    EXPECT_EQ(during["input"], 2);
    EXPECT_TRUE(other->Ask("preset list").startsWith("OK ["));
    EXPECT_TRUE(client->NothingBefore(*other));
    ASSERT_TRUE(sim.Tell("silent-kind 08 01 off"));
    ASSERT_TRUE(timers->Fire(kContrastTimer)); // the resend, answered
    EXPECT_EQ(client->Next(), "OK");
    EXPECT_EQ(ObjectOf(other->Ask("status"))["contrast"], 33);
    EXPECT_EQ(other->Ask("input 3"), "OK");
}

// `status.preset` names the preset in force, and watchers see it come and go: after a recall, a
// click that breaks it, a click that restores it.
TEST_F(PresetsE2E, StatusPresetFollowsARecallAndTheClicks) {
    ASSERT_EQ(client->Ask("preset save Two input=2 layout=1"), "OK");
    ASSERT_EQ(client->Ask("input 1"), "OK");
    EXPECT_EQ(ObjectOf(client->Ask("status"))["preset"], QJsonValue());
    auto watcher = NewClient();
    ASSERT_EQ(watcher->Ask("watch on"), "OK");
    ASSERT_EQ(client->Ask("preset recall Two"), "OK");
    auto presetEvent = [&]() -> QJsonValue {
        for (;;) {
            if (!WaitFor([&] { return watcher->lines.size() > watcher->taken; }))
                return QStringLiteral("no event");
            const QJsonObject e =
                QJsonDocument::fromJson(watcher->lines[watcher->taken++].mid(6).toUtf8()).object();
            if (e.contains("preset"))
                return e["preset"];
        }
    };
    EXPECT_EQ(presetEvent(), "Two");
    EXPECT_EQ(ObjectOf(client->Ask("status"))["preset"], "Two");
    Click(IDC_IN1);
    EXPECT_EQ(presetEvent(), QJsonValue());
    ASSERT_TRUE(Settled());
    Click(IDC_IN2);
    EXPECT_EQ(presetEvent(), "Two");
    ASSERT_EQ(client->Ask("preset rename Two \"Two up\""), "OK");
    EXPECT_EQ(presetEvent(), "Two up");
}

// Not connected, no such preset, during an upgrade: refused before anything is sent.
TEST_F(PresetsE2E, ARecallIsRefusedWhenItCannotRun) {
    QTemporaryDir dir;
    const QByteArray image = WriteFile(dir.filePath("fw.bin"), QByteArray(3000, '\x5a')).toUtf8();
    ASSERT_EQ(client->Ask("preset save A input=2"), "OK");
    EXPECT_EQ(client->Ask("preset recall B"), "ERR unknown-preset");
    ASSERT_TRUE(sim.Tell("silent on"));
    auto other = NewClient();
    other->Send("upgrade " + image + "\n");
    ASSERT_TRUE(WaitFor([&] { return dlg->IsUpgradeUnderWay(); }));
    EXPECT_EQ(client->Ask("preset recall A"), "ERR busy");
    ASSERT_EQ(client->Ask("disconnect"), "OK");
    EXPECT_TRUE(other->Next().startsWith("ERR failed"));
    EXPECT_EQ(client->Ask("preset recall A"), "ERR not-connected");
    EXPECT_EQ(client->Ask("preset save B"), "ERR not-connected");
}

// tarvexctl passes its words through: a name with blanks or quotes stays one name, a path with
// blanks one path.
TEST_F(PresetsE2E, TarvexctlPassesNamesAndPathsThrough) {
    QTemporaryDir dir;
    const QString file = dir.filePath("my presets.json");
    const QString host = QStringLiteral("127.0.0.1:%1").arg(dlg->m_pControlServer->Port());
    auto ctl = [&](const QStringList& words) {
        CChildProcess p;
        if (!p.Start(TARVEX_CTL_PATH, QStringList{"--host", host} + words, true) ||
            !p.WaitForFinished(20000))
            return -1;
        return p.ExitCode();
    };
    EXPECT_EQ(ctl({"preset", "save", "Lecture hall", "input=2"}), 0);
    EXPECT_EQ(ctl({"preset", "rename", "Lecture hall", "\"Big\" \\ hall"}), 0);
    EXPECT_EQ(ctl({"preset", "export", file}), 0);
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(ctl({"preset", "recall", "\"Big\" \\ hall"}), 0);
    EXPECT_EQ(ctl({"preset", "recall", "Lecture hall"}), 1);
    const QJsonArray list = ArrayOf(client->Ask("preset list"));
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject()["name"], "\"Big\" \\ hall");
    EXPECT_EQ(ObjectOf(client->Ask("status"))["input"], 2);
}

// ---- the store and its files -------------------------------------------------------------------

TEST_F(PresetsE2E, ExportAndImportRoundTripAndTellWhatTheyChange) {
    QTemporaryDir dir;
    const QByteArray file = dir.filePath("rooms.json").toUtf8();
    ASSERT_EQ(client->Ask("preset save \"Hall, \\\"big\\\" 中\" input=2 osd=on"), "OK");
    ASSERT_EQ(client->Ask("preset save B mode=2 pip-size=small"), "OK");
    const QString before = client->Ask("preset list");
    ASSERT_EQ(client->Ask("preset export " + file), "OK");
    ASSERT_EQ(client->Ask("preset delete B"), "OK");
    ASSERT_EQ(client->Ask("preset save \"Hall, \\\"big\\\" 中\" input=4"), "OK");
    const QJsonObject told = ObjectOf(client->Ask("preset import " + file));
    EXPECT_EQ(told["added"], QJsonArray({"B"}));
    EXPECT_EQ(told["overwritten"], QJsonArray({"Hall, \"big\" 中"}));
    EXPECT_EQ(client->Ask("preset list"), before);
    // Its own export may be replaced; any other file is left alone.
    EXPECT_EQ(client->Ask("preset export " + file), "OK");
    const QByteArray other = WriteFile(dir.filePath("notes.txt"), "mine\n").toUtf8();
    EXPECT_EQ(client->Ask("preset export " + other),
              "ERR bad-file The file exists and holds no presets; it is left as it is.");
    QFile notes(QString::fromUtf8(other));
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), "mine\n");
}

struct SBadImport {
    const char* name;
    QByteArray content; // written to a file of that name, unless `path` is given
    const char* reply;  // the reply starts with this
    const char* path = nullptr;
};

TEST_F(PresetsE2E, AMalformedImportIsRefusedWithItsReasonAndChangesNothing) {
    QTemporaryDir dir;
    ASSERT_EQ(client->Ask("preset save Keep input=2"), "OK");
    const QString fifo = dir.filePath("fifo.json");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const SBadImport cases[] = {
        {"text.json", "not json", "ERR bad-file This is not a presets file! It is not JSON ("},
        {"array.json", "[]",
         "ERR bad-file This is not a presets file! It has no \"presets\" list."},
        {"noname.json", R"({"presets":[{"values":{"input":2}}]})",
         "ERR bad-file Preset 1 has no name or no values."},
        {"key.json", R"({"presets":[{"name":"Keep","values":{"volume":2}}]})",
         "ERR bad-file Preset \"Keep\": unknown key \"volume\"."},
        {"value.json", R"({"presets":[{"name":"Keep","values":{"input":9}}]})",
         "ERR bad-file Preset \"Keep\": bad-argument input 1..4."},
        {"twice.json",
         R"({"presets":[{"name":"N","values":{"input":1}},{"name":"N","values":{"input":2}}]})",
         "ERR bad-file Preset \"N\" is in the file twice."},
        {"long.json",
         QByteArray(R"({"presets":[{"name":")") + QByteArray(41, 'n') +
             R"(","values":{"input":1}}]})",
         "ERR bad-file Preset \"nnnn"},
        {"pip.json", R"({"presets":[{"name":"P","values":{"mode":1,"pip_size":"small"}}]})",
         "ERR bad-file Preset \"P\": bad-argument pip-position and pip-size need mode 2."},
        {"fifo",
         {},
         "ERR bad-file This is not a presets file! It is a named pipe (FIFO).",
         "fifo.json"},
        {"folder", {}, "ERR bad-file This is not a presets file! It is a folder.", "/"},
        {"proc",
         {},
         "ERR bad-file This is not a presets file! Its size is 0 bytes, but ",
         "/proc/self/status"},
        {"missing", {}, "ERR bad-file The file could not be opened: ", "missing.json"},
    };
    const QString before = client->Ask("preset list");
    for (const SBadImport& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = !c.path            ? WriteFile(dir.filePath(c.name), c.content)
                             : c.path[0] == '/' ? QString::fromLatin1(c.path)
                                                : dir.filePath(c.path);
        const QString reply = client->Ask("preset import " + path.toUtf8());
        EXPECT_TRUE(reply.startsWith(QString::fromUtf8(c.reply))) << reply.toStdString();
    }
    EXPECT_EQ(client->Ask("preset list"), before);
    // Nor does an export replace anything but a regular file.
    EXPECT_EQ(client->Ask("preset export " + QFile::encodeName(fifo)),
              "ERR bad-file This is not a presets file! It is a named pipe (FIFO).");
}

// An export onto a full disk says why and leaves the file there whole (a small file is written
// by the temporary file's last flush, whose failure must not go unseen); once there is room it
// goes through. A relative path is refused: it would name a file in the panel's working folder.
TEST_F(PresetsE2E, AnExportOntoAFullDiskSaysWhyAndLeavesTheOldFileWhole) {
    CSmallDisk disk(256);
    if (!disk.IsValid())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString path = disk.Path() + "/rooms.json";
    auto content = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    };
    ASSERT_EQ(client->Ask("preset save A input=2"), "OK");
    ASSERT_EQ(client->Ask("preset export " + path.toUtf8()), "OK");
    const QByteArray old = content();
    ASSERT_TRUE(old.contains("\"A\""));
    ASSERT_EQ(client->Ask("preset save B input=3"), "OK");

    disk.Fill();
    EXPECT_EQ(client->Ask("preset export " + path.toUtf8()),
              "ERR bad-file The file could not be written: No space left on device");
    EXPECT_EQ(content(), old);
    EXPECT_EQ(QDir(disk.Path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({".filler", "rooms.json"}))
        << "no temporary file is left";

    disk.Free();
    ASSERT_EQ(client->Ask("preset export " + path.toUtf8()), "OK");
    EXPECT_TRUE(content().contains("\"B\""));

    for (const char* line : {"preset export rooms.json", "preset import rooms.json"})
        EXPECT_EQ(client->Ask(line), QString("ERR ") + kRelative) << line;
    EXPECT_FALSE(QFile::exists("rooms.json"));
}

// Names that only look printable are refused with the reason, for a new name and a new one by
// rename or import; one name in two Unicode normal forms is one preset.
TEST_F(PresetsE2E, NamesThatOnlyLookPrintableAreRefusedAndOneNameIsOneInAnyNormalForm) {
    const char* const kBlankRule =
        "ERR bad-argument name: 1 to 40 printable characters, not starting or ending with a blank";
    struct SName {
        const char* name;
        const char* reply;
    };
    const SName refused[] = {
        {"Lecture \u202e1 llaH", "ERR bad-argument name: no invisible format characters (U+202E)"},
        {"\u200b", "ERR bad-argument name: no invisible format characters (U+200B)"},
        {"\u2066Hall\u2069", "ERR bad-argument name: no invisible format characters (U+2066)"},
        {"Soft\u00adhyphen", "ERR bad-argument name: no invisible format characters (U+00AD)"},
        {"Hall\u00a0", kBlankRule},
        {"\u3000Hall", kBlankRule},
    };
    ASSERT_EQ(client->Ask("preset save Hall input=2"), "OK");
    for (const SName& n : refused) {
        SCOPED_TRACE(n.name);
        const QByteArray name = QString::fromUtf8(n.name).toUtf8();
        EXPECT_EQ(client->Ask("preset save \"" + name + "\" input=2"), n.reply);
        EXPECT_EQ(client->Ask("preset rename Hall \"" + name + "\""), n.reply);
    }
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("odd.json"),
                                   R"({"presets":[{"name":"Hall \ud800","values":{"input":1}}]})");
    EXPECT_EQ(client->Ask("preset import " + file.toUtf8()),
              "ERR bad-file Preset \"Hall \xef\xbf\xbd\": name: no lone surrogates (U+D800).");
    EXPECT_EQ(ArrayOf(client->Ask("preset list")).size(), 1);

    const QByteArray nfd = "Cafe\xcc\x81", nfc = "Caf\xc3\xa9";
    ASSERT_EQ(client->Ask("preset save " + nfd + " input=3"), "OK");
    ASSERT_EQ(client->Ask("preset save " + nfc + " input=4"), "OK");
    const QJsonArray list = ArrayOf(client->Ask("preset list"));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1].toObject()["name"].toString(), QString::fromUtf8(nfc));
    EXPECT_EQ(list[1].toObject()["values"].toObject()["input"], 4);
    EXPECT_EQ(client->Ask("preset rename Hall " + nfd), "ERR name-taken");
    EXPECT_EQ(client->Ask("preset delete " + nfd), "OK");
}

// Kept beside the settings file, written safely: a new panel on the same folder has them, names
// with commas, quotes and wide characters included.
TEST(PresetStore, PresetsOutliveThePanel) {
    QTemporaryDir dir;
    const QString path = dir.filePath("tarvex.conf");
    const QJsonObject values{{"input", 2}, {"layout", "1+3"}};
    const QString names[] = {QStringLiteral("Hall, \"big\" = 中; [x]"), QStringLiteral("B")};
    {
        CSettings settings(path);
        CTarvexDlg dlg;
        dlg.m_pSettings = &settings;
        for (const QString& n : names) {
            std::optional<QString> verdict;
            dlg.Presets().Save(n, values, [&](const QString& error) { verdict = error; });
            ASSERT_TRUE(WaitFor([&] { return verdict.has_value(); }));
            ASSERT_EQ(*verdict, "");
        }
    }
    CSettings settings(path);
    CTarvexDlg dlg;
    dlg.m_pSettings = &settings;
    ASSERT_EQ(dlg.Presets().List().size(), 2u);
    EXPECT_EQ(dlg.Presets().List()[0].name, names[0]);
    EXPECT_EQ(dlg.Presets().List()[0].values, values);
    EXPECT_EQ(dlg.Presets().List()[1].name, names[1]);
}

// ---- panels of their own on one settings folder ------------------------------------------------

// A headless panel with a control port and its settings in `configHome`. The store needs no
// switcher: its port is never there.
class CPanel {
public:
    ::testing::AssertionResult Start(const QString& configHome) {
        const quint16 port = FreeLoopbackPort();
        process.SetEnv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        if (!process.Start(TARVEX_PATH,
                           {"--headless", "--port", "COM200", "--listen",
                            QStringLiteral("127.0.0.1:%1").arg(port)},
                           true))
            return ::testing::AssertionFailure() << "the panel did not start";
        if (!WaitFor([&] { return LoopbackAccepts(port) || !process.IsRunning(); },
                     TimeBound(std::chrono::milliseconds(10000))) ||
            !process.IsRunning())
            return ::testing::AssertionFailure()
                   << "no control port: " << process.StandardError().toStdString();
        client = std::make_unique<CControlClient>(port);
        client->bEventsAside = true;
        return ::testing::AssertionSuccess();
    }
    QString Ask(const QByteArray& line) { return client->Ask(line); }
    QStringList Names() {
        QStringList names;
        for (const QJsonValue& p : ArrayOf(Ask("preset list")))
            names << p.toObject()["name"].toString();
        return names;
    }

    CChildProcess process;
    std::unique_ptr<CControlClient> client;
};

// Two panels on one settings folder, each saving twenty presets while the other does, then one
// deleting a preset of the other's while that one saves: a panel started afterwards has every
// preset saved and not the one deleted.
TEST(PresetStore, TwoPanelsOnOneSettingsFolderKeepEachOthersPresets) {
    CVirtualPorts ports; // COM200 is never there
    QTemporaryDir config;
    CPanel a, b;
    ASSERT_TRUE(a.Start(config.path()));
    ASSERT_TRUE(b.Start(config.path()));
    QStringList expected;
    for (int i = 1; i <= 20; ++i) {
        const QByteArray n = QByteArray::number(i);
        a.client->Send("preset save A" + n + " input=2\n");
        b.client->Send("preset save B" + n + " input=3\n");
        ASSERT_EQ(a.client->Next(), "OK") << i;
        ASSERT_EQ(b.client->Next(), "OK") << i;
        expected << "A" + n << "B" + n;
    }
    a.client->Send("preset delete B1\n");
    b.client->Send("preset save B21 input=4\n");
    EXPECT_EQ(a.client->Next(), "OK");
    EXPECT_EQ(b.client->Next(), "OK");
    expected.removeOne("B1");
    expected << "B21";

    CPanel later;
    ASSERT_TRUE(later.Start(config.path()));
    QStringList names = later.Names();
    names.sort();
    expected.sort();
    EXPECT_EQ(names, expected);
}

// On a full settings disk a change of the presets is refused with the reason, and nothing of it
// is kept, then or by a later write; once there is room the changes are kept again.
TEST(PresetStore, AChangeOnAFullSettingsDiskIsRefusedAndNothingOfItIsKept) {
    CSmallDisk disk(256);
    if (!disk.IsValid())
        GTEST_SKIP() << disk.Reason().toStdString();
    CVirtualPorts ports;
    const QString config = disk.Path() + "/config";
    CPanel panel;
    ASSERT_TRUE(panel.Start(config));
    ASSERT_EQ(panel.Ask("preset save Kept input=2"), "OK");

    disk.Fill();
    for (const char* line :
         {"preset save Lost input=3", "preset rename Kept Gone", "preset delete Kept"}) {
        SCOPED_TRACE(line);
        const QString reply = panel.Ask(line);
        EXPECT_TRUE(reply.startsWith("ERR not-saved ") && reply.endsWith("No space left on device"))
            << reply.toStdString();
    }
    EXPECT_EQ(panel.Names(), QStringList({"Kept"}));

    disk.Free();
    ASSERT_EQ(panel.Ask("preset save Later input=4"), "OK");
    panel.process.Terminate();
    ASSERT_TRUE(panel.process.WaitForFinished(10000));
    CPanel next;
    ASSERT_TRUE(next.Start(config));
    EXPECT_EQ(next.Names(), QStringList({"Kept", "Later"}));
}

// Presets an older release kept, with names that are refused now, are all there: each can be
// recalled, deleted and renamed, the one with a lone surrogate by the replacement character that
// the list shows in its place.
TEST(PresetStore, PresetsWithNamesAnOlderReleaseTookCanBeDeletedAndRenamed) {
    CVirtualPorts ports;
    QTemporaryDir config;
    const QString rlo = QString::fromUtf8("Lecture \u202e1 llaH");
    const QString nbsp = QString::fromUtf8("Hall\u00a0");
    const QString surrogate = QStringLiteral("Bad ") + QChar(0xD800);
    {
        QJsonArray list;
        for (const QString& name : {rlo, nbsp, surrogate})
            list.append(QJsonObject{{"name", name}, {"values", QJsonObject{{"input", 2}}}});
        CSettings old(config.filePath("tarvex/tarvex.conf"));
        old.SetValue(
            "presets/list",
            QString::fromUtf8(
                QJsonDocument(QJsonObject{{"presets", list}}).toJson(QJsonDocument::Compact)));
        old.Flush();
    }
    CPanel panel;
    ASSERT_TRUE(panel.Start(config.path()));
    const QByteArray shown = "Bad \xef\xbf\xbd";
    EXPECT_EQ(panel.Names(), QStringList({rlo, nbsp, QString::fromUtf8(shown)}));
    EXPECT_EQ(panel.Ask("preset recall \"" + rlo.toUtf8() + "\""), "ERR not-connected");
    EXPECT_EQ(panel.Ask("preset delete \"" + rlo.toUtf8() + "\""), "OK");
    EXPECT_EQ(panel.Ask("preset rename \"" + nbsp.toUtf8() + "\" Hall"), "OK");
    EXPECT_EQ(panel.Ask("preset rename \"" + shown + "\" Good"), "OK");
    EXPECT_EQ(panel.Names(), QStringList({"Hall", "Good"}));
}

// ---- the window --------------------------------------------------------------------------------

// Save current... saves what the switcher confirmed; Ctrl+1 recalls the first preset from the
// main window; a failed recall is a box once the reply handling is done.
TEST_F(PresetsE2E, TheWindowSavesAndCtrlNumberRecalls) {
    SetAll({"input 2", "contrast 40"});
    dlg->ShowPresets();
    ASSERT_TRUE(dlg->m_pPresetsWindow && dlg->m_pPresetsWindow->IsVisible());
    boxes->answers = {QStringLiteral("Lecture")};
    dlg->m_pPresetsWindow->Press(CPresetsWindow::EAction::Save);
    ASSERT_TRUE(WaitFor([&] { return dlg->Presets().Find("Lecture") != nullptr; }));
    EXPECT_EQ(dlg->Presets().Find("Lecture")->values.value("contrast"), 40);
    EXPECT_EQ(dlg->m_pPresetsWindow->Selected(), "Lecture");
    EXPECT_TRUE(boxes->shown.empty());

    SetAll({"input 1", "contrast 10"});
    ASSERT_TRUE(Settled());
    const qsizetype from = sim.log.size();
    dlg->Window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg->Window()));
    QTest::keyClick(dlg->Window(), Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(WaitFor([&] { return !dlg->Presets().IsRecalling(); }));
    EXPECT_EQ(CommandsFrom(from).size(), 2) << CommandsFrom(from).join('\n').toStdString();
    EXPECT_EQ(ObjectOf(client->Ask("status"))["preset"], "Lecture");
    EXPECT_EQ(dlg->m_pPresetsWindow->Status(), "\"Lecture\" recalled.");

    ASSERT_EQ(client->Ask("input 1"), "OK");
    ASSERT_TRUE(sim.Tell("silent-kind 02 03"));
    dlg->m_pPresetsWindow->Widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg->m_pPresetsWindow->Widget()));
    QTest::keyClick(dlg->m_pPresetsWindow->Widget(), Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(WaitFor([&] { return timers->IsRunning(kInput2Timer); }));
    ASSERT_TRUE(timers->Fire(kInput2Timer));
    ASSERT_TRUE(timers->Fire(SecondTry(kInput2Timer)));
    ASSERT_TRUE(WaitFor([&] { return !boxes->shown.empty(); }));
    EXPECT_EQ(boxes->shown.back().text, "The preset was not recalled.");
    EXPECT_EQ(boxes->shown.back().detail, "\"Lecture\": failed at input: timeout.");
}

// A recall the window cannot run says what to do about it, in the window and in the box.
TEST_F(PresetsE2E, TheWindowSaysWhatToDoWhenARecallCannotRun) {
    ASSERT_EQ(client->Ask("preset save A input=2"), "OK");
    ASSERT_EQ(client->Ask("disconnect"), "OK");
    dlg->ShowPresets();
    dlg->m_pPresetsWindow->Select("A");
    dlg->m_pPresetsWindow->Press(CPresetsWindow::EAction::Recall);
    ASSERT_TRUE(WaitFor([&] { return !boxes->shown.empty(); }));
    const QString why = "no switcher is connected. Choose its port and click Connect, then recall "
                        "the preset again";
    EXPECT_EQ(boxes->shown.back().text, "The preset was not recalled.");
    EXPECT_EQ(boxes->shown.back().detail, "\"A\": " + why + ".");
    EXPECT_EQ(dlg->m_pPresetsWindow->Status(), "\"A\" was not recalled: " + why + ".");
}

// Import... says what it adds and overwrites before it takes it; No changes nothing. Export...
// writes what Import... reads.
TEST_F(PresetsE2E, TheWindowsImportShowsWhatItAddsAndOverwritesFirst) {
    QTemporaryDir dir;
    const QString file = dir.filePath("rooms.json");
    ASSERT_EQ(client->Ask("preset save A input=2"), "OK");
    ASSERT_EQ(client->Ask("preset save B input=3"), "OK");
    dlg->ShowPresets();
    saveDialogs->saveAnswer = file;
    dlg->m_pPresetsWindow->Press(CPresetsWindow::EAction::Export);
    ASSERT_TRUE(QFile::exists(file)) << dlg->m_pPresetsWindow->Status().toStdString();
    ASSERT_EQ(client->Ask("preset delete B"), "OK");
    ASSERT_EQ(client->Ask("preset save A input=4"), "OK");
    const QString before = client->Ask("preset list");

    files->answer = file;
    boxes->onShow = [](const SShownBox&) { return IDNO; };
    dlg->m_pPresetsWindow->Press(CPresetsWindow::EAction::Import);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Import 2 presets from rooms.json?");
    EXPECT_EQ(boxes->shown[0].detail, "Adds: B\nOverwrites: A");
    EXPECT_TRUE(boxes->shown[0].type & MB_DEFBUTTON2) << "overwriting is not the default";
    EXPECT_EQ(client->Ask("preset list"), before);

    boxes->onShow = [](const SShownBox&) { return IDYES; };
    dlg->m_pPresetsWindow->Press(CPresetsWindow::EAction::Import);
    const QJsonArray list = ArrayOf(client->Ask("preset list"));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject()["values"].toObject()["input"], 2);
    EXPECT_EQ(list[1].toObject()["name"], "B");
}

} // namespace
