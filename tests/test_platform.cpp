// The dialog layer on real widgets: geometry from the template, routing, the click semantics of
// check boxes and radio buttons, lists, edits, sliders, timers, boxes and cross-thread messages.
#include "platform/Dialog.h"
#include "platform/Messenger.h"
#include "platform/Settings.h"
#include "platform/TrafficWindow.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeHosts.h"
#include "tests/support/Pty.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestChild.h"
#include "tests/support/Unblocker.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

struct SCall {
    int nHandler;
    SMsg msg;
};

// A dialog over a template with a routing table given by the test. Every row's handler records
// the call; `onHandle` lets a test look at the controls while the handler runs.
class CTestDlg : public CDialog {
public:
    CTestDlg(const SDialogTemplate& tpl, SPlatformHosts hosts) : CDialog(tpl, std::move(hosts)) {}
    const std::vector<SRoute>& GetMessageMap() const override { return routes; }

    std::vector<SRoute> routes;
    std::vector<SCall> calls;
    std::function<void(const SMsg&)> onHandle;

    template <int N> static LRESULT Handler(CDialog& d, const SMsg& m) {
        auto& self = static_cast<CTestDlg&>(d);
        self.calls.push_back({N, m});
        if (self.onHandle)
            self.onHandle(m);
        return N;
    }
    int Count(int nHandler, UINT code = ~0u) const {
        int n = 0;
        for (const SCall& c : calls)
            n += c.nHandler == nHandler && (code == ~0u || c.msg.code == code);
        return n;
    }
};

class PlatformTest : public ::testing::Test {
protected:
    void Make(const SDialogTemplate& tpl = MainDialogTemplate()) {
        dlg = std::make_unique<CTestDlg>(tpl, SPlatformHosts{timers, boxes, files});
    }
    void Open() {
        ASSERT_TRUE(dlg->Create());
        dlg->ShowWindow();
    }
    void Click(int nId) {
        QWidget* w = dlg->ControlWidget(nId);
        ASSERT_NE(w, nullptr) << nId;
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    }

    std::shared_ptr<CFakeTimerHost> timers = std::make_shared<CFakeTimerHost>();
    std::shared_ptr<CFakeMessageBoxHost> boxes = std::make_shared<CFakeMessageBoxHost>();
    std::shared_ptr<CFakeFileDialogHost> files = std::make_shared<CFakeFileDialogHost>();
    std::unique_ptr<CTestDlg> dlg;
};

// ---- Geometry -----------------------------------------------------------------------------

TEST_F(PlatformTest, ScaleFactorsAreDialogBaseUnitsOfTheWindowFont) {
    Make();
    Open();
    const QFontMetrics fm(dlg->Window()->font());
    EXPECT_EQ(dlg->Window()->font().pointSize(), 9);
    const int nBaseX =
        (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    EXPECT_DOUBLE_EQ(dlg->ScaleX(), nBaseX / 4.0);
    EXPECT_DOUBLE_EQ(dlg->ScaleY(), fm.height() / 8.0);
    EXPECT_EQ(dlg->Window()->size(), QSize(static_cast<int>(std::lround(418 * dlg->ScaleX())),
                                           static_cast<int>(std::lround(305 * dlg->ScaleY()))));
    EXPECT_EQ(dlg->Window()->minimumSize(), dlg->Window()->maximumSize()); // not resizable
    EXPECT_EQ(dlg->Window()->windowTitle(), QString("Velmora Ver1.15"));
}

TEST_F(PlatformTest, EveryControlSitsAtItsTemplateRectangle) {
    Make();
    Open();
    const QRect client = dlg->Window()->rect();
    for (const SControlDef& d : MainDialogTemplate().controls) {
        if (d.nId == -1)
            continue;
        QWidget* w = dlg->ControlWidget(d.nId);
        ASSERT_NE(w, nullptr) << d.nId;
        const QRect want = dlg->DluToPixels(d.x, d.y, d.cx, d.cy);
        if (d.kind == EControlKind::DropDownList) // closed height is Qt's own
            EXPECT_EQ(QRect(w->x(), w->y(), w->width(), want.height()), want) << d.nId;
        else
            EXPECT_EQ(w->geometry(), want) << d.nId;
        // Outside the client area means wholly invisible; inside means wholly visible.
        const bool bOutside = d.y >= 305 || d.x >= 418;
        EXPECT_EQ(client.intersects(w->geometry()), !bOutside) << d.nId;
        EXPECT_EQ(client.contains(w->geometry()), !bOutside) << d.nId;
        EXPECT_TRUE(w->isVisible()) << d.nId;
    }
}

TEST_F(PlatformTest, WidgetKindsAndTextsFollowTheTemplate) {
    Make();
    Open();
    struct SCase {
        int nId;
        const char* cls;
        const char* text;
    };
    const SCase cases[] = {
        {1002, "QPushButton", "Connect"},
        {1005, "QPushButton", "IN1"},
        {1038, "QRadioButton", "  OSD_ON"},
        {1049, "QCheckBox", "Show Border"},
        {1044, "QGroupBox", "IMAGE REGULATE"},
        {1001, "QLabel", "Port"},
        {1014, "QLineEdit", ""},
        {1041, "QPlainTextEdit", ""},
        {1029, "QComboBox", ""},
        {1013, "QSlider", ""},
        {1034, "QProgressBar", ""},
    };
    for (const SCase& c : cases) {
        QWidget* w = dlg->ControlWidget(c.nId);
        ASSERT_NE(w, nullptr) << c.nId;
        EXPECT_TRUE(w->inherits(c.cls)) << c.nId;
        EXPECT_EQ(dlg->GetDlgItemText(c.nId), QString::fromUtf8(c.text)) << c.nId;
    }
    EXPECT_TRUE(static_cast<QAbstractButton*>(dlg->ControlWidget(1005))->isCheckable());
    EXPECT_TRUE(static_cast<QAbstractButton*>(dlg->ControlWidget(1011))->isCheckable());
    EXPECT_FALSE(static_cast<QAbstractButton*>(dlg->ControlWidget(1002))->isCheckable());
    EXPECT_EQ(dlg->ControlWidget(1011)->focusPolicy(), Qt::ClickFocus); // no tab stop
    EXPECT_EQ(dlg->ControlWidget(1012)->focusPolicy(), Qt::StrongFocus);
}

// ---- Routing ------------------------------------------------------------------------------

TEST_F(PlatformTest, FirstMatchingRowInTableOrderHandlesAndObserverSeesItFirst) {
    Make();
    dlg->routes = {
        {WM_COMMAND, CBN_SELCHANGE, {1002}, "wrong code", &CTestDlg::Handler<1>},
        {WM_COMMAND, BN_CLICKED, {1036, 1002}, "first", &CTestDlg::Handler<2>},
        {WM_COMMAND, BN_CLICKED, {1002}, "second", &CTestDlg::Handler<3>},
        {WM_TIMER, 0, {}, "timer", &CTestDlg::Handler<4>},
        {WM_TIMER, 0, {}, "timer again", &CTestDlg::Handler<5>},
        {WM_NOTIFY, NM_CUSTOMDRAW, {1013}, "draw", &CTestDlg::Handler<6>},
    };
    std::vector<std::string> seen;
    dlg->m_routeObserver = [&](const SRoute& r, const SMsg&) {
        seen.push_back(r.handler);
        EXPECT_EQ(dlg->calls.size() + 1, seen.size()); // before the handler
    };
    Open();
    Click(1002);
    Click(1036);
    EXPECT_EQ(dlg->SendMessage(WM_TIMER, 2002, 0), 4);
    EXPECT_FALSE(dlg->Notify(WM_COMMAND, BN_CLICKED, 1010));
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "first", "timer"}));
    ASSERT_EQ(dlg->calls.size(), 3u);
    EXPECT_EQ(dlg->calls[0].msg.id, 1002);
    EXPECT_EQ(dlg->calls[1].msg.id, 1036);
    EXPECT_EQ(dlg->calls[2].msg.wParam, 2002u);
    LRESULT res = 7;
    NMHDR hdr{1013, NM_CUSTOMDRAW};
    dlg->SendMessage(WM_NOTIFY, 1013, reinterpret_cast<LPARAM>(&hdr));
    EXPECT_EQ(dlg->Count(6), 1);
    EXPECT_TRUE(dlg->Notify(WM_NOTIFY, NM_CUSTOMDRAW, 1013, &res));
    EXPECT_EQ(dlg->calls.back().msg.pResult, &res);
}

TEST_F(PlatformTest, ClickChangesCheckStateBeforeTheHandlerRuns) {
    Make();
    dlg->routes = {
        {WM_COMMAND, BN_CLICKED, {1005, 1011, 1049, 1038, 1039}, "h", &CTestDlg::Handler<1>}};
    std::vector<std::array<int, 2>> states; // [clicked control, radio 1038, radio 1039] seen
    std::vector<int> checks;
    dlg->onHandle = [&](const SMsg& m) {
        checks.push_back(dlg->Button(m.id).GetCheck());
        states.push_back({dlg->Button(1038).GetCheck(), dlg->Button(1039).GetCheck()});
    };
    Open();
    for (int nId : {1005, 1011, 1049}) { // push-like, icon and plain check boxes
        checks.clear();
        Click(nId);
        Click(nId);
        EXPECT_EQ(checks, (std::vector<int>{1, 0})) << nId;
    }
    states.clear();
    Click(1039);
    Click(1038);
    Click(1038); // a radio button that is on stays on
    EXPECT_EQ(states, (std::vector<std::array<int, 2>>{{0, 1}, {1, 0}, {1, 0}}));
    // Code sets and clears either freely, both off included.
    dlg->Button(1038).SetCheck(BST_UNCHECKED);
    EXPECT_EQ(dlg->Button(1038).GetCheck() + dlg->Button(1039).GetCheck(), 0);
    dlg->Button(1039).SetCheck(BST_CHECKED);
    dlg->Button(1038).SetCheck(BST_CHECKED);
    EXPECT_EQ(dlg->Button(1039).GetCheck(), 1); // no group rule for code
}

TEST_F(PlatformTest, GroupBoxesLetClicksThroughToTheControlsInside) {
    Make();
    dlg->routes = {{WM_COMMAND,
                    BN_CLICKED,
                    {1002, 1005, 1036, 1049, 1011, 1040, 1003},
                    "h",
                    &CTestDlg::Handler<1>}};
    Open();
    for (int nId : {1002, 1005, 1036, 1049, 1011, 1040, 1003}) {
        QWidget* w = dlg->ControlWidget(nId);
        const QPoint centre = w->geometry().center();
        QWidget* hit = dlg->Window()->childAt(centre);
        ASSERT_EQ(hit, w) << nId;
        const size_t nBefore = dlg->calls.size();
        QTest::mouseClick(hit, Qt::LeftButton, Qt::NoModifier, hit->mapFrom(dlg->Window(), centre));
        ASSERT_EQ(dlg->calls.size(), nBefore + 1) << nId;
        EXPECT_EQ(dlg->calls.back().msg.id, nId);
    }
}

// ---- Lists, edits, sliders, progress --------------------------------------------------------

TEST_F(PlatformTest, ComboKeepsInsertOrderAndItsSelection) {
    Make();
    Open();
    CComboBox res = dlg->Combo(1029);
    EXPECT_EQ(res.GetCount(), 5);
    EXPECT_EQ(res.GetLBText(3), QString("1024X768"));
    EXPECT_EQ(res.GetCurSel(), -1);
    EXPECT_EQ(res.GetWindowText(), QString());

    CComboBox ports = dlg->Combo(1000);
    EXPECT_EQ(ports.InsertString(0, "COM9"), 0);
    EXPECT_EQ(ports.GetCurSel(), -1); // an insert selects nothing
    EXPECT_EQ(ports.InsertString(1, "COM10"), 1);
    EXPECT_EQ(ports.InsertString(2, "COM2"), 2);
    EXPECT_EQ(ports.GetLBText(1), QString("COM10"));  // never sorted
    EXPECT_EQ(ports.FindStringExact(-1, "COM1"), -1); // the whole text, not a prefix of COM10
    EXPECT_EQ(ports.FindStringExact(-1, "com2"), 2);
    EXPECT_EQ(ports.FindStringExact(2, "COM9"), 0); // on from the top after the last
    ports.SetCurSel(1);
    ports.InsertString(0, "COM1");
    EXPECT_EQ(ports.GetCurSel(), 2);
    EXPECT_EQ(ports.DeleteString(0), 3);
    EXPECT_EQ(ports.DeleteString(2), 2);
    EXPECT_EQ(ports.GetCurSel(), 1);
    EXPECT_EQ(ports.GetWindowText(), QString("COM10"));
    ports.DeleteString(1); // the selected one: nothing selected
    EXPECT_EQ(ports.GetCurSel(), -1);
    EXPECT_EQ(ports.SetCurSel(5), -1);
    EXPECT_EQ(ports.InsertString(3, "x"), -1);
    ports.SetItemToolTip(0, "/dev/ttyS8");
    EXPECT_EQ(ports.GetItemToolTip(0), QString("/dev/ttyS8"));
    ports.ResetContent();
    EXPECT_EQ(ports.GetCount(), 0);
}

TEST_F(PlatformTest, ComboReportsOpeningAndTheOperatorsChoice) {
    Make();
    dlg->routes = {
        {WM_COMMAND, CBN_DROPDOWN, {1029}, "drop", &CTestDlg::Handler<1>},
        {WM_COMMAND, CBN_SELCHANGE, {1029}, "change", &CTestDlg::Handler<2>},
        {WM_COMMAND, CBN_SELENDOK, {1029}, "ok", &CTestDlg::Handler<3>},
    };
    Open();
    auto* combo = static_cast<QComboBox*>(dlg->ControlWidget(1029));
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down);
    ASSERT_EQ(dlg->calls.size(), 2u);
    EXPECT_EQ(dlg->calls[0].nHandler, 2);
    EXPECT_EQ(dlg->calls[1].nHandler, 3);
    EXPECT_EQ(dlg->Combo(1029).GetCurSel(), 0);
    dlg->Combo(1029).SetCurSel(2); // code: no notification
    EXPECT_EQ(dlg->calls.size(), 2u);
    combo->showPopup();
    EXPECT_EQ(dlg->Count(1), 1);
    combo->hidePopup();
}

TEST_F(PlatformTest, EditReplaceSelSetSelClearKeepWindowsLineEnds) {
    Make();
    Open();
    CEdit pane = dlg->Edit(1041);
    pane.ReplaceSel("A5 5B \r\n");
    pane.ReplaceSel("0C 03 \r\n");
    EXPECT_EQ(pane.GetWindowText(), QString("A5 5B \r\n0C 03 \r\n"));
    pane.SetSel(8, 8); // start of the second line, counted with "\r\n"
    pane.ReplaceSel("FF ");
    EXPECT_EQ(pane.GetWindowText(), QString("A5 5B \r\nFF 0C 03 \r\n"));
    pane.SetSel(3, 11); // across a line break
    pane.Clear();
    EXPECT_EQ(pane.GetWindowText(), QString("A5 0C 03 \r\n"));
    pane.SetSel(0, -1);
    pane.Clear();
    EXPECT_EQ(pane.GetWindowText(), QString());

    CEdit value = dlg->Edit(1014); // read-only box: code still writes it
    value.SetWindowText("12");
    value.SetSel(0, -1);
    value.ReplaceSel("34");
    EXPECT_EQ(value.GetWindowText(), QString("34"));
}

// ReplaceSel saves Qt measuring lines that scroll away; the pane must still end where Qt's own
// scroll into view puts it. The reference is a twin edit fed through the cursor directly.
TEST_F(PlatformTest, EditReplaceSelAtTheEndScrollsAsQtsOwnCaretScroll) {
    Make();
    Open();
    auto* pane = static_cast<QPlainTextEdit*>(dlg->ControlWidget(1041));
    auto* twin = new QPlainTextEdit(pane->parentWidget());
    twin->setGeometry(pane->geometry());
    twin->setFont(pane->font());
    twin->setFrameShape(pane->frameShape());
    twin->setReadOnly(pane->isReadOnly());
    twin->setLineWrapMode(QPlainTextEdit::NoWrap);
    twin->setUndoRedoEnabled(false);
    twin->setVerticalScrollBarPolicy(pane->verticalScrollBarPolicy());
    twin->setHorizontalScrollBarPolicy(pane->horizontalScrollBarPolicy());
    twin->show();
    pane->clearFocus();
    const auto lines = [](int n, int k) {
        QString t;
        for (int i = 0; i < n; ++i)
            t += QString("%1 ").arg((i + k) & 0xFF, 2, 16, QChar('0')).toUpper().repeated(13) +
                 "\r\n";
        return t;
    };
    // A block's 81 lines, one command, more than two pages at once, a few lines, a part line.
    const int kLines[] = {81, 1, 81, 40, 81, 200, 3, 81, 81, 0, 81};
    for (int round = 0; round < 3; ++round)
        for (int n : kLines) {
            const QString text = n == 0 ? QString("A5 5B ") : lines(n, round);
            dlg->Edit(1041).ReplaceSel(text);
            QTextCursor c = twin->textCursor();
            c.insertText(QString(text).replace("\r\n", "\n"));
            twin->setTextCursor(c);
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " lines");
            ASSERT_EQ(pane->toPlainText(), twin->toPlainText());
            EXPECT_EQ(pane->verticalScrollBar()->value(), twin->verticalScrollBar()->value());
            EXPECT_EQ(pane->cursorRect(), twin->cursorRect());
            EXPECT_EQ(pane->grab().toImage(), twin->grab().toImage());
        }
}

TEST_F(PlatformTest, SliderSendsCustomDrawOnChangesAndReleasedCaptureOnMouseRelease) {
    Make();
    dlg->routes = {
        {WM_NOTIFY, NM_CUSTOMDRAW, {1013}, "draw", &CTestDlg::Handler<1>},
        {WM_NOTIFY, NM_RELEASEDCAPTURE, {1013}, "release", &CTestDlg::Handler<2>},
    };
    std::vector<int> drawnAt;
    dlg->onHandle = [&](const SMsg& m) {
        if (m.code == NM_CUSTOMDRAW)
            drawnAt.push_back(dlg->Slider(1013).GetPos());
    };
    Open();
    CSliderCtrl s = dlg->Slider(1013);
    s.SetRange(0, 99);
    s.SetLineSize(0);
    s.SetPageSize(1);
    EXPECT_EQ(s.GetRangeMax(), 99);
    EXPECT_EQ(s.GetLineSize(), 0);
    drawnAt.clear();
    s.SetPos(42);
    EXPECT_EQ(drawnAt, std::vector<int>{42});
    s.SetPos(42); // same position: still redrawn
    EXPECT_EQ(drawnAt.size(), 2u);

    QWidget* w = dlg->ControlWidget(1013);
    w->setFocus();
    QTest::keyClick(w, Qt::Key_PageDown);
    EXPECT_EQ(s.GetPos(), 43);
    EXPECT_EQ(drawnAt.back(), 43);
    QTest::keyClick(w, Qt::Key_Right); // line size 0: no move
    EXPECT_EQ(s.GetPos(), 43);
    EXPECT_EQ(dlg->Count(2), 0); // keyboard moves never release a capture

    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(2, w->height() / 2));
    EXPECT_EQ(dlg->Count(2), 1);
    EXPECT_LT(s.GetPos(), 43); // a click left of the thumb pages down
    EXPECT_EQ(drawnAt.back(), s.GetPos());
}

TEST_F(PlatformTest, ProgressClampsAndReturnsThePreviousPosition) {
    Make();
    Open();
    CProgressCtrl p = dlg->Progress(1034);
    p.SetRange32(0, 1000);
    int lo = -1, hi = -1;
    p.GetRange(lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1000);
    EXPECT_EQ(p.SetPos(250), 0);
    EXPECT_EQ(p.SetPos(5000), 250);
    EXPECT_EQ(p.GetPos(), 1000);
    EXPECT_FALSE(static_cast<QProgressBar*>(p.Widget())->isTextVisible());

    // An empty range is an empty bar, not Qt's busy indicator.
    p.SetRange32(0, 0);
    p.GetRange(lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 0);
    EXPECT_EQ(p.GetPos(), 0);
    EXPECT_EQ(p.SetPos(1024), 0);
    EXPECT_EQ(p.GetPos(), 0);
    auto* bar = static_cast<QProgressBar*>(p.Widget());
    EXPECT_LT(bar->minimum(), bar->maximum()) << "busy indicator";
    EXPECT_EQ(bar->value(), bar->minimum());
}

// ---- Window, timers, boxes ----------------------------------------------------------------

TEST_F(PlatformTest, TimersGoThroughTheHostAndDieWithTheWindow) {
    Make();
    dlg->routes = {{WM_TIMER, 0, {}, "timer", &CTestDlg::Handler<1>}};
    Open();
    dlg->SetTimer(2002, 500);
    dlg->SetTimer(1, 300);
    dlg->SetTimer(2002, 3000); // replaces
    EXPECT_EQ(timers->Interval(2002), 3000u);
    ASSERT_TRUE(timers->Fire(2002));
    ASSERT_EQ(dlg->calls.size(), 1u);
    EXPECT_EQ(dlg->calls[0].msg.wParam, 2002u);
    EXPECT_TRUE(dlg->KillTimer(2002));
    EXPECT_FALSE(timers->Fire(2002));
    dlg.reset();
    EXPECT_TRUE(timers->Running().empty());
}

TEST_F(PlatformTest, BoxesCarryTheirCaptionsAndTheFileFilterIsConverted) {
    Make();
    Open();
    dlg->AfxMessageBox("Open COM failed!");
    dlg->MessageBox("Time out!", "Message!", MB_OK | MB_ICONINFORMATION);
    ASSERT_EQ(boxes->shown.size(), 2u);
    EXPECT_EQ(boxes->shown[0].caption, QString("test_platform"));
    EXPECT_EQ(boxes->shown[0].caption, AfxGetAppName());
    EXPECT_EQ(boxes->shown[1].caption, QString("Message!"));
    EXPECT_EQ(boxes->shown[1].type, MB_ICONINFORMATION);
    files->answer = QString("/tmp/a.bin");
    EXPECT_EQ(dlg->GetOpenFileName("Binary file(*.bin)|*.bin||", "bin"), files->answer);
    EXPECT_EQ(files->lastFilter, QString("Binary file(*.bin)|*.bin||"));
    // A name that already shows its patterns is shown as it is, once.
    EXPECT_EQ(QtNameFilters("Binary file(*.bin)|*.bin||"),
              std::vector<QString>{"Binary file(*.bin)"});
    EXPECT_EQ(QtNameFilters("Images|*.png;*.jpg|All|*.*||"),
              (std::vector<QString>{"Images (*.png *.jpg)", "All (*.*)"}));
}

TEST_F(PlatformTest, EscEnterAndTheCloseBoxEndTheModalLoop) {
    struct SCase {
        const char* name;
        std::function<void(CTestDlg&)> act;
        int nResult;
    };
    const SCase cases[] = {
        {"Esc", [](CTestDlg& d) { QTest::keyClick(d.Window(), Qt::Key_Escape); }, IDCANCEL},
        {"Enter in the port list",
         [](CTestDlg& d) {
             d.ControlWidget(1000)->setFocus();
             QTest::keyClick(d.ControlWidget(1000), Qt::Key_Return);
         },
         IDOK},
        {"close box", [](CTestDlg& d) { d.Window()->close(); }, IDCANCEL},
        {"EndDialog", [](CTestDlg& d) { d.EndDialog(7); }, 7},
    };
    for (const SCase& c : cases) {
        Make();
        CTestDlg* d = dlg.get();
        QTimer::singleShot(0, [d, &c] { c.act(*d); });
        EXPECT_EQ(dlg->DoModal(), c.nResult) << c.name;
        EXPECT_FALSE(dlg->Window()->isVisible()) << c.name;
    }
}

TEST_F(PlatformTest, EnterOnAPushButtonClicksItAndKeepsTheWindowOpen) {
    Make();
    dlg->routes = {{WM_COMMAND, BN_CLICKED, {1002}, "connect", &CTestDlg::Handler<1>}};
    Open();
    QWidget* b = dlg->ControlWidget(1002);
    b->setFocus();
    QTest::keyClick(b, Qt::Key_Return);
    EXPECT_EQ(dlg->Count(1), 1);
    EXPECT_TRUE(dlg->Window()->isVisible());
}

TEST_F(PlatformTest, AboutTemplateClosesWithItsOkButton) {
    Make(AboutDialogTemplate());
    CTestDlg* d = dlg.get();
    QTimer::singleShot(0, [d] {
        QWidget* ok = d->ControlWidget(IDOK);
        QTest::mouseClick(ok, Qt::LeftButton, Qt::NoModifier, ok->rect().center());
    });
    EXPECT_EQ(dlg->DoModal(), IDOK);
    EXPECT_EQ(dlg->Window()->windowTitle(), QString("关于 Orbelin"));
    EXPECT_EQ(dlg->GetDlgItemText(IDOK), QString("确定"));
}

// ---- Messages from other threads ------------------------------------------------------------

TEST_F(PlatformTest, PostMessageFromAnotherThreadReachesTheHandler) {
    Make();
    dlg->routes = {{WM_SERIAL_FAILED, 0, {}, "failed", &CTestDlg::Handler<1>}};
    Open();
    std::thread t([d = dlg.get()] { d->PostMessage(WM_SERIAL_FAILED, 3, 4); });
    t.join();
    ASSERT_TRUE(WaitFor([&] { return dlg->Count(1) == 1; }));
    EXPECT_EQ(dlg->calls[0].msg.wParam, 3u);
    EXPECT_EQ(dlg->calls[0].msg.lParam, 4);
}

TEST_F(PlatformTest, BlockingSendDeliversInOrderAndGivesUpWhenStopped) {
    Make();
    dlg->routes = {{WM_SERIAL_BYTE, 0, {}, "byte", &CTestDlg::Handler<1>}};
    Open();
    auto stop = std::make_shared<CStopSignal>();
    const BYTE bytes[] = {0xA5, 0x5B, 0x01, 0x02};
    std::atomic<int> result{-1};
    std::thread sender(
        [&] { result = SendBytesBlocking(dlg.get(), WM_SERIAL_BYTE, bytes, 4, 0, stop) ? 1 : 0; });
    ASSERT_TRUE(WaitFor([&] { return result != -1; }));
    sender.join();
    EXPECT_EQ(result, 1);
    std::vector<WPARAM> got;
    for (const SCall& c : dlg->calls)
        got.push_back(c.msg.wParam);
    EXPECT_EQ(got, (std::vector<WPARAM>{0xA5, 0x5B, 0x01, 0x02}));

    // The user-interface thread is busy (here: joining); a stop request frees the sender.
    dlg->calls.clear();
    std::atomic<bool> sending{false};
    std::thread blocked([&] {
        sending = true;
        result = SendBytesBlocking(dlg.get(), WM_SERIAL_BYTE, bytes, 4, 0, stop) ? 1 : 0;
    });
    while (!sending)
        std::this_thread::yield();
    stop->Request();
    blocked.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(dlg->calls.empty());
    // The bytes are still handled, in order, once the window gets to them.
    ASSERT_TRUE(WaitFor([&] { return dlg->calls.size() == 4; }));
    EXPECT_EQ(dlg->calls[0].msg.wParam, 0xA5u);
}

int g_nDelivered = 0; // counted outside the window, which may be gone when a post arrives

LRESULT CountDelivery(CDialog&, const SMsg&) {
    ++g_nDelivered;
    return 1;
}

TEST_F(PlatformTest, PostsToADestroyedWindowAreDropped) {
    Make();
    dlg->routes = {{WM_SERIAL_FAILED, 0, {}, "failed", &CountDelivery}};
    Open();
    g_nDelivered = 0;
    dlg->PostMessage(WM_SERIAL_FAILED);
    QCoreApplication::processEvents();
    ASSERT_EQ(g_nDelivered, 1); // a post to a live window arrives here

    dlg->PostMessage(WM_SERIAL_FAILED);
    dlg.reset();
    QCoreApplication::processEvents(); // must not reach the dead window
    EXPECT_EQ(g_nDelivered, 1);
}

TEST_F(PlatformTest, SystemMenuItemsSitInTheWindowsContextMenu) {
    Make();
    dlg->routes = {{WM_SYSCOMMAND, 0, {}, "sys", &CTestDlg::Handler<1>}};
    Open();
    dlg->AppendSystemMenuSeparator();
    dlg->AppendSystemMenuItem(IDM_ABOUTBOX, AfxLoadString(101));
    EXPECT_EQ(AfxLoadString(101), QString("关于 Orbelin ..."));
    QStringList texts;
    QTimer::singleShot(0, [&] {
        QWidget* popup = QApplication::activePopupWidget();
        ASSERT_NE(popup, nullptr);
        for (QAction* a : popup->actions()) {
            texts << (a->isSeparator() ? QString("-") : a->text());
            if (a->text() == AfxLoadString(101))
                a->trigger();
        }
        popup->close();
    });
    // A right click where no control is: below the device line, left of the upgrade group.
    const QPoint blank = dlg->DluToPixels(100, 295, 1, 1).topLeft();
    ASSERT_EQ(dlg->Window()->childAt(blank), nullptr);
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, blank, dlg->Window()->mapToGlobal(blank));
    QApplication::sendEvent(dlg->Window(), &menuEvent);
    EXPECT_EQ(texts, QStringList({"-", "关于 Orbelin ..."}));
    ASSERT_EQ(dlg->Count(1), 1);
    EXPECT_EQ(dlg->calls[0].msg.wParam, IDM_ABOUTBOX);
}

TEST_F(PlatformTest, OwnMenuItemsFollowTheSystemItemsWithChecksAndShortcuts) {
    Make();
    Open();
    dlg->AppendSystemMenuItem(IDM_ABOUTBOX, QStringLiteral("About"));
    int nRuns = 0;
    bool bOn = true;
    dlg->AddContextMenuItem(
        {QStringLiteral("Window..."), [&] { ++nRuns; }, QStringLiteral("Ctrl+T"), {}});
    dlg->AddContextMenuItem(
        {QStringLiteral("Option"), [&] { bOn = !bOn; }, {}, [&] { return bOn; }});
    QStringList texts;
    QTimer::singleShot(0, [&] {
        QWidget* popup = QApplication::activePopupWidget();
        ASSERT_NE(popup, nullptr);
        for (QAction* a : popup->actions()) {
            texts << (a->isSeparator()
                          ? QString("-")
                          : a->text() + (a->isChecked() ? QString(" [x]") : QString()));
            if (a->text() == QStringLiteral("Option"))
                a->trigger();
        }
        popup->close();
    });
    const QPoint blank = dlg->DluToPixels(100, 295, 1, 1).topLeft();
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, blank, dlg->Window()->mapToGlobal(blank));
    QApplication::sendEvent(dlg->Window(), &menuEvent);
    EXPECT_EQ(texts, QStringList({"About", "-", "Window...", "Option [x]"}));
    EXPECT_FALSE(bOn);
    EXPECT_EQ(dlg->Count(1), 0);

    dlg->Window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg->Window()));
    QTest::keyClick(dlg->ControlWidget(1002), Qt::Key_T, Qt::ControlModifier);
    EXPECT_EQ(nRuns, 1);
}

TEST(Settings, KeepValuesAcrossRunsAndIgnoreWhatIsNoFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/tarvex.conf");
    {
        CSettings s(path);
        EXPECT_EQ(s.Value("port", "none"), QString("none"));
        s.SetValue("port", "COM3 = /dev/ttyUSB0\nline");
        s.SetBoolValue("reconnect", true);
        EXPECT_EQ(s.Value("port"), QString("COM3 = /dev/ttyUSB0\nline"));
    }
    {
        CSettings s(path);
        EXPECT_EQ(s.Value("port"), QString("COM3 = /dev/ttyUSB0\nline"));
        EXPECT_TRUE(s.BoolValue("reconnect"));
        s.Remove("port");
        s.Flush();
        EXPECT_EQ(CSettings(path).Value("port", "gone"), QString("gone"));
    }
    // A FIFO under the name would block a plain open forever.
    const QString fifo = dir.filePath("fifo.conf");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    CUnblocker unblock(QFile::encodeName(fifo), std::chrono::milliseconds(3000));
    {
        CSettings s(fifo);
        unblock.Done();
        EXPECT_EQ(s.Value("port", "default"), QString("default"));
    }
}

// A disk with less room than the file needs: the write is put off, and the file keeps what it
// held, whole, instead of a temporary file cut short by the full disk renamed over it.
TEST(Settings, ADiskTooFullForTheFileLeavesItWholeAndTheChangeIsWrittenOnceThereIsRoom) {
    CSmallDisk disk(64);
    if (!disk.IsValid())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString path = disk.Path() + "/tarvex.conf";
    const QString big(10000, QChar('v'));
    {
        CSettings s(path);
        s.SetValue("kept", big);
        s.Flush();
    }
    disk.Fill();
    {
        // Two pages of room: less than the file.
        QFile filler(disk.Path() + "/.filler");
        ASSERT_TRUE(filler.resize(filler.size() - 8192));
    }
    {
        CSettings s(path);
        s.SetValue("new", "value");
        s.Flush();
    }
    // Read from the disk: another store of this process might answer from Qt's cache.
    auto held = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    EXPECT_TRUE(held().contains("kept=" + big.toLatin1() + "\n")) << held().size();
    disk.Free();
    {
        CSettings s(path);
        s.SetValue("new", "value");
        s.Flush();
    }
    EXPECT_TRUE(held().contains("new=value\n"));
    EXPECT_TRUE(held().contains("kept=" + big.toLatin1() + "\n")) << held().size();
}

// A value of about 16 KB of text that is not ASCII: a store that escapes it byte by byte writes
// several times that.
QString LongText(int n) {
    return QString("Ünïcødé – значение %1 ").arg(n).repeated(500);
}

// A second panel's store on the same file, changing its own keys as fast as it can until it is
// killed: PATH KEY. Says "running" once it has written twice (each write is synced to disk, which
// a busy disk makes slow).
const STestChild kSettingsWriter("settings-writer", [](const QStringList& args) {
    CSettings s(args.value(0));
    const QString key = args.value(1);
    for (int i = 1;; ++i) {
        s.SetValue(key + "/n", QString::number(i));
        s.SetValue(key + "/text", LongText(i));
        s.Flush();
        // A breath between writes, as a panel has. The other writer's lock waits back off up to
        // seconds between tries; a breath shorter than a write (a slow disk, a sanitizer) would
        // find the lock held at nearly every try and starve it. Random, so that the kill still
        // lands inside a write as often as not.
        QThread::msleep(1 + QRandomGenerator::global()->bounded(40u));
        if (i == 2)
            std::printf("running\n"), std::fflush(stdout);
    }
    return 0;
});

// Two stores writing different keys of one file in a loop, killed in the middle: the file reads
// back whole, with both stores' last values, and a later write is not held by a dead one's lock.
TEST(Settings, TwoWritersKilledInTheMiddleLeaveAWholeFileWithBothOfTheirValues) {
    QTemporaryDir dir;
    const QString path = dir.filePath("tarvex/tarvex.conf");
    CChildProcess writers[2];
    int nRunning = 0;
    for (int i = 0; i < 2; ++i) {
        writers[i].onLine = [&](const QString& line) { nRunning += line == "running"; };
        ASSERT_TRUE(writers[i].Start(TestProgramPath(),
                                     TestChildArgs("settings-writer", {path, i ? "b" : "a"})));
    }
    ASSERT_TRUE(WaitFor([&] { return nRunning == 2; }, std::chrono::milliseconds(60000)));
    for (CChildProcess& w : writers) {
        w.Kill();
        ASSERT_TRUE(w.WaitForFinished(5000));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    EXPECT_LE(content.size(), CSettings::kMaxFileBytes);
    CSettings s(path);
    for (const char* key : {"a", "b"}) {
        SCOPED_TRACE(key);
        const int n = s.Value(QString(key) + "/n").toInt();
        EXPECT_GE(n, 2);
        const QString text = s.Value(QString(key) + "/text");
        // Written in one change with its number: the file holds both or neither.
        EXPECT_TRUE(text == LongText(n) || text == LongText(n - 1)) << n;
        // A person reading the file reads the text as it is.
        EXPECT_TRUE(content.contains(text.left(40).toUtf8()));
    }
    s.SetValue("after", "kill");
    s.Flush();
    EXPECT_EQ(CSettings(path).Value("after"), QString("kill"));
}

} // namespace

// ---- The real boxes and file dialog ------------------------------------------------------------

namespace {

// Runs `act` on the first modal widget of type T once it is up; false if none came up in time.
template <class T> void OnModal(QObject* guard, std::function<void(T*)> act, bool* pSeen) {
    QTimer::singleShot(20, guard, [guard, act, pSeen] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            *pSeen = true;
            act(w);
        } else {
            OnModal<T>(guard, act, pSeen);
        }
    });
}

} // namespace

TEST_F(PlatformTest, RealBoxesAskYesOrNoWithNoAsTheDefault) {
    auto host = MakeQtMessageBoxHost();
    struct SCase {
        const char* name;
        std::function<void(QMessageBox*)> answer;
        int nResult;
    };
    const SCase cases[] = {
        {"Enter", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }, IDNO},
        {"Esc", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, IDNO},
        {"Yes", [](QMessageBox* b) { b->button(QMessageBox::Yes)->click(); }, IDYES},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        QObject guard;
        bool bSeen = false;
        QMessageBox::StandardButtons buttons;
        QAbstractButton* pDefault = nullptr;
        QAbstractButton* pNo = nullptr;
        OnModal<QMessageBox>(
            &guard,
            [&](QMessageBox* b) {
                buttons = b->standardButtons();
                pDefault = b->defaultButton();
                pNo = b->button(QMessageBox::No);
                c.answer(b);
            },
            &bSeen);
        QTimer::singleShot(10000, &guard, [] {
            if (QWidget* w = QApplication::activeModalWidget())
                w->close(); // fail, never hang
        });
        const int nResult = host->Show(nullptr, "Quit anyway?", "tarvex",
                                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
        ASSERT_TRUE(bSeen);
        EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(pDefault, pNo);
        EXPECT_EQ(nResult, c.nResult);
    }
}

// The program closes an open question with the answer it gives: the box goes at once, even when
// another box opens before the question's own loop has returned, and the question returns that
// answer. Only a box that is open can be closed.
TEST_F(PlatformTest, RealBoxesCloseWithTheAnswerTheProgramGives) {
    auto host = MakeQtMessageBoxHost();
    EXPECT_FALSE(host->Close("Quit anyway?", IDNO));
    QObject guard;
    bool bSeen = false, bClosed = false, bQuestionShownUnder = true;
    int nInner = 0;
    OnModal<QMessageBox>(
        &guard,
        [&](QMessageBox* question) {
            bClosed = host->Close("Quit anyway?", IDNO);
            bQuestionShownUnder = question->isVisible();
            bool bInnerSeen = false;
            OnModal<QMessageBox>(
                &guard, [](QMessageBox* b) { b->button(QMessageBox::Ok)->click(); }, &bInnerSeen);
            nInner = host->Show(nullptr, "Update successful!", "Message!", MB_OK);
        },
        &bSeen);
    QTimer::singleShot(10000, &guard, [] {
        while (QWidget* w = QApplication::activeModalWidget())
            w->close(); // fail, never hang
    });
    const int nResult =
        host->Show(nullptr, "Quit anyway?", "tarvex", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    ASSERT_TRUE(bSeen);
    EXPECT_TRUE(bClosed);
    EXPECT_FALSE(bQuestionShownUnder);
    EXPECT_EQ(nInner, IDOK);
    EXPECT_EQ(nResult, IDNO);
    EXPECT_FALSE(host->Close("Quit anyway?", IDNO)) << "closed already";
}

// A box is wide enough for its caption and the title bar's buttons beside it, however short its
// text: the window manager would cut the caption off.
TEST_F(PlatformTest, RealBoxesAreWideEnoughForTheirCaption) {
    auto host = MakeQtMessageBoxHost();
    const struct {
        const char* caption;
        const char* detail; // a detail makes the box lay itself out again
    } cases[] = {{"Message!", ""},
                 {"A caption far longer than the text under it", ""},
                 {"A caption far longer than the text under it", "Input 2 was sent twice."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.caption << " / " << c.detail);
        QObject guard;
        bool bSeen = false;
        int nWidth = 0;
        int nCaption = 0;
        OnModal<QMessageBox>(
            &guard,
            [&](QMessageBox* b) {
                QFont bold = b->font();
                bold.setBold(true);
                nCaption = QFontMetrics(bold).horizontalAdvance(b->windowTitle());
                nWidth = b->width();
                b->button(QMessageBox::Ok)->click();
            },
            &bSeen);
        QTimer::singleShot(10000, &guard, [] {
            if (QWidget* w = QApplication::activeModalWidget())
                w->close(); // fail, never hang
        });
        host->ShowDetailed(nullptr, "Time out!", c.detail, c.caption, MB_OK | MB_ICONINFORMATION);
        ASSERT_TRUE(bSeen);
        EXPECT_GE(nWidth, nCaption + 3 * 32) << "the caption and three title-bar buttons";
    }
}

// The file dialogs, the firmware's Open and the traffic window's Save, show their filters once,
// and look at no file's contents: Qt's own type guess reads a file whose name says nothing, on
// the window's thread for a typed path.
TEST_F(PlatformTest, TheFileDialogsShowTheFilterOnceAndReadNoFile) {
    struct SNoLines : ITrafficLines {
        std::uint64_t Begin() const override { return 0; }
        std::uint64_t End() const override { return 0; }
        QString Line(std::uint64_t) const override { return {}; }
    } noLines;
    CTestDlg owner(MainDialogTemplate(), {timers, boxes, MakeQtFileDialogHost()});
    ASSERT_TRUE(owner.Create());
    CTrafficWindow traffic(owner, noLines);
    struct SCase {
        const char* name;
        QStringList filters;
        const char* shown; // a file the filter shows
        std::function<std::optional<QString>()> open;
    };
    const SCase cases[] = {
        {"open",
         {"Binary file(*.bin)"},
         "fw.bin",
         [] {
             return MakeQtFileDialogHost()->GetOpenFileName(nullptr, "Binary file(*.bin)|*.bin||",
                                                            "bin");
         }},
        {"save",
         {"Text files(*.txt)", "All files(*)"},
         "notes.txt",
         [&] {
             traffic.SaveAs();
             return std::optional<QString>();
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString folder = dir.path();
        for (const char* name : {"firmware", "fw.bin", "notes.txt"}) {
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("\x7f"
                    "ELF some bytes that say what the file is");
        }
        const QByteArray fifo = QFile::encodeName(dir.filePath("pipe"));
        ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

        // Every open of a file in the folder, by any thread of ours.
        const int nNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(nNotify, 0);
        ASSERT_GE(::inotify_add_watch(nNotify, QFile::encodeName(folder).constData(), IN_OPEN), 0);
        // Should anything open the pipe for reading, this lets it go on (to fail, not to hang).
        CUnblocker unblock(fifo, std::chrono::milliseconds(6000));

        const QString oldDir = QDir::currentPath();
        QDir::setCurrent(folder); // where the dialog opens
        QObject guard;
        bool bSeen = false;
        QStringList filters;
        OnModal<QFileDialog>(
            &guard,
            [&](QFileDialog* d) {
                filters = d->nameFilters();
                // The operator types paths: the folder, then a file in it whose name says nothing.
                auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (edit) {
                    edit->clear();
                    QTest::keyClicks(edit, folder + "/");
                    QTest::keyClicks(edit, "firmware");
                }
                // Until the folder's files have their types.
                auto* model = d->findChild<QFileSystemModel*>();
                WaitFor([&] {
                    return model && !model->type(model->index(dir.filePath(c.shown))).isEmpty();
                });
                d->reject();
            },
            &bSeen);
        const std::optional<QString> chosen = c.open();
        QDir::setCurrent(oldDir);
        unblock.Done();

        ASSERT_TRUE(bSeen);
        EXPECT_FALSE(chosen);
        EXPECT_EQ(filters, c.filters);
        QStringList opened;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(nNotify, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if ((e->mask & IN_ISDIR) == 0 && e->len > 0)
                    opened << QString::fromLocal8Bit(e->name);
                p += sizeof(inotify_event) + e->len;
            }
        ::close(nNotify);
        EXPECT_TRUE(opened.isEmpty()) << opened.join(", ").toStdString();
    }
}

namespace {
QStringList g_logLines;
void CaptureLog(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    g_logLines << QString::fromUtf8(ctx.category) + QStringLiteral(": ") + msg;
}
} // namespace

TEST(HeadlessHosts, BoxesBecomeLogLinesAnsweredWithTheirDefaultButton) {
    auto host = MakeLogMessageBoxHost();
    g_logLines.clear();
    const QtMessageHandler old = qInstallMessageHandler(CaptureLog);
    const int nOk = host->ShowDetailed(nullptr, "Time out!", "Input 2 on COM200.\nSent twice.",
                                       "Message!", MB_OK | MB_ICONINFORMATION);
    const int nYes = host->Show(nullptr, "Quit anyway?", "tarvex", MB_YESNO);
    const int nNo = host->Show(nullptr, "Quit anyway?", "tarvex", MB_YESNO | MB_DEFBUTTON2);
    const int nCancel = host->Show(nullptr, "Sure?", "tarvex", MB_OKCANCEL | MB_DEFBUTTON2);
    const std::optional<QString> file =
        MakeNoFileDialogHost()->GetOpenFileName(nullptr, "Binary file(*.bin)|*.bin||", "bin");
    qInstallMessageHandler(old);
    EXPECT_EQ(nOk, IDOK);
    EXPECT_EQ(nYes, IDYES);
    EXPECT_EQ(nNo, IDNO);
    EXPECT_EQ(nCancel, IDCANCEL);
    EXPECT_FALSE(file);
    ASSERT_GE(g_logLines.size(), 1);
    EXPECT_EQ(g_logLines[0], "tarvex.box: Message!: Time out! - Input 2 on COM200. Sent twice.");
}
