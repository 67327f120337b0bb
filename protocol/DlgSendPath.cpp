// The one road out: every frame the window sends goes through SendFrame.
#include "app/TarvexDlg.h"
#include "protocol/DlgProtocolState.h"
#include "protocol/Frame.h"

#include <cstring>

void CTarvexDlg::PrepareCommand(BYTE nGroup, BYTE nCommand) {
    // Bytes 0 and 1 keep the start mark for the whole run.
    std::memset(g_txFrame + 2, 0, kCommandLength - 2);
    g_txFrame[2] = nGroup;
    g_txFrame[3] = nCommand;
}

void CTarvexDlg::SendFrame(BYTE* pFrame, UINT nLength) {
    StampChecksum(pFrame, nLength);
    // The transport copies the bytes; the frame may change as soon as this returns.
    m_serial.QueueWrite(pFrame, nLength);
    TraceTransmit(pFrame, nLength);
    m_traffic.Sent(pFrame, nLength);
    if (m_sendObserver)
        m_sendObserver(pFrame, nLength);
}
