// What the panel remembers between runs (last port, options of the context menu). The file is
// an INI file that QSettings reads and writes on a thread of its own: each write takes the
// file's lock, reads what other panels wrote meanwhile, merges this panel's changes and replaces
// the file through a temporary file of its own that is flushed to disk before the rename. The
// window's thread never opens the file, and anything but a regular file under the name is left
// alone instead of hanging a thread.
#pragma once

#include <QString>

#include <map>
#include <memory>

class CSettings {
public:
    // The program's settings: <config dir>/tarvex/tarvex.conf (QStandardPaths' config location:
    // $XDG_CONFIG_HOME, which tests set to a folder of their own).
    static CSettings& Instance();

    // An empty path: values live for this object only, nothing is read or written. Otherwise
    // the file is read on the store's thread; the constructor waits a bounded time for it (the
    // values are needed before the window is made) and goes on with the defaults after that.
    explicit CSettings(QString path);
    ~CSettings(); // waits for the last write
    CSettings(const CSettings&) = delete;
    CSettings& operator=(const CSettings&) = delete;

    QString Value(const QString& key, const QString& fallback = {}) const;
    bool BoolValue(const QString& key, bool fallback = false) const;
    // Takes effect at once for Value; reaches the file shortly after, off this thread. A value
    // longer than kMaxValueChars is refused (logged), so that what is written can be read back.
    void SetValue(const QString& key, const QString& value);
    void SetBoolValue(const QString& key, bool value);
    void Remove(const QString& key);
    // Blocks until every change made so far is on disk (tests, the end of the program).
    void Flush();
    QString Path() const;

    static constexpr qsizetype kMaxValueChars = 16 * 1024;
    // A larger file is not read (nor written over): it is not one of ours.
    static constexpr qint64 kMaxFileBytes = 1024 * 1024;

private:
    struct SImpl;
    std::unique_ptr<SImpl> m_p;
};
