/*
 * Takes its figures afresh from the kernel on each call: a CPU clock for this process, and the
 * text files and folder listings under /proc for the rest. Memory and thread counts share one
 * lookup in /proc/self/status, while descriptors and tasks are counted by listing their folders.
 */
#include "tests/support/ProcessStats.h"

#include <QDir>
#include <QFileInfo>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The colon check keeps a name from matching a longer one that starts the same. strtol skips the
// blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. The result is -1 when no line
// matches.
long StatusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

} // namespace

double ProcessCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long PeakRssKiB() {
    return StatusField("VmHWM");
}

long RssKiB() {
    return StatusField("VmRSS");
}

int ThreadCount() {
    return static_cast<int>(StatusField("Threads"));
}

int FdCount() {
    return static_cast<int>(
        QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

int OwnThreadCount() {
    int n = 0;
    for (const QString& task :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream comm(("/proc/self/task/" + task + "/comm").toStdString());
        std::string name;
        std::getline(comm, name);
        // The kernel keeps at most 15 characters of a thread name, and "Thread (pooled)" is
        // exactly 15, so the whole name can be compared.
        n += name != "Thread (pooled)";
    }
    return n;
}

// Qt returns the link target with the folder put before it, hence the match on the end only.
int OwnFdCount() {
    int n = 0;
    for (const QFileInfo& fd :
         QDir("/proc/self/fd")
             .entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        n += !fd.symLinkTarget().endsWith(QLatin1String("anon_inode:[eventfd]"));
    return n;
}

double ProcessCpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return -1;
    // The name (field 2) may hold spaces; the fields after it start behind its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    const char* p = stat.c_str() + close + 1;
    char* end = nullptr;
    unsigned long long fields[13] = {};
    for (int i = 0; i < 13; ++i) { // state, ppid, ... utime (14), stime (15)
        while (*p == ' ')
            ++p;
        if (i == 0) {
            ++p; // the state letter
            continue;
        }
        fields[i] = std::strtoull(p, &end, 10);
        p = end;
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Index i holds field i + 3, so 11 and 12 are utime and stime. At 100 ticks a second, 250 and
    // 50 ticks give 3.0 seconds.
    return static_cast<double>(fields[11] + fields[12]) / tick;
}
