#include "HeifItemTable.h"

#include <QSet>
#include <algorithm>

namespace apple {

namespace {

// Big-endian numbers from [at, end) of `bytes`; a read past `end` gives 0 and clears `ok`.
struct Reader
{
    const QByteArray &bytes;
    qsizetype at;
    qsizetype end;
    bool ok = true;

    quint64 number(int size)
    {
        if (size < 0 || size > 8 || size > end - at) {
            ok = false;
            return 0;
        }
        quint64 value = 0;
        for (int i = 0; i < size; ++i)
            value = (value << 8) | quint8(bytes[at++]);
        return value;
    }
    quint32 u8() { return quint32(number(1)); }
    quint32 u16() { return quint32(number(2)); }
    quint32 u32() { return quint32(number(4)); }
    QByteArray type()
    {
        if (end - at < 4) {
            ok = false;
            return {};
        }
        at += 4;
        return bytes.mid(at - 4, 4);
    }
};

// Calls `visit(type, payloadBegin, boxEnd)` for each box in [begin, end) of `bytes`; false when a
// box runs past `end`. libheif 1.15 refuses a box of size 0 (to the end of the file), as here.
template <typename Visit>
bool forEachBox(const QByteArray &bytes, qsizetype begin, qsizetype end, Visit visit)
{
    qsizetype at = begin;
    while (at < end) {
        Reader reader{bytes, at, end};
        quint64 size = reader.u32();
        const QByteArray type = reader.type();
        if (size == 1)
            size = reader.number(8);
        if (type == "uuid")
            reader.number(8), reader.number(8); // its extended type
        if (!reader.ok || size == 0 || size < quint64(reader.at - at) || size > quint64(end - at))
            return false;
        visit(type, reader.at, at + qsizetype(size));
        at += qsizetype(size);
    }
    return true;
}

} // namespace

HeifItemTable::HeifItemTable(const QByteArray &bytes) : file(bytes)
{
    // libheif 1.15 reads top-level boxes up to the first it cannot read, as here, and keeps the
    // last 'meta' box among them; the table reads the first.
    int metas = 0;
    qsizetype metaBegin = 0, metaEnd = 0;
    forEachBox(file, 0, file.size(), [&](const QByteArray &type, qsizetype begin, qsizetype end) {
        if (type == "meta" && metas++ == 0)
            metaBegin = begin, metaEnd = end;
    });
    if (metas == 1)
        readMeta(metaBegin, metaEnd);
    else
        readable = false;
}

void HeifItemTable::readMeta(qsizetype begin, qsizetype end)
{
    // libheif 1.15 reads the first of each of these boxes, the table any of them: a second one
    // leaves the table unreadable. A second 'iref' needs no such care: the table takes the
    // references of every 'iref' box, more than libheif takes, so it checks more pictures.
    QHash<QByteArray, int> seen;
    const auto visit = [this, &seen](const QByteArray &type, qsizetype from, qsizetype to) {
        if (++seen[type] > 1 && (type == "iinf" || type == "iloc" || type == "iprp" || type == "idat"))
            readable = false;
        else if (type == "iinf")
            readItemInfo(from, to);
        else if (type == "iloc")
            readLocations(from, to);
        else if (type == "iref")
            readReferences(from, to);
        else if (type == "idat")
            idatBegin = from, idatEnd = to;
    };
    // After the meta box's version and flags.
    if (end - begin < 4 || !forEachBox(file, begin + 4, end, visit))
        readable = false;
}

void HeifItemTable::readItemInfo(qsizetype begin, qsizetype end)
{
    Reader reader{file, begin, end};
    const quint32 version = reader.u8();
    reader.number(3);
    // The boxes that follow are the entries, whatever their count says, unless it says none.
    const quint64 count = reader.number(version == 0 ? 2 : 4);
    if (!reader.ok)
        readable = false;
    if (!reader.ok || count == 0)
        return;
    if (!forEachBox(file, reader.at, end, [this](const QByteArray &type, qsizetype from, qsizetype to) {
            if (type != "infe")
                return;
            Reader entry{file, from, to};
            const quint32 version = entry.u8();
            entry.number(3);
            const quint32 id = version < 3 ? entry.u16() : entry.u32();
            entry.u16(); // protection index
            // Before version 2, no item type: not a picture.
            const QByteArray itemType = version < 2 ? QByteArray() : entry.type();
            if (!entry.ok)
                readable = false;
            Item &item = items[id];
            // libheif 1.15 keeps an item's first entry.
            if (item.named)
                readable = false;
            item.named = true;
            item.type = itemType;
        }))
        readable = false;
}

void HeifItemTable::readLocations(qsizetype begin, qsizetype end)
{
    Reader reader{file, begin, end};
    const quint32 version = reader.u8();
    reader.number(3);
    const quint32 sizes = reader.u8(), moreSizes = reader.u8();
    const int offsetSize = int(sizes >> 4), lengthSize = int(sizes & 0xF),
              baseOffsetSize = int(moreSizes >> 4);
    // libheif 1.15 reads an extent index only in version 2 (in version 1 too, by the format), and
    // skips a field of a size other than 4 or 8 (the format allows no other).
    const int indexSize = version == 2 ? int(moreSizes & 0xF) : 0;
    const auto readsAsLibheif = [](int size) { return size == 0 || size == 4 || size == 8; };
    if (version > 2 || (version == 1 && (moreSizes & 0xF) != 0) || !readsAsLibheif(offsetSize) ||
        !readsAsLibheif(lengthSize) || !readsAsLibheif(baseOffsetSize) || !readsAsLibheif(indexSize)) {
        readable = false;
        return;
    }
    const quint32 count = version < 2 ? reader.u16() : reader.u32();
    // Far past any file, and small enough that a sum of two cannot overflow.
    constexpr quint64 largestOffset = quint64(1) << 48;
    for (quint32 i = 0; i < count && reader.ok; ++i) {
        const quint32 id = version < 2 ? reader.u16() : reader.u32();
        Item located;
        if (version == 1 || version == 2)
            located.constructionMethod = int(reader.u16() & 0xF);
        reader.u16(); // data reference index
        const quint64 baseOffset = reader.number(baseOffsetSize);
        const quint32 extents = reader.u16();
        for (quint32 j = 0; j < extents && reader.ok; ++j) {
            reader.number(indexSize);
            const quint64 offset = reader.number(offsetSize);
            const quint64 length = reader.number(lengthSize);
            // A length of 0 is the rest of the file by the format, and nothing to libheif 1.15.
            if (baseOffset >= largestOffset || offset >= largestOffset || length == 0) {
                readable = false;
                return;
            }
            located.extents.append({baseOffset + offset, length});
        }
        Item &item = items[id];
        // libheif 1.15 keeps an item's first entry.
        if (item.located)
            readable = false;
        item.located = true;
        item.constructionMethod = located.constructionMethod;
        item.extents = located.extents;
    }
    if (!reader.ok)
        readable = false;
}

void HeifItemTable::readReferences(qsizetype begin, qsizetype end)
{
    Reader reader{file, begin, end};
    const quint32 version = reader.u8();
    reader.number(3);
    // libheif 1.15 reads each reference right after the one before, whatever size its header
    // says: a reference is read only where that size is what it takes.
    const auto visit = [this, version](const QByteArray &type, qsizetype from, qsizetype to) {
        Reader entry{file, from, to};
        const quint32 source = version == 0 ? entry.u16() : entry.u32();
        const quint32 count = entry.u16();
        for (quint32 i = 0; i < count && entry.ok; ++i) {
            const quint32 target = version == 0 ? entry.u16() : entry.u32();
            if (!entry.ok)
                break;
            if (type == "dimg")
                madeOf[source].append(target);
            else if (type == "auxl")
                auxiliariesOf[target].append(source);
        }
        if (!entry.ok || entry.at != to)
            readable = false;
    };
    if (!reader.ok || !forEachBox(file, reader.at, end, visit))
        readable = false;
}

std::optional<QByteArray> HeifItemTable::leadingData(const Item &item, qsizetype size) const
{
    qsizetype begin = 0, end = file.size();
    if (item.constructionMethod == 1 && idatBegin >= 0)
        begin = idatBegin, end = idatEnd;
    else if (item.constructionMethod != 0)
        return std::nullopt;
    QByteArray data;
    for (const Extent &extent : item.extents) {
        if (extent.offset > quint64(end - begin))
            return std::nullopt;
        const qsizetype from = begin + qsizetype(extent.offset);
        if (extent.length > quint64(end - from))
            return std::nullopt;
        data += file.mid(from, std::min(qsizetype(extent.length), size - data.size()));
        if (data.size() >= size)
            return data;
    }
    return std::nullopt;
}

std::optional<std::pair<quint32, quint32>> HeifItemTable::outputSize(const Item &item) const
{
    // A grid's header: version, flags, rows and columns; an overlay's: version, flags and four
    // 16-bit fill values. Then the output width and height, 32 bits each when flags say so.
    const qsizetype before = item.type == "iovl" ? 10 : 4;
    const std::optional<QByteArray> head = leadingData(item, before);
    if (!head)
        return std::nullopt;
    const int fieldSize = quint8(head->at(1)) & 1 ? 4 : 2;
    const std::optional<QByteArray> data = leadingData(item, before + 2 * fieldSize);
    if (!data)
        return std::nullopt;
    Reader reader{*data, before, data->size()};
    const quint32 width = quint32(reader.number(fieldSize)), height = quint32(reader.number(fieldSize));
    if (!reader.ok)
        return std::nullopt;
    return std::pair(width, height);
}

bool HeifItemTable::decodableWithin(quint32 id, int maxSide, qint64 maxPixels) const
{
    QSet<quint32> path;
    QHash<quint32, int> heights;
    return readable && pictureHeight(id, maxSide, maxPixels, path, heights) > 0;
}

int HeifItemTable::pictureHeight(quint32 id, int maxSide, qint64 maxPixels, QSet<quint32> &path,
                                 QHash<quint32, int> &heights) const
{
    // libheif 1.15 decodes a derived picture's inputs by recursion, with no end where a picture is
    // derived from itself; no camera derives one more than a few steps deep (an identity of a grid
    // of tiles).
    constexpr qsizetype deepest = 8;
    if (path.contains(id))
        return 0;
    if (const auto known = heights.constFind(id); known != heights.constEnd())
        return path.size() + *known <= deepest ? *known : 0;
    if (path.size() >= deepest)
        return 0;
    const auto found = items.constFind(id);
    if (found == items.constEnd())
        return 0;
    // What libheif 1.15 decodes as a picture; it checks that a grid's tiles are pictures, not an
    // overlay's or identity's inputs, and aborts on any other ('Exif', 'mime', even 'jpeg', which
    // it does not decode).
    const QByteArray &type = found->type;
    if (type == "grid" || type == "iovl") {
        const std::optional<std::pair<quint32, quint32>> size = outputSize(*found);
        if (!size || size->first > quint32(maxSide) || size->second > quint32(maxSide) ||
            qint64(size->first) * size->second > maxPixels)
            return 0;
    } else if (type != "iden" && type != "hvc1" && type != "av01") {
        return 0;
    }
    path.insert(id);
    int height = 1;
    for (const quint32 input : madeOf.value(id) + auxiliariesOf.value(id)) {
        const int below = pictureHeight(input, maxSide, maxPixels, path, heights);
        if (below == 0)
            return 0;
        height = std::max(height, below + 1);
    }
    path.remove(id);
    heights.insert(id, height);
    return height;
}

} // namespace apple
