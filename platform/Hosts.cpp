// Window timers, message boxes and the open-file dialog on Qt.
#include "platform/Hosts.h"

#include "platform/Dialog.h"
#include "platform/Log.h"

#include <QFileDialog>
#include <QFileIconProvider>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace {

// Room in the title bar beside the caption: the window menu's icon and three buttons.
constexpr int kTitleBarButtonsPx = 160;

// Qt sizes a box for its text; a short text ("Time out!") would leave the title bar too narrow
// for the caption, which the window manager then cuts off.
void MakeRoomForCaption(QMessageBox& box, const QString& caption) {
    QFont title = box.font();
    title.setBold(true); // title bars commonly draw the caption bold
    const int width = QFontMetrics(title).horizontalAdvance(caption) + kTitleBarButtonsPx;
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
}

class CQtTimerHost : public ITimerHost {
public:
    void Set(UINT_PTR id, UINT ms, std::function<void(UINT_PTR)> onFire) override {
        auto& slot = m_timers[id];
        if (!slot) {
            slot = std::make_unique<STimer>();
            // Coarse timers may fire a 500 ms timer up to 25 ms early.
            slot->timer.setTimerType(Qt::PreciseTimer);
            STimer* t = slot.get();
            QObject::connect(&t->timer, &QTimer::timeout, [t, id] {
                // Copy: the handler may set or kill this very timer.
                auto fire = t->onFire;
                if (fire)
                    fire(id);
            });
        }
        slot->onFire = std::move(onFire);
        slot->timer.start(static_cast<int>(ms));
    }

    void Kill(UINT_PTR id) override {
        auto it = m_timers.find(id);
        if (it != m_timers.end())
            it->second->timer.stop();
    }

private:
    struct STimer {
        QTimer timer;
        std::function<void(UINT_PTR)> onFire;
    };
    // Stopped timers are kept: one may be killed from inside its own timeout.
    std::map<UINT_PTR, std::unique_ptr<STimer>> m_timers;
};

class CQtMessageBoxHost : public IMessageBoxHost {
public:
    std::optional<QString> AskText(CDialog* owner, const QString& caption, const QString& label,
                                   const QString& text, bool bSecret) override {
        bool ok = false;
        const QString s =
            QInputDialog::getText(owner ? owner->Window() : nullptr, caption, label,
                                  bSecret ? QLineEdit::Password : QLineEdit::Normal, text, &ok);
        return ok ? std::optional<QString>(s) : std::nullopt;
    }

    int Show(CDialog* owner, const QString& text, const QString& caption, UINT type) override {
        return ShowDetailed(owner, text, QString(), caption, type);
    }

    int ShowDetailed(CDialog* owner, const QString& text, const QString& detail,
                     const QString& caption, UINT type) override {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        switch (type & 0xF0) {
        case 0x10:
            icon = QMessageBox::Critical;
            break;
        case 0x20:
            icon = QMessageBox::Question;
            break;
        case 0x30:
            icon = QMessageBox::Warning;
            break;
        case MB_ICONINFORMATION:
            icon = QMessageBox::Information;
            break;
        default:
            break;
        }
        // The buttons in their order on the box, each with the result it gives.
        std::vector<std::pair<QMessageBox::StandardButton, int>> buttons;
        switch (type & 0x0F) {
        case MB_OKCANCEL:
            buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
            break;
        case MB_YESNO:
            buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
            break;
        default:
            buttons = {{QMessageBox::Ok, IDOK}};
            break;
        }
        QMessageBox::StandardButtons set;
        for (const auto& b : buttons)
            set |= b.first;
        QMessageBox box(icon, caption, text, set, owner ? owner->Window() : nullptr);
        const std::size_t nDefault = (type & MB_DEFBUTTON2) != 0 ? 1 : 0;
        if (nDefault < buttons.size())
            box.setDefaultButton(buttons[nDefault].first);
        if (!detail.isEmpty())
            box.setInformativeText(detail);
        MakeRoomForCaption(box, caption);
        box.setWindowModality(Qt::ApplicationModal);
        m_open.push_back({&box, text, buttons});
        const int nChosen = box.exec();
        m_open.erase(std::find_if(m_open.begin(), m_open.end(),
                                  [&](const SOpenBox& o) { return o.pBox == &box; }));
        for (const auto& b : buttons)
            if (nChosen == b.first)
                return b.second;
        // Closed without a button (Esc on a box with no Cancel): its last button, as Windows does.
        return buttons.back().second;
    }

    bool Close(const QString& text, int nResult) override {
        for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
            if (it->text != text)
                continue;
            for (const auto& b : it->buttons)
                if (b.second == nResult) {
                    it->pBox->done(b.first); // its exec returns once the loop gets back to it
                    return true;
                }
            return false;
        }
        return false;
    }

    bool Close(std::size_t nDepth) override {
        if (nDepth >= m_open.size() || !m_open[nDepth].pBox)
            return false;
        QMessageBox* box = m_open[nDepth].pBox;
        QPushButton* def = box->defaultButton();
        // done() leaves the box's loop once the handler running now returns to it.
        box->done(def ? box->standardButton(def) : QMessageBox::Ok);
        return true;
    }

private:
    // Boxes whose exec runs, oldest first (a box opened while another is open comes after it).
    struct SOpenBox {
        QPointer<QMessageBox> pBox;
        QString text;
        std::vector<std::pair<QMessageBox::StandardButton, int>> buttons;
    };
    std::vector<SOpenBox> m_open;
};

// Icons and type names from the file's kind and name only. Qt's own provider asks the MIME
// database with the default match, which reads a file whose name says nothing, on the window's
// thread too (for the path typed into the dialog): /proc/kmsg would block it for good.
class CNameOnlyIconProvider : public QFileIconProvider {
public:
    QIcon icon(IconType type) const override { return QFileIconProvider::icon(type); }
    QIcon icon(const QFileInfo& info) const override {
        if (info.isRoot())
            return icon(Drive);
        if (info.isDir())
            return icon(Folder);
        const QIcon themed = QIcon::fromTheme(MimeByName(info).iconName());
        return themed.isNull() ? icon(File) : themed;
    }
    QString type(const QFileInfo& info) const override {
        // Drives, folders, links and special files are told apart without reading them.
        if (!info.isFile())
            return QFileIconProvider::type(info);
        const QMimeType mime = MimeByName(info);
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }

private:
    QMimeType MimeByName(const QFileInfo& info) const {
        return m_mimes.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    }
    QMimeDatabase m_mimes;
};

class CQtFileDialogHost : public IFileDialogHost {
public:
    std::optional<QString> GetOpenFileName(CDialog* owner, const QString& filter,
                                           const QString& defaultExt) override {
        QFileDialog dlg(owner ? owner->Window() : nullptr);
        Prepare(dlg, filter);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(QFileDialog::ExistingFile);
        dlg.setDefaultSuffix(defaultExt);
        return Chosen(dlg);
    }

    std::optional<QString> GetSaveFileName(CDialog* owner, const QString& caption,
                                           const QString& filter, const QString& name) override {
        QFileDialog dlg(owner ? owner->Window() : nullptr, caption);
        Prepare(dlg, filter);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setFileMode(QFileDialog::AnyFile);
        dlg.selectFile(name);
        return Chosen(dlg);
    }

private:
    // Qt's own dialog, so that the provider below, which looks at names only, is the one that
    // looks at the files.
    void Prepare(QFileDialog& dlg, const QString& filter) {
        dlg.setOption(QFileDialog::DontUseNativeDialog);
        dlg.setIconProvider(&m_icons);
        const std::vector<QString> filters = QtNameFilters(filter);
        if (!filters.empty())
            dlg.setNameFilters(QStringList(filters.begin(), filters.end()));
    }
    static std::optional<QString> Chosen(QFileDialog& dlg) {
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
            return std::nullopt;
        return dlg.selectedFiles().first();
    }

    CNameOnlyIconProvider m_icons; // outlives every dialog of this host
};

} // namespace

std::shared_ptr<ITimerHost> MakeQtTimerHost() {
    return std::make_shared<CQtTimerHost>();
}

std::shared_ptr<IMessageBoxHost> MakeQtMessageBoxHost() {
    return std::make_shared<CQtMessageBoxHost>();
}

std::shared_ptr<IFileDialogHost> MakeQtFileDialogHost() {
    return std::make_shared<CQtFileDialogHost>();
}

namespace {
class CLogMessageBoxHost : public IMessageBoxHost {
public:
    int Show(CDialog* owner, const QString& text, const QString& caption, UINT type) override {
        return ShowDetailed(owner, text, QString(), caption, type);
    }
    int ShowDetailed(CDialog*, const QString& text, const QString& detail, const QString& caption,
                     UINT type) override {
        QString line = caption + QStringLiteral(": ") + text;
        if (!detail.isEmpty())
            line += QStringLiteral(" - ") +
                    QString(detail).replace(QLatin1Char('\n'), QLatin1Char(' '));
        qCWarning(lcBox).noquote() << line;
        return DefaultBoxResult(type);
    }
};

class CNoFileDialogHost : public IFileDialogHost {
public:
    std::optional<QString> GetOpenFileName(CDialog*, const QString&, const QString&) override {
        qCWarning(lcBox, "no file dialog without a screen");
        return std::nullopt;
    }
};
} // namespace

int DefaultBoxResult(UINT type) {
    const bool bSecond = (type & MB_DEFBUTTON2) != 0;
    switch (type & 0x0F) {
    case MB_YESNO:
        return bSecond ? IDNO : IDYES;
    case MB_OKCANCEL:
        return bSecond ? IDCANCEL : IDOK;
    default:
        return IDOK;
    }
}

CBoxTracker::CBoxTracker(std::shared_ptr<IMessageBoxHost> inner) : m_inner(std::move(inner)) {}

int CBoxTracker::Show(CDialog* owner, const QString& text, const QString& caption, UINT type) {
    return ShowDetailed(owner, text, QString(), caption, type);
}

int CBoxTracker::ShowDetailed(CDialog* owner, const QString& text, const QString& detail,
                              const QString& caption, UINT type) {
    if (IsQuiet()) {
        if (onQuiet)
            onQuiet(text, detail, caption);
        return DefaultBoxResult(type);
    }
    m_open.push_back({text, caption, type, false});
    if (onChange)
        onChange();
    // Through Show when there is no detail: a host that only overrides Show still sees it.
    const int nResult = detail.isEmpty()
                            ? m_inner->Show(owner, text, caption, type)
                            : m_inner->ShowDetailed(owner, text, detail, caption, type);
    m_open.pop_back();
    if (onChange)
        onChange();
    return nResult;
}

std::optional<QString> CBoxTracker::AskText(CDialog* owner, const QString& caption,
                                            const QString& label, const QString& text,
                                            bool bSecret) {
    return m_inner->AskText(owner, caption, label, text, bSecret);
}

bool CBoxTracker::Close(std::size_t nDepth) {
    if (nDepth >= m_open.size() || m_open[nDepth].bClosing || !m_inner->Close(nDepth))
        return false;
    m_open[nDepth].bClosing = true;
    if (onChange)
        onChange();
    return true;
}

bool CBoxTracker::Close(const QString& text, int nResult) {
    for (std::size_t i = m_open.size(); i-- > 0;) {
        if (m_open[i].text != text || m_open[i].bClosing)
            continue;
        if (!m_inner->Close(text, nResult))
            return false;
        m_open[i].bClosing = true;
        if (onChange)
            onChange();
        return true;
    }
    return false;
}

const CBoxTracker::SOpenBox* CBoxTracker::Innermost() const {
    for (auto it = m_open.rbegin(); it != m_open.rend(); ++it)
        if (!it->bClosing)
            return &*it;
    return nullptr;
}

int CBoxTracker::CloseInformationBoxes() {
    int n = 0;
    for (std::size_t i = m_open.size(); i-- > 0;) {
        const SOpenBox box = m_open[i];
        if (box.bClosing || (box.type & 0x0F) != MB_OK || !Close(i))
            continue;
        ++n;
        if (onAnswered)
            onAnswered(box.text, box.caption);
    }
    return n;
}

bool CBoxTracker::AnyClosing() const {
    return std::any_of(m_open.begin(), m_open.end(), [](const SOpenBox& b) { return b.bClosing; });
}

void CBoxTracker::CloseBoxesSaying(const QString& text) {
    for (std::size_t i = m_open.size(); i-- > 0;)
        if (m_open[i].text == text)
            Close(i);
}

std::shared_ptr<IMessageBoxHost> MakeLogMessageBoxHost() {
    return std::make_shared<CLogMessageBoxHost>();
}

std::shared_ptr<IFileDialogHost> MakeNoFileDialogHost() {
    return std::make_shared<CNoFileDialogHost>();
}

std::vector<QString> QtNameFilters(const QString& filter) {
    std::vector<QString> out;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString name = parts[i];
        QString patterns = parts[i + 1];
        if (name.isEmpty() && patterns.isEmpty())
            break; // the closing "||"
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        const QString list = QStringLiteral("(") + patterns.simplified() + QLatin1Char(')');
        // A name that already ends with its patterns, "Binary file(*.bin)", is what Qt shows and
        // reads them from; the patterns once more would show twice.
        out.push_back(name.endsWith(list) ? name : name + QLatin1Char(' ') + list);
    }
    return out;
}
