// Program-wide protocol state. Touched only on the user-interface thread, never locked.
#pragma once

#include "platform/Win.h"
#include "protocol/Frame.h"

#include <QString>

#include <cstdint>

// Frames and the send gate
extern BYTE g_txFrame[kCommandLength];
extern BYTE g_upgradeFrame[kBlockLength];
extern int g_bReady;
extern int g_bPortOpen;
extern int g_bOsdOn;
extern QString g_strDeviceInfo;
extern int g_bAfterUpgrade;
extern BYTE g_fileData[kFileBufferSize];
extern std::uint32_t g_nFileSize;
extern std::uint32_t g_nUpgradeOffset;

// Receive framing
extern int g_bInFrame;
extern std::uint32_t g_nRxPos;
extern BYTE g_rxFrame[kCommandLength];
extern BYTE g_syncBuf[256];
extern std::uint32_t g_nSyncLen;

// Puts every variable above back to its start value. The program has one window for its whole
// run; the window's constructor calls this (and the port list's and the traces' own resets) so
// that each window starts as the program does.
void ResetProtocolState();
