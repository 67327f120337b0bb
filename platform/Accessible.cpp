// What assistive technology sees of the dialog's controls and what its actions do.
#include "platform/Dialog.h"

#include "platform/DialogImpl.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

void CWndRef::SetAccessibleName(const QString& name) const {
    if (QWidget* w = Widget())
        w->setAccessibleName(name);
}

void CWndRef::SetAccessibleLabel(int nLabelId) const {
    QWidget* w = Widget();
    auto* label = m_pDlg ? qobject_cast<QLabel*>(m_pDlg->ControlWidget(nLabelId)) : nullptr;
    if (!w || !label)
        return;
    // The buddy gives the "labelled by" relation; the name is what a screen reader speaks.
    label->setBuddy(w);
    w->setAccessibleName(label->text());
}

void CWndRef::SetToolTip(const QString& tip) const {
    if (QWidget* w = Widget())
        w->setToolTip(tip);
}

namespace {

const char* const kDialogWindowMark = "dialogButtonAccessibility";

// The template places some controls beyond the client area, where no operator can see them; they
// still exist and work, but assistive technology must not present them as on screen, nor any of
// their parts (a pane's scroll bars), nor offer to put the focus where nobody would see it.
bool IsOutside(const QWidget* w) {
    const QWidget* window = w->window();
    if (window == w)
        return false;
    return !window->rect().intersects(QRect(w->mapTo(window, QPoint(0, 0)), w->size()));
}

void MarkIfOutside(QAccessible::State& s, const QWidget* w) {
    if (IsOutside(w)) {
        s.invisible = true;
        s.offscreen = true;
        s.focusable = false;
        s.focused = false;
    }
}

QStringList WithoutFocusIfOutside(QStringList names, const QWidget* w) {
    if (w && IsOutside(w))
        names.removeAll(QAccessibleActionInterface::setFocusAction());
    return names;
}

// A dialog's button for assistive technology. Its "Press" and "Toggle" are a click, as the
// default action of the dialog framework's buttons is: the check state turns as a click turns it
// and the handler runs, at once. Qt's own would toggle without a click (the handler never runs,
// so the state shown and the switcher's part ways) or click 100 ms later.
class CAccessibleButton : public QAccessibleWidget {
public:
    explicit CAccessibleButton(QAbstractButton* b) : QAccessibleWidget(b) {}

    QAccessible::Role role() const override {
        if (qobject_cast<QRadioButton*>(button()))
            return QAccessible::RadioButton;
        return button()->isCheckable() ? QAccessible::CheckBox : QAccessible::Button;
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        const QAbstractButton* b = button();
        s.checkable = b->isCheckable();
        s.checked = b->isChecked();
        s.pressed = b->isDown();
        if (auto* pb = qobject_cast<const QPushButton*>(b))
            s.defaultButton = pb->isDefault();
        MarkIfOutside(s, b);
        return s;
    }

    QString text(QAccessible::Text t) const override {
        // The templates' captions carry no mnemonics.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty() &&
            !button()->text().isEmpty())
            return button()->text();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled())
            names << (button()->isCheckable() ? toggleAction() : pressAction());
        return WithoutFocusIfOutside(names + QAccessibleWidget::actionNames(), widget());
    }

    void doAction(const QString& name) override {
        if (name == pressAction() || name == toggleAction()) {
            if (widget()->isEnabled())
                button()->click();
            return;
        }
        if (name == setFocusAction() && IsOutside(widget()))
            return;
        QAccessibleWidget::doAction(name);
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// Any other control of a dialog: Qt's own interface for it (a slider's value, an edit's text),
// with the state saying when the control lies outside the client area. Qt's interface classes
// are private, so this one hands every question on to an instance of Qt's, which it owns.
class CDialogControl : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    explicit CDialogControl(QAccessibleInterface* qt) : m_qt(qt) {}
    ~CDialogControl() override {
        // Qt's cache holds it too; removing it from there deletes it.
        if (const QAccessible::Id id = QAccessible::uniqueId(m_qt))
            QAccessible::deleteAccessibleInterface(id);
    }

    bool isValid() const override { return m_qt->isValid(); }
    QObject* object() const override { return m_qt->object(); }
    QWindow* window() const override { return m_qt->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override {
        return m_qt->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return m_qt->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return m_qt->childAt(x, y); }
    QAccessibleInterface* parent() const override { return m_qt->parent(); }
    QAccessibleInterface* child(int index) const override { return m_qt->child(index); }
    int childCount() const override { return m_qt->childCount(); }
    int indexOfChild(const QAccessibleInterface* c) const override { return m_qt->indexOfChild(c); }
    QString text(QAccessible::Text t) const override {
        // Qt names a list by the entry shown on Linux; a screen reader would then say "1080p"
        // where the operator needs "Resolution". The entry stays the value.
        if (t == QAccessible::Name)
            if (auto* list = qobject_cast<const QComboBox*>(m_qt->object()))
                if (!list->accessibleName().isEmpty())
                    return list->accessibleName();
        return m_qt->text(t);
    }
    void setText(QAccessible::Text t, const QString& text) override { m_qt->setText(t, text); }
    QRect rect() const override { return m_qt->rect(); }
    QAccessible::Role role() const override { return m_qt->role(); }
    QAccessible::State state() const override {
        QAccessible::State s = m_qt->state();
        if (auto* w = qobject_cast<const QWidget*>(m_qt->object()))
            MarkIfOutside(s, w);
        return s;
    }
    QColor foregroundColor() const override { return m_qt->foregroundColor(); }
    QColor backgroundColor() const override { return m_qt->backgroundColor(); }
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ActionInterface)
            return m_qt->actionInterface() ? static_cast<QAccessibleActionInterface*>(this)
                                           : nullptr;
        return m_qt->interface_cast(t);
    }
    // Qt's actions, less the focus of a control outside the client area.
    QStringList actionNames() const override {
        return WithoutFocusIfOutside(m_qt->actionInterface()->actionNames(),
                                     qobject_cast<const QWidget*>(m_qt->object()));
    }
    void doAction(const QString& name) override {
        if (actionNames().contains(name))
            m_qt->actionInterface()->doAction(name);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        return m_qt->actionInterface()->keyBindingsForAction(name);
    }
    QString localizedActionName(const QString& name) const override {
        return m_qt->actionInterface()->localizedActionName(name);
    }
    QString localizedActionDescription(const QString& name) const override {
        return m_qt->actionInterface()->localizedActionDescription(name);
    }
    void virtual_hook(int id, void* data) override { m_qt->virtual_hook(id, data); }

private:
    QAccessibleInterface* m_qt;
};

bool g_bAskingQt = false; // the factory is asking Qt for its own interface of a control

QAccessibleInterface* DialogControlFactory(const QString&, QObject* o) {
    auto* w = qobject_cast<QWidget*>(o);
    if (g_bAskingQt || !w)
        return nullptr;
    // The mark is asked for from the control's window: it is there before the control's
    // constructor reports its text, which may already ask for its interface.
    QWidget* window = w->window();
    if (!window->property(kDialogWindowMark).toBool())
        return nullptr;
    if (w == window)
        return new QAccessibleWidget(w, QAccessible::Dialog); // not a filler
    if (auto* b = qobject_cast<QAbstractButton*>(o); b && b->parentWidget() == window)
        return new CAccessibleButton(b);
    g_bAskingQt = true;
    QAccessibleInterface* qt = QAccessible::queryAccessibleInterface(o);
    g_bAskingQt = false;
    return qt ? new CDialogControl(qt) : nullptr;
}

} // namespace

void MarkForAccessibility(QWidget* window) {
    // After QApplication's own factory, so that this one is asked first.
    QAccessible::installFactory(DialogControlFactory);
    window->setProperty(kDialogWindowMark, true);
}
