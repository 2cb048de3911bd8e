/*
 * Parses a HEIF file's boxes into a table of items keyed by id, then answers whether a picture, or
 * one it is derived from, declares too large an output. The constructor walks the top-level boxes
 * to the first 'meta', whose children fill the items, the 'idat' range and the derivation lists in
 * whatever order they come. The queries only read that state: derivedWithin follows the derivation
 * lists and gets each grid's or overlay's size through outputSize and leadingData. Box positions
 * are absolute offsets into the file, which the table keeps as a member.
 */
#include "HeifItemTable.h"

#include <algorithm>

namespace thumbnailer {

namespace {

// Big-endian numbers from [at, end) of `bytes`; a read past `end` gives 0 and clears `ok`.
struct Reader
{
    // A reference, so the array has to outlive the reader.
    const QByteArray &bytes;
    qsizetype at;
    qsizetype end;
    bool ok = true;

    quint64 number(int size)
    {
        // Subtracting keeps the check free of overflow, as `at` never passes `end`. A size of 0 is
        // valid and gives 0, which is how an absent 'iloc' field reads.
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

// Calls `visit(type, payloadBegin, boxEnd)` for each box in [begin, end) of `bytes`, up to the
// first that cannot be read.
template <typename Visit>
void forEachBox(const QByteArray &bytes, qsizetype begin, qsizetype end, Visit visit)
{
    qsizetype at = begin;
    while (at < end) {
        Reader reader{bytes, at, end};
        quint64 size = reader.u32();
        const QByteArray type = reader.type();
        // The order follows the layout: a 64-bit size stands after the type, and a uuid's extended
        // type after both.
        if (size == 1)
            size = reader.number(8);
        if (type == "uuid")
            reader.number(8), reader.number(8); // its extended type
        // The size counts the box's own header, so it is at least the bytes just read: 8, or 16
        // with a 64-bit size. The upper bound keeps a child inside its parent; a size of 0 would
        // never advance.
        if (!reader.ok || size == 0 || size < quint64(reader.at - at) || size > quint64(end - at))
            return;
        visit(type, reader.at, at + qsizetype(size));
        at += qsizetype(size);
    }
}

} // namespace

HeifItemTable::HeifItemTable(const QByteArray &bytes) : file(bytes)
{
    bool found = false;
    forEachBox(file, 0, file.size(), [&](const QByteArray &type, qsizetype begin, qsizetype end) {
        if (type == "meta" && !found) {
            found = true;
            readMeta(begin, end);
        }
    });
}

void HeifItemTable::readMeta(qsizetype begin, qsizetype end)
{
    bool info = false, locations = false, data = false;
    // After the meta box's version and flags; the first of each box, every 'iref'.
    forEachBox(file, begin + 4, end, [&](const QByteArray &type, qsizetype from, qsizetype to) {
        // exchange returns the old flag, so the first box of a type passes and later ones do not,
        // even when the first proved unreadable.
        if (type == "iinf" && !std::exchange(info, true))
            readItemInfo(from, to);
        else if (type == "iloc" && !std::exchange(locations, true))
            readLocations(from, to);
        else if (type == "iref")
            readReferences(from, to);
        else if (type == "idat" && !std::exchange(data, true))
            idatBegin = from, idatEnd = to;
    });
}

void HeifItemTable::readItemInfo(qsizetype begin, qsizetype end)
{
    Reader reader{file, begin, end};
    const quint32 version = reader.u8();
    reader.number(3);
    reader.number(version == 0 ? 2 : 4); // the count; the boxes that follow are the entries
    if (!reader.ok)
        return;
    forEachBox(file, reader.at, end, [this](const QByteArray &type, qsizetype from, qsizetype to) {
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
            return;
        // Creates the entry or finds the one 'iloc' made; each box fills only its own fields, so
        // either may come first.
        Item &item = items[id];
        if (!std::exchange(item.named, true))
            item.type = itemType;
    });
}

void HeifItemTable::readLocations(qsizetype begin, qsizetype end)
{
    Reader reader{file, begin, end};
    const quint32 version = reader.u8();
    reader.number(3);
    const quint32 sizes = reader.u8(), moreSizes = reader.u8();
    // Each size is half a byte: 0x48 means 4-byte offsets and 8-byte lengths. Values over 8 fail
    // in number() when used.
    const int offsetSize = int(sizes >> 4), lengthSize = int(sizes & 0xF),
              baseOffsetSize = int(moreSizes >> 4);
    const int indexSize = version == 1 || version == 2 ? int(moreSizes & 0xF) : 0;
    const quint32 count = version < 2 ? reader.u16() : reader.u32();
    // Far past any file, and small enough that a sum of two cannot overflow.
    constexpr quint64 largestOffset = quint64(1) << 48;
    // An entry takes at least 6 bytes, so a count beyond what the box holds stops when the reader
    // runs out.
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
            if (baseOffset < largestOffset && offset < largestOffset)
                located.extents.append({baseOffset + offset, length});
        }
        // An entry cut short is dropped before it touches the table; those stored earlier stay.
        if (!reader.ok)
            return;
        Item &item = items[id];
        if (!std::exchange(item.located, true)) {
            item.constructionMethod = located.constructionMethod;
            item.extents = located.extents;
        }
    }
}

void HeifItemTable::readReferences(qsizetype begin, qsizetype end)
{
    Reader reader{file, begin, end};
    const quint32 version = reader.u8();
    reader.number(3);
    if (!reader.ok)
        return;
    forEachBox(file, reader.at, end, [this, version](const QByteArray &type, qsizetype from, qsizetype to) {
        if (type != "dimg")
            return;
        Reader entry{file, from, to};
        const quint32 source = version == 0 ? entry.u16() : entry.u32();
        const quint32 count = entry.u16();
        for (quint32 i = 0; i < count && entry.ok; ++i) {
            const quint32 target = version == 0 ? entry.u16() : entry.u32();
            // Without this check the 0 from a failed read would be recorded as item 0.
            if (entry.ok)
                madeOf[source].append(target);
        }
    });
}

std::optional<QByteArray> HeifItemTable::leadingData(const Item &item, qsizetype size) const
{
    // Method 0 counts offsets from the start of the file, method 1 from the 'idat' payload; method
    // 1 without an 'idat' gives nothing.
    qsizetype begin = 0, end = file.size();
    if (item.constructionMethod == 1 && idatBegin >= 0)
        begin = idatBegin, end = idatEnd;
    else if (item.constructionMethod != 0)
        return std::nullopt;
    QByteArray data;
    for (const Extent &extent : item.extents) {
        // Offset and length are checked one after the other, unsigned and before the casts, so no
        // large value can wrap.
        if (extent.offset > quint64(end - begin))
            return std::nullopt;
        const qsizetype from = begin + qsizetype(extent.offset);
        if (extent.length > quint64(end - from))
            return std::nullopt;
        // Takes only what is still needed: for 8 bytes from extents of 5 and 10, it takes 5, then
        // 3.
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
    // The flags had to be read first to know how much to ask for: a grid with 32-bit fields needs
    // 4 + 8 = 12 bytes, an overlay with 16-bit ones 10 + 4 = 14.
    const std::optional<QByteArray> data = leadingData(item, before + 2 * fieldSize);
    if (!data)
        return std::nullopt;
    Reader reader{*data, before, data->size()};
    const quint32 width = quint32(reader.number(fieldSize)), height = quint32(reader.number(fieldSize));
    if (!reader.ok)
        return std::nullopt;
    return std::pair(width, height);
}

bool HeifItemTable::derivedWithin(quint32 id, int maxSide, qint64 maxPixels) const
{
    // Every picture `id` is made of, each once, without recursion: the references are the file's.
    QList<quint32> waiting{id};
    QHash<quint32, bool> seen;
    while (!waiting.isEmpty()) {
        const quint32 next = waiting.takeLast();
        // Keeps references that form a loop from running forever, and shared inputs from being
        // checked twice.
        if (seen.contains(next))
            continue;
        seen.insert(next, true);
        const auto found = items.constFind(next);
        if (found == items.constEnd())
            continue;
        if (found->type == "grid" || found->type == "iovl") {
            const std::optional<std::pair<quint32, quint32>> size = outputSize(*found);
            // The sides are compared first, so for a positive `maxSide` both are below 2^31 when
            // multiplied and the product fits in 64 bits.
            if (size && (size->first > quint32(maxSide) || size->second > quint32(maxSide) ||
                         qint64(size->first) * size->second > maxPixels))
                return false;
        }
        // A grid within the limits still has its inputs examined, as one may itself be derived; an
        // item without inputs adds nothing.
        waiting += madeOf.value(next);
    }
    return true;
}

} // namespace thumbnailer
