// "MQTT..." in the window's context menu against a real broker with a password: the password is
// kept out of the settings file, the next window joins the broker again from what was
// remembered, and leaving empties what the panel had retained there.
#include "platform/Settings.h"
#include "remote/MqttBridge.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Pty.h"
#include "tests/support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class MqttMenu : public DlgFixture {
protected:
    void SetUp() override {
        DlgFixture::SetUp();
        dlg->m_pSettings = &settings;
        ASSERT_TRUE(broker.Start({QStringLiteral("panel"), QStringLiteral("pw-s3cret"), false}))
            << broker.Log().toStdString();
        ASSERT_TRUE(watcher.Connect(broker)) << watcher.Error().toStdString();
        ASSERT_TRUE(watcher.Subscribe(QStringLiteral("tarvex/room1/#")));
        ASSERT_TRUE(watcher.Subscribe(QStringLiteral("homeassistant/#")));
    }
    const CDialog::SMenuItem* Item() {
        for (const auto& item : dlg->ContextMenuItems())
            if (item.text == QLatin1String("MQTT..."))
                return &item;
        ADD_FAILURE() << "no MQTT... item";
        return nullptr;
    }
    void Choose() {
        if (const CDialog::SMenuItem* item = Item())
            item->run();
    }
    // What the context menu shows for it now.
    QString MenuText() {
        const CDialog::SMenuItem* item = Item();
        return !item ? QString() : item->textNow ? item->textNow() : item->text;
    }
    // The traffic window's lines that speak of the bridge.
    QStringList TrafficNotes() {
        dlg->m_traffic.Publish();
        QStringList notes;
        for (std::uint64_t n = dlg->m_traffic.Begin(); n < dlg->m_traffic.End(); ++n)
            if (const QString line = dlg->m_traffic.Line(n); line.contains("MQTT"))
                notes << line;
        return notes;
    }
    QString Url() const { return QStringLiteral("mqtt://panel@127.0.0.1:%1").arg(broker.Port()); }
    bool Online(std::size_t from) {
        return watcher
            .WaitForMessage(
                QStringLiteral("tarvex/room1/availability"),
                [](const CMqttClient::SMessage& m) { return m.payload == "online"; }, from)
            .has_value();
    }

    QTemporaryDir dir;
    CSettings settings{dir.filePath("tarvex/tarvex.conf")};
    CMosquitto broker;
    CMqttClient watcher;
};

// No room beside the settings for the password: a box says it was not kept, and no file cut
// short stands for it, which the next window would join with as the password.
TEST_F(MqttMenu, APasswordThatFindsNoRoomIsNotKept) {
    CSmallDisk disk(256);
    if (!disk.IsValid())
        GTEST_SKIP() << disk.Reason().toStdString();
    CSettings small(disk.Path() + "/tarvex/tarvex.conf");
    ASSERT_TRUE(QDir().mkpath(disk.Path() + "/tarvex"));
    dlg->m_pSettings = &small;
    disk.Fill();
    boxes->answers = {Url(), "pw-s3cret", "room1"};
    Choose();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_TRUE(boxes->shown[0].text.startsWith("The password could not be kept"))
        << boxes->shown[0].text.toStdString();
    EXPECT_TRUE(small.Value(QStringLiteral("mqtt/passwordFile")).isEmpty());
    EXPECT_EQ(
        QDir(disk.Path() + "/tarvex").entryList({"mqtt-password*"}, QDir::Files | QDir::Hidden),
        QStringList())
        << "no password file, whole or cut short";
    disk.Free();
    dlg.reset();
}

TEST_F(MqttMenu, KeepsThePasswordOutOfTheSettingsJoinsAgainAndLeavesNoGhost) {
    const QString url = Url();
    // A wrong id is refused before anything is started: its box again, with the reason.
    boxes->answers = {url, "pw-s3cret", "Room 1", "room1"};
    Choose();
    ASSERT_EQ(boxes->asked.size(), 4u);
    EXPECT_TRUE(boxes->asked[3].contains("a-z")) << boxes->asked[3].toStdString();
    EXPECT_EQ(boxes->filled[3], "Room 1");
    EXPECT_TRUE(boxes->shown.empty());
    ASSERT_TRUE(dlg->m_pMqtt && dlg->m_pMqtt->IsRunning());
    ASSERT_TRUE(Online(0)) << broker.Log().toStdString();
    settings.Flush();
    QFile conf(settings.Path());
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    EXPECT_FALSE(conf.readAll().contains("pw-s3cret"));
    const QString passwordFile = settings.Value(QStringLiteral("mqtt/passwordFile"));
    ASSERT_FALSE(passwordFile.isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(passwordFile).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next window joins by itself, with the password it kept.
    dlg.reset();
    const std::size_t mark = watcher.Count();
    dlg = std::make_unique<CTarvexDlg>(SPlatformHosts{timers, boxes, files});
    dlg->m_portScanner = [](CSerInfoArray& list, QString*) {
        list.clear();
        return true;
    };
    dlg->m_pSettings = &settings;
    ASSERT_TRUE(dlg->Create());
    ASSERT_TRUE(Online(mark)) << broker.Log().toStdString();
    ASSERT_TRUE(watcher.WaitForMessage(
        QStringLiteral("homeassistant/select/tarvex_room1/input/config"),
        [](const CMqttClient::SMessage& m) { return !m.payload.isEmpty(); }, mark));

    // Leaving: the discovery configs, the state and the availability are emptied, and the
    // password's file goes with the setting.
    const std::size_t left = watcher.Count();
    boxes->answers = {""};
    Choose();
    EXPECT_FALSE(dlg->m_pMqtt->IsRunning());
    for (const char* topic : {"homeassistant/select/tarvex_room1/input/config",
                              "homeassistant/button/tarvex_room1/reset/config",
                              "tarvex/room1/state", "tarvex/room1/availability"}) {
        SCOPED_TRACE(topic);
        EXPECT_TRUE(watcher.WaitForMessage(
            QString::fromLatin1(topic),
            [](const CMqttClient::SMessage& m) { return m.payload.isEmpty(); }, left));
    }
    // A normal DISCONNECT: the broker drops the last will, which would retain `offline` again.
    EXPECT_TRUE(
        WaitFor([&] { return broker.Log().contains("Client tarvex-tarvex_room1 disconnected."); },
                TimeBound(std::chrono::milliseconds(5000))))
        << broker.Log().right(3000).toStdString();
    EXPECT_TRUE(settings.Value(QStringLiteral("mqtt/url")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(passwordFile));
    // Nothing of the panel is retained any more.
    CMqttClient later;
    ASSERT_TRUE(later.Connect(broker));
    ASSERT_TRUE(later.Subscribe(QStringLiteral("tarvex/room1/#")));
    ASSERT_TRUE(later.Subscribe(QStringLiteral("homeassistant/#")));
    const auto retained = later.WaitForMessage(QStringLiteral("tarvex/room1/availability"), {}, 0,
                                               std::chrono::milliseconds(300));
    EXPECT_FALSE(retained) << retained->payload.toStdString();
}

// Input the dialog cannot take opens its box again, with the reason above it and what was typed
// in it; nothing is started or remembered meanwhile.
TEST_F(MqttMenu, AnErrorOpensItsBoxAgainWithTheInputKept) {
    const QString noCa = dir.filePath("none/ca.pem");
    const QString tls = QStringLiteral("mqtts://127.0.0.1:%1").arg(broker.Port());
    const struct {
        std::vector<QString> answers;
        const char* reason; // in the box opened again
        QString kept;       // the text it opened with
    } cases[] = {
        {{"ftp://127.0.0.1"}, "mqtt://", "ftp://127.0.0.1"},
        {{Url(), QStringLiteral("pw\x01")}, "control character", QStringLiteral("pw\x01")},
        {{Url(), "pw-s3cret", "Room 1"}, "a-z", "Room 1"},
        {{tls, noCa}, "cannot be read", noCa},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers.front().toStdString() + " ... " + c.reason);
        boxes->asked.clear();
        boxes->filled.clear();
        boxes->answers = c.answers; // then the box opened again is cancelled
        Choose();
        ASSERT_EQ(boxes->asked.size(), c.answers.size() + 1);
        EXPECT_TRUE(boxes->asked.back().contains(QLatin1String(c.reason)))
            << boxes->asked.back().toStdString();
        EXPECT_EQ(boxes->filled.back(), c.kept);
        EXPECT_TRUE(boxes->shown.empty());
        EXPECT_FALSE(dlg->m_pMqtt && dlg->m_pMqtt->IsRunning());
        EXPECT_TRUE(settings.Value(QStringLiteral("mqtt/url")).isEmpty());
    }
}

// Where the bridge stands shows in the menu's entry and in the traffic window: a broker that
// refuses the password, then connected, then another panel that takes the id (this one stays off
// instead of taking it back); the dialog opens with it too.
TEST_F(MqttMenu, TheMenuAndTheTrafficWindowSayWhereTheBridgeStands) {
    EXPECT_EQ(MenuText(), "MQTT...");
    boxes->answers = {Url(), "wrong", "room1"};
    Choose();
    ASSERT_TRUE(dlg->m_pMqtt && dlg->m_pMqtt->IsRunning());
    EXPECT_TRUE(WaitFor([&] { return MenuText().contains("refused"); },
                        TimeBound(std::chrono::milliseconds(10000))))
        << MenuText().toStdString();
    EXPECT_TRUE(TrafficNotes().join('\n').contains("refused"))
        << TrafficNotes().join('\n').toStdString();

    boxes->asked.clear();
    boxes->answers = {Url(), "pw-s3cret", "room1"};
    Choose();
    ASSERT_FALSE(boxes->asked.empty());
    EXPECT_TRUE(boxes->asked[0].contains("refused")) << boxes->asked[0].toStdString();
    EXPECT_TRUE(WaitFor([&] { return MenuText() == "MQTT... (connected)"; },
                        TimeBound(std::chrono::milliseconds(10000))))
        << MenuText().toStdString();
    EXPECT_TRUE(Online(0));

    // Another panel, given the same id.
    CVirtualPorts ports;
    CChildProcess other;
    ASSERT_TRUE(other.Start(TARVEX_PATH,
                            {"--headless", "--port", "COM250", "--mqtt", Url(), "--mqtt-id",
                             "room1", "--mqtt-password-file", broker.PasswordFile()},
                            true));
    EXPECT_TRUE(WaitFor([&] { return MenuText().contains("another client"); },
                        TimeBound(std::chrono::milliseconds(15000))))
        << MenuText().toStdString() << "\n"
        << other.StandardError().toStdString();
    const QString notes = TrafficNotes().join('\n');
    EXPECT_TRUE(notes.contains("refused") && notes.contains("connected") &&
                notes.contains("another client"))
        << notes.toStdString();
    boxes->asked.clear();
    boxes->answers = {};
    Choose();
    ASSERT_EQ(boxes->asked.size(), 1u);
    EXPECT_TRUE(boxes->asked[0].contains("another client")) << boxes->asked[0].toStdString();
}

// The settings a bridge refuses, with their reasons; what it takes.
TEST(MqttSettings, UrlsIdsAndPrefixes) {
    struct SCase {
        const char* url;
        bool bOk;
        const char* host;
        int nPort;
        const char* user;
        bool bTls;
    };
    const SCase cases[] = {
        {"mqtt://broker.local", true, "broker.local", 1883, "", false},
        {"mqtts://panel@10.0.0.5", true, "10.0.0.5", 8883, "panel", true},
        {"mqtt://[::1]:1884", true, "::1", 1884, "", false},
        {"MQTT://Broker:2000", true, "broker", 2000, "", false},
        {"mqtt://panel:secret@broker", false, "", 0, "", false}, // a password in the URL
        {"http://broker", false, "", 0, "", false},
        {"mqtt://", false, "", 0, "", false},
        {"mqtt://broker/topic", false, "", 0, "", false},
        {"mqtt://broker:0", false, "", 0, "", false},
        {"broker:1883", false, "", 0, "", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.url);
        SMqttConfig config;
        QString error;
        ASSERT_EQ(ParseMqttUrl(QString::fromLatin1(c.url), &config, &error), c.bOk)
            << error.toStdString();
        if (!c.bOk) {
            EXPECT_FALSE(error.isEmpty());
            EXPECT_FALSE(error.contains("secret"));
            continue;
        }
        EXPECT_EQ(config.host, QString::fromLatin1(c.host));
        EXPECT_EQ(config.nPort, c.nPort);
        EXPECT_EQ(config.user, QString::fromLatin1(c.user));
        EXPECT_EQ(config.bTls, c.bTls);
    }
    for (const char* id : {"com200", "room-12_a", "0"})
        EXPECT_TRUE(MqttIdError(QString::fromLatin1(id)).isEmpty()) << id;
    for (const char* id : {"", "Com200", "room 1", "a/b", "a+", "#"})
        EXPECT_FALSE(MqttIdError(QString::fromLatin1(id)).isEmpty()) << id;
    for (const char* prefix : {"tarvex", "site/a/tarvex"})
        EXPECT_TRUE(MqttPrefixError(QString::fromLatin1(prefix)).isEmpty()) << prefix;
    for (const char* prefix :
         {"", "/tarvex", "tarvex/", "a//b", "a/+/b", "a/#", "a b", "$SYS", "$share/x"})
        EXPECT_FALSE(MqttPrefixError(QString::fromLatin1(prefix)).isEmpty()) << prefix;
    // set/<key> as the control port's line.
    EXPECT_EQ(MqttSetLine("pip_position", " 3\n"), "pip-position 3");
    EXPECT_EQ(MqttSetLine("osd", "ON"), "osd ON");
    EXPECT_EQ(MqttSetLine("preset", "My \"big\" look"), "preset recall \"My \\\"big\\\" look\"");
    EXPECT_EQ(MqttSetLine("preset", "Lecture"), "preset recall Lecture");
    EXPECT_FALSE(MqttSetLine("reset", "1"));
    EXPECT_FALSE(MqttSetLine("pip-position", "3"));
}

} // namespace
