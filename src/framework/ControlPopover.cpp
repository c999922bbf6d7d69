/*
 * A frameless tool window hosts one content widget and places itself beside a view. While shown,
 * it installs an application-wide event filter. It hides on Escape or on a press elsewhere in its
 * owner's top-level window. showEvent and hideEvent pair the install with the removal of that
 * filter and emit visibilityChanged. Presses in other windows, in the popover, in its anchor view
 * or on the toggle button leave it open.
 */
#include "framework/ControlPopover.h"

#include "utility/ui/ScreenPlacement.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace koru::framework {

// As a child of owner, it is deleted with the owner.
ControlPopover::ControlPopover(QWidget* owner)
    : QFrame(owner, Qt::Tool | Qt::FramelessWindowHint), m_owner(owner) {
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
}

ControlPopover::~ControlPopover() {
    // The filter is also removed here, so a popover destroyed without a hideEvent leaves none
    // behind. instance() is checked because the application may already be gone.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

void ControlPopover::setContentWidget(QWidget* content) {
    if (content == m_content)
        return;
    // The old content is only hidden, not deleted; it stays a child of the popover.
    if (m_content)
        m_content->hide();
    m_content = content;
    if (!content)
        return;
    // addWidget reparents the content to the popover, which then owns it.
    layout()->addWidget(content);
    content->show();
}

void ControlPopover::showRelativeToView(QWidget* view) {
    m_anchor = view;
    // adjustSize runs first so that the height() and size() used for placement match the current
    // content.
    adjustSize();
    if (view) {
        const QPoint right = view->mapToGlobal(QPoint(view->width(), view->height() / 2));
        QRect frame(QPoint(right.x(), right.y() - height() / 2), size());
        // Near the screen's right edge it opens to the left of the view instead; either way
        // every control stays within the screen the view is on.
        const QRect beside = placedWithinScreen(frame, right);
        // If fitting the frame on screen pushed it left, it would overlap the view, so it flips to
        // end one pixel left of the view. For example, with a view spanning global x 1800 to 2000,
        // a width of 300 and a screen ending at 2200, the frame moves to x 1500.
        if (beside.x() < frame.x())
            frame.moveRight(view->mapToGlobal(QPoint(0, 0)).x() - 1);
        // Placed again so the flipped frame also stays within the screen vertically.
        move(placedWithinScreen(frame, right).topLeft());
    }
    show();
    raise();
}

bool ControlPopover::pressClosesPopover(QObject* watched) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    // Presses in other top-level windows never close it; a deleted owner also closes nothing.
    if (!widget || !m_owner || widget->window() != m_owner->window())
        return false;
    if (widget == this || isAncestorOf(widget))
        return false;
    // Either pointer may be null once its widget is gone, so each is checked first.
    for (const QWidget* exempt : {m_anchor.data(), m_toggleButton.data()}) {
        if (exempt && (widget == exempt || exempt->isAncestorOf(widget)))
            return false;
    }
    return true;
}

bool ControlPopover::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && pressClosesPopover(watched))
        hide();
    // The press is never consumed; it still reaches the widget it was aimed at.
    return QFrame::eventFilter(watched, event);
}

void ControlPopover::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // The filter exists only while the popover is shown; hideEvent removes it.
    qApp->installEventFilter(this);
    emit visibilityChanged(true);
}

void ControlPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    qApp->removeEventFilter(this);
    emit visibilityChanged(false);
}

void ControlPopover::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QFrame::keyPressEvent(event);
}

} // namespace koru::framework
