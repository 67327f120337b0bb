// What the panel remembers between runs (last port, options of the context menu). Read once
// from a regular file; every change is written by a thread of its own, so the window never
// waits on the disk, and a FIFO or device under the file's name is ignored instead of hanging.
#pragma once

#include <QString>

#include <map>
#include <memory>

class CSettings {
public:
    // The program's settings: <config dir>/tarvex/tarvex.conf (QStandardPaths' config location,
    // which tests redirect with QStandardPaths::setTestModeEnabled).
    static CSettings& Instance();

    // An empty path: values live for this object only, nothing is read or written.
    explicit CSettings(QString path);
    ~CSettings(); // waits for the last write
    CSettings(const CSettings&) = delete;
    CSettings& operator=(const CSettings&) = delete;

    QString Value(const QString& key, const QString& fallback = {}) const;
    bool BoolValue(const QString& key, bool fallback = false) const;
    // Takes effect at once for Value; reaches the file shortly after, off this thread.
    void SetValue(const QString& key, const QString& value);
    void SetBoolValue(const QString& key, bool value);
    void Remove(const QString& key);
    // Blocks until every change made so far is on disk (tests, the end of the program).
    void Flush();
    QString Path() const;

private:
    struct SImpl;
    std::unique_ptr<SImpl> m_p;
};
