// The control port: its line syntax, every command and every error against the simulated
// switcher, the same bytes on the wire as a click, watchers' events, the token rule and the
// limits. Every socket is on the loopback interface.
#include "remote/CommandEngine.h"
#include "remote/CommandLine.h"
#include "remote/ControlServer.h"

#include "controls/CommandTables.h"
#include "platform/Settings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SerialLog.h"
#include "tests/support/Settled.h"
#include "tests/support/SimProcess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// Failures show the text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr int kCom = 200;

// ---- the line syntax ----------------------------------------------------------------------------

struct SLineCase {
    const char* line;
    std::optional<ERemoteCommand> command; // none: `error` is the reply's reason
    int value = 0;
    const char* text = "";
    const char* error = "";
};

using C = ERemoteCommand;
const SLineCase kLines[] = {
    {"input 2", C::Input, 2},
    {"  INPUT\t4 \r", C::Input, 4},
    {"input 0", {}, 0, "", "bad-argument input 1..4"},
    {"input 5", {}, 0, "", "bad-argument input 1..4"},
    {"input +1", {}, 0, "", "bad-argument input 1..4"},
    {"input", {}, 0, "", "bad-argument input 1..4"},
    {"layout 1+3", C::Layout, 1},
    {"Layout 1", C::Layout, 2},
    {"layout 2", {}, 0, "", "bad-argument layout 4|1+3|1"},
    {"resolution 1024X768", C::Resolution, 3},
    {"resolution 4k", {}, 0, "", "bad-argument resolution 1080p|720p|1080i|1024x768|1360x768"},
    {"mode 5", C::Mode, 5},
    {"pip-position 4", C::PipPosition, 4},
    {"pip-size Large", C::PipSize, 2},
    {"contrast 99", C::Contrast, 99},
    {"contrast 100", {}, 0, "", "bad-argument contrast 0..99"},
    {"sharpness 8", C::Sharpness, 8},
    {"sharpness 9", {}, 0, "", "bad-argument sharpness 0..8"},
    {"color 0000", {}, 0, "", "bad-argument color 0..99"},
    {"osd OFF", C::Osd, 0},
    {"border on", C::Border, 1},
    {"border maybe", {}, 0, "", "bad-argument border on|off"},
    {"watch on", C::Watch, 1},
    {"connect COM200", C::Connect, 200},
    {"connect 7", C::Connect, 7},
    {"connect com256", {}, 0, "", "bad-argument port 0..255"},
    {"connect COMx", {}, 0, "", "bad-argument port 0..255"},
    {"reset", C::Reset},
    {"reset now", {}, 0, "", "bad-argument none expected"},
    {"upgrade /tmp/My Firmware.BIN", C::Upgrade, 0, "/tmp/My Firmware.BIN"},
    {"upgrade", {}, 0, "", "bad-argument upgrade <path>"},
    {"auth S3cret", C::Auth, 0, "S3cret"},
    {"status", C::Status},
    {"frobnicate 1", {}, 0, "", "unknown-command"},
    {"\xff\xfe", {}, 0, "", "bad-utf8"},
    {"input \xc3\x28", {}, 0, "", "bad-utf8"},
    {"input \xe0\x80\xaf", {}, 0, "", "bad-utf8"}, // overlong
    {"input \xed\xa0\x80", {}, 0, "", "bad-utf8"}, // surrogate
    {"input \xc3\xa9", {}, 0, "", "bad-argument input 1..4"},
    {"upgrade /tmp/a\rb.bin", {}, 0, "", "bad-argument control character"},
    {"auth \x01", {}, 0, "", "bad-argument control character"},
};

TEST(RemoteLine, EachLineGivesItsCommandOrItsError) {
    for (const SLineCase& c : kLines) {
        SCOPED_TRACE(c.line);
        const SParsedLine p = ParseRemoteLine(c.line);
        EXPECT_FALSE(p.bEmpty);
        if (c.command) {
            ASSERT_TRUE(p.command) << p.error;
            EXPECT_EQ(p.command->command, *c.command);
            EXPECT_EQ(p.command->value, c.value);
            EXPECT_EQ(p.command->text, c.text);
        } else {
            EXPECT_FALSE(p.command);
            EXPECT_EQ(p.error, c.error);
        }
    }
    EXPECT_TRUE(ParseRemoteLine(" \t\r").bEmpty);
}

// ---- a client on the loopback interface --------------------------------------------------------

class CClient {
public:
    // `from`: the local address, for a second peer on the loopback network.
    explicit CClient(quint16 port, const QString& host = QStringLiteral("127.0.0.1"),
                     const QString& from = {}) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            while (socket.canReadLine())
                lines.append(QString::fromUtf8(socket.readLine()).chopped(1));
        });
        if (!from.isEmpty())
            socket.bind(QHostAddress(from));
        socket.connectToHost(host, port);
        WaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    void Send(const QByteArray& bytes) { socket.write(bytes); }
    // The next line not yet taken, once it has come; empty when none came.
    QString Next(std::chrono::milliseconds deadline = std::chrono::milliseconds(3000)) {
        if (!WaitFor([&] { return lines.size() > taken; }, deadline))
            return {};
        return lines[taken++];
    }
    QString Ask(const QByteArray& line) {
        Send(line + '\n');
        return Next();
    }
    bool Closed() {
        return WaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }
    // Lines come in, not yet taken by Next().
    qsizetype Unread() const { return lines.size() - taken; }
    // For a client with no command waiting: nothing came that was not taken. Its replies come in
    // the order of its lines, so whatever was on its way arrives before the answer to a `help`.
    bool Quiet() {
        Send("help\n");
        const QString next = Next();
        EXPECT_TRUE(next.startsWith(kHelpReply)) << next.toStdString();
        return next.startsWith(kHelpReply);
    }
    // Takes every line on its way (a watcher's events), up to the answer to a `help`.
    bool TakeAll() {
        Send("help\n");
        for (QString next = Next(); !next.isEmpty(); next = Next())
            if (next.startsWith(kHelpReply))
                return true;
        return false;
    }
    static constexpr QLatin1String kHelpReply{"OK [\"ports\","};

    QTcpSocket socket;
    QStringList lines;
    qsizetype taken = 0;
};

QJsonObject JsonOf(const QString& reply, const char* prefix) {
    EXPECT_TRUE(reply.startsWith(QLatin1String(prefix))) << reply.toStdString();
    return QJsonDocument::fromJson(reply.mid(qsizetype(strlen(prefix))).toUtf8()).object();
}

// A window on fake timers with its control port open on a free loopback port.
class RemoteFixture : public DlgFixture {
protected:
    void SetUp() override {
        DlgFixture::SetUp();
        if (HasFatalFailure())
            return;
        dlg->m_pControlServer = std::make_unique<CControlServer>(*dlg, timers);
        server = dlg->m_pControlServer.get();
        QString error;
        ASSERT_TRUE(server->Listen(QStringLiteral("127.0.0.1:0"), {}, &error))
            << error.toStdString();
    }
    std::unique_ptr<CClient> NewClient() { return std::make_unique<CClient>(server->Port()); }
    // The server's timers of this interval.
    std::vector<UINT_PTR> ServerTimers(unsigned ms) const {
        std::vector<UINT_PTR> ids;
        for (UINT_PTR id : timers->Running())
            if (id >= 0x7E000000 && timers->Interval(id) == ms)
                ids.push_back(id);
        return ids;
    }
    UINT_PTR ServerDeadline() const {
        for (UINT_PTR id : timers->Running())
            if (id >= 0x7F000000)
                return id;
        return 0;
    }

    CControlServer* server = nullptr;
};

// ---- against the simulated switcher
// --------------------------------------------------------------

class RemoteE2E : public RemoteFixture {
protected:
    void SetUp() override {
        RemoteFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(sim.Start({"--com", QString::number(kCom)})) << sim.Log();
        dlg->m_portScanner = &ListSerialPorts;
        RefreshPortList(*dlg);
    }
    void TearDown() override {
        dlg.reset();
        sim.Stop();
        DlgFixture::TearDown();
    }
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
    ::testing::AssertionResult Settled() { return PanelSettled(*dlg, sim); }
    int WindowReceived() const { return ::WindowReceived(*dlg); }

    CVirtualPorts virtualPorts;
    CSimProcess sim;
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

// ---- watchers ----------------------------------------------------------------------------------

TEST_F(RemoteFixture, WatchersSeeAClickAReportAndAnotherClient) {
    Connected();
    auto watcher = NewClient();
    auto other = NewClient();
    ASSERT_EQ(watcher->Ask("watch on"), "OK");

    // A click is taken back by the window until the switcher acknowledges it: no change yet.
    Click(IDC_IN2);
    EXPECT_TRUE(watcher->Quiet());
    FeedReply({0x02, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00});
    EXPECT_EQ(watcher->Next(), "EVENT {\"answered\":true,\"input\":2}");

    // A report: the full state report moves many controls at once.
    FeedReply({0x09, 0x09, 0x01, 0x03, 0x02, 0x11, 0x12, 0x13, 0x04, 0x00});
    EXPECT_EQ(JsonOf(watcher->Next(), "EVENT "), QJsonObject({{"resolution", "720p"},
                                                              {"input", 3},
                                                              {"layout", "1"},
                                                              {"contrast", 0x11},
                                                              {"brightness", 0x12},
                                                              {"color", 0x13},
                                                              {"sharpness", 4},
                                                              {"osd", "off"}}));

    // The report starts the state chain with a query this switcher leaves unanswered; commands
    // wait until it is marked so.
    ASSERT_TRUE(timers->Fire(kQueryAnswerTimer));

    // Another client's command: its OK to it, the change to the watcher.
    const std::size_t nSent = sent.size();
    other->Send("input 4\n");
    ASSERT_TRUE(WaitFor([&] { return sent.size() == nSent + 1; }));
    EXPECT_EQ(other->Unread(), 0);
    FeedReply({0x02, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00});
    EXPECT_EQ(other->Next(), "OK");
    EXPECT_EQ(watcher->Next(), "EVENT {\"input\":4}");
    EXPECT_TRUE(other->Quiet()) << "a client that does not watch gets no events";

    ASSERT_EQ(watcher->Ask("watch off"), "OK");
    FeedReply({0x02, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
    EXPECT_TRUE(watcher->Quiet());
}

// Mode 2's acknowledgement opens the gate and starts the state chain's picture-in-picture queries.
// A recall's next step, sent from inside that reply's handling, crossed the chain's query: the
// purge before the chain's next write dropped its acknowledgement, and the recall waited for ever.
// The step waits until the chain has its last report.
TEST_F(RemoteFixture, ACommandWaitsUntilTheStateChainHasItsReports) {
    Connected();
    auto client = NewClient();
    ASSERT_EQ(client->Ask("preset save PiP mode=2 pip-position=3"), "OK");
    const std::size_t n = sent.size();
    client->Send("preset recall PiP\n");
    ASSERT_TRUE(WaitFor([&] { return sent.size() == n + 1; }));
    auto is = [](const Bytes& f, BYTE group, BYTE command) {
        return f.size() > 3 && f[2] == group && f[3] == command;
    };
    ASSERT_TRUE(is(sent.back(), 0x19, 0x01)) << "display mode";
    const struct {
        std::initializer_list<int> reply;
        BYTE group, command; // what the window sends next
    } chain[] = {
        {{0x19, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 0x19, 0x04}, // position?
        {{0x19, 0x04, 0x01}, 0x19, 0x06},                                           // size?
        {{0x19, 0x06, 0x01}, 0x01, 0x01},                                           // device?
        {{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCC}, 0x01, 0x03},       // version?
        {{0x01, 0x03, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0xCC}, 0x19, 0x03},       // the step
    };
    for (const auto& c : chain) {
        const std::size_t before = sent.size();
        FeedReply(c.reply);
        ASSERT_EQ(sent.size(), before + 1) << "one frame at a time";
        EXPECT_TRUE(is(sent.back(), c.group, c.command))
            << int(sent.back()[2]) << ":" << int(sent.back()[3]);
    }
    EXPECT_EQ(sent.back()[10], 3);
    FeedReply({0x19, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00});
    EXPECT_EQ(client->Next(), "OK");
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

// ---- the token rule and the limits
// ----------------------------------------------------------------

TEST_F(RemoteFixture, ANonLoopbackAddressNeedsATokenAndItsClientsMustSendIt) {
    CControlServer open(*dlg, timers);
    QString error;
    EXPECT_FALSE(open.Listen(QStringLiteral("0.0.0.0:0"), {}, &error));
    EXPECT_TRUE(error.contains("needs a token")) << error.toStdString();

    CControlServer guarded(*dlg, timers);
    ASSERT_TRUE(guarded.Listen(QStringLiteral("0.0.0.0:0"), STokenHash::Make("s3cret"), &error))
        << error.toStdString();
    CClient wrong(guarded.Port());
    EXPECT_EQ(wrong.Ask("status"), "ERR auth-required");
    EXPECT_EQ(wrong.Ask("auth S3CRET"), "ERR bad-token");
    EXPECT_TRUE(wrong.Closed());
    // From another address: the failure above slows only its own.
    CClient right(guarded.Port(), QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(right.Ask("auth s3cret"), "OK");
    EXPECT_TRUE(right.Ask("status").startsWith("OK {"));
}

// "Control port..." in the context menu: the token rule as a box, the token remembered only as a
// salted hash, and the port opened again by the next window.
class RemoteMenu : public DlgFixture {
protected:
    void SetUp() override {
        DlgFixture::SetUp();
        dlg->m_pSettings = &settings;
    }
    QTemporaryDir dir;
    CSettings settings{dir.filePath("tarvex.conf")};
    void Choose() {
        for (const auto& item : dlg->ContextMenuItems())
            if (item.text == QLatin1String("Control port..."))
                return item.run();
        FAIL() << "no Control port... item";
    }
};

TEST_F(RemoteMenu, ATokenIsAskedForAnyOtherAddressAndRememberedHashed) {
    // Refused: the address comes back as typed, the reason over the question.
    boxes->answers = {"0.0.0.0:0", ""};
    Choose();
    EXPECT_TRUE(boxes->shown.empty());
    ASSERT_EQ(boxes->asked.size(), 3u);
    EXPECT_TRUE(boxes->asked[2].contains("needs a token")) << boxes->asked[2].toStdString();
    EXPECT_TRUE(boxes->asked[2].endsWith(boxes->asked[0]));
    EXPECT_EQ(boxes->filled[2], "0.0.0.0:0");
    EXPECT_FALSE(dlg->m_pControlServer && dlg->m_pControlServer->IsListening());

    boxes->answers = {"0.0.0.0:0", "s3cret"};
    Choose();
    ASSERT_TRUE(dlg->m_pControlServer && dlg->m_pControlServer->IsListening());
    settings.Flush();
    QFile conf(settings.Path());
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    const QByteArray written = conf.readAll();
    EXPECT_FALSE(written.contains("s3cret"));
    EXPECT_TRUE(written.contains(
        QCryptographicHash::hash(
            QByteArray::fromHex(settings.Value("controlPort/tokenSalt").toLatin1()) + "s3cret",
            QCryptographicHash::Sha256)
            .toHex()));
    CClient client(dlg->m_pControlServer->Port());
    EXPECT_EQ(client.Ask("status"), "ERR auth-required");
    EXPECT_EQ(client.Ask("auth s3cret"), "OK");

    // The next run opens it again, with the same token.
    CTarvexDlg next(SPlatformHosts{timers, boxes, files});
    next.m_pSettings = &settings;
    ASSERT_TRUE(next.Create());
    ASSERT_TRUE(next.m_pControlServer && next.m_pControlServer->IsListening());
    CClient again(next.m_pControlServer->Port());
    EXPECT_EQ(again.Ask("auth s3cret"), "OK");

    // Empty closes it and forgets it, its token too.
    boxes->answers = {""};
    Choose();
    EXPECT_FALSE(dlg->m_pControlServer->IsListening());
    EXPECT_TRUE(settings.Value("controlPort/listen").isEmpty());
    EXPECT_TRUE(settings.Value("controlPort/tokenHash").isEmpty());

    // On loopback a token is asked for too, and then required there.
    boxes->answers = {"127.0.0.1:0", "l0cal"};
    Choose();
    ASSERT_TRUE(dlg->m_pControlServer->IsListening());
    CClient local(dlg->m_pControlServer->Port());
    EXPECT_EQ(local.Ask("status"), "ERR auth-required");
    EXPECT_EQ(local.Ask("auth l0cal"), "OK");
}

// What cannot be taken comes back to be mended, as typed, with the reason: a bad address, a
// token with a control character, an address already in use.
TEST_F(RemoteMenu, WhatIsRefusedIsAskedAgainAsTypedWithTheReason) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    const QString busy = QStringLiteral("127.0.0.1:%1").arg(taken.serverPort());
    struct SCase {
        std::vector<QString> answers; // the last ones mend it
        std::size_t nQuestion;        // the box that comes back...
        std::size_t nAgain;           // ...as this one
        const char* says;
    };
    const SCase cases[] = {
        {{"127.0.0.1:7x", "127.0.0.1:0", "t0ken"}, 0, 1, "is not [ADDRESS:]PORT"},
        {{"127.0.0.1:0", "t0\x01ken", "t0ken"}, 1, 2, "control character"},
        {{busy, "t0ken", "127.0.0.1:0", "t0ken"}, 0, 2, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.answers[0].toStdString());
        if (dlg->m_pControlServer)
            dlg->m_pControlServer->Close();
        boxes->asked.clear();
        boxes->filled.clear();
        boxes->answers = c.answers;
        Choose();
        EXPECT_TRUE(boxes->shown.empty());
        ASSERT_EQ(boxes->asked.size(), c.answers.size());
        const QString question = boxes->asked[c.nQuestion], again = boxes->asked[c.nAgain];
        EXPECT_TRUE(again.contains(QLatin1String(c.says))) << again.toStdString();
        EXPECT_TRUE(again.endsWith(question) && again != question) << again.toStdString();
        EXPECT_EQ(boxes->filled[c.nAgain], c.answers[c.nQuestion]) << "as typed";
        ASSERT_TRUE(dlg->m_pControlServer && dlg->m_pControlServer->IsListening());
    }
}

// The command line refuses what it cannot use, before any window, with exit code 2.
TEST(RemoteCommandLine, RefusesAnOpenAddressWithoutATokenAndBadValues) {
    QTemporaryDir dir;
    const QString tokenFile = WriteFile(dir.filePath("token"), "s3cret\n");
    const QString badTokenFile = WriteFile(dir.filePath("bad-token"), "s3c\x01ret\n");
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct SCase {
        QStringList args;
        const char* says;
    };
    const SCase cases[] = {
        {{"--listen", "0.0.0.0:7000"}, "needs a token"},
        {{"--listen", "[::]:7000"}, "needs a token"},
        {{"--listen", "7000x"}, "is not [ADDRESS:]PORT"},
        {{"--listen", "host.example:7000"}, "is not an IP address"},
        {{"--token", "t"}, "a token needs --listen"},
        {{"--listen", "7000", "--token-file", dir.filePath("missing")},
         "cannot read the token file"},
        {{"--listen", "7000", "--token-file", fifo}, "not a regular file"}, // never blocks
        {{"--listen", "7000", "--token"}, "--token needs a value"},
        {{"--listen", "7000", "--token", "s3c\rret"}, "holds a control character"},
        {{"--listen", "7000", "--token-file", badTokenFile}, "holds a control character"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        CChildProcess tarvex;
        ASSERT_TRUE(tarvex.Start(TARVEX_PATH, c.args, true));
        ASSERT_TRUE(tarvex.WaitForFinished(5000));
        EXPECT_TRUE(tarvex.ExitedNormally());
        EXPECT_EQ(tarvex.ExitCode(), 2);
        EXPECT_TRUE(tarvex.StandardError().contains(c.says)) << tarvex.StandardError().data();
        EXPECT_FALSE(tarvex.StandardError().contains("s3cret"));
    }
    (void)tokenFile;
}

TEST(RemoteToken, IsKeptSaltedAndComparedWhole) {
    const STokenHash a = STokenHash::Make("token"), b = STokenHash::Make("token");
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.hash, b.hash);
    EXPECT_FALSE(a.hash.contains("token"));
    EXPECT_TRUE(a.Matches("token"));
    for (const char* bad : {"", "toke", "tokenn", "Token"})
        EXPECT_FALSE(a.Matches(bad)) << bad;
}

// Every accepted client, the refused one too, has Nagle's algorithm off: a reply and the event
// after it are two small writes, and the second would wait for the client's delayed ACK.
TEST_F(RemoteFixture, EveryAcceptedSocketHasNoDelay) {
    auto a = NewClient();
    auto b = NewClient();
    ASSERT_EQ(a->Ask("watch on"), "OK");
    ASSERT_EQ(b->Ask("help").left(3), "OK ");
    int nAccepted = 0;
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files)) {
        const int n = fd.fileName().toInt();
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local, peerLen = sizeof peer;
        if (::getsockname(n, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != server->Port() ||
            ::getpeername(n, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
            continue;
        int on = 0;
        socklen_t onLen = sizeof on;
        ASSERT_EQ(::getsockopt(n, IPPROTO_TCP, TCP_NODELAY, &on, &onLen), 0);
        EXPECT_NE(on, 0) << "descriptor " << n;
        ++nAccepted;
    }
    EXPECT_GE(nAccepted, 2);
}

// One reply is one line, whatever text it carries: a name from an imported file with a line
// feed in it split an `ERR` in two, and the tail read as the reply to the next line.
TEST_F(RemoteFixture, AReplyIsOneLineWhateverItCarries) {
    QTemporaryDir dir;
    auto client = NewClient();
    const char* const names[] = {"Hall\\nB",     "Hall\\rB",     "Hall\\u0000B",
                                 "Hall\\u007fB", "Hall\\u0085B", "Hall\\tB"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        QFile f(dir.filePath(QStringLiteral("p.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray("{\"presets\":[{\"name\":\"") + name + "\",\"values\":{\"input\":2}}]}");
        f.close();
        const QString reply = client->Ask("preset import " + f.fileName().toUtf8());
        EXPECT_TRUE(reply.startsWith("ERR ")) << reply.toStdString();
        EXPECT_FALSE(std::any_of(reply.begin(), reply.end(), [](QChar c) {
            return c.category() == QChar::Other_Control;
        })) << reply.toStdString();
        EXPECT_TRUE(client->Quiet()) << "the next line has its own reply";
    }
}

TEST_F(RemoteFixture, TheLimitsCloseTheClientThatBreaksThemAndNoOther) {
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < CControlServer::kMaxClients; ++i) {
        clients.push_back(NewClient());
        ASSERT_EQ(clients.back()->Ask("help").left(3), "OK ");
    }
    CClient ninth(server->Port());
    EXPECT_EQ(ninth.Next(), "ERR too-many-clients");
    EXPECT_TRUE(ninth.Closed());

    // A line over 256 bytes, with its end or still without one.
    clients[0]->Send("status " + QByteArray(250, 'x') + "\n");
    EXPECT_EQ(clients[0]->Next(), "ERR line-too-long");
    EXPECT_TRUE(clients[0]->Closed());
    clients[1]->Send(QByteArray(258, 'y'));
    EXPECT_EQ(clients[1]->Next(), "ERR line-too-long");
    EXPECT_TRUE(clients[1]->Closed());
    // 256 bytes and CR LF are within the limit.
    EXPECT_EQ(clients[2]->Ask("help" + QByteArray(252, ' ') + "\r").left(3), "OK ");

    // A flood: 50 commands in a second are answered, the 51st closes.
    QByteArray flood;
    for (int i = 0; i < 60; ++i)
        flood += "watch off\n";
    QStringList& got = clients[3]->lines;
    const qsizetype before = got.size();
    clients[3]->Send(flood);
    ASSERT_TRUE(WaitFor([&] { return got.size() >= before + 51; }));
    EXPECT_EQ(got.mid(before, 50), QStringList(50, QStringLiteral("OK")));
    EXPECT_EQ(got[before + 50], "ERR rate-limit");
    EXPECT_TRUE(clients[3]->Closed());

    // Garbage: an error, and the client stays.
    EXPECT_EQ(clients[4]->Ask(QByteArray("\xff\x00\x01zz", 5)), "ERR bad-utf8");
    EXPECT_EQ(clients[4]->Ask("\x1b[A"), "ERR bad-argument control character");
    EXPECT_EQ(clients[4]->Ask("hello"), "ERR unknown-command");
    EXPECT_EQ(clients[4]->Ask("help").left(3), "OK ");

    // The places the closed clients left are free again.
    CClient late(server->Port());
    EXPECT_EQ(late.Ask("help").left(3), "OK ");
}

TEST_F(RemoteFixture, StrangersCannotHoldAPortWithATokenNorFloodIt) {
    CSerialLog log("tarvex.remote");
    QString error;
    // A token, when given, holds on loopback too.
    ASSERT_TRUE(server->Listen(QStringLiteral("127.0.0.1:0"), STokenHash::Make("s3cret"), &error))
        << error.toStdString();
    const unsigned kWindow = CControlServer::kAuthWindowMs;

    // Eight connections that never send a byte: the token's holder still gets in, in the place
    // of the oldest; the others are closed when their time to authenticate is up.
    std::vector<std::unique_ptr<CClient>> idle;
    for (int i = 0; i < CControlServer::kMaxClients; ++i)
        idle.push_back(NewClient());
    ASSERT_TRUE(WaitFor([&] { return ServerTimers(kWindow).size() == idle.size(); }));
    CClient holder(server->Port());
    EXPECT_EQ(idle[0]->Next(), "ERR too-many-clients");
    EXPECT_TRUE(idle[0]->Closed());
    EXPECT_EQ(holder.Ask("auth s3cret"), "OK");
    for (UINT_PTR id : ServerTimers(kWindow))
        timers->Fire(id);
    for (std::size_t i = 1; i < idle.size(); ++i) {
        EXPECT_EQ(idle[i]->Next(), "ERR auth-timeout") << i;
        EXPECT_TRUE(idle[i]->Closed()) << i;
    }
    EXPECT_TRUE(holder.Ask("status").startsWith("OK {"));

    // Blank lines: before auth refused like any line, after it unanswered; counted either way.
    CClient blank(server->Port());
    EXPECT_EQ(blank.Ask(""), "ERR auth-required");
    blank.Send(QByteArray(CControlServer::kMaxCommandsPerSecond, '\n'));
    EXPECT_TRUE(blank.Closed());
    EXPECT_EQ(blank.lines.count("ERR auth-required"), CControlServer::kMaxCommandsPerSecond);
    EXPECT_EQ(blank.lines.back(), "ERR rate-limit");
    // Megabytes of them, never read: the flooder is closed within the first few kilobytes.
    const int flood = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(flood, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const QByteArray chunk(64 * 1024, '\n');
    qint64 nSent = 0;
    const bool bCut = WaitFor(
        [&] {
            const ssize_t n =
                ::send(flood, chunk.constData(), std::size_t(chunk.size()), MSG_NOSIGNAL);
            if (n > 0)
                nSent += n;
            return nSent >= (64 << 20) || (n < 0 && errno != EAGAIN && errno != EINPROGRESS);
        },
        std::chrono::milliseconds(10000));
    ::close(flood);
    EXPECT_TRUE(bCut && nSent < (64 << 20)) << nSent << " bytes sent and still connected";
    CClient quiet(server->Port());
    ASSERT_EQ(quiet.Ask("auth s3cret"), "OK");
    quiet.Send(QByteArray(CControlServer::kMaxCommandsPerSecond, '\n'));
    EXPECT_EQ(quiet.Next(), "ERR rate-limit");
    EXPECT_TRUE(quiet.Closed());
    EXPECT_TRUE(holder.Ask("status").startsWith("OK {"));

    // A wrong token slows every later verdict for that address, longer after each failure.
    const unsigned kSlow = CControlServer::kFailedAuthDelayMs;
    CClient first(server->Port());
    EXPECT_EQ(first.Ask("auth guess1"), "ERR bad-token");
    CClient second(server->Port());
    second.Send("auth guess2\n");
    ASSERT_TRUE(WaitFor([&] { return ServerTimers(kSlow).size() == 1; }));
    EXPECT_EQ(second.Unread(), 0);
    timers->Fire(ServerTimers(kSlow)[0]);
    EXPECT_EQ(second.Next(), "ERR bad-token");
    CClient right(server->Port());
    right.Send("auth s3cret\n");
    ASSERT_TRUE(WaitFor([&] { return ServerTimers(2 * kSlow).size() == 1; }));
    EXPECT_EQ(right.Unread(), 0);
    timers->Fire(ServerTimers(2 * kSlow)[0]);
    EXPECT_EQ(right.Next(), "OK");
    CClient elsewhere(server->Port(), QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(elsewhere.Ask("auth s3cret"), "OK") << "another address is not slowed";

    // Each refusal, close and failure in the log with the peer's address, never the token.
    const QStringList lines = log.Lines();
    const QString all = lines.join('\n');
    for (const char* says :
         {"refused a line: ERR auth-required", "closed: not authenticated in time",
          "closed: not authenticated, its place taken", "closed: more than 50 lines",
          "failed to authenticate", "closed: a wrong token"})
        EXPECT_TRUE(all.contains(QLatin1String(says))) << says << "\n" << all.toStdString();
    for (const QString& line : lines)
        EXPECT_TRUE(line.startsWith("127.0.0.1:") || line.startsWith("127.0.0.2:"))
            << line.toStdString();
    EXPECT_FALSE(all.contains("s3cret") || all.contains("guess"));
}

} // namespace
