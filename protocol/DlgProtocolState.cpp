/*
 * Holds the program-wide frames, flags and receive state, and gives them their start values both
 * at program start and on each later reset.
 */
#include "protocol/DlgProtocolState.h"

#include <cstring>

BYTE g_txFrame[kCommandLength];
BYTE g_upgradeFrame[kBlockLength];
int g_bReady = 1;
int g_bPortOpen = 0;
int g_bOsdOn = 0;
QString g_strDeviceInfo;
int g_bAfterUpgrade = 0;
BYTE g_fileData[kFileBufferSize];
std::uint32_t g_nFileSize = 0;
std::uint32_t g_nUpgradeOffset = 0;

int g_bInFrame = 0;
std::uint32_t g_nRxPos = 0;
BYTE g_rxFrame[kCommandLength];
BYTE g_syncBuf[256];
std::uint32_t g_nSyncLen = 2;

namespace {
// Must stay below the variables: a file's globals are constructed in order, and the reset clears
// g_strDeviceInfo, which has to exist by then.
struct SInit {
    SInit() { ResetProtocolState(); }
} s_init;
} // namespace

void ResetProtocolState() {
    std::memset(g_txFrame, 0, sizeof g_txFrame);
    // PrepareCommand clears from byte 2 on, so the start mark set here lasts.
    g_txFrame[0] = kCmdStart0;
    g_txFrame[1] = kCmdStart1;
    std::memset(g_upgradeFrame, 0, sizeof g_upgradeFrame);
    g_upgradeFrame[0] = kBlockStart0;
    g_upgradeFrame[1] = kBlockStart1;
    g_bReady = 1;
    g_bPortOpen = 0;
    g_bOsdOn = 0;
    g_strDeviceInfo.clear();
    g_bAfterUpgrade = 0;
    std::memset(g_fileData, 0, sizeof g_fileData);
    g_nFileSize = 0;
    g_nUpgradeOffset = 0;

    g_bInFrame = 0;
    g_nRxPos = 0;
    std::memset(g_rxFrame, 0, sizeof g_rxFrame);
    std::memset(g_syncBuf, 0, sizeof g_syncBuf);
    g_nSyncLen = 2;
}
