/*
 * Shows the displayed items as one section of tiles, each a picture above a name, by filling in
 * the hooks of TileGrid. The metrics give the tile sizes, the section count gives the number of
 * tiles, and paintTile draws a single tile from its item and optional thumbnail. A change of the
 * displayed items triggers a new layout.
 */
#include "IconGrid.h"

#include "Icons.h"
#include "Texts.h"
#include "model/AppModel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace ui {

QStringList tileNameLines(const QString &name, const QFontMetricsF &metrics, qreal width)
{
    if (metrics.horizontalAdvance(name) <= width)
        return {name};
    // The longest start that fits on the first line, broken after a blank, dash or underscore
    // when there is one in its second half.
    int low = 1, high = int(name.size());
    // A binary search over the number of characters. Rounding the middle up is what ends it: with
    // low 4 and high 5, a middle of 4 that fits would leave low unchanged forever. Low starts at
    // 1, so the first line gets a character even when none fits.
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (metrics.horizontalAdvance(name.left(middle)) <= width)
            low = middle;
        else
            high = middle - 1;
    }
    int cut = low;
    // If 16 characters of "holiday-photos-2024.jpeg" fit, i runs from 15 down to 9 and finds the
    // dash at 14. The lines become "holiday-photos-" and "2024.jpeg".
    for (int i = cut - 1; i > cut / 2; --i) {
        const QChar c = name[i];
        if (c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('_')) {
            cut = i + 1;
            break;
        }
    }
    return {name.left(cut), metrics.elidedText(name.mid(cut), Qt::ElideMiddle, width)};
}

IconGrid::IconGrid(model::AppModel &model, QWidget *parent) : TileGrid(model, parent)
{
    setFont(styledFont(TextStyle::callout, font()));
    connect(&m_model, &model::AppModel::displayedItemsChanged, this, &IconGrid::relayout);
    // Done in this constructor because the overrides below are not yet in effect while the base
    // class is being constructed.
    relayout();
}

TileMetrics IconGrid::metrics() const
{
    TileMetrics metrics;
    metrics.minColumn = 118;
    metrics.maxColumn = 150;
    metrics.columnSpacing = 6;
    metrics.rowSpacing = 6;
    metrics.paddingLeft = metrics.paddingRight = metrics.paddingTop = metrics.paddingBottom = 12;
    metrics.tileHeight = 150;
    return metrics;
}

QList<int> IconGrid::sectionCounts() const
{
    return {int(m_model.displayedCount())};
}

const device::RemoteItem &IconGrid::itemAt(TileIndex index) const
{
    // There is a single section, so the item number alone is the position in the list.
    return m_model.displayedItems().at(index.item);
}

void IconGrid::paintTile(QPainter &painter, const QRectF &rect, const device::RemoteItem &item, bool selected,
                         const std::optional<QImage> &thumbnail)
{
    const QColor accent = palette().color(QPalette::Highlight);
    QPainterPath outline;
    // The half pixel puts the 1 px outline on pixel centres, inside the tile.
    outline.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (selected) {
        QColor fill = accent;
        fill.setAlphaF(0.2);
        painter.fillPath(outline, fill);
        QColor stroke = accent;
        stroke.setAlphaF(0.55);
        painter.setPen(QPen(stroke, 1));
        painter.drawPath(outline);
    }

    const QRectF content = rect.adjusted(6, 6, -6, -6);
    // Of the tile's 150 px, the inset, the picture and the gap below it use 6 + 96 + 6 = 108,
    // which leaves 36 above the lower inset for the name.
    const QRectF picture(content.center().x() - 48, content.top(), 96, 96);
    if (thumbnail && !thumbnail->isNull()) {
        QSizeF size = thumbnail->size();
        size.scale(picture.size(), Qt::KeepAspectRatio);
        // Centres the scaled image in the square. A 400 by 300 thumbnail becomes 96 by 72 and
        // starts 12 px below the square's top.
        const QRectF target(picture.right() - (picture.width() + size.width()) / 2,
                            picture.bottom() - (picture.height() + size.height()) / 2, size.width(),
                            size.height());
        QPainterPath clip;
        clip.addRoundedRect(target, 4, 4);
        // Painted before the image and 1 px lower, so only a faint rim shows beneath it as a
        // shadow.
        painter.fillPath(clip.translated(0, 1), QColor(0, 0, 0, int(255 * 0.18)));
        painter.save();
        painter.setClipPath(clip);
        painter.drawImage(target, *thumbnail);
        // Takes the clip off again; otherwise the name below would be cut away.
        painter.restore();
        if (item.type.name().startsWith(QLatin1String("video/"))) {
            const qreal side = QFontMetricsF(styledFont(TextStyle::title3, font())).height();
            paintPlayBadge(painter,
                           QRectF(target.right() - 4 - side, target.bottom() - 4 - side, side, side));
        }
    } else {
        // Without a usable thumbnail the type icon is drawn at 80 by 80, 8 px in from each side.
        fileIcon(item).paint(&painter, picture.adjusted(8, 8, -8, -8).toAlignedRect());
    }

    const QFontMetricsF metrics(font());
    const QStringList lines = tileNameLines(item.name, metrics, content.width());
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::Text));
    qreal y = picture.bottom() + 6;
    for (const QString &line : lines) {
        painter.drawText(QRectF(content.left(), y, content.width(), metrics.height()),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, line);
        y += metrics.lineSpacing();
    }
}

void IconGrid::backgroundClicked()
{
    m_model.setSelection({});
}

} // namespace ui
