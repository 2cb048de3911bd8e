#pragma once

#include <QMouseEvent>

namespace ui {

// Whether a view received the first press of a double click. Qt delivers the double click to
// whatever lies under the pointer at the second press, which may have appeared there after the
// first click (a storage card's click opens its storage, a row takes the card's place): a view
// acts on a double click only when the first press was its own. No timing is involved.
class DoubleClickGate
{
public:
    // Every press the view receives; a double click's own second press (when a platform delivers
    // one) is not a first press.
    void pressed(const QMouseEvent &event)
    {
        if (!event.flags().testFlag(Qt::MouseEventCreatedDoubleClick))
            m_leftPressed = event.button() == Qt::LeftButton;
    }
    // The view was hidden: a later double click began elsewhere.
    void forget() { m_leftPressed = false; }
    // At the double click: whether it may act. A second double click needs a new first press.
    bool admits()
    {
        const bool admitted = m_leftPressed;
        m_leftPressed = false;
        return admitted;
    }

private:
    bool m_leftPressed = false;
};

} // namespace ui
