#pragma once

#include <QMouseEvent>

namespace ui {

// Whether a view received the first press of a double click. Qt delivers the double click to
// whatever lies under the pointer at the second press, which may have appeared there after the
// first click (a storage card's click opens its storage, a row takes the card's place): a view
// acts on a double click only when the first press was its own, and one that began elsewhere is
// no click here at all, neither its press nor the release that ends it (the row under the pointer
// is not selected). No timing is involved.
class DoubleClickGate
{
public:
    // Every press the view receives; a double click's own second press (when a platform delivers
    // one) is not a first press.
    void pressed(const QMouseEvent &event)
    {
        if (!event.flags().testFlag(Qt::MouseEventCreatedDoubleClick))
            m_leftPressed = event.button() == Qt::LeftButton;
        m_refused = false;
    }
    // The view was hidden: a later double click began elsewhere.
    void forget()
    {
        m_leftPressed = false;
        m_refused = false;
    }
    // At the double click: whether it may act. A second double click needs a new first press.
    // One refused leaves the view as it was.
    bool admits()
    {
        const bool admitted = m_leftPressed;
        m_leftPressed = false;
        m_refused = !admitted;
        return admitted;
    }
    // At a move or release: whether it belongs to a refused double click, which the view
    // ignores to its release.
    bool refuses(const QMouseEvent &event)
    {
        if (!m_refused)
            return false;
        if (event.type() == QEvent::MouseButtonRelease && event.button() == Qt::LeftButton)
            m_refused = false;
        return true;
    }

private:
    bool m_leftPressed = false;
    bool m_refused = false;
};

} // namespace ui
