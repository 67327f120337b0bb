// Reply dispatch: which kind a frame is, and what each kind changes in the window: the retry
// pairs it stops, the controls it moves, what it sends next and the send gate.
#include "tests/support/DlgFixture.h"

#include "app/TraceState.h"
#include "protocol/CommandWords.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"
#include "protocol/ReplyDispatch.h"
#include "protocol/ReplyFacts.h"
#include "protocol/RxFraming.h"

#include <algorithm>
#include <functional>
#include <random>
#include <set>

namespace {

using K = EReplyKind;

// A 13-byte frame: start pair, bytes 2.. as given (zero padded), checksum.
Bytes F(std::initializer_list<int> from2, BYTE s0 = 0xA5, BYTE s1 = 0x5B) {
    // The list starts at byte 2, so an entry's place plus two is its byte index: in {0x02, 0x03,
    // 0, 0, 1, 0, 0, 0, 3, 0} the 1 is byte 6 and the 3 is byte 10. Case names that say R6 or R11
    // count bytes the same way.
    return Frame(from2, s0, s1);
}

// Replies to firmware blocks match only behind this start pair. The same bytes behind A5 5B match
// nothing, as the "needs FE EF" case below shows.
Bytes FeEf(std::initializer_list<int> from2) {
    return F(from2, 0xFE, 0xEF);
}

// Bytes 2..11 of a frame sent, zero padded.
Bytes B(std::initializer_list<int> from2) {
    // The vector has exactly the ten bytes 2..11 and the index is not checked, so a list may hold
    // ten values at most. Padding with zeros makes a short list such as {0x19, 0x04} equal to the
    // whole body of a sent query.
    Bytes b(10, 0);
    std::size_t i = 0;
    for (int v : from2)
        b[i++] = static_cast<BYTE>(v);
    return b;
}

// ---- matching, without a window ------------------------------------------------------------

struct SMatchCase {
    const char* name;
    Bytes frame;
    SUpgradeContext ctx;
    // Holds an EReplyKind as an int so that one field covers both outcomes. Zero can stand for no
    // kind only while no expected kind has that value itself.
    int kind; // 0: no kind
};

// The upgrade state a frame is matched against: the number of the block last sent, then whether
// that block was the final one. The default context still lets a reply for block 0 match, which
// the facts table relies on for its block acknowledgement.
const SUpgradeContext kIdle{};
const SUpgradeContext kBlock7{7, false};
const SUpgradeContext kFinal7{7, true};

// Brings a kind to the int type of SMatchCase::kind, so that a table row can hold either a kind or
// 0.
int K_(K k) {
    return static_cast<int>(k);
}

// Many matches sit next to a near miss that differs in one deciding byte, so a test dropped from
// the reply table shows up here. For example, multi-view codes 0x22, 0x13 and 0x11 in byte 10 each
// have a kind, while 0x12 has none, and 0x22 with a 1 in byte 11 has none either.
const SMatchCase kMatchCases[] = {
    {"resolution report", F({0x09, 0x06, 0x03}), kIdle, K_(K::ResolutionReport)},
    {"input report", F({0x02, 0x01, 0x01, 0, 2}), kIdle, K_(K::InputReport)},
    {"input report needs 01 in byte 4", F({0x02, 0x01, 0x00}), kIdle, 0},
    {"mode acknowledgement", F({0x19, 0x01, 0x00, 0, 0, 0, 0, 0, 2}), kIdle, K_(K::ModeAck)},
    {"mode acknowledgement needs 00 in byte 4", F({0x19, 0x01, 0x02}), kIdle, 0},
    {"mode report", F({0x19, 0x02, 0x02}), kIdle, K_(K::ModeReport)},
    {"position acknowledgement", F({0x19, 0x03, 0x00}), kIdle, K_(K::PositionAck)},
    {"position report", F({0x19, 0x04, 0x01}), kIdle, K_(K::PositionReport)},
    {"size acknowledgement", F({0x19, 0x05, 0x00}), kIdle, K_(K::SizeAck)},
    {"size report", F({0x19, 0x06, 0x02}), kIdle, K_(K::SizeReport)},
    {"border report", F({0x0C, 0x03, 0x0F}), kIdle, K_(K::BorderReport)},
    {"border acknowledgement", F({0x0C, 0x01, 0x00, 0, 0x0F}), kIdle, K_(K::BorderAck)},
    {"multi-view 0x22", F({0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x22, 0}), kIdle, K_(K::MultiViewAck4)},
    {"multi-view 0x13", F({0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x13, 0}), kIdle, K_(K::MultiViewAck13)},
    {"multi-view 0x11", F({0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x11, 0}), kIdle, K_(K::MultiViewAck1)},
    {"multi-view other code", F({0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x12, 0}), kIdle, 0},
    {"multi-view R11 not 00", F({0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x22, 1}), kIdle, 0},
    {"input 1", F({0x02, 0x03, 0, 0, 1, 0, 0, 0, 1, 0}), kIdle, K_(K::InputAck1)},
    {"input 4", F({0x02, 0x03, 0, 0, 1, 0, 0, 0, 4, 0}), kIdle, K_(K::InputAck4)},
    {"input 5", F({0x02, 0x03, 0, 0, 1, 0, 0, 0, 5, 0}), kIdle, 0},
    {"input R6 not 01", F({0x02, 0x03, 0, 0, 0, 0, 0, 0, 2, 0}), kIdle, 0},
    {"input R11 not 00", F({0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 9}), kIdle, 0},
    {"contrast", F({0x08, 0x01, 0, 0, 0, 0, 0, 0, 40, 0}), kIdle, K_(K::ContrastAck)},
    {"sharpness", F({0x08, 0x04, 0, 0, 0, 0, 0, 0, 4, 0}), kIdle, K_(K::SharpnessAck)},
    {"adjustment R11 not 00", F({0x08, 0x02, 0, 0, 0, 0, 0, 0, 40, 1}), kIdle, 0},
    {"resolution acknowledgement", F({0x08, 0x06, 0, 0, 0, 0, 0, 0, 3, 0}), kIdle,
     K_(K::ResolutionAck)},
    {"display off", F({0x08, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}), kIdle, K_(K::OsdOffAck)},
    {"display on", F({0x08, 0x09, 0, 0, 0, 0, 0, 0, 1, 0}), kIdle, K_(K::OsdOnAck)},
    {"display other value", F({0x08, 0x09, 0, 0, 0, 0, 0, 0, 2, 0}), kIdle, 0},
    {"upgrade start acknowledgement", F({0x08, 0x07, 0}), kIdle, K_(K::UpgradeStartAck)},
    {"ready for data", F({0x08, 0x08, 0}), kIdle, K_(K::ReadyForData)},
    {"block acknowledgement", FeEf({0x00, 7, 0x00}), kBlock7, K_(K::BlockAck)},
    {"block acknowledgement of another block", FeEf({0x00, 6, 0x00}), kBlock7, 0},
    {"block acknowledgement needs FE EF", F({0x00, 7, 0x00}), kBlock7, 0},
    {"block repeat", FeEf({0x00, 7, 0x01}), kBlock7, K_(K::BlockRepeat)},
    {"upgrade failure", FeEf({0x00, 7, 0x02}), kBlock7, K_(K::UpgradeFailure)},
    {"final ack, byte 2 not 00", FeEf({0x80, 7, 0x00}), kFinal7, K_(K::FinalBlockAck)},
    {"final ack before the final block", FeEf({0x80, 7, 0x00}), kBlock7, 0},
    // Byte 2 = 00 is first a block acknowledgement; it goes on, and the final acknowledgement
    // would still match if the acknowledgement left the block number where it was.
    {"final ack with byte 2 = 00", FeEf({0x00, 7, 0x00}), kFinal7, K_(K::BlockAck)},
    {"full state report", F({0x09, 0x09, 1, 2, 0, 50, 50, 50, 4, 1}), kIdle,
     K_(K::FullStateReport)},
    {"device answer", F({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC}), kIdle, K_(K::DeviceAnswer)},
    {"device answer without CC", F({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCB}), kIdle, 0},
    {"device description", F({0x01, 0x02, 4, 0, 1, 0, 0, 0, 0xCC}), kIdle,
     K_(K::DeviceDescription)},
    {"version report", F({0x01, 0x03, 1, 0, 15, 0, 0, 0, 0xCC}), kIdle, K_(K::VersionReport)},
    {"factory reset acknowledgement", F({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}), kIdle,
     K_(K::FactoryResetAck)},
    {"factory reset R11 not 01", F({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0}), kIdle, 0},
    // Ordinary kinds look at bytes 2 onward only.
    {"FE EF reading like a display acknowledgement", FeEf({0x08, 0x09, 0, 0, 0, 0, 0, 0, 1, 0}),
     kIdle, K_(K::OsdOnAck)},
    {"other start bytes", F({0x19, 0x02, 0x01}, 0x00, 0x00), kIdle, K_(K::ModeReport)},
    {"unknown group", F({0x77, 0x01, 0x00}), kIdle, 0},
};

} // namespace

TEST(ReplyMatch, FramesAndTheirKinds) {
    for (const SMatchCase& c : kMatchCases) {
        SCOPED_TRACE(c.name);
        const int i = MatchReply(c.frame.data(), c.ctx);
        // MatchReply gives a row index into ReplyTable, not a kind, and a negative number when
        // nothing matches. Turning the negative result into 0 lets one comparison check both
        // outcomes and keeps it from being used as an index.
        EXPECT_EQ(i < 0 ? 0 : K_(ReplyTable()[static_cast<std::size_t>(i)].kind), c.kind);
    }
}

// In effect a frame has at most one kind: after a kind that goes on, no later one matches as
// long as the upgrade state it is matched against stays put (the block acknowledgement moves it).
TEST(ReplyMatch, NoLaterKindMatchesAfterOneThatGoesOn) {
    for (const SMatchCase& c : kMatchCases) {
        // Only rows marked bGoOn matter here, because matching ends at any other row. Frames
        // without a kind are skipped too.
        const int i = MatchReply(c.frame.data(), c.ctx);
        if (i < 0 || !ReplyTable()[static_cast<std::size_t>(i)].bGoOn)
            continue;
        SCOPED_TRACE(c.name);
        // Works on a copy, because the cases are constants and the acknowledgement's effect on the
        // upgrade state has to be imitated by hand. For the frame 00 07 00 under kFinal7 the
        // number goes from 7 to 8, so the final acknowledgement, which wants the current block
        // number, no longer matches.
        SUpgradeContext after = c.ctx;
        if (ReplyTable()[static_cast<std::size_t>(i)].kind == K::BlockAck)
            ++after.nBlockLastSent; // on to the next block
        // The third argument is the row to start from. Starting one past the first match asks for
        // a later match only; starting at the match itself would find the same row again.
        EXPECT_EQ(MatchReply(c.frame.data(), after, static_cast<std::size_t>(i) + 1), -1);
    }
}

// What a reply says, read from the bytes its kind names; a value out of range is passed on, for
// the reader to judge.
struct SFactsCase {
    const char* name;
    Bytes frame;
    // The complete expected result. Facts that a case does not name keep their defaults, so the
    // comparison also fails when a kind reports something it should not.
    SReplyFacts facts;
};

// The same fact can sit in different bytes for a report and for an acknowledgement: the border is
// byte 4 in the report and byte 6 in the acknowledgement. In the full state report bytes 4 to 11
// are resolution, input, layout, contrast, brightness, color, sharpness and display, so 3, 2, 1,
// 40, 50, 60, 7, 1 gives resolution 3 and input 2.
const SFactsCase kFactsCases[] = {
    {"input report", F({0x02, 0x01, 0x01, 0, 2}), {.input = 2}},
    {"input acknowledgement", F({0x02, 0x03, 0, 0, 1, 0, 0, 0, 3, 0}), {.input = 3}},
    {"multi-view acknowledgement 1+3", F({0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x13, 0}), {.layout = 1}},
    {"resolution report", F({0x09, 0x06, 4}), {.resolution = 4}},
    {"resolution acknowledgement", F({0x08, 0x06, 0, 0, 0, 0, 0, 0, 2, 0}), {.resolution = 2}},
    {"mode report out of range", F({0x19, 0x02, 9}), {.mode = 9}},
    {"mode acknowledgement", F({0x19, 0x01, 0, 0, 0, 0, 0, 0, 5}), {.mode = 5}},
    {"position report", F({0x19, 0x04, 3}), {.pipPosition = 3}},
    {"size acknowledgement", F({0x19, 0x05, 0, 0, 0, 0, 0, 0, 3}), {.pipSize = 3}},
    {"brightness acknowledgement", F({0x08, 0x02, 0, 0, 0, 0, 0, 0, 60, 0}), {.brightness = 60}},
    {"sharpness acknowledgement", F({0x08, 0x04, 0, 0, 0, 0, 0, 0, 7, 0}), {.sharpness = 7}},
    {"on-screen display on", F({0x08, 0x09, 0, 0, 0, 0, 0, 0, 1}), {.osd = 1}},
    {"on-screen display off", F({0x08, 0x09, 0, 0, 0, 0, 0, 0, 0}), {.osd = 0}},
    {"border report", F({0x0C, 0x03, 0xF0}), {.border = 0xF0}},
    {"border acknowledgement reads byte 6", F({0x0C, 0x01, 0, 0, 0x0F}), {.border = 0x0F}},
    {"full state report",
     F({0x09, 0x09, 3, 2, 1, 40, 50, 60, 7, 1}),
     {.input = 2,
      .layout = 1,
      .resolution = 3,
      .contrast = 40,
      .brightness = 50,
      .color = 60,
      .sharpness = 7,
      .osd = 1}},
    {"device description", F({0x01, 0x02, 4, 0, 1, 0, 0, 0, 0xCC}), {.device = std::pair{4, 1}}},
    {"version report", F({0x01, 0x03, 1, 0, 15, 0, 0, 0, 0xCC}), {.version = std::pair{1, 15}}},
    {"device answer", F({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC}), {}},
    {"factory reset acknowledgement", F({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}), {}},
    {"upgrade start acknowledgement", F({0x08, 0x07, 0}), {}},
    {"block acknowledgement", FeEf({0x00, 0, 0x00}), {}},
};

TEST(ReplyFacts, WhatEachKindSays) {
    for (const SFactsCase& c : kFactsCases) {
        SCOPED_TRACE(c.name);
        const int i = MatchReply(c.frame.data(), kIdle);
        // An assertion that ends the test, since the next statement uses i as a table index and a
        // negative one would read outside the table.
        ASSERT_GE(i, 0);
        EXPECT_TRUE(ReplyFacts(ReplyTable()[static_cast<std::size_t>(i)].kind, c.frame.data()) ==
                    c.facts);
    }
}

// ---- effects on the window -----------------------------------------------------------------

namespace {

// Every retry pair, and the two legacy timers, are started before each frame; a case names the
// ones its frame must stop, and all others must still run.
const UINT_PTR kRetryTimers[] = {1000, 1001, 2000, 2001, 2002, 2003, 2004, 2005, 2006,
                                 2007, 3000, 3001, 3002, 3003, 3004, 3005, 4000, 4001,
                                 4002, 4003, 4004, 4005, 4006, 4007, 5003, 5004, 5005,
                                 5006, 5007, 5008, 5009, 5010, 5011, 5012};

// The order is the numbering on the wire: mode n is entry n - 1, so mode 2 shows as {0, 1, 0, 0,
// 0}. The expected vectors in the cases depend on this order, and the same holds for kInputs.
const int kModeButtons[] = {IDC_MODE1, IDC_MODE2, IDC_MODE3, IDC_MODE4, IDC_MODE5};
// The controls that belong to picture-in-picture. The cases expect the whole group enabled in mode
// 2 and disabled in modes 3, 4 and 5 and after a factory reset.
const int kPipGroup[] = {IDC_PIP1,     IDC_PIP2,         IDC_PIP3,           IDC_PIP4,
                         IDC_PIP_SIZE, IDC_PIP_SIZE_SET, IDC_POSITION_LABEL, IDC_SIZE_LABEL};
const int kInputs[] = {IDC_IN1, IDC_IN2, IDC_IN3, IDC_IN4};
// Ordered by layout number, counted from 0. Layout 1, which code 0x13 stands for, is therefore the
// middle entry and shows as {0, 1, 0}.
const int kMultiViews[] = {IDC_MULTI4, IDC_MULTI13, IDC_MULTI1};

using Fn = std::function<void(CTarvexDlg&)>;

// The check state of a group, in the group's order.
template <std::size_t N> std::vector<int> Checks(CTarvexDlg& d, const int (&ids)[N]) {
    // Taking the array by reference lets N be deduced, so callers can pass one of the constant
    // groups or a braced list of ids. Comparing the whole vector also proves that the other
    // buttons of the group are off, not just that the right one is on.
    std::vector<int> v;
    for (int id : ids)
        v.push_back(d.Button(id).GetCheck());
    return v;
}

// Only checks the buttons listed and clears none itself, so a setup names just the starting state
// it needs.
void SetChecks(CTarvexDlg& d, std::initializer_list<int> on) {
    for (int id : on)
        d.Button(id).SetCheck(BST_CHECKED);
}

// Both sides are reduced to zero or nonzero before they are compared, because a BOOL may be true
// with a value other than 1. With FALSE it asks that every control is disabled, which is stricter
// than "not all enabled".
template <std::size_t N> bool AllEnabled(CTarvexDlg& d, const int (&ids)[N], BOOL b) {
    return std::all_of(std::begin(ids), std::end(ids),
                       [&](int id) { return (d.IsWindowEnabled(id) != 0) == (b != 0); });
}

// Setups use this to put the group in the state opposite to the expected one, so that a reply
// which leaves the group alone cannot pass by luck.
void EnablePip(CTarvexDlg& d, BOOL b) {
    for (int id : kPipGroup)
        d.EnableWindow(id, b);
}

struct SEffectCase {
    const char* name;
    Bytes frame;
    // Timers expected to end with this frame. An empty list is a strict claim as well: every timer
    // started before the frame must still be running.
    std::vector<UINT_PTR> stops;
    std::vector<Bytes> sent; // bytes 2..11 of each frame sent, in order
    // Since the gate starts at 0, a 1 means that this reply opened it, and a 0 means that the
    // reply left it closed.
    int gate;                // g_bReady afterwards; it is 0 before
    // Either function may be null: then there is nothing to prepare, or nothing to check beyond
    // timers, frames, gate and message boxes. The test looks before it calls them, because calling
    // an empty std::function throws.
    Fn setup;
    Fn check;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct, which has no stream operator here, would be shown as raw bytes in failure messages.
void PrintTo(const SEffectCase& c, std::ostream* os) {
    *os << c.name;
}

// Unlike the other queries of the chain, the device and version queries carry 0xCC in byte 10, so
// they are spelled out in full.
const Bytes kDeviceQuery = B({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC, 0});
const Bytes kVersionQuery = B({0x01, 0x03, 0, 0, 0, 0, 0, 0, 0xCC, 0});

// Together the report cases walk the state chain, where every report sends the next query: full
// state, border (0C 03), resolution (09 06), input (02 01), mode (19 02), position (19 04), size
// (19 06), device (01 01), version (01 03). Mode 2 goes through position and size; mode 4 jumps
// straight to the device query. Mode 0 sends nothing, so the chain stops there.
const SEffectCase
    kEffectCases
        [] =
            {
                {"ModeAck2",
                 F({0x19, 0x01, 0, 0, 0, 0, 0, 0, 2, 0}),
                 {},
                 {B({0x19, 0x04})},
                 1,
                 [](CTarvexDlg& d) {
                     SetChecks(d, {IDC_MODE1});
                     EnablePip(d, FALSE);
                 },
                 [](CTarvexDlg& d) {
                     // Byte 10 is 2, so the check moves from the first button to the second and
                     // the group comes alive. Only now do position and size mean something, and
                     // the acknowledgement goes on to query the position with 19 04.
                     EXPECT_EQ(Checks(d, kModeButtons), (std::vector<int>{0, 1, 0, 0, 0}));
                     EXPECT_TRUE(AllEnabled(d, kPipGroup, TRUE));
                 }},
                {"ModeAck3",
                 F({0x19, 0x01, 0, 0, 0, 0, 0, 0, 3, 0}),
                 {},
                 {},
                 1,
                 [](CTarvexDlg& d) {
                     // Starts from the state mode 2 leaves behind, so the case covers leaving
                     // picture-in-picture: the group must go dead, and no position query may
                     // follow.
                     SetChecks(d, {IDC_MODE2});
                     EnablePip(d, TRUE);
                 },
                 [](CTarvexDlg& d) {
                     EXPECT_EQ(Checks(d, kModeButtons), (std::vector<int>{0, 0, 1, 0, 0}));
                     EXPECT_TRUE(AllEnabled(d, kPipGroup, FALSE));
                 }},
                {"ModeAck5",
                 F({0x19, 0x01, 0, 0, 0, 0, 0, 0, 5, 0}),
                 {},
                 {},
                 1,
                 [](CTarvexDlg& d) {
                     SetChecks(d, {IDC_MODE2});
                     EnablePip(d, TRUE);
                 },
                 [](CTarvexDlg& d) {
                     // Five is the highest mode with a button; the next case steps just past it.
                     EXPECT_EQ(Checks(d, kModeButtons), (std::vector<int>{0, 0, 0, 0, 1}));
                     EXPECT_TRUE(AllEnabled(d, kPipGroup, FALSE));
                 }},
                {"ModeAckOutOfRangeStillOpensTheGate",
                 F({0x19, 0x01, 0, 0, 0, 0, 0, 0, 6, 0}),
                 {},
                 {},
                 1,
                 [](CTarvexDlg& d) {
                     SetChecks(d, {IDC_MODE2});
                     EnablePip(d, TRUE);
                 },
                 [](CTarvexDlg& d) {
                     // Mode 6 has no button, so the selection and the group stay as they were. The
                     // gate opens all the same, because the command has been answered; otherwise
                     // later commands would stay held back.
                     EXPECT_EQ(Checks(d, kModeButtons), (std::vector<int>{0, 1, 0, 0, 0}));
                     EXPECT_TRUE(AllEnabled(d, kPipGroup, TRUE));
                 }},
                {"PositionAck",
                 F({0x19, 0x03, 0, 0, 0, 0, 0, 0, 3, 0}),
                 {},
                 {},
                 1,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_PIP1}); },
                 [](CTarvexDlg& d) {
                     // The position is byte 10 and counts from 1, so 3 checks the third button and
                     // clears the first.
                     EXPECT_EQ(Checks(d, {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4}),
                               (std::vector<int>{0, 0, 1, 0}));
                 }},
                {"SizeAck",
                 F({0x19, 0x05, 0, 0, 0, 0, 0, 0, 3, 0}),
                 {},
                 {},
                 1,
                 nullptr,
                 [](CTarvexDlg& d) { EXPECT_EQ(d.Combo(IDC_PIP_SIZE).GetCurSel(), 2); }},
                {"SizeAckZeroLeavesNoSelection",
                 F({0x19, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}),
                 {},
                 {},
                 1,
                 [](CTarvexDlg& d) { d.Combo(IDC_PIP_SIZE).SetCurSel(1); },
                 [](CTarvexDlg& d) { EXPECT_EQ(d.Combo(IDC_PIP_SIZE).GetCurSel(), -1); }},
                {"BorderAckShown",
                 F({0x0C, 0x01, 0, 0, 0x0F}),
                 {5011, 5012},
                 {},
                 1,
                 nullptr,
                 [](CTarvexDlg& d) { EXPECT_EQ(d.Button(IDC_BORDER).GetCheck(), 1); }},
                {"BorderAckHidden",
                 F({0x0C, 0x01, 0, 0, 0xF0}),
                 {5011, 5012},
                 {},
                 1,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_BORDER}); },
                 [](CTarvexDlg& d) { EXPECT_EQ(d.Button(IDC_BORDER).GetCheck(), 0); }},
                {"MultiView13",
                 F({0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x13, 0}),
                 {3002, 3003},
                 {},
                 1,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_MULTI4}); },
                 [](CTarvexDlg& d) {
                     // Code 0x13 stops only its own retry pair, 3002 and 3003. Pairs of the other
                     // layouts keep running, which the timer comparison in the test checks.
                     EXPECT_EQ(Checks(d, kMultiViews), (std::vector<int>{0, 1, 0}));
                 }},
                {"MultiView11",
                 F({0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x11, 0}),
                 {3004, 3005},
                 {},
                 1,
                 nullptr,
                 [](CTarvexDlg& d) {
                     EXPECT_EQ(Checks(d, kMultiViews), (std::vector<int>{0, 0, 1}));
                 }},
                {"InputAck3",
                 F({0x02, 0x03, 0, 0, 1, 0, 0, 0, 3, 0}),
                 {2004, 2005},
                 {},
                 1,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_IN1}); },
                 [](CTarvexDlg& d) {
                     EXPECT_EQ(Checks(d, kInputs), (std::vector<int>{0, 0, 1, 0}));
                 }},
                {"InputAckR11WrongDoesNothing",
                 F({0x02, 0x03, 0, 0, 1, 0, 0, 0, 3, 1}),
                 {},
                 {},
                 0,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_IN1}); },
                 [](CTarvexDlg& d) {
                     // With 1 in byte 11 the frame has no kind, so the old selection stays, the
                     // retry timers 2004 and 2005 keep running and the gate stays shut. A command
                     // that is really waiting would therefore still be repeated.
                     EXPECT_EQ(Checks(d, kInputs), (std::vector<int>{1, 0, 0, 0}));
                 }},
                {"InputAckR6WrongDoesNothing",
                 F({0x02, 0x03, 0, 0, 0, 0, 0, 0, 3, 0}),
                 {},
                 {},
                 0,
                 nullptr,
                 [](CTarvexDlg& d) {
                     // The same for byte 6, which must be 1 in an input acknowledgement. With no
                     // setup, any button found checked here would have come from the frame.
                     EXPECT_EQ(Checks(d, kInputs), (std::vector<int>{0, 0, 0, 0}));
                 }},
                {"BrightnessAckRecordsOnly",
                 F({0x08, 0x02, 0, 0, 0, 0, 0, 0, 77, 0}),
                 {4002, 4003},
                 {},
                 1,
                 [](CTarvexDlg& d) { d.Slider(IDC_BRIGHTNESS).SetPos(20); },
                 [](CTarvexDlg& d) {
                     // The acknowledged value goes into the member only. The slider stays at 20,
                     // so an acknowledgement cannot pull it away from where the user has moved it
                     // since.
                     EXPECT_EQ(d.m_nBrightness, 77);
                     EXPECT_EQ(d.Slider(IDC_BRIGHTNESS).GetPos(), 20);
                 }},
                {"SharpnessAck",
                 F({0x08, 0x04, 0, 0, 0, 0, 0, 0, 6, 0}),
                 {4006, 4007},
                 {},
                 1,
                 nullptr,
                 [](CTarvexDlg& d) { EXPECT_EQ(d.m_nSharpness, 6); }},
                {"ContrastAckR11WrongDoesNothing",
                 F({0x08, 0x01, 0, 0, 0, 0, 0, 0, 77, 2}),
                 {},
                 {},
                 0,
                 [](CTarvexDlg& d) { d.m_nContrast = 5; },
                 [](CTarvexDlg& d) { EXPECT_EQ(d.m_nContrast, 5); }},
                {"ResolutionAckSelectsTheIndexSent",
                 F({0x08, 0x06, 0, 0, 0, 0, 0, 0, 3, 0}),
                 {1000, 1001},
                 {},
                 1,
                 [](CTarvexDlg& d) { d.m_nResolutionPending = 1; },
                 [](CTarvexDlg& d) {
                     // The index comes from m_nResolutionPending, which is 1, and not from the 3
                     // in byte 10. The acknowledgement confirms what the panel asked for; the
                     // resolution report, in contrast, uses its own byte.
                     EXPECT_EQ(d.Combo(IDC_RES_LIST).GetCurSel(), 1);
                     EXPECT_EQ(d.m_nResolutionConfirmed, 1);
                 }},
                {"ResolutionAckPendingOutsideTheList",
                 F({0x08, 0x06, 0, 0, 0, 0, 0, 0, 3, 0}),
                 {1000, 1001},
                 {},
                 1,
                 [](CTarvexDlg& d) {
                     // A pending index that the list does not have. Selecting entry 2 first makes
                     // the change visible: the list ends with no selection, while 255 is still
                     // recorded as confirmed.
                     d.m_nResolutionPending = 255;
                     d.Combo(IDC_RES_LIST).SetCurSel(2);
                 },
                 [](CTarvexDlg& d) {
                     EXPECT_EQ(d.Combo(IDC_RES_LIST).GetCurSel(), -1);
                     EXPECT_EQ(d.m_nResolutionConfirmed, 255);
                 }},
                {"OsdOn",
                 F({0x08, 0x09, 0, 0, 0, 0, 0, 0, 1, 0}),
                 {5003, 5004},
                 {},
                 1,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_OSD_OFF}); },
                 [](CTarvexDlg& d) {
                     // Value 1 in byte 10 moves the buttons and the global flag together, and
                     // stops the pair 5003 and 5004. Switching off has a pair of its own, 5005 and
                     // 5006.
                     EXPECT_EQ(Checks(d, {IDC_OSD_ON, IDC_OSD_OFF}), (std::vector<int>{1, 0}));
                     EXPECT_EQ(g_bOsdOn, 1);
                 }},
                {"OsdOff",
                 F({0x08, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}),
                 {5005, 5006},
                 {},
                 1,
                 [](CTarvexDlg& d) {
                     SetChecks(d, {IDC_OSD_ON});
                     g_bOsdOn = 1;
                 },
                 [](CTarvexDlg& d) {
                     EXPECT_EQ(Checks(d, {IDC_OSD_ON, IDC_OSD_OFF}), (std::vector<int>{0, 1}));
                     EXPECT_EQ(g_bOsdOn, 0);
                 }},
                {"FeEfReadingLikeAnAcknowledgementIsOne",
                 FeEf({0x08, 0x09, 0, 0, 0, 0, 0, 0, 1, 0}),
                 {5003, 5004},
                 {},
                 1,
                 nullptr,
                 [](CTarvexDlg&) { EXPECT_EQ(g_bOsdOn, 1); }},
                {"FactoryResetAck",
                 F({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}),
                 {5007, 5008},
                 {},
                 1,
                 [](CTarvexDlg& d) {
                     // Every control starts away from its default, so each expectation below needs
                     // a real change. The sliders are put at 7 because neither 50 nor 0, the two
                     // reset values, would show that they moved.
                     d.Combo(IDC_RES_LIST).SetCurSel(3);
                     SetChecks(d, {IDC_IN3, IDC_MULTI1, IDC_MODE2, IDC_OSD_OFF});
                     EnablePip(d, TRUE);
                     for (int id : {IDC_CONTRAST, IDC_BRIGHTNESS, IDC_COLOR, IDC_SHARPNESS})
                         d.Slider(id).SetPos(7);
                 },
                 [](CTarvexDlg& d) {
                     EXPECT_EQ(d.Combo(IDC_RES_LIST).GetCurSel(), 0);
                     EXPECT_EQ(d.m_nResolutionConfirmed, 0);
                     EXPECT_EQ(Checks(d, kInputs), (std::vector<int>{1, 0, 0, 0}));
                     EXPECT_EQ(Checks(d, kMultiViews), (std::vector<int>{1, 0, 0}));
                     // The reset reply carries no settings, so these values come from the panel's
                     // own defaults: 50 for contrast, brightness and color, and 0 for sharpness.
                     EXPECT_EQ(d.Slider(IDC_CONTRAST).GetPos(), 50);
                     EXPECT_EQ(d.Slider(IDC_BRIGHTNESS).GetPos(), 50);
                     EXPECT_EQ(d.Slider(IDC_COLOR).GetPos(), 50);
                     EXPECT_EQ(d.Slider(IDC_SHARPNESS).GetPos(), 0);
                     // The members must follow the sliders. They are separate state, and a
                     // brightness acknowledgement, for one, changes the member without touching
                     // the slider.
                     EXPECT_EQ(std::vector<int>(
                                   {d.m_nContrast, d.m_nBrightness, d.m_nColor, d.m_nSharpness}),
                               (std::vector<int>{50, 50, 50, 0}));
                     EXPECT_EQ(Checks(d, {IDC_OSD_ON, IDC_OSD_OFF}), (std::vector<int>{1, 0}));
                     EXPECT_EQ(g_bOsdOn, 1);
                     EXPECT_EQ(Checks(d, kModeButtons), (std::vector<int>{1, 0, 0, 0, 0}));
                     // The defaults include mode 1, so the group that the setup enabled has to be
                     // disabled again.
                     EXPECT_TRUE(AllEnabled(d, kPipGroup, FALSE));
                 }},
                {"UnmatchedChangesNothingButTheTrace",
                 F({0x77, 0x01, 0x00}),
                 {},
                 {},
                 0,
                 nullptr,
                 [](CTarvexDlg& d) {
                     // The frame is counted and shown in the trace before, or regardless of,
                     // whether a kind is found, so unknown replies remain visible to the user.
                     EXPECT_EQ(g_nRxFrames, 1u);
                     EXPECT_FALSE(d.GetDlgItemText(IDC_RX_TRACE).isEmpty());
                 }},
                {"BlockBytesAfterA5AreNoBlockReply",
                 F({0x00, 0x00, 0x02}),
                 {},
                 {},
                 0,
                 nullptr,
                 nullptr},
                // The chain's reports.
                {"BorderReport",
                 F({0x0C, 0x03, 0xF0}),
                 {},
                 {B({0x09, 0x06})},
                 1,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_BORDER}); },
                 [](CTarvexDlg& d) { EXPECT_EQ(d.Button(IDC_BORDER).GetCheck(), 0); }},
                {"BorderReportOtherValueStillQueries",
                 F({0x0C, 0x03, 0x55}),
                 {},
                 {B({0x09, 0x06})},
                 1,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_BORDER}); },
                 [](CTarvexDlg& d) { EXPECT_EQ(d.Button(IDC_BORDER).GetCheck(), 1); }},
                {"ResolutionReport",
                 F({0x09, 0x06, 4}),
                 {},
                 {B({0x02, 0x01, 0x01})},
                 0,
                 nullptr,
                 [](CTarvexDlg& d) {
                     // The report's own byte 4 picks the entry and becomes the confirmed index.
                     // The gate stays shut, as it does after the input report, because the chain
                     // is still under way.
                     EXPECT_EQ(d.Combo(IDC_RES_LIST).GetCurSel(), 4);
                     EXPECT_EQ(d.m_nResolutionConfirmed, 4);
                 }},
                {"InputReport2",
                 F({0x02, 0x01, 0x01, 0, 2}),
                 {},
                 {B({0x19, 0x02})},
                 0,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_IN1}); },
                 [](CTarvexDlg& d) {
                     EXPECT_EQ(Checks(d, kInputs), (std::vector<int>{0, 1, 0, 0}));
                 }},
                {"InputReport3ShowsNothing",
                 F({0x02, 0x01, 0x01, 0, 3}),
                 {},
                 {B({0x19, 0x02})},
                 0,
                 [](CTarvexDlg& d) { SetChecks(d, {IDC_IN1}); },
                 [](CTarvexDlg& d) {
                     // Input 3 from this report moves no button, yet the mode query is sent, so
                     // the chain does not stall. The full state report below does show an input
                     // above 2.
                     EXPECT_EQ(Checks(d, kInputs), (std::vector<int>{1, 0, 0, 0}));
                 }},
                {"ModeReport2",
                 F({0x19, 0x02, 2}),
                 {},
                 {B({0x19, 0x04})},
                 1,
                 nullptr,
                 [](CTarvexDlg& d) { EXPECT_TRUE(AllEnabled(d, kPipGroup, TRUE)); }},
                {"ModeReport4",
                 F({0x19, 0x02, 4}),
                 {},
                 {kDeviceQuery},
                 1,
                 nullptr,
                 [](CTarvexDlg& d) {
                     // Mode 4 has no picture-in-picture, so the group is disabled and the position
                     // and size queries are left out: the device query comes next.
                     EXPECT_EQ(Checks(d, kModeButtons), (std::vector<int>{0, 0, 0, 1, 0}));
                     EXPECT_TRUE(AllEnabled(d, kPipGroup, FALSE));
                 }},
                {"ModeReport0EndsTheChain", F({0x19, 0x02, 0}), {}, {}, 1, nullptr, nullptr},
                {"PositionReport",
                 F({0x19, 0x04, 4}),
                 {},
                 {B({0x19, 0x06})},
                 1,
                 nullptr,
                 [](CTarvexDlg& d) {
                     // Reports carry the position in byte 4, where the acknowledgement has it in
                     // byte 10. Its follow-up is the size query, 19 06.
                     EXPECT_EQ(Checks(d, {IDC_PIP1, IDC_PIP2, IDC_PIP3, IDC_PIP4}),
                               (std::vector<int>{0, 0, 0, 1}));
                 }},
                {"SizeReport",
                 F({0x19, 0x06, 1}),
                 {},
                 {kDeviceQuery},
                 1,
                 nullptr,
                 [](CTarvexDlg& d) { EXPECT_EQ(d.Combo(IDC_PIP_SIZE).GetCurSel(), 0); }},
                {"DeviceAnswer",
                 F({0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC}),
                 {},
                 {kVersionQuery},
                 0,
                 nullptr,
                 nullptr},
                {"DeviceDescriptionWithoutCC",
                 F({0x01, 0x02, 4, 0, 1}),
                 {},
                 {},
                 0,
                 nullptr,
                 [](CTarvexDlg&) { EXPECT_TRUE(g_strDeviceInfo.isEmpty()); }},
                {"FullStateReport",
                 F({0x09, 0x09, 2, 4, 1, 10, 20, 30, 4, 0}),
                 {5009, 5010},
                 {B({0x0C, 0x03})},
                 0,
                 [](CTarvexDlg& d) {
                     // The starting state differs from the report in input, layout and display, so
                     // all three have to change.
                     SetChecks(d, {IDC_IN1, IDC_MULTI4, IDC_OSD_ON});
                     g_bOsdOn = 1;
                 },
                 [](CTarvexDlg& d) {
                     // From the bytes 2, 4, 1, 10, 20, 30, 4, 0: resolution index 2, input 4,
                     // layout 1, contrast 10, brightness 20, color 30, sharpness 4, display off.
                     // One frame sets the lot.
                     EXPECT_EQ(d.Combo(IDC_RES_LIST).GetCurSel(), 2);
                     EXPECT_EQ(d.m_nResolutionConfirmed, 2);
                     EXPECT_EQ(Checks(d, kInputs), (std::vector<int>{0, 0, 0, 1}));
                     EXPECT_EQ(Checks(d, kMultiViews), (std::vector<int>{0, 1, 0}));
                     // Here the sliders move as well as the members, unlike with an
                     // acknowledgement of a single adjustment: the report describes the device,
                     // and the panel takes it over.
                     EXPECT_EQ(std::vector<int>({d.Slider(IDC_CONTRAST).GetPos(),
                                                 d.Slider(IDC_BRIGHTNESS).GetPos(),
                                                 d.Slider(IDC_COLOR).GetPos(),
                                                 d.Slider(IDC_SHARPNESS).GetPos()}),
                               (std::vector<int>{10, 20, 30, 4}));
                     EXPECT_EQ(std::vector<int>(
                                   {d.m_nContrast, d.m_nBrightness, d.m_nColor, d.m_nSharpness}),
                               (std::vector<int>{10, 20, 30, 4}));
                     EXPECT_EQ(Checks(d, {IDC_OSD_ON, IDC_OSD_OFF}), (std::vector<int>{0, 1}));
                     EXPECT_EQ(g_bOsdOn, 0);
                 }},
                {"FullStateReportOsd2LeavesTheDisplay",
                 F({0x09, 0x09, 0, 1, 0, 50, 50, 50, 0, 2}),
                 {5009, 5010},
                 {B({0x0C, 0x03})},
                 0,
                 [](CTarvexDlg& d) {
                     SetChecks(d, {IDC_OSD_ON});
                     g_bOsdOn = 1;
                 },
                 [](CTarvexDlg& d) {
                     // The display byte is 2, neither off nor on, so buttons and flag keep their
                     // state. The rest of the report still counts: its timers 5009 and 5010 stop
                     // and the border query goes out.
                     EXPECT_EQ(Checks(d, {IDC_OSD_ON, IDC_OSD_OFF}), (std::vector<int>{1, 0}));
                     EXPECT_EQ(g_bOsdOn, 1);
                 }},
};

class DispatchEffects : public DlgFixture, public ::testing::WithParamInterface<SEffectCase> {};

} // namespace

TEST_P(DispatchEffects, TimersControlsFramesAndGate) {
    const SEffectCase& c = GetParam();
    // The gate is a global, so it is closed by hand before each case; a leftover 1 would hide a
    // reply that fails to open it.
    g_bReady = 0;
    for (UINT_PTR id : kRetryTimers)
        dlg->SetTimer(id, 500);
    if (c.setup)
        c.setup(*dlg);
    // Cleared after the setup and just before the frame is fed, so that only what the reply itself
    // sends is compared.
    sent.clear();
    // Taken after the setup, so it also holds timers the fixture or the setup started. The
    // expectation is built from this list rather than from kRetryTimers alone.
    const std::vector<UINT_PTR> before = timers->Running();

    Feed(c.frame);

    // Expected timers are those running before, less the ones the case stops, plus the answer
    // timer if a chain query was sent. Sets are used because the order of running timers does not
    // matter.
    std::set<UINT_PTR> running(before.begin(), before.end());
    for (UINT_PTR id : c.stops)
        running.erase(id);
    // A query of the state chain waits for its report under its own timer.
    const auto isChainQuery = [](const Bytes& body) {
        // Joins bytes 2 and 3 into one number, so a body starting 0x19, 0x04 gives 0x1904. The
        // shift binds tighter than the bitwise or, so no parentheses are needed.
        const int gc = body[0] << 8 | body[1];
        return gc == 0x0C03 || gc == 0x0906 || gc == 0x0201 || gc == 0x1902 || gc == 0x1904 ||
               gc == 0x1906 || gc == 0x0101 || gc == 0x0103;
    };
    if (std::any_of(c.sent.begin(), c.sent.end(), isChainQuery))
        running.insert(kQueryAnswerTimer);
    const std::vector<UINT_PTR> now = timers->Running();
    // Equality works both ways: it catches a timer that was stopped by mistake and one that was
    // started without being expected.
    EXPECT_EQ(std::set<UINT_PTR>(now.begin(), now.end()), running);
    std::vector<Bytes> bodies;
    for (const Bytes& f : sent)
        bodies.push_back(Body(f));
    // A vector comparison, so the number and the order of the frames count as well as their bytes.
    EXPECT_EQ(bodies, c.sent);
    EXPECT_EQ(g_bReady, c.gate);
    EXPECT_TRUE(boxes->shown.empty());
    if (c.check)
        c.check(*dlg);
}

INSTANTIATE_TEST_SUITE_P(Replies, DispatchEffects, ::testing::ValuesIn(kEffectCases),
                         [](const ::testing::TestParamInfo<SEffectCase>& i) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // wants each name once per suite. Effect cases are therefore named as
                             // single words, unlike the match cases, whose names go only into
                             // traces.
                             return std::string(i.param.name);
                         });

// A stray transfer ending from a switcher that is not upgrading must not open the gate over a
// command still waiting for its reply.
TEST_F(DlgFixture, StrayTransferEndingsLeaveAWaitingCommandAlone) {
    // A closed gate together with running timer 2002 stands for a command that has been sent and
    // not yet answered.
    g_bReady = 0;
    dlg->SetTimer(2002, 500);
    Feed(Reply({0x00, 0x00, 0x02}, 0xFE, 0xEF)); // upgrade failure for block 0
    // Byte 2 of the upgrade frame is set to the 0x80 that the next reply carries, so the final
    // acknowledgement is tried against a matching state. It is put back afterwards because the
    // frame is a global.
    g_upgradeFrame[2] = 0x80;
    Feed(Reply({0x80, 0x00, 0x00}, 0xFE, 0xEF)); // final block acknowledgement
    g_upgradeFrame[2] = 0x00;
    // Opening the gate here would let another command go out while the first still awaits its
    // reply. Checking the timer, the boxes and the sent frames as well shows that neither stray
    // ending had a visible effect.
    EXPECT_EQ(g_bReady, 0);
    EXPECT_TRUE(timers->IsRunning(2002));
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_TRUE(sent.empty());
}

// ---- the device and version line -----------------------------------------------------------

class DeviceLine : public DlgFixture {
protected:
    // The two parameters land in bytes 4 and 6, the only ones that vary; 0xCC in byte 10 is part
    // of what makes the frame a description. Version below is built in the same way.
    void Description(int r4, int r6) { FeedReply({0x01, 0x02, r4, 0, r6, 0, 0, 0, 0xCC}); }
    void Version(int r4, int r6) { FeedReply({0x01, 0x03, r4, 0, r6, 0, 0, 0, 0xCC}); }
    QString Line() { return dlg->GetDlgItemText(IDC_DEVICE_LINE); }
};

TEST_F(DeviceLine, DescriptionThenVersion) {
    g_bReady = 0;
    Description(4, 1);
    // A description leaves the gate shut, since it sends the version query and an answer is still
    // due. The version report is what opens it.
    EXPECT_EQ(g_bReady, 0);
    Version(1, 15);
    EXPECT_EQ(Line(), "Device:  4x1     Version:1.15");
    // The collected text is emptied once the line is shown, so the next description starts afresh
    // and does not add to the old line.
    EXPECT_TRUE(g_strDeviceInfo.isEmpty());
    EXPECT_EQ(g_bReady, 1);
    ASSERT_EQ(sent.size(), 1u); // the version query; a version report sends nothing
    EXPECT_EQ(sent[0], Command({0x01, 0x03, 0, 0, 0, 0, 0, 0, 0xCC}));
}

TEST_F(DeviceLine, VersionAloneAndTwoDescriptionsBeforeOneVersion) {
    Version(2, 0);
    // Without a description before it, the version is appended to an empty text, so the line
    // starts with the spaces that normally separate the two parts.
    EXPECT_EQ(Line(), "     Version:2.0");
    Description(4, 1);
    Description(255, 16);
    Version(1, 15);
    // Text builds up until a version arrives. The first description gives "Device:  4x1"; the
    // second puts its prefix in front of that and adds " 255x16" behind it, and the version part
    // comes last.
    EXPECT_EQ(Line(), "Device: Device:  4x1 255x16     Version:1.15");
}

TEST_F(DeviceLine, AfterAnUpgradeTheVersionSendsTheFactoryResetOnce) {
    g_bAfterUpgrade = 1;
    g_bReady = 0;
    Version(1, 16);
    // The flag is cleared by the version report that acts on it. That is what makes the reset
    // happen once: the second report below finds 0 and sends nothing.
    EXPECT_EQ(g_bAfterUpgrade, 0);
    EXPECT_EQ(g_bReady, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Command({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x01}));
    // The reset goes out guarded like one given by the user, with its first retry timer set to
    // 3000 ms.
    EXPECT_EQ(timers->Interval(5007), 3000u);
    Version(1, 16);
    EXPECT_EQ(sent.size(), 1u);
    // Its acknowledgement is the Reset command's.
    FeedReply({0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x01});
    EXPECT_FALSE(timers->IsRunning(5007));
}

// ---- random streams through framing and dispatch -------------------------------------------

// Streams of random bytes, start pairs and the head bytes of every kind, with every timer that
// runs fired now and then; run under the sanitizers this finds out-of-bounds access and crashes.
class Fuzz : public DlgFixture {};

TEST_F(Fuzz, RandomStreamsThroughFramingAndDispatch) {
    // The seed is fixed and the standard defines the generator's output exactly, so a failing
    // stream comes back in every run.
    std::mt19937 rng(20240607);
    const Bytes kPairs[] = {{0xA5, 0x5B}, {0xFE, 0xEF}};
    Connected();
    // Gives a number from 0 to n - 1, so n must not be 0.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Lives outside the loop like the window's own receive state, so a frame that begins in one
    // stream and ends in the next is also put together here.
    CRxFramer shadow;
    std::size_t nFrames = 0;
    std::set<int> kinds;
    for (int stream = 0; stream < 3000; ++stream) {
        Bytes bytes;
        const std::size_t nTokens = 1 + pick(8);
        for (std::size_t t = 0; t < nTokens; ++t) {
            switch (pick(4)) {
            case 0: // noise
                for (std::size_t k = pick(20); k > 0; --k)
                    bytes.push_back(static_cast<BYTE>(rng()));
                break;
            case 1: { // a frame that starts like one of the kinds
                const SReplyRow& row = ReplyTable()[pick(kReplyKindCount)];
                // The two start bytes are picked separately, so half of these frames get a mixed
                // pair such as A5 EF, which belongs to neither kind of frame.
                Bytes f = F({}, kPairs[pick(2)][0], kPairs[pick(2)][1]);
                // About two bytes in three are from 0 to 4, where many valid settings lie; the
                // rest can be anything. Purely random bytes would seldom get past the range
                // checks.
                for (std::size_t i = 2; i < kCommandLength; ++i)
                    f[i] = static_cast<BYTE>(pick(3) == 0 ? rng() : pick(5));
                // Written after the filling, because these are the bytes the chosen row tests for;
                // in the other order the filling would overwrite them.
                for (std::uint8_t i = 0; i < row.nTests; ++i)
                    f[row.tests[i].index] = row.tests[i].value;
                // Drops up to two bytes from the end, so some frames are cut short and the framer
                // has to complete them from, or recover within, whatever follows.
                bytes.insert(bytes.end(), f.begin(), f.end() - static_cast<long>(pick(3)));
                break;
            }
            // Covers picks 2 and 3, so about half of the tokens are a bare start pair. That makes
            // starts inside unfinished frames common.
            default: {
                const Bytes& p = kPairs[pick(2)];
                bytes.insert(bytes.end(), p.begin(), p.end());
                break;
            }
            }
        }
        Feed(bytes);
        // The same bytes through a framer of its own tell which kinds the streams reached.
        shadow.Push(bytes.data(), bytes.size(), [&](const BYTE* f) {
            ++nFrames;
            // Uses an empty upgrade context, not the window's, and records only the first matching
            // row. The set holds row indexes, not kinds.
            const int i = MatchReply(f, {});
            if (i >= 0)
                kinds.insert(i);
        });
        // Fires timers after 120 of the 3000 streams, the very first included, so that retries and
        // timeouts mix with half-received input.
        if (stream % 25 == 0)
            for (UINT_PTR id : timers->Running())
                timers->Fire(id);
        // Bounds that must hold after every stream: the receive position within one frame, the
        // sync length between its start value and the buffer size, and a gate that is strictly 0
        // or 1. Assertions stop at the first break, before later streams can blur the cause.
        ASSERT_LE(g_nRxPos, kCommandLength);
        ASSERT_GE(g_nSyncLen, kSyncStart);
        ASSERT_LE(g_nSyncLen, kSyncBufferSize);
        ASSERT_TRUE(g_bReady == 0 || g_bReady == 1);
    }
    // Guards the test itself. If a change to the generator or the framer let few frames through,
    // the loop would pass without exercising dispatch; this asks for more than one frame per
    // stream on average and for at least 30 different rows.
    EXPECT_GT(nFrames, 3000u);
    EXPECT_GE(kinds.size(), 30u);
}

// Every command frame the panel sends, in the words boxes, logs and traffic views show; numbers
// outside a list stay numbers, and a command the panel never sends is named by its bytes.
TEST(CommandWords, EveryCommandInWords) {
    // Settings are looked up in the panel's lists where one applies: resolution 4 becomes
    // 1360X768, while 7 is past the list and stays a number. Picture-in-picture size counts from
    // 1, so 3 is Large and 0 means none selected.
    const struct {
        Bytes body; // bytes 2..11
        const char* words;
    } cases[] = {
        {{0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xCC}, "Device query"},
        {{0x01, 0x03, 0, 0, 0, 0, 0, 0, 0xCC}, "Version query"},
        {{0x02, 0x01, 0x01}, "Input query"},
        {{0x02, 0x03, 4, 0, 1, 0, 0, 0, 4}, "Input 4"},
        {{0x08, 0x02, 99, 0, 0, 0, 50, 0, 99}, "Brightness 99"},
        {{0x08, 0x03, 0}, "Color 0"},
        {{0x08, 0x04, 8, 0, 0, 0, 0, 0, 8}, "Sharpness 8"},
        {{0x08, 0x05, 0, 0, 0, 0, 0, 0, 0x22}, "Multi-view 4"},
        {{0x08, 0x05, 2, 0, 0, 0, 0, 0, 0x11}, "Multi-view 1"},
        {{0x08, 0x06, 4, 0, 0, 0, 0, 0, 4}, "Resolution 1360X768"},
        {{0x08, 0x06, 7, 0, 0, 0, 0, 0, 7}, "Resolution 7"},
        {{0x08, 0x07}, "Upgrade start"},
        {{0x08, 0x08}, "Upgrade request"},
        {{0x08, 0x09, 0}, "On-screen display off"},
        {{0x09, 0x06}, "Resolution query"},
        {{0x0C, 0x03}, "Border query"},
        {{0x19, 0x01, 5, 0, 0, 0, 0, 0, 5}, "Display mode 5"},
        {{0x19, 0x02}, "Display mode query"},
        {{0x19, 0x03, 2, 0, 0, 0, 0, 0, 2}, "Picture-in-picture position 2"},
        {{0x19, 0x04}, "Picture-in-picture position query"},
        {{0x19, 0x05, 3, 0, 0, 0, 0, 0, 3}, "Picture-in-picture size Large"},
        {{0x19, 0x05, 0}, "Picture-in-picture size (none selected)"},
        {{0x19, 0x06}, "Picture-in-picture size query"},
        {{0x08, 0x0B}, "Command 08 0B"},
    };
    for (const auto& c : cases) {
        Bytes frame = {0xA5, 0x5B};
        frame.insert(frame.end(), c.body.begin(), c.body.end());
        // Fills the rest of the frame with zeros and works out no checksum, so the wording must
        // come from the command bytes alone.
        frame.resize(kCommandLength, 0);
        EXPECT_EQ(CommandInWords(frame.data()), c.words);
    }
    // A guard's own kind when the frame no longer holds its command; nothing for a timer that
    // guards none.
    Bytes query = {0xA5, 0x5B, 0x09, 0x06};
    query.resize(kCommandLength, 0);
    // The frame holds a resolution query, which is not what the contrast timer guards. The answer
    // then comes from the timer, without a value, because the frame can no longer supply one.
    EXPECT_EQ(DescribeGuardedCommand(kContrastTimer, query.data()), "Contrast");
    EXPECT_EQ(DescribeGuardedCommand(kPortListTimer, query.data()), "");
}
