// The device controls on a real window: each click or slider release against the frame, the timer
// and the control state that the switcher protocol expects, and the guards around them.
#include "tests/support/DlgFixture.h"

#include "protocol/Frame.h"

#include <QCoreApplication>
#include <QSlider>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

namespace {

// The kind picks how Prepare() sets the control up, whether Act() clicks it or releases its thumb,
// and what ExpectStateKept() reads back. A new kind needs a branch in both switches.
enum class EKind {
    PushLike, // push-like and icon buttons: the click is taken back
    SetButton,
    Slider,
    Osd,
    Border,
    Reset,
};

// One row serves three tests: the successful send in EveryControl, and the closed port and the
// closed gate in Guards. Its expected frame and timer matter in the first one; the guards use the
// control and its state before the action.
struct SCase {
    const char* name;
    EKind kind;
    int id;
    // PushLike/Border: check state before the click; SetButton: list selection; Slider: position.
    int before;
    // Slider: the switcher's confirmed value; Osd: g_bOsdOn.
    int confirmed;
    // The Contrast row shows the slider layout: the new position 60 (0x3C) is the third and the
    // ninth of these ten bytes, and the confirmed value 10 (0x0A) is the seventh.
    Bytes body; // bytes 2..11 of the frame
    // 0 marks a command without a retry timer: the test then expects no new timer and an open
    // gate, and does not look at the interval.
    UINT_PTR timer;
    UINT interval;
};

// GoogleTest finds this overload through the namespace of SCase, so it must stay beside the type.
// Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const SCase& c, std::ostream* os) {
    *os << c.name;
}

// Gives a pointer to member, which Prepare() applies to the dialog to plant a confirmed value. An
// id that is not one of the first three falls through to sharpness, so pass slider ids only.
std::int32_t CTarvexDlg::*ConfirmedMember(int slider) {
    switch (slider) {
    case IDC_CONTRAST:
        return &CTarvexDlg::m_nContrast;
    case IDC_BRIGHTNESS:
        return &CTarvexDlg::m_nBrightness;
    case IDC_COLOR:
        return &CTarvexDlg::m_nColor;
    default:
        return &CTarvexDlg::m_nSharpness;
    }
}

// Pairs each slider with the box that echoes its position. As in ConfirmedMember(), an unknown id
// ends up at sharpness.
int NumberBoxOf(int slider) {
    switch (slider) {
    case IDC_CONTRAST:
        return IDC_CONTRAST_VAL;
    case IDC_BRIGHTNESS:
        return IDC_BRIGHTNESS_VAL;
    case IDC_COLOR:
        return IDC_COLOR_VAL;
    default:
        return IDC_SHARPNESS_VAL;
    }
}

// Any id other than IDC_RES_SET yields the size list, so call it for SetButton rows only.
int ListOf(int setButton) {
    return setButton == IDC_RES_SET ? IDC_RES_LIST : IDC_PIP_SIZE;
}

// Every control of the panel that sends a command, with what it must send.
const SCase kCases[] = {
    {"IN1_alreadyOn", EKind::PushLike, IDC_IN1, 1, 0, {2, 3, 1, 0, 1, 0, 0, 0, 1, 0}, 2000, 500},
    {"IN2", EKind::PushLike, IDC_IN2, 0, 0, {2, 3, 2, 0, 1, 0, 0, 0, 2, 0}, 2002, 500},
    {"IN3", EKind::PushLike, IDC_IN3, 0, 0, {2, 3, 3, 0, 1, 0, 0, 0, 3, 0}, 2004, 500},
    {"IN4", EKind::PushLike, IDC_IN4, 0, 0, {2, 3, 4, 0, 1, 0, 0, 0, 4, 0}, 2006, 500},
    {"MultiFour", EKind::PushLike, IDC_MULTI4, 0, 0, {8, 5, 0, 0, 0, 0, 0, 0, 0x22, 0}, 3000, 500},
    {"MultiOnePlusThree_alreadyOn",
     EKind::PushLike,
     IDC_MULTI13,
     1,
     0,
     {8, 5, 1, 0, 0, 0, 0, 0, 0x13, 0},
     3002,
     500},
    {"MultiSingle",
     EKind::PushLike,
     IDC_MULTI1,
     0,
     0,
     {8, 5, 2, 0, 0, 0, 0, 0, 0x11, 0},
     3004,
     500},
    {"Resolution1360X768",
     EKind::SetButton,
     IDC_RES_SET,
     4,
     0,
     {8, 6, 4, 0, 0, 0, 0, 0, 4, 0},
     1000,
     500},
    {"Contrast",
     EKind::Slider,
     IDC_CONTRAST,
     60,
     10,
     {8, 1, 0x3C, 0, 0, 0, 0x0A, 0, 0x3C, 0},
     4000,
     500},
    {"Brightness",
     EKind::Slider,
     IDC_BRIGHTNESS,
     99,
     50,
     {8, 2, 0x63, 0, 0, 0, 0x32, 0, 0x63, 0},
     4002,
     500},
    {"Color", EKind::Slider, IDC_COLOR, 0, 7, {8, 3, 0, 0, 0, 0, 7, 0, 0, 0}, 4004, 500},
    {"Sharpness", EKind::Slider, IDC_SHARPNESS, 8, 3, {8, 4, 8, 0, 0, 0, 3, 0, 8, 0}, 4006, 500},
    {"Mode1_alreadyOn", EKind::PushLike, IDC_MODE1, 1, 0, {0x19, 1, 1, 0, 0, 0, 0, 0, 1, 0}, 0, 0},
    {"Mode2", EKind::PushLike, IDC_MODE2, 0, 0, {0x19, 1, 2, 0, 0, 0, 0, 0, 2, 0}, 0, 0},
    {"Mode3", EKind::PushLike, IDC_MODE3, 0, 0, {0x19, 1, 3, 0, 0, 0, 0, 0, 3, 0}, 0, 0},
    {"Mode4", EKind::PushLike, IDC_MODE4, 0, 0, {0x19, 1, 4, 0, 0, 0, 0, 0, 4, 0}, 0, 0},
    {"Mode5", EKind::PushLike, IDC_MODE5, 0, 0, {0x19, 1, 5, 0, 0, 0, 0, 0, 5, 0}, 0, 0},
    {"PipTopLeft", EKind::PushLike, IDC_PIP1, 0, 0, {0x19, 3, 1, 0, 0, 0, 0, 0, 1, 0}, 0, 0},
    {"PipTopRight_alreadyOn",
     EKind::PushLike,
     IDC_PIP2,
     1,
     0,
     {0x19, 3, 2, 0, 0, 0, 0, 0, 2, 0},
     0,
     0},
    {"PipBottomLeft", EKind::PushLike, IDC_PIP3, 0, 0, {0x19, 3, 3, 0, 0, 0, 0, 0, 3, 0}, 0, 0},
    {"PipBottomRight", EKind::PushLike, IDC_PIP4, 0, 0, {0x19, 3, 4, 0, 0, 0, 0, 0, 4, 0}, 0, 0},
    {"PipSizeLarge",
     EKind::SetButton,
     IDC_PIP_SIZE_SET,
     2,
     0,
     {0x19, 5, 3, 0, 0, 0, 0, 0, 3, 0},
     0,
     0},
    {"OsdOn_confirmedOff", EKind::Osd, IDC_OSD_ON, 0, 0, {8, 9, 1, 0, 0, 0, 0, 0, 1, 0}, 5003, 500},
    {"OsdOff_confirmedOn",
     EKind::Osd,
     IDC_OSD_OFF,
     0,
     1,
     {8, 9, 0, 0, 0, 0, 0, 0, 0, 0},
     5005,
     500},
    {"OsdOn_confirmedOn", EKind::Osd, IDC_OSD_ON, 0, 1, {8, 9, 1, 0, 0, 0, 0, 0, 1, 0}, 5003, 500},
    {"BorderShow",
     EKind::Border,
     IDC_BORDER,
     0,
     0,
     {0x0C, 1, 0x0F, 0, 0x0F, 0, 0, 0, 0, 0},
     5011,
     500},
    {"BorderHide",
     EKind::Border,
     IDC_BORDER,
     1,
     0,
     {0x0C, 1, 0xF0, 0, 0xF0, 0, 0, 0, 0, 0},
     5011,
     500},
    {"FactoryReset", EKind::Reset, IDC_RESET, 0, 0, {8, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}, 5007, 3000},
};

// The row name becomes the last part of the test name, so names in kCases must be unique and hold
// only letters, digits and underscores; GoogleTest rejects others.
std::string CaseName(const ::testing::TestParamInfo<SCase>& info) {
    return info.param.name;
}

class ControlsTest : public DlgFixture {
protected:
    // The base set-up runs first, so that timers it leaves running belong to the baseline and are
    // not blamed on the control under test.
    void SetUp() override {
        DlgFixture::SetUp();
        const auto running = timers->Running();
        timersBefore.insert(running.begin(), running.end());
    }

    // Running timers minus the baseline from SetUp(). A timer that was already running then stays
    // invisible here, even if the command starts it again.
    std::set<UINT_PTR> NewTimers() const {
        std::set<UINT_PTR> out;
        for (UINT_PTR id : timers->Running())
            if (!timersBefore.count(id))
                out.insert(id);
        return out;
    }

    // Puts the control into its state before the operator acts, then acts.
    void Prepare(const SCase& c) {
        switch (c.kind) {
        // Rows start from both 0 and 1 (IN2 and IN1_alreadyOn, for example), so a click that
        // wrongly sets the check and one that wrongly clears it both show up.
        case EKind::PushLike:
        case EKind::Border:
            dlg->Button(c.id).SetCheck(c.before);
            break;
        case EKind::SetButton:
            dlg->Combo(ListOf(c.id)).SetCurSel(c.before);
            break;
        // Confirmed value and position differ in each slider row, so a frame that mixes them up
        // cannot pass.
        case EKind::Slider:
            (*dlg).*ConfirmedMember(c.id) = c.confirmed;
            dlg->Slider(c.id).SetPos(c.before);
            break;
        // Only the confirmed flag is planted. The two radio buttons keep what the fixture gave
        // them, since the click decides what they show next.
        case EKind::Osd:
            g_bOsdOn = c.confirmed;
            break;
        case EKind::Reset:
            break;
        }
    }

    // The release must leave the thumb where Prepare() put it, because the expected frame carries
    // exactly that position.
    void Act(const SCase& c) {
        if (c.kind == EKind::Slider)
            ReleaseOnThumb(c.id);
        else
            Click(c.id);
    }

    // What the control shows when nothing was sent: as before the click, except the radio pair,
    // which keeps what the click made of it.
    void ExpectStateKept(const SCase& c) {
        switch (c.kind) {
        case EKind::PushLike:
        case EKind::Border:
            EXPECT_EQ(dlg->Button(c.id).GetCheck(), c.before) << "click not undone";
            break;
        case EKind::SetButton:
            EXPECT_EQ(dlg->Combo(ListOf(c.id)).GetCurSel(), c.before);
            break;
        // The thumb and its number box are both checked, as a refused release must not leave them
        // telling different values.
        case EKind::Slider:
            EXPECT_EQ(dlg->Slider(c.id).GetPos(), c.before);
            EXPECT_EQ(dlg->GetDlgItemText(NumberBoxOf(c.id)), QString::number(c.before));
            break;
        case EKind::Osd:
            // The clicked button is on and its partner off, whatever g_bOsdOn says. This holds for
            // a refused click only; after a real send the pair goes back to the confirmed state.
            EXPECT_EQ(dlg->Button(c.id).GetCheck(), 1);
            EXPECT_EQ(dlg->Button(c.id == IDC_OSD_ON ? IDC_OSD_OFF : IDC_OSD_ON).GetCheck(), 0);
            break;
        case EKind::Reset:
            break;
        }
    }

    // Filled once in SetUp() and not refreshed, so NewTimers() reports everything started since
    // then, not just since the last action.
    std::set<UINT_PTR> timersBefore;
};

// Separate from Guards because an instantiation applies to a whole suite, and the two make
// opposite demands on the same rows.
class EveryControl : public ControlsTest, public ::testing::WithParamInterface<SCase> {};

TEST_P(EveryControl, SendsItsFrameStartsItsTimerAndKeepsShowingTheConfirmedState) {
    const SCase& c = GetParam();
    Connected();
    Prepare(c);
    Act(c);

    // Fatal on purpose: the next line takes sent[0], which does not exist if nothing went out. The
    // length check below protects the reads of f[0] and f[1] in the same way.
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& f = sent[0];
    ASSERT_EQ(f.size(), kCommandLength);
    EXPECT_EQ(f[0], 0xA5);
    EXPECT_EQ(f[1], 0x5B);
    EXPECT_EQ(Body(f), c.body);
    EXPECT_TRUE(ChecksumOk(f.data(), f.size()));
    EXPECT_TRUE(boxes->shown.empty());

    if (c.timer != 0) {
        // Comparing whole sets also catches a surplus timer: for IN2 the result must be 2002 and
        // nothing else.
        EXPECT_EQ(NewTimers(), std::set<UINT_PTR>{c.timer});
        EXPECT_EQ(timers->Interval(c.timer), c.interval);
        EXPECT_EQ(g_bReady, 0) << "the gate stays closed until the acknowledgement";
    } else {
        EXPECT_TRUE(NewTimers().empty());
        EXPECT_EQ(g_bReady, 1) << "no retry pair: the gate reopens at once";
    }

    switch (c.kind) {
    // OsdOn_confirmedOff clicks On while the confirmed value is 0, so On must read 0 and Off 1 - 0
    // = 1. ExpectStateKept() would demand the reverse, hence the separate branch.
    case EKind::Osd: // put back to what the switcher confirmed
        EXPECT_EQ(dlg->Button(IDC_OSD_ON).GetCheck(), c.confirmed);
        EXPECT_EQ(dlg->Button(IDC_OSD_OFF).GetCheck(), 1 - c.confirmed);
        break;
    case EKind::SetButton:
        ExpectStateKept(c);
        // The list index waits here as the requested resolution, 4 for Resolution1360X768. The
        // size button has no such check.
        if (c.id == IDC_RES_SET) {
            EXPECT_EQ(dlg->m_nResolutionPending, c.before);
        }
        break;
    default:
        ExpectStateKept(c);
        break;
    }
}

// Each row becomes its own test whose name ends in the row name, such as "/IN2", so a single
// control can be run with a filter.
INSTANTIATE_TEST_SUITE_P(Controls, EveryControl, ::testing::ValuesIn(kCases), CaseName);

class Guards : public ControlsTest, public ::testing::WithParamInterface<SCase> {};

TEST_P(Guards, PortClosedShowsOpenComFailedAndSendsNothing) {
    const SCase& c = GetParam();
    // Connected() is left out, and that is what makes the port count as closed in this test.
    Prepare(c);
    Act(c);

    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Open COM failed!"));
    EXPECT_EQ(boxes->shown[0].detail,
              "No port is connected. Choose the switcher's port in the list and press "
              "\"Connect\" first.");
    EXPECT_EQ(boxes->shown[0].caption, AfxGetAppName());
    EXPECT_EQ(boxes->shown[0].type, MB_OK);
    EXPECT_TRUE(NewTimers().empty());
    // A refused command must not close the gate: no reply would ever come to open it again.
    EXPECT_EQ(g_bReady, 1);
    ExpectStateKept(c);
}

TEST_P(Guards, GateClosedIsSilentAndSendsNothing) {
    const SCase& c = GetParam();
    Connected();
    // Set after Connected(), so that nothing done while connecting can undo it.
    g_bReady = 0; // another command awaits its reply
    Prepare(c);
    Act(c);

    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_TRUE(NewTimers().empty());
    // The refused action must not open the gate either, since it belongs to the command still
    // waiting for its reply.
    EXPECT_EQ(g_bReady, 0);
    ExpectStateKept(c);
}

INSTANTIATE_TEST_SUITE_P(Controls, Guards, ::testing::ValuesIn(kCases), CaseName);

// ---- Edge cases --------------------------------------------------------------------------------

TEST_F(ControlsTest, SetWithNothingSelectedSendsFFOrSizeZero) {
    Connected();
    dlg->Combo(IDC_RES_LIST).SetCurSel(-1);
    Click(IDC_RES_SET);
    ASSERT_EQ(sent.size(), 1u);
    // No selection is index -1, which becomes 0xFF as a byte. The pending value keeps the byte
    // form, 255, not -1.
    EXPECT_EQ(Body(sent[0]), (Bytes{8, 6, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0}));
    EXPECT_EQ(dlg->m_nResolutionPending, 255);

    // No reply is fed for the resolution command, so the gate it closed is opened by hand;
    // otherwise the next click would be dropped silently.
    g_bReady = 1;
    dlg->Combo(IDC_PIP_SIZE).SetCurSel(-1);
    Click(IDC_PIP_SIZE_SET);
    ASSERT_EQ(sent.size(), 2u);
    // The size goes out as index plus one: "Large" is index 2 and is sent as 3, so -1 is sent as
    // 0.
    EXPECT_EQ(Body(sent[1]), (Bytes{0x19, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(dlg->m_nPipSize, 0);
}

TEST_F(ControlsTest, DragEchoesContinuouslyAndSendsOnceOnReleaseWithTheConfirmedValue) {
    Connected();
    // Confirmed value and thumb both start at 10, so the 0x0A expected at the end can only be the
    // value from before the drag.
    dlg->m_nContrast = 10;
    dlg->Slider(IDC_CONTRAST).SetPos(10);
    QSlider* s = SliderWidget(IDC_CONTRAST);
    ASSERT_NE(s, nullptr);

    const QPoint from = ThumbCenter(s);
    QTest::mousePress(s, Qt::LeftButton, Qt::NoModifier, from);
    // A third of the way from the thumb's centre to the right edge: with a width of 150 and a
    // centre at 30, that is 30 + 120 / 3 = 70.
    const QPoint mid(from.x() + (s->width() - from.x()) / 3, from.y());
    QTest::mouseMove(s, mid);
    // sliderPosition() follows the thumb during a drag, while value() may lag behind it when
    // tracking is off.
    const int during = s->sliderPosition();
    EXPECT_NE(during, 10) << "the drag did not move the thumb";
    EXPECT_EQ(dlg->GetDlgItemText(IDC_CONTRAST_VAL), QString::number(during));
    QTest::mouseMove(s, QPoint(s->width() - 1, from.y()));
    const int at = s->sliderPosition();
    EXPECT_EQ(dlg->GetDlgItemText(IDC_CONTRAST_VAL), QString::number(at));
    EXPECT_TRUE(sent.empty()) << "nothing goes out before the mouse is released";

    // Released at the point of the last move, so the thumb has no reason to shift between the last
    // echo and the frame.
    QTest::mouseRelease(s, Qt::LeftButton, Qt::NoModifier, QPoint(s->width() - 1, from.y()));
    ASSERT_EQ(sent.size(), 1u);
    const auto p = static_cast<BYTE>(dlg->Slider(IDC_CONTRAST).GetPos());
    EXPECT_EQ(p, at);
    EXPECT_EQ(Body(sent[0]), (Bytes{8, 1, p, 0, 0, 0, 0x0A, 0, p, 0}));
}

TEST_F(ControlsTest, EveryReleaseSendsAlsoWithoutAMove) {
    Connected();
    dlg->Slider(IDC_COLOR).SetPos(30);
    ReleaseOnThumb(IDC_COLOR);
    FeedReply({8, 3, 0, 0, 0, 0, 0, 0, 30, 0}); // the switcher confirms 30
    // With the gate still closed the second release would be swallowed, and the count below would
    // fail for the wrong reason.
    ASSERT_EQ(g_bReady, 1);
    ReleaseOnThumb(IDC_COLOR);

    ASSERT_EQ(sent.size(), 2u);
    // Only the seventh byte differs between the two frames: 0 before the switcher confirmed
    // anything, 30 after its reply. The position is 30 in both.
    EXPECT_EQ(Body(sent[0]), (Bytes{8, 3, 30, 0, 0, 0, 0, 0, 30, 0}));
    EXPECT_EQ(Body(sent[1]), (Bytes{8, 3, 30, 0, 0, 0, 30, 0, 30, 0}));
}

TEST_F(ControlsTest, ReleaseWhileACommandIsOutstandingSendsNothingAndTheNextReleaseSends) {
    Connected();
    Click(IDC_IN2);
    ASSERT_EQ(sent.size(), 1u);

    dlg->Slider(IDC_BRIGHTNESS).SetPos(70);
    dlg->SetDlgItemText(IDC_BRIGHTNESS_VAL, QString()); // the release writes the box itself
    ReleaseOnThumb(IDC_BRIGHTNESS);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(dlg->Slider(IDC_BRIGHTNESS).GetPos(), 70);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_BRIGHTNESS_VAL), QStringLiteral("70"));
    // 4002 is the timer that a brightness command starts, so a refused release must leave it off.
    EXPECT_FALSE(timers->IsRunning(4002));

    FeedReply({2, 3, 0, 0, 1, 0, 0, 0, 2, 0}); // input 2 acknowledged: gate open
    ASSERT_EQ(g_bReady, 1);
    ReleaseOnThumb(IDC_BRIGHTNESS);
    ASSERT_EQ(sent.size(), 2u);
    // The seventh byte is still 0: the refused release moved the thumb to 70 but did not touch the
    // confirmed value.
    EXPECT_EQ(Body(sent[1]), (Bytes{8, 2, 70, 0, 0, 0, 0, 0, 70, 0}));
}

TEST_F(ControlsTest, KeyboardMovesEchoButSendNothingUntilTheNextMouseRelease) {
    Connected();
    QSlider* s = SliderWidget(IDC_SHARPNESS);
    ASSERT_NE(s, nullptr);
    dlg->Slider(IDC_SHARPNESS).SetPos(2);
    QTest::keyClick(s, Qt::Key_End);
    // Lets queued events run before the box is read, in case the echo arrives through the event
    // loop.
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg->Slider(IDC_SHARPNESS).GetPos(), 8);
    EXPECT_EQ(dlg->GetDlgItemText(IDC_SHARPNESS_VAL), QStringLiteral("8"));
    QTest::keyClick(s, Qt::Key_PageUp);
    QTest::keyClick(s, Qt::Key_Home);
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg->GetDlgItemText(IDC_SHARPNESS_VAL), QStringLiteral("0"));
    EXPECT_TRUE(sent.empty());

    // The keys bring the thumb from 0 back to 8, and the release then sends that 8 although the
    // mouse never moved it.
    QTest::keyClick(s, Qt::Key_End);
    ReleaseOnThumb(IDC_SHARPNESS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Body(sent[0]), (Bytes{8, 4, 8, 0, 0, 0, 0, 0, 8, 0}));
}

TEST_F(ControlsTest, NumberBoxesFollowProgrammaticMovesAndTheDrawNotificationsResultIsZero) {
    const std::pair<int, int> pairs[] = {{IDC_CONTRAST, IDC_CONTRAST_VAL},
                                         {IDC_BRIGHTNESS, IDC_BRIGHTNESS_VAL},
                                         {IDC_COLOR, IDC_COLOR_VAL},
                                         {IDC_SHARPNESS, IDC_SHARPNESS_VAL}};
    // The sliders get 1, 3, 5 and 7: all different, so a box tied to the wrong slider is noticed,
    // and all within the sharpness range, which ends at 8.
    int n = 1;
    for (auto [slider, box] : pairs) {
        dlg->Slider(slider).SetPos(n);
        QCoreApplication::processEvents();
        EXPECT_EQ(dlg->GetDlgItemText(box), QString::number(n)) << "slider " << slider;
        // 77 is merely a value other than 0, so the check passes only if the handler really writes
        // its result. For a custom-draw notification, 0 lets the control draw itself as usual.
        LRESULT result = 77;
        dlg->Notify(WM_NOTIFY, NM_CUSTOMDRAW, slider, &result);
        EXPECT_EQ(result, 0);
        n += 2;
    }
    LRESULT result = 77;
    EXPECT_TRUE(dlg->Notify(WM_NOTIFY, TRBN_THUMBPOSCHANGING, IDC_CONTRAST, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(boxes->shown.empty());
}

} // namespace
