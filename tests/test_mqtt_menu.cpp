// "MQTT..." in the window's context menu against a real broker with a password: the password is
// kept out of the settings file, the next window joins the broker again from what was
// remembered, and leaving empties what the panel had retained there.
#include "platform/Settings.h"
#include "remote/MqttBridge.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Pty.h"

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
    void Choose() {
        for (const auto& item : dlg->ContextMenuItems())
            if (item.text == QLatin1String("MQTT..."))
                return item.run();
        FAIL() << "no MQTT... item";
    }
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

TEST_F(MqttMenu, KeepsThePasswordOutOfTheSettingsJoinsAgainAndLeavesNoGhost) {
    const QString url = QStringLiteral("mqtt://panel@127.0.0.1:%1").arg(broker.Port());
    // A wrong id is refused before anything is started.
    boxes->answers = {url, "pw-s3cret", "Room 1"};
    Choose();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_TRUE(boxes->shown[0].text.contains("a-z")) << boxes->shown[0].text.toStdString();
    EXPECT_FALSE(dlg->m_pMqtt && dlg->m_pMqtt->IsRunning());

    boxes->answers = {url, "pw-s3cret", "room1"};
    Choose();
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
    for (const char* prefix : {"", "/tarvex", "tarvex/", "a//b", "a/+/b", "a/#", "a b"})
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
