/*
 * Compares the text helpers with exact expected strings and sizes: counted nouns, doubled
 * ampersands, break chances in long runs, fonts sized from a base font and digits of one width. No
 * model or window takes part.
 */
#include "ui/Texts.h"

#include <QFontMetricsF>
#include <gtest/gtest.h>

TEST(Texts, CountsTakeTheirNounWithAnSUnlessOne)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(ui::countText(0, "item", english), "0 items");
    EXPECT_EQ(ui::countText(1, "item", english), "1 item");
    EXPECT_EQ(ui::countText(2, "item", english), "2 items");
    EXPECT_EQ(ui::countText(1234, "photo", english), "1,234 photos");
    // The locale shapes the number only; the noun and its plural stay English.
    EXPECT_EQ(ui::countText(1234, "photo", QLocale(QLocale::German, QLocale::Germany)), "1.234 photos");
}

TEST(Texts, AmpersandsOfPhoneNamesStayText)
{
    EXPECT_EQ(ui::mnemonicSafe("Q&A notes"), "Q&&A notes");
    // Each ampersand is doubled on its own, so a pair that looks escaped already becomes four.
    EXPECT_EQ(ui::mnemonicSafe("&&"), "&&&&");
    EXPECT_EQ(ui::mnemonicSafe("plain"), "plain");
}

TEST(Texts, OnlyRunsTooLongForALineGetBreakChances)
{
    const QChar zw(0x200B);
    const QString face = QString::fromUtf8("\xF0\x9F\x99\x82"); // outside the BMP: two UTF-16 units
    const QString accented = QString::fromUtf8("e\xCC\x81");    // e and a combining acute accent
    const struct
    {
        QString text;
        // A run up to this long stays whole: with 3, abc is untouched while abcd gets a break
        // chance between each two letters. The emoji and accent cases check that no break splits a
        // surrogate pair or parts a letter from its accent.
        int longest;
        QString wrappable;
    } cases[] = {
        {"Couldn't create “notes”: File name too long.", 30, "Couldn't create “notes”: File name too long."},
        {"abcd ef", 3, QStringLiteral("a%1b%1c%1d ef").arg(zw)},
        {"abc ef", 3, "abc ef"},
        {"ab\ncdef", 3, QStringLiteral("ab\nc%1d%1e%1f").arg(zw)},
        {face + face + "x y", 2, face + zw + face + zw + "x y"},
        {accented + accented + accented, 2, accented + zw + accented + zw + accented},
        {"", 3, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ui::wrappableText(c.text, c.longest), c.wrappable) << c.text.toStdString();
}

TEST(Texts, StylesFollowTheApplicationFont)
{
    QFont base;
    base.setPointSizeF(13);
    EXPECT_DOUBLE_EQ(ui::styledFont(ui::TextStyle::body, base).pointSizeF(), 13);
    EXPECT_DOUBLE_EQ(ui::styledFont(ui::TextStyle::callout, base).pointSizeF(), 12);
    EXPECT_DOUBLE_EQ(ui::styledFont(ui::TextStyle::title3, base).pointSizeF(), 15);
    base.setPointSizeF(26);
    EXPECT_DOUBLE_EQ(ui::styledFont(ui::TextStyle::caption, base).pointSizeF(), 20);
}

TEST(Texts, TabularDigitsHaveOneWidth)
{
    const QFontMetricsF metrics(ui::tabularDigits(QFont()));
    const qreal width = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit)
        EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(QLatin1Char(digit)), width) << digit;
}
