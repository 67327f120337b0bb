/*
 * Builds the presets window and turns its clicks into onAction calls. The owner fills the list
 * with SetRows, and each row keeps the bare preset name as item data, which Selected and Select go
 * by. A change of selection runs Follow, which enables or disables the buttons that need a preset.
 * An action itself changes nothing here: the owner does the work and then calls SetRows or
 * SetStatus.
 */
#include "platform/PresetsWindow.h"

#include "platform/Dialog.h"
#include "platform/DialogImpl.h"
#include "platform/TrafficWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include <array>

struct CPresetsWindow::SImpl {
    CDialog& owner;
    // The window is a child of the owner's window and may be deleted with it; the QPointer then
    // turns null.
    QPointer<QWidget> window;
    QListWidget* list = nullptr;
    QLabel* status = nullptr;
    // Indexed by the value of EAction.
    std::array<QPushButton*, 6> buttons{};
    bool bPlaced = false;

    explicit SImpl(CDialog& o) : owner(o) {}
    QPushButton* Button(EAction a) const { return buttons[static_cast<std::size_t>(a)]; }
    // What needs a preset is enabled only while one is selected.
    void Follow() {
        // A list can have a current item that is not selected, so both are tested.
        const bool bOne = list->currentItem() != nullptr && list->currentItem()->isSelected();
        for (EAction a : {EAction::Recall, EAction::Delete, EAction::Rename})
            Button(a)->setEnabled(bOne);
    }
};

CPresetsWindow::CPresetsWindow(CDialog& owner) : m_p(std::make_unique<SImpl>(owner)) {
    auto* w = new QWidget(owner.Window(), Qt::Window);
    m_p->window = w;
    w->setWindowTitle(QStringLiteral("Presets"));
    w->setObjectName(QStringLiteral("presets"));
    m_p->list = new QListWidget(w);
    m_p->list->setAccessibleName(QStringLiteral("Presets, Ctrl+1 to Ctrl+9 recall the first nine"));
    m_p->status = new QLabel(w);
    m_p->status->setWordWrap(true);
    m_p->status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The order must match EAction, because the index is cast to the action below; a text moved
    // here alone would put the wrong action behind its button.
    const std::array<const char*, 6> texts = {"Save current...", "Recall",    "Delete",
                                              "Rename",          "Export...", "Import..."};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto* b = new QPushButton(QString::fromLatin1(texts[i]), w);
        m_p->buttons[i] = b;
        // onAction is read at the click, so the owner may set it after construction. With w as the
        // context the connection ends with the window.
        QObject::connect(b, &QPushButton::clicked, w, [this, i] {
            if (onAction)
                onAction(static_cast<EAction>(i));
        });
    }
    auto* close = new QPushButton(QStringLiteral("Close"), w);
    QObject::connect(close, &QPushButton::clicked, w, &QWidget::close);
    QObject::connect(m_p->list, &QListWidget::itemSelectionChanged, w, [this] { m_p->Follow(); });
    // Activating a row, such as by Enter or a double click, recalls it like the button.
    QObject::connect(m_p->list, &QListWidget::itemActivated, w, [this] {
        if (onAction)
            onAction(EAction::Recall);
    });

    auto* top = new QHBoxLayout;
    for (EAction a : {EAction::Save, EAction::Recall, EAction::Delete, EAction::Rename})
        top->addWidget(m_p->Button(a));
    top->addStretch(1);
    auto* bottom = new QHBoxLayout;
    for (EAction a : {EAction::Export, EAction::Import})
        bottom->addWidget(m_p->Button(a));
    bottom->addStretch(1);
    bottom->addWidget(close);
    auto* layout = new QVBoxLayout(w);
    layout->addLayout(top);
    layout->addWidget(m_p->list);
    layout->addWidget(m_p->status);
    layout->addLayout(bottom);
    w->resize(520, 360);
    ShowFocusPlainly(w);
    // No selection signal has come yet, so the buttons are set to the empty list by hand.
    m_p->Follow();
}

CPresetsWindow::~CPresetsWindow() {
    // Deleted while m_p still stands, as the handlers reach through it. If the owner's window took
    // this one along, the pointer is null and the delete does nothing.
    delete m_p->window.data();
}

void CPresetsWindow::Show() {
    ShowBeside(m_p->window, m_p->owner.Window(), m_p->bPlaced);
}

bool CPresetsWindow::IsVisible() const {
    return m_p->window && m_p->window->isVisible();
}

void CPresetsWindow::SetRows(const std::vector<SRow>& rows) {
    // Read before clear, which drops the items and the selection with them.
    const QString selected = Selected();
    m_p->list->clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The first row reads "Ctrl+1   name (in force) — values" when in force; the tenth and
        // later rows have no key in front.
        const SRow& r = rows[i];
        // What matters first: its key, its name and whether it is in force; then its values.
        QString text = i < 9 ? QStringLiteral("Ctrl+%1   ").arg(i + 1) : QString();
        text += r.name;
        if (r.bInForce)
            text += QStringLiteral(" (in force)");
        text += QStringLiteral(" \u2014 ") + r.values;
        auto* item = new QListWidgetItem(text, m_p->list);
        // The text carries key, mark and values, so the name is kept apart for looking the row up
        // again.
        item->setData(Qt::UserRole, r.name);
        item->setToolTip(r.values);
        QFont f = item->font();
        f.setBold(r.bInForce);
        item->setFont(f);
    }
    Select(selected);
}

QString CPresetsWindow::Selected() const {
    const QListWidgetItem* item = m_p->list->currentItem();
    return item && item->isSelected() ? item->data(Qt::UserRole).toString() : QString();
}

// Takes the first row with this name. A name not found, such as that of a preset just deleted,
// leaves nothing selected.
void CPresetsWindow::Select(const QString& name) {
    for (int i = 0; i < m_p->list->count(); ++i) {
        if (m_p->list->item(i)->data(Qt::UserRole).toString() == name) {
            m_p->list->setCurrentRow(i);
            return;
        }
    }
    m_p->list->setCurrentRow(-1);
    // Setting -1 when no row was current emits no signal, so the buttons are updated directly.
    m_p->Follow();
}

void CPresetsWindow::SetStatus(const QString& text) {
    m_p->status->setText(text);
}

QString CPresetsWindow::Status() const {
    return m_p->status->text();
}

void CPresetsWindow::Press(EAction action) {
    // click does nothing on a disabled button, so Recall, Delete and Rename have no effect here
    // without a selection.
    m_p->Button(action)->click();
}

QWidget* CPresetsWindow::Widget() const {
    return m_p->window;
}

void AddWindowShortcut(QWidget* window, const QString& key, std::function<void()> run) {
    if (!window)
        return;
    auto* shortcut = new QShortcut(QKeySequence(key), window);
    // The key works whichever child has the focus, as long as the window is active.
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, window, std::move(run));
}
