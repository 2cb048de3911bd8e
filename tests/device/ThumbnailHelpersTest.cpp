#include "device/ThumbnailHelpers.h"

#include "HeapPeak.h"
#include "LogMark.h"
#include "PhotoFixtures.h"
#include "TestLoop.h"
#include "ThumbnailGate.h"
#include "TransparentPictures.h"
#include "device/Printable.h"
#include "device/ThumbnailHelperProtocol.h"
#include "runtime/Cancellation.h"
#include "runtime/Spawn.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using device::ThumbnailHelper;
using device::ThumbnailHelpers;
using device::ThumbnailRequest;
using Ending = ThumbnailHelper::Ending;

using namespace photo_fixtures;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Each picture is held to its declared size only in optimised builds; under the sanitizers the
// application's sampled ceiling ends what is larger than it says.
constexpr bool declaredSizeHolds = false;
#else
constexpr bool declaredSizeHolds = true;
#endif

#if defined(__SANITIZE_THREAD__)
// Qt is not built for ThreadSanitizer, and a helper converts and scales large pictures on Qt's
// pool, whose hand-offs the sanitizer cannot see: in the helpers, only races of the project's own
// code count. Set before any thread starts; the helpers inherit it.
const bool helpersIgnoreQt = [] {
    qputenv("TSAN_OPTIONS", qgetenv("TSAN_OPTIONS") + " ignore_noninstrumented_modules=1");
    return true;
}();
#endif

// The thumbnail processes this test process runs now: the helpers, or the warm parents.
std::set<pid_t> children(bool warm)
{
    const std::vector<pid_t> found =
        testing_support::helperProcesses(QStringLiteral("tovarindo-thumbnailer"), warm);
    return {found.begin(), found.end()};
}

std::set<pid_t> helpers()
{
    return children(false);
}

// The application's settings, with what the helpers write to their standard error forwarded to
// the test's and kept: a sanitizer's report there is a fault of the helper, whatever ended it.
struct Forwarded
{
    std::mutex mutex;
    QByteArray output;

    ThumbnailHelpers::Settings settings(int count = 2)
    {
        ThumbnailHelpers::Settings settings = ThumbnailHelpers::defaults();
        settings.helpers = count;
        settings.output = [this](QByteArrayView text) {
            std::cerr.write(text.data(), text.size()).flush();
            std::lock_guard lock(mutex);
            output += text;
        };
        return settings;
    }
    bool sanitizerSpoke()
    {
        std::lock_guard lock(mutex);
        return output.contains("Sanitizer") || output.contains("runtime error");
    }
};

const char *named(Ending ending)
{
    switch (ending) {
    case Ending::answered:
        return "answered";
    case Ending::overDeclared:
        return "more than declared";
    case Ending::memory:
        return "memory ceiling";
    case Ending::processor:
        return "processor ceiling";
    case Ending::idle:
        return "idle ceiling";
    case Ending::wall:
        return "wall-time ceiling";
    case Ending::signal:
        return "signal";
    case Ending::killed:
        return "killed from outside";
    case Ending::exited:
        return "exit";
    case Ending::malformed:
        return "malformed answer";
    case Ending::stopped:
        return "stopped";
    case Ending::dropped:
        return "dropped";
    case Ending::unavailable:
        return "unavailable";
    case Ending::crowded:
        return "crowded";
    }
    return "?";
}

ThumbnailRequest asked(QByteArray bytes, bool embeddedOnly = false)
{
    return {std::move(bytes), 360, device::shownSide, embeddedOnly};
}

// Pictures of the formats phones keep besides HEIF, as large as their few bytes declare.

QByteArray progressiveJpeg(const QImage &image)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    return data;
}

// `jpeg` with its frame header saying `width` × `height`: a decoder sizes everything by it.
QByteArray framedAs(QByteArray jpeg, int width, int height)
{
    for (const char marker : {'\xC0', '\xC2'}) {
        const qsizetype at = jpeg.indexOf(QByteArray("\xFF") + marker);
        if (at > 0) {
            const char size[4] = {char(height >> 8), char(height), char(width >> 8), char(width)};
            jpeg.replace(at + 5, 4, size, 4);
            return jpeg;
        }
    }
    return {};
}

// `jpeg` with its first scan repeated until it has `scans` scans: each is decoded over the whole
// picture.
QByteArray withScans(const QByteArray &jpeg, int scans)
{
    const qsizetype first = jpeg.indexOf("\xFF\xDA");
    const qsizetype second = jpeg.indexOf("\xFF\xDA", first + 2);
    if (first < 0 || second < 0)
        return {};
    const QByteArray scan = jpeg.mid(first, second - first);
    return jpeg.left(second) + scan.repeated(scans - 1) + jpeg.mid(second);
}

// A GIF whose logical screen is `width` × `height`, holding one frame of one pixel: 35 bytes.
QByteArray gifScreen(quint16 width, quint16 height)
{
    QByteArray gif("GIF89a");
    gif += char(width & 0xFF);
    gif += char(width >> 8);
    gif += char(height & 0xFF);
    gif += char(height >> 8);
    gif += QByteArray("\x80\x00\x00"
                      "\x00\x00\x00"
                      "\xFF\xFF\xFF",
                      9);                                              // two colours
    gif += QByteArray("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10); // a frame of 1 × 1
    gif += QByteArray("\x02\x02\x44\x01\x00\x3B", 6);                  // clear, pixel 0, end; the trailer
    return gif;
}

// A row of a table of pictures, and how it ends.
struct Row
{
    const char *what;
    QByteArray bytes;
    Ending ending;
    QSize thumbnail; // for an answer: the thumbnail's size, empty for none
    int signal = 0;
    bool embeddedOnly = false;
};

// Hands every row to helpers as the application does, several at once, under a memory ceiling
// below what the largest lie takes in every build, so that each row ends the same way in all of
// them, and above what the honest rows take. Each row ends as it says, in a helper: this process
// grows by little, no helper's sanitizer speaks, each failure is logged once, honest pictures
// still decode afterwards, and no helper outlives its owner.
void expectEndings(const std::vector<Row> &rows)
{
    Forwarded forwarded;
    testing_support::LogMark log;
    {
        ThumbnailHelpers::Settings settings = forwarded.settings(4);
        settings.ceilings.memory = 512 << 20;
        ThumbnailHelpers owner(settings);
        // What the pictures cost this process, counted once its threads run.
        owner.decodeAndWait(asked(heic(64, 64)));
        testing_support::HeapPeak::reset();
        std::vector<ThumbnailHelpers::Result> results(rows.size());
        std::atomic<int> left = int(rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            owner.decode(asked(rows[i].bytes, rows[i].embeddedOnly), {},
                         [&results, &left, i](ThumbnailHelpers::Result result) {
                             results[i] = std::move(result);
                             --left;
                         });
        while (left > 0)
            std::this_thread::sleep_for(10ms);
        const qint64 grown = testing_support::HeapPeak::growth();
        int failures = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row &row = rows[i];
            const ThumbnailHelpers::Result &result = results[i];
            EXPECT_STREQ(named(result.ending), named(row.ending)) << row.what;
            EXPECT_EQ(thumbnailSize(result.jpeg), row.thumbnail) << row.what;
            if (row.signal) {
                EXPECT_EQ(result.code, row.signal) << row.what;
            }
            failures += result.ending == Ending::answered ? 0 : 1;
        }
        EXPECT_FALSE(forwarded.sanitizerSpoke());
        EXPECT_LT(grown, 32 << 20) << "held by this process";
        EXPECT_EQ(log.lines().filter(QStringLiteral("A picture got no thumbnail")).size(), failures);

        // Honest pictures still decode, in the processes that served hostile ones.
        EXPECT_EQ(thumbnailSize(owner.decodeAndWait(asked(heic(800, 600))).jpeg), QSize(360, 270));
        EXPECT_EQ(thumbnailSize(owner.decodeAndWait(asked(encode(filled(800, 600), "JPEG"))).jpeg),
                  QSize(360, 270));
        EXPECT_FALSE(helpers().empty());
    }
    EXPECT_TRUE(helpers().empty()) << "no helper outlives its owner";
}

} // namespace

TEST(ThumbnailHelpers, PicturesOfEveryFormatEndInTheirHelperAndNeverTouchTheApplication)
{
    // The other formats: each declares more than its bytes hold, and decodes to that in a helper.
    const QImage photo = filled(640, 480);
    const QByteArray progressive = progressiveJpeg(photo);
    const QByteArray huge20000 = framedAs(progressive, 20000, 20000);
    // Made in the format the writers take, since Qt converts a large picture on its own threads,
    // which ThreadSanitizer can't follow.
    QImage canvas(5600, 5600, QImage::Format_ARGB32);
    canvas.fill(Qt::darkCyan);
    const QByteArray losslessWebp = written(canvas, "webp", 100);
    const QByteArray lzwTiff = written(canvas, "tiff", -1, false, 1);
    canvas = {};
    const QByteArray webpInExif =
        jpegWithExif(photo, exifBlock("iPhone 15 Pro", 1, losslessWebp)).left(0x20000);
    const QByteArray jpegInExif =
        jpegWithExif(filled(4000, 3000), exifBlock("iPhone 15 Pro", 6, written(filled(160, 120), "jpeg")))
            .left(0x20000);

    const QSize none;
    expectEndings({
        // Honest pictures of every format a phone keeps, scaled to the longer side.
        {"a JPEG", encode(filled(1000, 500), "JPEG"), Ending::answered, {360, 180}},
        {"a progressive JPEG", progressive, Ending::answered, {360, 270}},
        {"a PNG", encode(filled(200, 100), "PNG"), Ending::answered, {200, 100}},
        {"a GIF", gif(filled(400, 300)), Ending::answered, {360, 270}},
        {"a TIFF", written(filled(400, 300), "tiff"), Ending::answered, {360, 270}},
        {"a WebP", written(filled(400, 300), "webp"), Ending::answered, {360, 270}},
        {"bytes of no picture", "not an image", Ending::answered, none},
        {"no bytes at all", "", Ending::answered, none},
        {"a BMP, which no phone keeps", encode(filled(64, 64), "BMP"), Ending::answered, none},
        // A file read in part gives only the thumbnail its Exif block holds, turned as it says;
        // that thumbnail must be a JPEG.
        {"the start of a JPEG with a thumbnail", jpegInExif, Ending::answered, {120, 160}, 0, true},
        {"the start of a JPEG without one", encode(filled(4000, 3000), "JPEG").left(0x20000),
         Ending::answered, none, 0, true},

        // What a few bytes of other formats declare: decoded in the helper, or refused unread.
        {"a progressive JPEG of 20,000 × 20,000", huge20000, Ending::answered, none},
        {"a progressive JPEG of 200 scans", withScans(progressive, 200), Ending::answered, none},
        {"a lossless WebP of 5,600 × 5,600", losslessWebp, Ending::answered, {360, 360}},
        {"a GIF whose screen is 5,600 × 5,600", gifScreen(5600, 5600), Ending::answered, {360, 360}},
        {"an LZW TIFF of 5,600 × 5,600", lzwTiff, Ending::answered, {360, 360}},
        {"the start of a JPEG whose Exif thumbnail is that WebP", webpInExif, Ending::answered, none, 0,
         true},

    });
}

TEST(ThumbnailHelpers, HeifPicturesEndAsTheirHelperDecides)
{
    using namespace heif_boxes;
    const QByteArray tile = heic(64, 64);
    const Location tileData = tileLocation(tile);
    const auto codedData = [&](quint32 id) { return Location{id, tileAt(), tileData.length, false}; };
    // The tile's coded stream, said to be 16,376 × 16,376: within libheif's limit on a side, over a
    // gigabyte once decoded, whatever size the file declares.
    const QByteArray huge = hvcCCodedAs(tile, 16376, 16376);
    const QSize declared(16384, 1);

    // A grid that declares 16,384 × 1 and whose header says 16,383 × 16,383: the files below that
    // read it two ways make a reader of the item table judge the small grid while libheif decodes
    // the huge one.
    const QByteArray hugeGrid = gridData({16383, 16383}), smallGrid = gridData(declared);
    const quint32 grid = quint32(hugeGrid.size());
    const Location hugeAt{1, 0, grid}, smallAt{1, grid, grid};
    const QByteArray pictures = iinf({infe(1, "grid"), infe(2, "hvc1")});
    const QByteArray common = iref({{1, {2}}}) + iprp(tile, declared);
    const QByteArray hugeMeta = meta(pictures + common + iloc({hugeAt, tileData}) + box("idat", hugeGrid));
    const QByteArray indexed =
        fullBox("iloc", 1,
                be({{0x44, 1}, {0x04, 1}, {2, 2}}) +
                    be({{2, 2}, {0, 2}, {0, 2}, {1, 2}, {tileData.offset, 4}, {tileData.length, 4}}) +
                    be({{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 4}, {grid, 4}, {1 + grid, 4}, {grid, 4}}));
    const QByteArray toTheEnd =
        fullBox("iloc", 1,
                be({{0x44, 1}, {0, 1}, {2, 2}}) +
                    be({{2, 2}, {0, 2}, {0, 2}, {1, 2}, {tileData.offset, 4}, {tileData.length, 4}}) +
                    be({{1, 2}, {1, 2}, {0, 2}, {2, 2}, {grid, 4}, {0, 4}, {0, 4}, {grid, 4}}));
    const QByteArray hidden =
        fullBox("iref", 0,
                box("dimg", be({{9, 2}, {1, 2}, {2, 2}}) + box("dimg", be({{1, 2}, {1, 2}, {3, 2}}))) +
                    box("dimg", be({{3, 2}, {1, 2}, {2, 2}})));

    // Item 1 of `type1` made of `inputs`; item 3 of `type3` (its data some bytes of Exif), and
    // item 4, where `more` names it, made of item 3.
    const QByteArray exif = QByteArray(4, '\0') + QByteArray("MM\0*", 4);
    const auto madeOf = [&](const char *type1, const QList<quint32> &inputs, const char *type3,
                            const QList<QByteArray> &more = {}) {
        const QByteArray type(type1);
        const QByteArray data = type == "iovl"   ? overlayData({64, 64})
                                : type == "grid" ? gridData({64, 64})
                                                 : "";
        const quint32 at = quint32(data.size());
        return heifFile(tile,
                        meta(iinf(QList<QByteArray>{infe(1, type1), infe(2, "hvc1"), infe(3, type3)} + more) +
                             iref({{1, inputs}, {4, {3}}}) + iprp(tile, {64, 64}, {1, 4}) +
                             iloc({{1, 0, at}, tileData, {3, at, quint32(exif.size())}, {4}}) +
                             box("idat", data + exif)));
    };
    // Item 1 of `type` made of `inputs` times the tile, with `more` boxes.
    const auto honest = [](const QByteArray &picture, const char *type, const QByteArray &data, int inputs,
                           QSize size, const QByteArray &more = {}) {
        return heifFile(picture, meta(iinf({infe(1, type), infe(2, "hvc1")}) +
                                      iref({{1, QList<quint32>(inputs, 2)}}) + iprp(picture, size) + more +
                                      iloc({{1, 0, quint32(data.size())}, tileLocation(picture)}) +
                                      box("idat", data)));
    };
    // A photo of 4,032 × 3,024 whose pictures are kept upright: a grid of two tiles, 3,024 × 4,032,
    // turned a quarter by an identity, or laid with a third tile onto an overlay.
    const QByteArray half = heic(1512, 4032, {}, 0, true);
    const QByteArray quarter = box("irot", be({{1, 1}}));
    const auto upright = [&](bool overlay) {
        const QByteArray data = overlay ? overlayData({4032, 3024}, 2) : QByteArray();
        const Location halfData{3, tileAt(), quint32(codedTile(half).size()), false};
        const QByteArray grid2 = gridData({3024, 4032}, 2, 1);
        return heifFile(
            half,
            meta(iinf({infe(1, overlay ? "iovl" : "iden"), infe(2, "grid"), infe(3, "hvc1")}) +
                 iref({{1, overlay ? QList<quint32>{2, 3} : QList<quint32>{2}}, {2, {3, 3}}}) +
                 iprpOf({detail::findBox(half, "hvcC"), ispe({1512, 4032}), ispe({3024, 4032}), quarter,
                         ispe({4032, 3024})},
                        {{1, overlay ? QList<quint8>{5} : QList<quint8>{3, 4}}, {2, {3}}, {3, {1, 2}}}) +
                 iloc({{1, 0, quint32(data.size())},
                       {2, quint32(data.size()), quint32(grid2.size())},
                       halfData}) +
                 box("idat", data + grid2)));
    };
    // The huge coded stream as the primary picture, as a grid's tiles, under an identity, and as
    // the alpha plane of an honest picture.
    const QByteArray hugeCoded =
        heifFile(tile, meta(iinf({infe(1, "hvc1")}) + iprpOf({huge, ispe(declared)}, {{1, {1, 2}}}) +
                            iloc({codedData(1)})));
    const auto overHuge = [&](const char *type, const QByteArray &data, int inputs) {
        return heifFile(tile,
                        meta(iinf({infe(1, type), infe(2, "hvc1")}) + iref({{1, QList<quint32>(inputs, 2)}}) +
                             iprpOf({huge, ispe(declared)}, {{1, {2}}, {2, {1, 2}}}) +
                             iloc({{1, 0, quint32(data.size())}, codedData(2)}) + box("idat", data)));
    };
    const QByteArray alpha =
        heifFile(tile, meta(iinf({infe(1, "hvc1"), infe(2, "hvc1")}) +
                            fullBox("iref", 0, box("auxl", be({{2, 2}, {1, 2}, {1, 2}}))) +
                            iprpOf({detail::findBox(tile, "hvcC"), ispe({64, 64}), huge,
                                    fullBox("auxC", 0, QByteArray("urn:mpeg:hevc:2015:auxid:1", 27))},
                                   {{1, {1, 2}}, {2, {3, 2, 4}}}) +
                            iloc({codedData(1), codedData(2)})));

    // `heif` with the size its primary picture declares (its first "ispe" property) changed.
    const auto declaring = [](QByteArray heif, quint32 width, quint32 height) {
        const qsizetype ispe = heif.indexOf("ispe");
        QByteArray size;
        QDataStream(&size, QIODevice::WriteOnly) << width << height;
        return ispe < 0 ? QByteArray() : heif.replace(ispe + 8, 8, size);
    };
    const QByteArray bigTile = heic(512, 512, {}, 0, true);
    const QByteArray plainPhoto = heic(1200, 900, {}, 0, true);
    // A picture larger than it says: held to its declared size, it ends at once; without that
    // limit (the sanitizers) the application's ceiling ends it.
    const Ending lie = declaredSizeHolds ? Ending::overDeclared : Ending::memory;

    const QSize none;
    expectEndings({
        {"a HEIC", heic(800, 600), Ending::answered, {360, 270}},
        // HEIF pictures that decode larger than they declare.
        {"a coded stream larger than its declared size", hugeCoded, lie, none},
        // libheif refuses a grid whose tiles are larger than its limit on a side allows together.
        {"a grid of such tiles", overHuge("grid", gridData(declared, 2, 2), 4), Ending::answered, none},
        {"an identity over one", overHuge("iden", {}, 1), lie, none},
        {"an alpha plane of that size", alpha, lie, none},
        // libheif 1.15 checks that a grid's tiles are pictures, not an overlay's or identity's
        // inputs: it aborts on any other.
        {"an overlay of an Exif item", madeOf("iovl", {3}, "Exif"), Ending::signal, none, SIGABRT},
        {"an identity of an Exif item", madeOf("iden", {3}, "Exif"), Ending::signal, none, SIGABRT},
        {"an overlay of a 'mime' item", madeOf("iovl", {3}, "mime"), Ending::signal, none, SIGABRT},
        {"an overlay of a 'jpeg' item", madeOf("iovl", {3}, "jpeg"), Ending::signal, none, SIGABRT},
        {"an overlay of an identity of an Exif item", madeOf("iovl", {4}, "Exif", {infe(4, "iden")}),
         Ending::signal, none, SIGABRT},
        {"an identity of itself", madeOf("iden", {1}, "Exif"), Ending::answered, none},

        // A grid's or overlay's header that names far more than the file declares is refused
        // before anything is decoded.
        {"a grid of 16,000 × 12,000 that declares 64 × 48", heicGrid(tile, {64, 48}, {16000, 12000}, 1, 1),
         Ending::answered, none},
        {"an overlay of 16,000 × 16,000 that declares 16,000 × 48",
         heicGrid(tile, {16000, 48}, {16000, 16000}, 1, 1, true), Ending::answered, none},
        {"a grid of 16,383 × 16,383 that declares 8,000 × 8,000",
         heicGrid(tile, {8000, 8000}, {16383, 16383}, 1, 1), Ending::answered, none},

        // Files that libheif reads one way and a reader of the item table could read another.
        {"two 'infe' for one item",
         heifFile(tile, meta(iinf({infe(1, "grid"), infe(2, "hvc1"), infe(1, "hvc1")}) + common +
                             iloc({hugeAt, tileData}) + box("idat", hugeGrid))),
         Ending::answered, none},
        {"a second 'iinf'",
         heifFile(tile, meta(pictures + iinf({infe(1, "hvc1")}) + common + iloc({hugeAt, tileData}) +
                             box("idat", hugeGrid))),
         Ending::answered, none},
        {"a second 'iloc'",
         heifFile(tile, meta(pictures + common + iloc({hugeAt, tileData}) + iloc({smallAt}) +
                             box("idat", hugeGrid + smallGrid))),
         Ending::answered, none},
        {"a second 'idat'",
         heifFile(tile, meta(pictures + common + iloc({hugeAt, tileData}) + box("idat", hugeGrid) +
                             box("idat", smallGrid))),
         Ending::answered, none},
        {"a second 'iprp'",
         honest(tile, "grid", gridData({128, 64}, 2, 1), 2, {128, 64}, iprp(tile, {64, 48})),
         Ending::answered,
         {128, 64}},
        {"two 'meta'",
         heifFile(tile, meta(pictures + common + iloc({{1, 0, grid}, tileData}) + box("idat", smallGrid)) +
                            hugeMeta),
         lie, none},
        {"an extent index in an 'iloc' of version 1",
         heifFile(tile, meta(pictures + common + indexed +
                             box("idat", QByteArray(1, '\0') + hugeGrid + smallGrid))),
         lie, none},
        {"an extent of length 0",
         heifFile(tile, meta(pictures + common + toTheEnd + box("idat", hugeGrid + smallGrid))),
         Ending::answered, none},
        {"a reference hidden in another",
         heifFile(tile, meta(iinf({infe(1, "grid"), infe(2, "hvc1"), infe(3, "grid")}) + hidden +
                             iprp(tile, declared, {1, 3}) + iloc({{1, 0, grid}, tileData, {3, grid, grid}}) +
                             box("idat", smallGrid + hugeGrid))),
         Ending::answered, none},

        // Honest HEIF pictures: a photo, an overlay, an identity, a panorama wider than a square of
        // the pixel budget, and a photo kept upright by an identity or an overlay.
        {"a grid",
         honest(tile, "grid", gridData({128, 64}, 2, 1), 2, {128, 64}),
         Ending::answered,
         {128, 64}},
        {"an overlay",
         honest(tile, "iovl", overlayData({128, 64}, 2), 2, {128, 64}),
         Ending::answered,
         {128, 64}},
        {"an identity", honest(tile, "iden", {}, 1, {64, 64}), Ending::answered, {64, 64}},
        {"a panorama",
         honest(bigTile, "grid", gridData({9216, 512}, 18, 1), 18, {9216, 512}),
         Ending::answered,
         {360, 20}},
        {"an identity turning a grid upright", upright(false), Ending::answered, {360, 270}},
        {"an overlay of a grid and a tile", upright(true), Ending::answered, {360, 270}},
        // A thumbnail the file holds serves where it is at least as large as a tile; the smallest
        // at least as large as asked, else the largest.
        {"a HEIC holding a thumbnail of 96", heic(1200, 900, {}, 96, true), Ending::answered, {360, 270}},
        {"a HEIC holding a thumbnail of 320", heic(1200, 900, {}, 320, true), Ending::answered, {320, 240}},
        {"a HEIC holding a thumbnail of 480", heic(1200, 900, {}, 480, true), Ending::answered, {360, 270}},
        // More than 64 megapixels declared are never decoded; a thumbnail the file holds still serves.
        {"a HEIC that declares 9,000 × 9,000", declaring(plainPhoto, 9000, 9000), Ending::answered, none},
        {"one that also holds a thumbnail",
         declaring(heic(1200, 900, {}, 240, true), 9000, 9000),
         Ending::answered,
         {240, 180}},
        {"a HEIC that declares 8,000 × 8,000",
         declaring(plainPhoto, 8000, 8000),
         Ending::answered,
         {360, 270}},
    });
}

TEST(ThumbnailHelpers, AHelperKilledWhileItDecodesCostsOnlyItsPicture)
{
    Forwarded forwarded;
    ThumbnailHelpers owner(forwarded.settings());
    // 48 megapixels: long enough to be caught in the middle.
    const QByteArray photo = heicGrid(heic(504, 504, {}, 0, true), {8064, 6048}, {8064, 6048}, 16, 12);
    std::atomic<bool> done = false;
    ThumbnailHelpers::Result killed;
    owner.decode(asked(photo), {}, [&](ThumbnailHelpers::Result result) {
        killed = std::move(result);
        done = true;
    });
    // Killed once it holds what decoding takes.
    bool sent = false;
    while (!done) {
        for (const pid_t pid : helpers()) {
            QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
            if (!sent && statm.open(QIODevice::ReadOnly) &&
                statm.readAll().split(' ').value(1).toLong() * ::sysconf(_SC_PAGESIZE) > (64l << 20))
                sent = ::kill(pid, SIGKILL) == 0;
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(killed.ending, Ending::killed);
    EXPECT_EQ(killed.code, SIGKILL);
    EXPECT_FALSE(killed.jpeg);
    EXPECT_EQ(thumbnailSize(owner.decodeAndWait(asked(heic(800, 600))).jpeg), QSize(360, 270));
    EXPECT_FALSE(forwarded.sanitizerSpoke());
}

TEST(ThumbnailHelpers, WithoutItsHelperAPictureGetsNoThumbnailAndTheReasonIsLoggedOnce)
{
    ThumbnailHelpers::Settings settings = ThumbnailHelpers::defaults();
    settings.helper = QDir::temp().filePath(QStringLiteral("no-such-folder/tovarindo-thumbnailer"));
    testing_support::LogMark log;
    ThumbnailHelpers owner(settings);
    for (int i = 0; i < 3; ++i) {
        const ThumbnailHelpers::Result result = owner.decodeAndWait(asked(heic(64, 64)));
        EXPECT_EQ(result.ending, Ending::unavailable);
        EXPECT_FALSE(result.jpeg);
    }
    const QStringList lines = log.lines().filter(QStringLiteral("Pictures get no thumbnails"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(settings.helper)) << lines[0].toStdString();
}

TEST(ThumbnailHelpers, WithoutAWayToStopAPictureNoHelperStartsAndNothingWaits)
{
    // A process out of descriptors: the owner cannot make the signal that stops a picture under
    // way, so it starts no helper, rather than have its end wait for a picture's ceilings. The log's
    // writer runs before, as in the application (the line it writes meanwhile may be lost).
    device::flushLog();
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    std::vector<int> taken;
    rlimit few = before;
    few.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    auto owner = std::make_unique<ThumbnailHelpers>(ThumbnailHelpers::defaults());
    for (const int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    // Descriptors are there again, but the owner stays without helpers.
    const ThumbnailHelpers::Result result = owner->decodeAndWait(asked(encode(filled(64, 64), "JPEG")));
    owner.reset();
    EXPECT_STREQ(named(result.ending), named(Ending::unavailable));
    EXPECT_FALSE(result.jpeg);
    EXPECT_TRUE(helpers().empty());
}

TEST(ThumbnailHelpers, PicturesAtOnceAreDecodedByTheHelpersItKeepsInGroupsOfTheirOwn)
{
    Forwarded forwarded;
    const QByteArray photo = heic(1536, 1536, {}, 0, true);
    ThumbnailHelpers owner(forwarded.settings(2));
    std::atomic<int> made = 0, left = 8;
    for (int i = 0; i < 8; ++i)
        owner.decode(asked(photo), {}, [&](ThumbnailHelpers::Result result) {
            made += thumbnailSize(result.jpeg) == QSize(360, 360) ? 1 : 0;
            --left;
        });
    std::set<pid_t> seen;
    size_t most = 0;
    while (left > 0) {
        const std::set<pid_t> now = helpers();
        most = std::max(most, now.size());
        seen.insert(now.begin(), now.end());
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(made, 8);
    EXPECT_LE(most, 2u);
    EXPECT_LE(seen.size(), 2u) << "a sound helper serves the next picture";
    // A terminal's Ctrl+C reaches this process's group, not the helpers'.
    for (const pid_t pid : helpers())
        EXPECT_EQ(::getpgid(pid), pid);
}

using testing_support::standInHelpers;
using testing_support::ThumbnailGate;

TEST(ThumbnailHelpers, TheApplicationHoldsAHelperToItsAnswersAndCeilings)
{
    // One ceiling at a time is short, so that a loaded machine never ends a picture by the other
    // first; counted from the moment the picture reaches the helper.
    ThumbnailHelpers::Settings settings = standInHelpers(4);
    std::atomic<qsizetype> written = 0;
    settings.output = [&](QByteArrayView text) { written += text.size(); };
    ThumbnailHelpers::Settings shortIdle = settings, shortProcessor = settings;
    shortIdle.ceilings.idle = 2s;
    shortProcessor.ceilings.processor = 300ms;

    const QByteArray thumbnail = encode(filled(360, 270), "JPEG");
    const struct
    {
        const char *what;
        QByteArray picture;
        Ending ending;
        QSize thumbnail = {};
        int code = 0;
        bool busy = false; // held to the short processor ceiling, not to the short idle one
    } rows[] = {
        {"a thumbnail", "echo:" + thumbnail, Ending::answered, {360, 270}},
        {"no thumbnail", "echo:", Ending::answered},
        {"a PNG", "echo:" + encode(filled(36, 27), "PNG"), Ending::malformed},
        {"a JPEG larger than asked", "echo:" + encode(filled(361, 100), "JPEG"), Ending::malformed},
        {"the start of a JPEG and nothing more", "echo:" + thumbnail.left(4), Ending::malformed},
        {"an answer longer than any thumbnail", "length:" + QByteArray::number((1 << 20) + 1),
         Ending::malformed},
        {"an answer before the whole request was read", "early" + QByteArray(4 << 20, 'x'),
         Ending::malformed},
        {"an answer cut short", "length:100", Ending::idle},
        {"an end without an answer", "exit:3", Ending::exited, {}, 3},
        {"silence", "sleep", Ending::idle},
        {"standard error closed, then silence", "hush", Ending::idle},
        {"a busy processor", "spin", Ending::processor, {}, 0, true},
        {"standard error written without end", "babble", Ending::processor, {}, 0, true},
        {"two megabytes on its standard error first", "chatter:" + thumbnail, Ending::answered, {360, 270}},
    };
    ThumbnailHelpers idle(shortIdle), busy(shortProcessor);
    std::vector<ThumbnailHelpers::Result> results(std::size(rows));
    std::atomic<int> left = int(std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        (rows[i].busy ? busy : idle)
            .decode({rows[i].picture, 360, device::shownSide, false}, {},
                    [&results, &left, i](ThumbnailHelpers::Result result) {
                        results[i] = std::move(result);
                        --left;
                    });
    while (left > 0)
        std::this_thread::sleep_for(10ms);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_STREQ(named(results[i].ending), named(rows[i].ending)) << rows[i].what;
        EXPECT_EQ(thumbnailSize(results[i].jpeg), rows[i].thumbnail) << rows[i].what;
        EXPECT_EQ(results[i].code, rows[i].code) << rows[i].what;
    }
    // What a helper writes to its standard error is kept up to a bound, however much it writes.
    EXPECT_GE(written, 1 << 20);
    EXPECT_LE(written, 3 * (1 << 20)) << "one megabyte kept of each of the chattering and babbling pictures";
}

TEST(ThumbnailHelpers, TheNewestRequestIsServedFirst)
{
    ThumbnailGate gate;
    ThumbnailHelpers owner(standInHelpers(1));
    std::mutex mutex;
    std::vector<int> served;
    std::atomic<int> left = 11;
    // The one helper is busy while ten requests wait.
    owner.decode(gate.request(), {}, [&](ThumbnailHelpers::Result) { --left; });
    ASSERT_TRUE(testing_support::processUntil([&] { return owner.waiting() == 0; }));
    for (int i = 1; i <= 10; ++i)
        owner.decode({"echo:" + encode(filled(10 + i, 10), "JPEG"), 360, 160, false}, {},
                     [&, i](ThumbnailHelpers::Result result) {
                         std::lock_guard lock(mutex);
                         served.push_back(thumbnailSize(result.jpeg).width() - 10);
                         --left;
                     });
    EXPECT_EQ(owner.waiting(), 10u);
    gate.open();
    ASSERT_TRUE(testing_support::processUntil([&] { return left == 0; }));
    EXPECT_EQ(served, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(ThumbnailHelpers, ARequestNobodyWaitsForNeverReachesAHelper)
{
    ThumbnailGate gate;
    const auto owner = std::make_shared<ThumbnailHelpers>(standInHelpers(1));
    owner->decode(gate.request(), {}, [](ThumbnailHelpers::Result) {});
    ASSERT_TRUE(testing_support::processUntil([&] { return owner->waiting() == 0; }));

    // A task cancelled while its picture waits: the picture is dropped at once, and the task ends
    // cancelled, not with "no thumbnail".
    const QByteArray answer = encode(filled(20, 10), "JPEG");
    auto scrolledAway = runtime::spawn(ThumbnailHelpers::jpeg(owner, {"echo:" + answer, 360, 160, false}));
    auto kept = runtime::spawn(ThumbnailHelpers::jpeg(owner, {"echo:" + answer, 360, 160, false}));
    ASSERT_TRUE(testing_support::processUntil([&] { return owner->waiting() == 2; }));
    scrolledAway.cancel();
    EXPECT_EQ(owner->waiting(), 1u) << "its bytes are freed as it is cancelled";
    ASSERT_TRUE(testing_support::processUntil([&] { return scrolledAway.isDone(); }));
    EXPECT_THROW(scrolledAway.result(), runtime::CancellationError);

    // A phone closed: what waits with it is dropped too.
    const auto phone = std::make_shared<device::CancelToken>();
    auto ofThePhone =
        runtime::spawn(ThumbnailHelpers::jpeg(owner, {"echo:" + answer, 360, 160, false}, phone));
    ASSERT_TRUE(testing_support::processUntil([&] { return owner->waiting() == 2; }));
    phone->cancel();
    owner->dropGone();
    EXPECT_EQ(owner->waiting(), 1u);
    ASSERT_TRUE(testing_support::processUntil([&] { return ofThePhone.isDone(); }));
    EXPECT_THROW(ofThePhone.result(), runtime::CancellationError);

    // The one still wanted is made once the helper is free.
    gate.open();
    ASSERT_TRUE(testing_support::processUntil([&] { return kept.isDone(); }));
    EXPECT_EQ(thumbnailSize(kept.result()), QSize(20, 10));

    // An owner that ends stops what waits, as a cancellation too.
    ThumbnailGate second;
    owner->decode(second.request(), {}, [](ThumbnailHelpers::Result) {});
    ASSERT_TRUE(testing_support::processUntil([&] { return owner->waiting() == 0; }));
    auto stopped = runtime::spawn(ThumbnailHelpers::jpeg(owner, {"echo:" + answer, 360, 160, false}));
    ASSERT_TRUE(testing_support::processUntil([&] { return owner->waiting() == 1; }));
    owner->end();
    ASSERT_TRUE(testing_support::processUntil([&] { return stopped.isDone(); }));
    EXPECT_THROW(stopped.result(), runtime::CancellationError);
}

// Waits, without asserting how long anything takes, for what the helpers' owner does on its own
// threads: false only after a wait no honest machine needs.
bool becomes(const std::function<bool()> &condition)
{
    return testing_support::processUntil(condition, 60000);
}

TEST(ThumbnailHelpers, HelpersAreCopiesOfAWarmParentAndEndWhenIdleAndWhenThePhoneCloses)
{
    Forwarded forwarded;
    ThumbnailHelpers::Settings settings = forwarded.settings(2);
    // Long enough for the test to find a helper and read it while it waits for the next picture,
    // even on a busy machine.
    settings.idleEnd = 2s;
    ThumbnailHelpers owner(settings);
    owner.prepare();
    ASSERT_TRUE(becomes([] { return children(true).size() == 1; })) << "the phone opened";
    const pid_t warm = *children(true).begin();
    EXPECT_TRUE(helpers().empty()) << "none before a picture";

    std::atomic<int> requested = 0;
    std::atomic<int> answered = 0;
    std::atomic<int> made = 0;
    const QByteArray picture = encode(filled(800, 600), "JPEG");
    const auto ask = [&] {
        ++requested;
        owner.decode(asked(picture), {}, [&](ThumbnailHelpers::Result result) {
            made += thumbnailSize(result.jpeg) == QSize(360, 270) ? 1 : 0;
            ++answered;
        });
    };
    for (int i = 0; i < 4; ++i)
        ask();
    // Copies of the warm parent: the application's children, with the warm parent's arguments.
    // A helper's arguments are read while it lives: one that is ending reads none, and its
    // reading counts only if its executable is still there afterwards. Should the helpers come
    // and go unseen, more pictures are asked until one is seen.
    std::set<pid_t> seen, copies;
    ASSERT_TRUE(becomes([&] {
        for (const pid_t pid : helpers()) {
            if (seen.contains(pid))
                continue;
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
            const QByteArray arguments = command.open(QIODevice::ReadOnly) ? command.readAll() : QByteArray();
            if (arguments.isEmpty() &&
                QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).isEmpty())
                continue;
            seen.insert(pid);
            if (arguments.split('\0').contains("--warm"))
                copies.insert(pid);
        }
        if (seen.empty() && requested - answered < 2)
            ask();
        return !seen.empty() && answered == requested;
    }));
    EXPECT_EQ(made, requested);
    EXPECT_EQ(copies, seen);

    // Unused, the helpers end but the one used last; the warm parent stays too.
    ASSERT_TRUE(becomes([] { return helpers().size() == 1; }));
    EXPECT_EQ(children(true), std::set<pid_t>{warm});
    EXPECT_EQ(thumbnailSize(owner.decodeAndWait(asked(heic(800, 600))).jpeg), QSize(360, 270));

    // The phone closes: a picture under way for it stops, and every process ends.
    testing_support::ThumbnailGate gate;
    ThumbnailHelpers::Settings standIn = testing_support::standInHelpers(2);
    standIn.idleEnd = 1h;
    ThumbnailHelpers held(standIn);
    held.prepare();
    const auto phone = std::make_shared<device::CancelToken>();
    std::atomic<bool> ended = false;
    ThumbnailHelpers::Result underWay;
    held.decode(gate.request(), {phone}, [&](ThumbnailHelpers::Result result) {
        underWay = std::move(result);
        ended = true;
    });
    owner.decode(asked(heic(800, 600)), {phone}, [](ThumbnailHelpers::Result) {});
    ASSERT_TRUE(becomes([&] { return held.waiting() == 0; }));
    phone->cancel();
    owner.release();
    held.release();
    EXPECT_TRUE(becomes([&] { return ended && children(true).empty() && helpers().empty(); }));
    EXPECT_EQ(underWay.ending, Ending::dropped);
    EXPECT_FALSE(forwarded.sanitizerSpoke());
}

TEST(ThumbnailHelpers, PicturesTakeTheirMemoryFromOneBudgetTheNewestFirst)
{
    // Room for one picture of 100 MB beside the kept heaps of three helpers, not for two.
    ThumbnailHelpers::Settings settings = testing_support::standInHelpers(3);
    const qint64 picture = 100ll << 20;
    settings.budget = 3 * device::thumbnail_helper::keptBetweenPictures + picture + picture / 2;
    ThumbnailHelpers owner(settings);
    const QByteArray jpeg = encode(filled(40, 30), "JPEG");
    // Each picture holds its grant until its gate opens.
    testing_support::ThumbnailGate first, older, newer;
    const auto declaring = [&](const testing_support::ThumbnailGate &gate) {
        return ThumbnailRequest{"declare:" + QByteArray::number(picture) + "|wait:" + gate.path + "|" + jpeg};
    };
    // Opens a gate only where a helper waits at it: its picture holds a grant.
    const auto granted = [](const testing_support::ThumbnailGate &gate) {
        const int fd = ::open(gate.path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        return true;
    };
    std::atomic<int> made = 0, left = 3;
    const auto done = [&](ThumbnailHelpers::Result result) {
        made += result.jpeg ? 1 : 0;
        --left;
    };
    owner.decode(declaring(first), {}, done);
    ASSERT_TRUE(becomes([&] { return owner.granted() == picture; }));
    owner.decode(declaring(older), {}, done);
    ASSERT_TRUE(becomes([&] { return owner.awaitingGrants() == 1; }));
    // One larger than the whole budget gets none at once.
    EXPECT_FALSE(
        owner.decodeAndWait({"declare:" + QByteArray::number(settings.budget) + "|echo:" + jpeg}).jpeg);
    owner.decode(declaring(newer), {}, done);
    ASSERT_TRUE(becomes([&] { return owner.awaitingGrants() == 2; }));
    EXPECT_EQ(owner.granted(), picture);
    // The first done, the newer picture goes before the older.
    ASSERT_TRUE(becomes([&] { return granted(first); }));
    ASSERT_TRUE(becomes([&] { return granted(newer); }));
    ASSERT_TRUE(becomes([&] { return granted(older); }));
    ASSERT_TRUE(becomes([&] { return left == 0; }));
    EXPECT_EQ(made, 3);
    EXPECT_EQ(owner.mostGranted(), picture) << "never two at once";
    EXPECT_EQ(owner.granted(), 0);
}

TEST(ThumbnailHelpers, PicturesThatFitOnlyOneAtATimeTakeTheBudgetInTurnsAndNeverStall)
{
    // Four helpers, and room for one such picture beside its helper's kept heap: the heaps of
    // helpers that themselves wait for a grant hold nothing, so none waits for ever.
    ThumbnailHelpers::Settings settings = testing_support::standInHelpers(4);
    const qint64 picture = 150ll << 20;
    settings.budget = picture + 2 * device::thumbnail_helper::keptBetweenPictures;
    settings.idleEnd = 1h;
    ThumbnailHelpers owner(settings);
    const QByteArray jpeg = encode(filled(40, 30), "JPEG");
    std::atomic<int> made = 0, left = 4;
    for (int i = 0; i < 4; ++i)
        owner.decode({"declare:" + QByteArray::number(picture) + "|echo:" + jpeg}, {},
                     [&](ThumbnailHelpers::Result result) {
                         made += result.jpeg ? 1 : 0;
                         --left;
                     });
    ASSERT_TRUE(becomes([&] { return left == 0; }));
    EXPECT_EQ(made, 4);
    EXPECT_EQ(owner.mostGranted(), picture) << "one at a time";
    EXPECT_TRUE(owner.decodeAndWait({"declare:1000|echo:" + jpeg}).jpeg) << "and one asked afterwards";

    // A picture the budget holds only alone gets its thumbnail where the machine has little memory.
    Forwarded forwarded;
    ThumbnailHelpers::Settings small = forwarded.settings(1);
    small.budget = ThumbnailHelpers::budgetFor(2ll << 30);
    ThumbnailHelpers honest(small);
    const QByteArray grid = heicGrid(heic(504, 504, {}, 0, true), {8064, 6048}, {8064, 6048}, 16, 12);
    const ThumbnailHelpers::Result large = honest.decodeAndWait(asked(grid));
    EXPECT_EQ(thumbnailSize(large.jpeg), QSize(360, 270))
        << "a 48-megapixel grid: " << named(large.ending) << " " << large.output.toStdString();
    EXPECT_FALSE(forwarded.sanitizerSpoke());
}

TEST(ThumbnailHelpers, AHelperAtWorkAsThePhoneClosesEndsWithTheOthers)
{
    ThumbnailHelpers::Settings settings = testing_support::standInHelpers(2);
    settings.idleEnd = 1h;
    ThumbnailHelpers owner(settings);
    testing_support::ThumbnailGate gate;
    std::atomic<bool> ended = false;
    ThumbnailHelpers::Result got;
    owner.decode(gate.request(), {}, [&](ThumbnailHelpers::Result result) {
        got = std::move(result);
        ended = true;
    });
    ASSERT_TRUE(
        becomes([&] { return owner.waiting() == 0 && testing_support::standInProcesses().size() == 1; }));
    owner.release();
    gate.open();
    ASSERT_TRUE(becomes([&] { return ended.load(); }));
    EXPECT_EQ(got.ending, Ending::answered);
    EXPECT_TRUE(becomes([] { return testing_support::standInProcesses().empty(); }))
        << "not kept for an hour";
}

TEST(ThumbnailHelpers, AHelperIsHeldToWhatAHeaderNeedsBeforeItsGrantAndToItsWorkingSetBetweenPictures)
{
    testing_support::LogMark log;
    const QByteArray jpeg = encode(filled(40, 30), "JPEG");
    {
        // Before it declares, a picture may take what reading its bytes and header needs (held
        // so only where grants are held: optimised builds).
        ThumbnailHelpers owner(testing_support::standInHelpers(1));
        const ThumbnailHelpers::Result hog = owner.decodeAndWait({"hog:200|" + jpeg});
        EXPECT_STREQ(named(hog.ending), named(declaredSizeHolds ? Ending::memory : Ending::answered));
        if (declaredSizeHolds) {
            EXPECT_EQ(hog.ceiling >> 20, 64);
            EXPECT_EQ(
                log.lines()
                    .filter(QStringLiteral("A picture got no thumbnail: its decoder held more than 64 MB"))
                    .size(),
                1);
        }
    }
    ThumbnailHelpers::Settings settings = testing_support::standInHelpers(1);
    settings.idleEnd = 1h;
    settings.ceilings.memory = 256 << 20;
    ThumbnailHelpers owner(settings);
    ASSERT_TRUE(owner.decodeAndWait({"echo:" + jpeg}).jpeg);
    // It answers, then takes 400 MB while it waits for the next picture.
    ASSERT_TRUE(owner.decodeAndWait({"swell:400|" + jpeg}).jpeg);
    EXPECT_TRUE(becomes([] { return testing_support::standInProcesses().empty(); }));
    EXPECT_EQ(log.lines().filter(QStringLiteral("held more than its working set")).size(), 1)
        << log.lines().join('|').toStdString();
    EXPECT_TRUE(owner.decodeAndWait({"echo:" + jpeg}).jpeg) << "a fresh helper serves";
}

namespace {

// Whether no child of this process has ended without being reaped.
bool noZombie()
{
    siginfo_t info = {};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0;
}

} // namespace

TEST(ThumbnailHelpers, AWarmParentThatLiesOrLingersIsLeftForProgramsAndLeavesNoProcess)
{
    const QByteArray jpeg = encode(filled(40, 30), "JPEG");
    const QString standIn = QFileInfo(QStringLiteral(TOVARINDO_MISBEHAVING_HELPER)).fileName();
    // A warm parent that names itself as the helper made, and one whose helpers say who they are
    // only after it was given up: pictures go to helpers started as programs.
    for (const char *mode : {"own-pid", "late:400"}) {
        qputenv("TOVARINDO_STANDIN_WARM", mode);
        {
            ThumbnailHelpers::Settings settings = testing_support::standInHelpers(1);
            settings.warmAnswer = 200ms;
            ThumbnailHelpers owner(settings);
            EXPECT_TRUE(owner.decodeAndWait({"echo:" + jpeg}).jpeg) << mode;
            EXPECT_TRUE(becomes(noZombie)) << mode;
            EXPECT_TRUE(testing_support::helperProcesses(standIn, true).empty()) << mode << ": left for good";
        }
        EXPECT_TRUE(testing_support::standInProcesses().empty()) << mode;
        EXPECT_TRUE(noZombie()) << mode;
    }

    // One that never says it is ready: the owner's end does not wait for it.
    qputenv("TOVARINDO_STANDIN_WARM", "silent");
    auto owner = std::make_unique<ThumbnailHelpers>(testing_support::standInHelpers(1));
    std::atomic<bool> ended = false;
    ThumbnailHelpers::Result got;
    owner->decode({"echo:" + jpeg}, {}, [&](ThumbnailHelpers::Result result) {
        got = std::move(result);
        ended = true;
    });
    ASSERT_TRUE(becomes([&] { return testing_support::helperProcesses(standIn, true).size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    owner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "not the minute it may take to be ready";
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.ending, Ending::stopped);
    EXPECT_TRUE(testing_support::helperProcesses(standIn, true).empty());
    EXPECT_TRUE(noZombie());
    qunsetenv("TOVARINDO_STANDIN_WARM");
}

TEST(ThumbnailHelpers, AKeptHelperThatDiedWhileIdleIsReplacedAndItsPictureSentAgain)
{
    Forwarded forwarded;
    testing_support::LogMark log;
    ThumbnailHelpers owner(forwarded.settings(1));
    ASSERT_EQ(thumbnailSize(owner.decodeAndWait(asked(heic(800, 600))).jpeg), QSize(360, 270));
    const std::set<pid_t> kept = helpers();
    ASSERT_EQ(kept.size(), 1u);
    ::kill(*kept.begin(), SIGKILL);
    EXPECT_EQ(thumbnailSize(owner.decodeAndWait(asked(heic(800, 600))).jpeg), QSize(360, 270));
    EXPECT_TRUE(log.lines().filter(QStringLiteral("got no thumbnail")).isEmpty());
}

TEST(ThumbnailHelpers, AThumbnailEmbeddedInAFileIsHeldToWhatOneCanHonestlyBe)
{
    // A kilobyte that declares 8,000 × 8,000 as a file's Exif thumbnail: refused from its header,
    // before any memory is asked for it; an honest embedded thumbnail still serves.
    const QByteArray lie = framedAs(progressiveJpeg(filled(160, 120)), 8000, 8000);
    const auto exifHolding = [](const QByteArray &thumbnail) {
        return photo_fixtures::jpegWithExif(filled(640, 480),
                                            photo_fixtures::exifBlock("Phone", 1, thumbnail));
    };
    ThumbnailHelpers owner(ThumbnailHelpers::defaults());
    EXPECT_FALSE(owner.decodeAndWait(asked(exifHolding(lie), true)).jpeg);
    EXPECT_EQ(owner.mostGranted(), 0);
    EXPECT_EQ(
        thumbnailSize(owner.decodeAndWait(asked(exifHolding(encode(filled(160, 120), "JPEG")), true)).jpeg),
        QSize(160, 120));
}

TEST(ThumbnailHelpers, AKillFromOutsideOrNoHelperPassesWhileAFaultIsThePicturesVerdict)
{
    // A phone's name may hold anything: a line break and a forged line, a direction override.
    const QString name = QStringLiteral("IMG_0055.HEIC\nA picture got no thumbnail: forged \u202Egpj.exe");
    const QString shown = device::printable(name);
    ASSERT_FALSE(shown.contains(QLatin1Char('\n')));
    ASSERT_FALSE(shown.contains(QChar(0x202E)));
    const struct
    {
        int signal;
        bool passing;
    } rows[] = {
        // An abort stands for the faults too: under the sanitizers the stand-in's handler turns
        // a fault into an abort.
        {SIGKILL, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGINT, true}, {SIGABRT, false},
    };
    for (const auto &row : rows) {
        const char *what = sigabbrev_np(row.signal);
        ThumbnailGate gate;
        const auto owner = std::make_shared<ThumbnailHelpers>(standInHelpers(1));
        testing_support::LogMark log;
        auto task =
            runtime::spawn(ThumbnailHelpers::jpeg(owner, {"wait:" + gate.path, 360, 160, false, name}));
        // Sent while the helper waits in the middle of the picture.
        std::vector<pid_t> running;
        ASSERT_TRUE(testing_support::processUntil([&] {
            running = testing_support::standInProcesses();
            return owner->waiting() == 0 && running.size() == 1;
        })) << what;
        ASSERT_EQ(::kill(running.front(), row.signal), 0) << what;
        ASSERT_TRUE(testing_support::processUntil([&] { return task.isDone(); })) << what;
        if (row.passing)
            EXPECT_THROW(task.result(), device::ThumbnailFailure) << what;
        else
            EXPECT_EQ(task.result(), std::nullopt) << what;

        // One line, naming the picture as the log may show it.
        const QStringList lines = log.lines().filter(QStringLiteral("got no thumbnail"));
        ASSERT_EQ(lines.size(), 1) << what << ": " << lines.join('|').toStdString();
        // A passing failure says the picture is asked again.
        EXPECT_TRUE(lines[0].startsWith(
            shown + (row.passing ? QStringLiteral(" got no thumbnail for now: its decoder")
                                 : QStringLiteral(" got no thumbnail: its decoder"))))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("signal %1").arg(row.signal))) << lines[0].toStdString();
    }

    // An unnamed picture is logged as one.
    const auto owner = std::make_shared<ThumbnailHelpers>(standInHelpers(1));
    testing_support::LogMark log;
    owner->decode({"exit:3"}, {}, [](ThumbnailHelpers::Result) {});
    ASSERT_TRUE(testing_support::processUntil(
        [&] { return !log.lines().filter(QStringLiteral("got no thumbnail")).isEmpty(); }));
    EXPECT_TRUE(log.lines()
                    .filter(QStringLiteral("got no thumbnail"))
                    .first()
                    .startsWith(QStringLiteral("A picture got no thumbnail: its decoder ended with code 3")));

    // No helper to start: passing too.
    ThumbnailHelpers::Settings settings = standInHelpers(1);
    settings.helper = QDir::temp().filePath(QStringLiteral("no-such-folder/tovarindo-thumbnailer"));
    auto unstarted = runtime::spawn(ThumbnailHelpers::jpeg(std::make_shared<ThumbnailHelpers>(settings),
                                                           {"echo:", 360, 160, false, name}));
    ASSERT_TRUE(testing_support::processUntil([&] { return unstarted.isDone(); }));
    EXPECT_THROW(unstarted.result(), device::ThumbnailFailure);
}

TEST(ThumbnailHelpers, OnlyAFailureThatSaysNothingOfThePicturePasses)
{
    const struct
    {
        Ending ending;
        bool passing;
    } rows[] = {
        {Ending::answered, false},   {Ending::overDeclared, false}, {Ending::memory, false},
        {Ending::processor, false},  {Ending::idle, false},         {Ending::wall, false},
        {Ending::signal, false},     {Ending::killed, true},        {Ending::exited, false},
        {Ending::malformed, false},  {Ending::stopped, false},      {Ending::dropped, false},
        {Ending::unavailable, true}, {Ending::crowded, true},
    };
    for (const auto &row : rows) {
        ThumbnailHelpers::Result result;
        result.ending = row.ending;
        EXPECT_EQ(ThumbnailHelpers::passing(result), row.passing) << named(row.ending);
    }
}
TEST(ThumbnailHelpers, TransparentPicturesGetThumbnailsOnWhite)
{
    using testing_support::columns;
    const QImage drawing = testing_support::blackOnTransparency();
    const struct
    {
        const char *what;
        QByteArray bytes;
        const char *columns;
    } rows[] = {
        {"a PNG", testing_support::writtenWithAlpha(drawing, "png"), "white, grey, black"},
        {"a WebP", testing_support::writtenWithAlpha(drawing, "webp"), "white, grey, black"},
        {"a GIF", testing_support::transparentGif(), "white, white, black"},
    };
    Forwarded forwarded;
    ThumbnailHelpers owner(forwarded.settings(1));
    for (const auto &row : rows) {
        const ThumbnailHelpers::Result result = owner.decodeAndWait(asked(row.bytes));
        EXPECT_STREQ(named(result.ending), named(Ending::answered)) << row.what;
        EXPECT_EQ(columns(result.jpeg.value_or(QByteArray())), row.columns) << row.what;
    }
    EXPECT_FALSE(forwarded.sanitizerSpoke());
}

TEST(ThumbnailHelpers, AHelperThatWorksWithoutAnsweringEndsAtItsWallTimeCeiling)
{
    // The processor and idle ceilings stay far above what a second can reach or last; only the
    // wall-time ceiling is short.
    ThumbnailHelpers::Settings settings = standInHelpers(2);
    settings.ceilings.wall = 1s;
    ThumbnailHelpers owner(settings);
    for (const char *picture : {"toil", "spin"}) {
        const ThumbnailHelpers::Result result = owner.decodeAndWait({picture, 360, device::shownSide, false});
        EXPECT_STREQ(named(result.ending), named(Ending::wall)) << picture;
        EXPECT_FALSE(result.jpeg) << picture;
    }
}

TEST(ThumbnailHelpers, AHeifDecodedLargerThanItDeclaresGivesNoThumbnail)
{
    // Coded 1,024 × 1,024 but declaring 64 × 48: decoding it stays within the room its declaration
    // allows beside its pixels, so only the size of the decoded picture tells the lie.
    QByteArray lie = heic(1024, 1024, {}, 0, true);
    const qsizetype ispe = lie.indexOf("ispe");
    ASSERT_GT(ispe, 0);
    QByteArray declared;
    QDataStream(&declared, QIODevice::WriteOnly) << quint32(64) << quint32(48);
    lie.replace(ispe + 8, 8, declared);
    expectEndings({
        {"a HEIC coded 1,024 × 1,024 that declares 64 × 48", lie, Ending::answered, QSize()},
        {"the same declaring its size", heic(1024, 1024, {}, 0, true), Ending::answered, {360, 360}},
    });
}

TEST(ThumbnailHelpers, HelpersCopiedAndStartedAsProgramsAreConfinedUnderHardLimits)
{
    for (const bool warm : {true, false}) {
        const char *what = warm ? "a copy of the warm parent" : "a program";
        Forwarded forwarded;
        ThumbnailHelpers::Settings settings = forwarded.settings(1);
        settings.warm = warm;
        // Kept after its picture, so that it is read while it lives.
        settings.idleEnd = 1h;
        ThumbnailHelpers owner(settings);
        ASSERT_EQ(thumbnailSize(owner.decodeAndWait(asked(heic(800, 600))).jpeg), QSize(360, 270)) << what;
        const std::set<pid_t> kept = helpers();
        ASSERT_EQ(kept.size(), 1u) << what;
        const pid_t helper = *kept.begin();
        QFile status(QStringLiteral("/proc/%1/status").arg(helper));
        ASSERT_TRUE(status.open(QIODevice::ReadOnly)) << what;
        const QByteArray text = status.readAll();
        EXPECT_TRUE(text.contains("\nSeccomp:\t2\n")) << what;
        EXPECT_TRUE(text.contains("\nNoNewPrivs:\t1\n")) << what;

        // Its hard limits: "Max cpu time  <soft>  <hard>  seconds".
        QFile limits(QStringLiteral("/proc/%1/limits").arg(helper));
        ASSERT_TRUE(limits.open(QIODevice::ReadOnly)) << what;
        QMap<QByteArray, QByteArray> hard;
        for (const QByteArray &line : limits.readAll().split('\n')) {
            const QList<QByteArray> fields = line.mid(26).simplified().split(' ');
            if (fields.size() >= 2)
                hard[line.left(26).trimmed()] = fields[1];
        }
        EXPECT_EQ(hard.value("Max cpu time"),
                  QByteArray::number(qint64(device::thumbnail_helper::lifetimeProcessorSeconds(
                      ThumbnailHelper::processorSeconds(settings.ceilings)))))
            << what;
        EXPECT_EQ(hard.value("Max core file size"), "0") << what;
        if (declaredSizeHolds) {
            EXPECT_NE(hard.value("Max data size", "unlimited"), "unlimited") << what;
        }

        // And it goes on serving.
        EXPECT_EQ(thumbnailSize(owner.decodeAndWait(asked(encode(filled(800, 600), "JPEG"))).jpeg),
                  QSize(360, 270))
            << what;
        EXPECT_EQ(helpers(), kept) << what;
        EXPECT_FALSE(forwarded.sanitizerSpoke()) << what;
    }
}
