// Keyboard and assistive technology on the real window: Tab leaves the trace panes, arrow keys
// walk the picture buttons of their group without sending, and every accessible action of a
// button does what a mouse click does.
#include "tests/support/DlgFixture.h"

#include "platform/DialogTemplate.h"
#include "platform/PresetsWindow.h"
#include "platform/SwitcherWindow.h"
#include "platform/TrafficWindow.h"
#include "protocol/DlgProtocolState.h"
#include "remote/Presets.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QJsonObject>
#include <QListView>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <map>

#include <functional>
#include <optional>
#include <ostream>
#include <tuple>

namespace {

// Keyboard tests on the dialog share these helpers. Most cases need only the focus queries; the
// accessible-action tests further down also compare `routed`, which stays empty until Renew has
// installed its observer.
class KeyAccess : public DlgFixture {
protected:
    // Replaces the dialog in the middle of a test, so that check marks, disabled buttons and focus
    // from one case do not reach the next. Pointers to the old dialog's controls must not be kept
    // across this call.
    void Renew() {
        TearDown();
        sent.clear();
        boxes->shown.clear();
        SetUp();
        dlg->m_routeObserver = [this](const SRoute&, const SMsg& m) {
            routed.emplace_back(m.message, m.code, m.id);
        };
        routed.clear();
    }

    // The widget that has the focus within this window, which Qt remembers even while the window
    // is not active.
    QWidget* Focus() const { return dlg->Window()->focusWidget(); }
    // The result 0 stands for no focus and also for a widget without a "controlId", so a
    // comparison with a real id fails in both cases instead of crashing.
    int FocusId() const {
        QWidget* w = Focus();
        return w ? w->property("controlId").toInt() : 0;
    }

    // Message, code and control id of each routed message, in order of arrival.
    std::vector<std::tuple<UINT, UINT, int>> routed;
};

// ---- Tab ------------------------------------------------------------------------------------

// From the port list round the window and back: every stop inside the client area, each picture
// group one stop (its checked button, else its first), never a hidden control.
TEST_F(KeyAccess, TabGoesRoundTheVisibleStopsWithOneStopPerPictureGroup) {
    const int pips[] = {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4};
    // The port list is left out of `stops` because each round begins and ends there; it is
    // appended to the expected list further down.
    const struct {
        const char* name;
        std::function<void()> setup;
        std::vector<int> stops; // after the port list, in Tab order
    } cases[] = {
        {"nothing checked",
         {},
         {IDC_CONNECT, IDC_IN1, IDC_IN2, IDC_RES_LIST, IDC_RES_SET, IDC_FILE_PATH, IDC_OPEN_FILE,
          IDC_UPGRADE, IDC_RESET, IDC_BORDER, IDC_MODE1, IDC_PIP1, IDC_PIP_SIZE, IDC_PIP_SIZE_SET}},
        {"mode 3 and position 4 checked",
         [&] {
             // With a button checked in each group, Tab must stop at that one instead of the
             // first.
             dlg->Button(IDC_MODE3).SetCheck(BST_CHECKED);
             dlg->Button(IDC_PIP4).SetCheck(BST_CHECKED);
         },
         {IDC_CONNECT, IDC_IN1, IDC_IN2, IDC_RES_LIST, IDC_RES_SET, IDC_FILE_PATH, IDC_OPEN_FILE,
          IDC_UPGRADE, IDC_RESET, IDC_BORDER, IDC_MODE3, IDC_PIP4, IDC_PIP_SIZE, IDC_PIP_SIZE_SET}},
        {"the checked position disabled, the positions before it too",
         [&] {
             // Position 3 is checked but cannot take the focus, and neither can 1 or 2, so the
             // group's stop has to be position 4.
             dlg->Button(IDC_PIP3).SetCheck(BST_CHECKED);
             for (int id : {IDC_PIP1, IDC_PIP2, IDC_PIP3})
                 dlg->Button(id).EnableWindow(FALSE);
         },
         {IDC_CONNECT, IDC_IN1, IDC_IN2, IDC_RES_LIST, IDC_RES_SET, IDC_FILE_PATH, IDC_OPEN_FILE,
          IDC_UPGRADE, IDC_RESET, IDC_BORDER, IDC_MODE1, IDC_PIP4, IDC_PIP_SIZE, IDC_PIP_SIZE_SET}},
        {"the picture-in-picture group disabled",
         [&] {
             // A group without an enabled button has no stop: Tab goes from the mode group
             // straight to the size list.
             for (int id : pips)
                 dlg->Button(id).EnableWindow(FALSE);
             dlg->Button(IDC_MODE2).SetCheck(BST_CHECKED);
         },
         {IDC_CONNECT, IDC_IN1, IDC_IN2, IDC_RES_LIST, IDC_RES_SET, IDC_FILE_PATH, IDC_OPEN_FILE,
          IDC_UPGRADE, IDC_RESET, IDC_BORDER, IDC_MODE2, IDC_PIP_SIZE, IDC_PIP_SIZE_SET}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Renew();
        if (c.setup)
            c.setup();
        std::vector<int> forward, backward;
        dlg->ControlWidget(IDC_PORT_LIST)->setFocus();
        // One press more than there are stops, to come back to the start: 14 stops take 15
        // presses, the last one landing on the port list.
        for (std::size_t i = 0; i <= c.stops.size(); ++i) {
            QTest::keyClick(Focus(), Qt::Key_Tab);
            forward.push_back(FocusId());
        }
        // Begins where the forward round ended, without setting the focus again.
        for (std::size_t i = 0; i <= c.stops.size(); ++i) {
            QTest::keyClick(Focus(), Qt::Key_Backtab, Qt::ShiftModifier);
            backward.push_back(FocusId());
        }
        std::vector<int> expected = c.stops;
        expected.push_back(IDC_PORT_LIST);
        EXPECT_EQ(forward, expected);
        // The last entry stays in place, since the backward round ends at the port list too: A, B,
        // C, port becomes C, B, A, port.
        std::reverse(expected.begin(), expected.end() - 1);
        EXPECT_EQ(backward, expected) << "Shift+Tab: the same round backwards";
    }
    EXPECT_TRUE(sent.empty());
}

// Arrows move inside a group; Tab then leaves it, and Shift+Tab comes back to its stop.
TEST_F(KeyAccess, TabLeavesAPictureGroupFromAnyOfItsButtons) {
    // The check box is the stop just before the mode group, so one Tab enters the group.
    dlg->ControlWidget(IDC_BORDER)->setFocus();
    QTest::keyClick(Focus(), Qt::Key_Tab);
    ASSERT_EQ(FocusId(), IDC_MODE1);
    QTest::keyClick(Focus(), Qt::Key_Right);
    QTest::keyClick(Focus(), Qt::Key_Right);
    // Two steps right of mode 1; the focus is now on a button that is neither the group's stop nor
    // checked.
    ASSERT_EQ(FocusId(), IDC_MODE3);
    QTest::keyClick(Focus(), Qt::Key_Tab);
    // Tab skips mode 4, which is still ahead in the same group, and goes to the next group.
    EXPECT_EQ(FocusId(), IDC_PIP1);
    QTest::keyClick(Focus(), Qt::Key_Backtab, Qt::ShiftModifier);
    // Coming back lands on mode 1, not on mode 3 where the focus was: nothing is checked, so the
    // group's stop is still its first button.
    EXPECT_EQ(FocusId(), IDC_MODE1);
    // Left from the first button goes round to the last, and Shift+Tab from there must leave the
    // group rather than walk back through it.
    QTest::keyClick(Focus(), Qt::Key_Left);
    QTest::keyClick(Focus(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(FocusId(), IDC_BORDER);
    EXPECT_TRUE(sent.empty()) << "moving the focus sends nothing";
}

// A trace pane, should it ever hold the focus, hands Tab to the window: no tab typed, and the
// focus goes to a control the operator sees.
TEST_F(KeyAccess, TabAndShiftTabLeaveTheTracePanesForVisibleControls) {
    // Both panes lead to the same two places, whichever has the focus: Tab to the border check box
    // and Shift+Tab to Reset, which are neighbours in the round of visible stops. Shift+Tab is
    // sent in both forms a widget may receive.
    const struct {
        int from;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int to;
    } cases[] = {
        {IDC_TX_TRACE, Qt::Key_Tab, Qt::NoModifier, IDC_BORDER},
        {IDC_RX_TRACE, Qt::Key_Tab, Qt::NoModifier, IDC_BORDER},
        {IDC_RX_TRACE, Qt::Key_Backtab, Qt::ShiftModifier, IDC_RESET},
        {IDC_TX_TRACE, Qt::Key_Tab, Qt::ShiftModifier, IDC_RESET},
    };
    Connected();
    Click(IDC_IN2); // a line in the transmit pane
    FeedReply({2, 3, 0, 0, 1, 0, 0, 0, 2, 0});
    const QString tx = dlg->GetDlgItemText(IDC_TX_TRACE);
    const QString rx = dlg->GetDlgItemText(IDC_RX_TRACE);
    // Text in both panes beforehand gives the final comparison something to lose: a typed tab or
    // replaced text would show.
    ASSERT_FALSE(tx.isEmpty());
    ASSERT_FALSE(rx.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " key " << c.key << " to " << c.to);
        dlg->ControlWidget(c.from)->setFocus();
        // The panes are outside the normal round, so the test first makes sure that setting the
        // focus by hand has worked.
        ASSERT_EQ(FocusId(), c.from);
        QTest::keyClick(Focus(), c.key, c.mods);
        EXPECT_EQ(FocusId(), c.to);
    }
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TX_TRACE), tx) << "no tab character typed";
    EXPECT_EQ(dlg->GetDlgItemText(IDC_RX_TRACE), rx);
}

// Upgrade locks the window, the focused button first: the focus goes on to a control the
// operator sees, whether the click came from the mouse or the keyboard.
TEST_F(KeyAccess, AfterUpgradeTheFocusStaysOnAVisibleControl) {
    // A mouse click and the space bar can leave the focus in different places before the handler
    // runs, so both are tried.
    const struct {
        const char* name;
        std::function<void()> press;
    } cases[] = {
        {"mouse", [&] { Click(IDC_UPGRADE); }},
        {"space",
         [&] {
             dlg->ControlWidget(IDC_UPGRADE)->setFocus(Qt::TabFocusReason);
             QTest::keyClick(Focus(), Qt::Key_Space);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Renew();
        Connected();
        // The size and the path are filled in directly in place of choosing a file, so that
        // Upgrade has something to start with.
        g_nFileSize = 3000;
        dlg->SetDlgItemText(IDC_FILE_PATH, QStringLiteral("/tmp/fw.bin"));
        c.press();
        // Without a running upgrade nothing would be locked, and the focus checks below would
        // prove nothing.
        ASSERT_TRUE(dlg->IsUpgradeUnderWay());
        // Disabling the focused button could leave the window with no focus at all, and the lines
        // below go through this pointer.
        ASSERT_NE(Focus(), nullptr);
        EXPECT_EQ(FocusId(), IDC_PORT_LIST) << "the first control the upgrade leaves enabled";
        EXPECT_TRUE(Focus()->isEnabled());
        QTest::keyClick(Focus(), Qt::Key_Tab);
        EXPECT_EQ(FocusId(), IDC_CONNECT);
        QTest::keyClick(Focus(), Qt::Key_Tab);
        // Two presses of Tab return to the start, which shows that no locked control is still a
        // stop.
        EXPECT_EQ(FocusId(), IDC_PORT_LIST) << "round the two controls left";
    }
}

// ---- The window's menu from the keyboard ---------------------------------------------------

TEST_F(KeyAccess, ShiftF10AndTheMenuKeyOpenTheWindowsMenuFromAnyControl) {
    // The expected menu text comes from the program's own string table, so the test does not
    // repeat the wording.
    const QString about = AfxLoadString(101);
    // One control of each sort, as a combo box, an edit or a button may handle these keys in its
    // own way before the window sees them.
    for (int id : {IDC_PORT_LIST, IDC_CONNECT, IDC_IN1, IDC_RES_LIST, IDC_FILE_PATH, IDC_BORDER,
                   IDC_MODE1, IDC_PIP_SIZE}) {
        for (const auto& [key, mods] :
             {std::pair{Qt::Key_F10, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
            SCOPED_TRACE(testing::Message() << id << " key " << key);
            dlg->Window()->activateWindow(); // back from the last menu
            ASSERT_TRUE(QTest::qWaitForWindowActive(dlg->Window()));
            dlg->ControlWidget(id)->setFocus(Qt::TabFocusReason);
            ASSERT_EQ(FocusId(), id);
            QStringList items;
            // Armed before the key is sent, because a menu that runs its own event loop would keep
            // keyClick from returning. The timer then fires inside that loop, or in processEvents
            // below if the menu does not block.
            QTimer::singleShot(0, [&] {
                QWidget* popup = QApplication::activePopupWidget();
                // Without a popup the list stays empty, and the expectations below fail with a
                // readable message.
                if (!popup)
                    return;
                for (QAction* a : popup->actions())
                    items << a->text();
                // Closing the popup is what lets a blocking menu return to the test.
                popup->close();
            });
            QTest::keyClick(Focus(), key, mods);
            // The timer's lambda refers to `items`, a local of this round, so it has to run before
            // the round ends.
            QCoreApplication::processEvents();
            EXPECT_TRUE(items.contains(about)) << items.join(", ").toStdString();
            EXPECT_TRUE(items.contains("Traffic...")) << items.join(", ").toStdString();
        }
    }
    EXPECT_TRUE(sent.empty());
}

// ---- Arrow keys in the MODE and PIP MODE groups -------------------------------------------------

TEST_F(KeyAccess, ArrowsWalkThePictureButtonsOfTheirGroupRoundAndSendNothing) {
    Connected();
    // The check marks serve as witnesses: ordinary radio buttons would take the check along with
    // the focus, and the loops at the end would see it.
    dlg->Button(IDC_MODE1).SetCheck(BST_CHECKED);
    dlg->Button(IDC_PIP2).SetCheck(BST_CHECKED);
    const int pips[] = {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4};
    // Sets all four positions at once, so that a case need not know what the earlier ones left
    // enabled.
    const auto enablePips = [&](std::initializer_list<int> on) {
        for (int id : pips)
            dlg->Button(id).EnableWindow(std::find(on.begin(), on.end(), id) != on.end());
    };
    // Order matters in this table. All cases share one window, and an empty setup means that the
    // positions stay enabled as the nearest setup above left them.
    const struct {
        std::function<void()> setup;
        int from;
        Qt::Key key;
        int to;
    } cases[] = {
        {{}, IDC_MODE1, Qt::Key_Right, IDC_MODE2},
        {{}, IDC_MODE2, Qt::Key_Down, IDC_MODE3},
        {{}, IDC_MODE3, Qt::Key_Right, IDC_MODE4},
        {{}, IDC_MODE4, Qt::Key_Right, IDC_MODE1}, // round, never into PIP MODE or to mode 5
        {{}, IDC_MODE1, Qt::Key_Left, IDC_MODE4},
        {{}, IDC_MODE4, Qt::Key_Up, IDC_MODE3},
        {[&] {
             enablePips({IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4});
         },
         IDC_PIP1, Qt::Key_Right, IDC_PIP2},
        {{}, IDC_PIP4, Qt::Key_Down, IDC_PIP1}, // round, never to the size list
        {{}, IDC_PIP1, Qt::Key_Up, IDC_PIP4},
        {[&] {
             // Positions 2 and 4 are off here and in the next case, so Right goes from 1 to 3 and
             // then round to 1.
             enablePips({IDC_PIP1, IDC_PIP3});
         },
         IDC_PIP1, Qt::Key_Right, IDC_PIP3},
        {{}, IDC_PIP3, Qt::Key_Right, IDC_PIP1},
        {[&] { enablePips({IDC_PIP1}); }, IDC_PIP1, Qt::Key_Left, IDC_PIP1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " key " << c.key << " to " << c.to);
        if (c.setup)
            c.setup();
        dlg->ControlWidget(c.from)->setFocus();
        // A disabled button would refuse the focus, so this also catches a case whose setup does
        // not fit its start.
        ASSERT_EQ(FocusId(), c.from);
        QTest::keyClick(Focus(), c.key);
        EXPECT_EQ(FocusId(), c.to);
    }
    EXPECT_TRUE(sent.empty()) << "an arrow key moves the focus only";
    EXPECT_TRUE(boxes->shown.empty());
    // Mode 5 is included although no arrow step leads to it: it must not have been checked either.
    for (int id : {IDC_MODE1, IDC_MODE2, IDC_MODE3, IDC_MODE4, IDC_MODE5})
        EXPECT_EQ(dlg->Button(id).GetCheck(), id == IDC_MODE1 ? BST_CHECKED : BST_UNCHECKED) << id;
    for (int id : pips)
        EXPECT_EQ(dlg->Button(id).GetCheck(), id == IDC_PIP2 ? BST_CHECKED : BST_UNCHECKED) << id;
}

// ---- Accessible actions -----------------------------------------------------------------------

// What one press left behind: frames, handlers reached, boxes, every check state, timers.
struct SOutcome {
    // Whole frames, byte for byte, in the order they were sent.
    std::vector<Bytes> sent;
    std::vector<std::tuple<UINT, UINT, int>> routed;
    std::vector<QString> boxes;
    // Control id and check value, in template order.
    std::vector<std::pair<int, int>> checks;
    std::vector<UINT_PTR> timers;
    // Two presses are equal only if all five lists agree in content and in order.
    bool operator==(const SOutcome&) const = default;
};

// Picked up by GoogleTest through the namespace of SOutcome; without it a failed comparison would
// print raw bytes. Equal summaries do not mean equal outcomes, as the frames' content is not
// shown.
void PrintTo(const SOutcome& o, std::ostream* os) {
    *os << o.sent.size() << " frames, " << o.routed.size() << " routed, " << o.boxes.size()
        << " boxes, checks on:";
    for (const auto& [id, check] : o.checks)
        if (check)
            *os << ' ' << id;
}

class AccessibleActions : public KeyAccess {
protected:
    // A snapshot by value, so it survives the Renew that replaces the window before the second
    // run.
    SOutcome Outcome() const {
        // Positional: boxes and checks start empty and are filled by the loops.
        SOutcome o{sent, routed, {}, {}, timers->Running()};
        for (const SShownBox& b : boxes->shown)
            o.boxes.push_back(b.text);
        // Push buttons are left out, as they have no check state to compare.
        for (const SControlDef& d : MainDialogTemplate().controls)
            if (d.kind == EControlKind::PushLikeCheck || d.kind == EControlKind::IconCheck ||
                d.kind == EControlKind::AutoCheck || d.kind == EControlKind::AutoRadio)
                o.checks.emplace_back(d.nId, dlg->Button(d.nId).GetCheck());
        return o;
    }
};

TEST_F(AccessibleActions, EveryButtonsActionIsAClick) {
    const QString press = QAccessibleActionInterface::pressAction();
    const QString toggle = QAccessibleActionInterface::toggleAction();
    // `prepare` is applied to both runs of a case. It takes the dialog as a parameter because
    // Renew makes a new one each time.
    const struct {
        const char* name;
        int id;
        QString action;
        std::function<void(CTarvexDlg&)> prepare;
        bool bListed;  // among the control's action names
        bool bHandled; // its handler runs (it is enabled)
    } cases[] = {
        {"push button Reset", IDC_RESET, press, {}, true, true},
        {"push button Set", IDC_RES_SET, press,
         [](CTarvexDlg& d) { d.Combo(IDC_RES_LIST).SetCurSel(1); }, true, true},
        {"push button Connect, no port", IDC_CONNECT, press, {}, true, true},
        {"push-like IN2", IDC_IN2, toggle, [](CTarvexDlg& d) { d.Button(IDC_IN1).SetCheck(1); },
         true, true},
        // Not listed for a check box (Qt lists "Toggle"), yet honoured as a click.
        {"push-like IN2 pressed", IDC_IN2, press,
         [](CTarvexDlg& d) { d.Button(IDC_IN1).SetCheck(1); }, false, true},
        {"push-like IN1 already on", IDC_IN1, toggle,
         [](CTarvexDlg& d) { d.Button(IDC_IN1).SetCheck(1); }, true, true},
        {"picture mode 3", IDC_MODE3, toggle,
         [](CTarvexDlg& d) { d.Button(IDC_MODE1).SetCheck(1); }, true, true},
        {"picture position 2", IDC_PIP2, toggle,
         [](CTarvexDlg& d) { d.Button(IDC_PIP2).EnableWindow(TRUE); }, true, true},
        {"picture position 2 disabled", IDC_PIP2, toggle,
         [](CTarvexDlg& d) { d.Button(IDC_PIP2).EnableWindow(FALSE); }, false, false},
        {"check box border", IDC_BORDER, toggle, {}, true, true},
        {"radio OSD off", IDC_OSD_OFF, toggle,
         [](CTarvexDlg& d) {
             // The global and the button are set as a pair, since a new window alone does not
             // decide the global's value here.
             g_bOsdOn = 1;
             d.Button(IDC_OSD_ON).SetCheck(1);
         },
         true, true},
        {"radio OSD on already on", IDC_OSD_ON, toggle,
         [](CTarvexDlg& d) {
             g_bOsdOn = 1;
             d.Button(IDC_OSD_ON).SetCheck(1);
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference: a real mouse click on a fresh window.
        Renew();
        Connected();
        if (c.prepare)
            c.prepare(*dlg);
        Click(c.id);
        // Taken at once after the click, before anything else can add frames, boxes or timers.
        const SOutcome clicked = Outcome();
        const std::tuple<UINT, UINT, int> handled{WM_COMMAND, BN_CLICKED, c.id};
        // This checks the reference itself: two runs that both did nothing would otherwise compare
        // as equal. The disabled position is the one case that expects 0.
        EXPECT_EQ(std::count(clicked.routed.begin(), clicked.routed.end(), handled),
                  c.bHandled ? 1 : 0);

        // From here the same steps are repeated, with the accessible action in the place of the
        // click.
        Renew();
        Connected();
        if (c.prepare)
            c.prepare(*dlg);
        // The interface belongs to the widget of the present window, so it cannot be fetched once
        // for the whole table.
        QAccessibleInterface* iface =
            QAccessible::queryAccessibleInterface(dlg->ControlWidget(c.id));
        ASSERT_NE(iface, nullptr);
        QAccessibleActionInterface* actions = iface->actionInterface();
        ASSERT_NE(actions, nullptr);
        // Only the list of names is tested here; "push-like IN2 pressed" expects its action to be
        // absent and still performs it on the next line.
        EXPECT_EQ(actions->actionNames().contains(c.action), c.bListed);
        actions->doAction(c.action);
        // One comparison covers frames, handlers, boxes, check states and timers, so a side effect
        // of only one of the two ways fails too.
        EXPECT_EQ(Outcome(), clicked);
    }
}

TEST_F(AccessibleActions, ToggleOnIn2SendsTheInputCommandAndLeavesBothInputsAsTheyWere) {
    Renew();
    Connected();
    QAccessibleInterface* iface =
        QAccessible::queryAccessibleInterface(dlg->ControlWidget(IDC_IN2));
    ASSERT_NE(iface, nullptr);
    // A push-like button is announced as a check box, which is why toggle is its listed action.
    EXPECT_EQ(iface->role(), QAccessible::CheckBox);
    iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Command({2, 3, 2, 0, 1, 0, 0, 0, 2, 0}));
    // The toggle asks the switcher and does not flip the button. If it did, the window and a
    // screen reader would announce an input that may not have been selected.
    EXPECT_EQ(dlg->Button(IDC_IN1).GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(dlg->Button(IDC_IN2).GetCheck(), BST_UNCHECKED);
    EXPECT_FALSE(iface->state().checked);
    // The switcher's acknowledgement is what turns it on.
    FeedReply({2, 3, 0, 0, 1, 0, 0, 0, 2, 0});
    EXPECT_EQ(dlg->Button(IDC_IN2).GetCheck(), BST_CHECKED);
    // Read through the interface fetched before the reply, to show that assistive technology sees
    // the change without a new query.
    EXPECT_TRUE(iface->state().checked);
}

} // namespace

// ---- State at a glance ------------------------------------------------------------------------

namespace {

// Turns an sRGB component from 0 to 1 into linear light, as luminance adds up only in linear
// values. Small values lie on a straight line, the rest on a power curve: 0.5 becomes about 0.214,
// far less than half the light.
double Channel(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// WCAG 2 contrast ratio.
double Contrast(const QColor& a, const QColor& b) {
    const auto lum = [](const QColor& c) {
        return 0.2126 * Channel(c.redF()) + 0.7152 * Channel(c.greenF()) +
               0.0722 * Channel(c.blueF());
    };
    const double la = lum(a), lb = lum(b);
    // Taking the larger luminance first makes the order of the arguments irrelevant and the result
    // at least 1. Equal colours give 1, and black with white gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of `img` have at these points.
QColor Commonest(const QImage& img, const std::vector<QPoint>& at) {
    // Colours are counted by exact value, so the blended pixels of smoothed edges split into small
    // groups and do not outweigh a flat fill.
    std::map<QRgb, int> n;
    for (const QPoint& p : at)
        ++n[img.pixel(p)];
    // `at` must hold at least one point, or there is no largest element to read. On a tie the
    // lowest colour value wins, being the first in the map.
    return QColor(std::max_element(n.begin(), n.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first);
}

// A dark scheme on top of the default palette: only the roles set here change, so whatever uses
// another role keeps its default colour.
QPalette DarkPalette() {
    QPalette p;
    const QColor dark(0x35, 0x35, 0x35);
    for (auto role : {QPalette::Window, QPalette::Button})
        p.setColor(role, dark);
    p.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    for (auto role :
         {QPalette::WindowText, QPalette::ButtonText, QPalette::Text, QPalette::HighlightedText})
        p.setColor(role, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    return p;
}

} // namespace

// Judges what is drawn, not the state behind it: a widget is grabbed before and after a change,
// the differing pixels are collected, and the commonest colour of each side goes into Contrast.
// The collected points must not be empty, so the tests assert a minimum number first.
class Glance : public DlgFixture {
protected:
    // A preset to select in the presets window, kept before the test goes on.
    void SaveLecture() {
        // The optional tells "no answer yet" apart from an answer that is an empty string, which
        // here means success.
        std::optional<QString> verdict;
        dlg->Presets().Save("Lecture", {{"input", 2}}, [&](const QString& e) { verdict = e; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return verdict.has_value(); }));
        ASSERT_EQ(*verdict, "");
    }
};

// A checked push-like or picture button must stand out from an unchecked one: the pixels that
// change between the two, compared by their commonest colour, at 3:1 or more.
TEST_F(Glance, ACheckedButtonStandsOutInALightAndADarkPalette) {
    // The light palette is copied before the loop changes the window's, so it is the one the
    // window began with.
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"light", dlg->Window()->palette()}, {"dark", DarkPalette()}};
    for (const auto& pal : palettes) {
        dlg->Window()->setPalette(pal.palette);
        for (int id : {IDC_IN1, IDC_MODE1, IDC_PIP2}) {
            SCOPED_TRACE(testing::Message() << pal.name << " " << id);
            QWidget* w = dlg->ControlWidget(id);
            const QRect before = w->geometry();
            // Unchecked explicitly, so that the state left by the round before does not matter.
            dlg->Button(id).SetCheck(BST_UNCHECKED);
            const QImage off = w->grab().toImage();
            dlg->Button(id).SetCheck(BST_CHECKED);
            const QImage on = w->grab().toImage();
            // The loop below reads both images at the same coordinates, so they must be the same
            // size.
            ASSERT_EQ(off.size(), on.size());
            std::vector<QPoint> changed;
            for (int y = 0; y < on.height(); ++y)
                for (int x = 0; x < on.width(); ++x)
                    if (on.pixel(x, y) != off.pixel(x, y))
                        changed.emplace_back(x, y);
            // At least a quarter must change: a button of 40 by 20 has 800 pixels, so more than
            // 200 have to differ.
            ASSERT_GT(changed.size(), static_cast<std::size_t>(on.width() * on.height() / 4))
                << "the state shows over much of the button, not a thin line";
            EXPECT_GE(Contrast(Commonest(off, changed), Commonest(on, changed)), 3.0);
            // The check must show by colour alone, without moving or resizing the button.
            EXPECT_EQ(w->geometry(), before);
        }
    }
}

// The focus must stand out on a button whether it is checked or not: the pixels the focus changes,
// compared by their commonest colour before and after, at 3:1 or more.
TEST_F(Glance, TheFocusStandsOutOnACheckedAndAnUncheckedButtonInBothPalettes) {
    // A widget has the focus in Qt's sense only in the active window, and hasFocus is asserted
    // below.
    dlg->Window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg->Window()));
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"light", dlg->Window()->palette()}, {"dark", DarkPalette()}};
    const struct {
        int id;
        bool bChecked;
    } buttons[] = {{IDC_IN1, false},  {IDC_IN1, true},  {IDC_MODE1, false},
                   {IDC_MODE1, true}, {IDC_PIP2, true}, {IDC_CONNECT, false}};
    for (const auto& pal : palettes) {
        dlg->Window()->setPalette(pal.palette);
        for (const auto& b : buttons) {
            SCOPED_TRACE(testing::Message()
                         << pal.name << " " << b.id << " checked " << b.bChecked);
            QWidget* w = dlg->ControlWidget(b.id);
            // Set before the first picture, so that the focus is the only difference between the
            // two.
            dlg->Button(b.id).SetCheck(b.bChecked ? BST_CHECKED : BST_UNCHECKED);
            // Takes the focus off the button. Tab is given as the reason here and below, so that
            // the focus moves as it would from the keyboard.
            dlg->ControlWidget(IDC_PORT_LIST)->setFocus(Qt::TabFocusReason);
            ASSERT_FALSE(w->hasFocus());
            const QImage off = w->grab().toImage();
            w->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(w->hasFocus());
            const QImage on = w->grab().toImage();
            std::vector<QPoint> changed;
            for (int y = 0; y < on.height(); ++y)
                for (int x = 0; x < on.width(); ++x)
                    if (on.pixel(x, y) != off.pixel(x, y))
                        changed.emplace_back(x, y);
            // For 40 by 20 this asks for more than 60 pixels. A ring one pixel wide has 116, so it
            // passes, while a dot or a mark along one side does not.
            ASSERT_GT(changed.size(), static_cast<std::size_t>(on.width() + on.height()))
                << "a ring round the button, not a dot";
            EXPECT_GE(Contrast(Commonest(off, changed), Commonest(on, changed)), 3.0);
        }
    }
}

// The traffic window's Pause, a checkable button too: paused must show at a glance.
TEST_F(Glance, ThePausedTrafficWindowShowsItInALightAndADarkPalette) {
    // Comes first, as m_pTrafficWindow is used from the next line on.
    dlg->ShowTraffic();
    QWidget* window = dlg->m_pTrafficWindow->Widget();
    QPushButton* pause = nullptr;
    // The button is found by its caption, so a change of that text ends the test at the assertion
    // below.
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->text() == "Pause")
            pause = b;
    ASSERT_NE(pause, nullptr);
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"light", window->palette()}, {"dark", DarkPalette()}};
    for (const auto& pal : palettes) {
        SCOPED_TRACE(pal.name);
        window->setPalette(pal.palette);
        dlg->m_pTrafficWindow->SetPaused(false);
        const QImage off = pause->grab().toImage();
        dlg->m_pTrafficWindow->SetPaused(true);
        const QImage on = pause->grab().toImage();
        // The caption is the same in both states, so the look of the button has to carry the
        // difference.
        EXPECT_EQ(pause->text(), "Pause");
        std::vector<QPoint> changed;
        for (int y = 0; y < on.height(); ++y)
            for (int x = 0; x < on.width(); ++x)
                if (on.pixel(x, y) != off.pixel(x, y))
                    changed.emplace_back(x, y);
        ASSERT_GT(changed.size(), static_cast<std::size_t>(on.width() * on.height() / 4));
        EXPECT_GE(Contrast(Commonest(off, changed), Commonest(on, changed)), 3.0);
    }
}

// Text must read at 4.5:1 on what it is drawn over: the progress bar's label over the filled and
// the empty part, a selected row in the windows' lists. Measured in pixels: the label's colour is
// its pixel that differs most from the bar drawn without it, held against every pixel of the bar
// under the label; a row's text, its pixel that differs most from the row's fill.
TEST_F(Glance, TheBarsLabelAndASelectedRowReadAt4point5InBothPalettes) {
    dlg->Window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg->Window()));
    // Gives the presets window a row to select.
    SaveLecture();
    dlg->ShowPresets();
    dlg->m_pPresetsWindow->Select("Lecture");
    Connected();
    Click(IDC_IN1); // a line in the traffic window to select
    dlg->ShowTraffic();
    dlg->m_traffic.Publish();
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"light", dlg->Window()->palette()}, {"dark", DarkPalette()}};
    CProgressCtrl bar = dlg->Progress(IDC_PROGRESS);
    QWidget* barWidget = dlg->ControlWidget(IDC_PROGRESS);
    for (const auto& pal : palettes) {
        SCOPED_TRACE(pal.name);
        dlg->Window()->setPalette(pal.palette);
        bar.SetRange32(0, 100);
        bar.SetPos(50); // the first change shows at once, and the label left with the last round
        // The bar without its label, at the same position: the reference for finding the label's
        // pixels and for the colours that lie under them.
        const QImage plain = barWidget->grab().toImage();
        bar.SetText("block 5 of 10");
        QImage labelled;
        // The label may be painted later than it is set, so the bar is grabbed again until it
        // looks different.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            labelled = barWidget->grab().toImage();
            return labelled != plain;
        })) << "the label is drawn";
        const int w = plain.width();
        // At position 50 the fill ends in the middle. The parts stop at 45 percent and start again
        // at 55, so neither includes the edge: a bar 200 wide is measured over 0 to 89 and 110 to
        // 199.
        for (const QRect part : {QRect(0, 0, w * 45 / 100, plain.height()),
                                 QRect(w * 55 / 100, 0, w - w * 55 / 100, plain.height())}) {
            SCOPED_TRACE(part.x() == 0 ? "over the filled part" : "over the empty part");
            QRect text;
            QColor ink;
            double best = 0;
            for (int y = part.top(); y <= part.bottom(); ++y)
                for (int x = part.left(); x <= part.right(); ++x)
                    if (labelled.pixel(x, y) != plain.pixel(x, y)) {
                        // Grows to the smallest rectangle round the label's pixels in this part.
                        text |= QRect(x, y, 1, 1);
                        // Smoothed edges are blends of text and bar, so the pixel that differs
                        // most from the bar under it is taken as the true text colour.
                        const double c = Contrast(labelled.pixel(x, y), plain.pixel(x, y));
                        if (c > best)
                            best = c, ink = QColor(labelled.pixel(x, y));
                    }
            // A label that misses this part would leave `ink` unset and the measurement without
            // meaning.
            ASSERT_FALSE(text.isEmpty()) << "part of the label lies here";
            // Starts at the highest ratio there can be, so the first pixel already lowers it or
            // leaves it equal.
            double worst = 21;
            // The ink is held against the plain bar over the whole rectangle, so a shaded fill has
            // to pass at its least favourable pixel.
            for (int y = text.top(); y <= text.bottom(); ++y)
                for (int x = text.left(); x <= text.right(); ++x)
                    worst = std::min(worst, Contrast(ink, plain.pixel(x, y)));
            EXPECT_GE(worst, 4.5);
        }
        bar.SetText(QString());
        // The next round takes its own plain picture, which must not still carry this label.
        ASSERT_TRUE(QTest::qWaitFor([&] { return barWidget->grab().toImage() == plain; }));

        for (QWidget* window : {dlg->m_pPresetsWindow->Widget(), dlg->m_pTrafficWindow->Widget()}) {
            SCOPED_TRACE(window->windowTitle().toStdString());
            window->setPalette(pal.palette);
            auto* view = window->findChild<QListView*>();
            ASSERT_NE(view, nullptr);
            // Current and selected are separate states in a Qt view, so the first row is given
            // both explicitly.
            view->setCurrentIndex(view->model()->index(0, 0));
            view->selectionModel()->select(view->model()->index(0, 0),
                                           QItemSelectionModel::ClearAndSelect);
            const QRect row = view->visualRect(view->model()->index(0, 0));
            // An empty rectangle would mean that the row is missing or not laid out, and there
            // would be nothing to grab.
            ASSERT_FALSE(row.isEmpty());
            // visualRect is in the viewport's coordinates, so the viewport is grabbed and not the
            // view.
            const QImage img = view->viewport()->grab(row).toImage();
            std::vector<QPoint> all;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    all.emplace_back(x, y);
            // The background covers more of a row than its letters do, so its commonest colour is
            // the fill.
            const QColor fill = Commonest(img, all);
            double best = 0;
            for (const QPoint& p : all)
                best = std::max(best, Contrast(fill, img.pixel(p)));
            EXPECT_GE(best, 4.5);
        }
    }
}

// The focus mark is plain on every control that takes it: the pixels the focus changes in and
// round the control, a ring of more than one pixel all round, at 3:1 or more against what was
// there; buttons checked and not, lists, the check box, the read-only edit and the other
// windows' lists, in both palettes.
TEST_F(Glance, TheFocusMarkIsPlainOnEveryControlInBothPalettes) {
    Connected();
    // Makes traffic for the list of the traffic window, which is one of the controls tested.
    Click(IDC_IN1);
    dlg->ShowTraffic();
    dlg->m_traffic.Publish();
    SaveLecture();
    dlg->ShowPresets();
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"light", dlg->Window()->palette()}, {"dark", DarkPalette()}};
    dlg->Button(IDC_MODE1).SetCheck(BST_CHECKED);
    dlg->Button(IDC_PIP2).SetCheck(BST_CHECKED);
    // The controls belong to several windows, so the loop looks up each one's own window before it
    // sets a palette or activates anything.
    std::vector<QWidget*> controls;
    for (int id : {IDC_PORT_LIST, IDC_RES_LIST, IDC_PIP_SIZE, IDC_BORDER, IDC_MODE1, IDC_PIP2,
                   IDC_IN1, IDC_CONNECT, IDC_FILE_PATH})
        controls.push_back(dlg->ControlWidget(id));
    controls.push_back(dlg->m_pPresetsWindow->Widget()->findChild<QListView*>());
    controls.push_back(dlg->m_pTrafficWindow->Widget()->findChild<QListView*>());
    dlg->ShowSwitcher();
    QWidget* switcher = dlg->m_pSwitcherWindow->Widget();
    controls.push_back(switcher->findChild<QTableWidget*>());
    controls.push_back(switcher->findChild<QWidget*>("input 3"));
    controls.push_back(switcher->findChild<QSpinBox*>("contrast"));
    for (const auto& pal : palettes) {
        for (QWidget* w : controls) {
            SCOPED_TRACE(testing::Message() << pal.name << " " << w->metaObject()->className()
                                            << " " << w->property("controlId").toInt());
            ASSERT_NE(w, nullptr);
            QWidget* window = w->window();
            window->setPalette(pal.palette);
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window));
            // The focus has to rest elsewhere for the first picture. A visible, enabled neighbour
            // with the same parent is chosen, the first one found, so that window and parent stay
            // the same.
            QWidget* other = nullptr;
            for (QWidget* c : window->findChildren<QWidget*>())
                if (c != w && c->focusPolicy() != Qt::NoFocus && c->isVisible() && !other &&
                    c->isEnabled() && c->parentWidget() == w->parentWidget())
                    other = c;
            ASSERT_NE(other, nullptr);
            other->setFocus(Qt::TabFocusReason);
            // Lets pending events, repaints among them, run before the picture is taken.
            QTest::qWait(0);
            // Four pixels are added on each side, because a mark may be drawn round the control
            // instead of in it: 40 by 20 at (10, 10) becomes 48 by 28 at (6, 6).
            const QRect around =
                QRect(w->mapTo(window, QPoint(0, 0)), w->size()).adjusted(-4, -4, 4, 4);
            // The window is grabbed, not the control, whose own picture would end at its edge.
            const QImage off = window->grab(around).toImage();
            w->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(w->hasFocus());
            QTest::qWait(0);
            const QImage on = window->grab(around).toImage();
            std::vector<QPoint> changed;
            for (int y = 0; y < on.height(); ++y)
                for (int x = 0; x < on.width(); ++x)
                    if (on.pixel(x, y) != off.pixel(x, y))
                        changed.emplace_back(x, y);
            // For 40 by 20 the limit is 180. A ring one pixel wide at the edge has 116 pixels and
            // fails; two pixels wide, it has 224 and passes.
            ASSERT_GT(changed.size(), static_cast<std::size_t>(3 * (w->width() + w->height())))
                << "a ring wider than a line";
            EXPECT_GE(Contrast(Commonest(off, changed), Commonest(on, changed)), 3.0);
        }
    }
}

// ---- What assistive technology reads ---------------------------------------------------------

class Reading : public DlgFixture {
protected:
    // Looked up by widget on each call; Qt keeps ownership of the interface, so callers do not
    // delete it.
    QAccessibleInterface* Iface(int id) {
        return QAccessible::queryAccessibleInterface(dlg->ControlWidget(id));
    }
    QString Name(int id) { return Iface(id)->text(QAccessible::Name); }
    // Compares the related object itself with the label's widget, so another label with the same
    // text does not count.
    bool LabelledBy(int id, int label) {
        for (const auto& [other, relation] : Iface(id)->relations(QAccessible::Label))
            if (other->object() == dlg->ControlWidget(label))
                return true;
        return false;
    }
};

TEST_F(Reading, ListsAndEditsAreNamedByTheirLabelsAndTheSetButtonsSayWhatTheySet) {
    // A label of 0 marks controls whose name does not come from a label on screen; for these only
    // the name is checked.
    const struct {
        int id;
        int label; // 0: none
        const char* name;
    } cases[] = {
        {IDC_PORT_LIST, IDC_PORT_LABEL, "Port"},
        {IDC_RES_LIST, IDC_RES_LABEL, "Resolution"},
        {IDC_PIP_SIZE, IDC_SIZE_LABEL, "Size"},
        {IDC_FILE_PATH, IDC_FILE_LABEL, "Open BIN File"},
        {IDC_RES_SET, 0, "Set resolution"},
        {IDC_PIP_SIZE_SET, 0, "Set picture-in-picture size"},
        {IDC_PROGRESS, 0, "Upgrade progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Name(c.id), c.name);
        if (c.label == 0)
            continue;
        // The right name is not enough: the relation lets a screen reader find the label itself,
        // so both are required.
        EXPECT_TRUE(LabelledBy(c.id, c.label));
    }
    // "Set" appears twice on screen, so the spoken names tell the two buttons apart while the
    // captions stay short.
    EXPECT_EQ(dlg->GetDlgItemText(IDC_RES_SET), "Set") << "the caption on screen stays";
    EXPECT_EQ(dlg->GetDlgItemText(IDC_PIP_SIZE_SET), "Set");
}

// Every control says what it does, those without a caption and those whose caption is a code;
// the captions on screen stay the template's.
TEST_F(Reading, SlidersValuesOsdButtonsAndTracePanesSayWhatTheyAre) {
    const struct {
        int id;
        const char* name;
        int label; // 0: none
    } cases[] = {
        {IDC_CONTRAST, "Contrast", IDC_CONTRAST_LABEL},
        {IDC_BRIGHTNESS, "Brightness", IDC_BRIGHTNESS_LABEL},
        {IDC_COLOR, "Color", IDC_COLOR_LABEL},
        {IDC_SHARPNESS, "Sharpness", IDC_SHARPNESS_LABEL},
        {IDC_CONTRAST_VAL, "Contrast value", 0},
        {IDC_BRIGHTNESS_VAL, "Brightness value", 0},
        {IDC_COLOR_VAL, "Color value", 0},
        {IDC_SHARPNESS_VAL, "Sharpness value", 0},
        {IDC_OSD_ON, "On-screen display on", 0},
        {IDC_OSD_OFF, "On-screen display off", 0},
        {IDC_TX_TRACE, "Frames sent", 0},
        {IDC_RX_TRACE, "Frames received", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Name(c.id), c.name);
        if (c.label == 0)
            continue;
        EXPECT_TRUE(LabelledBy(c.id, c.label));
    }
    // The caption begins with two blanks, which the accessible name must not repeat.
    EXPECT_EQ(dlg->GetDlgItemText(IDC_OSD_ON), "  OSD_ON") << "the caption on screen stays";
    EXPECT_EQ(dlg->GetDlgItemText(IDC_OSD_OFF), "  OSD_OFF");
    // Nothing that takes input is left unnamed, nor named with blanks around.
    for (const SControlDef& def : dlg->Template().controls) {
        // An id of -1 does not single out one control, and static texts and group boxes take no
        // input, so all of these are passed over.
        if (def.nId == -1 || def.kind == EControlKind::StaticText ||
            def.kind == EControlKind::GroupBox)
            continue;
        SCOPED_TRACE(def.nId);
        const QString name = Name(def.nId);
        EXPECT_FALSE(name.isEmpty());
        // A name copied straight from a caption such as "  OSD_ON" would fail here.
        EXPECT_EQ(name, name.trimmed());
    }
}

TEST_F(Reading, TheLampSaysTheConnectionStateAndTheBarItsValue) {
    // The lamp is only an icon, so its name has to follow the icon in both directions: the test
    // goes from disconnected to connected and back.
    EXPECT_EQ(Name(IDC_LAMP), "Disconnected");
    dlg->Static(IDC_LAMP).SetIcon(dlg->m_hIconConnected); // as Connect does
    EXPECT_EQ(Name(IDC_LAMP), "Connected");
    dlg->Static(IDC_LAMP).SetIcon(dlg->m_hIconDisconnected);
    EXPECT_EQ(Name(IDC_LAMP), "Disconnected");

    // The range is set first, so that 2048 lies inside it.
    dlg->Progress(IDC_PROGRESS).SetRange32(0, 3000);
    dlg->Progress(IDC_PROGRESS).SetPos(2048);
    QAccessibleValueInterface* value = Iface(IDC_PROGRESS)->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 2048);
    // The maximum is read along with the value, as 2048 tells a listener little without the 3000.
    EXPECT_EQ(value->maximumValue().toInt(), 3000);
}

TEST_F(Reading, EveryPictureButtonsToolTipIsItsName) {
    int n = 0;
    for (const SControlDef& def : dlg->Template().controls) {
        if (def.kind != EControlKind::IconCheck)
            continue;
        SCOPED_TRACE(def.nId);
        ++n;
        EXPECT_FALSE(Name(def.nId).isEmpty());
        EXPECT_EQ(dlg->ControlWidget(def.nId)->toolTip(), Name(def.nId));
    }
    // The exact count shows that the loop really met the picture buttons. Adding one to the
    // template means changing this number.
    EXPECT_EQ(n, 12);
}

// The template puts some controls past the client area: they work, but nobody sees them, and
// assistive technology must not offer them as showing. The rest shows as before, and a hidden
// control keeps what Qt reads of it (a slider's value, a pane's text).
TEST_F(Reading, ControlsOutsideTheClientAreaAreNotShowing) {
    int nOutside = 0;
    for (const SControlDef& def : dlg->Template().controls) {
        if (def.nId == -1)
            continue;
        SCOPED_TRACE(testing::Message() << def.nId);
        // A control counts as outside when its left or top edge is at or past the limit; one that
        // begins inside, at x 417 and y 304 for instance, counts as showing.
        const bool bOutside = def.x >= 418 || def.y >= 305;
        nOutside += bOutside;
        const QAccessible::State s = Iface(def.nId)->state();
        // The two flags are checked in both directions: set for each control outside, clear for
        // each one inside.
        EXPECT_EQ(static_cast<bool>(s.offscreen), bOutside);
        EXPECT_EQ(static_cast<bool>(s.invisible), bOutside);
        // Nobody can see them, so nothing may offer to put the focus there.
        if (bOutside) {
            EXPECT_FALSE(s.focusable);
            // Some controls may offer no action interface, and then there is no focus action to
            // look for.
            if (QAccessibleActionInterface* a = Iface(def.nId)->actionInterface()) {
                EXPECT_FALSE(
                    a->actionNames().contains(QAccessibleActionInterface::setFocusAction()));
            }
        }
    }
    // Fixes how many controls lie outside, so that moving one across the limit is noticed even if
    // its flags follow correctly.
    EXPECT_EQ(nOutside, 24);
    EXPECT_TRUE(Iface(IDC_CONNECT)->state().focusable) << "what shows keeps its focus";

    // From here on, hidden controls are shown to keep working: a value set through the dialog can
    // be read through the accessible interface.
    dlg->Slider(IDC_CONTRAST).SetPos(42);
    QAccessibleInterface* slider = Iface(IDC_CONTRAST);
    EXPECT_EQ(slider->role(), QAccessible::Slider);
    ASSERT_NE(slider->valueInterface(), nullptr);
    EXPECT_EQ(slider->valueInterface()->currentValue().toInt(), 42);
    dlg->Edit(IDC_TX_TRACE).ReplaceSel("A5 5B");
    QAccessibleInterface* pane = Iface(IDC_TX_TRACE);
    ASSERT_NE(pane->textInterface(), nullptr);
    EXPECT_TRUE(
        pane->textInterface()->text(0, pane->textInterface()->characterCount()).contains("A5 5B"));
}

// A screen reader names a list by its label and reads the entry shown as its value.
TEST_F(Reading, ListsSayTheirLabelAsNameAndTheEntryShownAsValue) {
    // Puts a known port at index 0, so the test does not depend on the ports of the machine it
    // runs on.
    dlg->Combo(IDC_PORT_LIST).InsertString(0, "COM200");
    const struct {
        int id;
        const char* name;
        int sel;
        const char* value;
    } cases[] = {
        {IDC_PORT_LIST, "Port", 0, "COM200"},
        {IDC_RES_LIST, "Resolution", 0, "1080p"},
        {IDC_PIP_SIZE, "Size", 2, "Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked before the selection, to show that the value comes from the chosen entry and is
        // not the label repeated.
        EXPECT_EQ(Iface(c.id)->text(QAccessible::Value), "") << "nothing selected";
        // The index counts from 0, so 2 picks the third size, "Large".
        dlg->Combo(c.id).SetCurSel(c.sel);
        // The name must still be the label once an entry is selected.
        EXPECT_EQ(Name(c.id), c.name);
        EXPECT_EQ(Iface(c.id)->text(QAccessible::Value), c.value);
        EXPECT_EQ(Iface(c.id)->role(), QAccessible::ComboBox);
    }
}

TEST_F(Reading, TheMainWindowIsADialog) {
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(dlg->Window());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->role(), QAccessible::Dialog);
    EXPECT_EQ(window->text(QAccessible::Name), "Velmora Ver1.15");
}

// The whole tree a screen reader walks, the parts of controls included (a pane's scroll bars):
// whatever lies wholly outside the client area does not report showing; what lies inside does.
TEST_F(Reading, NothingOutsideTheWindowReportsShowing) {
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(dlg->Window());
    // Accessible rectangles are in screen coordinates, so this one can be compared with that of a
    // part at any depth.
    const QRect client = window->rect();
    int nOutside = 0, nInsideShowing = 0;
    // A std::function, because the lambda has to call itself by name.
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* i, int depth) {
        for (int n = 0; n < i->childCount(); ++n) {
            QAccessibleInterface* c = i->child(n);
            if (!c)
                continue;
            const QRect r = c->rect();
            // Null for parts that are not objects of their own; the trace then falls back on their
            // accessible name.
            const QObject* o = c->object();
            SCOPED_TRACE(
                testing::Message()
                << (o ? o->metaObject()->className() : "item") << " "
                << (o ? o->objectName().toStdString() : c->text(QAccessible::Name).toStdString())
                << " at " << r.x() << "," << r.y() << " depth " << depth);
            // A part that overlaps the client area even slightly is not outside, and one with an
            // empty rectangle is counted on neither side.
            if (!r.isEmpty() && !r.intersects(client)) {
                ++nOutside;
                EXPECT_TRUE(c->state().invisible);
                EXPECT_TRUE(c->state().offscreen);
            } else if (!r.isEmpty() && !c->state().invisible) {
                ++nInsideShowing;
            }
            // The walk goes on below hidden controls too, as their parts must report themselves
            // hidden as well.
            walk(c, depth + 1);
        }
    };
    walk(window, 1);
    // The 24 controls outside are themselves in the tree, so a higher count proves that some of
    // their parts were reached.
    EXPECT_GT(nOutside, 24) << "the controls outside and their parts";
    // Guards against the opposite mistake, a window in which everything reports itself hidden.
    EXPECT_GT(nInsideShowing, 20);
}
