// The window's side of the presets: "Presets..." in the context menu, its window, and Ctrl+1 to
// Ctrl+9. A recall from here runs through the command engine as a remote one does; its failure is
// an information box, opened after the reply handling that brought it.
#include "app/TarvexDlg.h"
#include "platform/Hosts.h"
#include "platform/PresetsWindow.h"
#include "remote/CommandEngine.h"
#include "remote/Presets.h"

#include <QFileInfo>
#include <QTimer>

namespace {

const QString kCaption = QStringLiteral("Presets");
const QString kFilter = QStringLiteral("Presets(*.json)|*.json|All files(*)|*||");

// Does nothing before the window's first opening: a recall by Ctrl+1 to Ctrl+9 works from the main
// window without it.
void SetStatus(CTarvexDlg& dlg, const QString& text) {
    if (dlg.m_pPresetsWindow)
        dlg.m_pPresetsWindow->SetStatus(text);
}

void Refresh(CTarvexDlg& dlg) {
    if (!dlg.m_pPresetsWindow)
        return;
    CPresets& presets = dlg.Presets();
    // With no preset in force the value is null and toString() gives an empty string, which marks
    // no row.
    const QJsonValue inForce = dlg.Engine().Snapshot().value(QStringLiteral("preset"));
    std::vector<CPresetsWindow::SRow> rows;
    for (const SPreset& p : presets.List())
        rows.push_back({p.name, CPresets::Describe(p.values), inForce.toString() == p.name});
    dlg.m_pPresetsWindow->SetRows(rows);
}

// A recall's refusal in words that say what to do; a failed step as the fate says it.
QString RecallFailure(const QByteArray& fate) {
    // "ERR busy" becomes "busy": mid(4) skips the word and its blank. The tests below want the
    // whole code, so a code with more text after it is shown as it came. The phrases have no full
    // stop because both callers add one.
    const QByteArray code = fate.startsWith("ERR ") ? fate.mid(4) : fate;
    if (code == "not-connected")
        return QStringLiteral("no switcher is connected. Choose its port and click Connect, then "
                              "recall the preset again");
    if (code == "busy")
        return QStringLiteral("the switcher is busy with another command or a firmware upgrade. "
                              "Recall the preset again once it is done");
    if (code == "unknown-preset")
        return QStringLiteral("there is no such preset any more");
    return QString::fromUtf8(code);
}

void RecallFromWindow(CTarvexDlg& dlg, const QString& name) {
    // Set before Recall: a fate that came at once would otherwise be overwritten by this line.
    SetStatus(dlg, QStringLiteral("Recalling \"%1\"...").arg(name));
    CPresets& presets = dlg.Presets();
    // The fate may come long after this function has returned, so the callback holds its own copy
    // of the name.
    presets.Recall(name, [&dlg, &presets, name](const QByteArray& fate) {
        if (fate == "OK") {
            SetStatus(dlg, QStringLiteral("\"%1\" recalled.").arg(name));
            return;
        }
        const QString why = RecallFailure(fate);
        SetStatus(dlg, QStringLiteral("\"%1\" was not recalled: %2.").arg(name, why));
        // Not from inside the reply handling or the timer that brought the fate.
        QTimer::singleShot(0, &presets, [&dlg, name, why] {
            // The zero timer has the presets as its context object, so Qt drops the call if they
            // are destroyed before the event loop gets to it. The box also tells an operator who
            // recalled by key with no presets window open.
            dlg.InfoBox(false, QStringLiteral("The preset was not recalled."),
                        QStringLiteral("\"%1\": %2.").arg(name, why));
        });
    });
}

// The number counts from 0: Ctrl+1 arrives as 0. One past the end is ignored, so with three
// presets Ctrl+4 does nothing.
void RecallNumber(CTarvexDlg& dlg, std::size_t n) {
    const std::vector<SPreset>& list = dlg.Presets().List();
    if (n < list.size())
        RecallFromWindow(dlg, list[n].name);
}

void Warn(CTarvexDlg& dlg, const QString& text, const QString& detail) {
    dlg.DetailedMessageBox(text, detail, kCaption, MB_OK | MB_ICONWARNING);
}

// A change's refusal in words, without the code a client reads.
QString ErrorText(const QString& error) {
    // A readable text follows these two codes, so cutting the code is enough: "not-saved disk
    // full" gives "disk full". The blank is part of the literal and goes with it.
    for (const QLatin1String code : {QLatin1String("not-saved "), QLatin1String("bad-file ")})
        if (error.startsWith(code))
            return error.mid(code.size());
    if (error == QLatin1String("unknown-preset"))
        return QStringLiteral("The preset is not there any more.");
    // The beginning alone is compared, so whatever follows the code is ignored; the number shown
    // comes from kMaxPresets.
    if (error.startsWith(QLatin1String("too-many-presets")))
        return QStringLiteral("%1 presets are kept at most.").arg(CPresets::kMaxPresets);
    return error;
}

// Selects the preset of that name, if it is still there.
void SelectPreset(CTarvexDlg& dlg, const QString& name) {
    // The preset may be gone by the time a change's callback runs, since other clients share the
    // list; the selection then stays as it is.
    if (const SPreset* p = dlg.Presets().Find(name); p && dlg.m_pPresetsWindow)
        dlg.m_pPresetsWindow->Select(p->name);
}

// A name asked for, checked; nothing when cancelled or refused (the box said why).
std::optional<QString> AskName(CTarvexDlg& dlg, const QString& label, const QString& proposed) {
    const std::optional<QString> name = dlg.AskText(kCaption, label, proposed);
    if (!name)
        return std::nullopt;
    if (const QString why = CPresets::NameError(*name); !why.isEmpty()) {
        // The reason is set between "the" and a full stop, so NameError must return a phrase, not
        // a sentence.
        Warn(dlg, QStringLiteral("This name cannot be used."),
             QStringLiteral("\"%1\": the %2.").arg(*name, why));
        // A refused name is not asked for again. To the caller it looks like a cancel, so one test
        // covers both.
        return std::nullopt;
    }
    return name;
}

// Looks at the current values twice: first so as not to ask for a name in vain, then again after
// the boxes, because the connection can drop while they are open. The second reading is what gets
// saved.
void SaveCurrent(CTarvexDlg& dlg) {
    CPresets& presets = dlg.Presets();
    if (presets.CurrentValues().isEmpty()) {
        Warn(dlg, QStringLiteral("There is nothing to save."),
             QStringLiteral("The switcher has confirmed no value on this connection yet."));
        return;
    }
    // A selected preset's name is proposed, which leads to the question about replacing it. With
    // nothing selected and two presets in the list, the proposal is "Preset 3"; if that name is
    // taken, the same question follows.
    const QString selected = dlg.m_pPresetsWindow ? dlg.m_pPresetsWindow->Selected() : QString();
    const std::optional<QString> name = AskName(
        dlg, QStringLiteral("Save what the switcher shows now as the preset (1 to 40 characters):"),
        selected.isEmpty() ? QStringLiteral("Preset %1").arg(presets.List().size() + 1) : selected);
    if (!name)
        return;
    // The default button is No, so pressing Enter alone replaces nothing.
    if (presets.Find(*name) &&
        dlg.MessageBox(QStringLiteral("Replace the preset \"%1\"?").arg(*name), kCaption,
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    // The values as they are now, after the questions.
    const QJsonObject values = presets.CurrentValues();
    if (values.isEmpty()) {
        Warn(dlg, QStringLiteral("The preset was not saved."),
             QStringLiteral("The connection was lost meanwhile."));
        return;
    }
    const QString saved = *name;
    // The callback can run after this function has returned and therefore owns the name and the
    // values. An empty error means success, as in the other change callbacks here.
    presets.Save(saved, values, [&dlg, saved, values](const QString& error) {
        if (!error.isEmpty()) {
            Warn(dlg, QStringLiteral("The preset was not saved."), ErrorText(error));
            return;
        }
        SelectPreset(dlg, saved);
        SetStatus(dlg, QStringLiteral("\"%1\" saved: %2.").arg(saved, CPresets::Describe(values)));
    });
}

// Works by name and not by row, since the list can change while the question is open. A preset
// that has gone meanwhile can come back as unknown-preset, which ErrorText puts into words.
void DeleteSelected(CTarvexDlg& dlg, const QString& name) {
    if (dlg.MessageBox(QStringLiteral("Delete the preset \"%1\"?").arg(name), kCaption,
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    dlg.Presets().Delete(name, [&dlg, name](const QString& error) {
        if (!error.isEmpty()) {
            Warn(dlg, QStringLiteral("The preset was not deleted."), ErrorText(error));
            return;
        }
        SetStatus(dlg, QStringLiteral("\"%1\" deleted.").arg(name));
    });
}

void RenameSelected(CTarvexDlg& dlg, const QString& name) {
    // The old name is proposed so that it can be edited instead of typed again.
    const std::optional<QString> to =
        AskName(dlg, QStringLiteral("New name of the preset \"%1\":").arg(name), name);
    if (!to)
        return;
    const QString newName = *to;
    dlg.Presets().Rename(name, newName, [&dlg, name, newName](const QString& error) {
        if (!error.isEmpty()) {
            // The name-taken code is worded here and not in ErrorText because the sentence needs
            // the new name.
            Warn(dlg, QStringLiteral("The preset was not renamed."),
                 error == QLatin1String("name-taken")
                     ? QStringLiteral("A preset named \"%1\" exists already.").arg(newName)
                     : ErrorText(error));
            return;
        }
        SelectPreset(dlg, newName);
        SetStatus(dlg, QStringLiteral("\"%1\" renamed \"%2\".").arg(name, newName));
    });
}

void Export(CTarvexDlg& dlg) {
    const std::optional<QString> path = dlg.GetSaveFileName(
        QStringLiteral("Export the presets"), kFilter, QStringLiteral("presets.json"));
    // A cancelled dialog gives no value; an empty path is treated the same way.
    if (!path || path->isEmpty())
        return;
    QString why;
    if (!dlg.Presets().ExportTo(*path, false, &why)) {
        Warn(dlg, QStringLiteral("The presets were not exported."),
             QStringLiteral("%1: %2").arg(*path, why));
        return;
    }
    // The path is filled in by the last arg(), so a "%1" or "%2" in a file name is not taken for a
    // place still to fill.
    SetStatus(
        dlg,
        QStringLiteral("%1 presets exported to %2.").arg(dlg.Presets().List().size()).arg(*path));
}

// ReadImport reads the file and tells what it would add and overwrite. Nothing in the list changes
// before ApplyImport at the end, so each return until then leaves the presets as they were.
void Import(CTarvexDlg& dlg) {
    const std::optional<QString> path = dlg.GetOpenFileName(kFilter, QStringLiteral("json"));
    if (!path || path->isEmpty())
        return;
    CPresets& presets = dlg.Presets();
    CPresets::SImport import;
    QString why;
    if (!presets.ReadImport(*path, &import, &why)) {
        Warn(dlg, QStringLiteral("The presets were not imported."),
             QStringLiteral("%1: %2").arg(*path, why));
        return;
    }
    // What it adds and what it overwrites, before it is taken.
    const QString none = QStringLiteral("none");
    // Both lists go into one arg() call, which fills the two places in a single pass: a preset
    // named "%2" is shown as it is.
    const QString detail =
        QStringLiteral("Adds: %1\nOverwrites: %2")
            .arg(import.added.isEmpty() ? none : import.added.join(QStringLiteral(", ")),
                 import.overwritten.isEmpty() ? none
                                              : import.overwritten.join(QStringLiteral(", ")));
    // An import that only adds has Yes as its default. One overwritten preset is enough to move
    // the default to No.
    const UINT type =
        MB_YESNO | MB_ICONQUESTION | (import.overwritten.isEmpty() ? 0 : MB_DEFBUTTON2);
    if (dlg.DetailedMessageBox(QStringLiteral("Import %1 presets from %2?")
                                   .arg(import.presets.size())
                                   .arg(QFileInfo(*path).fileName()),
                               detail, kCaption, type) != IDYES)
        return;
    // Another client may have saved meanwhile: what is overwritten must be what was shown.
    QStringList overwrittenNow;
    // Collected in the order of the file and compared element by element, so import.overwritten
    // must have the same order. If the question showed "A" and another client has since saved "B",
    // which the file also holds, the lists are "A, B" and "A" and the import stops.
    for (const SPreset& p : import.presets)
        if (presets.Find(p.name))
            overwrittenNow << p.name;
    if (overwrittenNow != import.overwritten) {
        Warn(dlg, QStringLiteral("The presets were not imported."),
             QStringLiteral("The list changed while the question was open; import again."));
        return;
    }
    presets.ApplyImport(import, [&dlg, file = *path, detail](const QString& error) {
        if (!error.isEmpty()) {
            Warn(dlg, QStringLiteral("The presets were not imported."), ErrorText(error));
            return;
        }
        // The detail shown in the question becomes one line, such as "Adds: Stage; Overwrites:
        // none". replace() changes its string in place and the captured one is const, hence the
        // copy.
        SetStatus(dlg, QStringLiteral("Imported from %1: %2")
                           .arg(file, QString(detail).replace('\n', QStringLiteral("; "))));
    });
}

// Called for the main window and for the presets window, so the keys work in either. Each shortcut
// captures its own n, from 0 to 8, while its label counts from 1.
void AddRecallKeys(CTarvexDlg& dlg, QWidget* window) {
    for (std::size_t n = 0; n < 9; ++n)
        AddWindowShortcut(window, QStringLiteral("Ctrl+%1").arg(n + 1),
                          [&dlg, n] { RecallNumber(dlg, n); });
}

} // namespace

void CTarvexDlg::AddPresetsMenu() {
    AddContextMenuItem({QStringLiteral("Presets..."), [this] { ShowPresets(); }, {}, {}});
    AddRecallKeys(*this, Window());
    // Registered once, before there is a presets window; until then Refresh returns at once.
    Presets().onChange.push_back([this] { Refresh(*this); });
}

// The first call builds the window, its keys and its watcher. Later calls show the same window
// again, so neither shortcuts nor watchers pile up.
void CTarvexDlg::ShowPresets() {
    if (!m_pPresetsWindow) {
        m_pPresetsWindow = std::make_unique<CPresetsWindow>(*this);
        AddRecallKeys(*this, m_pPresetsWindow->Widget());
        // The list marks the preset in force: the window watches as a client would.
        auto watcher = std::make_shared<SRequester>();
        // Changes without the "preset" key do not alter the marked row, so they do not rebuild the
        // list. Changes of the list itself come through onChange.
        watcher->onEvent = [this](const QJsonObject& changed) {
            if (changed.contains(QStringLiteral("preset")))
                Refresh(*this);
        };
        Engine().Run(watcher, SRemoteCommand{ERemoteCommand::Watch, 1, {}, {}, {}});
        using A = CPresetsWindow::EAction;
        // The body does not use the watcher: capturing it keeps it alive for as long as the window
        // holds this function, after the local pointer has gone.
        m_pPresetsWindow->onAction = [this, watcher](A action) {
            // Read anew for each action. Recall, Delete and Rename do nothing without a selection;
            // Save needs none, and Export and Import deal with the whole list.
            const QString selected = m_pPresetsWindow->Selected();
            switch (action) {
            case A::Save:
                return SaveCurrent(*this);
            case A::Recall:
                if (!selected.isEmpty())
                    RecallFromWindow(*this, selected);
                return;
            case A::Delete:
                if (!selected.isEmpty())
                    DeleteSelected(*this, selected);
                return;
            case A::Rename:
                if (!selected.isEmpty())
                    RenameSelected(*this, selected);
                return;
            case A::Export:
                return Export(*this);
            case A::Import:
                return Import(*this);
            }
        };
        // Fills the new window once; after that, onChange and the watcher keep it up to date.
        Refresh(*this);
    }
    m_pPresetsWindow->Show();
}
