#include "ui/TileLayout.h"

#include <gtest/gtest.h>

using ui::TileIndex;
using ui::TileLayout;
using ui::TileMetrics;

namespace {

TileMetrics mediaMetrics()
{
    TileMetrics metrics; // the media grid: columns 120 to 170, 3 apart, padded 12 but not on top
    metrics.headerHeight = 40;
    return metrics;
}

} // namespace

TEST(TileLayout, AsManyColumnsAsFitWithTilesCentredInTheirCells)
{
    const TileLayout four(mediaMetrics(), 524, {5, 0, 3});
    EXPECT_EQ(four.columns(), 4); // 500 points: four columns of at least 120, 3 apart
    EXPECT_DOUBLE_EQ(four.columnWidth(), 122.75);
    EXPECT_DOUBLE_EQ(four.tileWidth(), 122.75);
    EXPECT_EQ(four.tileRect({0, 4}), QRectF(12, 40 + 122.75 + 3, 122.75, 122.75)); // second row

    const TileLayout one(mediaMetrics(), 224, {1});
    EXPECT_EQ(one.columns(), 1);
    EXPECT_DOUBLE_EQ(one.tileWidth(), 170); // no wider than the maximum, centred in its cell
    EXPECT_EQ(one.tileRect({0, 0}), QRectF(12 + 15, 40, 170, 170));

    const TileLayout narrow(mediaMetrics(), 60, {1});
    EXPECT_EQ(narrow.columns(), 1);
    EXPECT_DOUBLE_EQ(narrow.tileWidth(), 36);
}

TEST(TileLayout, SectionsStackHeadersAndRows)
{
    const TileLayout layout(mediaMetrics(), 524, {5, 0, 3});
    const qreal rows0 = 2 * 122.75 + 3;
    EXPECT_DOUBLE_EQ(layout.sectionTop(0), 0);
    EXPECT_DOUBLE_EQ(layout.sectionTop(1), 40 + rows0 + 3);
    EXPECT_DOUBLE_EQ(layout.sectionTop(2), 40 + rows0 + 3 + 40); // an empty section is its header
    EXPECT_DOUBLE_EQ(layout.contentHeight(), layout.sectionTop(2) + 40 + 122.75 + 12);
    EXPECT_EQ(layout.headerRect(2), QRectF(12, layout.sectionTop(2), 500, 40));
}

TEST(TileLayout, HitTestsFindTheTileUnderThePointAndNothingBetween)
{
    const TileLayout layout(mediaMetrics(), 524, {5, 0, 3});
    for (int section = 0; section < layout.sectionCount(); ++section)
        for (int item = 0; item < layout.itemCount(section); ++item)
            EXPECT_EQ(layout.tileAt(layout.tileRect({section, item}).center()), (TileIndex{section, item}));
    EXPECT_FALSE(layout.tileAt({12 + 122.75 + 1, 100}));      // between two columns
    EXPECT_FALSE(layout.tileAt({100, 40 + 122.75 + 1}));      // between two rows
    EXPECT_FALSE(layout.tileAt({12 + 2 * 125.75 + 10, 200})); // past the last tile of a row
    EXPECT_FALSE(layout.tileAt({100, 20}));                   // a header
    EXPECT_EQ(layout.headerAt({100, 20}), 0);
    EXPECT_FALSE(layout.tileAt({100, 5000}));
}

TEST(TileLayout, VisibleTilesAndHeadersOfABand)
{
    const TileLayout layout(mediaMetrics(), 524, {5, 0, 3});
    auto spans = layout.visibleTiles(100, 200);
    ASSERT_EQ(spans.size(), 1);
    EXPECT_EQ(spans[0].section, 0);
    EXPECT_EQ(spans[0].first, 0);
    EXPECT_EQ(spans[0].last, 4);

    spans = layout.visibleTiles(170, layout.contentHeight());
    ASSERT_EQ(spans.size(), 2);
    EXPECT_EQ(spans[0].first, 4); // only the second row of the first section
    EXPECT_EQ(spans[1].section, 2);
    EXPECT_EQ(spans[1].last, 2);
    EXPECT_EQ(layout.visibleHeaders(170, layout.contentHeight()), (QList<int>{1, 2}));
}

TEST(TileLayout, TheCurrentHeaderIsPinnedAndPushedUpByTheNext)
{
    const TileLayout layout(mediaMetrics(), 524, {5, 0, 3});
    EXPECT_FALSE(layout.pinnedHeader(0)); // the header stands in its own place
    auto pinned = layout.pinnedHeader(100);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->section, 0);
    EXPECT_DOUBLE_EQ(pinned->top, 0);

    const qreal next = layout.sectionTop(1);
    pinned = layout.pinnedHeader(next - 10); // the next header is 10 points below the top
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->section, 0);
    EXPECT_DOUBLE_EQ(pinned->top, -30);
}

TEST(TileLayout, ALargeLibraryIsLaidOutBySections)
{
    QList<int> counts(400, 250); // 100,000 items in 400 months
    const TileLayout layout(mediaMetrics(), 1000, counts);
    const qreal middle = layout.contentHeight() / 2;
    const auto spans = layout.visibleTiles(middle, middle + 800);
    ASSERT_FALSE(spans.isEmpty());
    for (const auto &span : spans)
        for (int item = span.first; item <= span.last; ++item)
            EXPECT_TRUE(layout.tileRect({span.section, item}).intersects(QRectF(0, middle, 1000, 800)));
}
