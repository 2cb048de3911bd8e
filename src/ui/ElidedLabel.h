#pragma once

#include <QFrame>

namespace ui {

// One line of plain text, elided where it does not fit (never cut off, never read as markup).
// The full text is its tooltip when elided.
class ElidedLabel : public QFrame
{
    Q_OBJECT

public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    // The text as painted at the current width.
    QString shownText() const;
    // Where the line sits across the label's width; left unless set.
    void setAlignment(Qt::Alignment alignment);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    Qt::TextElideMode m_mode;
    Qt::Alignment m_alignment = Qt::AlignLeft;
};

} // namespace ui
