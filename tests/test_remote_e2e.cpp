// The control port against the simulated switcher: every command and every error, the same
// bytes on the wire as a click, boxes that never hold a client, the order of the replies, a client
// that ends its sending side, and a lost port. Every socket is on the loopback interface.
#include "remote/CommandEngine.h"
#include "remote/CommandLine.h"
#include "remote/ControlServer.h"

#include "controls/CommandTables.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlPortFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/Settled.h"
#include "tests/support/SimProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

// Failures show the text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr int kCom = 200;

class RemoteE2E : public RemoteSimFixture {
protected:
    bool ChainEnded() {
        return WaitFor([&] { return !dlg->GetDlgItemText(IDC_DEVICE_LINE).isEmpty(); });
    }
    // The last frame the switcher received, as its log shows it.
    QString LastReceived() const {
        for (qsizetype i = sim.log.size() - 1; i >= 0; --i)
            if (sim.log[i].startsWith(QLatin1String("<- ")))
                return sim.log[i];
        return {};
    }

    // The first command (not a query the state chain sends) the switcher received from log line
    // `from` on.
    QString FirstCommandFrom(qsizetype from) const {
        for (qsizetype i = from; i < sim.log.size(); ++i)
            if (sim.log[i].startsWith(QLatin1String("<- ")) && !sim.log[i].contains("query"))
                return sim.log[i];
        return {};
    }
    int WindowReceived() const { return ::WindowReceived(*dlg); }
};

struct SExchange {
    const char* line;
    const char* reply; // the reply starts with this
};

TEST_F(RemoteE2E, EveryCommandAndEveryErrorInOneSession) {
    QTemporaryDir dir;
    const QString image = WriteFile(dir.filePath("fw.bin"), QByteArray(3000, '\x5a'));
    const QString empty = WriteFile(dir.filePath("empty.bin"), {});
    auto client = NewClient();
    const QString ports = client->Ask("ports");
    EXPECT_TRUE(ports.contains(QStringLiteral("{\"com\":%1,").arg(kCom))) << ports.toStdString();

    const SExchange before[] = {
        {"help", "OK [\"ports\","},
        {"ports", "OK [{\"com\":"},
        {"input 2", "ERR not-connected"},
        {"disconnect", "ERR not-connected"},
        {"connect COM201", "ERR bad-argument COM201 is not in the port list"},
        {"frobnicate", "ERR unknown-command"},
        {"connect COM200", "OK"},
    };
    for (const SExchange& e : before)
        EXPECT_EQ(client->Ask(e.line).left(qsizetype(strlen(e.reply))), e.reply) << e.line;
    ASSERT_TRUE(ChainEnded());

    const SExchange connected[] = {
        {"connect 200", "OK"},
        {"input 2", "OK"},
        {"layout 1+3", "OK"},
        {"resolution 1024x768", "OK"},
        {"contrast 40", "OK"},
        {"brightness 60", "OK"},
        {"color 70", "OK"},
        {"sharpness 5", "OK"},
        {"mode 2", "OK"},
        {"pip-position 3", "OK"},
        {"pip-size large", "OK"},
        {"osd off", "OK"},
        {"border on", "OK"},
        {"border on", "OK"}, // already shown: nothing to turn
        {"mode 1", "OK"},
        {"pip-position 2", "ERR disabled"}, // as its button is, outside picture-in-picture
        {"input 9", "ERR bad-argument input 1..4"},
        {"upgrade /nonexistent/fw.bin", "ERR bad-file The file could not be opened: "},
        {"upgrade /", "ERR bad-file This is not a firmware file! It is a folder."},
        // Says 0 bytes and makes up its text on reading.
        {"upgrade /proc/self/status",
         "ERR bad-file This is not a firmware file! Its size is 0 bytes, but "},
        {"watch maybe", "ERR bad-argument watch on|off"},
    };
    for (const SExchange& e : connected)
        EXPECT_EQ(client->Ask(e.line).left(qsizetype(strlen(e.reply))), e.reply) << e.line;

    const QJsonObject s = JsonOf(client->Ask("status"), "OK ");
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["port"], "COM200");
    EXPECT_EQ(s["input"], 2);
    EXPECT_EQ(s["layout"], "1+3");
    EXPECT_EQ(s["resolution"], "1024x768");
    EXPECT_EQ(s["contrast"], 40);
    EXPECT_EQ(s["brightness"], 60);
    EXPECT_EQ(s["color"], 70);
    EXPECT_EQ(s["sharpness"], 5);
    EXPECT_EQ(s["mode"], 1);
    EXPECT_EQ(s["pip_size"], "large");
    EXPECT_EQ(s["osd"], "off");
    EXPECT_EQ(s["border"], "on");
    EXPECT_TRUE(s["device"].isString());
    EXPECT_TRUE(s["version"].isString());
    EXPECT_TRUE(s["upgrade"].isNull());

    EXPECT_EQ(client->Ask("upgrade " + empty.toUtf8()), "ERR bad-file The file is empty!");
    EXPECT_EQ(client->Ask("upgrade " + image.toUtf8()), "OK");
    // The panel's own reset after the upgrade answered first: a second reset sent meanwhile
    // would purge it from the line.
    ASSERT_TRUE(Settled());
    EXPECT_EQ(client->Ask("reset"), "OK");
    for (const SShownBox& box : boxes->shown)
        ADD_FAILURE() << "a box: " << box.text.toStdString();

    // A silent switcher: the guarded command ends on its second try, without a box, the gate
    // open at once; another client's command meanwhile finds the gate closed.
    ASSERT_TRUE(sim.Tell("silent on"));
    const std::size_t nBoxes = boxes->shown.size();
    client->Send("input 3\n");
    ASSERT_TRUE(WaitFor([&] { return sim.Received("select input 3") == 1; })) << sim.Log();
    EXPECT_EQ(client->Unread(), 0);
    EXPECT_EQ(NewClient()->Ask("input 4"), "ERR busy");
    ASSERT_TRUE(timers->Fire(kInput3Timer));
    ASSERT_TRUE(timers->Fire(SecondTry(kInput3Timer)));
    EXPECT_EQ(client->Next(), "ERR timeout");
    EXPECT_EQ(boxes->shown.size(), nBoxes);
    EXPECT_EQ(g_bReady, 1);
    // The unguarded ones wait for their acknowledgement as long as a retry pair would.
    client->Send("mode 3\n");
    ASSERT_TRUE(WaitFor([&] { return sim.Received("display mode 3") == 1; })) << sim.Log();
    EXPECT_EQ(client->Unread(), 0);
    const UINT_PTR deadline = ServerDeadline();
    ASSERT_NE(deadline, 0u);
    EXPECT_EQ(timers->Interval(deadline), CCommandEngine::kUnguardedReplyMs);
    timers->Fire(deadline);
    EXPECT_EQ(client->Next(), "ERR timeout");
    ASSERT_TRUE(sim.Tell("silent off"));

    EXPECT_EQ(client->Ask("disconnect"), "OK");
    EXPECT_EQ(g_bPortOpen, 0);
    EXPECT_EQ(JsonOf(client->Ask("status"), "OK ")["port"], QJsonValue());
}

// The traffic window's lines, as the operator reads them.
QStringList TrafficLines(CTarvexDlg& dlg) {
    dlg.m_traffic.Publish();
    QStringList lines;
    for (std::uint64_t n = dlg.m_traffic.Begin(); n < dlg.m_traffic.End(); ++n)
        lines << dlg.m_traffic.Line(n);
    return lines;
}

// A box the operator has not dismissed ("Time out!" of a click) neither makes a remote command
// fail nor holds it: it counts as answered, its text stays in the traffic window, and `status`
// says what held the panel meanwhile.
TEST_F(RemoteE2E, ABoxInTheWindowNeverHoldsTheControlPort) {
    auto client = NewClient();
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(sim.Tell("silent on"));
    Click(IDC_IN2);
    ASSERT_TRUE(timers->Fire(kInput2Timer));
    QString status;
    boxes->onShow = [&](const SShownBox&) {
        status = client->Ask("status");
        EXPECT_TRUE(sim.Tell("silent off"));
        client->Send("input 3\n");
        EXPECT_TRUE(WaitFor([&] { return boxes->nClosed == 1; }));
        return IDOK;
    };
    ASSERT_TRUE(timers->Fire(SecondTry(kInput2Timer)));
    EXPECT_EQ(JsonOf(status, "OK ")["box"], "Time out!");
    EXPECT_EQ(client->Next(), "OK");
    EXPECT_EQ(sim.Received("select input 3"), 1) << sim.Log();
    EXPECT_EQ(JsonOf(client->Ask("status"), "OK ")["box"], QJsonValue());
    EXPECT_EQ(
        TrafficLines(*dlg).filter("box \"Time out!\" closed for a control-port command").size(), 1);
}

// What would have been a box for a remote upgrade (its ending) is its reply and a traffic line;
// a remote `disconnect` in the middle of a transfer answers at once and opens no box either.
TEST_F(RemoteE2E, ARemoteUpgradeEndsInRepliesNotBoxes) {
    QTemporaryDir dir;
    const QByteArray image = WriteFile(dir.filePath("fw.bin"), QByteArray(3000, '\x5a')).toUtf8();
    auto client = NewClient();
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_EQ(client->Ask("upgrade " + image), "OK");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(client->Ask("input 2"), "OK");

    ASSERT_TRUE(sim.Tell("silent on"));
    const int nStarts = sim.Received("upgrade start");
    client->Send("upgrade " + image + "\n");
    ASSERT_TRUE(WaitFor([&] { return sim.Received("upgrade start") == nStarts + 1; })) << sim.Log();
    EXPECT_EQ(client->Unread(), 0);
    auto other = NewClient();
    EXPECT_EQ(other->Ask("disconnect"), "OK");
    EXPECT_TRUE(client->Next().startsWith("ERR failed")) << client->lines.join('\n').toStdString();
    for (const SShownBox& box : boxes->shown)
        ADD_FAILURE() << "a box: " << box.text.toStdString();
    const QStringList traffic = TrafficLines(*dlg);
    EXPECT_EQ(traffic.filter(" -- Update successful!").size(), 1)
        << traffic.join('\n').toStdString();
    EXPECT_EQ(traffic.filter(" -- Update failed! The port was disconnected").size(), 1);
}

// After a remote upgrade the panel sends its own reset and opens the gate before its
// acknowledgement; a client's reset then restarts the same retry pair. The one acknowledgement
// ends both: the client gets its OK instead of waiting for ever.
TEST_F(RemoteE2E, AResetDuringThePanelsOwnResetAfterAnUpgradeIsAnswered) {
    QTemporaryDir dir;
    const QByteArray image = WriteFile(dir.filePath("fw.bin"), QByteArray(3000, '\x5a')).toUtf8();
    auto client = NewClient();
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_TRUE(sim.Tell("silent-kind 08 0A"));
    const int nResets = sim.Received("factory reset");
    ASSERT_EQ(client->Ask("upgrade " + image), "OK");
    ASSERT_TRUE(WaitFor([&] { return sim.Received("factory reset") == nResets + 1; })) << sim.Log();
    ASSERT_EQ(g_bReady, 1);
    ASSERT_TRUE(sim.Tell("silent-kind 08 0A off"));
    client->Send("reset\n");
    EXPECT_EQ(client->Next(TimeBound(std::chrono::milliseconds(5000))), "OK")
        << sim.Log() << client->lines.join('\n').toStdString();
    EXPECT_TRUE(client->Quiet());
    for (const SShownBox& box : boxes->shown)
        ADD_FAILURE() << "a box: " << box.text.toStdString();
}

// A remote `connect` to a switcher that does not answer: OK once the port is open, then an EVENT
// to that client when the wait runs out; no box in the window.
TEST_F(RemoteE2E, ARemoteConnectToASilentSwitcherTellsItsClientNotTheWindow) {
    ASSERT_TRUE(sim.Tell("silent on"));
    auto client = NewClient();
    EXPECT_EQ(client->Ask("connect COM200"), "OK");
    EXPECT_EQ(JsonOf(client->Ask("status"), "OK ")["answered"], QJsonValue());
    ASSERT_TRUE(timers->Fire(kNoAnswerTimer));
    EXPECT_EQ(client->Next(), "EVENT {\"answered\":false}");
    EXPECT_EQ(JsonOf(client->Ask("status"), "OK ")["answered"], false);
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(TrafficLines(*dlg).filter(" -- Please connect the seamless matrix!").size(), 1);
}

// `status` holds only what the switcher reported or acknowledged on this connection: nothing for
// the picture values no query reads, not a list's unsent choice, and every input it reports.
TEST_F(RemoteE2E, StatusSaysOnlyWhatTheSwitcherSaid) {
    auto client = NewClient();
    auto watcher = NewClient();
    ASSERT_EQ(watcher->Ask("watch on"), "OK");
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_TRUE(Settled());
    QJsonObject s = JsonOf(client->Ask("status"), "OK ");
    for (const char* unread : {"contrast", "brightness", "color", "sharpness", "osd"})
        EXPECT_EQ(s[unread], QJsonValue()) << unread;
    EXPECT_EQ(s["resolution"], "1080p");
    EXPECT_EQ(s["input"], 1);
    EXPECT_EQ(client->Ask("contrast 40"), "OK");
    EXPECT_EQ(JsonOf(client->Ask("status"), "OK ")["contrast"], 40);

    // Choices in the lists, never sent: three steps through each list.
    ASSERT_TRUE(watcher->TakeAll());
    for (int step = 1; step <= 3; ++step)
        for (int id : {IDC_RES_LIST, IDC_PIP_SIZE}) {
            dlg->Combo(id).SetCurSel(step % 3);
            dlg->Notify(WM_COMMAND, CBN_SELCHANGE, id);
        }
    s = JsonOf(client->Ask("status"), "OK ");
    EXPECT_EQ(s["resolution"], "1080p");
    EXPECT_EQ(s["pip_size"], QJsonValue());
    EXPECT_TRUE(watcher->Quiet());

    // Input 3, then the line lost and connected again: the input report names 3.
    ASSERT_EQ(client->Ask("input 3"), "OK");
    ASSERT_TRUE(sim.Tell("hangup"));
    ASSERT_TRUE(WaitFor([&] { return g_bPortOpen == 0; }));
    ASSERT_TRUE(sim.Tell("replug"));
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_TRUE(Settled());
    s = JsonOf(client->Ask("status"), "OK ");
    EXPECT_EQ(s["input"], 3);
    EXPECT_EQ(s["contrast"], QJsonValue()) << "learnt on the last connection";
}

TEST_F(RemoteE2E, AClickAndItsCommandLineSendTheSameBytes) {
    auto client = NewClient();
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_EQ(client->Ask("mode 2"), "OK"); // the picture-in-picture controls enabled
    ASSERT_TRUE(Settled()); // the queries that follow the mode answered, none purged by the next

    struct SPair {
        const char* line;
        std::function<void()> click;
    };
    const SPair pairs[] = {
        {"input 3", [&] { Click(IDC_IN3); }},
        {"layout 4", [&] { Click(IDC_MULTI4); }},
        {"resolution 720p",
         [&] {
             dlg->Combo(IDC_RES_LIST).SetCurSel(1);
             Click(IDC_RES_SET);
         }},
        {"brightness 33",
         [&] {
             dlg->Slider(IDC_BRIGHTNESS).SetPos(33);
             ReleaseOnThumb(IDC_BRIGHTNESS);
         }},
        {"osd on", [&] { Click(IDC_OSD_ON); }},
        {"pip-position 4", [&] { Click(IDC_PIP4); }},
        {"pip-size medium",
         [&] {
             dlg->Combo(IDC_PIP_SIZE).SetCurSel(1);
             Click(IDC_PIP_SIZE_SET);
         }},
        {"reset", [&] { Click(IDC_RESET); }},
        {"mode 4", [&] { Click(IDC_MODE4); }},
    };
    for (const SPair& p : pairs) {
        SCOPED_TRACE(p.line);
        // The line first, so that the click starts from the state the line left (byte 8 of a
        // picture value carries the value last confirmed); then the click, then the line again.
        ASSERT_EQ(client->Ask(p.line), "OK");
        ASSERT_TRUE(Settled());
        const qsizetype atClick = sim.log.size();
        p.click();
        ASSERT_TRUE(WaitFor([&] { return !FirstCommandFrom(atClick).isEmpty(); }));
        ASSERT_TRUE(Settled());
        const qsizetype atLine = sim.log.size();
        ASSERT_EQ(client->Ask(p.line), "OK");
        ASSERT_TRUE(WaitFor([&] { return !FirstCommandFrom(atLine).isEmpty(); }));
        EXPECT_EQ(FirstCommandFrom(atLine), FirstCommandFrom(atClick));
        ASSERT_TRUE(Settled());
        if (QLatin1String(p.line) == QLatin1String("reset")) { // the reset leaves mode 1 behind
            ASSERT_EQ(client->Ask("mode 2"), "OK");
            ASSERT_TRUE(Settled());
        }
    }
}

TEST_F(RemoteE2E, EachClientsRepliesComeInTheOrderOfItsLines) {
    auto client = NewClient();
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_TRUE(Settled());
    client->Send("input 2\nstatus\ninput 3\nhelp\n");
    EXPECT_EQ(client->Next(), "OK");
    EXPECT_EQ(JsonOf(client->Next(), "OK ")["input"], 2);
    EXPECT_EQ(client->Next(), "OK");
    EXPECT_TRUE(client->Next().startsWith("OK [\"ports\""));
    EXPECT_EQ(sim.Received("select input 3"), 1) << sim.Log();

    // Behind a command that waits for its fate a bounded number of lines wait their turn; those
    // beyond get `ERR busy`, in their turn too.
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(sim.Tell("silent on"));
    QByteArray lines = "input 4\n";
    for (int i = 0; i < CControlServer::kMaxWaitingLines + 2; ++i)
        lines += "status\n";
    lines += "help\n";
    client->Send(lines);
    ASSERT_TRUE(WaitFor([&] { return sim.Received("select input 4") == 1; })) << sim.Log();
    EXPECT_EQ(client->Unread(), 0);
    ASSERT_TRUE(timers->Fire(kInput4Timer));
    ASSERT_TRUE(timers->Fire(SecondTry(kInput4Timer)));
    EXPECT_EQ(client->Next(), "ERR timeout");
    for (int i = 0; i < CControlServer::kMaxWaitingLines; ++i)
        EXPECT_TRUE(client->Next().startsWith("OK {")) << i;
    EXPECT_EQ(client->Next(), "ERR busy");
    EXPECT_EQ(client->Next(), "ERR busy");
    EXPECT_EQ(client->Next(), "ERR busy");
    EXPECT_TRUE(client->Quiet());
}

// As `printf 'input 2\n' | socat - TCP:...` or `nc -N`: the client ends its sending side at once.
TEST_F(RemoteE2E, AClientThatEndsItsSendingSideGetsEveryReplyThenTheEnd) {
    const QString socat = QStandardPaths::findExecutable("socat");
    if (socat.isEmpty())
        GTEST_SKIP() << "socat is not installed (scripts/deps.sh installs it)";
    auto client = NewClient();
    ASSERT_EQ(client->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_TRUE(Settled());

    CChildProcess half;
    QStringList got;
    half.onLine = [&](const QString& line) { got << line; };
    // socat waits this long for the rest once its input ends: far longer than the replies take.
    ASSERT_TRUE(half.Start(
        socat, {"-t", "60", "-", QStringLiteral("TCP:127.0.0.1:%1").arg(server->Port())}));
    half.Write("input 2\nstatus\ninput 3\n");
    half.CloseWriteChannel();
    EXPECT_TRUE(half.WaitForFinished(30000)) << "the panel did not close the connection";
    ASSERT_EQ(got.size(), 3) << got.join('|').toStdString();
    EXPECT_EQ(got[0], "OK");
    EXPECT_EQ(JsonOf(got[1], "OK ")["input"], 2);
    EXPECT_EQ(got[2], "OK");
    EXPECT_EQ(sim.Received("select input 3"), 1) << sim.Log();
    EXPECT_TRUE(client->Ask("status").startsWith("OK {")) << "another client is served as before";

    // A fate that comes long after the end: a silent switcher's time-out.
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(sim.Tell("silent on"));
    got.clear();
    ASSERT_TRUE(half.Start(
        socat, {"-t", "60", "-", QStringLiteral("TCP:127.0.0.1:%1").arg(server->Port())}));
    half.Write("input 4\n");
    half.CloseWriteChannel();
    ASSERT_TRUE(WaitFor([] { return g_bReady == 0; }));
    ASSERT_TRUE(timers->Fire(kInput4Timer));
    ASSERT_TRUE(timers->Fire(SecondTry(kInput4Timer)));
    EXPECT_TRUE(half.WaitForFinished(30000)) << "the panel did not close the connection";
    EXPECT_EQ(got, QStringList{"ERR timeout"});
}

// A network port's connect runs events while its server answers: the end of a client's sending
// side comes meanwhile, and the client is still closed once its replies are out.
TEST_F(RemoteE2E, AClientThatEndsItsSendingSideAfterANetworkConnectIsClosed) {
    const QString socat = QStandardPaths::findExecutable("socat");
    if (socat.isEmpty())
        GTEST_SKIP() << "socat is not installed (scripts/deps.sh installs it)";
    CSimProcess net;
    ASSERT_TRUE(net.Start({"--com", "201", "--tcp", "0"})) << net.Log();
    ASSERT_TRUE(WaitFor([&] { return net.HasLineStarting("LISTEN tcp://127.0.0.1:"); }))
        << net.Log();
    const QString url = net.log.filter("LISTEN ").first().section(' ', 1, 1);

    CChildProcess half;
    QStringList got;
    half.onLine = [&](const QString& line) { got << line; };
    ASSERT_TRUE(half.Start(
        socat, {"-t", "60", "-", QStringLiteral("TCP:127.0.0.1:%1").arg(server->Port())}));
    half.Write(("connect " + url + "\nstatus\n").toUtf8());
    half.CloseWriteChannel();
    EXPECT_TRUE(half.WaitForFinished(30000)) << "the panel did not close the connection";
    ASSERT_EQ(got.size(), 2) << got.join('|').toStdString();
    EXPECT_EQ(got[0], "OK");
    EXPECT_EQ(JsonOf(got[1], "OK ")["connected"], true);
}

// An acknowledgement after its command's time-out answers nobody again; the port lost while two
// clients wait (one for a guarded command with a line behind it, one for an unguarded command):
// each gets its one answer, the loss, at once, and nothing after it when the time-outs run out.
TEST_F(RemoteE2E, ALostPortAndAnAcknowledgementAfterTheTimeOutAnswerOnce) {
    auto guarded = NewClient();
    auto unguarded = NewClient();
    ASSERT_EQ(guarded->Ask("connect COM200"), "OK");
    ASSERT_TRUE(ChainEnded());
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(sim.Tell("silent on"));

    guarded->Send("border off\n"); // the switcher shows its border
    ASSERT_TRUE(WaitFor([&] { return sim.Received("border hidden") == 1; })) << sim.Log();
    EXPECT_EQ(guarded->Unread(), 0);
    ASSERT_TRUE(timers->Fire(kBorderTimer));
    ASSERT_TRUE(timers->Fire(SecondTry(kBorderTimer)));
    EXPECT_EQ(guarded->Next(), "ERR timeout");
    const int nReceived = WindowReceived();
    FeedReply({0x0C, 0x01, 0x00, 0x00, 0xF0}); // late, as the line would deliver it
    ASSERT_EQ(WindowReceived(), nReceived + 1) << "the window took the acknowledgement";
    EXPECT_TRUE(guarded->Quiet());
    EXPECT_TRUE(boxes->shown.empty());
    // A click's time-out still shows its box.
    Click(IDC_IN1);
    ASSERT_TRUE(timers->Fire(kInput1Timer));
    ASSERT_TRUE(timers->Fire(SecondTry(kInput1Timer)));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Time out!");

    unguarded->Send("mode 3\n");
    ASSERT_TRUE(WaitFor([&] { return sim.Received("display mode 3") == 1; })) << sim.Log();
    guarded->Send("input 2\nstatus\n");
    ASSERT_TRUE(WaitFor([&] { return sim.Received("select input 2") == 1; })) << sim.Log();
    const UINT_PTR deadline = ServerDeadline();
    ASSERT_NE(deadline, 0u);
    ASSERT_TRUE(sim.Tell("hangup"));
    EXPECT_EQ(guarded->Next(), "ERR port-lost");
    EXPECT_EQ(JsonOf(guarded->Next(), "OK ")["connected"], false);
    EXPECT_EQ(unguarded->Next(), "ERR port-lost");

    timers->Fire(kInput2Timer);
    timers->Fire(SecondTry(kInput2Timer));
    timers->Fire(deadline);
    EXPECT_EQ(g_bReady, 1) << "the retry pair that ran out opened the gate";
    EXPECT_TRUE(guarded->Quiet());
    EXPECT_TRUE(unguarded->Quiet());
    ASSERT_EQ(boxes->shown.size(), 2u) << "the operator's loss box, and no time-out box";
    EXPECT_EQ(boxes->shown[1].text, "Connection lost!");
}

} // namespace
