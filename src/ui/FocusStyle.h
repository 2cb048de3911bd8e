#pragma once

#include <QProxyStyle>

class QStyleOptionSlider;

namespace ui {

// The application's style with a visible keyboard focus on every control: tool buttons (the
// toolbar's, the command bar's), which the desktop styles draw without one, get a ring in the
// highlight colour while the keyboard has put focus on them. Over Qt's Fusion style, a scroll
// bar's slider is drawn as the bar's one dark mark: Fusion draws it lighter than its track, nearly
// the colour of the content beside it, so that the track's visible end reads as the slider and
// the bar seems to run backwards.
class FocusStyle : public QProxyStyle
{
    Q_OBJECT

public:
    using QProxyStyle::QProxyStyle;

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;

private:
    void drawScrollBarSlider(const QStyleOptionSlider *bar, QPainter *painter, const QWidget *widget) const;
};

} // namespace ui
