/*
 * Checks where icons come from and how they are drawn, mostly by rendering them and reading
 * pixels. Symbols are looked up by name and painted when the theme has none; file icons follow the
 * item's type. The results depend on the installed icon theme.
 */
#include "ui/Icons.h"

#include "device/RemoteItem.h"

#include <QGuiApplication>
#include <QPalette>
#include <QPixmap>
#include <gtest/gtest.h>

namespace {

// An empty icon gives an image of height 0, so the loops are skipped and the answer is false.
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
        // Both checks are needed: a symbol without a theme icon also paints something, as the next
        // test shows.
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
    // Equal cache keys mean that one icon is shared, not just that two look alike; the case of the
    // extension must not matter.
    EXPECT_EQ(ui::fileIcon(photo).cacheKey(), ui::fileIcon(other).cacheKey());
    EXPECT_NE(ui::fileIcon(photo).cacheKey(), ui::fileIcon(folder).cacheKey());
    EXPECT_FALSE(ui::fileIcon(folder).name().isEmpty());
    EXPECT_TRUE(paintsSomething(ui::fileIcon(unknown)));
}

TEST(Icons, ASelectedGlyphTakesTheSelectionsTextColourAndAPictureStaysAsItIs)
{
    const device::RemoteItem text(1, 1, 0, "notes.txt", 10, std::nullopt, false);
    const QImage glyph = ui::fileIcon(text)
                             .pixmap(QSize(16, 16), QIcon::Selected)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    const QColor ink = QGuiApplication::palette().color(QPalette::Active, QPalette::HighlightedText);
    int inked = 0, otherColour = 0;
    for (int y = 0; y < glyph.height(); ++y)
        for (int x = 0; x < glyph.width(); ++x) {
            const QRgb pixel = glyph.pixel(x, y);
            // Faint pixels at the smoothed edges are skipped, as their colour is less exact.
            if (qAlpha(pixel) < 128)
                continue;
            ++inked;
            // The three channel differences are added: 2 in each gives 6 and passes, while a sum
            // of 7 counts as another colour.
            if (std::abs(qRed(pixel) - ink.red()) + std::abs(qGreen(pixel) - ink.green()) +
                    std::abs(qBlue(pixel) - ink.blue()) >
                6)
                ++otherColour;
        }
    EXPECT_EQ(otherColour, 0);
    // Without this, an empty glyph would pass the check above.
    EXPECT_GT(inked, 0);

    // The theme's large type icons have several colours.
    const device::RemoteItem photo(2, 1, 0, "a.jpg", 10, std::nullopt, false);
    const QIcon picture = ui::fileIcon(photo);
    EXPECT_EQ(picture.pixmap(QSize(64, 64), QIcon::Selected).toImage(),
              picture.pixmap(QSize(64, 64), QIcon::Normal).toImage());
}
