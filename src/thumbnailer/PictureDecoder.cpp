#include "PictureDecoder.h"

#include "HeifDecoder.h"
#include "JpegHeader.h"
#include "apple/ExifReader.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QSemaphore>
#include <QThreadPool>
#include <QTransform>
#include <algorithm>
#include <libheif/heif.h>

namespace thumbnailer {

namespace {

// A 64 x 64 HEIC of 592 bytes (libheif's HEVC encoder at quality 50): decoding it once sets up
// libheif's and its HEVC decoder's tables.
constexpr char smallHeic[] =
    "0000001c6674797068656963000000006d696631686569636d6961660000013f6d657461000000000000002168646c72"
    "000000000000000070696374000000000000000000000000000000000e7069746d00000000000100000022696c6f6300"
    "000000444000010001000000000163000100000000000000ed0000002369696e6600000000000100000015696e666502"
    "000000000100006876633100000000bf69707270000000a16970636f0000007568766343010370000000000000000000"
    "1ef000fcfdf8f800000f03200001001840010c01ffff03700000030090000003000003001eba02402100010028420101"
    "03700000030090000003000003001ea020810596ea4929ae6c08000003000800000300084022000100074401c172b022"
    "400000001469737065000000000000004000000040000000107069786900000000030808080000001669706d61000000"
    "0000000001000103810283000000f56d646174000000e92801af13809213f197a7cc917f4ec25ec7b1b9a5d089e0bee0"
    "6ce9bdaeeaae8b0fab21c3af71e110895dd0693402ef631c436f9933abee0cb248e347d8f0e2db26ee9a8c77f0c21478"
    "5f76c83a03717431aaa7eec7557dccd27367695a204c00cde4db79a9cca8f223aa09cb923811ec31a92a587f03b22520"
    "fe85f202af7651f7805101d102390418ee990e5bc6ff9ed6390e9342c4325f31425810e49b3e07e80981db1d23f49135"
    "5dbf64bb8f907fa3ac746c814152ea0d138561da206d99941d8cbac5daa8ce020c0516a9bc6a24a56720e5adf062474e"
    "c89483fa1203eb43784fbf62a7518470";

// What decoding takes beyond the picture's own pixels, as measured (docs/ARCHITECTURE.md): the
// decoder's tables and rows, a thread or two, the scaled copy.
constexpr qint64 overhead = 48 << 20;

// Qt's readers refuse to allocate more than this for one picture: the most pixels decoded here,
// at eight bytes each (16 bits a channel).
constexpr int qtAllocationLimitMB = int(PictureDecoder::largestPixels * 8 / 1'000'000);

bool startsWith(const QByteArray &bytes, const char *magic, qsizetype size, qsizetype at = 0)
{
    return bytes.size() >= at + size && std::equal(magic, magic + size, bytes.constData() + at);
}

QSize fitted(QSize size, int maxSide)
{
    return std::max(size.width(), size.height()) > maxSide
               ? size.scaled(maxSide, maxSide, Qt::KeepAspectRatio)
               : size;
}

QImage oriented(const QImage &image, int orientation)
{
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.transformed(QTransform().rotate(180));
    case 4:
        return image.mirrored(false, true);
    case 5:
        return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8:
        return image.transformed(QTransform().rotate(-90));
    default:
        return image;
    }
}

// Bytes per pixel that a Qt reader's picture of `format` takes once decoded.
qint64 bytesPerPixel(QImage::Format format)
{
    const int bits = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    return std::max(4, (bits + 7) / 8);
}

// A JPEG through Qt's reader, which decodes at a reduced scale where it can. Its header says what
// decoding keeps: every coefficient of a progressive picture, else a row of blocks at a time.
QImage readJpeg(const QByteArray &bytes, int maxSide, bool autoTransform,
                const PictureDecoder::Allowance &allow, qint64 largestPixels = PictureDecoder::largestPixels)
{
    const std::optional<JpegHeader> header = JpegHeader::read(bytes);
    if (!header || qint64(header->width) * header->height > largestPixels ||
        header->scans > PictureDecoder::mostScans)
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAllocationLimit(qtAllocationLimitMB);
    reader.setAutoTransform(autoTransform);
    const QSize size(header->width, header->height);
    const QSize scaled = fitted(size, maxSide);
    if (allow) {
        // The decoder's output is at most an eighth of each side larger than asked (it scales by
        // eighths), and the rows it keeps are a few of the picture's width.
        const qint64 output = std::max(qint64(size.width()) * size.height() / 64,
                                       qint64(scaled.width() * 2) * scaled.height() * 2);
        if (!allow(header->coefficientBytes + output * 4 + qint64(size.width()) * 64 * header->components +
                   overhead))
            return {};
    }
    if (scaled != size)
        reader.setScaledSize(scaled);
    return reader.read();
}

// PNG, GIF, TIFF and WebP through Qt's readers: the whole picture, as its header declares it (a
// GIF's screen, a TIFF's first picture), then scaled.
QImage readWithQt(const QByteArray &bytes, const char *format, int maxSide,
                  const PictureDecoder::Allowance &allow)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAllocationLimit(qtAllocationLimitMB);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    // Qt's reader gives a GIF's first frame, and decodes it onto the whole logical screen.
    if (size.isValid() && pictureFormat(bytes) == PictureFormat::gif)
        size = size.expandedTo(
            QSize(quint8(bytes[6]) | quint8(bytes[7]) << 8, quint8(bytes[8]) | quint8(bytes[9]) << 8));
    if (!size.isValid() || size.isEmpty() ||
        qint64(size.width()) * size.height() > PictureDecoder::largestPixels)
        return {};
    const QSize scaled = fitted(size, maxSide);
    if (allow &&
        !allow(qint64(size.width()) * size.height() * bytesPerPixel(reader.imageFormat()) * 2 + overhead))
        return {};
    if (scaled != size)
        reader.setScaledSize(scaled);
    return reader.read();
}

// The thumbnail a file's Exif block holds, turned as the file says. Exif thumbnails are JPEG;
// nothing else is read from there.
QImage readEmbedded(const QByteArray &bytes, int maxSide, const PictureDecoder::Allowance &allow)
{
    const apple::ExifReader exif(bytes);
    const std::optional<QByteArray> thumbnail = exif.thumbnail();
    if (!thumbnail || pictureFormat(*thumbnail) != PictureFormat::jpeg)
        return {};
    const QImage image = readJpeg(*thumbnail, maxSide, false, allow, PictureDecoder::largestEmbeddedPixels);
    return image.isNull() ? image : oriented(image, exif.orientation());
}

} // namespace

PictureFormat pictureFormat(const QByteArray &bytes)
{
    if (startsWith(bytes, "\xFF\xD8\xFF", 3))
        return PictureFormat::jpeg;
    if (startsWith(bytes, "\x89PNG\r\n\x1A\n", 8))
        return PictureFormat::png;
    if (startsWith(bytes, "GIF87a", 6) || startsWith(bytes, "GIF89a", 6))
        return PictureFormat::gif;
    if (startsWith(bytes, "II*\0", 4) || startsWith(bytes, "MM\0*", 4))
        return PictureFormat::tiff;
    if (startsWith(bytes, "RIFF", 4) && startsWith(bytes, "WEBP", 4, 8))
        return PictureFormat::webp;
    if (startsWith(bytes, "ftyp", 4, 4)) {
        for (const char *brand : {"heic", "heix", "mif1", "msf1", "hevc", "heim", "heis", "avif"}) {
            if (startsWith(bytes, brand, 4, 8))
                return PictureFormat::heif;
        }
    }
    return PictureFormat::none;
}

QImage PictureDecoder::thumbnail(const QByteArray &bytes, const PictureRequest &request,
                                 const Allowance &allow)
{
    if (request.embeddedOnly)
        return readEmbedded(bytes, request.maxSide, allow);
    switch (pictureFormat(bytes)) {
    case PictureFormat::jpeg:
        return readJpeg(bytes, request.maxSide, true, allow);
    case PictureFormat::png:
        return readWithQt(bytes, "png", request.maxSide, allow);
    case PictureFormat::gif:
        return readWithQt(bytes, "gif", request.maxSide, allow);
    case PictureFormat::tiff:
        return readWithQt(bytes, "tiff", request.maxSide, allow);
    case PictureFormat::webp:
        return readWithQt(bytes, "webp", request.maxSide, allow);
    case PictureFormat::heif:
        return HeifDecoder::thumbnail(bytes, request, allow);
    case PictureFormat::none:
        break;
    }
    return {};
}

void PictureDecoder::warmUp()
{
    heif_init(nullptr);
    // Large enough that decoding scales (a JPEG by eighths, then smoothly) as a photo's does.
    QImage sample(1024, 768, QImage::Format_ARGB32);
    for (int y = 0; y < sample.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(sample.scanLine(y));
        for (int x = 0; x < sample.width(); ++x)
            line[x] = qRgba(x & 0xFF, y & 0xFF, (x ^ y) & 0xFF, 0xFF);
    }
    QList<QByteArray> pictures;
    for (const char *format : {"jpeg", "png", "webp", "tiff"}) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        if (writer.write(format == QByteArrayView("jpeg") ? sample : sample.scaled(64, 48)))
            pictures << buffer.data();
    }
    // Qt writes no GIF: a 1 x 1 picture.
    pictures << QByteArray::fromHex(
        "474946383961010001008000000000ffffff21f90401000000002c00000000010001000002024401003b");
    for (const QByteArray &picture : std::as_const(pictures))
        (void)thumbnail(picture, {360, 160, false}, [](qint64) { return true; });
}

void PictureDecoder::keepPoolThread()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(1);
    pool->setExpiryTimeout(-1);
    QSemaphore started;
    pool->start([&started] { started.release(); });
    started.acquire();
}

} // namespace thumbnailer
