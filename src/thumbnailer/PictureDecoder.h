#pragma once

#include <QByteArray>
#include <QImage>
#include <functional>

namespace thumbnailer {

// The formats a phone's pictures come in, told by their first bytes; nothing else is decoded.
enum class PictureFormat
{
    none,
    jpeg,
    png,
    gif,
    tiff, // TIFF, and the raw formats built on it (DNG, ProRAW): their first picture
    webp,
    heif, // HEIC, HEIF and AVIF
};

PictureFormat pictureFormat(const QByteArray &bytes);

// What is asked of a picture.
struct PictureRequest
{
    int maxSide = 360;         // the thumbnail's longer side at most
    int shownSide = 160;       // a thumbnail the file holds serves when its longer side is at least this
    bool embeddedOnly = false; // the bytes are a file's start: only the thumbnail its Exif block holds
};

// Decodes a picture from a phone for a thumbnail. It runs only in the helper process
// (tovarindo-thumbnailer), under the ceilings the application sets on it: the bytes are outside
// input, and a file of a few hundred bytes can name gigabytes.
class PictureDecoder
{
public:
    // Told, once the picture's declared size is known and before anything is decoded for it, how
    // many bytes decoding it may take beyond what the process holds now; false when it may not
    // take them, and the picture then gives none.
    using Allowance = std::function<bool(qint64 bytes)>;

    // The picture at most `request.maxSide` on its longer side, its orientation applied; a null
    // image for bytes of no format listed, a picture that declares more than is decoded here, or
    // one that does not decode.
    static QImage thumbnail(const QByteArray &bytes, const PictureRequest &request,
                            const Allowance &allow = {});

    // Gives Qt's pool one thread, started now and kept. Qt scales and converts a large picture on
    // that pool and waits for it: a thread started while a picture is held to its memory could find
    // no room for its stack and leave the wait without end. Called once, before any picture.
    static void keepPoolThread();

    // Loads the readers of every format and runs each once on a tiny picture made here, so that a
    // process copied from this one decodes its first picture as fast as its later ones. Starts no
    // thread that outlives it.
    static void warmUp();

    // No picture is decoded that declares more pixels than this (a 48-megapixel photo passes):
    // a few hundred bytes can name hundreds of megapixels.
    static constexpr qint64 largestPixels = 64'000'000;
    // A progressive JPEG is decoded once per scan; phones write about ten.
    static constexpr int mostScans = 100;
    // The most pixels of a thumbnail embedded in a file's Exif block: it lives in one segment of at
    // most 64 KB, and cameras write 160 x 120, some up to 640 x 480. Its bytes bound nothing of what
    // its header declares (a progressive JPEG of empty scans declares any size in a kilobyte).
    static constexpr qint64 largestEmbeddedPixels = 1024 * 1024;
};

} // namespace thumbnailer
