#pragma once

#include "MediaSection.h"
#include "device/RemoteItem.h"

#include <QList>
#include <QLocale>
#include <vector>

namespace model {

// Newest first by modification date; undated items last. Stable: equal dates (and all undated
// items) keep their order.
void sortNewestFirst(QList<device::RemoteItem> &items);
// The same order over the items of `items` at `positions`, without moving any item.
void orderNewestFirst(const QList<device::RemoteItem> &items, std::vector<qsizetype> &positions);

// Cuts a list ordered by sortNewestFirst into one section per run of items of the same month of
// the user's calendar and time zone ("2024-3"), titled in the user's locale ("March 2024"); undated
// items form the section "undated", titled "No date".
QList<MediaSection> monthSections(const QList<device::RemoteItem> &items);

// Merges `added`, ordered by sortNewestFirst, into `sections` made by monthSections: an added item
// goes after the listed items of its date, and the result is what monthSections gives for the
// merged list.
void mergeIntoMonthSections(QList<MediaSection> &sections, const QList<device::RemoteItem> &added);

// The title of a month: the locale's own pattern for a month name with its year, so a language
// that needs the standalone month name gets it, and the year stands where the language puts it
// ("March 2024", "2024年3月", "2024. március").
QString monthTitle(int year, int month, const QLocale &locale = QLocale());

} // namespace model
