#pragma once

#include <QProxyStyle>

namespace ui {

// The application's style with a visible keyboard focus on every control: tool buttons (the
// toolbar's, the command bar's), which the desktop styles draw without one, get a ring in the
// highlight colour while the keyboard has put focus on them.
class FocusStyle : public QProxyStyle
{
    Q_OBJECT

public:
    using QProxyStyle::QProxyStyle;

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
};

} // namespace ui
