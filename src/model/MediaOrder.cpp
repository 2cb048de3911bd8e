#include "MediaOrder.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QTimeZone>
#include <algorithm>
#include <memory>
#include <numeric>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <vector>

namespace model {

using device::RemoteItem;

namespace {

// The instant the media order puts an undated item at: the earliest date there is.
qint64 distantPastMSecs()
{
    static const qint64 value = device::distantPast().toMSecsSinceEpoch();
    return value;
}

bool isDated(const RemoteItem &item)
{
    return item.modified && item.modified->isValid();
}

qint64 sortKey(const RemoteItem &item)
{
    return isDated(item) ? item.modified->toMSecsSinceEpoch() : distantPastMSecs();
}

// ICU's formatter of a month and its year in one locale, made once per locale: building the
// pattern generator reads a lot of locale data.
class MonthFormatter
{
public:
    explicit MonthFormatter(const QString &localeName)
    {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale(localeName.toUtf8().constData());
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status))
            return;
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"yMMMM"), status);
        if (U_FAILURE(status))
            return;
        auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        if (U_FAILURE(status))
            return;
        // The title is made from a calendar date, so no time zone may move it.
        format->adoptTimeZone(icu::TimeZone::createTimeZone(u"GMT"));
        m_format = std::move(format);
    }

    QString title(int year, int month) const
    {
        if (!m_format)
            return {};
        UErrorCode status = U_ZERO_ERROR;
        icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(u"GMT"), status);
        if (U_FAILURE(status))
            return {};
        calendar.clear();
        calendar.set(year, month - 1, 15, 12, 0, 0);
        const UDate date = calendar.getTime(status);
        if (U_FAILURE(status))
            return {};
        icu::UnicodeString text;
        m_format->format(date, text);
        return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
    }

private:
    std::unique_ptr<icu::SimpleDateFormat> m_format;
};

// A month of the user's calendar, with its bounds as instants.
struct LocalMonth
{
    qint64 start; // the first instant of the month
    qint64 end;   // the first instant of the next month
    int year;
    int month;
};

// Finds the local month of an instant. Months found before are kept for the time zone in use: a
// scan published in slices places items in the same few hundred months over and over, and each
// local-time conversion asks the C library, which looks at the zone's file every time.
class LocalMonths
{
public:
    LocalMonths()
    {
        const QByteArray zone = QTimeZone::systemTimeZoneId();
        if (zone != cache().zone) {
            cache().zone = zone;
            cache().months.clear();
        }
    }

    const LocalMonth &of(qint64 at)
    {
        std::vector<LocalMonth> &months = cache().months;
        auto after =
            std::upper_bound(months.begin(), months.end(), at,
                             [](qint64 instant, const LocalMonth &month) { return instant < month.start; });
        if (after != months.begin() && at < std::prev(after)->end)
            return *std::prev(after);
        const QDate date = QDateTime::fromMSecsSinceEpoch(at, Qt::UTC).toLocalTime().date();
        const QDate first(date.year(), date.month(), 1);
        const LocalMonth month{first.startOfDay(Qt::LocalTime).toMSecsSinceEpoch(),
                               first.addMonths(1).startOfDay(Qt::LocalTime).toMSecsSinceEpoch(), date.year(),
                               date.month()};
        // Bounded: dates are the phone's word, and a phone may give any year.
        if (months.size() >= 4096) {
            months.clear();
            after = months.end();
        }
        return *months.insert(after, month);
    }

private:
    struct Cache
    {
        QByteArray zone;
        std::vector<LocalMonth> months; // by start, none overlapping
    };
    static Cache &cache()
    {
        thread_local Cache months;
        return months;
    }
};

// Merges `added`, ordered by sortNewestFirst, into `items`, ordered the same way: an item of
// `added` goes after the items of `items` of the same date.
void mergeNewestFirst(QList<RemoteItem> &items, const QList<RemoteItem> &added)
{
    if (added.isEmpty())
        return;
    // Merged from the back into the grown list: each added item's place is found by a binary
    // search, and the listed items behind it move as one block (move assignments, cheap for every
    // member of an item). The items newer than every added one are not touched.
    const qsizetype oldSize = items.size();
    items.append(added);
    RemoteItem *data = items.data();
    qsizetype read = oldSize; // the listed items not yet placed: [0, read)
    qsizetype write = items.size();
    for (qsizetype next = added.size() - 1; next >= 0; --next) {
        const qint64 key = sortKey(added[next]);
        // An added item goes after the listed items of its date.
        const qsizetype at =
            std::partition_point(data, data + read,
                                 [key](const RemoteItem &item) { return sortKey(item) >= key; }) -
            data;
        std::move_backward(data + at, data + read, data + write);
        write -= read - at;
        read = at;
        data[--write] = added[next];
    }
}

} // namespace

QString monthTitle(int year, int month, const QLocale &locale)
{
    // The C locale names no language; titles then read as in American English.
    const QString name = locale.language() == QLocale::C ? QStringLiteral("en_US") : locale.name();
    thread_local QHash<QString, std::shared_ptr<MonthFormatter>> formatters;
    // Titles made before, by locale and month: a scan published in slices asks for each month often.
    thread_local QHash<std::pair<QString, int>, QString> titles;
    const std::pair<QString, int> key{name, year * 12 + month};
    const auto known = titles.constFind(key);
    if (known != titles.constEnd())
        return *known;
    std::shared_ptr<MonthFormatter> &formatter = formatters[name];
    if (!formatter)
        formatter = std::make_shared<MonthFormatter>(name);
    QString title = formatter->title(year, month);
    if (title.isEmpty())
        title = QLocale(QLocale::English, QLocale::UnitedStates)
                    .toString(QDate(year, month, 1), QStringLiteral("MMMM yyyy"));
    // Bounded: dates are the phone's word, and a phone may give any year.
    if (titles.size() >= 4096)
        titles.clear();
    titles.insert(key, title);
    return title;
}

void orderNewestFirst(const QList<RemoteItem> &items, std::vector<qsizetype> &positions)
{
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(positions.size());
    for (qsizetype position : positions)
        order.emplace_back(sortKey(items[position]), position);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (std::size_t i = 0; i < order.size(); ++i)
        positions[i] = order[i].second;
}

void sortNewestFirst(QList<RemoteItem> &items)
{
    std::vector<qsizetype> positions(std::size_t(items.size()));
    std::iota(positions.begin(), positions.end(), 0);
    orderNewestFirst(items, positions);
    QList<RemoteItem> sorted;
    sorted.reserve(items.size());
    for (qsizetype position : positions)
        sorted.append(std::move(items[position]));
    items = std::move(sorted);
}

void mergeIntoMonthSections(QList<MediaSection> &sections, const QList<RemoteItem> &added)
{
    qsizetype at = 0;
    for (MediaSection &fresh : monthSections(added)) {
        const qint64 key = sortKey(fresh.items.first());
        // Months never overlap: the first section whose newest item is older than the new
        // month's newest is past the place of the month.
        while (at < sections.size() && sections.at(at).id != fresh.id &&
               sortKey(sections.at(at).items.first()) >= key)
            ++at;
        if (at < sections.size() && sections.at(at).id == fresh.id)
            mergeNewestFirst(sections[at].items, fresh.items);
        else
            sections.insert(at, std::move(fresh));
        ++at;
    }
}

QList<MediaSection> monthSections(const QList<RemoteItem> &items)
{
    const QLocale locale;
    LocalMonths months;
    QList<MediaSection> sections;
    // The month of the last section, so that most items are placed by comparing two numbers.
    qint64 monthStart = 0;
    qint64 monthEnd = 0;
    bool lastDated = false;
    for (const RemoteItem &item : items) {
        if (!isDated(item)) {
            if (sections.isEmpty() || sections.last().id != QLatin1String("undated")) {
                sections.append(MediaSection{QStringLiteral("undated"), QStringLiteral("No date"), {}});
                lastDated = false;
            }
            sections.last().items.append(item);
            continue;
        }
        const qint64 at = item.modified->toMSecsSinceEpoch();
        if (lastDated && at >= monthStart && at < monthEnd) {
            sections.last().items.append(item);
            continue;
        }
        const LocalMonth &month = months.of(at);
        monthStart = month.start;
        monthEnd = month.end;
        const QString key = QString::number(month.year) + QLatin1Char('-') + QString::number(month.month);
        if (sections.isEmpty() || sections.last().id != key)
            sections.append(MediaSection{key, monthTitle(month.year, month.month, locale), {}});
        sections.last().items.append(item);
        lastDated = true;
    }
    return sections;
}

} // namespace model
