#include "device/LocalDates.h"

#include <QByteArray>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using device::LocalDates;

namespace {

// Sets the process's time zone for one test and puts the old one back.
class ZoneScope
{
public:
    explicit ZoneScope(const char *zone) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        ::tzset();
    }
    ~ZoneScope()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had;
    QByteArray m_old;
};

} // namespace

// Every quarter hour of years with changes of offset at 2:00, at midnight, by half an hour, and a
// whole day left out, answered as Qt's own local-time conversion answers, in any order.
TEST(LocalDates, AnswersAsQtsLocalTimeAcrossChangesOfOffset)
{
    struct Case
    {
        const char *zone;
        QDate from;
        int days;
    };
    const Case cases[] = {
        {"Europe/Berlin", QDate(2024, 1, 1), 366},
        {"America/Sao_Paulo", QDate(2018, 1, 1), 365},
        {"Australia/Lord_Howe", QDate(2023, 1, 1), 365},
        {"Pacific/Apia", QDate(2011, 12, 25), 12},
        {"UTC", QDate(2024, 3, 1), 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        ZoneScope zone(c.zone);
        LocalDates forward;
        LocalDates backward;
        int mismatches = 0;
        for (int d = 0; d < c.days; ++d) {
            for (int minute = 0; minute < 24 * 60; minute += 15) {
                const QDate day = c.from.addDays(d);
                const QTime time(minute / 60, minute % 60, 7);
                const QDateTime expected = QDateTime(day, time, Qt::LocalTime).toUTC();
                if (forward.toUTC(day, time) != expected)
                    ++mismatches;
                const QDate late = c.from.addDays(c.days - 1 - d);
                if (backward.toUTC(late, time) != QDateTime(late, time, Qt::LocalTime).toUTC())
                    ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(LocalDates, GivesUTC)
{
    ZoneScope zone("Europe/Berlin");
    LocalDates dates;
    const QDateTime summer = dates.toUTC(QDate(2024, 7, 1), QTime(12, 0));
    EXPECT_EQ(summer.timeSpec(), Qt::UTC);
    EXPECT_EQ(summer, QDateTime(QDate(2024, 7, 1), QTime(10, 0), Qt::UTC));
}
