// Presets: the store in the settings, the JSON files, and the recall as a requester of the
// command engine.
#include "remote/Presets.h"

#include "app/TarvexDlg.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "protocol/DlgProtocolState.h"
#include "remote/CommandEngine.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSettingsKey = QStringLiteral("presets/list");
const QString kName = QStringLiteral("name");
const QString kValues = QStringLiteral("values");
const QString kPresets = QStringLiteral("presets");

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
    if (v.isString())
        return v.toString();
    if (v.isDouble() && v.toDouble() == std::floor(v.toDouble()) && std::abs(v.toDouble()) < 1e6)
        return QString::number(static_cast<int>(v.toDouble()));
    return QStringLiteral("?");
}

// The engine's command that sets `key` to `v`; nothing, with the reason, for a value out of range.
std::optional<SRemoteCommand> CommandFor(const SPresetKey& key, const QJsonValue& v, QString* why) {
    const QString text = ValueText(v);
    const SParsedLine p =
        ParseRemoteLine((QLatin1String(key.word) + QLatin1Char(' ') + text).toUtf8().toStdString());
    if (!p.command || p.command->command != key.command || text.contains(QLatin1Char(' '))) {
        *why = p.error.empty() ? QStringLiteral("bad-argument %1").arg(QLatin1String(key.word))
                               : QString::fromStdString(p.error);
        return std::nullopt;
    }
    return p.command;
}

// Checks values as a file or a client gives them and puts them in `status`'s words.
bool CheckValues(const QJsonObject& in, QJsonObject* out, QString* why) {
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
        values.insert(it.key(), StatusValue(k->command, cmd->value));
    }
    if (values.isEmpty()) {
        *why = QStringLiteral("no values");
        return false;
    }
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

QString NotRegular(mode_t mode) {
    const char* what = S_ISFIFO(mode)   ? "a named pipe (FIFO)"
                       : S_ISDIR(mode)  ? "a folder"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a plain file";
    return QStringLiteral("This is not a presets file! It is %1.").arg(QLatin1String(what));
}

QString Errno() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

struct CPresets::SRecall {
    unsigned nSerial = 0;
    QString name;
    std::vector<std::pair<const SPresetKey*, QJsonValue>> steps;
    std::size_t next = 0;
    const SPresetKey* current = nullptr;
    std::shared_ptr<SRequester> self = std::make_shared<SRequester>();
    std::function<void(const QByteArray&)> done;
};

CPresets& CTarvexDlg::Presets() {
    if (!m_pPresets)
        m_pPresets = std::make_unique<CPresets>(*this);
    return *m_pPresets;
}

CPresets::CPresets(CTarvexDlg& dlg) : m_dlg(dlg) {
    if (!m_dlg.m_pSettings)
        return;
    const QString text = m_dlg.m_pSettings->Value(kSettingsKey);
    if (text.isEmpty())
        return;
    SImport kept;
    QString why;
    if (!ParseImport(text.toUtf8(), &kept, &why)) {
        // Left in the file as it is until a change replaces it: nothing is lost by reading.
        qCWarning(lcSettings, "the presets kept in the settings are not used: %s",
                  qUtf8Printable(why));
        return;
    }
    m_presets = std::move(kept.presets);
}

CPresets::~CPresets() {
    if (m_recall)
        m_recall->self->bGone = true;
}

const SPreset* CPresets::Find(const QString& name) const {
    const auto it = std::find_if(m_presets.begin(), m_presets.end(),
                                 [&](const SPreset& p) { return p.name == name; });
    return it == m_presets.end() ? nullptr : &*it;
}

QString CPresets::NameError(const QString& name) {
    const char* why = PresetNameError(name.toUtf8().toStdString());
    return why ? QString::fromLatin1(why) : QString();
}

bool CPresets::Save(const QString& name, const QJsonObject& values, QString* error) {
    if (const QString why = NameError(name); !why.isEmpty()) {
        *error = QStringLiteral("bad-argument ") + why;
        return false;
    }
    QJsonObject checked;
    if (!CheckValues(values, &checked, error))
        return false;
    if (SPreset* p = const_cast<SPreset*>(Find(name))) {
        p->values = checked;
    } else {
        if (static_cast<int>(m_presets.size()) >= kMaxPresets) {
            *error = QStringLiteral("too-many-presets (%1 at most)").arg(kMaxPresets);
            return false;
        }
        m_presets.push_back({name, checked});
    }
    Store();
    return true;
}

bool CPresets::Delete(const QString& name, QString* error) {
    const auto n = std::erase_if(m_presets, [&](const SPreset& p) { return p.name == name; });
    if (n == 0) {
        *error = QStringLiteral("unknown-preset");
        return false;
    }
    Store();
    return true;
}

bool CPresets::Rename(const QString& from, const QString& to, QString* error) {
    SPreset* p = const_cast<SPreset*>(Find(from));
    if (!p) {
        *error = QStringLiteral("unknown-preset");
        return false;
    }
    if (const QString why = NameError(to); !why.isEmpty()) {
        *error = QStringLiteral("bad-argument ") + why;
        return false;
    }
    if (from == to)
        return true;
    if (Find(to)) {
        *error = QStringLiteral("name-taken");
        return false;
    }
    p->name = to;
    if (m_lastRecalled == from)
        m_lastRecalled = to;
    Store();
    return true;
}

void CPresets::Store() {
    if (m_dlg.m_pSettings)
        m_dlg.m_pSettings->SetValue(kSettingsKey, QString::fromUtf8(ExportJson()));
    Changed();
}

void CPresets::Changed() {
    if (m_dlg.m_pCommandObserver)
        m_dlg.m_pCommandObserver->MarkChanged(); // `preset` in status may have changed
    for (const std::function<void()>& f : onChange)
        f();
}

QJsonObject CPresets::CurrentValues() const {
    const QJsonObject now = m_dlg.Engine().Snapshot();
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
        bool bAll = !p.values.isEmpty();
        for (auto it = p.values.begin(); bAll && it != p.values.end(); ++it)
            bAll = snapshot.value(it.key()) == it.value();
        if (!bAll)
            continue;
        if (p.name == m_lastRecalled)
            return p.name;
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
    r.name = name;
    r.done = std::move(done);
    for (const SPresetKey& k : PresetKeys()) {
        const QJsonValue v = p->values.value(QLatin1String(k.statusKey));
        if (!v.isUndefined())
            r.steps.emplace_back(&k, v);
    }
    r.self->onFate = [this, serial = r.nSerial](const QByteArray& fate) {
        if (!m_recall || m_recall->nSerial != serial)
            return;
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
        QTimer::singleShot(0, this, [this, serial] {
            if (m_recall && m_recall->nSerial == serial)
                Step();
        });
    };
    m_dlg.Engine().Hold(r.self);
    Step();
}

void CPresets::Step() {
    SRecall& r = *m_recall;
    const QJsonObject now = m_dlg.Engine().Snapshot();
    // A value in force is not sent again.
    while (r.next < r.steps.size() &&
           now.value(QLatin1String(r.steps[r.next].first->statusKey)) == r.steps[r.next].second)
        ++r.next;
    if (r.next == r.steps.size()) {
        m_lastRecalled = r.name;
        Finish("OK");
        return;
    }
    const auto& [key, value] = r.steps[r.next++];
    r.current = key;
    QString why;
    const std::optional<SRemoteCommand> cmd = CommandFor(*key, value, &why);
    if (!cmd) { // checked when saved; only a hand-edited store gets here
        Finish("ERR failed at " + QByteArray(key->word) + ": " + why.toUtf8());
        return;
    }
    const std::shared_ptr<SRequester> self = r.self; // the fate may end the recall
    m_dlg.Engine().Run(self, *cmd);
}

void CPresets::Finish(const QByteArray& fate) {
    std::unique_ptr<SRecall> r = std::move(m_recall);
    r->self->bGone = true;
    m_dlg.Engine().Release();
    qCInfo(lcRemote).noquote() << "preset" << r->name << "recalled:" << fate;
    if (m_dlg.m_pCommandObserver)
        m_dlg.m_pCommandObserver->MarkChanged();
    if (r->done)
        r->done(fate);
}

// ---- the control port's words ------------------------------------------------------------------

void CPresets::Run(const std::shared_ptr<SRequester>& who, const SRemoteCommand& cmd) {
    auto reply = [w = std::weak_ptr<SRequester>(who)](const QByteArray& fate) {
        const std::shared_ptr<SRequester> p = w.lock();
        if (p && !p->bGone && p->onFate)
            p->onFate(fate);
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
        return reply(Save(arg0, values, &why) ? QByteArray("OK") : "ERR " + why.toUtf8());
    }
    case A::Recall:
        return Recall(arg0, reply);
    case A::Delete:
        return reply(Delete(arg0, &why) ? QByteArray("OK") : "ERR " + why.toUtf8());
    case A::Rename:
        return reply(Rename(arg0, QString::fromStdString(cmd.args.at(1)), &why)
                         ? QByteArray("OK")
                         : "ERR " + why.toUtf8());
    case A::Export:
        return reply(ExportTo(arg0, true, &why) ? QByteArray("OK")
                                                : "ERR bad-file " + why.toUtf8());
    case A::Import: {
        SImport import;
        if (!ReadImport(arg0, &import, &why) || !ApplyImport(import, &why))
            return reply("ERR bad-file " + why.toUtf8());
        return reply(
            "OK " +
            JsonLine(QJsonObject{
                {QStringLiteral("added"), QJsonArray::fromStringList(import.added)},
                {QStringLiteral("overwritten"), QJsonArray::fromStringList(import.overwritten)}}));
    }
    }
}

// ---- files -------------------------------------------------------------------------------------

QByteArray CPresets::ExportJson() const {
    QJsonArray list;
    for (const SPreset& p : m_presets)
        list.append(PresetJson(p));
    return QJsonDocument(QJsonObject{{kPresets, list}}).toJson(QJsonDocument::Compact);
}

bool CPresets::ExportTo(const QString& path, bool bOnlyOurs, QString* why) const {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) == 0) {
        // A FIFO or a device is never replaced by a file of ours.
        if (!S_ISREG(st.st_mode)) {
            *why = NotRegular(st.st_mode);
            return false;
        }
        // A remote client may replace its own exports, never any other file of this machine.
        SImport existing;
        QString notOurs;
        if (bOnlyOurs && !ReadImport(path, &existing, &notOurs)) {
            *why = QStringLiteral("The file exists and holds no presets; it is left as it is.");
            return false;
        }
    }
    const QByteArray data =
        QJsonDocument::fromJson(ExportJson()).toJson(QJsonDocument::Indented); // for people too
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit())
        return true;
    *why = QStringLiteral("The file could not be written: %1").arg(file.errorString());
    return false;
}

bool CPresets::ReadImport(const QString& path, SImport* out, QString* why) const {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        *why = QStringLiteral("The file could not be opened: %1").arg(Errno());
        return false;
    }
    // Anything but a regular file may never answer a read (a pipe, a terminal).
    if (!S_ISREG(st.st_mode)) {
        *why = NotRegular(st.st_mode);
        return false;
    }
    // Non-blocking: the name may have become a pipe since the look above.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("The file could not be opened: %1").arg(Errno());
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = NotRegular(st.st_mode);
        return false;
    }
    if (st.st_size > kMaxFileBytes) {
        ::close(fd);
        *why = QStringLiteral("The file is too large! The limit is %1 bytes.").arg(kMaxFileBytes);
        return false;
    }
    // Exactly its size: a file of /proc says 0 and makes up its text on reading.
    QByteArray data(static_cast<qsizetype>(st.st_size) + 1, '\0');
    qsizetype nRead = 0;
    for (;;) {
        const ssize_t n =
            ::read(fd, data.data() + nRead, static_cast<std::size_t>(data.size() - nRead));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        nRead += n;
        if (nRead == data.size())
            break;
    }
    ::close(fd);
    if (nRead != st.st_size) {
        *why = QStringLiteral("This is not a presets file! Its size is %1 bytes, but %2 were read.")
                   .arg(st.st_size)
                   .arg(nRead > st.st_size ? QStringLiteral("more") : QString::number(nRead));
        return false;
    }
    data.truncate(nRead);
    return ParseImport(data, out, why);
}

bool CPresets::ParseImport(const QByteArray& json, SImport* out, QString* why) const {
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
    SImport r;
    const QJsonArray list = doc.object().value(kPresets).toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QJsonObject o = list[i].toObject();
        const QString name = o.value(kName).toString();
        const QString where = name.isEmpty() ? QStringLiteral("Preset %1").arg(i + 1)
                                             : QStringLiteral("Preset \"%1\"").arg(name);
        if (!list[i].isObject() || !o.value(kName).isString() || !o.value(kValues).isObject()) {
            *why = where + QStringLiteral(" has no name or no values.");
            return false;
        }
        if (const QString bad = NameError(name); !bad.isEmpty()) {
            *why = where + QStringLiteral(": ") + bad + QLatin1Char('.');
            return false;
        }
        SPreset p{name, {}};
        QString bad;
        if (!CheckValues(o.value(kValues).toObject(), &p.values, &bad)) {
            *why = where + QStringLiteral(": ") + bad + QLatin1Char('.');
            return false;
        }
        if (std::any_of(r.presets.begin(), r.presets.end(),
                        [&](const SPreset& q) { return q.name == name; })) {
            *why = where + QStringLiteral(" is in the file twice.");
            return false;
        }
        (Find(name) ? r.overwritten : r.added) << name;
        r.presets.push_back(std::move(p));
    }
    *out = std::move(r);
    return true;
}

bool CPresets::ApplyImport(const SImport& import, QString* why) {
    // Against the list as it is now: it may have changed while the operator looked.
    int nNew = 0;
    for (const SPreset& p : import.presets)
        nNew += Find(p.name) ? 0 : 1;
    if (static_cast<int>(m_presets.size()) + nNew > kMaxPresets) {
        *why = QStringLiteral("It would make %1 presets; %2 are kept at most.")
                   .arg(m_presets.size() + static_cast<std::size_t>(nNew))
                   .arg(kMaxPresets);
        return false;
    }
    for (const SPreset& p : import.presets) {
        if (SPreset* q = const_cast<SPreset*>(Find(p.name)))
            q->values = p.values;
        else
            m_presets.push_back(p);
    }
    Store();
    return true;
}
