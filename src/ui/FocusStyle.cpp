/*
 * Changes how scroll bars and focused tool buttons are painted and leaves other controls to the
 * wrapped style. A non-transient scroll bar over Fusion is painted in two passes: the base style
 * draws it without its slider, then drawScrollBarSlider adds one. A tool button is drawn normally
 * first, and its ring goes on top when both the focus and the keyboard state flags are set.
 */
#include "FocusStyle.h"

#include <QPainter>
#include <QStyleOption>
#include <algorithm>

namespace ui {

void FocusStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                                    QPainter *painter, const QWidget *widget) const
{
    if (control == CC_ScrollBar &&
        baseStyle()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0 &&
        !proxy()->styleHint(SH_ScrollBar_Transient, option, widget)) {
        if (const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option)) {
            QStyleOptionSlider rest = *bar;
            // Cleared in a copy, because the option is const. With the bit left in, the base
            // style's own slider would show around the smaller one painted afterwards.
            rest.subControls &= ~SC_ScrollBarSlider;
            QProxyStyle::drawComplexControl(control, &rest, painter, widget);
            if (bar->subControls & SC_ScrollBarSlider)
                drawScrollBarSlider(bar, painter, widget);
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control != CC_ToolButton || !(option->state & State_HasFocus) ||
        !(option->state & State_KeyboardFocusChange))
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(option->palette.color(QPalette::Highlight), 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), 4, 4);
    painter->restore();
}

void FocusStyle::drawScrollBarSlider(const QStyleOptionSlider *bar, QPainter *painter,
                                     const QWidget *widget) const
{
    // Asked through proxy(), so the slider is drawn where the outermost style places it.
    const QRect slider = proxy()->subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
    if (slider.isEmpty())
        return;
    // The track's colour mixed towards the text's: darker than the track in a light palette,
    // lighter in a dark one; darker still under the pointer and while dragged.
    const bool active = bar->activeSubControls & SC_ScrollBarSlider;
    qreal ink = 0.4;
    if (!(bar->state & State_Enabled))
        ink = 0.2;
    else if (active && (bar->state & State_Sunken))
        ink = 0.6;
    else if (active && (bar->state & State_MouseOver))
        ink = 0.5;
    const QColor track = bar->palette.color(QPalette::Button);
    const QColor text = bar->palette.color(QPalette::WindowText);
    // On a 0 to 255 scale, a track of 240 and text of 40 with ink 0.4 give 240 - 200 * 0.4 = 160.
    const QColor fill = QColor::fromRgbF(track.redF() + (text.redF() - track.redF()) * ink,
                                         track.greenF() + (text.greenF() - track.greenF()) * ink,
                                         track.blueF() + (text.blueF() - track.blueF()) * ink);
    const bool horizontal = bar->orientation == Qt::Horizontal;
    // Trims 2 px from each long side and 1 px from each end: a vertical slider of 14 by 40 leaves
    // a knob of 10 by 38.
    const QRectF knob = QRectF(slider).adjusted(horizontal ? 1 : 2, horizontal ? 2 : 1, horizontal ? -1 : -2,
                                                horizontal ? -2 : -1);
    // At most half the shorter side, so a knob 6 px wide gets a radius of 3 instead of 4.
    const qreal radius = std::min<qreal>(4, std::min(knob.width(), knob.height()) / 2);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(knob, radius, radius);
    painter->restore();
}

} // namespace ui
