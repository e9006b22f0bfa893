// Focus stepping for the dialogs.
#include "ui/focus_next_control.h"

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

bool FocusNextControl(QWidget* window)
{
    if (!window)
        return false;
    QPointer<QWidget> target(window);
    return QMetaObject::invokeMethod(
        window,
        [target] {
            if (!target)
                return;
            QWidget* current = target->focusWidget();
            if (!current || !target->isAncestorOf(current))
                current = target;
            // The focus chain is a ring, so stepping past the last tab stop wraps to the first.
            for (QWidget* next = current->nextInFocusChain(); next && next != current;
                 next = next->nextInFocusChain()) {
                if (next != target.data() && target->isAncestorOf(next)
                    && (next->focusPolicy() & Qt::TabFocus) && next->isEnabled()
                    && next->isVisibleTo(target)) {
                    next->setFocus(Qt::TabFocusReason);
                    return;
                }
            }
        },
        Qt::QueuedConnection);
}
