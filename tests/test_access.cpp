// Keyboard and assistive technology on the real window: Tab leaves the trace panes, arrow keys
// walk the picture buttons of their group without sending, and every accessible action of a
// button does what a mouse click does.
#include "tests/support/DlgFixture.h"

#include "platform/DialogTemplate.h"
#include "protocol/ProtocolState.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QPlainTextEdit>
#include <QTest>
#include <QWidget>

#include <functional>
#include <ostream>
#include <tuple>

namespace {

// Adds to the fixture what the tests below share: a way to start over with a new window inside one
// test, the control id that has the focus, and a record of the messages routed to handlers. That
// record fills only after Renew, which installs the observer.
class KeyAccess : public DlgFixture {
protected:
    // Takes the window down and sets it up again by hand, so each case of a table starts from the
    // same state. The observer belongs to the dialog and is set anew each time; `routed` is
    // emptied last and so begins with the first message after Renew.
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

    QWidget* Focus() const { return dlg->Window()->focusWidget(); }
    // Gives 0 both when nothing has the focus and when the focused widget has no "controlId"
    // property.
    int FocusId() const {
        QWidget* w = Focus();
        return w ? w->property("controlId").toInt() : 0;
    }

    std::vector<std::tuple<UINT, UINT, int>> routed;
};

// ---- Tab in the trace panes -------------------------------------------------------------------

TEST_F(KeyAccess, TabAndShiftTabLeaveTheTracePanesInTemplateOrder) {
    // Shift+Tab can reach a widget as Key_Backtab or as Key_Tab with the Shift modifier; the last
    // two rows cover one form each.
    const struct {
        int from;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int to;
    } cases[] = {
        {IDC_TX_TRACE, Qt::Key_Tab, Qt::NoModifier, IDC_RX_TRACE},
        {IDC_RX_TRACE, Qt::Key_Tab, Qt::NoModifier, IDC_BORDER},
        {IDC_RX_TRACE, Qt::Key_Backtab, Qt::ShiftModifier, IDC_TX_TRACE},
        {IDC_TX_TRACE, Qt::Key_Tab, Qt::ShiftModifier, IDC_RESET},
    };
    Connected();
    Click(IDC_IN2); // a line in the transmit pane
    FeedReply({2, 3, 0, 0, 1, 0, 0, 0, 2, 0});
    const QString tx = dlg->GetDlgItemText(IDC_TX_TRACE);
    const QString rx = dlg->GetDlgItemText(IDC_RX_TRACE);
    // Both panes need text here, or the comparison at the end would hold for two empty strings.
    ASSERT_FALSE(tx.isEmpty());
    ASSERT_FALSE(rx.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " key " << c.key << " to " << c.to);
        dlg->ControlWidget(c.from)->setFocus();
        // Checks the starting point, so that a pane which refused the focus is not mistaken for a
        // wrong Tab step.
        ASSERT_EQ(FocusId(), c.from);
        QTest::keyClick(Focus(), c.key, c.mods);
        EXPECT_EQ(FocusId(), c.to);
    }
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TX_TRACE), tx) << "no tab character typed";
    EXPECT_EQ(dlg->GetDlgItemText(IDC_RX_TRACE), rx);
}

// ---- Arrow keys in the MODE and PIP MODE groups -------------------------------------------------

TEST_F(KeyAccess, ArrowsWalkThePictureButtonsOfTheirGroupRoundAndSendNothing) {
    Connected();
    // One button of each group is checked beforehand, so the end of the test can tell whether an
    // arrow key moved a check mark along with the focus.
    dlg->Button(IDC_MODE1).SetCheck(BST_CHECKED);
    dlg->Button(IDC_PIP2).SetCheck(BST_CHECKED);
    const int pips[] = {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4};
    // Enables exactly the positions listed and disables the others, whatever the state was before.
    const auto enablePips = [&](std::initializer_list<int> on) {
        for (int id : pips)
            dlg->Button(id).EnableWindow(std::find(on.begin(), on.end(), id) != on.end());
    };
    // The rows run in order on one window, and a setup stays in force for the rows after it that
    // have none. The step from position 3 to 1, for example, relies on 2 and 4 still being
    // disabled by the row before.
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
             // With only 1 and 3 enabled, Right from 1 has to pass over 2.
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
        ASSERT_EQ(FocusId(), c.from);
        QTest::keyClick(Focus(), c.key);
        EXPECT_EQ(FocusId(), c.to);
    }
    EXPECT_TRUE(sent.empty()) << "an arrow key moves the focus only";
    EXPECT_TRUE(boxes->shown.empty());
    // Only mode 1 and position 2 may be checked, as at the start, although position 2 was disabled
    // on the way.
    for (int id : {IDC_MODE1, IDC_MODE2, IDC_MODE3, IDC_MODE4, IDC_MODE5})
        EXPECT_EQ(dlg->Button(id).GetCheck(), id == IDC_MODE1 ? BST_CHECKED : BST_UNCHECKED) << id;
    for (int id : pips)
        EXPECT_EQ(dlg->Button(id).GetCheck(), id == IDC_PIP2 ? BST_CHECKED : BST_UNCHECKED) << id;
}

// ---- Accessible actions -----------------------------------------------------------------------

// What one press left behind: frames, handlers reached, boxes, every check state, timers.
struct SOutcome {
    std::vector<Bytes> sent;
    std::vector<std::tuple<UINT, UINT, int>> routed;
    std::vector<QString> boxes;
    std::vector<std::pair<int, int>> checks;
    std::vector<UINT_PTR> timers;
    // Vectors compare element by element, so the order of frames and messages counts as well as
    // their content.
    bool operator==(const SOutcome&) const = default;
};

// GoogleTest finds this by the argument's namespace and uses it in failure messages. It prints
// counts and the checked ids only, so two unequal outcomes can read alike.
void PrintTo(const SOutcome& o, std::ostream* os) {
    *os << o.sent.size() << " frames, " << o.routed.size() << " routed, " << o.boxes.size()
        << " boxes, checks on:";
    for (const auto& [id, check] : o.checks)
        if (check)
            *os << ' ' << id;
}

class AccessibleActions : public KeyAccess {
protected:
    SOutcome Outcome() const {
        // The initialisers follow the order of the members; the two empty ones, boxes and checks,
        // are filled below.
        SOutcome o{sent, routed, {}, {}, timers->Running()};
        for (const SShownBox& b : boxes->shown)
            o.boxes.push_back(b.text);
        // Going through the template gives the same order of ids in each run, which the comparison
        // of two outcomes needs.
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
    // Each case runs twice from the same preparation, once with the mouse and once through the
    // accessible action, and the two outcomes must be equal.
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
             // g_bOsdOn lives outside the window, so it is set together with the button to give
             // both runs the same start.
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
        const SOutcome clicked = Outcome();
        // The fields stand in the order the observer stores them: message, code, id.
        const std::tuple<UINT, UINT, int> handled{WM_COMMAND, BN_CLICKED, c.id};
        // An enabled button must reach its handler exactly once; a disabled one must not reach it
        // at all.
        EXPECT_EQ(std::count(clicked.routed.begin(), clicked.routed.end(), handled),
                  c.bHandled ? 1 : 0);

        Renew();
        Connected();
        if (c.prepare)
            c.prepare(*dlg);
        // Asked for again in each case, since Renew has replaced the control's widget.
        QAccessibleInterface* iface =
            QAccessible::queryAccessibleInterface(dlg->ControlWidget(c.id));
        ASSERT_NE(iface, nullptr);
        QAccessibleActionInterface* actions = iface->actionInterface();
        ASSERT_NE(actions, nullptr);
        // What is listed and what is honoured are separate checks: the action is carried out below
        // even where it is not in the list.
        EXPECT_EQ(actions->actionNames().contains(c.action), c.bListed);
        actions->doAction(c.action);
        // For the disabled position this means that the action leaves just as little behind as the
        // click did.
        EXPECT_EQ(Outcome(), clicked);
    }
}

TEST_F(AccessibleActions, ToggleOnIn2SendsTheInputCommandAndLeavesBothInputsAsTheyWere) {
    Renew();
    Connected();
    QAccessibleInterface* iface =
        QAccessible::queryAccessibleInterface(dlg->ControlWidget(IDC_IN2));
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::CheckBox);
    iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Command({2, 3, 2, 0, 1, 0, 0, 0, 2, 0}));
    // Neither input may change at the request alone, so the window does not show a state the
    // switcher has not confirmed.
    EXPECT_EQ(dlg->Button(IDC_IN1).GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(dlg->Button(IDC_IN2).GetCheck(), BST_UNCHECKED);
    EXPECT_FALSE(iface->state().checked);
    // The switcher's acknowledgement is what turns it on.
    FeedReply({2, 3, 0, 0, 1, 0, 0, 0, 2, 0});
    EXPECT_EQ(dlg->Button(IDC_IN2).GetCheck(), BST_CHECKED);
    // The interface obtained before the reply is still used, so its state must follow the control.
    EXPECT_TRUE(iface->state().checked);
}

} // namespace
