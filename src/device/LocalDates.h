#pragma once

#include <QDateTime>
#include <QHash>
#include <optional>

namespace device {

// Dates of this computer's time zone turned into UTC for one listing. Qt's local-time
// conversion goes through mktime, which reads the zone's rules again for every date; here a
// day whose offset does not change (almost every day) is worked out once, and only a day with
// a change of offset takes Qt's conversion for each of its times. Answers as
// QDateTime(day, time, Qt::LocalTime).toUTC() does.
class LocalDates
{
public:
    QDateTime toUTC(QDate day, QTime time);

private:
    // By Julian day: the day's offset from UTC in seconds, none when it changes that day.
    QHash<qint64, std::optional<int>> m_offsets;
};

} // namespace device
