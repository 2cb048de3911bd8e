/*
 * Checks the ordering of media by date and its division into months, without a model or a phone.
 * Items go through sortNewestFirst() or monthSections(), and the tests compare ids, section keys
 * and titles. Both the time zone and the default locale shape the result, so the fixture sets them
 * before each test, and the zone is put back afterwards.
 */
#include "model/MediaOrder.h"

#include <QDateTime>
#include <QLocale>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using device::RemoteItem;
using model::MediaSection;

namespace {

// The id is also in the name; only the id and the date matter to these tests.
RemoteItem at(quint32 id, std::optional<QDateTime> modified)
{
    return RemoteItem(id, 1, 1, QStringLiteral("p%1.jpg").arg(id), 1, modified, false);
}

QDateTime utc(int year, int month, int day, int hour = 12, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC);
}

QList<quint32> ids(const QList<RemoteItem> &items)
{
    QList<quint32> list;
    for (const RemoteItem &item : items)
        list << item.id;
    return list;
}

class MediaOrderTest : public ::testing::Test
{
protected:
    // Section titles come out in English because of this default locale; the title test passes its
    // locales explicitly instead.
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        const char *zone = std::getenv("TZ");
        // Copied into a string, because the pointer from getenv() may no longer hold once
        // setZone() changes the variable. An empty optional means TZ was not set, which TearDown()
        // restores by unsetting it.
        m_zone = zone ? std::optional<std::string>(zone) : std::nullopt;
        setZone("UTC");
    }
    void TearDown() override
    {
        if (m_zone)
            setZone(m_zone->c_str());
        else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }
    // tzset() makes the C library read TZ again; changing the variable alone may not reach later
    // conversions to local time.
    static void setZone(const char *zone)
    {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> m_zone;
};

// Items 2 and 5 share a date and stay in that order, which holds only while the sort is stable.
// The undated 1 and 3 keep theirs too.
TEST_F(MediaOrderTest, NewestFirstWithUndatedLastInTheirOrder)
{
    QList<RemoteItem> items{at(1, std::nullopt), at(2, utc(2023, 5, 1)), at(3, std::nullopt),
                            at(4, utc(2024, 1, 1)), at(5, utc(2023, 5, 1))};
    model::sortNewestFirst(items);
    EXPECT_EQ(ids(items), (QList<quint32>{4, 2, 5, 1, 3}));
}

// The input is already newest first, and the sections come out in that same order, with the
// undated items gathered in one section of their own at the end. No items give no sections, not an
// empty one.
TEST_F(MediaOrderTest, MonthsMakeSectionsWithPlainKeys)
{
    EXPECT_TRUE(model::monthSections({}).isEmpty());
    const QList<MediaSection> sections =
        model::monthSections({at(1, utc(2024, 10, 2)), at(2, utc(2024, 3, 10)), at(3, utc(2024, 3, 1)),
                              at(4, utc(2024, 2, 28)), at(5, std::nullopt), at(6, std::nullopt)});
    ASSERT_EQ(sections.size(), 4);
    const struct
    {
        QString id;
        QString title;
        QList<quint32> items;
    } expected[] = {
        {"2024-10", "October 2024", {1}},
        {"2024-3", "March 2024", {2, 3}},
        {"2024-2", "February 2024", {4}},
        {"undated", "No date", {5, 6}},
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sections[i].id, expected[i].id);
        EXPECT_EQ(sections[i].title, expected[i].title);
        EXPECT_EQ(ids(sections[i].items), expected[i].items);
    }
    const QList<MediaSection> undated = model::monthSections({at(7, std::nullopt)});
    ASSERT_EQ(undated.size(), 1);
    EXPECT_EQ(undated.first().title, QStringLiteral("No date"));
}

// In UTC, item 1 falls in April and items 2 and 3 in March. One hour ahead, 23:30 on March 31
// becomes 00:30 on April 1, so item 2 moves to April, while item 3 at 23:30 stays in March.
TEST_F(MediaOrderTest, MonthsFollowTheUsersTimeZone)
{
    const QList<RemoteItem> items{at(1, utc(2024, 4, 1, 0, 30)), at(2, utc(2024, 3, 31, 23, 30)),
                                  at(3, utc(2024, 3, 31, 22, 30))};
    // In UTC first, so that the months found then must not be taken for the new zone's.
    ASSERT_EQ(model::monthSections(items).size(), 2);
    EXPECT_EQ(ids(model::monthSections(items)[0].items), (QList<quint32>{1}));
    // A POSIX zone counts the hours west of UTC, so -1 lies to the east.
    setZone("<+01>-1"); // one hour ahead of UTC
    const QList<MediaSection> sections = model::monthSections(items);
    ASSERT_EQ(sections.size(), 2);
    EXPECT_EQ(sections[0].id, QStringLiteral("2024-4"));
    EXPECT_EQ(ids(sections[0].items), (QList<quint32>{1, 2}));
    EXPECT_EQ(sections[0].title, QStringLiteral("April 2024"));
    EXPECT_EQ(sections[1].id, QStringLiteral("2024-3"));
}

// Order, separators and case differ by language, so a title cannot be put together from a month
// name and a number in a fixed order.
TEST_F(MediaOrderTest, TitlesUseEachLanguagesOwnMonthAndYearPattern)
{
    const struct
    {
        QLocale locale;
        QString title;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), QStringLiteral("March 2024")},
        {QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("2024年3月")},
        {QLocale(QLocale::Hungarian, QLocale::Hungary), QStringLiteral("2024. március")},
        // The standalone month, not the genitive "марта" a day-month pattern would give.
        {QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("март 2024\u202Fг.")},
        {QLocale(QLocale::C), QStringLiteral("March 2024")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(model::monthTitle(2024, 3, c.locale), c.title) << c.locale.name().toStdString();
}

} // namespace
