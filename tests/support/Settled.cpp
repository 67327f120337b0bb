/*
 * Judges whether window and simulator are at rest by comparing their two records, the simulator's
 * log lines and the window's traffic ring. PanelSettled repeats the check through WaitFor, which
 * runs Qt events so that pending frames can arrive, and on a timeout prints both records.
 */
#include "tests/support/Settled.h"

#include "app/TarvexDlg.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Traffic.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include <algorithm>
#include <string>

namespace {
int SimFrames(const CSimProcess& sim, const char* dir) {
    return int(std::count_if(sim.log.begin(), sim.log.end(),
                             [&](const QString& l) { return l.startsWith(QLatin1String(dir)); }));
}
} // namespace

// Noise is left out because the result is compared with the simulator's count of frames sent.
int WindowReceived(const CTarvexDlg& dlg) {
    const CTrafficRing& ring = dlg.m_traffic.Ring();
    int n = 0;
    for (std::uint64_t i = ring.Begin(); i < ring.End(); ++i)
        n += ring.At(i).dir == ETrafficDir::FromSwitcher && !(ring.At(i).marks & kMarkNoise);
    return n;
}

// Searches from the end and skips log lines that are not frames. With no frame yet the result is
// empty, which PanelSettled does not accept as an answer.
QString LastFrameLine(const CSimProcess& sim) {
    for (qsizetype i = sim.log.size() - 1; i >= 0; --i)
        if (sim.log[i].startsWith(QLatin1String("<- ")) ||
            sim.log[i].startsWith(QLatin1String("-> ")))
            return sim.log[i];
    return {};
}

::testing::AssertionResult PanelSettled(const CTarvexDlg& dlg, const CSimProcess& sim,
                                        bool bAnswered) {
    if (WaitFor([&] {
            // A port just opened: the chain has not had its first answer yet.
            const bool bChainUnder =
                g_bPortOpen && dlg.m_eSwitcherAnswer == CTarvexDlg::EAnswer::Unknown;
            // All of this must hold in the same look. The counts catch an answer still on its way:
            // with 5 "-> " lines logged and 4 frames received, the wait goes on.
            return g_bReady == 1 && !bChainUnder && !dlg.m_awaitedQuery &&
                   !dlg.IsUpgradeUnderWay() &&
                   (!bAnswered || LastFrameLine(sim).startsWith(QLatin1String("-> "))) &&
                   SimFrames(sim, "-> ") == WindowReceived(dlg);
        }))
        return ::testing::AssertionSuccess();
    std::string window;
    const CTrafficRing& ring = dlg.m_traffic.Ring();
    for (std::uint64_t i = ring.Begin(); i < ring.End(); ++i)
        window += FormatTrafficLine(ring.At(i)) + "\n";
    return ::testing::AssertionFailure()
           << "gate " << g_bReady << ", awaiting a query " << dlg.m_awaitedQuery.has_value()
           << ", the window got " << WindowReceived(dlg) << " of " << SimFrames(sim, "-> ") << "\n"
           << sim.Log() << "\nwindow:\n"
           << window;
}
