// The Switcher window against tarvex-sim: it follows what another client changes, each of its
// controls drives the switcher through the command engine, a refusal is said in its words and
// never in a box, and it is used from the keyboard with a name for every control. Every socket is
// on the loopback interface.
#include "platform/SwitcherWindow.h"
#include "remote/ControlServer.h"

#include "tests/support/ControlPortFixture.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/Settled.h"
#include "tests/support/SimProcess.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSpinBox>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

class SwitcherWindow : public RemoteSimFixture {
protected:
    void SetUp() override {
        RemoteSimFixture::SetUp();
        if (HasFatalFailure())
            return;
        client = std::make_unique<CControlClient>(dlg->m_pControlServer->Port());
        ASSERT_EQ(client->Ask("connect COM200"), "OK");
        ASSERT_TRUE(WaitFor([&] { return !dlg->GetDlgItemText(IDC_DEVICE_LINE).isEmpty(); }));
        ASSERT_TRUE(Settled());
        // Opened as the operator does: its item in the context menu.
        for (const auto& item : dlg->ContextMenuItems())
            if (item.text == QLatin1String("Switcher..."))
                item.run();
        ASSERT_TRUE(dlg->m_pSwitcherWindow && dlg->m_pSwitcherWindow->IsVisible());
        window = dlg->m_pSwitcherWindow->Widget();
        // Its own activation, not its owner's (which a transient window's isActive() counts).
        ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == window; }));
    }
    CSwitcherWindow& W() { return *dlg->m_pSwitcherWindow; }
    template <class T = QAbstractButton> T* Control(const QString& name) {
        T* c = window->findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name.toStdString();
        return c;
    }
    // Clicks the control and waits for the command's fate in the window's status line.
    ::testing::AssertionResult Press(const QString& name) {
        QAbstractButton* b = Control(name);
        if (!b)
            return ::testing::AssertionFailure() << "no control " << name.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        if (!WaitFor([&] { return !W().Status().contains(QLatin1String("waiting")); }))
            return ::testing::AssertionFailure() << "no fate: " << W().Status().toStdString();
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<CControlClient> client;
    QWidget* window = nullptr;
};

// What another client changes shows at once; a value nobody reported says so.
TEST_F(SwitcherWindow, FollowsWhatAnotherClientChanges) {
    EXPECT_EQ(W().Text("connected"), "yes");
    EXPECT_EQ(W().Text("port"), "COM200");
    ASSERT_EQ(client->Ask("input 4"), "OK");
    EXPECT_TRUE(WaitFor([&] { return W().Text("input") == "4"; }))
        << W().Text("input").toStdString();
    ASSERT_EQ(client->Ask("mode 5"), "OK");
    EXPECT_TRUE(WaitFor([&] { return W().Text("mode") == "5 (two windows one above the other)"; }))
        << W().Text("mode").toStdString();
    ASSERT_TRUE(Settled());
    ASSERT_EQ(client->Ask("contrast 37"), "OK");
    EXPECT_TRUE(WaitFor([&] { return W().Text("contrast") == "37"; }));
    EXPECT_EQ(Control<QSpinBox>("contrast")->value(), 37);
    ASSERT_EQ(client->Ask("layout 1+3"), "OK");
    EXPECT_TRUE(
        WaitFor([&] { return W().Text("layout") == "1+3 (one large and three small windows)"; }));

    // Every key of `status` has its row.
    const QJsonObject status = client->Status();
    ASSERT_FALSE(status.isEmpty());
    for (auto it = status.begin(); it != status.end(); ++it)
        EXPECT_FALSE(W().Text(it.key()).isEmpty()) << it.key().toStdString();

    ASSERT_EQ(client->Ask("disconnect"), "OK");
    EXPECT_TRUE(WaitFor([&] { return W().Text("connected") == "no"; }));
    EXPECT_EQ(W().Text("input"), "not reported yet");
    EXPECT_EQ(W().Text("contrast"), "not reported yet");
    EXPECT_EQ(W().Text("port"), "none");
}

// Each control sends its frame and the switcher holds the value afterwards.
TEST_F(SwitcherWindow, EachControlDrivesTheSwitcher) {
    struct SCase {
        const char* control;
        const char* frame; // as the simulator logs it
        const char* key;
        QJsonValue held;
        int picture = -1; // typed into the value's box first
    };
    const SCase cases[] = {
        {"input 3", "select input 3", "input", 3},
        {"input 4", "select input 4", "input", 4},
        {"layout 1", "set multi-view layout", "layout", "1"},
        {"layout 1+3", "set multi-view layout", "layout", "1+3"},
        {"layout 4", "set multi-view layout", "layout", "4"},
        {"mode 5", "display mode 5", "mode", 5},
        {"osd off", "on-screen display off", "osd", "off"},
        {"osd on", "on-screen display on", "osd", "on"},
        {"set contrast", "set contrast 40", "contrast", 40, 40},
        {"set brightness", "set brightness 60", "brightness", 60, 60},
        {"set color", "set colour 70", "color", 70, 70},
        {"set sharpness", "set sharpness 5", "sharpness", 5, 5},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.control);
        const QString name = QString::fromLatin1(c.control);
        if (c.picture >= 0)
            Control<QSpinBox>(name.mid(4))->setValue(c.picture);
        const int before = sim.Received(QString::fromLatin1(c.frame));
        ASSERT_TRUE(Press(name));
        EXPECT_EQ(W().Status(), name.startsWith("set ")
                                    ? QStringLiteral("%1 %2: done.").arg(name.mid(4)).arg(c.picture)
                                    : name + ": done.");
        EXPECT_EQ(sim.Received(QString::fromLatin1(c.frame)), before + 1) << sim.Log();
        ASSERT_TRUE(Settled());
        EXPECT_EQ(client->Status()[QLatin1String(c.key)], c.held);
    }
    EXPECT_TRUE(boxes->shown.empty());
}

// A refusal and a time-out are the window's words; no box opens for either.
TEST_F(SwitcherWindow, ARefusalIsSaidInTheWindowNeverInABox) {
    ASSERT_TRUE(sim.Tell("silent-kind 02 03"));
    QTest::mouseClick(Control("input 3"), Qt::LeftButton);
    EXPECT_EQ(W().Status(), "input 3: sent, waiting for the switcher...");
    ASSERT_TRUE(Press("input 4"));
    EXPECT_EQ(W().Status(), "input 4 was not done: the panel is busy with another command, a "
                            "preset recall or an upgrade (try again when it is done).");
    ASSERT_TRUE(WaitFor([&] { return timers->IsRunning(kInput3Timer); }));
    // The resend purges the line first: fired before the switcher has read the first frame, it
    // would take that frame's place.
    ASSERT_TRUE(WaitFor([&] { return sim.Received("select input 3") == 1; })) << sim.Log();
    ASSERT_TRUE(timers->Fire(kInput3Timer));
    ASSERT_TRUE(timers->Fire(SecondTry(kInput3Timer)));
    EXPECT_EQ(W().Status(), "input 3 was not done: the switcher did not answer.");
    EXPECT_TRUE(WaitFor([&] { return sim.Received("select input 3") == 2; }))
        << "a retry pair, as a click's\n"
        << sim.Log();

    ASSERT_EQ(client->Ask("disconnect"), "OK");
    Control<QSpinBox>("contrast")->setValue(12);
    ASSERT_TRUE(Press("set contrast"));
    EXPECT_EQ(W().Status(), "contrast 12 was not done: no switcher is connected (connect first).");
    EXPECT_TRUE(boxes->shown.empty()) << boxes->shown.front().text.toStdString();
}

// Tab reaches every control, arrows move along a row, Space and Enter act; every control that
// takes the focus has a name that says what it does.
TEST_F(SwitcherWindow, KeyboardAndNames) {
    QList<QWidget*> focusable;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->isVisibleTo(window) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
            !w->focusProxy())
            focusable << w;
    ASSERT_GE(focusable.size(), 20);
    for (QWidget* w : focusable) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Control("mode 5"))->text(QAccessible::Name),
              "Display mode 5: two windows one above the other");

    // One round of Tab visits each of them once.
    Control("close")->setFocus();
    QSet<QWidget*> visited;
    for (int i = 0; i < focusable.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* f = QApplication::focusWidget();
        // A spin box takes the focus in its edit.
        while (f && !focusable.contains(f))
            f = f->parentWidget();
        visited << f;
    }
    EXPECT_EQ(visited.size(), focusable.size());

    Control("input 1")->setFocus();
    QTest::keyClick(Control("input 1"), Qt::Key_Right);
    QTest::keyClick(Control("input 2"), Qt::Key_Right);
    ASSERT_EQ(QApplication::focusWidget(), Control("input 3"));
    QTest::keyClick(Control("input 3"), Qt::Key_Space);
    ASSERT_TRUE(WaitFor([&] { return W().Status() == "input 3: done."; }))
        << W().Status().toStdString();

    QSpinBox* sharpness = Control<QSpinBox>("sharpness");
    sharpness->setFocus();
    sharpness->selectAll();
    QTest::keyClicks(QApplication::focusWidget(), "7");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return W().Status() == "sharpness 7: done."; }))
        << W().Status().toStdString();
    EXPECT_EQ(sim.Received("set sharpness 7"), 1) << sim.Log();

    Control("input 1")->setFocus();
    QTest::keyClick(Control("input 1"), Qt::Key_Escape);
    EXPECT_TRUE(WaitFor([&] { return !W().IsVisible(); }));
}

} // namespace
