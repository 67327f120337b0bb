// The window's timers on injected timers and boxes: the retry rule of every kind of command pair,
// the upgrade timers, the wait for a switcher's first answer and the port-list refresh.
#include "tests/support/DlgFixture.h"

#include "protocol/DlgProtocolState.h"

#include <functional>

namespace {

using Fn = std::function<void(CTarvexDlg&)>;

// One command of each pair kind, set up as its handler leaves things: gate closed, frame built
// and sent, first try running.
struct SPairCase {
    // Becomes the suffix of the generated test names, so GoogleTest needs it unique among the rows
    // and made of letters, digits or underscores.
    const char* name;
    Bytes body; // bytes 2..11 of the command
    // Id of the first try's timer. The second try runs on the next id, so a row gives only this
    // one: 2002 here means 2003 for the time-out.
    UINT_PTR first;
    // Applies to the first try only. The factory reset waits 3000 ms here, yet its second try is
    // expected at 500 ms like the others.
    UINT firstMs;
    // May be shorter than the command: the Border row gives five bytes, ending with the one that
    // tells on from off.
    Bytes ack;     // bytes 2.. of its acknowledgement
    // May be null; SendCommand checks before calling it.
    Fn beforeLoss; // moves the control the operator touched, if any
    // May be null, as for the factory reset, which has no control to put back. It is called while
    // the time-out box is open, not after it.
    Fn restored;   // checks what the time-out put back
    // Called without a null check, so a new row must supply it.
    Fn acked;      // checks what the acknowledgement shows
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SPairCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const SPairCase& c, std::ostream* os) {
    *os << c.name;
}

const SPairCase kPairs[] = {
    {"Resolution",
     {0x08, 0x06, 4, 0, 0, 0, 0, 0, 4, 0},
     1000,
     500,
     {0x08, 0x06, 0, 0, 0, 0, 0, 0, 4, 0},
     [](CTarvexDlg& d) {
         // The confirmed and the pending choice differ so that the two outcomes can be told apart:
         // a time-out must bring the list back to 1, an acknowledgement must leave it at 4 and
         // make 4 the confirmed one.
         d.m_nResolutionConfirmed = 1;
         d.m_nResolutionPending = 4;
         d.Combo(IDC_RES_LIST).SetCurSel(4);
     },
     [](CTarvexDlg& d) { EXPECT_EQ(d.Combo(IDC_RES_LIST).GetCurSel(), 1); },
     [](CTarvexDlg& d) {
         EXPECT_EQ(d.Combo(IDC_RES_LIST).GetCurSel(), 4);
         EXPECT_EQ(d.m_nResolutionConfirmed, 4);
     }},
    {"Input2",
     {0x02, 0x03, 2, 0, 1, 0, 0, 0, 2, 0},
     2002,
     500,
     {0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0},
     [](CTarvexDlg& d) { d.Button(IDC_IN1).SetCheck(1); },
     [](CTarvexDlg& d) {
         // Only IN1 was marked beforehand, so silence must leave the mark there; the
         // acknowledgement is what moves it to IN2.
         EXPECT_EQ(d.Button(IDC_IN1).GetCheck(), 1);
         EXPECT_EQ(d.Button(IDC_IN2).GetCheck(), 0);
     },
     [](CTarvexDlg& d) {
         EXPECT_EQ(d.Button(IDC_IN1).GetCheck(), 0);
         EXPECT_EQ(d.Button(IDC_IN2).GetCheck(), 1);
     }},
    {"MultiView4",
     {0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x22, 0},
     3000,
     500,
     {0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x22, 0},
     nullptr,
     [](CTarvexDlg& d) { EXPECT_EQ(d.Button(IDC_MULTI4).GetCheck(), 0); },
     [](CTarvexDlg& d) { EXPECT_EQ(d.Button(IDC_MULTI4).GetCheck(), 1); }},
    {"Color",
     {0x08, 0x03, 70, 0, 0, 0, 30, 0, 70, 0},
     4004,
     500,
     {0x08, 0x03, 0, 0, 0, 0, 0, 0, 70, 0},
     [](CTarvexDlg& d) {
         // 30 is the value held before the change and also stands in the command's body; 70 is
         // where the operator dragged the slider. A time-out returns the slider to 30, while an
         // acknowledgement makes 70 the held value.
         d.m_nColor = 30;
         d.Slider(IDC_COLOR).SetPos(70);
     },
     [](CTarvexDlg& d) { EXPECT_EQ(d.Slider(IDC_COLOR).GetPos(), 30); },
     [](CTarvexDlg& d) { EXPECT_EQ(d.m_nColor, 70); }},
    {"OsdOn",
     {0x08, 0x09, 1, 0, 0, 0, 0, 0, 1, 0},
     5003,
     500,
     {0x08, 0x09, 0, 0, 0, 0, 0, 0, 1, 0},
     [](CTarvexDlg& d) {
         g_bOsdOn = 0;
         d.Button(IDC_OSD_ON).SetCheck(1); // as a click would leave it
     },
     [](CTarvexDlg& d) {
         // Both buttons are checked because the set-up marked only ON: the time-out has to clear
         // that one and mark OFF again from g_bOsdOn.
         EXPECT_EQ(d.Button(IDC_OSD_ON).GetCheck(), 0);
         EXPECT_EQ(d.Button(IDC_OSD_OFF).GetCheck(), 1);
     },
     [](CTarvexDlg& d) {
         EXPECT_EQ(d.Button(IDC_OSD_ON).GetCheck(), 1);
         EXPECT_EQ(g_bOsdOn, 1);
     }},
    {"OsdOff",
     {0x08, 0x09, 0, 0, 0, 0, 0, 0, 0, 0},
     5005,
     500,
     {0x08, 0x09, 0, 0, 0, 0, 0, 0, 0, 0},
     [](CTarvexDlg& d) {
         // The mirror image of the row above, so that putting back is shown to follow g_bOsdOn and
         // not a fixed button.
         g_bOsdOn = 1;
         d.Button(IDC_OSD_OFF).SetCheck(1);
     },
     [](CTarvexDlg& d) {
         EXPECT_EQ(d.Button(IDC_OSD_ON).GetCheck(), 1);
         EXPECT_EQ(d.Button(IDC_OSD_OFF).GetCheck(), 0);
     },
     [](CTarvexDlg& d) {
         EXPECT_EQ(d.Button(IDC_OSD_OFF).GetCheck(), 1);
         EXPECT_EQ(g_bOsdOn, 0);
     }},
    {"FactoryReset",
     {0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1},
     5007,
     3000,
     {0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1},
     nullptr,
     nullptr,
     [](CTarvexDlg& d) { EXPECT_EQ(d.Combo(IDC_RES_LIST).GetCurSel(), 0); }},
    {"Border",
     {0x0C, 0x01, 0x0F, 0, 0x0F, 0, 0, 0, 0, 0},
     5011,
     500,
     {0x0C, 0x01, 0, 0, 0x0F},
     nullptr,
     [](CTarvexDlg& d) { EXPECT_EQ(d.Button(IDC_BORDER).GetCheck(), 0); },
     [](CTarvexDlg& d) { EXPECT_EQ(d.Button(IDC_BORDER).GetCheck(), 1); }},
};

class RetryPair : public DlgFixture, public ::testing::WithParamInterface<SPairCase> {
protected:
    // Does by hand what a click's handler would do, so one routine serves all the rows. The first
    // timer is started last, once the frame it would resend has been built and sent.
    void SendCommand() {
        const SPairCase& c = GetParam();
        Connected();
        if (c.beforeLoss)
            c.beforeLoss(*dlg);
        g_bReady = 0;
        dlg->PrepareCommand(c.body[0], c.body[1]);
        // PrepareCommand took the two command bytes, which sit behind the two start bytes, so the
        // operands begin at offset 4. For Input2 the frame reads A5 5B 02 03 02 00 01 00 00 00 02
        // 00, and the checksum fills the thirteenth byte.
        std::copy(c.body.begin() + 2, c.body.end(), g_txFrame + 4);
        dlg->SendFrame(g_txFrame, kCommandLength);
        dlg->SetTimer(c.first, c.firstMs);
    }
    void Ack() { Feed(Frame(GetParam().ack)); }
    // The rule that ties a pair together: 1000 is followed by 1001, 5011 by 5012.
    UINT_PTR Second() const { return GetParam().first + 1; }
};

} // namespace

TEST_P(RetryPair, SilenceSendsTwiceThenTimesOutAndOpensTheGateAfterTheBox) {
    const SPairCase& c = GetParam();
    SendCommand();
    // Fixes the starting count: connecting has left nothing in the list, so sent[0] is the command
    // itself and the later counts can be read as tries.
    ASSERT_EQ(sent.size(), 1u);

    ASSERT_TRUE(timers->Fire(c.first));
    ASSERT_EQ(sent.size(), 2u);
    // Nothing rebuilt g_txFrame between the tries, so the resend must match byte for byte,
    // checksum included.
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_FALSE(timers->IsRunning(c.first));
    EXPECT_EQ(timers->Interval(Second()), 500u);
    EXPECT_EQ(g_bReady, 0);
    EXPECT_TRUE(boxes->shown.empty());

    // Neither gate value, so the check below fails if the box's handler did not run, instead of
    // passing on a leftover 0.
    int gateWhileOpen = -1;
    // Set before the second timer fires, because the handler runs inside that call. Whatever it
    // sees is the state the operator has in front of the box.
    boxes->onShow = [&](const SShownBox&) {
        gateWhileOpen = g_bReady;
        if (c.restored)
            c.restored(*dlg); // already put back when the box appears
        return IDOK;
    };
    ASSERT_TRUE(timers->Fire(Second()));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Time out!");
    EXPECT_EQ(boxes->shown[0].caption, "Message!");
    EXPECT_EQ(boxes->shown[0].type, MB_OK | MB_ICONINFORMATION);
    // With the next check this pins the order: the gate is still closed while the box is up and
    // opens only after it is dismissed.
    EXPECT_EQ(gateWhileOpen, 0);
    EXPECT_EQ(g_bReady, 1);
    EXPECT_FALSE(timers->IsRunning(Second()));
    EXPECT_EQ(sent.size(), 2u);
}

TEST_P(RetryPair, AnAcknowledgementAfterTheResendPreventsTheTimeOut) {
    SendCommand();
    timers->Fire(GetParam().first);
    Ack();
    // If this timer kept running, a time-out box would follow a command that had been answered.
    EXPECT_FALSE(timers->IsRunning(Second()));
    EXPECT_EQ(g_bReady, 1);
    EXPECT_TRUE(boxes->shown.empty());
    GetParam().acked(*dlg);
}

TEST_P(RetryPair, ALateAcknowledgementStillUpdatesTheWindow) {
    SendCommand();
    timers->Fire(GetParam().first);
    // From here the command has been given up and the gate is open again, so the acknowledgement
    // below arrives when nothing is waiting for it.
    timers->Fire(Second());
    ASSERT_EQ(boxes->shown.size(), 1u);
    Ack();
    GetParam().acked(*dlg);
    EXPECT_EQ(g_bReady, 1);
    EXPECT_EQ(boxes->shown.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, RetryPair, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<SPairCase>& i) {
                             return std::string(i.param.name);
                         });

class Timers : public DlgFixture {};

// The resend takes g_txFrame as it is when the timer fires, checksum recomputed.
TEST_F(Timers, TheResendSendsTheFrameAsRebuiltMeanwhile) {
    // The chain's reply makes the window send a resolution query of its own. The three frames are
    // therefore the input command, that query, and the resend, which repeats the query because
    // g_txFrame now holds it.
    g_bReady = 0;
    dlg->PrepareCommand(0x02, 0x03);
    dlg->SendFrame(g_txFrame, kCommandLength);
    dlg->SetTimer(2000, 500);
    FeedReply({0x0C, 0x03, 0x0F}); // a report of the chain rebuilds g_txFrame
    timers->Fire(2000);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], Command({0x09, 0x06}));
}

// While the time-out box is open, replies and other timers are still handled; a reply may open
// the gate before the box is dismissed.
TEST_F(Timers, RepliesAndTimersAreHandledWhileTheBoxIsOpen) {
    Connected();
    g_bReady = 0;
    dlg->SetTimer(2001, 500);
    // A timer of a second pair, running alongside, so there is something to fire while the first
    // pair's box is open.
    dlg->SetTimer(3000, 500);
    boxes->onShow = [&](const SShownBox&) {
        FeedReply({0x0C, 0x03, 0x0F});
        EXPECT_EQ(dlg->Button(IDC_BORDER).GetCheck(), 1);
        EXPECT_EQ(g_bReady, 1);
        EXPECT_TRUE(timers->Fire(3000));
        // The other pair moved on to its second try from inside the box, so handling a timer does
        // not wait for the box to return.
        EXPECT_TRUE(timers->IsRunning(3001));
        return IDOK;
    };
    timers->Fire(2001);
    EXPECT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(sent.size(), 2u); // the resolution query, then the resend of 3000
}

TEST_F(Timers, TheUpgradeRequestRepeatsEveryThreeSecondsUntilItsLimit) {
    dlg->m_eUpgradePhase = CTarvexDlg::EUpgradePhase::Requesting;
    g_bReady = 0;
    dlg->PrepareCommand(0x08, 0x08);
    dlg->SetTimer(5000, 3000);
    // The two timers share the work: 5000 repeats the request and 5001 ends it. The injected
    // timers fire only when told to, so the test picks the order and no time passes.
    dlg->SetTimer(5001, 9000);
    timers->Fire(5000);
    timers->Fire(5000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Body(sent[1]), Body(Command({0x08, 0x08})));
    // Unlike the first try of a command pair, this timer is still running at its old interval
    // after it fires, and the limit is not restarted by a resend.
    EXPECT_EQ(timers->Interval(5000), 3000u);
    EXPECT_EQ(timers->Interval(5001), 9000u);

    timers->Fire(5001);
    EXPECT_FALSE(timers->IsRunning(5000));
    EXPECT_FALSE(timers->IsRunning(5001));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Time out!");
    EXPECT_EQ(g_bReady, 1);
}

TEST_F(Timers, TheUpgradeStartLimitFiresOnceWithoutAResend) {
    dlg->m_eUpgradePhase = CTarvexDlg::EUpgradePhase::Starting;
    g_bReady = 0;
    // Any value but zero would do: it shows that the time-out leaves the offset alone and does not
    // reset it.
    g_nUpgradeOffset = 2048;
    dlg->SetTimer(5002, 3000);
    timers->Fire(5002);
    EXPECT_FALSE(timers->IsRunning(5002));
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Time out!");
    EXPECT_EQ(g_nUpgradeOffset, 2048u);
}

// Connecting starts them (test_serial); here they are fired on their own.
TEST_F(Timers, TheAnswerPairResendsUntilItGivesUp) {
    g_bReady = 0;
    dlg->PrepareCommand(0x0C, 0x03);
    dlg->SetTimer(5009, 500);
    // The limit of the pair: 5009 goes on resending until this one fires, which stops both and
    // shows a text of its own instead of the usual time-out.
    dlg->SetTimer(5010, 3000);
    timers->Fire(5009);
    timers->Fire(5009);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(timers->IsRunning(5009));

    int gateWhileOpen = -1;
    boxes->onShow = [&](const SShownBox&) {
        gateWhileOpen = g_bReady;
        return IDOK;
    };
    timers->Fire(5010);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, "Please connect the seamless matrix!");
    EXPECT_EQ(boxes->shown[0].caption, "Message!");
    EXPECT_EQ(boxes->shown[0].type, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(gateWhileOpen, 0);
    EXPECT_EQ(g_bReady, 1);
    EXPECT_FALSE(timers->IsRunning(5009));
    EXPECT_FALSE(timers->IsRunning(5010));
}

TEST_F(Timers, AnIdOutsideTheTableDoesNothing) {
    g_bReady = 0;
    dlg->SetTimer(4242, 100);
    timers->Fire(4242);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(g_bReady, 0);
    // An unknown id is not even stopped; the window leaves the timer as it found it.
    EXPECT_TRUE(timers->IsRunning(4242));
}

TEST_F(Timers, TimerOneRefreshesThePortListAndKeepsRunning) {
    int nScans = 0;
    // Replaces the real scan, so the result does not depend on the ports of the machine. It
    // captures nScans by reference and is called within this test.
    dlg->m_portScanner = [&](CSerInfoArray& list, QString*) {
        ++nScans;
        list.clear();
        // Each scan finds another port: the list shows the last one.
        const QString name = QStringLiteral("COM%1").arg(nScans);
        list.push_back(SSerInfo{"/dev/ttyX", name, name, false, {}});
        return true;
    };
    dlg->SetTimer(1, 300);
    timers->Fire(1);
    timers->Fire(1);
    EXPECT_EQ(nScans, 2);
    // One entry after two scans shows that the list is replaced and not added to: COM1 from the
    // first scan is gone.
    ASSERT_EQ(dlg->Combo(IDC_PORT_LIST).GetCount(), 1);
    EXPECT_EQ(dlg->Combo(IDC_PORT_LIST).GetLBText(0), "COM2");
    EXPECT_TRUE(timers->IsRunning(1));
}

// The time-out box keeps its text and says in its detail which command went unanswered, on which
// port, and that it was sent twice.
TEST_F(Timers, TheTimeOutBoxNamesTheCommandInWordsAndThePort) {
    const struct {
        Bytes body;
        UINT_PTR first;
        const char* words;
    } cases[] = {
        {{0x02, 0x03, 2, 0, 1, 0, 0, 0, 2, 0}, 2002, "Input 2"},
        {{0x08, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}, 1000, "Resolution 1080p"},
        {{0x08, 0x06, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0}, 1000, "Resolution (none selected)"},
        {{0x08, 0x01, 40, 0, 0, 0, 50, 0, 40, 0}, 4000, "Contrast 40"},
        {{0x08, 0x09, 1, 0, 0, 0, 0, 0, 1, 0}, 5003, "On-screen display on"},
        {{0x0C, 0x01, 0x0F, 0, 0x0F, 0, 0, 0, 0, 0}, 5011, "Border on"},
        {{0x0C, 0x01, 0xF0, 0, 0xF0, 0, 0, 0, 0, 0}, 5011, "Border off"},
        {{0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}, 5007, "Factory reset"},
        {{0x08, 0x05, 1, 0, 0, 0, 0, 0, 0x13, 0}, 3002, "Multi-view 1+3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        // All the cases run in one window, so the boxes of the case before must go or the count of
        // one below would fail from the second case on.
        boxes->shown.clear();
        Connected();
        dlg->m_nComPort = 200;
        g_bReady = 0;
        dlg->PrepareCommand(c.body[0], c.body[1]);
        // The operands decide the words: resolution 0 reads 1080p and 0xFF reads none selected,
        // while Contrast is named by the 40 asked for, not by the 50 further on in the body.
        std::copy(c.body.begin() + 2, c.body.end(), g_txFrame + 4);
        dlg->SendFrame(g_txFrame, kCommandLength);
        dlg->SetTimer(c.first, 500);
        ASSERT_TRUE(timers->Fire(c.first));
        ASSERT_TRUE(timers->Fire(SecondTry(c.first)));
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].text, "Time out!");
        EXPECT_EQ(boxes->shown[0].detail,
                  QString("%1 was sent twice to COM200 and the switcher did not answer. Check "
                          "that the switcher is on and its cable is plugged in.")
                      .arg(c.words));
    }
}

// A report that rebuilt the frame meanwhile does not make the box name the query: the kind of
// command the timer guards is named. After a disconnect no port is named.
TEST_F(Timers, TheTimeOutBoxNamesTheGuardedCommandAfterARebuiltFrameOrADisconnect) {
    Connected();
    g_bReady = 0;
    dlg->PrepareCommand(0x08, 0x06);
    dlg->SendFrame(g_txFrame, kCommandLength);
    dlg->SetTimer(1000, 500);
    // g_txFrame now holds 09 06 in place of 08 06, so the box can't take its words from the frame.
    // It names the kind alone, Resolution, without the value a matching frame would give.
    FeedReply({0x0C, 0x03, 0x0F}); // the chain's border report sends the resolution query
    timers->Fire(1000);
    // Cleared between the two tries, so the box has to look at the port's state when it is shown,
    // not when the command was sent.
    g_bPortOpen = 0;
    timers->Fire(1001);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_TRUE(
        boxes->shown[0].detail.startsWith("Resolution was sent twice while no port was connected"))
        << boxes->shown[0].detail.toStdString();
}
