#include "LocalDates.h"

namespace device {

QDateTime LocalDates::toUTC(QDate day, QTime time)
{
    auto it = m_offsets.constFind(day.toJulianDay());
    if (it == m_offsets.constEnd()) {
        // The same offset at the last second of the day before and of this day: no change between.
        const QTime last(23, 59, 59);
        const int before = QDateTime(day.addDays(-1), last, Qt::LocalTime).offsetFromUtc();
        const int after = QDateTime(day, last, Qt::LocalTime).offsetFromUtc();
        it = m_offsets.insert(day.toJulianDay(), before == after ? std::optional<int>(after) : std::nullopt);
    }
    if (!*it)
        return QDateTime(day, time, Qt::LocalTime).toUTC();
    return QDateTime(day, time, Qt::UTC).addSecs(-**it);
}

} // namespace device
