// What the tests need of loopback: a free port, and whether one accepts.
#pragma once

#include <QtGlobal>

// A loopback TCP port that is free now (another process may take it before it is used).
quint16 FreeLoopbackPort();
// Whether something accepts connections on the loopback port now.
bool LoopbackAccepts(quint16 port);
