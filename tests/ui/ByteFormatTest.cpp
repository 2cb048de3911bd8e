/*
 * Checks how byte counts become text, with decimal units of 1000 and the separator of the given
 * locale.
 */
#include "ui/ByteFormat.h"

#include <gtest/gtest.h>
#include <limits>

using ui::byteText;

TEST(ByteFormat, FollowsTheRulesOfTheWindow)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // KB has no decimals, MB up to one and GB up to two, with trailing zeros dropped. 1499 bytes
    // give 1 KB and 1500 give 2 KB. 999'960'000 bytes are 999.96 MB, which rounds to 1000.0 and so
    // moves up to 1 GB.
    const struct
    {
        quint64 bytes;
        const char *text;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'999, "1 MB"}, // the unit is chosen after rounding
        {1'500'000, "1.5 MB"},
        {10'000'000, "10 MB"},
        {999'960'000, "1 GB"},
        {12'000'000'000, "12 GB"},
        {12'345'678'901, "12.35 GB"},
        {12'300'000'000, "12.3 GB"},
        {2'000'000'000'000, "2 TB"},
        {std::numeric_limits<quint64>::max(), "9.22 EB"}, // shown as the largest signed value
    };
    for (const auto &c : cases)
        EXPECT_EQ(byteText(c.bytes, english), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(ByteFormat, UsesTheDecimalSeparatorOfTheLocale)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(byteText(1'500'000, german), "1,5 MB");
    EXPECT_EQ(byteText(12'345'678'901, german), "12,35 GB");
    EXPECT_EQ(byteText(12'000'000'000, german), "12 GB");
}
