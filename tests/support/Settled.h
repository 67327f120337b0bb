// Whether a panel and the tarvex-sim it drives have nothing on its way, for the end-to-end tests
// that read the switcher's state after a burst of commands.
#pragma once

#include <gtest/gtest.h>

#include <QString>

class CSimProcess;
class CTarvexDlg;

// Nothing on its way: the gate open, the state chain of a new connection answered at least once
// and none of its queries awaited, no upgrade, the switcher's last word an answer, and every frame
// the switcher sent handled by the window. (The window's own count of frames sent can be ahead of
// the switcher's: a write purges a query still unread.) Waits for that; the failure says where
// things stand. Without bAnswered the switcher's last word may be a frame it left unanswered on
// purpose (a silenced kind).
::testing::AssertionResult PanelSettled(const CTarvexDlg& dlg, const CSimProcess& sim,
                                        bool bAnswered = true);
// The frames the window received from the switcher (noise apart), from its traffic record.
int WindowReceived(const CTarvexDlg& dlg);
// The simulator's last frame line ("<- ..." or "-> ...").
QString LastFrameLine(const CSimProcess& sim);
