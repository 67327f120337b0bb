#include "platform/Dialog.h"

#include <QWidget>

void CWndRef::SetAccessibleName(const QString& name) const {
    if (QWidget* w = Widget())
        w->setAccessibleName(name);
}
