#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <optional>
#include <utility>

namespace apple {

// The item table of a HEIF file, as far as the size of a derived picture goes: each item's type,
// where its data lies, and the pictures a grid, overlay or identity is made of. libheif allocates a
// derived picture as large as its own header says, and checks that size only against its limit on
// a side, so the size is read here first. The table reads the boxes libheif 1.15 reads, as it reads
// them; a file it could read two ways (an item named twice, a second 'meta', 'iinf', 'iloc', 'iprp'
// or 'idat' box, an 'iloc' field libheif skips) is not readable. Outside input: every read is
// bounded by the file.
class HeifItemTable
{
public:
    explicit HeifItemTable(const QByteArray &file);

    // Whether libheif 1.15 can decode the picture `id` within bounds: it, every picture it is
    // derived from and its auxiliary planes (alpha, depth) are coded pictures ('hvc1', 'av01') or
    // grids, overlays and identities, none derived from itself or more than a few steps deep, and
    // each grid's and overlay's output is at most `maxSide` on a side and `maxPixels` in all.
    // False where the table does not say.
    bool decodableWithin(quint32 id, int maxSide, qint64 maxPixels) const;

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
        bool named = false;   // by an 'infe' box
        bool located = false; // by an 'iloc' entry
    };

    void readMeta(qsizetype begin, qsizetype end);
    void readItemInfo(qsizetype begin, qsizetype end);
    void readLocations(qsizetype begin, qsizetype end);
    void readReferences(qsizetype begin, qsizetype end);
    // The first `size` bytes of an item's data; nothing when they are not all in the file.
    std::optional<QByteArray> leadingData(const Item &item, qsizetype size) const;
    // A grid's or overlay's output width and height, from its header.
    std::optional<std::pair<quint32, quint32>> outputSize(const Item &item) const;
    // decodableWithin() for `id`, an input of the pictures on `path`: the number of pictures on
    // its longest line of inputs, 0 for a picture not decodable. `heights` holds those of the
    // pictures found decodable.
    int pictureHeight(quint32 id, int maxSide, qint64 maxPixels, QSet<quint32> &path,
                      QHash<quint32, int> &heights) const;

    QByteArray file;
    qsizetype idatBegin = -1, idatEnd = -1;
    QHash<quint32, Item> items;
    QHash<quint32, QList<quint32>> madeOf;        // 'dimg': a derived picture's inputs
    QHash<quint32, QList<quint32>> auxiliariesOf; // 'auxl': a picture's alpha and depth planes
    bool readable = true;
};

} // namespace apple
