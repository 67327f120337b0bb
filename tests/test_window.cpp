// The main window as the operator and the switcher code see it: every control of the template in
// its place, every notification reaching its handler, the start-up state, the About box and the
// two trace panes.
#include "tests/support/DlgFixture.h"

#include "app/AboutDlg.h"
#include "app/TraceState.h"
#include "platform/TrafficWindow.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

namespace {

using K = EControlKind;

// The main window's controls, written down apart from res/ so that the template is checked
// against them, in template order.
struct SExpectedControl {
    // Rows marked -1 cannot be looked up by number, so the window test finds them by their title
    // instead. They must therefore be group boxes, and their titles must differ from those of the
    // other group boxes.
    int id; // -1: no ID
    K kind;
    // UTF-8 text. It is compared through Text(), so an empty string here also matches a null
    // pointer in the template.
    const char* text;
    // Position and size in dialog units, not pixels. The window test converts them with
    // DluToPixels before comparing them with the real widget.
    int x, y, cx, cy;
    bool outside; // placed beyond the 418 x 305 client area
    // The list's entries in list order. An empty vector means that the list must hold nothing when
    // the window opens, as with the port list 1000.
    std::vector<const char*> entries;
};

// The order of the rows matters: the template test compares row i with control i, so moving a
// control in the template means moving its row here. The numbers are not ascending; 1043, for
// instance, stands between 1004 and 1005.
const std::vector<SExpectedControl> kControls = {
    {1000, K::DropDownList, "", 21, 38, 57, 51, false, {}},
    {1001, K::StaticText, "Port", 21, 23, 14, 8, false, {}},
    {1002, K::PushButton, "Connect", 117, 37, 50, 14, false, {}},
    {1003, K::StaticIcon, "", 133, 15, 20, 20, false, {}},
    {1004, K::GroupBox, "COM", 7, 7, 190, 51, false, {}},
    {1043, K::GroupBox, "OUTPUT", 7, 66, 190, 62, false, {}},
    {1005, K::PushLikeCheck, "IN1", 63, 103, 29, 15, false, {}},
    {1006, K::PushLikeCheck, "IN2", 118, 103, 29, 15, false, {}},
    {1007, K::PushLikeCheck, "IN3", 232, 360, 29, 15, true, {}},
    {1008, K::PushLikeCheck, "IN4", 269, 362, 29, 15, true, {}},
    {1009, K::IconCheck, "", 302, 362, 29, 15, true, {}},
    {1012, K::IconCheck, "", 335, 362, 29, 15, true, {}},
    {1013, K::Trackbar, "", 52, 326, 100, 15, true, {}},
    {1044, K::GroupBox, "IMAGE REGULATE", 7, 310, 190, 110, true, {}},
    {1014, K::EditReadOnly, "", 166, 326, 28, 14, true, {}},
    {1015, K::Trackbar, "", 52, 349, 100, 15, true, {}},
    {1016, K::EditReadOnly, "", 167, 349, 28, 14, true, {}},
    {1017, K::StaticText, "Contrast", 14, 326, 37, 8, true, {}},
    {1018, K::StaticText, "Brightness", 14, 349, 37, 8, true, {}},
    {1020, K::StaticText, "Sharpness", 14, 398, 37, 8, true, {}},
    {1019, K::StaticText, "Color", 14, 375, 37, 8, true, {}},
    {1021, K::Trackbar, "", 52, 375, 100, 15, true, {}},
    {1022, K::Trackbar, "", 52, 398, 100, 15, true, {}},
    {1023, K::EditReadOnly, "", 167, 375, 28, 14, true, {}},
    {1024, K::EditReadOnly, "", 167, 398, 28, 14, true, {}},
    {1027, K::IconCheck, "", 367, 359, 29, 15, true, {}},
    {1028, K::StaticText, "Resolution", 21, 81, 34, 9, false, {}},
    {1029,
     K::DropDownList,
     "",
     63,
     79,
     70,
     72,
     false,
     {"1080p", "720p", "1080i", "1024X768", "1360X768"}},
    {1010, K::PushButton, "Set", 147, 78, 29, 15, false, {}},
    {1031, K::GroupBox, "Upgrade", 206, 138, 198, 81, false, {}},
    {1046, K::StaticText, "Open BIN File", 215, 162, 43, 13, false, {}},
    {1032, K::EditReadOnly, "", 265, 162, 91, 14, false, {}},
    {1033, K::PushButton, "Open", 362, 162, 33, 14, false, {}},
    {1034, K::Progress, "", 265, 189, 91, 14, false, {}},
    {1035, K::PushButton, "Upgrade", 362, 189, 33, 14, false, {}},
    {1036, K::PushButton, "Reset", 352, 96, 43, 14, false, {}},
    {1037, K::GroupBox, "OSD", 207, 311, 198, 51, true, {}},
    {1038, K::AutoRadio, "  OSD_ON", 227, 320, 48, 10, true, {}},
    {1039, K::AutoRadio, "  OSD_OFF", 295, 322, 50, 10, true, {}},
    {1045, K::GroupBox, "RESET", 207, 66, 198, 62, false, {}},
    {1047, K::StaticText, "Restore The Factory Settings", 215, 96, 98, 14, false, {}},
    {1048, K::StaticText, "", 7, 277, 190, 11, false, {}},
    {1041, K::EditMultiline, "", 430, 158, 179, 132, true, {}},
    {1042, K::EditMultiline, "", 430, 15, 179, 132, true, {}},
    {-1, K::GroupBox, "BORDER", 206, 7, 198, 51, false, {}},
    {1049, K::AutoCheck, "Show Border", 304, 32, 57, 10, false, {}},
    {-1, K::GroupBox, "MODE", 7, 138, 190, 40, false, {}},
    {-1, K::GroupBox, "PIP MODE", 7, 189, 190, 72, false, {}},
    {1050, K::StaticText, "Position", 16, 209, 25, 8, false, {}},
    {1051, K::StaticText, "Size", 18, 242, 13, 8, false, {}},
    {1011, K::IconCheck, "", 24, 150, 29, 25, false, {}},
    {1025, K::IconCheck, "", 66, 150, 29, 25, false, {}},
    {1026, K::IconCheck, "", 108, 150, 29, 25, false, {}},
    {1030, K::IconCheck, "", 150, 150, 29, 25, false, {}},
    {1040, K::IconCheck, "", 46, 201, 29, 25, false, {}},
    {1052, K::IconCheck, "", 81, 201, 29, 25, false, {}},
    {1053, K::IconCheck, "", 116, 201, 29, 25, false, {}},
    {1054, K::IconCheck, "", 151, 201, 29, 25, false, {}},
    {1055, K::DropDownList, "", 46, 238, 53, 72, false, {"Small", "Medium", "Large"}},
    {1056, K::PushButton, "Set", 116, 236, 29, 14, false, {}},
    {1057, K::IconCheck, "", 354, 319, 29, 25, true, {}},
};

// A null pointer gives a null QString, which Qt compares equal to an empty one. A control without
// text may thus be written as null on one side and "" on the other.
QString Text(const char* p) {
    return p ? QString::fromUtf8(p) : QString();
}

// Whether the widget is the kind of control the template asks for, as the operator meets it.
bool IsKind(QWidget* w, K kind) {
    // Null for a widget that is not a button. The cases below test for QPushButton first, and the
    // && stops there, so the pointer is not used when it is null.
    auto* button = qobject_cast<QAbstractButton*>(w);
    switch (kind) {
    case K::PushButton:
    case K::DefPushButton:
        return qobject_cast<QPushButton*>(w) && !button->isCheckable();
    // This kind and IconCheck are both checkable push buttons and differ only in their text. A
    // picture button that was given a caption would therefore fail as an IconCheck.
    case K::PushLikeCheck:
        return qobject_cast<QPushButton*>(w) && button->isCheckable() && !button->text().isEmpty();
    case K::IconCheck:
        return qobject_cast<QPushButton*>(w) && button->isCheckable() && button->text().isEmpty();
    case K::AutoCheck:
        return qobject_cast<QCheckBox*>(w) != nullptr;
    case K::AutoRadio:
        return qobject_cast<QRadioButton*>(w) != nullptr;
    case K::GroupBox:
        return qobject_cast<QGroupBox*>(w) != nullptr;
    // Both kinds of static control are plain labels, so this check cannot tell a text from an
    // icon. The lamp's icon is checked in the start-up tests.
    case K::StaticText:
    case K::StaticIcon:
        return qobject_cast<QLabel*>(w) != nullptr;
    case K::EditReadOnly:
        return qobject_cast<QLineEdit*>(w) && qobject_cast<QLineEdit*>(w)->isReadOnly();
    case K::EditMultiline:
        return qobject_cast<QPlainTextEdit*>(w) != nullptr;
    case K::DropDownList:
        return qobject_cast<QComboBox*>(w) && !qobject_cast<QComboBox*>(w)->isEditable();
    case K::Trackbar:
        return qobject_cast<QSlider*>(w) &&
               qobject_cast<QSlider*>(w)->orientation() == Qt::Horizontal;
    case K::Progress:
        return qobject_cast<QProgressBar*>(w) != nullptr;
    }
    // Reached by a kind that has no case above. Returning false makes a newly added kind fail the
    // window test until it gets a case here.
    return false;
}

// Finds a group box by its exact title, so "MODE" does not pick up "PIP MODE". The first match
// wins, which is enough because the titles looked up this way occur once in the table.
QGroupBox* UnnamedGroupBox(QWidget* window, const QString& title) {
    for (QGroupBox* g : window->findChildren<QGroupBox*>())
        if (g->title() == title)
            return g;
    return nullptr;
}

} // namespace

// ---- The template ------------------------------------------------------------------------------

TEST(MainTemplate, HoldsEveryControlInTemplateOrder) {
    const SDialogTemplate& tpl = MainDialogTemplate();
    EXPECT_EQ(tpl.nId, 102);
    EXPECT_STREQ(tpl.caption, "Velmora Ver1.15");
    EXPECT_EQ(tpl.cx, 418);
    EXPECT_EQ(tpl.cy, 305);
    EXPECT_TRUE(tpl.bSystemMenu);
    EXPECT_TRUE(tpl.bMinimizeBox);
    // An assertion that ends the test, because the loop indexes both lists with the same i and
    // would read past the end of a shorter template.
    ASSERT_EQ(tpl.controls.size(), kControls.size());
    for (std::size_t i = 0; i < kControls.size(); ++i) {
        const SExpectedControl& e = kControls[i];
        const SControlDef& d = tpl.controls[i];
        SCOPED_TRACE("row " + std::to_string(i) + " id " + std::to_string(e.id));
        EXPECT_EQ(d.nId, e.id);
        EXPECT_EQ(d.kind, e.kind);
        EXPECT_EQ(Text(d.text), Text(e.text));
        EXPECT_EQ(QRect(d.x, d.y, d.cx, d.cy), QRect(e.x, e.y, e.cx, e.cy));
        // Ends the test on a mismatch, since the inner loop reads d.entries with indexes taken
        // from the expected list.
        ASSERT_EQ(d.entries.size(), e.entries.size());
        for (std::size_t k = 0; k < e.entries.size(); ++k)
            EXPECT_STREQ(d.entries[k], e.entries[k]);
    }
}

using MainWindow = DlgFixture;

TEST_F(MainWindow, ClientAreaIsExactly418By305DialogUnitsAndFixed) {
    QWidget* window = dlg->Window();
    ASSERT_NE(window, nullptr);
    // The expected size comes from the dialog's own unit conversion, so the test holds whatever
    // pixel size the dialog font gives to a unit.
    const QSize client = dlg->DluToPixels(0, 0, 418, 305).size();
    EXPECT_EQ(window->size(), client);
    // Equal minimum and maximum sizes are what makes the window fixed: Qt then leaves the operator
    // no size to drag to.
    EXPECT_EQ(window->minimumSize(), client);
    EXPECT_EQ(window->maximumSize(), client);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velmora Ver1.15"));
}

TEST_F(MainWindow, EveryControlIsInItsPlaceWithItsKindAndText) {
    QWidget* window = dlg->Window();
    const QRect client(QPoint(0, 0), window->size());
    for (const SExpectedControl& e : kControls) {
        SCOPED_TRACE(std::to_string(e.id) + " " + (e.text ? e.text : ""));
        // Group boxes without an ID are found by title and the rest by number. A missing control
        // ends the whole test here, so the rows after it are not looked at in that run.
        QWidget* w = e.id == -1 ? UnnamedGroupBox(window, Text(e.text)) : dlg->ControlWidget(e.id);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(IsKind(w, e.kind)) << w->metaObject()->className();

        const QRect expected = dlg->DluToPixels(e.x, e.y, e.cx, e.cy);
        // The position is mapped to the window because a widget's own pos() is relative to its
        // parent, and a control may sit inside another widget. The expected rectangle is in window
        // coordinates too.
        const QRect actual(w->mapTo(window, QPoint(0, 0)), w->size());
        if (e.kind == K::DropDownList) {
            // The template's height of a drop-down list is that of its open list.
            EXPECT_EQ(actual.topLeft(), expected.topLeft());
            EXPECT_EQ(actual.width(), expected.width());
            EXPECT_LE(actual.height(), expected.height());
        } else {
            EXPECT_EQ(actual, expected);
        }

        // Text is read by control number, which the -1 rows lack. Their title has already been
        // checked, as it is how they were found.
        if (e.id != -1) {
            EXPECT_EQ(dlg->GetDlgItemText(e.id), Text(e.text));
        }
        EXPECT_TRUE(w->isEnabled());

        if (e.outside) {
            // Exists and works, but nothing of it reaches the screen.
            EXPECT_FALSE(actual.intersects(client));
            // The checks below ask for a control inside the client area that can be clicked, so
            // they would fail for these rows. The trackbar 1013, for instance, starts at y 326,
            // below the 305 units of the client area.
            continue;
        }
        EXPECT_TRUE(client.contains(actual));
        EXPECT_TRUE(w->isVisible());
        if (e.kind == K::GroupBox)
            continue;
        // Nothing (a group box in particular) lies over the control where it would be clicked.
        QWidget* hit = window->childAt(actual.center());
        // childAt returns the innermost widget at the point, so a part inside a compound control
        // counts as the control itself. With no child there the result is null, and the check
        // fails.
        EXPECT_TRUE(hit == w || w->isAncestorOf(hit))
            << "covered by " << (hit ? hit->metaObject()->className() : "nothing");
    }
}

TEST_F(MainWindow, ListsComeWithTheirEntriesAndNoSelection) {
    for (const SExpectedControl& e : kControls) {
        if (e.kind != K::DropDownList)
            continue;
        SCOPED_TRACE(e.id);
        const CComboBox list = dlg->Combo(e.id);
        ASSERT_EQ(list.GetCount(), static_cast<int>(e.entries.size()));
        for (std::size_t k = 0; k < e.entries.size(); ++k)
            EXPECT_EQ(list.GetLBText(static_cast<int>(k)), Text(e.entries[k]));
        // An index of -1 means no selection, so the operator or the code must choose an entry
        // before a "Set" button has a value to send. The Routing tests make that choice in
        // Prepare.
        EXPECT_EQ(list.GetCurSel(), -1);
    }
}

// ---- Routing -----------------------------------------------------------------------------------

namespace {

// Act turns the value into one stimulus. Click uses the row's id; Notify its message, code and id;
// Message its message and wParam; Bytes feeds a fixed reply and takes nothing from the row.
enum class EHow {
    Click,   // a real mouse click on the control's widget
    Notify,  // the control's notification as the platform raises it
    Message, // a window message
    Bytes,   // a whole reply frame, one WM_SERIAL_BYTE message a byte, as the transport sends it
};

class Routing;

// A row of the routing table reached as the platform reaches it, and what only the handler of
// that row does: a row that points at another handler fails.
struct SRouteCase {
    EHow how;
    // Message, code and id must equal those of a recorded route, whichever way the row is
    // triggered. Rows for plain window messages have 0 for code and id.
    UINT message;
    UINT code;
    int id;
    // Passed on by Message rows alone: the command number for WM_SYSCOMMAND, the timer number for
    // WM_TIMER. The other rows leave it at 0.
    WPARAM wParam;
    // Text for the failure message. It is printed and not compared, so it has to be kept in step
    // with `expect` by hand.
    const char* effect;
    // Runs after the stimulus and gets the fixture, so a row can look at the frames, boxes, timers
    // and controls that the handler left behind.
    std::function<void(Routing&)> expect;
};

// GoogleTest finds this function through the type's namespace and uses it to name the row in a
// failure, instead of dumping the struct's bytes. The cast shows a code with its top bit set as a
// small negative number.
void PrintTo(const SRouteCase& c, std::ostream* os) {
    *os << c.id << " code " << static_cast<int>(c.code) << ": " << c.effect;
}

// The order is shared with the `numberBoxes` snapshot: entry i there is the text of box i here.
// Code that walks one must walk the other with the same index.
constexpr int kNumberBoxes[] = {IDC_CONTRAST_VAL, IDC_BRIGHTNESS_VAL, IDC_COLOR_VAL,
                                IDC_SHARPNESS_VAL};

struct SRouted {
    std::string handler;
    SMsg msg;
};

// The using-declarations make the fixture's members public, because the table's lambdas are not
// members and reach them through a Routing&. Tests written with TEST_F can share the class as long
// as they do not call GetParam, which needs a parameterised test.
class Routing : public DlgFixture, public ::testing::WithParamInterface<SRouteCase> {
public:
    using DlgFixture::boxes;
    using DlgFixture::dlg;
    using DlgFixture::files;

    // Slider positions that a notification of the slider makes visible.
    static int SliderPos(int id) { return id == IDC_SHARPNESS ? 7 : 37; }

    // The window connected and ready, with a selection in both lists; a port-list refresh would
    // list COM4. Whatever a modal box opens is noted and closed.
    void Prepare() {
        // Replaces the port scan, so a refresh gives the same single port on whatever machine runs
        // the test. The list stays empty until a refresh runs, which lets Nothing() recognise one
        // by the list's count.
        dlg->m_portScanner = [](CSerInfoArray& list, QString*) {
            list.assign(1, SSerInfo{"/dev/ttyX4", "COM4", "Port 4 (COM4)", false, "Port 4"});
            return true;
        };
        Connected();
        // The two choices decide what the "Set" buttons send. Index 1 is 720p and goes out as
        // value 1; index 0 of the size list is "Small" and also goes out as value 1, so the size
        // is counted from 1 and the resolution from 0.
        dlg->Combo(IDC_RES_LIST).SetCurSel(1);
        dlg->Combo(IDC_PIP_SIZE).SetCurSel(0);
        QCoreApplication::processEvents(); // the first paint, before anything is compared
        // Takes the texts that the boxes hold after connecting and painting. NumberBox() and
        // Nothing() compare against them, so a change made earlier is not blamed on the handler
        // under test.
        for (int id : kNumberBoxes)
            numberBoxes.push_back(dlg->GetDlgItemText(id));
        // Read after connecting, so that timers belonging to the connected window count as the
        // normal state.
        timersBefore = timers->Running();
        // A modal box blocks the call that opens it, so the test cannot close it afterwards. This
        // zero timer fires inside the box's own event loop instead. It has to be set after the
        // processEvents above, which would otherwise use it up before the box exists.
        QTimer::singleShot(0, &modalGuard, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w != dlg->Window()) {
                    // The title is noted before the close, as it is what the About row compares.
                    // Closing the box then ends its event loop and lets the blocked SendMessage
                    // return.
                    modals << w->windowTitle();
                    w->close();
                }
        });
    }

    void Act(const SRouteCase& c) {
        switch (c.how) {
        case EHow::Click:
            Click(c.id);
            break;
        case EHow::Notify:
            // Other controls that use Notify, such as the drop-down lists, give a null pointer
            // here and go straight to the notification.
            if (auto* s = qobject_cast<QSlider*>(dlg->ControlWidget(c.id))) {
                // Moved without a notification of its own: only the one under test shows it.
                const QSignalBlocker quiet(s);
                // The positions must fit the sliders' ranges. 37 lies within 0 to 99, but
                // sharpness ends at 8 and Qt would cut 37 down to that, so it gets 7.
                s->setValue(SliderPos(c.id));
            }
            // The return value tells whether a handler was found, and `result` receives what the
            // handler answered. The thumb-move row needs the second as well as the first.
            EXPECT_TRUE(dlg->Notify(c.message, c.code, c.id, &result)) << "not handled";
            break;
        case EHow::Message:
            result = dlg->SendMessage(c.message, c.wParam, 0);
            break;
        case EHow::Bytes:
            // A single byte has no effect that a row could check, so a complete reply is fed. It
            // makes the window send its next query, 09 06, which is what the row looks for.
            Feed(Reply({0x0C, 0x03, 0xF0}));
            break;
        }
    }

    // One frame went out, its bytes from 2 on starting with these, and no box.
    void Sent(std::initializer_list<int> from2) {
        // Checks a prefix: bytes after the listed ones are not compared. A row should therefore
        // list its bytes up to the last one that matters. {8, 6, 1}, for example, covers frame
        // bytes 2, 3 and 4.
        EXPECT_TRUE(boxes->shown.empty());
        ASSERT_EQ(sent.size(), 1u);
        const Bytes body = Body(sent[0]);
        const Bytes want(from2.begin(), from2.end());
        ASSERT_GE(body.size(), want.size());
        EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<long>(want.size())), want);
    }
    // One box with this text, and no frame.
    void Box(const QString& text) {
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].text, text);
    }
    // The number box of `slider` shows its position; the other number boxes are as they were.
    void NumberBox(int slider, int box) {
        // Goes through the four boxes so that a handler writing to the wrong one fails twice, once
        // for the box left alone and once for the box changed. After the contrast notification the
        // contrast box must read 37 and the other three must match their snapshot.
        for (std::size_t i = 0; i < std::size(kNumberBoxes); ++i)
            EXPECT_EQ(dlg->GetDlgItemText(kNumberBoxes[i]),
                      kNumberBoxes[i] == box ? QString::number(SliderPos(slider)) : numberBoxes[i])
                << kNumberBoxes[i];
        // Drawing a slider must not send its value; that belongs to the release of the mouse,
        // which has rows of its own.
        EXPECT_TRUE(sent.empty());
    }
    // Whatever runs, nothing of the window changes.
    void Nothing() {
        // The checks cover the effects that the other rows look for: frames, message boxes, the
        // file dialog, modal windows, timers, the connection, the port list, the enabled state and
        // the number boxes. A row wrongly pointed at one of those handlers shows up in one of
        // them.
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(boxes->shown.empty());
        EXPECT_EQ(files->nCalls, 0);
        EXPECT_TRUE(modals.isEmpty());
        EXPECT_EQ(timers->Running(), timersBefore);
        EXPECT_EQ(g_bPortOpen, 1);
        EXPECT_EQ(dlg->Combo(IDC_PORT_LIST).GetCount(), 0);
        EXPECT_TRUE(dlg->IsWindowEnabled(IDC_IN1));
        for (std::size_t i = 0; i < std::size(kNumberBoxes); ++i)
            EXPECT_EQ(dlg->GetDlgItemText(kNumberBoxes[i]), numberBoxes[i]) << kNumberBoxes[i];
    }

    std::vector<SRouted> routed;
    // Starts at a value that no row expects. The 0 of the thumb-move row and the 129 of the icon
    // row must therefore come from the window.
    LRESULT result = 7;
    QStringList modals;
    QObject modalGuard; // cancels the closing of modal boxes when the test ends
    std::vector<QString> numberBoxes;
    std::vector<UINT_PTR> timersBefore;

protected:
    void SetUp() override {
        // The base set-up runs before the observer is installed, so messages that the window
        // routes while it is being created do not get into `routed`.
        DlgFixture::SetUp();
        // The lambda holds a pointer to the fixture, so the dialog must not route messages after
        // the fixture's members are gone.
        dlg->m_routeObserver = [this](const SRoute& r, const SMsg& m) {
            routed.push_back({r.handler, m});
        };
    }
};

constexpr UINT kBn = BN_CLICKED;
using R = Routing;

// GoogleTest builds a new fixture for each row, so the rows do not build on one another and can
// stand in whatever order. A new entry in the routing table needs a row here, with an effect that
// tells its handler from its neighbours.
const SRouteCase kRouteCases[] = {
    {EHow::Message, WM_SYSCOMMAND, 0, 0, IDM_ABOUTBOX, "the About box",
     [](R& t) { EXPECT_EQ(t.modals, QStringList{QStringLiteral("关于 Orbelin")}); }},
    {EHow::Message, WM_PAINT, 0, 0, 0, "nothing", [](R& t) { t.Nothing(); }},
    {EHow::Message, WM_QUERYDRAGICON, 0, 0, 0, "the window's icon",
     [](R& t) { EXPECT_EQ(t.result, 129); }},
    {EHow::Message, WM_TIMER, 0, 0, 1, "the port list refreshed",
     [](R& t) {
         // Ends the check if the list is empty, since reading entry 0 would then make no sense.
         // COM4 comes from the scanner set in Prepare.
         ASSERT_EQ(t.dlg->Combo(IDC_PORT_LIST).GetCount(), 1);
         EXPECT_EQ(t.dlg->Combo(IDC_PORT_LIST).GetLBText(0), "COM4");
     }},
    {EHow::Click, WM_COMMAND, kBn, 1002, 0, "disconnected, the controls left enabled",
     [](R& t) {
         // The window is already connected when the row runs, so the same button disconnects. The
         // controls stay enabled here, whereas the lost-port row below expects them disabled.
         EXPECT_EQ(g_bPortOpen, 0);
         EXPECT_TRUE(t.dlg->IsWindowEnabled(IDC_IN1));
         EXPECT_TRUE(t.boxes->shown.empty());
     }},
    {EHow::Bytes, WM_SERIAL_BYTE, 0, 0, 0, "a border report taken: the chain goes on",
     [](R& t) {
         t.Sent({0x09, 0x06});
     }},
    {EHow::Message, WM_SERIAL_FAILED, 0, 0, 1, "the port lost: the controls disabled",
     [](R& t) {
         EXPECT_EQ(g_bPortOpen, 0);
         EXPECT_FALSE(t.dlg->IsWindowEnabled(IDC_IN1));
     }},
    {EHow::Notify, WM_NOTIFY, NM_CUSTOMDRAW, 1013, 0, "the contrast number",
     [](R& t) { t.NumberBox(IDC_CONTRAST, IDC_CONTRAST_VAL); }},
    {EHow::Notify, WM_NOTIFY, NM_CUSTOMDRAW, 1015, 0, "the brightness number",
     [](R& t) { t.NumberBox(IDC_BRIGHTNESS, IDC_BRIGHTNESS_VAL); }},
    {EHow::Notify, WM_NOTIFY, NM_CUSTOMDRAW, 1021, 0, "the colour number",
     [](R& t) { t.NumberBox(IDC_COLOR, IDC_COLOR_VAL); }},
    {EHow::Notify, WM_NOTIFY, NM_CUSTOMDRAW, 1022, 0, "the sharpness number",
     [](R& t) { t.NumberBox(IDC_SHARPNESS, IDC_SHARPNESS_VAL); }},
    {EHow::Notify, WM_NOTIFY, NM_RELEASEDCAPTURE, 1013, 0, "contrast sent",
     [](R& t) {
         // 37 is the position that Act gave the slider. The byte before it selects the setting: 1
         // contrast, 2 brightness, 3 colour, 4 sharpness.
         t.Sent({8, 1, 37});
     }},
    {EHow::Notify, WM_NOTIFY, NM_RELEASEDCAPTURE, 1015, 0, "brightness sent",
     [](R& t) {
         t.Sent({8, 2, 37});
     }},
    {EHow::Notify, WM_NOTIFY, NM_RELEASEDCAPTURE, 1021, 0, "colour sent",
     [](R& t) {
         t.Sent({8, 3, 37});
     }},
    {EHow::Notify, WM_NOTIFY, NM_RELEASEDCAPTURE, 1022, 0, "sharpness sent",
     [](R& t) {
         t.Sent({8, 4, 7});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1012, 0, "layout 1+3 sent",
     [](R& t) {
         // The layout values do not follow the control numbers: 1009 sends 0, 1012 sends 1 and
         // 1027 sends 2. Two swapped handlers would be caught by this byte.
         t.Sent({8, 5, 1});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1027, 0, "layout 1 sent",
     [](R& t) {
         t.Sent({8, 5, 2});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1009, 0, "layout 4 sent",
     [](R& t) {
         t.Sent({8, 5, 0});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1010, 0, "resolution 720p sent",
     [](R& t) {
         t.Sent({8, 6, 1});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1005, 0, "input 1 sent",
     [](R& t) {
         t.Sent({2, 3, 1});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1006, 0, "input 2 sent",
     [](R& t) {
         t.Sent({2, 3, 2});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1007, 0, "input 3 sent",
     [](R& t) {
         t.Sent({2, 3, 3});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1008, 0, "input 4 sent",
     [](R& t) {
         t.Sent({2, 3, 4});
     }},
    {EHow::Notify, WM_COMMAND, CBN_SELENDOK, 1029, 0, "nothing", [](R& t) { t.Nothing(); }},
    {EHow::Notify, WM_COMMAND, CBN_DROPDOWN, 1029, 0, "nothing", [](R& t) { t.Nothing(); }},
    {EHow::Notify, WM_NOTIFY, TRBN_THUMBPOSCHANGING, 1013, 0, "the move allowed, nothing else",
     [](R& t) {
         // The 0 allows the slider to move. `result` held 7 before the call, so the handler must
         // really have answered.
         EXPECT_EQ(t.result, 0);
         t.Nothing();
     }},
    {EHow::Click, WM_COMMAND, kBn, 1033, 0, "the open-file dialog",
     [](R& t) { EXPECT_EQ(t.files->nCalls, 1); }},
    {EHow::Click, WM_COMMAND, kBn, 1035, 0, "the upgrade asks for a file",
     [](R& t) { t.Box("Please open the file!"); }},
    {EHow::Click, WM_COMMAND, kBn, 1036, 0, "factory reset sent",
     [](R& t) {
         // Ten bytes are listed because the one that matters comes last. It is frame byte 11, the
         // last before the closing byte of a 13-byte command, and the zeros between must be sent
         // as zeros.
         t.Sent({8, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1003, 0, "nothing", [](R& t) { t.Nothing(); }},
    {EHow::Click, WM_COMMAND, kBn, 1039, 0, "display off sent",
     [](R& t) {
         t.Sent({8, 9, 0});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1038, 0, "display on sent",
     [](R& t) {
         t.Sent({8, 9, 1});
     }},
    {EHow::Notify, WM_COMMAND, CBN_SELCHANGE, 1029, 0, "nothing", [](R& t) { t.Nothing(); }},
    {EHow::Click, WM_COMMAND, kBn, 1049, 0, "border shown sent",
     [](R& t) {
         t.Sent({0x0C, 1, 0x0F});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1011, 0, "mode 1 sent",
     [](R& t) {
         t.Sent({0x19, 1, 1});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1025, 0, "mode 2 sent",
     [](R& t) {
         t.Sent({0x19, 1, 2});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1026, 0, "mode 3 sent",
     [](R& t) {
         t.Sent({0x19, 1, 3});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1030, 0, "mode 4 sent",
     [](R& t) {
         t.Sent({0x19, 1, 4});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1040, 0, "position 1 sent",
     [](R& t) {
         t.Sent({0x19, 3, 1});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1052, 0, "position 2 sent",
     [](R& t) {
         t.Sent({0x19, 3, 2});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1053, 0, "position 3 sent",
     [](R& t) {
         t.Sent({0x19, 3, 3});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1054, 0, "position 4 sent",
     [](R& t) {
         t.Sent({0x19, 3, 4});
     }},
    {EHow::Notify, WM_COMMAND, CBN_SELENDOK, 1055, 0, "nothing", [](R& t) { t.Nothing(); }},
    {EHow::Click, WM_COMMAND, kBn, 1056, 0, "size small sent",
     [](R& t) {
         // "Small" is index 0 in the list and goes out as 1.
         t.Sent({0x19, 5, 1});
     }},
    {EHow::Click, WM_COMMAND, kBn, 1057, 0, "mode 5 sent",
     [](R& t) {
         t.Sent({0x19, 1, 5});
     }},
};

} // namespace

TEST_P(Routing, RunsTheHandlerOfItsRow) {
    const SRouteCase& c = GetParam();
    // The window must be connected and the snapshots taken before the stimulus. Without a
    // connection the rows that expect a frame would have none to look at.
    Prepare();
    Act(c);
    // Handlers and repaints may route messages of their own; the one under test is among them.
    EXPECT_TRUE(std::any_of(routed.begin(), routed.end(), [&](const SRouted& r) {
        // The timer's number travels in wParam, so the WM_TIMER row matches on an id of 0.
        return r.msg.message == c.message && r.msg.code == c.code && r.msg.id == c.id;
    })) << "not routed";
    c.expect(*this);
}

// The row's index in the table becomes the last part of the test's name, so inserting a row
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(EveryRow, Routing, ::testing::ValuesIn(kRouteCases));

// The cases are close neighbours of real rows. CBN_SELCHANGE is routed for list 1029 but not for
// 1055, and the thumb move for slider 1013 but not for 1015. An entry that matched on the code
// alone would be caught here.
TEST_F(Routing, NotificationsOutsideTheTableReachNoHandler) {
    const struct {
        UINT message, code;
        int id;
    } unrouted[] = {
        {WM_COMMAND, CBN_SELCHANGE, 1055}, {WM_COMMAND, CBN_DROPDOWN, 1055},
        {WM_COMMAND, CBN_SELCHANGE, 1000}, {WM_NOTIFY, NM_CUSTOMDRAW, 1034},
        {WM_COMMAND, BN_CLICKED, 1048},    {WM_NOTIFY, TRBN_THUMBPOSCHANGING, 1015},
    };
    for (const auto& u : unrouted) {
        SCOPED_TRACE(u.id);
        EXPECT_FALSE(dlg->Notify(u.message, u.code, u.id));
    }
    EXPECT_TRUE(routed.empty());
}

TEST_F(Routing, AClickTogglesTheButtonBeforeTheHandlerSeesIt) {
    std::vector<int> seen;
    // Replaces the observer from SetUp, so `routed` gets nothing more in this test. The check
    // state is read at the moment of routing, which a look after the click could not show.
    dlg->m_routeObserver = [&](const SRoute&, const SMsg& m) {
        // Other messages may be routed during a click and need not belong to a button, so the
        // check state is read for button clicks alone.
        if (m.message == WM_COMMAND && m.code == BN_CLICKED)
            seen.push_back(dlg->Button(m.id).GetCheck());
    };
    for (int id : {IDC_IN1, IDC_MODE1, IDC_BORDER, IDC_OSD_ON}) {
        SCOPED_TRACE(id);
        seen.clear();
        // The click is expected to turn the button on, which it can do only from the unchecked
        // state.
        ASSERT_EQ(dlg->Button(id).GetCheck(), BST_UNCHECKED);
        Click(id);
        ASSERT_FALSE(seen.empty());
        // The first record is the one taken for the click itself. A handler may change buttons and
        // cause further messages, so later records prove nothing here.
        EXPECT_EQ(seen.front(), BST_CHECKED);
    }
    // The second radio button of the group takes the check from the first.
    dlg->Button(IDC_OSD_ON).SetCheck(BST_CHECKED);
    // Both radio buttons are set explicitly, because the loop above has already clicked the first
    // one and its handler has run. The next click then starts from a known pair.
    dlg->Button(IDC_OSD_OFF).SetCheck(BST_UNCHECKED);
    std::vector<std::pair<int, int>> radios;
    dlg->m_routeObserver = [&](const SRoute&, const SMsg&) {
        radios.emplace_back(dlg->Button(IDC_OSD_ON).GetCheck(),
                            dlg->Button(IDC_OSD_OFF).GetCheck());
    };
    Click(IDC_OSD_OFF);
    ASSERT_FALSE(radios.empty());
    // The pair holds the first button, then the second. Both values must already have changed when
    // the message is routed, so a handler that reads either button gets the new state.
    EXPECT_EQ(radios.front(), std::make_pair(BST_UNCHECKED, BST_CHECKED));
}

// ---- Start-up ----------------------------------------------------------------------------------

TEST_F(MainWindow, StartsWithTheRedLampAndThePortListTimer) {
    EXPECT_EQ(dlg->Static(IDC_LAMP).GetIcon(), 133);
    EXPECT_EQ(dlg->m_hIconDisconnected, 133);
    EXPECT_EQ(dlg->m_hIconConnected, 132);
    EXPECT_EQ(dlg->m_hAppIcon, 129);
    EXPECT_EQ(dlg->GetIcon(TRUE), 129);
    EXPECT_EQ(dlg->GetIcon(FALSE), 129);
    EXPECT_EQ(dlg->SendMessage(WM_QUERYDRAGICON), 129);
    // Timer 1 is the number that the port-list row of the routing table passes in wParam, so the
    // two must change together.
    EXPECT_EQ(timers->Running(), std::vector<UINT_PTR>{1});
    EXPECT_EQ(timers->Interval(1), 300u);
}

TEST_F(MainWindow, SlidersStartWithTheirRangesAtZero) {
    const struct {
        int id, max;
    } sliders[] = {{IDC_CONTRAST, 99}, {IDC_BRIGHTNESS, 99}, {IDC_COLOR, 99}, {IDC_SHARPNESS, 8}};
    // Sharpness has its own range, 0 to 8, against 0 to 99 for the others. The line size of 0 and
    // page size of 1 also differ from the 1 and 10 that a plain QSlider starts with.
    for (const auto& s : sliders) {
        SCOPED_TRACE(s.id);
        const CSliderCtrl slider = dlg->Slider(s.id);
        EXPECT_EQ(slider.GetRangeMin(), 0);
        EXPECT_EQ(slider.GetRangeMax(), s.max);
        EXPECT_EQ(slider.GetLineSize(), 0);
        EXPECT_EQ(slider.GetPageSize(), 1);
        EXPECT_EQ(slider.GetPos(), 0);
    }
    // Reads the control's number through the member, which shows that the member was bound to its
    // slider during start-up.
    EXPECT_EQ(dlg->m_sliderContrast.GetDlgCtrlID(), IDC_CONTRAST);
}

TEST_F(MainWindow, PictureButtonsCarryTheirIconsAndSayWhatTheyDo) {
    const struct {
        int id;
        HICON icon;
    } pictures[] = {{1009, 136}, {1012, 135}, {1027, 137}, {1011, 140}, {1025, 141}, {1026, 142},
                    {1030, 143}, {1040, 141}, {1052, 144}, {1053, 145}, {1054, 146}, {1057, 147}};
    // A set drops duplicates, so its size equals the number of pictures only if the names all
    // differ.
    std::set<QString> names;
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.id);
        EXPECT_EQ(dlg->Button(p.id).GetIcon(), p.icon);
        // These buttons show no text, so the accessible name is what a screen reader has to
        // announce. Buttons 1025 and 1040 show the same picture and can be told apart only by it.
        const QString name = dlg->ControlWidget(p.id)->accessibleName();
        EXPECT_FALSE(name.isEmpty());
        names.insert(name);
    }
    // Two buttons share a picture (141); no two share a name.
    EXPECT_EQ(names.size(), std::size(pictures));
    EXPECT_FALSE(dlg->ControlWidget(IDC_LAMP)->accessibleName().isEmpty());

    // The data exchange bound the members to these controls, in the members' order.
    const CButton* members[] = {
        &dlg->m_btnMultiView4, &dlg->m_btnMultiView13, &dlg->m_btnMultiView1, &dlg->m_btnMode1,
        &dlg->m_btnMode2,      &dlg->m_btnMode3,       &dlg->m_btnMode4,      &dlg->m_btnMode5,
        &dlg->m_btnPip1,       &dlg->m_btnPip2,        &dlg->m_btnPip3,       &dlg->m_btnPip4};
    // Entry i is the control expected for member i above. The fifth mode button is 1057, far from
    // the numbers of the other four, so the order cannot be taken from the numbers.
    const int bound[] = {1009, 1012, 1027, 1011, 1025, 1026, 1030, 1057, 1040, 1052, 1053, 1054};
    for (std::size_t i = 0; i < std::size(bound); ++i)
        EXPECT_EQ(members[i]->GetDlgCtrlID(), bound[i]);
}

TEST_F(MainWindow, EveryIconOfTheProgramExists) {
    for (HICON icon :
         {129, 132, 133, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147})
        EXPECT_EQ(AfxLoadIcon(icon), icon);
    // Loading returns the icon's own number on success and 0 for a number without an icon. This
    // gap in the series shows that the loop above can fail.
    EXPECT_EQ(AfxLoadIcon(134), 0);
}

TEST_F(MainWindow, TheWindowMenuEndsWithTheAboutItem) {
    const auto items = dlg->SystemMenuItems();
    ASSERT_FALSE(items.empty());
    // The last position is what is tested; the items before it are left open.
    EXPECT_EQ(items.back().first, IDM_ABOUTBOX);
    EXPECT_EQ(items.back().second, QStringLiteral("关于 Orbelin ..."));
}

// ---- About box -------------------------------------------------------------------------------

namespace {

// True when every character of the text has a real glyph in the font the widget draws it with
// (font fallback included): no empty boxes.
bool RendersWithRealGlyphs(const QString& text, const QFont& font) {
    // The text is laid out without being painted, because the layout reports the glyphs it chose.
    // One line is enough, as the line breaks do not matter here.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int nGlyphs = 0;
    // A text may be split into several runs when part of it comes from a fallback font. Going
    // through them all covers the substituted characters too.
    for (const QGlyphRun& run : layout.glyphRuns())
        for (quint32 glyph : run.glyphIndexes()) {
            // Glyph 0 is the one that TrueType and OpenType fonts keep for a missing character,
            // usually drawn as an empty box.
            if (glyph == 0)
                return false;
            ++nGlyphs;
        }
    // A text that produced no glyphs at all counts as a failure, not as a text without faults.
    return nGlyphs > 0;
}

// Qt's list of top-level widgets includes hidden ones, so visibility is checked as well. Null
// therefore means that no such window is on screen, which is how the modal test sees that the box
// has gone.
QWidget* VisibleTopLevel(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title)
            return w;
    return nullptr;
}

} // namespace

TEST(AboutBox, ShowsItsChineseTextsWithARealFont) {
    CAboutDlg about;
    // Creates and shows the box without its modal loop, so the test can look at it directly and
    // needs no main window.
    ASSERT_TRUE(about.Create());
    about.ShowWindow();
    QWidget* window = about.Window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("关于 Orbelin"));
    EXPECT_EQ(window->size(), about.DluToPixels(0, 0, 170, 62).size());

    QStringList texts;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (!label->text().isEmpty()) {
            texts << label->text();
            EXPECT_TRUE(RendersWithRealGlyphs(label->text(), label->font()))
                << label->text().toStdString();
        }
    EXPECT_TRUE(texts.contains(QStringLiteral("Orbelin，1.13 版")));
    auto* ok = qobject_cast<QPushButton*>(about.ControlWidget(IDOK));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("确定"));
    EXPECT_TRUE(RendersWithRealGlyphs(ok->text(), ok->font()));
    EXPECT_TRUE(RendersWithRealGlyphs(window->windowTitle(), window->font()));
}

TEST_F(MainWindow, TheAboutItemOpensTheModalAboutBoxAndOkClosesIt) {
    QObject guard; // cancels the timers below if the box never opens
    bool bSeen = false;
    // Has to be set before the message is sent, because SendMessage does not return until the box
    // is closed. The timer runs inside the box's event loop and presses its button from there.
    QTimer::singleShot(0, &guard, [&] {
        QWidget* about = VisibleTopLevel(QStringLiteral("关于 Orbelin"));
        // Leaves bSeen false, so the test fails after the call instead of using a null pointer.
        if (!about)
            return;
        bSeen = true;
        EXPECT_TRUE(about->isModal() || QApplication::activeModalWidget() == about);
        // Over the main window, centred on it, tied to it for the window manager.
        ASSERT_NE(about->windowHandle(), nullptr);
        EXPECT_EQ(about->windowHandle()->transientParent(), dlg->Window()->windowHandle());
        const QPoint offset = about->geometry().center() - dlg->Window()->geometry().center();
        // One pixel is allowed in total over both axes, because the centre of a rectangle with an
        // even side is rounded to a whole pixel.
        EXPECT_LE(offset.manhattanLength(), 1) << offset.x() << "," << offset.y();
        for (QPushButton* b : about->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("确定"))
                b->click();
    });
    // Should "确定" not end the box, end it anyway so that the test fails instead of hanging.
    QTimer::singleShot(10000, &guard, [] {
        if (QWidget* about = VisibleTopLevel(QStringLiteral("关于 Orbelin")))
            about->close();
    });
    dlg->Window()->move(300, 200); // away from the screen's corner, where the box went alone
    // Windows keeps the low four bits of a system command for itself, so the handler must mask
    // them off before comparing. The added 3 makes a plain comparison with IDM_ABOUTBOX fail.
    dlg->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX | 0x0003, 0); // low four bits do not matter
    EXPECT_TRUE(bSeen);
    // Runs once the modal loop has ended, so a box still on screen here was not taken down by its
    // button.
    EXPECT_EQ(VisibleTopLevel(QStringLiteral("关于 Orbelin")), nullptr);
}

// ---- Trace panes -------------------------------------------------------------------------------

namespace {

// Writes three characters a byte: two upper-case digits, padded with a zero, and a blank. The
// bytes 0C 03 become "0C 03 ", with the blank at the end kept. The line lengths checked below
// count on this.
QString HexLine(const Bytes& bytes) {
    QString s;
    for (BYTE b : bytes)
        s += QStringLiteral("%1 ").arg(b, 2, 16, QChar('0')).toUpper();
    return s;
}

// A command frame whose byte 4 tells frames apart.
Bytes Numbered(int n) {
    // The frame starts with two fixed bytes, so the third value given here lands in byte 4. The
    // tests go up to 61, which fits a byte.
    return Frame({0x08, 0x01, n});
}

} // namespace

using TracePane = DlgFixture;

TEST_F(TracePane, ACommandIsOneLineWithABlankAfterEveryByte) {
    dlg->PrepareCommand(0x0C, 0x03);
    dlg->SendFrame(g_txFrame, kCommandLength);
    // A whole command is 13 bytes. The closing F1 brings their sum to a multiple of 256: A5 + 5B +
    // 0C + 03 + F1 is 200 in hexadecimal.
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TX_TRACE),
              QStringLiteral("A5 5B 0C 03 00 00 00 00 00 00 00 00 F1 \r\n"));

    const Bytes reply = Reply({0x02, 0x03, 0x02, 0, 0, 0, 0, 0, 0x02, 0});
    // Takes a pointer without a length, so the buffer must hold a complete reply.
    dlg->TraceReceive(reply.data());
    EXPECT_EQ(dlg->GetDlgItemText(IDC_RX_TRACE), HexLine(reply) + QStringLiteral("\r\n"));
    // Each direction has its own pane.
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TX_TRACE),
              QStringLiteral("A5 5B 0C 03 00 00 00 00 00 00 00 00 F1 \r\n"));
}

TEST_F(TracePane, AFirmwareBlockFillsLinesOf13ThenItsTailThenAnEmptyLine) {
    // Starts at 2 to leave the frame's first two bytes alone. The cast keeps the low byte, so i =
    // 37 gives 259 and is stored as 3. Neighbouring bytes differ, so a lost or repeated byte shows
    // in the joined text.
    for (std::size_t i = 2; i < kBlockLength; ++i)
        g_upgradeFrame[i] = static_cast<BYTE>(i * 7);
    dlg->SendFrame(g_upgradeFrame, kBlockLength);
    dlg->PrepareCommand(0x08, 0x08);
    dlg->SendFrame(g_txFrame, kCommandLength);

    const QStringList lines = dlg->GetDlgItemText(IDC_TX_TRACE).split(QStringLiteral("\r\n"));
    // 79 lines of 13 bytes make 1027, and the two bytes of the tail bring the block to 1029. The
    // text ends with a line break, so split adds one empty piece at the end, which makes 83.
    ASSERT_EQ(lines.size(), 79 + 1 + 1 + 1 + 1); // 79 full, the tail, empty, the command, end
    QString blockText;
    for (int i = 0; i < 79; ++i) {
        ASSERT_EQ(lines[i].size(), 13 * 3) << "line " << i;
        blockText += lines[i];
    }
    // Two bytes at three characters each, the part of the block that does not fill a line.
    EXPECT_EQ(lines[79].size(), 2 * 3);
    blockText += lines[79];
    EXPECT_EQ(blockText, HexLine(Bytes(g_upgradeFrame, g_upgradeFrame + kBlockLength)));
    EXPECT_EQ(lines[80], QString());
    // The command must start on a line of its own. If the block's short tail were left open, these
    // bytes would be joined to it.
    EXPECT_EQ(lines[81], HexLine(Bytes(g_txFrame, g_txFrame + kCommandLength)));
    EXPECT_EQ(lines[82], QString());
    // The count of bytes on the current line must be back at 0 after a complete frame, or the next
    // one would break its first line too early.
    EXPECT_EQ(g_nTxLineBytes, 0u);
}

TEST_F(TracePane, TextGoesWhereTheSelectionIs) {
    const Bytes first = Numbered(1), second = Numbered(2);
    std::copy(first.begin(), first.end(), g_txFrame);
    dlg->SendFrame(g_txFrame, kCommandLength);
    // Puts the caret at the start of the pane with nothing selected. The second frame then appears
    // above the first, which shows that the trace inserts at the selection and does not move to
    // the end by itself.
    dlg->Edit(IDC_TX_TRACE).SetSel(0, 0);
    std::copy(second.begin(), second.end(), g_txFrame);
    dlg->SendFrame(g_txFrame, kCommandLength);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TX_TRACE),
              HexLine(second) + QStringLiteral("\r\n") + HexLine(first) + QStringLiteral("\r\n"));
}

namespace {

struct SPaneCase {
    const char* name;
    int pane;
    // A plain function pointer, so the lambdas in the table may not capture. They get the dialog
    // and the frame as arguments.
    void (*write)(CTarvexDlg&, const Bytes&);
};

void PrintTo(const SPaneCase& c, std::ostream* os) {
    *os << c.name;
}

// The two panes are filled by different calls, sending a frame and tracing a received one, but
// must follow the same rule for emptying.
const SPaneCase kPanes[] = {
    {"transmit", IDC_TX_TRACE,
     [](CTarvexDlg& d, const Bytes& f) {
         std::copy(f.begin(), f.end(), g_txFrame);
         d.SendFrame(g_txFrame, kCommandLength);
     }},
    {"receive", IDC_RX_TRACE, [](CTarvexDlg& d, const Bytes& f) { d.TraceReceive(f.data()); }},
};

class PaneEmptying : public DlgFixture, public ::testing::WithParamInterface<SPaneCase> {};

} // namespace

TEST_P(PaneEmptying, The60thFrameEmptiesThePaneAndThe61stStartsIt) {
    const SPaneCase& c = GetParam();
    QString expected;
    // Stops one short of the limit: 59 lines must all still be there, in order, before the next
    // frame clears them.
    for (int n = 1; n <= 59; ++n) {
        c.write(*dlg, Numbered(n));
        expected += HexLine(Numbered(n)) + QStringLiteral("\r\n");
    }
    ASSERT_EQ(dlg->GetDlgItemText(c.pane), expected);

    c.write(*dlg, Numbered(60));
    // The 60th frame is not left behind as a first line; the pane is empty until another frame
    // arrives.
    EXPECT_EQ(dlg->GetDlgItemText(c.pane), QString());

    c.write(*dlg, Numbered(61));
    EXPECT_EQ(dlg->GetDlgItemText(c.pane), HexLine(Numbered(61)) + QStringLiteral("\r\n"));
}

INSTANTIATE_TEST_SUITE_P(BothPanes, PaneEmptying, ::testing::ValuesIn(kPanes));

// ---- The traffic window beside the main window --------------------------------------------------

namespace {

class TrafficView : public DlgFixture {
protected:
    void AddLines(int n) {
        const Bytes query = Frame({0x0C, 0x03});
        for (int i = 0; i < n; ++i)
            dlg->m_traffic.Sent(query.data(), static_cast<UINT>(query.size()));
        // Called once for the whole batch, before the events are processed, so the view gets its
        // new rows in time for the layout below.
        dlg->m_traffic.Publish();
        QCoreApplication::processEvents(); // the view lays out its new rows
    }
    // Needs the traffic window to exist, so call it after ShowTraffic. AddLines works without the
    // window, since it writes to the traffic record itself.
    QListView* View() const { return dlg->m_pTrafficWindow->Widget()->findChild<QListView*>(); }
    // The newest line is on screen, whole.
    bool NewestInView() const {
        QListView* v = View();
        const QModelIndex last = v->model()->index(v->model()->rowCount() - 1, 0);
        // The row's rectangle is in viewport coordinates and must fit inside completely, so a line
        // cut off at the bottom does not count. With no rows the rectangle is empty and the answer
        // is false.
        return v->viewport()->rect().contains(v->visualRect(last));
    }
};

} // namespace

TEST_F(TrafficView, FollowsTheNewestLineUnlessTheOperatorScrolledUp) {
    // Enough lines to overflow the list before it is first shown; with fewer there would be
    // nothing to scroll and the later steps would prove nothing.
    AddLines(100);
    dlg->ShowTraffic();
    QWidget* w = dlg->m_pTrafficWindow->Widget();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    AddLines(1);
    ASSERT_TRUE(NewestInView());

    // Smaller, then taller, then smaller again: still following.
    for (int height : {200, 600, 160}) {
        SCOPED_TRACE(height);
        // A shorter view pushes the last rows out of sight unless the list scrolls after the
        // resize, and a taller one changes the scroll range. Both could be mistaken for the
        // operator scrolling up.
        w->resize(w->width(), height);
        QCoreApplication::processEvents();
        AddLines(3);
        EXPECT_TRUE(NewestInView());
    }

    // Scrolled up to read: the place is kept.
    QScrollBar* bar = View()->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int at = bar->value();
    // Makes sure that the page step really left the bottom. Still at the maximum, the view would
    // rightly go on following and the checks below would mean nothing.
    ASSERT_LT(at, bar->maximum());
    AddLines(5);
    // Resizing while scrolled up must not bring the following back either, so lines are added both
    // before and after it.
    w->resize(w->width(), 220);
    QCoreApplication::processEvents();
    AddLines(5);
    EXPECT_EQ(bar->value(), at);
    EXPECT_FALSE(NewestInView());

    // Back at the bottom (End): following again.
    View()->setFocus();
    QTest::keyClick(View(), Qt::Key_End);
    AddLines(5);
    EXPECT_TRUE(NewestInView());
}

TEST(TrafficPlacement, BesideTheMainWindowWhereTheScreenHasRoom) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(820, 460);
    // The window keeps 8 pixels from its owner. On the right, 100 + 740 + 8 gives x 848, and 848 +
    // 820 is 1668, within 1920. For the owner at x 1100 the right side would need 2668, so the
    // left is used: 1100 - 8 - 820 = 272.
    const struct {
        const char* name;
        QRect owner;
        QPoint at;
    } cases[] = {
        {"room on the right", {100, 100, 740, 560}, {100 + 740 + 8, 100}},
        {"room on the left only", {1100, 100, 740, 560}, {1100 - 8 - 820, 100}},
        {"room below only", {560, 10, 740, 560}, {560, 10 + 560 + 8}},
        {"room above only", {560, 600, 740, 460}, {560, 600 - 8 - 460}},
        {"kept on the screen along the side", {100, 900, 740, 160}, {848, 1080 - 460}},
        {"no room: the right edge, over the owner's right side",
         {500, 300, 900, 700},
         {1920 - 820, 300}},
    };
    // "Kept on the screen" has room on the right but would reach down to 900 + 460 = 1360, so y
    // becomes 1080 - 460 = 620. In the last case no side fits, and x becomes 1920 - 820 = 1100,
    // still at the owner's height.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = PlaceBeside(c.owner, size, screen);
        EXPECT_EQ(at, c.at);
        const QRect placed(at, size);
        EXPECT_TRUE(screen.contains(placed));
        // True for names that do not begin with "no room". That case has to overlap its owner: the
        // window starts at x 1100 while the owner reaches to 1400.
        if (std::string(c.name).rfind("no room", 0) != 0) {
            EXPECT_FALSE(placed.intersects(c.owner));
        }
    }
    // A screen narrower than the window: its left edge stays on the screen.
    EXPECT_EQ(PlaceBeside({0, 0, 700, 500}, size, {0, 0, 800, 600}).x(), 0);
}

// Wherever it opens, the main window's device line stays in sight.
TEST_F(TrafficView, OpensWithinTheScreenClearOfTheDeviceLine) {
    // Moved before the window is opened, as its place depends on where the main window stands. In
    // the corner of the usable area the main window leaves the most room to its right and below.
    dlg->Window()->move(dlg->Window()->screen()->availableGeometry().topLeft());
    dlg->ShowTraffic();
    QWidget* w = dlg->m_pTrafficWindow->Widget();
    // The frame's real size and place are known once the window is on screen; before that,
    // frameGeometry may lack the title bar and borders.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    QWidget* line = dlg->ControlWidget(IDC_DEVICE_LINE);
    // Converted to screen coordinates, because the device line is a child of the main window and
    // the traffic window is a separate one.
    const QRect lineOnScreen(line->mapToGlobal(QPoint(0, 0)), line->size());
    EXPECT_FALSE(w->frameGeometry().intersects(lineOnScreen))
        << "device line " << lineOnScreen.x() << "," << lineOnScreen.y();
    // Compares the whole frame with the usable area, which leaves out panels and task bars, so the
    // title bar stays within reach.
    EXPECT_TRUE(w->screen()->availableGeometry().contains(w->frameGeometry()));
}
