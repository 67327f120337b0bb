// The plumbing under every remote client: one requester's queue (one command at a time, a
// bounded number waiting, every fate in the order of the commands) and the rate window.
#include "remote/ClientQueue.h"
#include "remote/RateWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A requester that writes down what its queue makes it do, in order.
struct SRequesterLog {
    CClientQueue<std::string> queue;
    std::vector<std::string> said;
    bool bFateAtOnce = false; // the command's fate comes from inside its run

    explicit SRequesterLog(int nMaxWaiting) : queue(nMaxWaiting) {}
    void Take() {
        queue.TakeTurns(
            [this](const std::string& item) {
                said.push_back("run " + item);
                queue.TakeTurns([](const std::string&) { ADD_FAILURE() << "ran inside a run"; },
                                [](const std::string&, const std::string&) {});
                if (bFateAtOnce)
                    queue.Done();
            },
            [this](const std::string& item, const std::string& fate) {
                said.push_back(item + ": " + fate);
            });
    }
    // The running command's fate, then the turns it frees.
    void Fate() {
        ASSERT_TRUE(queue.IsRunning());
        queue.Done();
        Take();
    }
};

TEST(ClientQueue, RefusalsWaitTheirTurnBehindTheCommandsBeforeThem) {
    SRequesterLog r(16);
    r.queue.Push("a");
    r.Take();
    r.queue.Refuse("b", "ERR rate-limit");
    r.queue.Push("c");
    r.queue.Refuse("d", "ERR retained");
    r.queue.Push("e");
    r.Take(); // "a" still runs: nothing more happens
    EXPECT_EQ(r.said, (std::vector<std::string>{"run a"}));
    r.Fate();
    r.Fate();
    EXPECT_EQ(r.said, (std::vector<std::string>{"run a", "b: ERR rate-limit", "run c",
                                                "d: ERR retained", "run e"}));
    r.Fate();
    EXPECT_FALSE(r.queue.OwesReplies());
}

TEST(ClientQueue, BeyondTheBoundCommandsAreRefusedBusyInTheirTurn) {
    SRequesterLog r(2);
    r.queue.Push("a");
    r.Take();
    for (const char* item : {"b", "c", "d", "d", "e"})
        r.queue.Push(item);
    r.Take();
    r.Fate();
    r.Fate();
    r.Fate();
    EXPECT_EQ(r.said, (std::vector<std::string>{"run a", "run b", "run c", "d: ERR busy",
                                                "d: ERR busy", "e: ERR busy"}));
    // Those that ran gave their places back.
    EXPECT_TRUE(r.queue.HasRoom());
    r.queue.Push("f");
    r.queue.Push("g");
    r.queue.Push("h");
    r.Take();
    r.Fate();
    r.Fate();
    EXPECT_EQ(r.said.back(), "h: ERR busy");
}

TEST(ClientQueue, FatesThatComeAtOnceLetTheNextRunInTheSameTurn) {
    SRequesterLog r(16);
    r.bFateAtOnce = true;
    r.queue.Push("a");
    r.queue.Refuse("b", "ERR line-too-long");
    r.queue.Push("c");
    r.Take();
    EXPECT_EQ(r.said, (std::vector<std::string>{"run a", "b: ERR line-too-long", "run c"}));
    EXPECT_FALSE(r.queue.OwesReplies());
}

TEST(ClientQueue, ClearForgetsTheWaitingButNotTheRunning) {
    SRequesterLog r(1);
    r.queue.Push("a");
    r.Take();
    r.queue.Push("b");
    r.queue.Push("c");
    r.queue.Clear();
    EXPECT_TRUE(r.queue.OwesReplies()); // "a" is still owed its fate
    r.Fate();
    EXPECT_EQ(r.said, (std::vector<std::string>{"run a"}));
    r.queue.Push("d"); // the bound counts from nothing again
    r.Take();
    EXPECT_EQ(r.said.back(), "run d");
}

TEST(RateWindow, TheWindowSlidesWithEachMessage) {
    const CRateWindow::Clock::time_point t0{};
    CRateWindow rate(3, 1s);
    struct SAt {
        std::chrono::milliseconds at;
        bool bAdmitted;
    };
    // A window fixed at 0 s would start again at 1 s and take three more there.
    const SAt cases[] = {{0ms, true},     {600ms, true},   {900ms, true},   {999ms, false},
                         {1000ms, true},  {1100ms, false}, {1599ms, false}, {1600ms, true},
                         {1600ms, false}, {1900ms, true},  {5000ms, true},  {5000ms, true},
                         {5000ms, true},  {5000ms, false}};
    for (const SAt& c : cases)
        EXPECT_EQ(rate.Admit(t0 + c.at), c.bAdmitted) << c.at.count() << " ms";
}

TEST(RateWindow, RefusedMessagesDoNotCount) {
    const CRateWindow::Clock::time_point t0{};
    CRateWindow rate(2, 1s);
    EXPECT_TRUE(rate.Admit(t0));
    EXPECT_TRUE(rate.Admit(t0));
    for (int ms = 1; ms < 1000; ms += 10)
        EXPECT_FALSE(rate.Admit(t0 + std::chrono::milliseconds(ms)));
    // The flood is over a second after the last taken, not after the last refused.
    EXPECT_TRUE(rate.Admit(t0 + 1000ms));
    EXPECT_TRUE(rate.Admit(t0 + 1000ms));
}

} // namespace
