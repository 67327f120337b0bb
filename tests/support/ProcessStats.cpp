#include "tests/support/ProcessStats.h"

#include <QDir>
#include <QFileInfo>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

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
        n += name != "Thread (pooled)";
    }
    return n;
}

int OwnFdCount() {
    int n = 0;
    for (const QFileInfo& fd :
         QDir("/proc/self/fd")
             .entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        n += !fd.symLinkTarget().endsWith(QLatin1String("anon_inode:[eventfd]"));
    return n;
}
