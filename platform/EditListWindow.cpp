/*
 * Builds a top-level window around a list widget and turns clicks into the caller's callbacks,
 * passing the current row's index. A callback's changes show up only when the caller fills the
 * list again with SetRows. Whenever the current row changes, Change and Remove are enabled or
 * disabled to match.
 */
#include "platform/EditListWindow.h"

#include "platform/Dialog.h"
#include "platform/DialogImpl.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

CEditListWindow::CEditListWindow(CDialog& owner, const QString& title, const QString& label,
                                 SActions actions) {
    // Qt::Window gives it a frame of its own although it has a parent, which still deletes it.
    m_w = new QWidget(owner.Window(), Qt::Window);
    m_w->setWindowTitle(title);
    auto* layout = new QVBoxLayout(m_w.data());
    auto* text = new QLabel(label, m_w.data());
    text->setWordWrap(true);
    layout->addWidget(text);
    m_list = new QListWidget(m_w.data());
    layout->addWidget(m_list);
    auto* buttons = new QHBoxLayout;
    auto button = [&](const QString& caption, const char* name) {
        auto* b = new QPushButton(caption, m_w.data());
        b->setObjectName(QLatin1String(name));
        buttons->addWidget(b);
        return b;
    };
    QPushButton* add = button(QStringLiteral("Add..."), "add");
    QPushButton* change = button(QStringLiteral("Change..."), "change");
    QPushButton* remove = button(QStringLiteral("Remove"), "remove");
    buttons->addStretch();
    QPushButton* close = button(QStringLiteral("Close"), "close");
    layout->addLayout(buttons);
    // Each action runs after the click's own handling, so that it may change the rows.
    QObject::connect(add, &QPushButton::clicked, m_w.data(), [a = actions.add] {
        if (a)
            a();
    });
    QObject::connect(change, &QPushButton::clicked, m_w.data(), [this, a = actions.change] {
        // Without a callback or a current row (-1) the click does nothing; with the third row
        // current the callback gets 2.
        if (a && Selected() >= 0)
            a(Selected());
    });
    QObject::connect(m_list, &QListWidget::itemDoubleClicked, m_w.data(),
                     [this, a = actions.change] {
                         if (a && Selected() >= 0)
                             a(Selected());
                     });
    QObject::connect(remove, &QPushButton::clicked, m_w.data(), [this, a = actions.remove] {
        if (a && Selected() >= 0)
            a(Selected());
    });
    // Only hides: rows and selection are still there at the next Show().
    QObject::connect(close, &QPushButton::clicked, m_w.data(), &QWidget::hide);
    auto follow = [this, change, remove] {
        change->setEnabled(Selected() >= 0);
        remove->setEnabled(Selected() >= 0);
    };
    QObject::connect(m_list, &QListWidget::currentRowChanged, m_w.data(), follow);
    // The list is still empty, so Selected() is -1 and both buttons start disabled.
    follow();
    m_w->resize(560, 260);
    ShowFocusPlainly(m_w);
}

CEditListWindow::~CEditListWindow() {
    // Null if the owner's window has already deleted the widget; deleting null does nothing.
    delete m_w.data();
}

void CEditListWindow::SetRows(const QStringList& rows, const QStringList& tips, int nSelect) {
    m_list->clear();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        auto* item = new QListWidgetItem(rows[i], m_list);
        // Tips may be fewer than rows: with three rows and one tip, rows 1 and 2 get none.
        if (i < tips.size() && !tips[i].isEmpty())
            item->setToolTip(tips[i]);
    }
    // Comes last, since a row must exist before it can be current.
    m_list->setCurrentRow(nSelect);
}

void CEditListWindow::Show() {
    m_w->show();
    // show() alone does not bring forward a window that is already visible.
    m_w->raise();
    m_w->activateWindow();
}

QWidget* CEditListWindow::Widget() const {
    return m_w.data();
}

int CEditListWindow::RowCount() const {
    return m_list->count();
}

QString CEditListWindow::Row(int n) const {
    const QListWidgetItem* item = m_list->item(n);
    return item ? item->text() : QString();
}

int CEditListWindow::Selected() const {
    return m_list->currentRow();
}

void CEditListWindow::Select(int n) {
    m_list->setCurrentRow(n);
}
