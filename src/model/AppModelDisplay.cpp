// The displayed list: hidden names, search, the media filters and counts, the sort order.
#include "AppModel.h"
#include "MediaOrder.h"
#include "device/FileManagerOrder.h"

#include <QCollatorSortKey>
#include <algorithm>
#include <numeric>
#include <vector>

namespace model {

using device::MediaKind;
using device::MediaSource;
using device::RemoteItem;

namespace {

// The kind the media filter keeps, or none for every kind.
std::optional<MediaKind> kindFor(MediaFilter filter)
{
    if (filter == MediaFilter::photos)
        return MediaKind::photo;
    if (filter == MediaFilter::videos)
        return MediaKind::video;
    return std::nullopt;
}

// Whether hidden names, the search text and the kind filter let `item` be shown.
bool passes(const RemoteItem &item, bool showHidden, const QString &searchText,
            std::optional<MediaKind> kindWanted)
{
    if (!showHidden && item.name.startsWith(QLatin1Char('.')))
        return false;
    if (!searchText.isEmpty() && !item.name.contains(searchText, Qt::CaseInsensitive))
        return false;
    return !kindWanted || item.mediaKind == kindWanted;
}

} // namespace

void AppModel::updateDisplayedItems()
{
    const bool inMedia = m_location.isMedia;
    const std::optional<MediaKind> kindWanted = inMedia ? kindFor(m_mediaFilter) : std::nullopt;

    // Positions in `m_items`: the media list is filtered and ordered without copying an item, and
    // each shown item is copied once into the list and once into its month.
    std::vector<qsizetype> shown;
    shown.reserve(std::size_t(m_items.size()));
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (passes(m_items[i], m_showHidden, m_searchText, kindWanted))
            shown.push_back(i);
    }

    if (!inMedia) {
        QList<RemoteItem> list;
        list.reserve(qsizetype(shown.size()));
        for (qsizetype position : shown)
            list.append(m_items[position]);
        sortForDisplay(list);
        setDisplayedItems(std::move(list));
        pruneSelection();
        return;
    }

    // Counted before the source filter: what each choice of the source picker would show.
    QHash<MediaSource, int> counts;
    counts.insert(MediaSource::all, int(shown.size()));
    const bool filterBySource = m_mediaSource != MediaSource::all;
    std::vector<qsizetype> kept;
    if (filterBySource)
        kept.reserve(shown.size());
    for (qsizetype position : shown) {
        const auto source = m_sources.constFind(m_items[position].id);
        if (source != m_sources.constEnd()) {
            ++counts[*source];
            if (filterBySource && *source == m_mediaSource)
                kept.push_back(position);
        }
    }
    setSourceCounts(std::move(counts));
    if (filterBySource)
        shown = std::move(kept);
    orderNewestFirst(m_items, shown);
    QList<RemoteItem> list;
    list.reserve(qsizetype(shown.size()));
    for (qsizetype position : shown)
        list.append(m_items[position]);
    QList<MediaSection> sections = monthSections(list);
    setDisplayedItems(std::move(list));
    setMediaSections(std::move(sections));
    pruneSelection();
}

void AppModel::appendDisplayedMedia(const QList<RemoteItem> &added)
{
    const std::optional<MediaKind> kindWanted = kindFor(m_mediaFilter);
    QHash<MediaSource, int> counts = m_sourceCounts;
    const bool filterBySource = m_mediaSource != MediaSource::all;
    std::vector<qsizetype> shown;
    shown.reserve(std::size_t(added.size()));
    for (qsizetype i = 0; i < added.size(); ++i) {
        const RemoteItem &item = added[i];
        if (!passes(item, m_showHidden, m_searchText, kindWanted))
            continue;
        ++counts[MediaSource::all];
        const auto source = m_sources.constFind(item.id);
        if (source != m_sources.constEnd())
            ++counts[*source];
        if (filterBySource && (source == m_sources.constEnd() || *source != m_mediaSource))
            continue;
        shown.push_back(i);
    }
    setSourceCounts(std::move(counts));
    if (shown.empty())
        return;
    orderNewestFirst(added, shown);
    QList<RemoteItem> ordered;
    ordered.reserve(qsizetype(shown.size()));
    for (qsizetype position : shown) {
        ordered.append(added[position]);
        m_displayedVideoCount += added[position].mediaKind == MediaKind::video;
    }
    // Shown items never leave by this, so the selection stays as it is. The months hold every
    // shown item in order: the flat list is made from them when asked for.
    mergeIntoMonthSections(m_mediaSections, ordered);
    m_displayedCount += ordered.size();
    m_displayedItems = {};
    m_displayedFromSections = true;
    emit displayedItemsChanged();
    emit mediaSectionsChanged();
}

void AppModel::sortForDisplay(QList<RemoteItem> &list) const
{
    const auto uses = [this](SortKey::Field field) {
        return std::any_of(m_sortOrder.begin(), m_sortOrder.end(),
                           [field](const SortKey &key) { return key.field == field; });
    };
    // Collation keys are made once per item, not once per comparison.
    const QCollator collator = device::fileManagerCollator();
    std::vector<QCollatorSortKey> names;
    std::vector<QCollatorSortKey> kinds;
    if (uses(SortKey::Field::name)) {
        names.reserve(list.size());
        for (const RemoteItem &item : std::as_const(list))
            names.push_back(collator.sortKey(item.name));
    }
    if (uses(SortKey::Field::kind)) {
        kinds.reserve(list.size());
        for (const RemoteItem &item : std::as_const(list))
            kinds.push_back(collator.sortKey(item.kind));
    }
    std::vector<qint64> dates;
    if (uses(SortKey::Field::modified)) {
        dates.reserve(list.size());
        for (const RemoteItem &item : std::as_const(list))
            dates.push_back(item.sortDate().toMSecsSinceEpoch());
    }

    const QList<RemoteItem> &items = list;
    const auto compare = [&](SortKey::Field field, qsizetype a, qsizetype b) -> int {
        switch (field) {
        case SortKey::Field::name:
            return names[a].compare(names[b]);
        case SortKey::Field::kind:
            return kinds[a].compare(kinds[b]);
        case SortKey::Field::modified:
            return dates[a] < dates[b] ? -1 : dates[a] > dates[b] ? 1 : 0;
        case SortKey::Field::size:
            return items[a].size < items[b].size ? -1 : items[a].size > items[b].size ? 1 : 0;
        }
        return 0;
    };
    std::vector<qsizetype> order(list.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        // Folders before files, whatever the keys and their directions.
        if (items[a].isFolder != items[b].isFolder)
            return items[a].isFolder;
        for (const SortKey &key : m_sortOrder) {
            const int c = compare(key.field, a, b);
            if (c != 0)
                return key.ascending ? c < 0 : c > 0;
        }
        return false;
    });
    QList<RemoteItem> sorted;
    sorted.reserve(list.size());
    for (qsizetype index : order)
        sorted.append(std::move(list[index]));
    list = std::move(sorted);
}

void AppModel::pruneSelection()
{
    if (m_selection.isEmpty())
        return;
    QSet<quint32> shown;
    shown.reserve(displayedCount());
    for (const RemoteItem &item : displayedItems())
        shown.insert(item.id);
    bool allShown = true;
    for (quint32 id : std::as_const(m_selection)) {
        if (!shown.contains(id)) {
            allShown = false;
            break;
        }
    }
    if (allShown)
        return;
    setSelection(m_selection & shown);
}

} // namespace model
