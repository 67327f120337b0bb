// tarvexctl against a scripted control port: what it sends, what it prints, how it exits; and
// once against the real panel.
#include "tests/support/ChildProcess.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace {

// Answers each line it receives from a table; a line with no answer closes the connection, and
// so does an answer that ends in kThenClose.
constexpr char kThenClose = '\x04';
// A control port inside the test process, driven by Qt signals: connections are accepted and lines
// answered only while this process's event loop runs, so a test has to keep events flowing while
// it waits for the child that talks to it.
class CScriptedPort {
public:
    explicit CScriptedPort(std::map<QByteArray, QByteArray> answers)
        : m_answers(std::move(answers)) {
        // Port 0 lets the system pick a free port; Host() reads back the one it chose.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* s = m_server.nextPendingConnection())
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // readyRead announces bytes, not lines: half a line stays in the socket's
                    // buffer until the rest arrives, and two lines that arrive together are both
                    // handled here.
                    while (s->canReadLine()) {
                        // Trimming takes off the line ending, so the keys of the table are written
                        // without one.
                        const QByteArray line = s->readLine().trimmed();
                        // Recorded before the lookup, so a line that has no answer still shows in
                        // the list.
                        received << QString::fromUtf8(line);
                        const auto it = m_answers.find(line);
                        if (it == m_answers.end()) {
                            s->disconnectFromHost();
                            return;
                        }
                        if (it->second.endsWith(kThenClose)) {
                            // The marker is cut off and never reaches the client.
                            // disconnectFromHost() closes only after the pending bytes are
                            // written, so the client gets the whole answer and then the end of the
                            // connection.
                            s->write(it->second.chopped(1));
                            s->disconnectFromHost();
                            return;
                        }
                        // Sent exactly as the table has it, so an answer brings its own newline
                        // and may hold several lines, such as an EVENT ahead of the OK.
                        s->write(it->second);
                    }
                });
        });
    }
    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }
    // Lines from all connections in order of arrival; it is never cleared, so a test with several
    // runs compares the whole sequence.
    QStringList received;

private:
    // Declared before the server and so destroyed after it: the server owns the accepted sockets,
    // and their handlers read this table.
    std::map<QByteArray, QByteArray> m_answers;
    QTcpServer m_server;
};

struct SRun {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end; code -1 when a signal ended it.
SRun RunProgram(const QString& program, const QStringList& args) {
    CChildProcess child;
    SRun r;
    // Set before Start() so that early output is not missed. Every line gets a newline appended,
    // which is why the expected outputs below end in one.
    child.onLine = [&](const QString& line) { r.out += line.toUtf8() + '\n'; };
    // EXPECT and not ASSERT, because a fatal assertion can only return from a function that
    // returns void.
    EXPECT_TRUE(child.Start(program, args, true));
    EXPECT_TRUE(child.WaitForFinished(10000));
    r.code = child.ExitedNormally() ? child.ExitCode() : -1;
    r.err = child.StandardError();
    return r;
}

SRun RunCtl(const QStringList& args) {
    return RunProgram(TARVEX_CTL_PATH, args);
}

TEST(Tarvexctl, SendsOneCommandPrintsTheReplyAndExitsByItsFate) {
    CScriptedPort port({
        {"status", "OK {\"connected\":true,\"port\":\"COM200\",\"input\":null}\n"},
        {"input 2", "EVENT {\"input\":2}\nOK\n"},
        {"input 9", "ERR bad-argument input\n"},
        {"ports", "OK [{\"com\":200}]\n"},
    });
    struct SCase {
        QStringList command;
        int code;
        // Standard output. An object reply is expected with one member to a line in key order, so
        // "input" comes before "port" although the reply sends it last; an array stays as it came,
        // and a bare OK prints nothing.
        QByteArray out;
        QByteArray err;
    } cases[] = {
        {{"status"}, 0, "{\n\"connected\": true,\n\"input\": null,\n\"port\": \"COM200\"\n}\n", ""},
        {{"input", "2"}, 0, "", ""}, // the event before the reply is not the reply
        {{"input", "9"}, 1, "", "ERR bad-argument input\n"},
        {{"ports"}, 0, "[{\"com\":200}]\n", ""},
        {{"reset"}, 2, "", "tarvexctl: the panel closed the connection\n"},
    };
    // Each run is a new process and a new connection to the same port. "reset" is missing from the
    // table, so the port hangs up on it and the expected code is 2, while an ERR reply gives 1.
    for (const SCase& c : cases) {
        const SRun r = RunCtl(QStringList{"--host", port.Host()} + c.command);
        const QString what = c.command.join(' ');
        EXPECT_EQ(r.code, c.code) << what.toStdString();
        EXPECT_EQ(r.out, c.out) << what.toStdString();
        EXPECT_EQ(r.err, c.err) << what.toStdString();
    }
    // The exact list also shows that nothing is sent beyond the command: no auth line without a
    // token, and no second try after the hang-up.
    EXPECT_EQ(port.received, QStringList({"status", "input 2", "input 9", "ports", "reset"}));
}

TEST(Tarvexctl, AuthenticatesFirstAndStopsWhenRefused) {
    QTemporaryDir dir;
    const QString tokenFile = dir.filePath("token");
    QFile f(tokenFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The newline must not become part of the token: sent along, it would reach the port as an
    // extra empty line and show in the list below.
    f.write("s3cret\n");
    // Closing flushes the token to disk before the child process reads it.
    f.close();
    CScriptedPort port(
        {{"auth s3cret", "OK\n"}, {"auth wrong", "ERR auth\n"}, {"border on", "OK\n"}});

    EXPECT_EQ(RunCtl({"--host", port.Host(), "--token", "s3cret", "border", "on"}).code, 0);
    EXPECT_EQ(RunCtl({"--host", port.Host(), "--token-file", tokenFile, "border", "on"}).code, 0);
    const SRun refused = RunCtl({"--host", port.Host(), "--token", "wrong", "border", "on"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "ERR auth\n");
    // The last run ends at "auth wrong". The table would have answered "border on" with OK, so it
    // is the client itself that holds the command back.
    EXPECT_EQ(port.received,
              QStringList({"auth s3cret", "border on", "auth s3cret", "border on", "auth wrong"}));
}

TEST(Tarvexctl, UpgradeSendsAnAbsolutePathAndWatchStreamsEvents) {
    // The key is built from this process's working directory, so it matches only if the child
    // resolves "fw.bin" against the same one. The file is not created here; just the path in the
    // command counts.
    CScriptedPort port({
        {"upgrade " + QDir::current().absoluteFilePath("fw.bin").toUtf8(),
         "EVENT {\"upgrade\":{\"block\":1,\"blocks\":2}}\nOK\n"},
        {"watch on", QByteArray("OK\nEVENT {\"input\":3}\nEVENT {\"osd\":true}\n") + kThenClose},
    });
    EXPECT_EQ(RunCtl({"--host", port.Host(), "upgrade", "fw.bin"}).code, 0);
    // Streams until the panel goes away.
    const SRun watch = RunCtl({"--host", port.Host(), "watch"});
    // The OK that answers "watch on" is not printed, and each event loses its EVENT prefix.
    EXPECT_EQ(watch.out, "{\"input\":3}\n{\"osd\":true}\n");
    EXPECT_EQ(watch.code, 2);
}

TEST(Tarvexctl, APanelThatCannotBeReachedIsExitCodeTwo) {
    quint16 nFree = 0;
    {
        // Borrows a free port number from the system; the probe closes at the end of the block, so
        // the client finds no listener there.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        nFree = probe.serverPort();
    }
    const SRun r = RunCtl({"--host", QStringLiteral("127.0.0.1:%1").arg(nFree), "status"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.startsWith("tarvexctl: cannot reach 127.0.0.1:")) << r.err.toStdString();
}

// Returns the path so that a call can stand where the file name is needed; the file is flushed and
// closed when f goes out of scope.
QString Write(const QString& path, const QByteArray& content) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    return path;
}

// A wrong command line has an exit code of its own (EX_USAGE), apart from the panel's ERR.
TEST(Tarvexctl, ACommandLineItCannotUseExitsWith64AndSendsNothing) {
    // A run that wrongly went ahead would get an OK for "status", exit with 0 and leave a line in
    // received.
    CScriptedPort port(std::map<QByteArray, QByteArray>{{"status", "OK {}\n"}});
    QTemporaryDir dir;
    // The escape character in the middle is what has to be refused; a newline at the end of a
    // token file is accepted, as the authentication test shows.
    const QString control = Write(dir.filePath("control"), "s3c\x1bret\n");
    const struct {
        QStringList args;
        const char* host; // $TARVEX_HOST
        const char* says;
    } cases[] = {
        {{"--frobnicate", "status"}, "", "unknown option --frobnicate"},
        {{"--token-file", dir.filePath("missing"), "status"}, "", "cannot read the token file"},
        {{"status"}, "nowhere", "TARVEX_HOST is not ADDRESS:PORT"},
        {{"--host", "nowhere", "status"}, "", "--host wants ADDRESS:PORT"},
        {{"--host", port.Host(), "--token"}, "", "--token needs a value"},
        {{"--host", port.Host()}, "", "no command"},
        {{"--host", port.Host(), "--token", "s3c\rret", "status"}, "", "holds a control character"},
        {{"--host", port.Host(), "--token-file", control, "status"},
         "",
         "holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        if (*c.host)
            qputenv("TARVEX_HOST", c.host);
        const SRun r = RunCtl(c.args);
        // Removed after every run, so that one case's host does not reach the next child through
        // the environment.
        qunsetenv("TARVEX_HOST");
        EXPECT_EQ(r.code, 64);
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    }
    // Several cases name this live port, so the list stays empty only if the command line is
    // judged before anything is sent.
    EXPECT_TRUE(port.received.isEmpty()) << port.received.join('|').toStdString();
}

// The three programs read their command lines alike: a value after the option or after "=", the
// same words for a wrong option, each program's own exit code for it.
TEST(CommandLines, TakeBothFormsOfAValueAndRefuseWhatTheyCannotUse) {
    CScriptedPort port({{"auth s3cret", "OK\n"}, {"border on", "OK\n"}});
    QTemporaryDir dir;
    const QString tarvex = TARVEX_PATH, ctl = TARVEX_CTL_PATH, sim = TARVEX_SIM_PATH;
    const struct {
        QString program;
        QStringList args;
        // A refused command line gives 2 from tarvex, 64 from tarvexctl and 1 from tarvex-sim.
        int code;
        const char* says; // on standard error, or on standard output for 0
    } cases[] = {
        {tarvex, {"--listen=0.0.0.0:7000"}, 2, "an address other than loopback needs a token"},
        {tarvex, {"--listen", "0.0.0.0:7000"}, 2, "an address other than loopback needs a token"},
        {tarvex, {"--listen=7000x"}, 2, "is not [ADDRESS:]PORT"},
        {tarvex, {"--traffic-log=" + dir.path()}, 2, "not a regular file but a directory"},
        {tarvex, {"--traffic-log", dir.path()}, 2, "not a regular file but a directory"},
        {tarvex, {"--frobnicate"}, 2, "tarvex: unknown option --frobnicate (see --help)"},
        {tarvex, {"--headless=yes", "--port", "COM3"}, 2, "--headless takes no value"},
        {tarvex, {"--listen", "7000", "--token-file"}, 2, "--token-file needs a value"},
        {tarvex, {"--listen", "7000", "--token", "a", "--token-file", "f"}, 2, "not both"},
        {tarvex, {"COM3"}, 2, "unexpected argument COM3"},
        // Qt's own options reach Qt; a platform it cannot start is one line, not its abort.
        {tarvex,
         {"-platform", "nosuch"},
         2,
         "cannot open the window: Could not find the Qt platform plugin \"nosuch\""},
        {tarvex, {"--help"}, 0, "--listen [ADDRESS:]PORT open the control port"},
        {tarvex, {"-v"}, 0, "tarvex 1."},
        {ctl, {"--host=" + port.Host(), "--token=s3cret", "border", "on"}, 0, ""},
        {ctl, {"--host=nowhere", "status"}, 64, "--host wants ADDRESS:PORT, not nowhere"},
        {ctl,
         {"--frobnicate", "status"},
         64,
         "tarvexctl: unknown option --frobnicate (see --help)"},
        {ctl, {"--help"}, 0, "--host ADDRESS:PORT the control port"},
        {sim, {"--com=300"}, 1, "--com takes a number 0-255"},
        {sim, {"--com", "300"}, 1, "--com takes a number 0-255"},
        {sim, {"--com"}, 1, "tarvex-sim: --com needs a value (see --help)"},
        {sim, {"--frobnicate"}, 1, "tarvex-sim: unknown option --frobnicate (see --help)"},
        {sim, {"--help"}, 0, "--com N publish as COM<N>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((QFileInfo(c.program).fileName() + ' ' + c.args.join(' ')).toStdString());
        const SRun r = RunProgram(c.program, c.args);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        // Help and version text is looked for on standard output, a refusal on standard error.
        const QByteArray& where = c.code == 0 ? r.out : r.err;
        // The help's column is as wide as its longest option: spacing is not the point.
        EXPECT_TRUE(where.simplified().contains(QByteArray(c.says).simplified()))
            << where.toStdString();
    }
    // Just one case gets as far as the port, the one that gives both host and token in the "="
    // form.
    EXPECT_EQ(port.received, QStringList({"auth s3cret", "border on"}));
}

// The panel without a screen, its port on loopback with a token whose file has a second line.
TEST(Tarvexctl, DrivesTheRealPanelWithATwoLineTokenFile) {
    // Declared first, so it is destroyed last, after the objects of both children that use the
    // folder.
    CVirtualPorts ports; // a private runtime folder, shared with both children
    CSimProcess sim;
    ASSERT_TRUE(sim.Start()) << sim.Log();
    QTemporaryDir dir;
    // Only the first line may count as the token; the second must neither be sent nor make the
    // file unusable.
    const QString token = Write(dir.filePath("token"), "s3cret\n# kept in /etc/tarvex, mode 600\n");
    quint16 nPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        nPort = probe.serverPort();
    }
    const QString host = QStringLiteral("127.0.0.1:%1").arg(nPort);
    CChildProcess panel;
    // Started directly and not through RunProgram, which waits for the end: the panel has to stay
    // up while the tarvexctl runs below talk to it.
    ASSERT_TRUE(panel.Start(
        TARVEX_PATH, {"--headless", "--port", "COM200", "--listen", host, "--token-file", token},
        true));
    SRun status;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Runs tarvexctl afresh until the panel is ready. Early tries may exit with 2 because
            // nothing listens yet, and a later one may succeed before the switcher is identified,
            // so the device name is awaited as well. status lives outside the lambda so that the
            // last try can be printed on failure.
            status = RunCtl({"--host", host, "--token-file", token, "status"});
            return status.code == 0 && status.out.contains("\"device\": \"4x1\"");
        },
        std::chrono::milliseconds(15000)))
        << status.code << " " << status.err.toStdString() << panel.StandardError().toStdString();

    const SRun input = RunCtl({"--host", host, "--token-file", token, "input", "3"});
    EXPECT_EQ(input.code, 0) << input.err.toStdString();
    // The simulator's log line reaches this process on its own time.
    EXPECT_TRUE(WaitFor([&] { return sim.Received("select input 3") == 1; })) << sim.Log();
    // On loopback too, no token no command.
    const SRun stranger = RunCtl({"--host", host, "input", "2"});
    // The panel answers with an ERR line, hence 1 and not the 2 of a lost connection.
    EXPECT_EQ(stranger.code, 1);
    EXPECT_EQ(stranger.err, "ERR auth-required\n");
    EXPECT_EQ(sim.Received("select input 2"), 0);
}

} // namespace
