// "Control port..." in the context menu: the token rule as a box, the token remembered only as a
// salted hash, what is refused asked again, and the port opened again by the next window.
#include "remote/Access.h"
#include "remote/ControlServer.h"

#include "platform/Settings.h"
#include "tests/support/ControlClient.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

// Failures show the text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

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
    CControlClient client(dlg->m_pControlServer->Port());
    EXPECT_EQ(client.Ask("status"), "ERR auth-required");
    EXPECT_EQ(client.Ask("auth s3cret"), "OK");

    // The next run opens it again, with the same token.
    CTarvexDlg next(SPlatformHosts{timers, boxes, files});
    next.m_pSettings = &settings;
    ASSERT_TRUE(next.Create());
    ASSERT_TRUE(next.m_pControlServer && next.m_pControlServer->IsListening());
    CControlClient again(next.m_pControlServer->Port());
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
    CControlClient local(dlg->m_pControlServer->Port());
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

} // namespace
