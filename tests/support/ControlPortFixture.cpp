/*
 * Puts a control server on the fake-timer window and, for end-to-end tests, a simulator beside it.
 * Server and window share one timer host, so the server's timers are found by excluding the
 * window's ids.
 */
#include "tests/support/ControlPortFixture.h"

#include "protocol/TimerIds.h"
#include "serial/PortEnum.h"
#include "tests/support/Settled.h"

#include <algorithm>

bool IsWindowTimer(UINT_PTR id) {
    for (unsigned first : kFirstTryTimers)
        if (id == first || id == SecondTry(first))
            return true;
    // A new window timer must be listed here, or ServerTimers would take it for the server's.
    const unsigned singles[] = {kPortListTimer,     kUpgradeRequestTimer, kUpgradeRequestLimitTimer,
                                kUpgradeStartTimer, kBlockGuardTimer,     kAnswerResendTimer,
                                kNoAnswerTimer,     kQueryAnswerTimer};
    return std::find(std::begin(singles), std::end(singles), id) != std::end(singles);
}

void RemoteFixture::SetUp() {
    DlgFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so it is checked before dlg is
    // used.
    if (HasFatalFailure())
        return;
    dlg->m_pControlServer = std::make_unique<CControlServer>(dlg->Engine(), timers);
    // The window owns the server; this pointer is valid only as long as dlg.
    server = dlg->m_pControlServer.get();
    QString error;
    ASSERT_TRUE(server->Listen(QStringLiteral("127.0.0.1:0"), {}, &error)) << error.toStdString();
}

std::vector<UINT_PTR> RemoteFixture::ServerTimers(unsigned ms) const {
    std::vector<UINT_PTR> ids;
    for (UINT_PTR id : timers->Running())
        if (!IsWindowTimer(id) && timers->Interval(id) == ms)
            ids.push_back(id);
    return ids;
}

UINT_PTR RemoteFixture::ServerDeadline() const {
    const std::vector<UINT_PTR> ids = ServerTimers(CCommandEngine::kUnguardedReplyMs);
    return ids.size() == 1 ? ids[0] : 0;
}

void RemoteSimFixture::SetUp() {
    RemoteFixture::SetUp();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(sim.Start({"--com", QString::number(kSimCom)})) << sim.Log();
    // Replaces the empty scanner of DlgFixture, with the simulator already running, so the refresh
    // can list its port.
    dlg->m_portScanner = &ListSerialPorts;
    RefreshPortList(*dlg);
}

void RemoteSimFixture::TearDown() {
    // The window goes before the simulator it may be connected to; the base's own reset then finds
    // nothing left.
    dlg.reset();
    sim.Stop();
    DlgFixture::TearDown();
}

::testing::AssertionResult RemoteSimFixture::Settled(bool bAnswered) {
    return PanelSettled(*dlg, sim, bAnswered);
}
