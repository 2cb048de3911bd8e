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
    EXPECT_EQ(ui::countText(1234, "photo", QLocale(QLocale::German, QLocale::Germany)), "1.234 photos");
}

TEST(Texts, AmpersandsOfPhoneNamesStayText)
{
    EXPECT_EQ(ui::mnemonicSafe("Q&A notes"), "Q&&A notes");
    EXPECT_EQ(ui::mnemonicSafe("&&"), "&&&&");
    EXPECT_EQ(ui::mnemonicSafe("plain"), "plain");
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
