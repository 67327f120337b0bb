#include "platform/Settings.h"

#include "platform/Files.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {
// The values are wanted before the window is made; a file system that does not answer in this
// time leaves the panel with the defaults rather than without a window.
constexpr auto kLoadWait = std::chrono::seconds(3);

// Whether the store may read and write `path`: missing, or a regular file it can read whole.
// A stat, never an open: a FIFO or a device under the name cannot hold the thread.
bool Usable(const QString& path, QString* why) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return true; // made by the first write
        *why = ErrorText();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = QStringLiteral("not a regular file");
        return false;
    }
    if (st.st_size > CSettings::kMaxFileBytes) {
        *why = QStringLiteral("larger than %1 bytes").arg(CSettings::kMaxFileBytes);
        return false;
    }
    return true;
}

// The previous release's file: "key=value" lines, both percent-encoded ("connection%2FlastPort"),
// no [section]. QSettings reads its keys but leaves the values encoded. Empty for any other file.
std::map<QString, QString> PreviousReleaseValues(const QString& path) {
    const SReadFile file = ReadRegularFile(path, CSettings::kMaxFileBytes);
    if (file.eResult != SReadFile::Ok)
        return {};
    std::map<QString, QString> values;
    for (const QByteArray& raw : file.data.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            return {};
        const qsizetype eq = line.indexOf('=');
        // Every key it wrote had a folder, its slash encoded.
        if (eq <= 0 || !line.left(eq).contains("%2F"))
            continue;
        values[QUrl::fromPercentEncoding(line.left(eq))] =
            QUrl::fromPercentEncoding(line.mid(eq + 1));
    }
    return values;
}

QString AsText(const QVariant& v) {
    // A hand-edited value with a comma reads as a list.
    return v.typeId() == QMetaType::QStringList ? v.toStringList().join(QStringLiteral(", "))
                                                : v.toString();
}
} // namespace

struct CSettings::SImpl {
    QString path;
    std::map<QString, QString> values; // the window's thread's copy

    std::mutex mutex;
    std::condition_variable wake;
    std::optional<std::map<QString, QString>> loaded; // what the thread read at its start
    // Changes not yet handed to the file; nothing: the key is removed.
    std::map<QString, std::optional<QString>> pending;
    std::map<QString, std::optional<QString>> unroomed; // the writer's: waiting for disk room
    bool writing = false;
    bool stop = false;
    std::thread writer;

    void Queue(const QString& key, std::optional<QString> value) {
        {
            std::lock_guard lock(mutex);
            pending[key] = std::move(value);
        }
        wake.notify_all();
    }

    void Run() {
        std::unique_ptr<QSettings> store;
        std::map<QString, QString> read;
        std::map<QString, QString> previous;
        QString why;
        if (!path.isEmpty() && Usable(path, &why)) {
            store = std::make_unique<QSettings>(path, QSettings::IniFormat);
            if (store->status() != QSettings::NoError)
                qCWarning(lcSettings, "cannot read %s; using the defaults", qUtf8Printable(path));
            for (const QString& key : store->allKeys())
                read[key] = AsText(store->value(key));
            // Carried over once: the first write gives the file the new form.
            previous = PreviousReleaseValues(path);
            for (const auto& [key, value] : previous)
                read[key] = value;
            if (!previous.empty())
                qCInfo(lcSettings, "%s: carried over %zu settings of the previous release",
                       qUtf8Printable(path), previous.size());
        } else if (!path.isEmpty()) {
            qCWarning(lcSettings, "%s: %s; using the defaults, and nothing is written there",
                      qUtf8Printable(path), qUtf8Printable(why));
        }
        std::unique_lock lock(mutex);
        for (const auto& [key, value] : previous)
            pending.try_emplace(key, value); // a change made meanwhile is newer
        loaded = std::move(read);
        wake.notify_all();
        for (;;) {
            wake.wait(lock, [this] { return stop || !pending.empty(); });
            if (pending.empty())
                return;
            const auto changes = std::exchange(pending, {});
            writing = true;
            lock.unlock();
            if (store)
                Write(*store, changes);
            lock.lock();
            writing = false;
            wake.notify_all();
        }
    }

    // QSaveFile renames a temporary file over the old one even when the disk filled up while the
    // temporary file was written, so the whole file would be lost: write only when the disk has
    // room for the file as it will be (the old one, what changes, escaping, the lock file).
    bool Room(const std::map<QString, std::optional<QString>>& changes, QString* why) const {
        struct statvfs fs {};
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        if (::statvfs(folder.constData(), &fs) != 0)
            return true; // the write itself will say what is wrong
        qint64 need = QFileInfo(path).size() + 8192;
        for (const auto& [key, value] : changes)
            need += 4 * (key.size() + (value ? value->size() : 0)) + 8;
        const qint64 free = static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize);
        if (free >= need)
            return true;
        *why = QStringLiteral("the disk has %1 bytes free and the file needs about %2; kept in "
                              "memory, written with the next change once there is room")
                   .arg(free)
                   .arg(need);
        return false;
    }

    void Write(QSettings& store, std::map<QString, std::optional<QString>> changes) {
        // Not handed to QSettings before there is room: it would write them from its destructor.
        for (auto& [key, value] : changes)
            unroomed[key] = std::move(value);
        QString room;
        if (!Room(unroomed, &room)) {
            qCWarning(lcSettings, "not writing %s: %s", qUtf8Printable(path), qUtf8Printable(room));
            return;
        }
        changes = std::exchange(unroomed, {});
        for (const auto& [key, value] : changes) {
            if (value)
                store.setValue(key, *value);
            else
                store.remove(key);
        }
        QString why;
        if (!Usable(path, &why)) {
            // Kept in QSettings' cache: the next change tries again.
            qCWarning(lcSettings, "not writing %s: %s", qUtf8Printable(path), qUtf8Printable(why));
            return;
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Under the file's lock: reads what others wrote, merges, writes a temporary file of its
        // own, flushes it to disk and renames it over the file (QSaveFile); a failed write
        // removes the temporary file and leaves the file as it was.
        store.sync();
        if (store.status() != QSettings::NoError)
            qCWarning(lcSettings, "cannot write %s", qUtf8Printable(path));
    }
};

CSettings& CSettings::Instance() {
    static CSettings settings(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/tarvex/tarvex.conf"));
    return settings;
}

CSettings::CSettings(QString path) : m_p(std::make_unique<SImpl>()) {
    m_p->path = std::move(path);
    m_p->writer = std::thread([this] { m_p->Run(); });
    std::unique_lock lock(m_p->mutex);
    if (m_p->wake.wait_for(lock, kLoadWait, [this] { return m_p->loaded.has_value(); }))
        m_p->values = *m_p->loaded;
    else
        qCWarning(lcSettings, "%s did not answer; using the defaults", qUtf8Printable(m_p->path));
}

CSettings::~CSettings() {
    {
        std::lock_guard lock(m_p->mutex);
        m_p->stop = true;
    }
    m_p->wake.notify_all();
    m_p->writer.join();
}

QString CSettings::Value(const QString& key, const QString& fallback) const {
    const auto it = m_p->values.find(key);
    return it == m_p->values.end() ? fallback : it->second;
}

bool CSettings::BoolValue(const QString& key, bool fallback) const {
    const QString v = Value(key);
    return v.isEmpty() ? fallback : v == QLatin1String("true");
}

void CSettings::SetValue(const QString& key, const QString& value) {
    if (value.size() > kMaxValueChars) {
        qCWarning(lcSettings, "%s: a value of %lld characters is not kept", qUtf8Printable(key),
                  static_cast<long long>(value.size()));
        return;
    }
    if (const auto it = m_p->values.find(key); it != m_p->values.end() && it->second == value)
        return;
    m_p->values[key] = value;
    m_p->Queue(key, value);
}

void CSettings::SetBoolValue(const QString& key, bool value) {
    SetValue(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void CSettings::Remove(const QString& key) {
    if (m_p->values.erase(key) == 0)
        return;
    m_p->Queue(key, std::nullopt);
}

void CSettings::Flush() {
    std::unique_lock lock(m_p->mutex);
    m_p->wake.wait(lock, [this] { return m_p->loaded && m_p->pending.empty() && !m_p->writing; });
}

QString CSettings::Path() const {
    return m_p->path;
}
