// Presets: the list and its changes (kept by the presets file's store), the JSON files, and the
// recall as a requester of the command engine.
#include "remote/Presets.h"

#include "app/TarvexDlg.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/SettingsGroups.h"
#include "protocol/DlgProtocolState.h"
#include "remote/CommandEngine.h"
#include "remote/PresetStore.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include <sys/stat.h>

namespace {

// The same three words are used to write a presets file and to read one back, so changing one
// makes files already on disk unreadable.
const QString kName = QStringLiteral("name");
const QString kValues = QStringLiteral("values");
const QString kPresets = QStringLiteral("presets");

// Gives a pointer into the table of PresetKeys(), or null for a key the table does not have.
// CheckValues refuses the whole input on null.
const SPresetKey* KeyOf(const QString& statusKey) {
    for (const SPresetKey& k : PresetKeys())
        if (statusKey == QLatin1String(k.statusKey))
            return &k;
    return nullptr;
}

bool IsPip(const SPresetKey& k) {
    return k.command == ERemoteCommand::PipPosition || k.command == ERemoteCommand::PipSize;
}

// A command's value as `status` says it.
QJsonValue StatusValue(ERemoteCommand c, int v) {
    using C = ERemoteCommand;
    // The result has to equal what the engine's snapshot holds, type included, because InForce and
    // Step compare the two with ==. Switches therefore become "on" or "off", while a plain number
    // stays a number: a mode of 2 is kept as 2, not as "2".
    switch (c) {
    case C::Resolution:
        return QString::fromLatin1(ResolutionWord(v));
    case C::Layout:
        return QString::fromLatin1(LayoutWord(v));
    case C::PipSize:
        return QString::fromLatin1(PipSizeWord(v));
    case C::Osd:
    case C::Border:
        return v ? QStringLiteral("on") : QStringLiteral("off");
    default:
        return v;
    }
}

// The value's text as a command line takes it ("2", "1+3", "on").
QString ValueText(const QJsonValue& v) {
    // A string passes as it is and a whole number loses its fraction, so 2.0 gives "2". Fractions,
    // booleans, null and numbers from a million up give "?". The bound also keeps the cast to int
    // in range.
    if (v.isString())
        return v.toString();
    if (v.isDouble() && v.toDouble() == std::floor(v.toDouble()) && std::abs(v.toDouble()) < 1e6)
        return QString::number(static_cast<int>(v.toDouble()));
    return QStringLiteral("?");
}

// The engine's command that sets `key` to `v`; nothing, with the reason, for a value out of range.
std::optional<SRemoteCommand> CommandFor(const SPresetKey& key, const QJsonValue& v, QString* why) {
    // The value goes through the parser that remote lines use, so a preset accepts just what a
    // typed command would. An input of 2 becomes the line "input 2".
    const QString text = ValueText(v);
    const SParsedLine p =
        ParseRemoteLine((QLatin1String(key.word) + QLatin1Char(' ') + text).toUtf8().toStdString());
    // The parsed command must be the one this key stands for, and the text may hold no blank: a
    // string such as "2 3" would otherwise add a further argument to the line. If the parser gives
    // no reason, the key's word is named.
    if (!p.command || p.command->command != key.command || text.contains(QLatin1Char(' '))) {
        *why = p.error.empty() ? QStringLiteral("bad-argument %1").arg(QLatin1String(key.word))
                               : QString::fromStdString(p.error);
        return std::nullopt;
    }
    return p.command;
}

// Checks values as a file or a client gives them and puts them in `status`'s words.
bool CheckValues(const QJsonObject& in, QJsonObject* out, QString* why) {
    // Values are gathered in a local object and handed over at the very end, so a caller's `out`
    // is untouched when any key or value is refused.
    QJsonObject values;
    for (auto it = in.begin(); it != in.end(); ++it) {
        const SPresetKey* k = KeyOf(it.key());
        if (!k) {
            *why = QStringLiteral("unknown key \"%1\"").arg(it.key());
            return false;
        }
        const std::optional<SRemoteCommand> cmd = CommandFor(*k, it.value(), why);
        if (!cmd)
            return false;
        // The parsed number is stored, not the text that came in, so different spellings of a
        // value end up alike. A mode given as the string "2" is kept as the number 2 and matches
        // the snapshot.
        values.insert(it.key(), StatusValue(k->command, cmd->value));
    }
    if (values.isEmpty()) {
        *why = QStringLiteral("no values");
        return false;
    }
    // Checked after the loop, once every key is known. Mode 1 with a pip_size is refused, mode 2
    // with one is taken, and picture-in-picture values without any mode pass too, since they
    // contradict nothing in the preset.
    const QJsonValue mode = values.value(QStringLiteral("mode"));
    if (!mode.isUndefined() && mode.toInt() != 2 &&
        (values.contains(QStringLiteral("pip_position")) ||
         values.contains(QStringLiteral("pip_size")))) {
        *why = QStringLiteral("bad-argument pip-position and pip-size need mode 2");
        return false;
    }
    *out = values;
    return true;
}

QJsonObject PresetJson(const SPreset& p) {
    return QJsonObject{{kName, p.name}, {kValues, p.values}};
}

// A lone surrogate (which no line can carry) as the replacement character that stands for it.
QString WithoutLoneSurrogates(QString name) {
    // A high surrogate followed by a low one is a valid pair and both are stepped over. Any other
    // surrogate is replaced one unit for one, so the length and the indexes stay right during the
    // loop.
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate())
            ++i;
        else if (name[i].isSurrogate())
            name[i] = QChar::ReplacementCharacter;
    }
    return name;
}

// One spelling for names that look alike: "e" followed by U+0301 becomes the single character
// U+00E9.
QString Nfc(const QString& name) {
    return name.normalized(QString::NormalizationForm_C);
}

// Works on the list passed in and not on m_presets, because the changes that call it run on the
// store's thread. When two kept names are equal in NFC, the first one is found.
std::vector<SPreset>::iterator FindIn(std::vector<SPreset>& list, const QString& name) {
    return std::find_if(list.begin(), list.end(),
                        [&](const SPreset& p) { return CPresets::SameName(p.name, name); });
}

} // namespace

// The state of the one recall under way. It exists from Recall until Finish, and its presence in
// m_recall is what makes a second recall answer busy.
struct CPresets::SRecall {
    // Tells this recall from a later one, so that a late fate or timer cannot move the wrong
    // recall on.
    unsigned nSerial = 0;
    QString name;
    // Copies of the values, in the order of PresetKeys(). A change of the list during the recall
    // does not alter what is sent.
    std::vector<std::pair<const SPresetKey*, QJsonValue>> steps;
    std::size_t next = 0;
    // The key whose command was made last, for the word in a failure. Step sets it before it calls
    // the engine, so it is never null when a fate comes.
    const SPresetKey* current = nullptr;
    std::shared_ptr<SRequester> self = std::make_shared<SRequester>();
    std::function<void(const QByteArray&)> done;
};

// The presets are made on first use. That first call reads the file and so may wait the bounded
// time of Load; later calls just return the object.
CPresets& CTarvexDlg::Presets() {
    if (!m_pPresets)
        m_pPresets = std::make_unique<CPresets>(*this);
    return *m_pPresets;
}

CPresets::CPresets(CTarvexDlg& dlg) : m_dlg(dlg) {
    // An older release kept the list in the settings: it stands for the file until there is one,
    // and stays where it is, for that release.
    std::vector<SPreset> seed;
    // Stays empty without settings or when they have no path, and the store then keeps the list in
    // memory only.
    QString path;
    if (m_dlg.m_pSettings) {
        const QString text = SPresetSettings::EarlierList(*m_dlg.m_pSettings);
        QString why;
        if (!text.isEmpty() && !ParseList(text.toUtf8(), false, &seed, &why)) {
            qCWarning(lcSettings, "the presets kept in the settings are not used: %s",
                      qUtf8Printable(why));
            seed.clear();
        }
        if (!m_dlg.m_pSettings->Path().isEmpty())
            path = QFileInfo(m_dlg.m_pSettings->Path()).absolutePath() +
                   QStringLiteral("/presets.json");
    }
    // The seed goes to the store and not straight to m_presets: whether it counts depends on there
    // being a file, which Load finds out. If Load fails, m_presets starts empty and is filled by
    // the first verdict that carries a list.
    m_store = std::make_unique<CPresetStore>(path, std::move(seed));
    QString why;
    if (std::optional<std::vector<SPreset>> list = m_store->Load(&why))
        m_presets = std::move(*list);
    else // left as it is until it can be read
        qCWarning(lcSettings, "the presets are not read: %s", qUtf8Printable(why));
}

// The requester is shared and may outlive this object, while its onFate captures `this`, so it is
// marked gone. The recall's `done` is not called.
CPresets::~CPresets() {
    if (m_recall)
        m_recall->self->bGone = true;
}

// The pointer goes into m_presets and holds only until a verdict replaces that list. Copy what is
// needed before returning to the event loop.
const SPreset* CPresets::Find(const QString& name) const {
    const auto it = std::find_if(m_presets.begin(), m_presets.end(),
                                 [&](const SPreset& p) { return SameName(p.name, name); });
    return it == m_presets.end() ? nullptr : &*it;
}

bool CPresets::SameName(const QString& a, const QString& b) {
    // Equal texts need no normalizing, so the common case stays cheap.
    return a == b || Nfc(a) == Nfc(b);
}

QString CPresets::NameError(const QString& name) {
    const auto codePoint = [](char32_t c) {
        // Hexadecimal in capitals, filled up to four digits: 0xAD gives "U+00AD" and 0x202E gives
        // "U+202E".
        return QStringLiteral("U+%1").arg(QString::number(static_cast<uint>(c), 16)
                                              .toUpper()
                                              .rightJustified(4, QLatin1Char('0')));
    };
    for (qsizetype i = 0; i < name.size(); ++i) {
        char32_t c = name[i].unicode();
        // A pair is joined into one code point before its category is looked up, as the halves
        // alone say nothing about it: DB40 DC01 is U+E0001, a format character. A surrogate
        // without its partner is refused.
        if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(name[i], name[i + 1]);
            ++i;
        } else if (name[i].isSurrogate())
            return QStringLiteral("name: no lone surrogates (%1)").arg(codePoint(c));
        // Shown as nothing, they make a name read as another (U+202E turns the text round).
        if (QChar::category(c) == QChar::Other_Format)
            return QStringLiteral("name: no invisible format characters (%1)").arg(codePoint(c));
    }
    // This has to come before the test for blanks: it refuses the empty name, and front() and
    // back() need at least one character.
    if (const char* why = PresetNameError(name.toUtf8().toStdString()))
        return QString::fromLatin1(why);
    // Any blank at an end, not only a space (every blank is in the first plane).
    if (name.front().isSpace() || name.back().isSpace())
        return QString::fromLatin1(PresetNameError({})); // the rule's own words
    return {};
}

// The one way by which Save, Delete, Rename and ApplyImport alter presets. `change` runs on the
// store's thread, so it must capture copies and touch no member. The lambda below runs on this
// object's thread, where m_presets may be written. `done` is called without a test, so it must not
// be empty.
void CPresets::Change(std::function<QString(std::vector<SPreset>&)> change, FDone done) {
    m_store->Change(std::move(change),
                    [this, done = std::move(done)](const CPresetStore::SVerdict& v) {
                        // What the file holds now is this panel's list, whatever the verdict.
                        if (v.list && *v.list != m_presets) {
                            // The list is taken over before `done` runs, so a caller sees the new
                            // state from inside its callback. An equal list is skipped and wakes
                            // no listener.
                            m_presets = *v.list;
                            Changed();
                        }
                        if (v.error.startsWith(QLatin1String("not-saved ")))
                            qCWarning(lcSettings, "a change of the presets is not kept: %s",
                                      qUtf8Printable(v.error.mid(10)));
                        done(v.error);
                    });
}

void CPresets::Save(const QString& given, const QJsonObject& values, FDone done) {
    // Normalized before it is checked and stored, so new names enter the list in NFC.
    const QString name = Nfc(given);
    if (const QString why = NameError(name); !why.isEmpty())
        return done(QStringLiteral("bad-argument ") + why);
    QJsonObject checked;
    QString why;
    if (!CheckValues(values, &checked, &why))
        return done(why);
    Change(
        [name, checked](std::vector<SPreset>& list) -> QString {
            if (const auto p = FindIn(list, name); p != list.end()) {
                // Only the values are replaced. The preset keeps its place and the spelling of its
                // name.
                p->values = checked;
                return {};
            }
            // The limit is tested after the search, so with 50 presets kept an existing one can
            // still be saved over; only a new name is refused.
            if (static_cast<int>(list.size()) >= kMaxPresets)
                return QStringLiteral("too-many-presets (%1 at most)").arg(kMaxPresets);
            list.push_back({name, checked});
            return {};
        },
        std::move(done));
}

void CPresets::Delete(const QString& name, FDone done) {
    Change(
        [name](std::vector<SPreset>& list) -> QString {
            const auto p = FindIn(list, name);
            if (p == list.end())
                return QStringLiteral("unknown-preset");
            list.erase(p);
            return {};
        },
        std::move(done));
}

void CPresets::Rename(const QString& from, const QString& given, FDone done) {
    const QString to = Nfc(given);
    if (const QString why = NameError(to); !why.isEmpty())
        return done(QStringLiteral("bad-argument ") + why);
    Change(
        [from, to](std::vector<SPreset>& list) -> QString {
            const auto p = FindIn(list, from);
            if (p == list.end())
                return QStringLiteral("unknown-preset");
            // A preset may be renamed to another spelling of its own name. Without the first test
            // it would find itself in the list and answer name-taken.
            if (!SameName(from, to) && FindIn(list, to) != list.end())
                return QStringLiteral("name-taken");
            p->name = to;
            return {};
        },
        [this, from, to, done = std::move(done)](const QString& error) {
            // The last recalled name follows the rename; otherwise InForce, which compares it
            // exactly, would stop preferring this preset.
            if (error.isEmpty() && SameName(m_lastRecalled, from))
                m_lastRecalled = to;
            done(error);
        });
}

void CPresets::Changed() {
    if (m_dlg.m_pCommandObserver)
        m_dlg.m_pCommandObserver->MarkChanged(); // `preset` in status may have changed
    // A listener must not add to onChange while it runs, since that could move the vector under
    // this loop.
    for (const std::function<void()>& f : onChange)
        f();
}

QJsonObject CPresets::CurrentValues() const {
    const QJsonObject now = m_dlg.Engine().Snapshot();
    // A missing mode reads as 0, so the picture-in-picture values are then left out as well. In
    // mode 1 a known pip_size has to be dropped, or CheckValues would refuse the save.
    const bool bPip = now.value(QStringLiteral("mode")).toInt() == 2;
    QJsonObject values;
    for (const SPresetKey& k : PresetKeys()) {
        const QJsonValue v = now.value(QLatin1String(k.statusKey));
        if (!v.isNull() && !v.isUndefined() && (bPip || !IsPip(k)))
            values.insert(QLatin1String(k.statusKey), v);
    }
    return values;
}

QJsonValue CPresets::InForce(const QJsonObject& snapshot) const {
    const SPreset* best = nullptr;
    for (const SPreset& p : m_presets) {
        // A preset without values would match every snapshot, so it counts as not in force.
        bool bAll = !p.values.isEmpty();
        for (auto it = p.values.begin(); bAll && it != p.values.end(); ++it)
            bAll = snapshot.value(it.key()) == it.value();
        if (!bAll)
            continue;
        if (p.name == m_lastRecalled)
            return p.name;
        // The comparison is strict, so of two equally large matches the earlier stays. With input
        // 2 and osd "on" in the snapshot, a preset holding both beats one holding just input 2,
        // unless the smaller was recalled last.
        if (!best || p.values.size() > best->values.size())
            best = &p;
    }
    return best ? QJsonValue(best->name) : QJsonValue(QJsonValue::Null);
}

QString CPresets::Describe(const QJsonObject& values) {
    QStringList parts;
    for (const SPresetKey& k : PresetKeys()) {
        const QJsonValue v = values.value(QLatin1String(k.statusKey));
        if (!v.isUndefined())
            parts << QLatin1String(k.word) + QLatin1Char(' ') + ValueText(v);
    }
    return parts.join(QStringLiteral(", "));
}

// ---- recall ------------------------------------------------------------------------------------

void CPresets::Recall(const QString& name, std::function<void(const QByteArray&)> done) {
    // The order of these tests decides which error is told: an unknown name comes before busy, and
    // busy before not-connected. Nothing is set up until all of them pass, so each refusal can
    // simply return.
    const SPreset* p = Find(name);
    if (!p)
        return done("ERR unknown-preset");
    if (m_recall)
        return done("ERR busy");
    if (!g_bPortOpen)
        return done("ERR not-connected");
    // Never during an upgrade, nor while a command waits for its reply.
    if (m_dlg.IsUpgradeUnderWay() || !g_bReady)
        return done("ERR busy");
    static unsigned s_nSerial = 0;
    m_recall = std::make_unique<SRecall>();
    SRecall& r = *m_recall;
    r.nSerial = ++s_nSerial;
    r.name = p->name; // as kept, which InForce compares
    r.done = std::move(done);
    // The steps follow the table's order, not that of the stored object, which sorts by key.
    for (const SPresetKey& k : PresetKeys()) {
        const QJsonValue v = p->values.value(QLatin1String(k.statusKey));
        if (!v.isUndefined())
            r.steps.emplace_back(&k, v);
    }
    // The serial is captured by value and compared with the recall now under way. A fate that
    // arrives after its recall ended, or during the next one, is dropped.
    r.self->onFate = [this, serial = r.nSerial](const QByteArray& fate) {
        if (!m_recall || m_recall->nSerial != serial)
            return;
        // The first failure ends the recall, and values already set stay set. A fate "ERR timeout"
        // while `current` has the word "layout" becomes "ERR failed at layout: timeout"; a fate
        // without "ERR " is quoted whole.
        if (!fate.startsWith("OK")) {
            Finish("ERR failed at " + QByteArray(m_recall->current->word) + ": " +
                   (fate.startsWith("ERR ") ? fate.mid(4) : fate));
            return;
        }
        // The next step at once, as a reply's effect sends its next frame (the window writes it
        // on the line it is reading, with no thread to wake); later if the gate is still shut.
        if (g_bReady) {
            Step();
            return;
        }
        // With `this` as context the timer is dropped if the object dies first. The serial is
        // tested again because the recall may have ended in the meantime.
        QTimer::singleShot(0, this, [this, serial] {
            if (m_recall && m_recall->nSerial == serial)
                Step();
        });
    };
    // Paired with Release in Finish. It must come before Step, which ends the recall, and so
    // releases the engine, at once when every value is already in force. After Step, `r` may be
    // dangling.
    m_dlg.Engine().Hold(r.self);
    Step();
}

void CPresets::Step() {
    SRecall& r = *m_recall;
    // Taken afresh at each step, since the commands before this one may have changed what is in
    // force. With input 2 already set, a preset of input 2 and osd "on" sends the osd command
    // alone.
    const QJsonObject now = m_dlg.Engine().Snapshot();
    // A value in force is not sent again.
    while (r.next < r.steps.size() &&
           now.value(QLatin1String(r.steps[r.next].first->statusKey)) == r.steps[r.next].second)
        ++r.next;
    if (r.next == r.steps.size()) {
        // Set before Finish, which frees `r` and tells the observer. A recall that had nothing to
        // send counts as recalled too.
        m_lastRecalled = r.name;
        Finish("OK");
        return;
    }
    // The index moves on before the command runs: a fate told inside Run calls Step again, which
    // must find the next step and not this one. `key` and `value` refer into r.steps.
    const auto& [key, value] = r.steps[r.next++];
    r.current = key;
    QString why;
    const std::optional<SRemoteCommand> cmd = CommandFor(*key, value, &why);
    if (!cmd) { // checked when saved; only a hand-edited store gets here
        Finish("ERR failed at " + QByteArray(key->word) + ": " + why.toUtf8());
        return;
    }
    const std::shared_ptr<SRequester> self = r.self; // the fate may end the recall
    // The last use of this recall's state. If Run tells the fate at once, m_recall may be gone
    // when it returns, so nothing of `r` may be read below.
    m_dlg.Engine().Run(self, *cmd);
}

void CPresets::Finish(const QByteArray& fate) {
    // Taken out of m_recall first, so IsRecalling() is false by the time `done` runs and `done`
    // may start another recall. The local pointer keeps the name and callback alive until the end.
    std::unique_ptr<SRecall> r = std::move(m_recall);
    r->self->bGone = true;
    m_dlg.Engine().Release();
    qCInfo(lcRemote).noquote() << "preset" << r->name << "recalled:" << fate;
    if (m_dlg.m_pCommandObserver)
        m_dlg.m_pCommandObserver->MarkChanged();
    // Called last, after the engine is released, because it may do anything, a new recall
    // included.
    if (r->done)
        r->done(fate);
}

// ---- the control port's words ------------------------------------------------------------------

void CPresets::Run(const std::shared_ptr<SRequester>& who, const SRemoteCommand& cmd) {
    // A weak pointer, because the verdict of a store change can come after the client has left.
    // The reply is then dropped, and the change itself stands.
    auto reply = [w = std::weak_ptr<SRequester>(who)](const QByteArray& fate) {
        const std::shared_ptr<SRequester> p = w.lock();
        if (p && !p->bGone && p->onFate)
            p->onFate(fate);
    };
    // A change of the store is answered once the presets file holds it.
    const auto verdict = [reply](const QString& error) {
        reply(error.isEmpty() ? QByteArray("OK") : "ERR " + error.toUtf8());
    };
    const QString arg0 = cmd.args.empty() ? QString() : QString::fromStdString(cmd.args[0]);
    QString why;
    using A = EPresetAction;
    switch (static_cast<A>(cmd.value)) {
    case A::List: {
        QJsonArray list;
        for (const SPreset& p : m_presets)
            list.append(PresetJson(p));
        return reply("OK " + JsonLine(list));
    }
    case A::Save: {
        // Settings named in the line are turned from commands into status keys and words. Without
        // any, the confirmed values of the switcher are saved, and none of those means nothing to
        // save or no connection.
        QJsonObject values;
        for (const auto& [c, v] : cmd.settings)
            for (const SPresetKey& k : PresetKeys())
                if (k.command == c)
                    values.insert(QLatin1String(k.statusKey), StatusValue(c, v));
        if (cmd.settings.empty()) {
            values = CurrentValues();
            if (values.isEmpty())
                return reply(g_bPortOpen ? "ERR nothing-to-save" : "ERR not-connected");
        }
        return Save(arg0, values, verdict);
    }
    case A::Recall:
        return Recall(arg0, reply);
    case A::Delete:
        return Delete(arg0, verdict);
    case A::Rename:
        // at(1) throws if there is no second name, so the line's parser must deliver both.
        return Rename(arg0, QString::fromStdString(cmd.args.at(1)), verdict);
    case A::Export:
        return reply(ExportTo(arg0, true, &why) ? QByteArray("OK")
                                                : "ERR bad-file " + why.toUtf8());
    case A::Import: {
        SImport import;
        if (!ReadImport(arg0, &import, &why))
            return reply("ERR bad-file " + why.toUtf8());
        // Made before the change is asked for: `import` is a local and is gone when the verdict
        // comes.
        const QByteArray told =
            "OK " +
            JsonLine(QJsonObject{
                {QStringLiteral("added"), QJsonArray::fromStringList(import.added)},
                {QStringLiteral("overwritten"), QJsonArray::fromStringList(import.overwritten)}});
        return ApplyImport(import, [reply, told](const QString& error) {
            reply(error.isEmpty() ? told : "ERR " + error.toUtf8());
        });
    }
    }
}

// ---- files -------------------------------------------------------------------------------------

QByteArray CPresets::ListJson(const std::vector<SPreset>& presets) {
    QJsonArray list;
    for (const SPreset& p : presets)
        list.append(PresetJson(p));
    // Indented: people read and edit these files too.
    return QJsonDocument(QJsonObject{{kPresets, list}}).toJson(QJsonDocument::Indented);
}

bool CPresets::ExportTo(const QString& path, bool bOnlyOurs, QString* why) const {
    struct stat st {};
    // stat follows links, so a link is judged by what it points to. When it finds nothing there is
    // nothing to protect, and the write goes ahead.
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        // A FIFO or a device is never replaced by a file of ours.
        if (!S_ISREG(st.st_mode)) {
            *why = NotAPresetsFile(st.st_mode);
            return false;
        }
        // A remote client may replace its own exports, never any other file of this machine.
        QByteArray existing;
        std::vector<SPreset> list;
        QString notOurs;
        // Parsed with the store's looser name rules, so a file with names no longer allowed still
        // counts as presets. An empty "presets" list counts too.
        if (bOnlyOurs && (!ReadPresetsFile(path, &existing, &notOurs) ||
                          !ParseList(existing, false, &list, &notOurs))) {
            *why = QStringLiteral("The file exists and holds no presets; it is left as it is.");
            return false;
        }
    }
    QString failure;
    if (ReplaceFile(path, ListJson(m_presets), &failure))
        return true;
    *why = QStringLiteral("The file could not be written: %1").arg(failure);
    qCWarning(lcRemote, "the presets were not exported to %s: %s", qUtf8Printable(path),
              qUtf8Printable(failure));
    return false;
}

bool CPresets::ReadImport(const QString& path, SImport* out, QString* why) const {
    QByteArray data;
    // The parse runs only after a good read, so `why` comes from the step that failed.
    return ReadPresetsFile(path, &data, why) && ParseImport(data, out, why);
}

// All or nothing: one bad entry refuses the whole text, and `out` is written only at the end. The
// number of presets is not limited here; ApplyImport does that against the file's list.
bool CPresets::ParseList(const QByteArray& json, bool bNewNames, std::vector<SPreset>* out,
                         QString* why) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (doc.isNull()) {
        *why = QStringLiteral("This is not a presets file! It is not JSON (%1 at byte %2).")
                   .arg(error.errorString())
                   .arg(error.offset);
        return false;
    }
    if (!doc.isObject() || !doc.object().value(kPresets).isArray()) {
        *why = QStringLiteral("This is not a presets file! It has no \"presets\" list.");
        return false;
    }
    std::vector<SPreset> presets;
    const QJsonArray list = doc.object().value(kPresets).toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        // An entry that is no object reads as an empty one, so a message can be made before the
        // type is tested. A second entry that is just 7 gives "Preset 2 has no name or no values."
        const QJsonObject o = list[i].toObject();
        const QString given = o.value(kName).toString();
        const QString shown = WithoutLoneSurrogates(given);
        const QString where = given.isEmpty() ? QStringLiteral("Preset %1").arg(i + 1)
                                              : QStringLiteral("Preset \"%1\"").arg(shown);
        if (!list[i].isObject() || !o.value(kName).isString() || !o.value(kValues).isObject()) {
            *why = where + QStringLiteral(" has no name or no values.");
            return false;
        }
        const QString name = bNewNames ? Nfc(given) : shown;
        const QString bad = bNewNames
                                ? NameError(name)
                                : QString::fromLatin1(PresetNameError(name.toUtf8().toStdString()));
        if (!bad.isEmpty()) {
            *why = where + QStringLiteral(": ") + bad + QLatin1Char('.');
            return false;
        }
        SPreset p{name, {}};
        QString badValue;
        if (!CheckValues(o.value(kValues).toObject(), &p.values, &badValue)) {
            *why = where + QStringLiteral(": ") + badValue + QLatin1Char('.');
            return false;
        }
        // An older release told names apart that NFC takes as one: each is kept.
        if (bNewNames ? FindIn(presets, name) != presets.end()
                      : std::any_of(presets.begin(), presets.end(),
                                    [&](const SPreset& q) { return q.name == name; })) {
            *why = where + QStringLiteral(" is in the file twice.");
            return false;
        }
        presets.push_back(std::move(p));
    }
    *out = std::move(presets);
    return true;
}

bool CPresets::ParseImport(const QByteArray& json, SImport* out, QString* why) const {
    SImport r;
    if (!ParseList(json, true, &r.presets, why))
        return false;
    // Sorted by this panel's list, for telling the operator; nothing is changed yet.
    for (const SPreset& p : r.presets)
        (Find(p.name) ? r.overwritten : r.added) << p.name;
    *out = std::move(r);
    return true;
}

void CPresets::ApplyImport(const SImport& import, FDone done) {
    // Against the list the file holds: it may have changed while the operator looked.
    Change(
        [presets = import.presets](std::vector<SPreset>& list) -> QString {
            // The new names are counted before anything is altered, so an import is taken whole or
            // not at all. With 48 kept, five presets of which two are known make 51 and are
            // refused; with three known they make 50 and are taken.
            std::size_t nNew = 0;
            for (const SPreset& p : presets)
                nNew += FindIn(list, p.name) == list.end() ? 1 : 0;
            if (list.size() + nNew > static_cast<std::size_t>(kMaxPresets))
                return QStringLiteral("bad-file It would make %1 presets; %2 are kept at most.")
                    .arg(list.size() + nNew)
                    .arg(kMaxPresets);
            for (const SPreset& p : presets) {
                if (const auto q = FindIn(list, p.name); q != list.end())
                    q->values = p.values;
                else
                    list.push_back(p);
            }
            return {};
        },
        std::move(done));
}
