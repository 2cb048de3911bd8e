#include "ui/Icons.h"

#include "device/RemoteItem.h"

#include <QPixmap>
#include <gtest/gtest.h>

namespace {

bool paintsSomething(const QIcon &icon)
{
    const QImage image = icon.pixmap(QSize(32, 32)).toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return true;
    return false;
}

} // namespace

TEST(Icons, TheInstalledThemeGivesTheWindowsSymbols)
{
    // scripts/setup installs an icon theme; these are the symbols of the browser's bars.
    for (const char *symbol :
         {"arrow.clockwise", "checkmark.circle", "arrow.down.doc", "arrow.up.doc", "folder.badge.plus",
          "pencil", "trash", "list.bullet", "square.grid.2x2", "smartphone", "photo", "film"}) {
        EXPECT_TRUE(ui::hasThemeIcon(symbol)) << symbol;
        EXPECT_TRUE(paintsSomething(ui::symbolIcon(symbol))) << symbol;
    }
}

TEST(Icons, SymbolsWithoutAThemeIconArePaintedByTheProject)
{
    for (const char *symbol : {"chevron.right", "play.fill", "play.circle.fill", "no.such.symbol"}) {
        EXPECT_FALSE(ui::hasThemeIcon(symbol)) << symbol;
        EXPECT_TRUE(paintsSomething(ui::symbolIcon(symbol))) << symbol;
    }
}

TEST(Icons, OneIconPerTypeFromTheTheme)
{
    const device::RemoteItem photo(1, 1, 0, "a.jpg", 10, std::nullopt, false);
    const device::RemoteItem other(2, 1, 0, "b.JPG", 10, std::nullopt, false);
    const device::RemoteItem folder(3, 1, 0, "DCIM", 0, std::nullopt, true);
    const device::RemoteItem unknown(4, 1, 0, "blob.zzqx", 10, std::nullopt, false);
    EXPECT_EQ(ui::fileIcon(photo).cacheKey(), ui::fileIcon(other).cacheKey());
    EXPECT_NE(ui::fileIcon(photo).cacheKey(), ui::fileIcon(folder).cacheKey());
    EXPECT_FALSE(ui::fileIcon(folder).name().isEmpty());
    EXPECT_TRUE(paintsSomething(ui::fileIcon(unknown)));
}
