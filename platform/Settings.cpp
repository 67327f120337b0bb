#include "platform/Settings.h"

#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kMaxFileBytes = 64 * 1024;

// key=value lines, both percent-encoded so that any text survives a line.
QByteArray Serialise(const std::map<QString, QString>& values) {
    QByteArray out;
    for (const auto& [k, v] : values)
        out += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v) + '\n';
    return out;
}

std::map<QString, QString> Parse(const QByteArray& data) {
    std::map<QString, QString> values;
    for (const QByteArray& line : data.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        values[QUrl::fromPercentEncoding(line.left(eq))] =
            QUrl::fromPercentEncoding(line.mid(eq + 1));
    }
    return values;
}

std::map<QString, QString> Load(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: whatever stands under the name, the open returns at once.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    struct stat st {};
    std::map<QString, QString> values;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes) {
        QByteArray data(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
        qsizetype got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, static_cast<size_t>(data.size() - got));
            if (n <= 0)
                break;
            got += n;
        }
        data.truncate(got);
        values = Parse(data);
    } else {
        qCWarning(lcSettings, "%s is not a settings file; using the defaults",
                  qUtf8Printable(path));
    }
    ::close(fd);
    return values;
}

bool Store(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".new"));
    const int fd = ::open(tmp.constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n =
            ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        ok = n > 0;
        done += ok ? n : 0;
    }
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(tmp.constData(), QFile::encodeName(path).constData()) == 0;
    else
        ::unlink(tmp.constData());
    return ok;
}
} // namespace

struct CSettings::SImpl {
    QString path;
    std::map<QString, QString> values; // the window's thread's copy
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<QByteArray> pending; // the newest content not yet written
    bool writing = false;
    bool stop = false;
    std::thread writer;

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || pending; });
            if (!pending)
                return;
            const QByteArray data = *std::exchange(pending, std::nullopt);
            writing = true;
            lock.unlock();
            if (!path.isEmpty() && !Store(path, data))
                qCWarning(lcSettings, "cannot write %s: %s", qUtf8Printable(path),
                          std::strerror(errno));
            lock.lock();
            writing = false;
            wake.notify_all();
        }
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
    if (!m_p->path.isEmpty())
        m_p->values = Load(m_p->path);
    m_p->writer = std::thread([this] { m_p->Run(); });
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
    if (const auto it = m_p->values.find(key); it != m_p->values.end() && it->second == value)
        return;
    m_p->values[key] = value;
    {
        std::lock_guard lock(m_p->mutex);
        m_p->pending = Serialise(m_p->values);
    }
    m_p->wake.notify_all();
}

void CSettings::SetBoolValue(const QString& key, bool value) {
    SetValue(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void CSettings::Remove(const QString& key) {
    if (m_p->values.erase(key) == 0)
        return;
    {
        std::lock_guard lock(m_p->mutex);
        m_p->pending = Serialise(m_p->values);
    }
    m_p->wake.notify_all();
}

void CSettings::Flush() {
    std::unique_lock lock(m_p->mutex);
    m_p->wake.wait(lock, [this] { return !m_p->pending && !m_p->writing; });
}

QString CSettings::Path() const {
    return m_p->path;
}
