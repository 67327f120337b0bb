// Presets: the switcher's picture saved under a name, kept beside the settings, exported and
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

class CPresetStore;
class CTarvexDlg;
struct SRequester;

struct SPreset {
    QString name;
    // By `status` key, in `status`'s words ("pip_size": "large", "osd": "on", "input": 2).
    QJsonObject values;
    bool operator==(const SPreset&) const = default;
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
    // A change's verdict: empty once the presets file holds it, else an ERR reply's text
    // ("unknown-preset", "not-saved <why>"). A change refused before it reaches the store gets
    // its verdict inside the call, any other once the file has it (or could not take it).
    using FDone = std::function<void(const QString& error)>;
    // Adds the preset, or replaces the values of the one of that name where it stands.
    void Save(const QString& name, const QJsonObject& values, FDone done);
    void Delete(const QString& name, FDone done);
    void Rename(const QString& from, const QString& to, FDone done);
    // The values the switcher has confirmed on this connection (what `status` knows); the
    // picture-in-picture values only in mode 2, the one mode that takes them.
    QJsonObject CurrentValues() const;
    // The name of the saved preset whose every value `snapshot` holds (the one recalled last when
    // several do, else the one with most values), else null.
    QJsonValue InForce(const QJsonObject& snapshot) const;
    // The values as one line of words: "input 2, layout 1+3, osd on".
    static QString Describe(const QJsonObject& values);
    // Why `name` cannot name a new preset, else an empty text. Names taken before this rule
    // (format characters, a blank beyond ASCII at an end) are still found, renamed and deleted.
    static QString NameError(const QString& name);
    // Whether two names name one preset: compared in one normal form (NFC).
    static bool SameName(const QString& a, const QString& b);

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
    // The list as a presets file holds it.
    static QByteArray ListJson(const std::vector<SPreset>& list);
    // A presets file's list. `bNewNames`: every name meets NameError and is taken in NFC (a file
    // to import); otherwise the names any release took are taken too, a lone surrogate as U+FFFD
    // (the store).
    static bool ParseList(const QByteArray& json, bool bNewNames, std::vector<SPreset>* out,
                          QString* why);
    // Through a temporary file renamed over `path`; nothing but a regular file is replaced, and
    // with `bOnlyOurs` only a file that holds presets already (a remote client's export).
    bool ExportTo(const QString& path, bool bOnlyOurs, QString* why) const;
    // Reads a file as `upgrade` reads firmware: a regular file, read whole, exactly its size.
    bool ReadImport(const QString& path, SImport* out, QString* why) const;
    bool ParseImport(const QByteArray& json, SImport* out, QString* why) const;
    // Takes what ReadImport found: the new ones at the end, the others replaced where they are.
    void ApplyImport(const SImport& import, FDone done);

    // The list or a preset's values changed (the window's list and the MQTT bridge follow).
    std::vector<std::function<void()>> onChange;

private:
    struct SRecall;
    void Step();
    void Finish(const QByteArray& fate);
    // Hands `change` to the store; the list it then holds becomes this panel's.
    void Change(std::function<QString(std::vector<SPreset>&)> change, FDone done);
    void Changed();

    CTarvexDlg& m_dlg;
    std::unique_ptr<CPresetStore> m_store;
    std::vector<SPreset> m_presets;
    std::unique_ptr<SRecall> m_recall;
    QString m_lastRecalled;
};
