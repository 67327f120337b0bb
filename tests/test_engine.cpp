// The command engine on the window with fake timers and no socket: the fate each command gets, as
// the one who sent it hears it, from the switcher's replies and the window's timers.
#include "tests/support/DlgFixture.h"

#include "remote/CommandEngine.h"
#include "remote/CommandLine.h"

#include <QJsonObject>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <string>

namespace {

// One who sends the engine commands, hearing every fate and event in order.
class CFakeRequester {
public:
    CFakeRequester() {
        who->onFate = [this](const QByteArray& fate) { fates.push_back(fate); };
        who->onEvent = [this](const QJsonObject& event) { events.push_back(event); };
    }
    CFakeRequester(const CFakeRequester&) = delete;
    CFakeRequester& operator=(const CFakeRequester&) = delete;

    std::shared_ptr<SRequester> who = std::make_shared<SRequester>();
    std::vector<QByteArray> fates;
    std::vector<QJsonObject> events;
};

using Fates = std::vector<QByteArray>;

// The switcher's acknowledgement of input 2 (bytes 2..).
const std::initializer_list<int> kInput2Ack = {0x02, 0x03, 0, 0, 1, 0, 0, 0, 2, 0};

class Engine : public DlgFixture {
protected:
    void SetUp() override {
        DlgFixture::SetUp();
        if (HasFatalFailure())
            return;
        Connected();
    }
    // Runs one line as a client would send it.
    void Run(CFakeRequester& r, const std::string& line) {
        const SParsedLine p = ParseRemoteLine(line);
        ASSERT_TRUE(p.command) << line << ": " << p.error;
        dlg->Engine().Run(r.who, *p.command);
    }
    // Runs `line` and returns the timers it started.
    std::vector<UINT_PTR> RunTimed(CFakeRequester& r, const std::string& line) {
        const std::vector<UINT_PTR> before = timers->Running();
        Run(r, line);
        return StartedSince(before);
    }
    std::vector<UINT_PTR> StartedSince(const std::vector<UINT_PTR>& before) const {
        std::vector<UINT_PTR> started;
        for (UINT_PTR id : timers->Running())
            if (std::find(before.begin(), before.end(), id) == before.end())
                started.push_back(id);
        return started;
    }
    void FeedModeAck(int mode) { FeedReply({0x19, 0x01, 0, 0, 0, 0, 0, 0, mode}); }

    CFakeRequester a, b;
};

} // namespace

TEST_F(Engine, AGuardedCommandIsOkOnItsAcknowledgement) {
    Run(a, "input 2");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(a.fates.empty()) << "no fate before the switcher answers";
    FeedReply(kInput2Ack);
    EXPECT_EQ(a.fates, Fates{"OK"});
    EXPECT_EQ(g_bReady, 1);
}

// The retry pair's first try sends again; its second ends the command, without a box: nobody
// stands at the window to close it.
TEST_F(Engine, AGuardedCommandTimesOutAfterItsRetryPair) {
    const std::vector<UINT_PTR> firstTry = RunTimed(a, "input 2");
    ASSERT_EQ(firstTry.size(), 1u);
    const std::vector<UINT_PTR> before = timers->Running();
    ASSERT_TRUE(timers->Fire(firstTry[0]));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_TRUE(a.fates.empty());
    const std::vector<UINT_PTR> secondTry = StartedSince(before);
    ASSERT_EQ(secondTry.size(), 1u);
    ASSERT_TRUE(timers->Fire(secondTry[0]));
    EXPECT_EQ(a.fates, Fates{"ERR timeout"});
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(g_bReady, 1);
    EXPECT_EQ(sent.size(), 2u);
}

// Mode commands reopen the gate at once, so two may wait for the same kind of acknowledgement:
// each acknowledgement answers one of them, the first sent first.
TEST_F(Engine, AnUnguardedAcknowledgementAnswersOneCommandOnly) {
    const std::vector<UINT_PTR> firstDeadline = RunTimed(a, "mode 1");
    const std::vector<UINT_PTR> secondDeadline = RunTimed(b, "mode 3");
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(firstDeadline.size(), 1u);
    ASSERT_EQ(secondDeadline.size(), 1u);

    FeedModeAck(1);
    EXPECT_EQ(a.fates, Fates{"OK"});
    EXPECT_TRUE(b.fates.empty()) << "the second still waits for its own acknowledgement";
    EXPECT_FALSE(timers->IsRunning(firstDeadline[0]));
    ASSERT_TRUE(timers->IsRunning(secondDeadline[0]));

    ASSERT_TRUE(timers->Fire(secondDeadline[0]));
    EXPECT_EQ(a.fates, Fates{"OK"});
    EXPECT_EQ(b.fates, Fates{"ERR timeout"});
}

TEST_F(Engine, AnUnguardedCommandTimesOutWithoutItsAcknowledgement) {
    const std::vector<UINT_PTR> deadline = RunTimed(a, "mode 3");
    ASSERT_EQ(deadline.size(), 1u);
    EXPECT_EQ(timers->Interval(deadline[0]), CCommandEngine::kUnguardedReplyMs);
    ASSERT_TRUE(timers->Fire(deadline[0]));
    EXPECT_EQ(a.fates, Fates{"ERR timeout"});
    EXPECT_FALSE(timers->IsRunning(deadline[0]));
    FeedModeAck(3); // late: told already
    EXPECT_EQ(a.fates, Fates{"ERR timeout"});
}

namespace {

// A command the engine ends at once, before anything reaches the switcher.
struct SAtOnce {
    const char* name;
    std::function<void(CTarvexDlg&)> setUp;
    const char* line;
    const char* fate;
};

void PrintTo(const SAtOnce& c, std::ostream* os) {
    *os << c.name;
}

const SAtOnce kAtOnce[] = {
    {"NotConnected", [](CTarvexDlg&) { g_bPortOpen = 0; }, "input 2", "ERR not-connected"},
    {"NotConnectedUnguarded", [](CTarvexDlg&) { g_bPortOpen = 0; }, "mode 2", "ERR not-connected"},
    {"BusyWhileAnotherAwaitsItsReply", [](CTarvexDlg&) { g_bReady = 0; }, "input 2", "ERR busy"},
    {"BusyUnguarded", [](CTarvexDlg&) { g_bReady = 0; }, "mode 2", "ERR busy"},
    {"Disabled", [](CTarvexDlg& d) { d.EnableWindow(IDC_IN2, FALSE); }, "input 2", "ERR disabled"},
    {"DisabledUnguarded", [](CTarvexDlg& d) { d.EnableWindow(IDC_PIP2, FALSE); }, "pip-position 2",
     "ERR disabled"},
    // Every check passes but the window does not take the click: nothing is sent.
    {"RefusedByTheWindow", [](CTarvexDlg& d) { d.ControlWidget(IDC_IN2)->blockSignals(true); },
     "input 2", "ERR refused"},
    {"DisconnectNotConnected", [](CTarvexDlg&) { g_bPortOpen = 0; }, "disconnect",
     "ERR not-connected"},
};

class EngineAtOnce : public Engine, public ::testing::WithParamInterface<SAtOnce> {};

} // namespace

TEST_P(EngineAtOnce, EndsTheCommandAtOnceAndSendsNothing) {
    const SAtOnce& c = GetParam();
    c.setUp(*dlg);
    const int gate = g_bReady;
    const std::vector<UINT_PTR> started = RunTimed(a, c.line);
    EXPECT_EQ(a.fates, Fates{c.fate});
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(started.empty()) << "nothing left to wait for";
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(g_bReady, gate);
}

INSTANTIATE_TEST_SUITE_P(Fates, EngineAtOnce, ::testing::ValuesIn(kAtOnce),
                         [](const auto& info) { return std::string(info.param.name); });

// A lost port ends what waits, guarded or not, once; the retry pair then runs out quietly.
TEST_F(Engine, ALostPortEndsEveryWaitingCommandOnce) {
    const std::vector<UINT_PTR> deadline = RunTimed(b, "mode 3");
    ASSERT_EQ(deadline.size(), 1u);
    Run(a, "input 2");
    ASSERT_EQ(sent.size(), 2u);

    dlg->SendMessage(WM_SERIAL_FAILED, 1, 0);
    EXPECT_EQ(a.fates, Fates{"ERR port-lost"});
    EXPECT_EQ(b.fates, Fates{"ERR port-lost"});
    EXPECT_FALSE(timers->IsRunning(deadline[0]));
    for (UINT_PTR id : timers->Running())
        timers->Fire(id);
    FeedReply(kInput2Ack);
    EXPECT_EQ(a.fates, Fates{"ERR port-lost"});
    EXPECT_EQ(b.fates, Fates{"ERR port-lost"});
}
