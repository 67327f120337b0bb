/*
 * Runs the simulator as a child and judges it only by the lines it prints. Start installs the
 * onLine hook that appends each line to `log`, and the waits and queries then search that list.
 * Start therefore comes before Tell, which writes a command and looks for its answer among the
 * lines added since.
 */
#include "tests/support/SimProcess.h"

#include "tests/support/Pty.h"

#include <algorithm>

CSimProcess::~CSimProcess() {
    Stop();
}

bool CSimProcess::Start(const QStringList& args, std::chrono::milliseconds deadline) {
#ifdef TARVEX_SIM_PATH
    // Set before the child starts, so that its first lines are kept too.
    onLine = [this](const QString& l) { log << l; };
    m_slavePath.clear();
    if (!CChildProcess::Start(TARVEX_SIM_PATH, args))
        return false;
    if (!WaitFor([&] { return !log.filter("READY COM").isEmpty(); }, deadline))
        return false;
    // "READY COM<n> <device>"
    m_slavePath = log.filter("READY COM").last().section(' ', 2, 2);
    return true;
#else
    (void)args;
    (void)deadline;
    log << "tarvex-sim was not built";
    return false;
#endif
}

void CSimProcess::Stop() {
    if (IsRunning()) {
        Terminate();
        WaitForFinished(3000);
    }
}

bool CSimProcess::Tell(const QString& line) {
    // Answers are sought from here on, so an earlier "OK" to the same line does not count.
    const qsizetype from = log.size();
    Write((line + "\n").toLocal8Bit());
    const QString ok = "OK " + line;
    WaitFor([&] {
        for (qsizetype i = from; i < log.size(); ++i)
            if (log[i] == ok || log[i].startsWith("ERROR"))
                return true;
        return false;
    });
    // An "ERROR" line ends the wait early, but only the exact "OK" line gives true.
    return log.indexOf(ok, from) >= 0;
}

bool CSimProcess::HasLineStarting(const QString& start) const {
    return std::any_of(log.begin(), log.end(),
                       [&](const QString& l) { return l.startsWith(start); });
}

bool CSimProcess::HasLineContaining(const QString& text) const {
    return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.contains(text); });
}

int CSimProcess::Count(const QString& dir, const QRegularExpression& words) const {
    int n = 0;
    for (const QString& l : log)
        if (l.startsWith(dir) && words.match(l).hasMatch())
            ++n;
    return n;
}

int CSimProcess::Replies() const {
    return Count("-> ", QRegularExpression("^-> (?!.*  noise$)"));
}

std::size_t CSimProcess::BytesOut() const {
    std::size_t n = 0;
    // For "-> A5 5B  name" the part before the two blanks is "A5 5B", which splits into 2 bytes.
    for (const QString& l : log)
        if (l.startsWith("-> "))
            n += static_cast<std::size_t>(l.mid(3).section("  ", 0, 0).split(' ').size());
    return n;
}

QRegularExpression CSimProcess::Words(const QString& words) {
    // The closing \b keeps "MODE 1" from matching "MODE 12".
    return QRegularExpression("  " + QRegularExpression::escape(words) + "\\b");
}
