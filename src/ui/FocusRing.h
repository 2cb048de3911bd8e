#pragma once

#include <QPointer>
#include <QWidget>

class QAbstractScrollArea;

namespace ui {

// A ring in the highlight colour around a list, table or grid while the keyboard has put focus
// on it, as the desktop's file managers draw it: their items show the selection, not focus, so
// without it a Tab onto the view shows nothing. It lies over the view's viewport and lets every
// event through.
class FocusRing : public QWidget
{
    Q_OBJECT

public:
    explicit FocusRing(QAbstractScrollArea *view);

    // Whether the ring is drawn now.
    bool isLit() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow();

    // Held as widgets: the view's own events reach the ring while it is destroyed.
    QWidget *m_view;
    QPointer<QWidget> m_viewport;
};

} // namespace ui
