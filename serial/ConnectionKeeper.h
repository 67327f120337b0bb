// Whether and when the switcher's port is connected again without a click: the port lost while
// connected, the hold after a remote `disconnect`, the pace of the tries and the probe of a
// network port's server. "Reconnect automatically", the headless panel and the control port's
// connect all ask this one object.
#pragma once

#include "serial/ServerProbe.h"

#include <QElapsedTimer>
#include <QString>

class CConnectionKeeper {
public:
    // After a failed try or a lost line the next waits this long (a port that fails at once must
    // not fill the log, nor a server that accepts and drops at once loop).
    static constexpr int kRetryMs = 5000;

    // The port the list keeps selected when it comes back: the operator's choice, the port
    // connected last, or the one remembered from the last run.
    void Want(const QString& identity) { m_sWanted = identity; }
    const QString& WantedPort() const { return m_sWanted; }

    // A connection to `identity` (empty: not in the last scan) is made: it is the wanted port
    // now, and nothing is lost, held or owed to the control port any more.
    void Connected(const QString& identity);

    // ---- the control port ----------------------------------------------------------------------
    // The open connection was made by a remote `connect`: its no-answer ending is no box.
    void MarkRemote() { m_bRemote = true; }
    bool IsRemote() const { return m_bRemote; }
    // A remote `disconnect` that closed the port: nothing connects by itself until a connect.
    void Hold(bool bHeld) { m_bHeld = bHeld; }
    bool IsHeld() const { return m_bHeld; }
    // While set, a failed open says its reason to whoever tried, not in a box.
    bool IsQuiet() const { return m_bQuiet; }
    class CQuiet {
    public:
        explicit CQuiet(CConnectionKeeper& k) : m_k(k), m_bWas(k.m_bQuiet) { k.m_bQuiet = true; }
        ~CQuiet() { m_k.m_bQuiet = m_bWas; }
        CQuiet(const CQuiet&) = delete;
        CQuiet& operator=(const CQuiet&) = delete;

    private:
        CConnectionKeeper& m_k;
        bool m_bWas;
    };

    // ---- "Reconnect automatically", counted in port-list refreshes ------------------------------
    // The port of the last connection was lost while connected; a failed try keeps its pause.
    void Lost(bool bFailedTry);
    const QString& LostPort() const { return m_sLost; }
    // The operator picked `identity`: it is the wanted port; another than the lost one ends the
    // wait for it.
    void Chosen(const QString& identity);
    // The option was switched: only losses from now on count.
    void Forget();
    // The connection was made by itself; lost before a switcher answered it is one more failed try.
    bool IsFailedTry(bool bAnswered) const { return m_bAutoConnected && !bAnswered; }
    // One refresh of the pause after a failed try: true while it still runs.
    bool Pausing();
    // A try by itself starts (the pause runs from here: the open handles events) and ends.
    void TryStarts(unsigned nRefreshMs);
    void TryEnded(bool bOpened) { m_bAutoConnected = bOpened; }
    // Whether `why` differs from the last failure said: each reason is logged once.
    bool NewFailure(const QString& why);
    void ClearFailure() { m_sFailure.clear(); }

    // ---- the headless panel, by the clock -----------------------------------------------------
    // It connects again after any loss: the boxes say so.
    void SetConnectsAgainByItself(bool bOn) { m_bAgainByItself = bOn; }
    bool ConnectsAgainByItself() const { return m_bAgainByItself; }
    void Tried();
    bool HasTried() const { return m_bTried; }
    bool TryDue() const { return !m_bTried || m_sinceTry.elapsed() >= kRetryMs; }

    // A network port is back when its server accepts: found out in the background.
    bool ServerAccepts(const QString& url) { return m_probe.Accepts(url); }

private:
    QString m_sWanted;
    QString m_sConnected; // the port of the open (or last) connection
    bool m_bRemote = false;
    bool m_bHeld = false;
    bool m_bQuiet = false;
    QString m_sLost;
    bool m_bAutoConnected = false;
    int m_nPause = 0; // refreshes before the next try by itself; 0: when back
    QString m_sFailure;
    bool m_bAgainByItself = false;
    bool m_bTried = false;
    QElapsedTimer m_sinceTry;
    CServerProbe m_probe;
};
