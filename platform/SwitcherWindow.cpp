/*
 * Builds a window of its own beside the panel, with a table of reported values, buttons that send
 * fixed command lines and spin boxes that send a word with a number. Commands leave through
 * onCommand; reports come back through SetRows, SetPicture and SetStatus, and a click by itself
 * changes none of what these show. The constructor makes every widget once, and closing only hides
 * the window, so its contents stay for the next Show. Qt's parent tree owns the widgets, while
 * SImpl keeps pointers for the later updates.
 */
#include "platform/SwitcherWindow.h"

#include "platform/Dialog.h"
#include "platform/DialogImpl.h"
#include "platform/TrafficWindow.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <vector>

namespace {

// The strings are read as Latin-1. The command line doubles as the button's object name, so it has
// to be unique within the window for a lookup by name to find the right button.
struct SButton {
    const char* line;
    const char* text;
    const char* name; // what a screen reader says: what the button does
    int icon;         // 0: none
};
struct SGroup {
    const char* title;
    std::vector<SButton> buttons;
};
// All four inputs, though the main window has room for two: the choice is one row here.
const std::array<SGroup, 4> kGroups = {{
    {"Input",
     {{"input 1", "Input 1", "Input 1", 0},
      {"input 2", "Input 2", "Input 2", 0},
      {"input 3", "Input 3", "Input 3", 0},
      {"input 4", "Input 4", "Input 4", 0}}},
    {"Multi-view layout",
     {{"layout 4", "Four", "Multi-view: four windows", 136},
      {"layout 1+3", "One and three", "Multi-view: one large and three small windows", 135},
      {"layout 1", "Single", "Multi-view: single window", 137}}},
    {"Display mode",
     {{"mode 5", "Mode 5", "Display mode 5: two windows one above the other", 147}}},
    {"On-screen display",
     {{"osd on", "On", "On-screen display on", 0}, {"osd off", "Off", "On-screen display off", 0}}},
}};

// The word has three uses: first word of the command, object name of the spin box and the name
// SetPicture matches. The range runs from 0 to nMax.
struct SPicture {
    const char* word;
    const char* caption;
    int nMax;
};
// The position here is also the index into SImpl's spins and the row in the grid, so both arrays
// need the same length.
const std::array<SPicture, 4> kPictures = {{{"contrast", "Contrast", 99},
                                            {"brightness", "Brightness", 99},
                                            {"color", "Color", 99},
                                            {"sharpness", "Sharpness", 8}}};

// Tells the owner when the window shows and hides (its close box hides it).
class CShownFilter : public QObject {
public:
    // Keeps a reference, not a copy, so that a callback assigned after the window is built is
    // still found. The function object must therefore outlive this filter's last event.
    explicit CShownFilter(std::function<void(bool)>& f, QObject* parent)
        : QObject(parent), m_f(f) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if ((e->type() == QEvent::Show || e->type() == QEvent::Hide) && o == parent() && m_f)
            m_f(e->type() == QEvent::Show);
        // The event is only watched; returning true would keep it from the window.
        return false;
    }

private:
    std::function<void(bool)>& m_f;
};

} // namespace

struct CSwitcherWindow::SImpl {
    CDialog& owner;
    // The window is a child of the owner's window and can be deleted with it before this object
    // goes; the pointer then turns null.
    QPointer<QWidget> window;
    // This pointer and those below belong to the window's children and do not turn null by
    // themselves, so they are good only while the window exists.
    QTableWidget* table = nullptr;
    QLabel* status = nullptr;
    std::array<QSpinBox*, 4> spins{};
    bool bPlaced = false;

    explicit SImpl(CDialog& o) : owner(o) {}
};

CSwitcherWindow::CSwitcherWindow(CDialog& owner) : m_p(std::make_unique<SImpl>(owner)) {
    // Qt::Window makes the child a top-level window, yet the parent still deletes it.
    auto* w = new QWidget(owner.Window(), Qt::Window);
    m_p->window = w;
    w->setWindowTitle(QStringLiteral("Switcher"));
    w->setObjectName(QStringLiteral("switcher"));
    w->installEventFilter(new CShownFilter(onShown, w));
    // Looks at onCommand at each click, so it may be set or replaced after construction; while it
    // is empty, clicks do nothing.
    auto run = [this](const QString& line) {
        if (onCommand)
            onCommand(line);
    };

    // Made in the order Tab visits them: the values, the controls top to bottom, Close.
    auto* caption = new QLabel(QStringLiteral("Reported by the switcher:"), w);
    auto* table = new QTableWidget(0, 2, w);
    m_p->table = table;
    caption->setBuddy(table);
    table->setObjectName(QStringLiteral("values"));
    table->setAccessibleName(QStringLiteral("Values the switcher reported"));
    table->setHorizontalHeaderLabels({QStringLiteral("Value"), QStringLiteral("Now")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setTabKeyNavigation(false); // Tab leaves the list; the arrows move in it
    table->horizontalHeader()->setStretchLastSection(true);
    // One line a value, all of them in view at the window's first size.
    table->setWordWrap(false);
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 8);
    table->setMinimumWidth(460);

    auto* controls = new QVBoxLayout;
    for (const SGroup& g : kGroups) {
        auto* box = new QGroupBox(QString::fromLatin1(g.title), w);
        auto* row = new QHBoxLayout(box);
        for (const SButton& b : g.buttons) {
            auto* button = new QPushButton(QString::fromLatin1(b.text), box);
            const QString line = QString::fromLatin1(b.line);
            button->setObjectName(line);
            button->setAccessibleName(QString::fromLatin1(b.name));
            button->setToolTip(QString::fromLatin1(b.name));
            button->setAutoDefault(false);
            if (b.icon)
                button->setIcon(QIcon(QStringLiteral(":/icons/%1.svg").arg(b.icon)));
            // The line is captured by value because the loop's string is gone by the time of a
            // click. With w as the context, the connection ends with the window.
            QObject::connect(button, &QPushButton::clicked, w, [run, line] { run(line); });
            row->addWidget(button);
        }
        row->addStretch(1);
        controls->addWidget(box);
    }
    auto* picture = new QGroupBox(QStringLiteral("Picture"), w);
    auto* grid = new QGridLayout(picture);
    for (std::size_t i = 0; i < kPictures.size(); ++i) {
        const SPicture& p = kPictures[i];
        const QString word = QString::fromLatin1(p.word);
        const QString name = QString::fromLatin1(p.caption);
        auto* label = new QLabel(name, picture);
        auto* spin = new QSpinBox(picture);
        m_p->spins[i] = spin;
        spin->setObjectName(word);
        // The box also clamps what SetPicture gives it: a sharpness of 12 would show as 8.
        spin->setRange(0, p.nMax);
        spin->setAccessibleName(QStringLiteral("%1, 0 to %2").arg(name).arg(p.nMax));
        label->setBuddy(spin);
        auto* set = new QPushButton(QStringLiteral("Set"), picture);
        // The prefix keeps the button's name apart from its spin box's: "set contrast" beside
        // "contrast".
        set->setObjectName(QStringLiteral("set ") + word);
        set->setAccessibleName(QStringLiteral("Set ") + name.toLower());
        set->setAutoDefault(false);
        // The value is read at the click, not when connected: a contrast box at 40 sends "contrast
        // 40".
        QObject::connect(set, &QPushButton::clicked, w, [run, word, spin] {
            run(QStringLiteral("%1 %2").arg(word).arg(spin->value()));
        });
        // Enter in the box is its Set.
        if (auto* edit = spin->findChild<QLineEdit*>())
            QObject::connect(edit, &QLineEdit::returnPressed, set, &QPushButton::click);
        const int r = static_cast<int>(i);
        grid->addWidget(label, r, 0);
        grid->addWidget(spin, r, 1);
        grid->addWidget(set, r, 2);
    }
    // The empty fourth column takes the spare width, so label, box and button stay together.
    grid->setColumnStretch(3, 1);
    controls->addWidget(picture);
    controls->addStretch(1);

    m_p->status = new QLabel(w);
    m_p->status->setObjectName(QStringLiteral("status"));
    m_p->status->setAccessibleName(QStringLiteral("Last command"));
    m_p->status->setWordWrap(true);
    m_p->status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* close = new QPushButton(QStringLiteral("Close"), w);
    close->setObjectName(QStringLiteral("close"));
    close->setAutoDefault(false);
    QObject::connect(close, &QPushButton::clicked, w, &QWidget::close);
    // A plain QWidget does not close on Escape as a QDialog does, hence the shortcut.
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), w);
    esc->setContext(Qt::WindowShortcut);
    QObject::connect(esc, &QShortcut::activated, w, &QWidget::close);

    auto* values = new QVBoxLayout;
    values->addWidget(caption);
    values->addWidget(table);
    auto* top = new QHBoxLayout;
    top->addLayout(values, 1);
    top->addLayout(controls);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_p->status, 1);
    bottom->addWidget(close, 0, Qt::AlignBottom);
    auto* layout = new QVBoxLayout(w);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);
    w->resize(880, 580);
    // Has to come after the table is made: it restyles the item views it finds in the window at
    // this moment.
    ShowFocusPlainly(w);
}

// The callback is cleared first because deleting a visible window can hide it, and the filter
// would then call into the owner. If the parent has already deleted the window, the pointer is
// null and the delete does nothing.
CSwitcherWindow::~CSwitcherWindow() {
    onShown = nullptr; // its owner is going
    delete m_p->window.data();
}

void CSwitcherWindow::Show() {
    ShowBeside(m_p->window, m_p->owner.Window(), m_p->bPlaced);
}

bool CSwitcherWindow::IsVisible() const {
    return m_p->window && m_p->window->isVisible();
}

// Rows are rebuilt only when the number of keys or their order changes; otherwise just the texts
// are updated, which keeps the selection and the scroll position. Keys a, b followed by b, a count
// as a change. Each row gets both its items here, so the other methods can use them without a null
// check.
void CSwitcherWindow::SetRows(const std::vector<SRow>& rows) {
    QTableWidget* t = m_p->table;
    bool bSame = t->rowCount() == static_cast<int>(rows.size());
    for (int r = 0; bSame && r < t->rowCount(); ++r)
        bSame = t->item(r, 0)->data(Qt::UserRole).toString() == rows[static_cast<size_t>(r)].key;
    if (!bSame) {
        // Going through zero deletes the old items and the selection with them, so no row stays
        // selected under a different key.
        t->setRowCount(0);
        t->setRowCount(static_cast<int>(rows.size()));
        for (int r = 0; r < t->rowCount(); ++r) {
            auto* c = new QTableWidgetItem(rows[static_cast<size_t>(r)].caption);
            c->setData(Qt::UserRole, rows[static_cast<size_t>(r)].key);
            c->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            t->setItem(r, 0, c);
            auto* v = new QTableWidgetItem;
            v->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            t->setItem(r, 1, v);
        }
    }
    for (int r = 0; r < t->rowCount(); ++r) {
        const SRow& row = rows[static_cast<size_t>(r)];
        t->item(r, 0)->setText(row.caption);
        if (t->item(r, 1)->text() != row.text)
            t->item(r, 1)->setText(row.text);
    }
    // The caption column is measured only after a rebuild, so a width the user dragged survives
    // new values.
    if (!bSame)
        t->resizeColumnToContents(0);
}

// An unknown key gives an empty string, just as a row with no text does.
QString CSwitcherWindow::Text(const QString& key) const {
    const QTableWidget* t = m_p->table;
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->item(r, 0)->data(Qt::UserRole).toString() == key)
            return t->item(r, 1)->text();
    return {};
}

// A box with the focus is left alone, so a report cannot overwrite a number being typed. Setting
// the value sends no command, since only Set and Enter are connected to one. A word not in
// kPictures changes nothing.
void CSwitcherWindow::SetPicture(const QString& word, int value) {
    for (std::size_t i = 0; i < kPictures.size(); ++i) {
        QSpinBox* spin = m_p->spins[i];
        if (word == QLatin1String(kPictures[i].word) && !spin->hasFocus())
            spin->setValue(value);
    }
}

void CSwitcherWindow::SetStatus(const QString& text) {
    m_p->status->setText(text);
}

QString CSwitcherWindow::Status() const {
    return m_p->status->text();
}

// Null once the window has been deleted along with its parent.
QWidget* CSwitcherWindow::Widget() const {
    return m_p->window;
}
