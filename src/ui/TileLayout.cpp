/*
 * Turns a viewport width and per-section item counts into grid geometry, then answers lookups from
 * it. The constructor settles the column count and the cell, tile and row sizes, then stores each
 * section's top in m_tops, followed by the end of the last section. sectionAt searches that list,
 * and the point, visibility and pinning queries start from its answer before working out rows and
 * columns from their pitch.
 */
#include "TileLayout.h"

#include <algorithm>
#include <cmath>

namespace ui {

TileLayout::TileLayout(const TileMetrics &metrics, qreal viewportWidth, const QList<int> &sectionCounts)
    : m_metrics(metrics), m_counts(sectionCounts)
{
    const qreal available = std::max<qreal>(0, viewportWidth - metrics.paddingLeft - metrics.paddingRight);
    // n columns need n * minColumn + (n - 1) * columnSpacing, so one extra spacing goes on both
    // sides of the division. With the default metrics a 400 wide viewport leaves 376, and 379 /
    // 123 gives 3 columns of about 123.3. The minimum of 1 keeps later divisions by m_columns
    // valid.
    m_columns = std::max(1, int(std::floor((available + metrics.columnSpacing) /
                                           (metrics.minColumn + metrics.columnSpacing))));
    m_columnWidth = std::max<qreal>(0, (available - (m_columns - 1) * metrics.columnSpacing) / m_columns);
    m_columnWidth = std::max(m_columnWidth, std::min(metrics.minColumn, available));
    m_tileWidth = std::min(m_columnWidth, metrics.maxColumn);
    m_rowHeight = metrics.tileHeight > 0 ? metrics.tileHeight : m_tileWidth;

    m_tops.reserve(m_counts.size() + 1);
    qreal y = metrics.paddingTop;
    for (int section = 0; section < m_counts.size(); ++section) {
        m_tops.append(y);
        y += metrics.headerHeight;
        // rowsIn divides by m_columns, so the columns must be settled first. With 3 columns, rows
        // 100 high, spacing 3, a header of 30 and counts {5, 0, 2}, the tops are 0, 236 and 266,
        // then the end at 396.
        const int rows = rowsIn(section);
        if (rows > 0)
            y += rows * m_rowHeight + (rows - 1) * metrics.rowSpacing;
        // Rows of the next section keep the grid's spacing from this one.
        if (section + 1 < m_counts.size() && rows > 0)
            y += metrics.rowSpacing;
    }
    m_tops.append(y);
    m_contentHeight = y + metrics.paddingBottom;
}

QRectF TileLayout::headerRect(int section) const
{
    if (section < 0 || section >= m_counts.size() || m_metrics.headerHeight <= 0)
        return {};
    const qreal width = m_columns * m_columnWidth + (m_columns - 1) * m_metrics.columnSpacing;
    return QRectF(m_metrics.paddingLeft, m_tops[section], width, m_metrics.headerHeight);
}

QRectF TileLayout::tileRect(TileIndex index) const
{
    if (index.section < 0 || index.section >= m_counts.size() || index.item < 0 ||
        index.item >= m_counts[index.section])
        return {};
    const int row = index.item / m_columns;
    const int column = index.item % m_columns;
    const qreal cellX = m_metrics.paddingLeft + column * (m_columnWidth + m_metrics.columnSpacing);
    // A column wider than maxColumn leaves equal margins: one column of 176 holds a 170 wide tile
    // set in by 3.
    const qreal x = cellX + (m_columnWidth - m_tileWidth) / 2;
    const qreal y =
        m_tops[index.section] + m_metrics.headerHeight + row * (m_rowHeight + m_metrics.rowSpacing);
    return QRectF(x, y, m_tileWidth, m_rowHeight);
}

std::optional<int> TileLayout::sectionAt(qreal y) const
{
    if (m_counts.isEmpty() || y < m_tops.front() || y >= m_tops.back())
        return std::nullopt;
    // The last section whose top is at or above y.
    const auto it = std::upper_bound(m_tops.cbegin(), m_tops.cend() - 1, y);
    // The end entry is left out of the search, so the result is a real section. Empty sections
    // without headers share their top with the next section, and upper_bound then picks the last
    // of them.
    return int(it - m_tops.cbegin()) - 1;
}

std::optional<TileIndex> TileLayout::tileAt(QPointF point) const
{
    const auto section = sectionAt(point.y());
    if (!section)
        return std::nullopt;
    const qreal rowsTop = m_tops[*section] + m_metrics.headerHeight;
    if (point.y() < rowsTop)
        return std::nullopt;
    const qreal pitch = m_rowHeight + m_metrics.rowSpacing;
    const int row = int(std::floor((point.y() - rowsTop) / pitch));
    if (point.y() - rowsTop - row * pitch >= m_rowHeight)
        return std::nullopt;
    const qreal columnPitch = m_columnWidth + m_metrics.columnSpacing;
    const qreal x = point.x() - m_metrics.paddingLeft;
    if (x < 0)
        return std::nullopt;
    const int column = int(std::floor(x / columnPitch));
    if (column >= m_columns)
        return std::nullopt;
    // The last row may be partly filled, so the item can exceed the count. tileRect rules out the
    // column spacing and the margins beside a centred tile.
    const TileIndex index{*section, row * m_columns + column};
    if (index.item >= m_counts[*section] || !tileRect(index).contains(point))
        return std::nullopt;
    return index;
}

std::optional<int> TileLayout::headerAt(QPointF point) const
{
    const auto section = sectionAt(point.y());
    if (!section || !headerRect(*section).contains(point))
        return std::nullopt;
    return section;
}

QList<TileLayout::Span> TileLayout::visibleTiles(qreal top, qreal bottom) const
{
    QList<Span> spans;
    if (m_counts.isEmpty() || bottom <= top)
        return spans;
    const qreal pitch = m_rowHeight + m_metrics.rowSpacing;
    int section = sectionAt(std::max(top, m_tops.front())).value_or(int(m_counts.size()));
    for (; section < m_counts.size() && m_tops[section] < bottom; ++section) {
        const int count = m_counts[section];
        if (count == 0)
            continue;
        const qreal rowsTop = m_tops[section] + m_metrics.headerHeight;
        const int rows = rowsIn(section);
        // Rows whose band [rowTop, rowTop + rowHeight) meets [top, bottom).
        const int firstRow = std::clamp(int(std::floor((top - rowsTop - m_rowHeight) / pitch)) + 1, 0, rows);
        // With rowsTop 30, rows 100 high and spacing 3, row 1 starts at 133: a bottom of 133 ends
        // at row 0, 134 at row 1. The clamps make a band that misses the rows come out as firstRow
        // > lastRow.
        const int lastRow = std::clamp(int(std::ceil((bottom - rowsTop) / pitch)) - 1, -1, rows - 1);
        if (firstRow > lastRow)
            continue;
        spans.append({section, firstRow * m_columns, std::min(count, (lastRow + 1) * m_columns) - 1});
    }
    return spans;
}

QList<int> TileLayout::visibleHeaders(qreal top, qreal bottom) const
{
    QList<int> headers;
    if (m_metrics.headerHeight <= 0 || m_counts.isEmpty())
        return headers;
    int section = sectionAt(std::max(top, m_tops.front())).value_or(int(m_counts.size()));
    for (; section < m_counts.size() && m_tops[section] < bottom; ++section) {
        if (m_tops[section] + m_metrics.headerHeight > top)
            headers.append(section);
    }
    return headers;
}

std::optional<TileLayout::Pinned> TileLayout::pinnedHeader(qreal scrollY) const
{
    if (m_metrics.headerHeight <= 0)
        return std::nullopt;
    const auto section = sectionAt(scrollY);
    if (!section || m_tops[*section] >= scrollY)
        return std::nullopt;
    // The next section's header pushes this one up as it arrives at the top.
    const qreal next = m_tops[*section + 1] - scrollY;
    // For the last section, next comes from the end entry of m_tops, so the end of the rows pushes
    // its header out too. With 20 left and a header of 30 the top is -10.
    return Pinned{*section, std::min<qreal>(0, next - m_metrics.headerHeight)};
}

} // namespace ui
