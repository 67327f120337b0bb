// The panel without a screen against tarvex-sim: it connects to the port it was given, takes
// commands on its control port and connects again when the simulator's port comes back.
#include "platform/Settings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlClient.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>

namespace {

quint16 FreePort() {
    return FreeLoopbackPort();
}

// One control-port connection, and the status it reports.
class CLine : public CControlClient {
public:
    CLine() { bEventsAside = true; }
    // At most ten a second: the control port closes a client that floods it.
    QJsonObject Status() {
        if (m_sinceStatus.isValid() && m_sinceStatus.elapsed() < 100)
            return m_lastStatus;
        m_sinceStatus.start();
        const QString r = Ask("status");
        m_lastStatus = r.startsWith("OK ") ? QJsonDocument::fromJson(r.mid(3).toUtf8()).object()
                                           : QJsonObject();
        return m_lastStatus;
    }
    bool ConnectedWithDevice() {
        const QJsonObject s = Status();
        return s.value("connected").toBool() && s.value("device").toString() == "4x1";
    }

private:
    QElapsedTimer m_sinceStatus;
    QJsonObject m_lastStatus;
};

// A headless panel on COM200 with a control port, its device line read through that port.
::testing::AssertionResult StartHeadless(CChildProcess& panel, CLine& line) {
    const quint16 nPort = FreePort();
    if (!panel.Start(TARVEX_PATH,
                     {"--headless", "--port", "COM200", "--listen",
                      QStringLiteral("127.0.0.1:%1").arg(nPort)},
                     true))
        return ::testing::AssertionFailure() << "the panel did not start";
    if (!line.Open(nPort))
        return ::testing::AssertionFailure() << "its control port did not open";
    if (!WaitFor([&] { return line.ConnectedWithDevice(); }, std::chrono::milliseconds(10000)))
        return ::testing::AssertionFailure() << "no device line";
    return ::testing::AssertionSuccess();
}

TEST(Headless, ConnectsTakesCommandsAndConnectsAgainAfterAReplug) {
    CVirtualPorts ports; // a private runtime folder, shared with both children
    CSimProcess sim;
    ASSERT_TRUE(sim.Start()) << sim.Log();
    CChildProcess panel;
    CLine line;
    ASSERT_TRUE(StartHeadless(panel, line));

    EXPECT_EQ(line.Ask("input 2"), "OK");
    EXPECT_EQ(sim.Received("select input 2"), 1) << sim.Log();

    ASSERT_TRUE(sim.Tell("hangup"));
    ASSERT_TRUE(WaitFor([&] { return !line.Status().value("connected").toBool(); },
                        std::chrono::milliseconds(5000)));
    ASSERT_TRUE(sim.Tell("replug"));
    // The next try waits a few seconds after a loss; then the state is read again.
    EXPECT_TRUE(
        WaitFor([&] { return line.ConnectedWithDevice(); }, std::chrono::milliseconds(15000)));
    EXPECT_EQ(line.Ask("input 3"), "OK");

    panel.Terminate();
    ASSERT_TRUE(panel.WaitForFinished(5000));
    const QByteArray log = panel.StandardError();
    EXPECT_TRUE(log.contains("tarvex.headless: Connected to COM200")) << log.data();
    // The box the operator would have seen, as a line.
    EXPECT_TRUE(log.contains("tarvex.box: Message!: Connection lost! - COM200")) << log.data();
    // What it does instead of a click nobody can give.
    EXPECT_TRUE(log.contains("connects again by itself when the port is back")) << log.data();
    EXPECT_FALSE(log.contains("click Connect"))
        << log.data(); // A pseudo-terminal's missing modem lines are no fault.
    EXPECT_FALSE(log.contains("setDataTerminalReady")) << log.data();
}

// A remote `disconnect` frees the port for good: the panel's own reconnect (5 s after a loss)
// does not undo it; the next remote `connect` may choose another port, and the log names the
// port actually opened.
TEST(Headless, ARemoteDisconnectStaysUntilARemoteConnect) {
    CVirtualPorts ports;
    CSimProcess sim, other;
    ASSERT_TRUE(sim.Start()) << sim.Log();
    ASSERT_TRUE(other.Start({"--com", "201"})) << other.Log();
    CChildProcess panel;
    CLine line;
    ASSERT_TRUE(StartHeadless(panel, line));

    EXPECT_EQ(line.Ask("disconnect"), "OK");
    ASSERT_TRUE(WaitFor([&] { return !line.Status().value("connected").toBool(); }));
    // Longer than the panel's own wait before a reconnect.
    EXPECT_FALSE(WaitFor([&] { return line.Status().value("connected").toBool(); },
                         std::chrono::milliseconds(7000)));
    EXPECT_EQ(line.Ask("connect COM201"), "OK");
    EXPECT_TRUE(WaitFor([&] { return line.ConnectedWithDevice(); }));
    EXPECT_EQ(line.Status().value("port").toString(), "COM201");

    panel.Terminate();
    ASSERT_TRUE(panel.WaitForFinished(5000));
    const QByteArray log = panel.StandardError();
    EXPECT_TRUE(log.contains("tarvex.headless: Connected to COM200 (")) << log.data();
    EXPECT_TRUE(log.contains("staying disconnected until a connect")) << log.data();
    EXPECT_TRUE(log.contains("tarvex.headless: Connected to COM201 (")) << log.data();
    EXPECT_EQ(other.Received("border query"), 1) << other.Log();
}

// A service stop, Ctrl-C or a closed terminal in the middle of a firmware transfer: the first
// signal lets the transfer finish (the switcher gets the whole image) and then ends the program,
// saying it waited; a second one ends it at once and says where the transfer stopped.
TEST(Headless, ASignalDuringAnUpgradeWaitsForItsEndASecondQuitsAtOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray image(60000, '\0'); // 59 blocks
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 7 + 3) % 251);
    const QString fw = dir.filePath("fw.bin"), got = dir.filePath("got.bin");
    {
        QFile f(fw);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
    }
    const struct {
        int signo;
        bool bTwice;
        const char* name;
    } cases[] = {{SIGTERM, false, "SIGTERM"}, {SIGINT, true, "SIGINT"}, {SIGHUP, false, "SIGHUP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(c.bTwice ? " twice" : " once"));
        QFile::remove(got);
        CVirtualPorts ports;
        CSimProcess sim;
        ASSERT_TRUE(sim.Start({"--late", "20", "--image-out", got})) << sim.Log();
        const auto acknowledged = [&] {
            return sim.log.filter(QRegularExpression("^-> .*block acknowledgement")).size();
        };
        CChildProcess panel;
        CLine line;
        ASSERT_TRUE(StartHeadless(panel, line));
        line.Send("upgrade " + fw.toLocal8Bit() + '\n');
        ASSERT_TRUE(WaitFor([&] { return acknowledged() >= 10; }, std::chrono::milliseconds(10000)))
            << sim.Log();
        panel.Signal(c.signo);
        // The transfer goes on after the first signal.
        const qsizetype nAtSignal = acknowledged();
        EXPECT_TRUE(WaitFor([&] { return acknowledged() >= nAtSignal + 3; },
                            std::chrono::milliseconds(5000)))
            << sim.Log();
        if (c.bTwice)
            panel.Signal(c.signo);
        ASSERT_TRUE(panel.WaitForFinished(15000)) << "still running";
        EXPECT_FALSE(panel.ExitedNormally()) << "ended by the signal, as before";
        const QString log = QString::fromLocal8Bit(panel.StandardError());
        EXPECT_TRUE(
            log.contains(QStringLiteral("%1 during the firmware upgrade (block ").arg(c.name)))
            << log.toStdString();
        if (c.bTwice) {
            EXPECT_TRUE(log.contains(QRegularExpression(
                QStringLiteral("%1 again: quitting now, the firmware upgrade stopped at block "
                               "\\d+ of 59")
                    .arg(c.name))))
                << log.toStdString();
            EXPECT_FALSE(sim.HasLineStarting("transfer complete")) << sim.Log();
        } else {
            EXPECT_TRUE(log.contains("Upgrade successful")) << log.toStdString();
            EXPECT_TRUE(log.contains(
                QStringLiteral("Quitting on %1, which waited for the firmware upgrade to end")
                    .arg(c.name)))
                << log.toStdString();
            ASSERT_TRUE(WaitFor([&] { return sim.HasLineStarting("IMAGE "); })) << sim.Log();
            QFile f(got);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_TRUE(f.readAll().left(image.size()) == image) << "the switcher's copy differs";
        }
    }
}

// A device path that no scan reports (a pseudo-terminal that is no published COM<n>) is opened;
// one that cannot be used is said within seconds, with the reason.
TEST(Headless, OpensAGivenDevicePathOrSaysWhyNot) {
    CVirtualPorts ports;
    CSimProcess sim;
    ASSERT_TRUE(sim.Start()) << sim.Log();
    QTemporaryDir elsewhere; // the panel's own runtime folder: it sees no COM200 link
    ASSERT_TRUE(elsewhere.isValid());
    CChildProcess panel;
    panel.SetEnv("XDG_RUNTIME_DIR", QFile::encodeName(elsewhere.path()));
    const quint16 nPort = FreePort();
    ASSERT_TRUE(panel.Start(TARVEX_PATH,
                            {"--headless", "--port", sim.SlavePath(), "--listen",
                             QStringLiteral("127.0.0.1:%1").arg(nPort)},
                            true));
    CLine line;
    ASSERT_TRUE(line.Open(nPort));
    EXPECT_TRUE(WaitFor([&] { return line.ConnectedWithDevice(); }, std::chrono::seconds(10)))
        << panel.StandardError().data();
    EXPECT_EQ(line.Ask("input 2"), "OK");
    EXPECT_EQ(sim.Received("select input 2"), 1) << sim.Log();
    panel.Terminate();
    ASSERT_TRUE(panel.WaitForFinished(5000));
    EXPECT_TRUE(
        panel.StandardError().contains(QStringLiteral("(%1)").arg(sim.SlavePath()).toLocal8Bit()))
        << panel.StandardError().data();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("not-a-port");
    QFile(file).open(QIODevice::WriteOnly);
    const struct {
        QString path;
        const char* says;
    } cases[] = {
        {file, "is not used: a regular file, not a serial device"},
        {dir.path(), "is not used: a folder, not a serial device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        CChildProcess refused;
        ASSERT_TRUE(refused.Start(TARVEX_PATH, {"--headless", "--port", c.path}, true));
        EXPECT_TRUE(WaitFor([&] { return refused.StandardErrorNow().contains(c.says); },
                            std::chrono::seconds(3)))
            << refused.StandardError().data();
    }
}

TEST(Headless, RefusesAnIncompleteCommandLine) {
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{"--headless"}, "--headless and --port go together"},
        {{"--port", "COM3"}, "--headless and --port go together"},
        {{"--headless", "--port", "ttyUSB0"}, "give COM1 to COM255 or a device path"},
        {{"--headless", "--port", "COM256"}, "give COM1 to COM255 or a device path"},
        {{"--headless", "--port", "COM3", "--select", "COM3"}, "--select is for the window"},
        {{"--select", "COM0"}, "--select COM0: give COM1 to COM255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        CChildProcess tarvex;
        ASSERT_TRUE(tarvex.Start(TARVEX_PATH, c.args, true));
        ASSERT_TRUE(tarvex.WaitForFinished(5000));
        EXPECT_EQ(tarvex.ExitCode(), 2);
        EXPECT_TRUE(tarvex.StandardError().contains(c.says)) << tarvex.StandardError().data();
    }
}

// The window without a display: one line with the reason and what to do, exit status 2, instead
// of Qt's abort with its advice to reinstall.
TEST(Window, WithoutADisplaySaysWhyInOneLine) {
    const struct {
        QByteArray display, platform;
        const char* says;
    } cases[] = {
        {"", "", "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)"},
        {":97", "xcb", "cannot open the window: could not connect to display :97"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        CChildProcess tarvex;
        tarvex.SetEnv("DISPLAY", c.display);
        tarvex.SetEnv("WAYLAND_DISPLAY", "");
        tarvex.SetEnv("QT_QPA_PLATFORM", c.platform);
        ASSERT_TRUE(tarvex.Start(TARVEX_PATH, {}, true));
        ASSERT_TRUE(tarvex.WaitForFinished(10000));
        EXPECT_EQ(tarvex.ExitCode(), 2);
        const QByteArray err = tarvex.StandardError();
        EXPECT_TRUE(err.contains(c.says)) << err.data();
        EXPECT_TRUE(err.contains("--headless --port PORT")) << err.data();
        EXPECT_EQ(err.count('\n'), 1) << err.data();
    }
}

// The previous release's settings file (flat, percent-encoded lines) is read once and carried
// over: the control port opens where it was, the network port is listed, and the file is
// rewritten in the present form with the same values.
TEST(Headless, CarriesOverThePreviousReleasesSettings) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QString path = config.filePath("tarvex/tarvex.conf");
    ASSERT_TRUE(QDir().mkpath(config.filePath("tarvex")));
    const quint16 nPort = FreePort();
    const QString lastPort = "/run/user/1000/tarvex/ports/COM201";
    const QString net = "COM50=tcp://127.0.0.1:9\nCOM51=rfc2217://[::1]:7000";
    const std::map<QString, QString> old = {
        {"connection/lastPort", lastPort},
        {"connection/reconnectAutomatically", "true"},
        {"controlPort/listen", QStringLiteral("127.0.0.1:%1").arg(nPort)},
        {"network/ports", net},
    };
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (const auto& [k, v] : old)
            f.write(QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v) + '\n');
    }
    CVirtualPorts ports;
    CChildProcess panel;
    panel.SetEnv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    ASSERT_TRUE(panel.Start(TARVEX_PATH, {"--headless", "--port", "COM200"}, true));
    CLine line;
    ASSERT_TRUE(line.Open(nPort)) << "the remembered control port";
    QString listed;
    EXPECT_TRUE(WaitFor([&] {
        listed = line.Ask("ports");
        return listed.contains("tcp://127.0.0.1:9") && listed.contains("rfc2217://[::1]:7000");
    })) << listed.toStdString();
    EXPECT_TRUE(WaitFor([&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) && !f.readAll().contains("%2F");
    })) << "rewritten in the present form";
    CSettings now(path);
    for (const auto& [k, v] : old)
        EXPECT_EQ(now.Value(k), v) << k.toStdString();
    panel.Terminate();
    ASSERT_TRUE(panel.WaitForFinished(5000));
    EXPECT_EQ(panel.StandardError().count("settings of the previous release"), 1)
        << panel.StandardError().data();
}

// Two panels on one settings file, each changing its own setting: the operator's panel ticks
// "Reconnect automatically" while a headless panel, started earlier, connects (and remembers its
// port); then the operator unticks it. Each write keeps what the other panel wrote.
class TwoPanels : public DlgFixture {};

TEST_F(TwoPanels, KeepEachOthersSettings) {
    QTemporaryDir config;
    const QString path = config.filePath("tarvex/tarvex.conf");
    auto inFile = [&](const QString& key) { return CSettings(path).Value(key); };
    CSettings settings(path);
    dlg->m_pSettings = &settings;
    const auto& items = dlg->ContextMenuItems();
    const auto reconnect = std::find_if(items.begin(), items.end(), [](const auto& i) {
        return i.text == "Reconnect automatically";
    });
    ASSERT_NE(reconnect, items.end());

    CVirtualPorts ports;
    const quint16 nPort = FreePort();
    CChildProcess headless;
    headless.SetEnv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    ASSERT_TRUE(headless.Start(
        TARVEX_PATH,
        {"--headless", "--port", "COM200", "--listen", QStringLiteral("127.0.0.1:%1").arg(nPort)},
        true));
    CLine line;
    ASSERT_TRUE(line.Open(nPort)); // up, with the settings read: its port is not there yet

    reconnect->run();
    settings.Flush();
    ASSERT_EQ(inFile("connection/reconnectAutomatically"), "true");

    CSimProcess sim;
    ASSERT_TRUE(sim.Start()) << sim.Log();
    ASSERT_TRUE(
        WaitFor([&] { return line.ConnectedWithDevice(); }, std::chrono::milliseconds(10000)));
    ASSERT_TRUE(WaitFor([&] { return !inFile("connection/lastPort").isEmpty(); }))
        << "the headless panel remembers its port";
    EXPECT_EQ(inFile("connection/reconnectAutomatically"), "true");

    reconnect->run();
    settings.Flush();
    EXPECT_EQ(inFile("connection/reconnectAutomatically"), "false");
    EXPECT_TRUE(inFile("connection/lastPort").endsWith("/COM200"));
    EXPECT_EQ(QDir(config.filePath("tarvex")).entryList(QDir::Files), QStringList({"tarvex.conf"}))
        << "no temporary file is left";
}

} // namespace
