#pragma once

#include <QList>
#include <QRectF>
#include <optional>

namespace ui {

// Where the tiles of a grid go: adaptive columns (as many of at least `minColumn` as fit, none
// wider than `maxColumn`, tiles centred in their cells), sections that each start with a header
// row and continue with rows of tiles. A pure function of its inputs, so it is tested alone and
// every view question (what is visible, what lies under the pointer, where the pinned header
// stands) is answered by arithmetic and a binary search, never by walking the items.
struct TileMetrics
{
    qreal minColumn = 120;
    qreal maxColumn = 170;
    qreal columnSpacing = 3;
    qreal rowSpacing = 3;
    qreal paddingLeft = 12;
    qreal paddingRight = 12;
    qreal paddingTop = 0;
    qreal paddingBottom = 12;
    // 0: no headers. The header spans the content width.
    qreal headerHeight = 0;
    // A tile's height; 0 makes tiles square (as high as the column is wide).
    qreal tileHeight = 0;
};

struct TileIndex
{
    int section = 0;
    int item = 0;
    bool operator==(const TileIndex &) const = default;
};

class TileLayout
{
public:
    TileLayout() = default;
    TileLayout(const TileMetrics &metrics, qreal viewportWidth, const QList<int> &sectionCounts);

    int columns() const { return m_columns; }
    qreal columnWidth() const { return m_columnWidth; }
    qreal tileWidth() const { return m_tileWidth; }
    qreal rowHeight() const { return m_rowHeight; }
    qreal contentHeight() const { return m_contentHeight; }
    int sectionCount() const { return int(m_counts.size()); }
    int itemCount(int section) const { return m_counts.value(section); }

    // In content coordinates (y from the top of the scrolled content).
    qreal sectionTop(int section) const { return m_tops.value(section); }
    QRectF headerRect(int section) const;
    QRectF tileRect(TileIndex index) const;

    // The section whose span (its header and rows, up to the next section's header) holds y;
    // none outside every section.
    std::optional<int> sectionAt(qreal y) const;
    // The tile under a point, if any (not the spacing between tiles).
    std::optional<TileIndex> tileAt(QPointF point) const;
    // The header under a point, in content coordinates, ignoring pinning.
    std::optional<int> headerAt(QPointF point) const;

    // The tiles that intersect the band [top, bottom), section by section, in order.
    struct Span
    {
        int section;
        int first; // item index
        int last;  // item index, inclusive
    };
    QList<Span> visibleTiles(qreal top, qreal bottom) const;
    QList<int> visibleHeaders(qreal top, qreal bottom) const;

    // The header pinned to the top of a viewport scrolled to `scrollY`: its section and its top
    // in viewport coordinates (0, or less while the next header pushes it up). None when no
    // section spans the top edge or the section's own header is still in view below it.
    struct Pinned
    {
        int section;
        qreal top;
    };
    std::optional<Pinned> pinnedHeader(qreal scrollY) const;

private:
    TileMetrics m_metrics;
    QList<int> m_counts;
    QList<qreal> m_tops; // one per section, then the end of the last one
    int m_columns = 1;
    qreal m_columnWidth = 0;
    qreal m_tileWidth = 0;
    qreal m_rowHeight = 0;
    qreal m_contentHeight = 0;

    int rowsIn(int section) const { return (m_counts[section] + m_columns - 1) / m_columns; }
};

} // namespace ui
