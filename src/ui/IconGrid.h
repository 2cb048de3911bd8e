#pragma once

#include "TileGrid.h"

namespace ui {

// The `icons` view: one tile per displayed item, with its thumbnail or its type icon and its
// name. A click on the background clears the selection; there is no background menu.
class IconGrid : public TileGrid
{
    Q_OBJECT

public:
    explicit IconGrid(model::AppModel &model, QWidget *parent = nullptr);

protected:
    TileMetrics metrics() const override;
    QList<int> sectionCounts() const override;
    const device::RemoteItem &itemAt(TileIndex index) const override;
    void paintTile(QPainter &painter, const QRectF &rect, const device::RemoteItem &item, bool selected,
                   const std::optional<QImage> &thumbnail) override;
    void backgroundClicked() override;
};

// The name of a tile on at most two lines, the rest elided in the middle.
QStringList tileNameLines(const QString &name, const QFontMetricsF &metrics, qreal width);

} // namespace ui
