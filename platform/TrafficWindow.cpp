#include "platform/TrafficWindow.h"

#include "platform/Dialog.h"
#include "platform/DialogImpl.h"
#include "platform/Files.h"
#include "platform/HandOff.h"
#include "platform/LineWriter.h"

#include <QAbstractListModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <list>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {
// Rows are the source's lines [m_nFirst, m_nShown); only the rows on screen are ever formatted.
class CTrafficModel : public QAbstractListModel {
public:
    explicit CTrafficModel(const ITrafficLines& lines) : m_lines(lines) {
        m_nFirst = m_nShown = lines.Begin();
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_nShown - m_nFirst);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid())
            return {};
        return m_lines.Line(m_nFirst + static_cast<std::uint64_t>(index.row()));
    }

    // Drops the rows the source no longer holds; takes the new ones unless paused. True when
    // rows were added.
    bool Follow(bool bTakeNew) {
        const std::uint64_t begin = m_lines.Begin(), end = m_lines.End();
        if (m_nFirst < begin) {
            const std::uint64_t gone = std::min(begin, m_nShown) - m_nFirst;
            if (gone > 0) {
                beginRemoveRows({}, 0, static_cast<int>(gone) - 1);
                m_nFirst += gone;
                endRemoveRows();
            }
            if (m_nShown < begin) {
                m_nFirst = m_nShown = begin;
            }
        }
        if (!bTakeNew || m_nShown >= end)
            return false;
        beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(end - m_nShown) - 1);
        m_nShown = end;
        endInsertRows();
        return true;
    }

    void Clear() {
        beginResetModel();
        m_nFirst = m_nShown = m_lines.End();
        endResetModel();
    }

private:
    const ITrafficLines& m_lines;
    std::uint64_t m_nFirst = 0;
    std::uint64_t m_nShown = 0;
};
// Writes the lines to `path` through a temporary file renamed over it: a full disk or any other
// failure leaves the file as it was. Returns the reason of a failure, else nothing.
std::optional<QString> SaveLines(const QString& path, const QStringList& lines) {
    struct stat st {};
    const bool bExisted = ::stat(QFile::encodeName(path).constData(), &st) == 0;
    // A FIFO or a device is not replaced by a file of ours.
    if (bExisted && !S_ISREG(st.st_mode))
        return NotRegularFile(st.st_mode);
    QByteArray data;
    for (const QString& line : lines)
        data += line.toUtf8() + '\n';
    QString why;
    if (ReplaceFile(path, data, &why))
        return std::nullopt;
    if (bExisted)
        why += QStringLiteral("\nThe file there is as it was.");
    return why;
}

// A save's ending, from its thread to the window's.
class CSaveDoneEvent : public QEvent {
public:
    CSaveDoneEvent(const std::thread::id& id, QString path, std::optional<QString> error)
        : QEvent(kType), m_id(id), m_path(std::move(path)), m_error(std::move(error)) {}
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 722);
    std::thread::id m_id;
    QString m_path;
    std::optional<QString> m_error;
};

class CSaveDoneReceiver : public QObject {
public:
    std::function<void(const CSaveDoneEvent&)> m_onDone;
    bool event(QEvent* e) override {
        if (e->type() != CSaveDoneEvent::kType)
            return QObject::event(e);
        TakeHandOff(e);
        m_onDone(*static_cast<CSaveDoneEvent*>(e));
        return true;
    }
};
} // namespace

void ShowBeside(QWidget* window, QWidget* owner, bool& bPlaced) {
    if (!bPlaced) {
        bPlaced = true;
        QScreen* screen = owner ? owner->screen() : nullptr;
        if (screen)
            window->move(PlaceBeside(owner->frameGeometry(), window->frameSize(),
                                     screen->availableGeometry()));
    }
    window->show();
    window->raise();
    window->activateWindow();
}

QPoint PlaceBeside(const QRect& owner, const QSize& size, const QRect& screen) {
    constexpr int kGap = 8;
    const auto clampTo = [](int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); };
    // Lined up with the owner, kept on the screen along the other axis.
    const int y = clampTo(owner.top(), screen.top(), screen.bottom() + 1 - size.height());
    const int x = clampTo(owner.left(), screen.left(), screen.right() + 1 - size.width());
    const bool bFitsTall = size.height() <= screen.height();
    const bool bFitsWide = size.width() <= screen.width();
    if (bFitsTall && owner.right() + 1 + kGap + size.width() <= screen.right() + 1)
        return {owner.right() + 1 + kGap, y};
    if (bFitsTall && owner.left() - kGap - size.width() >= screen.left())
        return {owner.left() - kGap - size.width(), y};
    if (bFitsWide && owner.bottom() + 1 + kGap + size.height() <= screen.bottom() + 1)
        return {x, owner.bottom() + 1 + kGap};
    if (bFitsWide && owner.top() - kGap - size.height() >= screen.top())
        return {x, owner.top() - kGap - size.height()};
    return {std::max(screen.left(), screen.right() + 1 - size.width()), y};
}

struct CTrafficWindow::SImpl {
    CDialog& owner;
    const ITrafficLines& lines;
    QPointer<QWidget> window;
    QListView* view = nullptr;
    QPushButton* pause = nullptr;
    CTrafficModel* model = nullptr;
    bool bFollowing = true; // the newest line in view: false once the operator scrolls up
    bool bPlaced = false;
    // Saves under way, each on a thread of its own: joined when it is done, or when the window
    // goes (which waits for them to finish writing).
    std::list<std::thread> saves;
    CSaveDoneReceiver saveDone;

    ~SImpl() {
        for (std::thread& t : saves)
            t.join();
    }

    SImpl(CDialog& o, const ITrafficLines& l) : owner(o), lines(l) {}

    QStringList Shown(bool bSelectedOnly) const {
        QStringList out;
        QModelIndexList rows = view->selectionModel()->selectedRows();
        if (!bSelectedOnly || rows.isEmpty()) {
            for (int i = 0; i < model->rowCount(); ++i)
                out << model->data(model->index(i), Qt::DisplayRole).toString();
            return out;
        }
        std::sort(rows.begin(), rows.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        for (const QModelIndex& i : rows)
            out << i.data().toString();
        return out;
    }
};

CTrafficWindow::CTrafficWindow(CDialog& owner, const ITrafficLines& lines)
    : m_p(std::make_unique<SImpl>(owner, lines)) {
    // A window of its own, over the main window and closed with it, never modal.
    auto* w = new QWidget(owner.Window(), Qt::Window);
    m_p->window = w;
    w->setWindowTitle(QStringLiteral("Traffic"));
    w->setObjectName(QStringLiteral("traffic"));
    auto* pause = new QPushButton(QStringLiteral("Pause"), w);
    pause->setCheckable(true);
    // Paused shows at a glance, as the main window's checked buttons do.
    pause->setStyle(CheckedAccentStyle());
    auto* clear = new QPushButton(QStringLiteral("Clear"), w);
    auto* copy = new QPushButton(QStringLiteral("Copy"), w);
    auto* save = new QPushButton(QStringLiteral("Save as text..."), w);
    auto* view = new QListView(w);
    view->setUniformItemSizes(true); // rows are never measured one by one
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setAccessibleName(QStringLiteral("Frames, newest at the bottom"));
    m_p->model = new CTrafficModel(lines);
    m_p->model->setParent(w);
    view->setModel(m_p->model);
    auto* copyKey = new QAction(view);
    copyKey->setShortcut(QKeySequence::Copy);
    copyKey->setShortcutContext(Qt::WidgetShortcut);
    view->addAction(copyKey);

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {pause, clear, copy, save})
        buttons->addWidget(b);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(w);
    layout->addLayout(buttons);
    layout->addWidget(view);
    w->resize(820, 440);
    ShowFocusPlainly(w);
    m_p->view = view;
    m_p->pause = pause;

    // Following is the operator's choice, made by scrolling: at the bottom it follows, above it
    // stays. Any other change of the range (new rows, a resize, rows dropped) keeps the bottom in
    // view while following.
    QScrollBar* bar = view->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, w,
                     [this, bar](int value) { m_p->bFollowing = value >= bar->maximum(); });
    QObject::connect(bar, &QScrollBar::rangeChanged, w, [this, bar](int, int max) {
        if (m_p->bFollowing)
            bar->setValue(max);
    });
    QObject::connect(pause, &QPushButton::toggled, w, [this](bool on) { SetPaused(on); });
    QObject::connect(clear, &QPushButton::clicked, w, [this] { Clear(); });
    QObject::connect(copy, &QPushButton::clicked, w, [this] { Copy(); });
    QObject::connect(copyKey, &QAction::triggered, w, [this] { Copy(); });
    QObject::connect(save, &QPushButton::clicked, w, [this] { SaveAs(); });
    m_p->saveDone.m_onDone = [this](const CSaveDoneEvent& e) {
        const auto it = std::find_if(m_p->saves.begin(), m_p->saves.end(),
                                     [&](const std::thread& t) { return t.get_id() == e.m_id; });
        if (it != m_p->saves.end()) {
            it->join();
            m_p->saves.erase(it);
        }
        if (e.m_error)
            m_p->owner.DetailedMessageBox(QStringLiteral("The traffic was not saved."),
                                          QStringLiteral("%1: %2").arg(e.m_path, *e.m_error),
                                          QStringLiteral("Traffic"), MB_OK | MB_ICONINFORMATION);
    };
    Update();
}

CTrafficWindow::~CTrafficWindow() {
    delete m_p->window.data();
}

void CTrafficWindow::Show() {
    if (!m_p->bPlaced) {
        m_p->bPlaced = true;
        QWidget* main = m_p->owner.Window();
        QScreen* screen = main ? main->screen() : nullptr;
        if (main && screen) {
            // Its own frame is not known before it shows: the main window's stands in for it.
            const QMargins frame(main->geometry().left() - main->frameGeometry().left(),
                                 main->geometry().top() - main->frameGeometry().top(),
                                 main->frameGeometry().right() - main->geometry().right(),
                                 main->frameGeometry().bottom() - main->geometry().bottom());
            const QRect free = screen->availableGeometry();
            // No larger than the screen, so that all of it can be seen.
            m_p->window->resize(m_p->window->size().boundedTo(free.size().shrunkBy(frame)));
            const QSize size = m_p->window->size().grownBy(frame);
            m_p->window->move(PlaceBeside(main->frameGeometry(), size, free));
        }
    }
    m_p->window->show();
    m_p->window->raise();
    m_p->window->activateWindow();
    m_p->view->scrollToBottom();
}

bool CTrafficWindow::IsVisible() const {
    return m_p->window && m_p->window->isVisible();
}

void CTrafficWindow::Update() {
    m_p->model->Follow(!IsPaused());
}

void CTrafficWindow::SetPaused(bool bPaused) {
    if (m_p->pause->isChecked() != bPaused)
        m_p->pause->setChecked(bPaused); // comes back here through its signal
    else if (!bPaused)
        Update();
}

bool CTrafficWindow::IsPaused() const {
    return m_p->pause->isChecked();
}

void CTrafficWindow::Clear() {
    m_p->model->Clear();
}

void CTrafficWindow::Copy() {
    const QStringList lines = m_p->Shown(true);
    QApplication::clipboard()->setText(lines.isEmpty() ? QString()
                                                       : lines.join(QChar('\n')) + QChar('\n'));
}

void CTrafficWindow::SaveAs() {
    const std::optional<QString> path =
        m_chooseSavePath
            ? m_chooseSavePath()
            : m_p->owner.GetSaveFileName(QStringLiteral("Save the traffic"),
                                         QStringLiteral("Text files(*.txt)|*.txt|All files(*)|*||"),
                                         QStringLiteral("traffic.txt"));
    if (!path || path->isEmpty())
        return;
    // The lines are taken now; the disk is left to a thread of the save's own, which says how
    // it ended.
    QObject* receiver = &m_p->saveDone;
    m_p->saves.emplace_back(
        [receiver, path = *path, lines = m_p->lines.Header() + m_p->Shown(false)] {
            PostAcrossThreads(receiver, new CSaveDoneEvent(std::this_thread::get_id(), path,
                                                           SaveLines(path, lines)));
        });
}

int CTrafficWindow::RowCount() const {
    return m_p->model->rowCount();
}

QString CTrafficWindow::Row(int n) const {
    return m_p->model->data(m_p->model->index(n), Qt::DisplayRole).toString();
}

QWidget* CTrafficWindow::Widget() const {
    return m_p->window;
}
