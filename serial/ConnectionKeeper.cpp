#include "serial/ConnectionKeeper.h"

void CConnectionKeeper::Connected(const QString& identity) {
    m_sConnected = identity;
    if (!identity.isEmpty())
        m_sWanted = identity;
    m_sLost.clear();
    m_bAutoConnected = false;
    m_bRemote = false;
    m_bHeld = false;
}

void CConnectionKeeper::Lost(bool bFailedTry) {
    m_sLost = m_sConnected;
    if (!bFailedTry)
        m_nPause = 0; // the first try as soon as the port is back
}

void CConnectionKeeper::Chosen(const QString& identity) {
    m_sWanted = identity;
    if (identity != m_sLost)
        m_sLost.clear();
}

void CConnectionKeeper::Forget() {
    // A port lost earlier is not connected the moment the option is ticked, under a click on
    // Connect that would then read "Disconnect".
    m_sLost.clear();
    m_nPause = 0;
    m_sFailure.clear();
}

bool CConnectionKeeper::Pausing() {
    if (m_nPause <= 0)
        return false;
    --m_nPause;
    return true;
}

void CConnectionKeeper::TryStarts(unsigned nRefreshMs) {
    m_nPause = static_cast<int>((kRetryMs + nRefreshMs - 1) / nRefreshMs);
}

bool CConnectionKeeper::NewFailure(const QString& why) {
    const bool bNew = why != m_sFailure;
    m_sFailure = why;
    return bNew;
}

void CConnectionKeeper::Tried() {
    m_bTried = true;
    m_sinceTry.start();
}
