/*
 * Keeps the preset list in a file shared between panels, or in memory when the path is empty. File
 * work runs on one worker thread that takes jobs from a queue in order, so a slow disk holds up
 * the window only during the bounded load and at destruction. Each change reads the file anew
 * under a lock, edits that list and writes it back. The verdict returns as an event, and its id
 * finds the callback waiting on the window's thread.
 */
#include "remote/PresetStore.h"

#include "platform/Files.h"
#include "platform/HandOff.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The list is wanted before the window is made: a file system that does not answer in this time
// leaves the panel without its presets rather than without a window.
constexpr auto kLoadWait = std::chrono::seconds(3);
// Another panel holds the lock for one read and one small write; far longer means it hangs.
constexpr auto kLockWait = std::chrono::seconds(5);

// The static local registers the number once, so the poster and the handler compare the same type.
QEvent::Type VerdictEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

struct SVerdictEvent : QEvent {
    SVerdictEvent(quint64 id, CPresetStore::SVerdict v)
        : QEvent(VerdictEvent()), nId(id), verdict(std::move(v)) {}
    quint64 nId;
    CPresetStore::SVerdict verdict;
};

} // namespace

QString NotAPresetsFile(unsigned mode) {
    return QStringLiteral("This is not a presets file! It is %1.").arg(FileKindWords(mode));
}

// `out` is written only on success and `why` only on failure, while `pbMissing`, if given, is set
// either way.
bool ReadPresetsFile(const QString& path, QByteArray* out, QString* why, bool* pbMissing) {
    SReadFile file = ReadRegularFile(path, CPresets::kMaxFileBytes);
    // Only ENOENT counts as missing. A file that exists but may not be opened stays an error, so
    // the seed never stands in for it.
    if (pbMissing)
        *pbMissing = file.eResult == SReadFile::CannotOpen && file.nErrno == ENOENT;
    switch (file.eResult) {
    case SReadFile::Ok:
        *out = std::move(file.data);
        return true;
    case SReadFile::CannotOpen:
        *why = QStringLiteral("The file could not be opened: %1").arg(ErrorText(file.nErrno));
        return false;
    case SReadFile::NotRegular:
        *why = NotAPresetsFile(file.mode);
        return false;
    case SReadFile::TooLarge:
        *why = QStringLiteral("The file is too large! The limit is %1 bytes.")
                   .arg(CPresets::kMaxFileBytes);
        return false;
    case SReadFile::Unreadable:
    case SReadFile::NotItsSize:
        // Both outcomes share the size message: 60 bytes read of 100 are reported as 60, while 101
        // are reported as \"more\".
        break;
    }
    *why = QStringLiteral("This is not a presets file! Its size is %1 bytes, but %2 were read.")
               .arg(file.nSize)
               .arg(file.nRead > file.nSize ? QStringLiteral("more") : QString::number(file.nRead));
    return false;
}

struct CPresetStore::SImpl {
    QString path;
    std::vector<SPreset> seed;
    std::vector<SPreset> memory; // the list when there is no file (the window's thread only)

    struct SJob {
        quint64 nId = 0;
        FChange change; // none: a read
        bool bLoad = false;
    };
    // Guards `jobs`, `loaded` and `bStop`. The path, seed and receiver need no lock, being set
    // before the worker starts and left unchanged after.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<SJob> jobs;
    std::optional<SVerdict> loaded;
    bool bStop = false;
    std::thread worker;
    QObject* receiver = nullptr;

    // The window's thread's: who waits for which verdict.
    quint64 nNext = 0;
    std::map<quint64, std::function<void(const SVerdict&)>> waiting;

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return bStop || !jobs.empty(); });
            // A stop ends the loop only once the queue is empty, so changes queued before
            // destruction are still carried out.
            if (jobs.empty())
                return;
            SJob job = std::move(jobs.front());
            jobs.pop_front();
            // The file work runs unlocked, or queueing a change would block the window's thread
            // for as long as the disk takes.
            lock.unlock();
            SVerdict v = job.change ? Apply(job.change) : Read();
            job.change = nullptr; // what it holds goes on this thread
            lock.lock();
            if (job.bLoad) {
                loaded = std::move(v);
                // Load waits on the same condition variable as this loop, and it gets its result
                // here rather than through an event.
                wake.notify_all();
                continue;
            }
            PostAcrossThreads(receiver, new SVerdictEvent(job.nId, std::move(v)));
        }
    }

    SVerdict Read() const {
        QByteArray data;
        QString why;
        bool bMissing = false;
        std::vector<SPreset> list;
        if (!ReadPresetsFile(path, &data, &why, &bMissing)) {
            // A missing file is no error: the seed becomes the list, and the first successful
            // change writes it out with that change applied.
            if (bMissing)
                return {{}, seed};
            return {why, std::nullopt};
        }
        if (!CPresets::ParseList(data, false, &list, &why))
            return {why, std::nullopt};
        return {{}, std::move(list)};
    }

    // The lock spans reading, changing and writing, so panels do not lose each other's edits. If
    // this panel last saw A and another has since added B, adding C here starts from A, B and
    // writes A, B, C.
    SVerdict Apply(const FChange& change) const {
        const QString folder = QFileInfo(path).absolutePath();
        QDir().mkpath(folder);
        // An empty file of its own: it takes no room on a full disk, and the lock goes with the
        // descriptor, so a panel that dies holds nothing.
        const int fd = ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                              O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0)
            return {QStringLiteral("not-saved The presets file's lock could not be made: %1")
                        .arg(ErrorText()),
                    std::nullopt};
        const auto giveUp = std::chrono::steady_clock::now() + kLockWait;
        // The lock is tried without blocking and retried every 5 ms, since a blocking flock would
        // have no time limit. Being held elsewhere or interrupted by a signal leads to another
        // try; other errors end the attempt at once.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                // The text is taken before close, which may overwrite errno.
                const QString why = ErrorText();
                ::close(fd);
                return {
                    QStringLiteral("not-saved The presets file could not be locked: %1").arg(why),
                    std::nullopt};
            }
            if (std::chrono::steady_clock::now() > giveUp) {
                ::close(fd);
                return {QStringLiteral("not-saved Another panel holds the presets file."),
                        std::nullopt};
            }
            QThread::msleep(5);
        }
        SVerdict v = Read();
        if (v.list) {
            // The change works on a copy. If it is refused or the write fails, the verdict carries
            // the error together with the list as read from the file, so the caller still learns
            // the current state.
            std::vector<SPreset> list = *v.list;
            v.error = change(list);
            QString why;
            if (v.error.isEmpty() && !ReplaceFile(path, CPresets::ListJson(list), &why))
                v.error = QStringLiteral("not-saved The presets file could not be written: ") + why;
            if (v.error.isEmpty())
                v.list = std::move(list);
        } else {
            // Left as it is: what this panel has must not replace what it could not read.
            v.error = QStringLiteral("not-saved The presets file cannot be read and is left as it "
                                     "is: ") +
                      v.error;
        }
        ::close(fd);
        return v;
    }
};

CPresetStore::CPresetStore(QString path, std::vector<SPreset> seed)
    : m_p(std::make_unique<SImpl>()) {
    m_p->path = std::move(path);
    m_p->receiver = this;
    if (m_p->path.isEmpty())
        m_p->memory = std::move(seed);
    else
        m_p->seed = std::move(seed);
    // Started last, because the worker reads the path, seed and receiver without the lock.
    if (!m_p->path.isEmpty())
        m_p->worker = std::thread([p = m_p.get()] { p->Run(); });
}

CPresetStore::~CPresetStore() {
    if (!m_p->worker.joinable())
        return;
    {
        std::lock_guard lock(m_p->mutex);
        m_p->bStop = true;
    }
    m_p->wake.notify_all();
    // Joining waits for the job under way and those still queued, so `m_p` outlives the worker's
    // use of it.
    m_p->worker.join();
}

std::optional<std::vector<SPreset>> CPresetStore::Load(QString* why) {
    if (m_p->path.isEmpty())
        return m_p->memory;
    std::unique_lock lock(m_p->mutex);
    // Id 0 belongs to no change, as Change counts up before taking its first id.
    m_p->jobs.push_back({0, nullptr, true});
    m_p->wake.notify_all();
    // The wait releases the mutex, which the worker needs to take the job and store the result. On
    // a timeout the job is not withdrawn.
    if (!m_p->wake.wait_for(lock, kLoadWait, [this] { return m_p->loaded.has_value(); })) {
        *why = QStringLiteral("%1 did not answer").arg(m_p->path);
        return std::nullopt;
    }
    if (!m_p->loaded->list)
        *why = m_p->loaded->error;
    return m_p->loaded->list;
}

void CPresetStore::Change(FChange change, std::function<void(const SVerdict&)> done) {
    const quint64 nId = ++m_p->nNext;
    // The callback is registered before the job is queued, so its verdict always finds it. The map
    // needs no lock because only the window's thread touches it.
    m_p->waiting.emplace(nId, std::move(done));
    if (m_p->path.isEmpty()) {
        std::vector<SPreset> list = m_p->memory;
        // With no file the change runs right here on the window's thread, whereas with one it runs
        // on the worker; what it captures must suit both.
        SVerdict v{change(list), std::nullopt};
        if (v.error.isEmpty())
            m_p->memory = std::move(list);
        v.list = m_p->memory;
        // Posted rather than called, so `done` runs after Change has returned, as it does with a
        // file.
        QCoreApplication::postEvent(this, new SVerdictEvent(nId, std::move(v)));
        return;
    }
    {
        std::lock_guard lock(m_p->mutex);
        m_p->jobs.push_back({nId, std::move(change), false});
    }
    m_p->wake.notify_all();
}

bool CPresetStore::event(QEvent* e) {
    if (e->type() != VerdictEvent())
        return QObject::event(e);
    TakeHandOff(e);
    auto* v = static_cast<SVerdictEvent*>(e);
    const auto it = m_p->waiting.find(v->nId);
    if (it == m_p->waiting.end())
        return true;
    const std::function<void(const SVerdict&)> done = std::move(it->second);
    // The entry is moved out and erased before the call, so a callback that calls Change again
    // finds the map settled and each callback runs at most once.
    m_p->waiting.erase(it);
    if (done)
        done(v->verdict);
    return true;
}
