// Presets: the switcher's picture saved under a name, kept with the settings, exported and
// imported as JSON, and recalled as a sequence of the command engine's own commands, each
// waiting for its fate before the next, so that a recall is the same frames as the clicks.
#pragma once

#include "remote/CommandLine.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CTarvexDlg;
struct SRequester;

struct SPreset {
    QString name;
    // By `status` key, in `status`'s words ("pip_size": "large", "osd": "on", "input": 2).
    QJsonObject values;
};

class CPresets : public QObject {
public:
    // What the settings store keeps in one value (each preset's name and values fit 300
    // characters), and the largest file an import reads.
    static constexpr int kMaxPresets = 50;
    static constexpr qint64 kMaxFileBytes = 256 * 1024;

    explicit CPresets(CTarvexDlg& dlg);
    ~CPresets() override;
    CPresets(const CPresets&) = delete;
    CPresets& operator=(const CPresets&) = delete;

    // A `preset` line of a remote client; its fate goes to `who`.
    void Run(const std::shared_ptr<SRequester>& who, const SRemoteCommand& cmd);

    // ---- the store -------------------------------------------------------------------------
    const std::vector<SPreset>& List() const { return m_presets; }
    const SPreset* Find(const QString& name) const;
    // Adds the preset, or replaces the values of the one of that name where it stands.
    bool Save(const QString& name, const QJsonObject& values, QString* error);
    bool Delete(const QString& name, QString* error);
    bool Rename(const QString& from, const QString& to, QString* error);
    // The values the switcher has confirmed on this connection (what `status` knows); the
    // picture-in-picture values only in mode 2, the one mode that takes them.
    QJsonObject CurrentValues() const;
    // The name of the saved preset whose every value `snapshot` holds (the one recalled last when
    // several do, else the one with most values), else null.
    QJsonValue InForce(const QJsonObject& snapshot) const;
    // The values as one line of words: "input 2, layout 1+3, osd on".
    static QString Describe(const QJsonObject& values);
    // Why `name` cannot name a preset, else an empty text.
    static QString NameError(const QString& name);

    // ---- recall ----------------------------------------------------------------------------
    // Sends the preset's values that are not in force, in the fixed order; `done` gets "OK",
    // "ERR failed at <word>: <reason>", "ERR busy", "ERR not-connected" or "ERR unknown-preset".
    void Recall(const QString& name, std::function<void(const QByteArray& fate)> done);
    bool IsRecalling() const { return m_recall != nullptr; }

    // ---- files -----------------------------------------------------------------------------
    struct SImport {
        std::vector<SPreset> presets;
        QStringList added, overwritten; // by name, in the file's order
    };
    QByteArray ExportJson() const;
    // Through a temporary file renamed over `path`; nothing but a regular file is replaced, and
    // with `bOnlyOurs` only a file that holds presets already (a remote client's export).
    bool ExportTo(const QString& path, bool bOnlyOurs, QString* why) const;
    // Reads a file as `upgrade` reads firmware: a regular file, read whole, exactly its size.
    bool ReadImport(const QString& path, SImport* out, QString* why) const;
    bool ParseImport(const QByteArray& json, SImport* out, QString* why) const;
    // Takes what ReadImport found: the new ones at the end, the others replaced where they are.
    bool ApplyImport(const SImport& import, QString* why);

    // The list or a preset's values changed (the window's list and the MQTT bridge follow).
    std::vector<std::function<void()>> onChange;

private:
    struct SRecall;
    void Step();
    void Finish(const QByteArray& fate);
    void Store();
    void Changed();

    CTarvexDlg& m_dlg;
    std::vector<SPreset> m_presets;
    std::unique_ptr<SRecall> m_recall;
    QString m_lastRecalled;
};
