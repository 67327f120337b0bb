// Ends the program in order on SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl-C): every open
// window's loop is left, so the main window closes as it does by its close box, and its transport
// closes the port and releases the port's lock file.
#pragma once

#include <QSocketNotifier>

#include <csignal>
#include <memory>

class CCloseOnSignals {
public:
    CCloseOnSignals();  // one at a time; needs the application object
    ~CCloseOnSignals(); // the handlers that were there before come back
    CCloseOnSignals(const CCloseOnSignals&) = delete;
    CCloseOnSignals& operator=(const CCloseOnSignals&) = delete;

    // The first signal that came, 0 if none.
    int Received() const { return m_nSignal; }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_old[3] = {};
    int m_nSignal = 0;
};
