// Ends the program in order on SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl-C): every open
// window's loop is left, so the main window closes as it does by its close box, and its transport
// closes the port and releases the port's lock file. A firmware transfer is not cut short by the
// first signal: the program waits for its end (bounded by the transfer's own time-outs); a second
// signal quits at once.
#pragma once

#include <QSocketNotifier>
#include <QString>

#include <csignal>
#include <functional>
#include <memory>

class CCloseOnSignals {
public:
    CCloseOnSignals();  // one at a time; needs the application object
    ~CCloseOnSignals(); // the handlers that were there before come back
    CCloseOnSignals(const CCloseOnSignals&) = delete;
    CCloseOnSignals& operator=(const CCloseOnSignals&) = delete;

    // The transfer a first signal waits for: `busy` says whether one runs, `where` how far it got
    // ("block 11 of 98"). Empty functions: nothing to wait for.
    void HoldWhile(std::function<bool()> busy, std::function<QString()> where);
    // The transfer has ended: a signal that waited for it now ends the program.
    void TransferEnded();

    // The first signal that came, 0 if none.
    int Received() const { return m_nSignal; }

private:
    void OnSignal(int signo);
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_old[3] = {};
    int m_nSignal = 0;
    bool m_bWaiting = false; // a first signal waits for the transfer's end
    std::function<bool()> m_busy;
    std::function<QString()> m_where;
};
