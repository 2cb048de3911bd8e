#pragma once

#include <QBuffer>
#include <QDataStream>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <algorithm>
#include <initializer_list>
#include <libheif/heif.h>
#include <utility>

// Photos as a phone keeps them, made in the test: Qt-encoded JPEG and PNG, JPEG with an EXIF
// block (camera model, orientation, embedded thumbnail), HEIC through libheif's encoder (with
// or without EXIF), TIFF structures as raw files begin.
namespace photo_fixtures {

inline QByteArray encode(const QImage &image, const char *format)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data;
}

inline QImage filled(int w, int h, Qt::GlobalColor color = Qt::darkCyan)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// `image` as QImageWriter writes it in `format`, with the writer's settings given (-1 and 0 leave
// its defaults).
inline QByteArray written(const QImage &image, const char *format, int quality = -1, bool progressive = false,
                          int compression = 0)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.setCompression(compression);
    writer.write(image);
    return data;
}

// A picture of photo-like content: gradients and noise, which compress as a camera's do.
inline QImage photoImage(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator noise(3);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x / 16 + noise.bounded(16)) & 0xFF, (y / 16 + noise.bounded(16)) & 0xFF,
                           ((x + y) / 32) & 0xFF);
    }
    return image;
}

// The file libheif writes of `context`, which it then frees.
inline QByteArray writtenAndFreed(heif_context *context)
{
    QByteArray out;
    heif_writer writer{1, [](heif_context *, const void *data, size_t size, void *userdata) {
                           static_cast<QByteArray *>(userdata)->append(static_cast<const char *>(data),
                                                                       qsizetype(size));
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    heif_context_write(context, &writer, &out);
    heif_context_free(context);
    return out;
}

// A big-endian EXIF block: IFD0 with Model and Orientation, IFD1 pointing at a thumbnail.
inline QByteArray exifBlock(const QByteArray &model, quint16 orientation, const QByteArray &thumbnail)
{
    const QByteArray modelText = model + '\0';
    const quint32 ifd0 = 8, ifd0Size = 2 + 2 * 12 + 4;
    const quint32 modelAt = ifd0 + ifd0Size;
    const quint32 ifd1 = modelAt + quint32(modelText.size());
    const quint32 thumbAt = ifd1 + 2 + 2 * 12 + 4;
    QByteArray tiff;
    QDataStream out(&tiff, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);
    out.writeRawData("MM", 2);
    out << quint16(42) << ifd0;
    out << quint16(2);
    out << quint16(0x0110) << quint16(2) << quint32(modelText.size()) << modelAt;
    out << quint16(0x0112) << quint16(3) << quint32(1) << orientation << quint16(0);
    out << ifd1;
    out.writeRawData(modelText.constData(), int(modelText.size()));
    out << quint16(2);
    out << quint16(0x0201) << quint16(4) << quint32(1) << thumbAt;
    out << quint16(0x0202) << quint16(4) << quint32(1) << quint32(thumbnail.size());
    out << quint32(0);
    out.writeRawData(thumbnail.constData(), int(thumbnail.size()));
    return QByteArray("Exif\0\0", 6) + tiff;
}

// `jpeg` with `exif` as its first segment (APP1), as cameras write it.
inline QByteArray withExif(const QByteArray &jpeg, const QByteArray &exif)
{
    QByteArray out("\xFF\xD8\xFF\xE1", 4);
    const quint16 length = quint16(exif.size() + 2);
    out.append(char(length >> 8)).append(char(length & 0xFF));
    return out + exif + jpeg.mid(2);
}

inline QByteArray jpegWithExif(const QImage &image, const QByteArray &exif)
{
    return withExif(encode(image, "JPEG"), exif);
}

// A GIF of `width` × `height` whose pixel at (x, y) is `colour(x, y)`, an index in `palette` (RGB
// triples, a power of two of them, at least two); `transparent`, when not negative, is the index
// drawn as transparent. Qt writes no GIF: its codes are written uncompressed and stay one width,
// as the simplest encoders write them, a clear code before the table would grow a bit.
template <class Colour>
QByteArray gifOf(int width, int height, const QByteArray &palette, int transparent, Colour colour)
{
    int tableBits = 1;
    while ((3 << tableBits) < palette.size())
        ++tableBits;
    const int least = std::max(2, tableBits); // codes start one bit wider
    QByteArray out("GIF89a");
    const auto u16 = [&out](int v) {
        out += char(v & 0xFF);
        out += char((v >> 8) & 0xFF);
    };
    u16(width);
    u16(height);
    out += char(0xF0 | (tableBits - 1)); // a global table of 2^tableBits colours
    out += QByteArray(2, '\0');
    out += palette;
    if (transparent >= 0) {
        out += QByteArray("\x21\xF9\x04\x01\x00\x00", 6);
        out += char(transparent);
        out += char(0);
    }
    out += char(0x2C);
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    out += char(0);
    out += char(least);
    QByteArray codes;
    quint32 bits = 0;
    int count = 0;
    const int codeBits = least + 1, clear = 1 << least, end = clear + 1;
    const auto put = [&](int code) {
        bits |= quint32(code) << count;
        count += codeBits;
        while (count >= 8) {
            codes += char(bits & 0xFF);
            bits >>= 8;
            count -= 8;
        }
    };
    // Each code after a clear adds an entry to the decoder's table; it widens its codes once the
    // table fills 2^codeBits.
    const int betweenClears = (1 << codeBits) - (end + 1);
    int sinceClear = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (sinceClear++ % betweenClears == 0)
                put(clear);
            put(colour(x, y));
        }
    }
    put(end);
    if (count > 0)
        codes += char(bits & 0xFF);
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const QByteArray block = codes.mid(at, 255);
        out += char(block.size());
        out += block;
    }
    out += char(0);
    out += char(0x3B);
    return out;
}

// A GIF of `image` in 256 greys.
inline QByteArray gif(const QImage &image)
{
    QByteArray greys;
    for (int i = 0; i < 256; ++i)
        greys += QByteArray(3, char(i));
    return gifOf(image.width(), image.height(), greys, -1,
                 [&image](int x, int y) { return qGray(image.pixel(x, y)); });
}

// A TIFF file as raw formats (DNG, ProRAW) begin: the bytes of an EXIF block without its header.
inline QByteArray tiffFile(const QByteArray &model, const QByteArray &thumbnail)
{
    return exifBlock(model, 1, thumbnail).mid(6);
}

// An 8-bit RGB picture of `w` × `h` for libheif's encoders, byte x of row y being `pixel(x, y)`;
// the caller releases it.
template <typename Pixel>
heif_image *heifImageOf(int w, int h, Pixel pixel)
{
    heif_image *image = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x)
            plane[y * stride + x] = uint8_t(pixel(x, y));
    return image;
}

// A HEIC photo of `w` × `h` whose bytes (red, green, blue, row by row) `pixel(x, y)` gives, `x`
// counting bytes; with `exif` (a block with its "Exif\0\0" header) stored as the image's Exif
// item, as a phone's camera stores it, and with `thumbnail` a thumbnail of that longer side.
// Encoded at libheif's default preset, or at `preset`.
template <typename Pixel>
QByteArray heicOf(int w, int h, Pixel pixel, const QByteArray &exif = {}, int thumbnail = 0,
                  const char *preset = nullptr)
{
    heif_context *context = heif_context_alloc();
    heif_image *image = heifImageOf(w, h, pixel);
    heif_encoder *encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    if (preset)
        heif_encoder_set_parameter(encoder, "preset", preset);
    heif_image_handle *handle = nullptr;
    heif_context_encode_image(context, image, encoder, nullptr, &handle);
    if (!exif.isEmpty())
        heif_context_add_exif_metadata(context, handle, exif.constData(), int(exif.size()));
    if (thumbnail > 0) {
        heif_image_handle *small = nullptr;
        heif_context_encode_thumbnail(context, image, handle, encoder, nullptr, thumbnail, &small);
        heif_image_handle_release(small);
    }
    heif_image_handle_release(handle);
    heif_encoder_release(encoder);
    heif_image_release(image);
    return writtenAndFreed(context);
}

// A HEIC photo of diagonal stripes; a `plain` one is of one colour and encoded fast (a large
// picture for a test of memory).
inline QByteArray heic(int w, int h, const QByteArray &exif = {}, int thumbnail = 0, bool plain = false)
{
    if (plain)
        return heicOf(
            w, h, [](int, int) { return 128; }, exif, thumbnail, "ultrafast");
    return heicOf(
        w, h, [](int x, int y) { return x + y; }, exif, thumbnail);
}

namespace detail {

inline QByteArray box(const char *type, const QByteArray &payload)
{
    QByteArray out;
    QDataStream(&out, QIODevice::WriteOnly) << quint32(8 + payload.size());
    return out + QByteArray(type, 4) + payload;
}

// A box with a version and flags.
inline QByteArray fullBox(const char *type, quint8 version, const QByteArray &payload)
{
    return box(type, QByteArray(1, char(version)) + QByteArray(3, '\0') + payload);
}

inline QByteArray be(std::initializer_list<std::pair<quint32, int>> fields)
{
    QByteArray out;
    for (const auto &[value, bytes] : fields)
        for (int i = bytes - 1; i >= 0; --i)
            out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

// The first whole box of `type` in `file`.
inline QByteArray findBox(const QByteArray &file, const char *type)
{
    const qsizetype at = file.indexOf(QByteArray(type, 4)) - 4;
    if (at < 0)
        return {};
    QDataStream in(file.mid(at, 4));
    quint32 size = 0;
    in >> size;
    return file.mid(at, size);
}

} // namespace detail

// A HEIC grid picture written box by box, as a phone's camera writes large photos: a 'grid' item
// that declares `declared` (its 'ispe') and whose grid data says `output`, made of `columns` ×
// `rows` references to one coded tile, the single picture of `tile` (a file from heic()).
inline QByteArray heicGrid(const QByteArray &tile, QSize declared, QSize output, int columns, int rows,
                           bool overlay = false)
{
    using detail::be;
    using detail::box;
    using detail::fullBox;
    const QByteArray hvcC = detail::findBox(tile, "hvcC");
    const QByteArray tileSize = detail::findBox(tile, "ispe");
    const QByteArray coded = detail::findBox(tile, "mdat").mid(8);
    const bool wide = output.width() > 0xFFFF || output.height() > 0xFFFF;
    const int side = wide ? 4 : 2;
    const QByteArray size = be({{quint32(output.width()), side}, {quint32(output.height()), side}});
    QByteArray grid = be({{0, 1}, {wide ? 1u : 0u, 1}});
    if (overlay) {
        // The canvas's fill, the size, then where each reference goes.
        grid += QByteArray(8, '\0') + size;
        const quint32 tileSide = quint32(quint8(tileSize[14])) << 8 | quint8(tileSize[15]);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x)
                grid += be({{quint32(x) * tileSide, side}, {quint32(y) * tileSide, side}});
    } else {
        grid += be({{quint32(rows - 1), 1}, {quint32(columns - 1), 1}}) + size;
    }
    QByteArray references = be({{1, 2}, {quint32(columns * rows), 2}});
    for (int i = 0; i < columns * rows; ++i)
        references += be({{2, 2}});
    const QByteArray ftyp = box("ftyp", "heic" + be({{0, 4}}) + "mif1heic");
    const auto meta = [&](quint32 codedAt) {
        return fullBox(
            "meta", 0,
            fullBox("hdlr", 0, be({{0, 4}}) + "pict" + QByteArray(13, '\0')) +
                fullBox("pitm", 0, be({{1, 2}})) +
                fullBox(
                    "iinf", 0,
                    be({{2, 2}}) +
                        fullBox("infe", 2,
                                be({{1, 2}, {0, 2}}) + (overlay ? "iovl" : "grid") + QByteArray(1, '\0')) +
                        fullBox("infe", 2, be({{2, 2}, {0, 2}}) + "hvc1" + QByteArray(1, '\0'))) +
                fullBox("iref", 0, box("dimg", references)) +
                // Item 1 in the 'idat' box, item 2 at `codedAt` in the file.
                fullBox("iloc", 1,
                        be({{0x44, 1},
                            {0, 1},
                            {2, 2},
                            {1, 2},
                            {1, 2},
                            {0, 2},
                            {1, 2},
                            {0, 4},
                            {quint32(grid.size()), 4},
                            {2, 2},
                            {0, 2},
                            {0, 2},
                            {1, 2},
                            {codedAt, 4},
                            {quint32(coded.size()), 4}})) +
                box("idat", grid) +
                box("iprp",
                    box("ipco",
                        fullBox("ispe", 0,
                                be({{quint32(declared.width()), 4}, {quint32(declared.height()), 4}})) +
                            hvcC + tileSize) +
                        fullBox(
                            "ipma", 0,
                            be({{2, 4}, {1, 2}, {1, 1}, {0x81, 1}, {2, 2}, {2, 1}, {0x82, 1}, {0x03, 1}}))));
    };
    const quint32 codedAt = quint32(ftyp.size() + meta(0).size() + 8);
    return ftyp + meta(codedAt) + box("mdat", coded);
}

namespace detail {

// Bits of a NAL unit's payload, most significant first.
struct BitReader
{
    const QByteArray &bytes;
    qsizetype at = 0; // in bits

    bool bit()
    {
        const bool one = (quint8(bytes[at / 8]) >> (7 - at % 8)) & 1;
        ++at;
        return one;
    }
    quint32 bits(int count)
    {
        quint32 value = 0;
        while (count-- > 0)
            value = value << 1 | quint32(bit());
        return value;
    }
    quint32 unsignedGolomb()
    {
        int zeros = 0;
        while (!bit())
            ++zeros;
        return (1u << zeros) - 1 + bits(zeros);
    }
};

struct BitWriter
{
    QByteArray bytes;
    int used = 8; // bits of the last byte

    void bit(bool one)
    {
        if (used == 8) {
            bytes.append('\0');
            used = 0;
        }
        if (one)
            bytes.back() = char(quint8(bytes.back()) | (0x80 >> used));
        ++used;
    }
    void bits(quint32 value, int count)
    {
        while (count-- > 0)
            bit((value >> count) & 1);
    }
    void unsignedGolomb(quint32 value)
    {
        int length = 0;
        while ((value + 1) >> (length + 1))
            ++length;
        bits(0, length);
        bits(value + 1, length + 1);
    }
};

// A NAL unit's payload without, and with, its emulation prevention bytes.
inline QByteArray unescaped(const QByteArray &nal)
{
    QByteArray out;
    int zeros = 0;
    for (const char c : nal) {
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        out.append(c);
    }
    return out;
}

inline QByteArray escaped(const QByteArray &payload)
{
    QByteArray out;
    int zeros = 0;
    for (const char c : payload) {
        if (zeros >= 2 && quint8(c) <= 3) {
            out.append(char(3));
            zeros = 0;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        out.append(c);
    }
    return out;
}

// An HEVC sequence parameter set (of one layer, as libheif's encoder writes it) that says the
// coded picture is `width` × `height`; everything after the size is kept bit for bit.
inline QByteArray resizedSequence(const QByteArray &nal, quint32 width, quint32 height)
{
    const QByteArray payload = unescaped(nal.mid(2));
    BitReader in{payload};
    BitWriter out;
    out.bits(in.bits(8), 8);   // parameter set ids, one layer
    out.bits(in.bits(32), 32); // profile, tier, level: 96 bits
    out.bits(in.bits(32), 32);
    out.bits(in.bits(32), 32);
    out.unsignedGolomb(in.unsignedGolomb()); // its id
    const quint32 chroma = in.unsignedGolomb();
    out.unsignedGolomb(chroma);
    if (chroma == 3)
        out.bit(in.bit());
    in.unsignedGolomb();
    in.unsignedGolomb();
    out.unsignedGolomb(width);
    out.unsignedGolomb(height);
    // The rest up to its stop bit, then a stop bit where the new length puts it.
    qsizetype stop = payload.size() * 8 - 1;
    while (stop > in.at && !((quint8(payload[stop / 8]) >> (7 - stop % 8)) & 1))
        --stop;
    while (in.at < stop)
        out.bit(in.bit());
    out.bit(true);
    return nal.left(2) + escaped(out.bytes);
}

} // namespace detail

// The 'hvcC' box of `tile` (a file from heic()) with its coded picture said to be `width` ×
// `height`: an HEVC decoder makes a picture of that size from the tile's data.
inline QByteArray hvcCCodedAs(const QByteArray &tile, quint32 width, quint32 height)
{
    const QByteArray box = detail::findBox(tile, "hvcC");
    QByteArray payload = box.mid(8, 23);
    const int arrays = quint8(box[8 + 22]);
    qsizetype at = 8 + 23;
    for (int a = 0; a < arrays; ++a) {
        const int type = quint8(box[at]) & 0x3F;
        const int count = quint8(box[at + 1]) << 8 | quint8(box[at + 2]);
        payload += box.mid(at, 3);
        at += 3;
        for (int n = 0; n < count; ++n) {
            const int length = quint8(box[at]) << 8 | quint8(box[at + 1]);
            QByteArray nal = box.mid(at + 2, length);
            at += 2 + length;
            if (type == 33)
                nal = detail::resizedSequence(nal, width, height);
            payload += detail::be({{quint32(nal.size()), 2}}) + nal;
        }
    }
    return detail::box("hvcC", payload);
}

// Pieces of HEIF files written box by box, for the files no camera writes. heifFile() puts them
// together around the one coded tile of a file from heic(): the tile is item 2, its data in an
// 'mdat' box at tileAt(), before the 'meta' boxes; item 1 is the primary picture.
namespace heif_boxes {

using detail::be;
using detail::box;
using detail::fullBox;

inline QByteArray ftyp()
{
    return box("ftyp", "heic" + be({{0, 4}}) + "mif1heic");
}

inline quint32 tileAt()
{
    return quint32(ftyp().size() + 8);
}

inline QByteArray codedTile(const QByteArray &tile)
{
    return detail::findBox(tile, "mdat").mid(8);
}

// An item of `type`; a 'mime' item holds plain text.
inline QByteArray infe(quint32 id, const char *type)
{
    QByteArray payload = be({{id, 2}, {0, 2}}) + QByteArray(type, 4) + QByteArray(1, '\0');
    if (QByteArray(type) == "mime")
        payload += QByteArray("text/plain\0\0", 12);
    return fullBox("infe", 2, payload);
}

inline QByteArray iinf(const QList<QByteArray> &entries)
{
    return fullBox("iinf", 0, be({{quint32(entries.size()), 2}}) + entries.join());
}

// A grid of `columns` × `rows` tiles, or an overlay of `layers` pictures at its origin, `output` large.
inline QByteArray gridData(QSize output, int columns = 1, int rows = 1)
{
    return be({{0, 2}, {quint32(rows - 1), 1}, {quint32(columns - 1), 1}}) +
           be({{quint32(output.width()), 2}, {quint32(output.height()), 2}});
}

inline QByteArray overlayData(QSize output, int layers = 1)
{
    return be({{0, 2}}) + QByteArray(8, '\0') +
           be({{quint32(output.width()), 2}, {quint32(output.height()), 2}}) + QByteArray(4 * layers, '\0');
}

// Where an item's data lies: in the 'idat' box, or in the file (the tile's at tileAt()); a
// location without a length has no extent.
struct Location
{
    quint32 id = 0;
    quint32 offset = 0;
    quint32 length = 0;
    bool inIdat = true;
};

inline Location tileLocation(const QByteArray &tile)
{
    return {2, tileAt(), quint32(codedTile(tile).size()), false};
}

// Version 1, offsets and lengths of 4 bytes, no base offset.
inline QByteArray iloc(const QList<Location> &locations)
{
    QByteArray payload = be({{0x44, 1}, {0, 1}, {quint32(locations.size()), 2}});
    for (const Location &at : locations) {
        payload += be({{at.id, 2}, {at.inIdat ? 1u : 0u, 2}, {0, 2}, {at.length > 0 ? 1u : 0u, 2}});
        if (at.length > 0)
            payload += be({{at.offset, 4}, {at.length, 4}});
    }
    return fullBox("iloc", 1, payload);
}

// 'dimg' references: each picture and the pictures it is made of.
inline QByteArray iref(const QList<std::pair<quint32, QList<quint32>>> &madeOf)
{
    QByteArray references;
    for (const auto &[from, inputs] : madeOf) {
        QByteArray payload = be({{from, 2}, {quint32(inputs.size()), 2}});
        for (const quint32 input : inputs)
            payload += be({{input, 2}});
        references += box("dimg", payload);
    }
    return fullBox("iref", 0, references);
}

// The tile's properties for item 2, and for each of `derived` a size of `declared`.
inline QByteArray iprp(const QByteArray &tile, QSize declared, const QList<quint32> &derived = {1})
{
    QByteArray associations = be({{quint32(derived.size() + 1), 4}});
    for (const quint32 id : derived)
        associations += be({{id, 2}, {1, 1}, {0x81, 1}});
    associations += be({{2, 2}, {2, 1}, {0x82, 1}, {0x03, 1}});
    return box("iprp",
               box("ipco",
                   fullBox("ispe", 0, be({{quint32(declared.width()), 4}, {quint32(declared.height()), 4}})) +
                       detail::findBox(tile, "hvcC") + detail::findBox(tile, "ispe")) +
                   fullBox("ipma", 0, associations));
}

inline QByteArray ispe(QSize size)
{
    return fullBox("ispe", 0, be({{quint32(size.width()), 4}, {quint32(size.height()), 4}}));
}

// Any `properties`, and for each item the properties it has (their places, from 1; all essential).
inline QByteArray iprpOf(const QList<QByteArray> &properties,
                         const QList<std::pair<quint32, QList<quint8>>> &associations)
{
    QByteArray entries = be({{quint32(associations.size()), 4}});
    for (const auto &[id, places] : associations) {
        entries += be({{id, 2}, {quint32(places.size()), 1}});
        for (const quint8 place : places)
            entries += be({{0x80u | place, 1}});
    }
    return box("iprp", box("ipco", properties.join()) + fullBox("ipma", 0, entries));
}

// A 'meta' box whose primary picture is item 1, around `children`.
inline QByteArray meta(const QByteArray &children)
{
    return fullBox("meta", 0,
                   fullBox("hdlr", 0, be({{0, 4}}) + "pict" + QByteArray(13, '\0')) +
                       fullBox("pitm", 0, be({{1, 2}})) + children);
}

inline QByteArray heifFile(const QByteArray &tile, const QByteArray &metas)
{
    return ftyp() + box("mdat", codedTile(tile)) + metas;
}

} // namespace heif_boxes

// `bytes` grown to exactly `size` with zeros after its end, which image decoders ignore.
inline QByteArray paddedTo(QByteArray bytes, qsizetype size)
{
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

// The size of a JPEG thumbnail; empty for none, (-2, -2) for bytes that are no JPEG.
inline QSize thumbnailSize(const std::optional<QByteArray> &jpeg)
{
    if (!jpeg)
        return {};
    const QImage image = QImage::fromData(*jpeg, "JPEG");
    return image.isNull() ? QSize(-2, -2) : image.size();
}

// A picture of photo-like content in which `seed` decides the noise and where the gradients begin,
// so that every seed gives a distinct picture.
inline QImage seededPhotoImage(int w, int h, quint32 seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator noise(seed);
    const int shift = int(seed * 37 % 256);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const quint32 bits = noise.generate();
            line[x] = qRgb(((x + shift) / 16 + int(bits & 15)) & 0xFF,
                           ((y + shift) / 12 + int(bits >> 4 & 15)) & 0xFF,
                           ((x + y) / 32 + shift + int(bits >> 8 & 7)) & 0xFF);
        }
    }
    return image;
}

// A JPEG photo as a phone writes it: 4,032 × 3,024 (unless told) of seeded content, written at a
// camera's quality after an Exif block whose thumbnail is the picture at 160 × 120.
inline QByteArray phoneJpeg(quint32 seed, QSize size = {4032, 3024}, int quality = 90)
{
    const QImage image = seededPhotoImage(size.width(), size.height(), seed);
    const QByteArray thumbnail =
        written(image.scaled(160, 120, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), "jpeg");
    return withExif(written(image, "jpeg", quality), exifBlock("Phone", 1, thumbnail));
}

} // namespace photo_fixtures
