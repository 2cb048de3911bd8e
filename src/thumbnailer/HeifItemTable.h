#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <optional>
#include <utility>

namespace thumbnailer {

// The grids and overlays of a HEIF file, as far as their size goes, read from the item table
// ('iinf', 'iloc', 'idat', 'iref') without decoding anything. libheif allocates a grid or overlay
// as large as its own header says, whatever the file declares, so a picture made of one far larger
// than it declares is refused here in microseconds instead of at the memory ceiling of the helper
// process seconds later. Only a shortcut: the ceilings are what bound a decode, and what the table
// cannot read it does not refuse. Outside input: every read is bounded by the file.
class HeifItemTable
{
public:
    explicit HeifItemTable(const QByteArray &file);

    // False when the picture `id`, or a picture it is derived from, is a grid or overlay whose
    // header says more than `maxSide` on a side or `maxPixels` in all.
    bool derivedWithin(quint32 id, int maxSide, qint64 maxPixels) const;
    // The type of item `id` as its 'infe' box names it ("grid", "iovl", "iden", "hvc1", ...); empty
    // when the table does not name it.
    QByteArray type(quint32 id) const { return items.value(id).type; }

private:
    struct Extent
    {
        quint64 offset = 0;
        quint64 length = 0;
    };
    struct Item
    {
        QByteArray type;
        int constructionMethod = 0;
        QList<Extent> extents;
        bool named = false;   // by an 'infe' box; the first counts
        bool located = false; // by an 'iloc' entry; the first counts
    };

    void readMeta(qsizetype begin, qsizetype end);
    void readItemInfo(qsizetype begin, qsizetype end);
    void readLocations(qsizetype begin, qsizetype end);
    void readReferences(qsizetype begin, qsizetype end);
    // The first `size` bytes of an item's data; nothing when they are not all in the file.
    std::optional<QByteArray> leadingData(const Item &item, qsizetype size) const;
    // A grid's or overlay's output width and height, from its header.
    std::optional<std::pair<quint32, quint32>> outputSize(const Item &item) const;

    QByteArray file;
    qsizetype idatBegin = -1, idatEnd = -1;
    QHash<quint32, Item> items;
    QHash<quint32, QList<quint32>> madeOf; // 'dimg': a derived picture's inputs
};

} // namespace thumbnailer
