/*
 * Keeps a mouse-transparent widget stretched over a scroll area's viewport and paints a rounded
 * frame on it while isLit holds. Event filters on the view and the viewport call follow() on
 * focus, geometry and show events, which updates the ring's place, stacking and visibility
 * together.
 */
#include "FocusRing.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>

namespace ui {

FocusRing::FocusRing(QAbstractScrollArea *view) : QWidget(view), m_view(view), m_viewport(view->viewport())
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // A sibling above the viewport, not its child: the viewport scrolls its children along.
    view->installEventFilter(this);
    m_viewport->installEventFilter(this);
    follow();
}

bool FocusRing::isLit() const
{
    // Qt sets this attribute on the top-level window when focus is moved by keyboard, hence
    // window().
    return m_view->hasFocus() && m_view->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
        follow();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRing::follow()
{
    // The pointer clears itself when the viewport is destroyed, and events can still arrive after
    // that.
    if (!m_viewport)
        return;
    setGeometry(m_viewport->geometry());
    raise();
    setVisible(isLit());
    update();
}

void FocusRing::paintEvent(QPaintEvent *)
{
    if (!isLit())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    // The 2 px pen is centred on its path, so an inset of 1 keeps the whole stroke inside the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
}

} // namespace ui
