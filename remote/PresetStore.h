// The presets file, presets.json beside the settings file, on a thread of its own. A change takes
// the file's lock (a lock on a file beside it, which a panel gives up when it dies), reads what the
// file holds now, other panels' changes included, applies itself to that list and writes the list
// back through a temporary file flushed to disk: two panels on one settings folder never lose
// each other's presets, and a change is on disk or not at all. The verdict comes back on the
// window's thread with the list the file then holds. A file the store cannot read is never
// written over.
#pragma once

#include "remote/Presets.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CPresetStore : public QObject {
public:
    // Runs on the store's thread on the list the file holds: changes it, or leaves it and says
    // why (an ERR reply's text: "unknown-preset").
    using FChange = std::function<QString(std::vector<SPreset>& list)>;
    struct SVerdict {
        QString error;                            // empty: the file holds the change
        std::optional<std::vector<SPreset>> list; // what the file holds now, when it was read
    };

    // `path` empty: the list lives in this object only. While there is no file, `seed` stands
    // for it (what an older release kept in the settings).
    CPresetStore(QString path, std::vector<SPreset> seed);
    ~CPresetStore() override; // writes the changes asked for first
    CPresetStore(const CPresetStore&) = delete;
    CPresetStore& operator=(const CPresetStore&) = delete;

    // The list at the start; waits for the store's thread a bounded time.
    std::optional<std::vector<SPreset>> Load(QString* why);
    // `done` runs on this object's thread, never inside this call.
    void Change(FChange change, std::function<void(const SVerdict&)> done);

protected:
    bool event(QEvent* e) override;

private:
    struct SImpl;
    std::unique_ptr<SImpl> m_p;
};

// Reads a presets file as `upgrade` reads firmware: a regular file (anything else under the name,
// a pipe or a terminal, may never answer), read whole, exactly its size (a file of /proc makes up
// its text on reading), at most CPresets::kMaxFileBytes. `pbMissing`, when given, tells a name
// that does not exist from the other failures.
bool ReadPresetsFile(const QString& path, QByteArray* out, QString* why, bool* pbMissing = nullptr);
// Why what is under a name of mode `mode` is not a presets file.
QString NotAPresetsFile(unsigned mode);
