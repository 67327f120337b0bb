#include "app/CloseOnSignals.h"

#include "platform/Log.h"

#include <QCoreApplication>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};

const char* SignalName(int signo) {
    switch (signo) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// Every loop, the main window's and a box's above it, ends as if closed; the windows are then
// destroyed in their usual order.
void Quit() {
    QCoreApplication::exit(0);
}

// Only what is safe in a handler: the event loop does the rest.
void WriteSignal(int signo) {
    const int saved = errno;
    const char b = static_cast<char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

} // namespace

CCloseOnSignals::CCloseOnSignals() {
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return; // the signals keep their default: the program ends as before
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
        char b = 0;
        while (::read(g_pipe[0], &b, 1) == 1)
            OnSignal(b);
    });
    struct sigaction sa {};
    sa.sa_handler = WriteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &sa, &m_old[i]);
}

CCloseOnSignals::~CCloseOnSignals() {
    if (g_pipe[0] < 0)
        return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &m_old[i], nullptr);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void CCloseOnSignals::HoldWhile(std::function<bool()> busy, std::function<QString()> where) {
    m_busy = std::move(busy);
    m_where = std::move(where);
}

void CCloseOnSignals::OnSignal(int signo) {
    const bool bFirst = m_nSignal == 0;
    if (bFirst)
        m_nSignal = signo;
    const bool bTransfer = m_busy && m_busy();
    const QString where = bTransfer && m_where ? m_where() : QString();
    if (m_bWaiting) {
        // A service manager that will not wait, or an operator who means it.
        qCWarning(lcUpgrade).noquote()
            << QStringLiteral("%1 again: quitting now, the firmware upgrade stopped at %2")
                   .arg(QLatin1String(SignalName(signo)), where);
        m_bWaiting = false;
        Quit();
        return;
    }
    if (bFirst && bTransfer) {
        // Cut short, the transfer would leave the switcher with part of an image.
        m_bWaiting = true;
        qCWarning(lcUpgrade).noquote()
            << QStringLiteral("%1 during the firmware upgrade (%2): quitting when it ends; a "
                              "second signal quits now")
                   .arg(QLatin1String(SignalName(signo)), where);
        return;
    }
    Quit();
}

void CCloseOnSignals::TransferEnded() {
    if (!m_bWaiting)
        return;
    m_bWaiting = false;
    qCWarning(lcUpgrade).noquote()
        << QStringLiteral("Quitting on %1, which waited for the firmware upgrade to end")
               .arg(QLatin1String(SignalName(m_nSignal)));
    Quit();
}
