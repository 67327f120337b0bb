// The control port on the window with fake frames: watchers' events, a command waiting for the
// state chain, the token rule, the program's options for it, and the limits that close a client
// that breaks them. Every socket is on the loopback interface.
#include "remote/Access.h"
#include "remote/CommandEngine.h"
#include "remote/CommandLine.h"
#include "remote/ControlServer.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ControlPortFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SerialLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Failures show the text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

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

// ---- the token rule and the limits
// ----------------------------------------------------------------

TEST_F(RemoteFixture, ANonLoopbackAddressNeedsATokenAndItsClientsMustSendIt) {
    CControlServer open(dlg->Engine(), timers);
    QString error;
    EXPECT_FALSE(open.Listen(QStringLiteral("0.0.0.0:0"), {}, &error));
    EXPECT_TRUE(error.contains("needs a token")) << error.toStdString();

    CControlServer guarded(dlg->Engine(), timers);
    ASSERT_TRUE(guarded.Listen(QStringLiteral("0.0.0.0:0"), STokenHash::Make("s3cret"), &error))
        << error.toStdString();
    CControlClient wrong(guarded.Port());
    EXPECT_EQ(wrong.Ask("status"), "ERR auth-required");
    EXPECT_EQ(wrong.Ask("auth S3CRET"), "ERR bad-token");
    EXPECT_TRUE(wrong.Closed());
    // From another address: the failure above slows only its own.
    CControlClient right(guarded.Port(), QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(right.Ask("auth s3cret"), "OK");
    EXPECT_TRUE(right.Ask("status").startsWith("OK {"));
}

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
    std::vector<std::unique_ptr<CControlClient>> clients;
    for (int i = 0; i < CControlServer::kMaxClients; ++i) {
        clients.push_back(NewClient());
        ASSERT_EQ(clients.back()->Ask("help").left(3), "OK ");
    }
    CControlClient ninth(server->Port());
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
    CControlClient late(server->Port());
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
    std::vector<std::unique_ptr<CControlClient>> idle;
    for (int i = 0; i < CControlServer::kMaxClients; ++i)
        idle.push_back(NewClient());
    ASSERT_TRUE(WaitFor([&] { return ServerTimers(kWindow).size() == idle.size(); }));
    CControlClient holder(server->Port());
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
    CControlClient blank(server->Port());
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
    CControlClient quiet(server->Port());
    ASSERT_EQ(quiet.Ask("auth s3cret"), "OK");
    quiet.Send(QByteArray(CControlServer::kMaxCommandsPerSecond, '\n'));
    EXPECT_EQ(quiet.Next(), "ERR rate-limit");
    EXPECT_TRUE(quiet.Closed());
    EXPECT_TRUE(holder.Ask("status").startsWith("OK {"));

    // A wrong token slows every later verdict for that address, longer after each failure.
    const unsigned kSlow = CControlServer::kFailedAuthDelayMs;
    CControlClient first(server->Port());
    EXPECT_EQ(first.Ask("auth guess1"), "ERR bad-token");
    CControlClient second(server->Port());
    second.Send("auth guess2\n");
    ASSERT_TRUE(WaitFor([&] { return ServerTimers(kSlow).size() == 1; }));
    EXPECT_EQ(second.Unread(), 0);
    timers->Fire(ServerTimers(kSlow)[0]);
    EXPECT_EQ(second.Next(), "ERR bad-token");
    CControlClient right(server->Port());
    right.Send("auth s3cret\n");
    ASSERT_TRUE(WaitFor([&] { return ServerTimers(2 * kSlow).size() == 1; }));
    EXPECT_EQ(right.Unread(), 0);
    timers->Fire(ServerTimers(2 * kSlow)[0]);
    EXPECT_EQ(right.Next(), "OK");
    CControlClient elsewhere(server->Port(), QStringLiteral("127.0.0.1"),
                             QStringLiteral("127.0.0.2"));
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
