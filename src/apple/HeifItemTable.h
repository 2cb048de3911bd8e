#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <optional>
#include <utility>

namespace apple {

// The item table of a HEIF file, as far as the size of a derived picture goes: each item's type,
// where its data lies, and the pictures a grid, overlay or identity is made of. libheif allocates a
// derived picture as large as its own header says, and checks that size only against its limit on
// a side, so the size is read here first. Outside input: every read is bounded by the file.
class HeifItemTable
{
public:
    explicit HeifItemTable(const QByteArray &file);

    // Whether the picture `id`, and every picture it is derived from or is the main picture of
    // (an alpha plane), is at most `maxSide` on a side and `maxPixels` in all where its header
    // gives a size (a grid's or overlay's output). False where the table does not say.
    bool derivedWithin(quint32 id, int maxSide, qint64 maxPixels) const;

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
    QHash<quint32, QList<quint32>> madeOf;        // 'dimg': a derived picture's inputs
    QHash<quint32, QList<quint32>> auxiliariesOf; // 'auxl': a picture's alpha and depth planes
    bool readable = true;
};

} // namespace apple
