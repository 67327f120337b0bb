// What assistive technology sees of the dialog's controls and what its actions do.
#include "platform/Dialog.h"

#include "platform/DialogImpl.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

void CWndRef::SetAccessibleName(const QString& name) const {
    if (QWidget* w = Widget())
        w->setAccessibleName(name);
}

namespace {

const char* const kDialogWindowMark = "dialogButtonAccessibility";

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
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override {
        if (name == pressAction() || name == toggleAction()) {
            if (widget()->isEnabled())
                button()->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* DialogButtonFactory(const QString&, QObject* o) {
    auto* b = qobject_cast<QAbstractButton*>(o);
    // The mark is asked for from the button's parent: it is there before the button's
    // constructor reports its text, which may already ask for its interface.
    if (!b || !b->parentWidget() || !b->parentWidget()->property(kDialogWindowMark).toBool())
        return nullptr;
    return new CAccessibleButton(b);
}

} // namespace

void MarkForButtonAccessibility(QWidget* window) {
    // After QApplication's own factory, so that this one is asked first.
    QAccessible::installFactory(DialogButtonFactory);
    window->setProperty(kDialogWindowMark, true);
}
