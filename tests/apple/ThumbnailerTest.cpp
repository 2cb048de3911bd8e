#include "apple/Thumbnailer.h"

#include "MemoryCeiling.h"
#include "PhotoFixtures.h"
#include "apple/ExifReader.h"

#include <QDataStream>
#include <QImage>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using apple::ExifReader;
using apple::Thumbnailer;

using namespace photo_fixtures;

TEST(Thumbnailer, ScalesWholeImagesToTheLongerSide)
{
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(encode(filled(1000, 500), "JPEG"), false)), QSize(360, 180));
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(encode(filled(200, 100), "PNG"), false)), QSize(200, 100));
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(heic(800, 600), false)), QSize(360, 270));
    EXPECT_FALSE(Thumbnailer::jpeg(QByteArray("not an image"), false));
    EXPECT_FALSE(Thumbnailer::jpeg(QByteArray(), false));
}

TEST(Thumbnailer, AHeifThatDecodesFarLargerThanItSaysGivesNoThumbnail)
{
    // The coded picture is 1024×1024; the file says 64×48 (its "ispe" property).
    QByteArray lying = heic(1024, 1024);
    const qsizetype ispe = lying.indexOf("ispe");
    ASSERT_GT(ispe, 0);
    const char declared[8] = {0, 0, 0, 64, 0, 0, 0, 48};
    lying.replace(ispe + 8, 8, declared, 8);
    EXPECT_FALSE(Thumbnailer::jpeg(lying, false));

    // Its honest original still makes one.
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(heic(1024, 1024), false)), QSize(360, 360));
}

namespace {

// `heif` with the size its primary picture declares (its first "ispe" property) changed.
QByteArray declaring(QByteArray heif, quint32 width, quint32 height)
{
    const qsizetype ispe = heif.indexOf("ispe");
    if (ispe < 0)
        return {};
    QByteArray declared;
    QDataStream(&declared, QIODevice::WriteOnly) << width << height;
    return heif.replace(ispe + 8, 8, declared);
}

} // namespace

TEST(Thumbnailer, AHeifServesItsOwnThumbnailAndNeverDecodesMoreThan64Megapixels)
{
    // The file's own thumbnail, even one smaller than asked, rather than the whole picture.
    const QByteArray withThumbnail = heic(1200, 900, {}, 240);
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(withThumbnail, false)), QSize(240, 180));
    // One large enough is scaled down.
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(heic(1200, 900, {}, 480), false)), QSize(360, 270));

    // A primary picture that says 9,000 × 9,000 (81 megapixels) is not decoded; its thumbnail serves.
    EXPECT_FALSE(Thumbnailer::jpeg(declaring(heic(1200, 900), 9000, 9000), false));
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(declaring(withThumbnail, 9000, 9000), false)), QSize(240, 180));
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(declaring(heic(1200, 900), 8000, 8000), false)),
              QSize(360, 270))
        << "64 megapixels pass";
}

TEST(Thumbnailer, AHeifGridOrOverlayLargerThanItsFileSaysIsRefusedBeforeItIsDecoded)
{
    // A grid's or overlay's picture is as large as its header says: a few hundred bytes can name
    // 16,000 × 12,000 pixels, over a gigabyte once decoded. Refused before decoding, it costs next
    // to nothing.
    const QByteArray tile = heic(64, 64);
    const struct
    {
        QSize declared, output;
        bool overlay;
    } lies[] = {
        {{64, 48}, {16000, 12000}, false},
        // A lie about one side only: the other is within any limit on a side.
        {{16000, 48}, {16000, 16000}, false},
        // A picture within the budget whose grid is 16,383 × 16,383, the most libheif allows.
        {{8000, 8000}, {16383, 16383}, false},
        {{64, 48}, {16000, 12000}, true},
        {{16000, 48}, {16000, 16000}, true},
    };
    for (const auto &lie : lies) {
        const QByteArray file = heicGrid(tile, lie.declared, lie.output, 1, 1, lie.overlay);
        const testing_support::CeilingOutcome outcome = testing_support::runUnderMemoryCeiling(
            128 << 20, [&file] { return Thumbnailer::jpeg(file, false) ? 1 : 0; });
        const std::string what = QStringLiteral("%1 of %2×%3")
                                     .arg(lie.overlay ? "overlay" : "grid")
                                     .arg(lie.output.width())
                                     .arg(lie.output.height())
                                     .toStdString();
        EXPECT_FALSE(outcome.overCeiling) << what << ": " << outcome.peakBytes << " bytes held";
        EXPECT_EQ(outcome.exitCode, 0) << what;
    }
}

TEST(Thumbnailer, AHeifIsDecodedOnlyWhereItsItemTableReadsAsLibheifReadsItAndIsMadeOfPictures)
{
    using namespace heif_boxes;
    const QByteArray tile = heic(64, 64);
    const Location tileData = tileLocation(tile);
    // A grid that declares 16,384 × 1 raises libheif's limit on a side to 16,448: one of
    // 16,447 × 16,447 passes it, over a gigabyte once decoded. Each trick below would have the
    // table judge the small grid while libheif decodes the huge one.
    const QSize declared(16384, 1);
    const QByteArray huge = gridData({16447, 16447}), small = gridData(declared);
    const quint32 grid = quint32(huge.size());
    const Location hugeGrid{1, 0, grid}, smallGrid{1, grid, grid};
    const QByteArray pictures = iinf({infe(1, "grid"), infe(2, "hvc1")});
    const QByteArray common = iref({{1, {2}}}) + iprp(tile, declared);
    const QByteArray hugeMeta = meta(pictures + common + iloc({hugeGrid, tileData}) + box("idat", huge));

    // libheif 1.15 reads no extent index in an 'iloc' of version 1; the table would, and so
    // would find item 1 at the small grid (index, offset and length: the last three numbers).
    const QByteArray indexed =
        fullBox("iloc", 1,
                be({{0x44, 1}, {0x04, 1}, {2, 2}}) +
                    be({{2, 2}, {0, 2}, {0, 2}, {1, 2}, {tileData.offset, 4}, {tileData.length, 4}}) +
                    be({{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 4}, {grid, 4}, {1 + grid, 4}, {grid, 4}}));
    // An extent of length 0 is the rest of the file by the format, nothing to libheif 1.15: the
    // table would find item 1 at the small grid, libheif at the huge one (its second extent).
    const QByteArray toTheEnd =
        fullBox("iloc", 1,
                be({{0x44, 1}, {0, 1}, {2, 2}}) +
                    be({{2, 2}, {0, 2}, {0, 2}, {1, 2}, {tileData.offset, 4}, {tileData.length, 4}}) +
                    be({{1, 2}, {1, 2}, {0, 2}, {2, 2}, {grid, 4}, {0, 4}, {0, 4}, {grid, 4}}));
    // libheif 1.15 reads the references in an 'iref' one after another, whatever size each
    // says: this one's size hides the reference of item 1 to item 3, a huge grid.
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
    const QByteArray bigTile = heic(512, 512, {}, 0, true);
    const auto honest = [](const QByteArray &picture, const char *type, const QByteArray &data, int inputs,
                           QSize size, const QByteArray &more = {}) {
        return heifFile(picture, meta(iinf({infe(1, type), infe(2, "hvc1")}) +
                                      iref({{1, QList<quint32>(inputs, 2)}}) + iprp(picture, size) + more +
                                      iloc({{1, 0, quint32(data.size())}, tileLocation(picture)}) +
                                      box("idat", data)));
    };

    const struct
    {
        const char *what;
        QByteArray file;
        QSize thumbnail; // empty for none
    } cases[] = {
        {"two 'infe' for one item",
         heifFile(tile, meta(iinf({infe(1, "grid"), infe(2, "hvc1"), infe(1, "hvc1")}) + common +
                             iloc({hugeGrid, tileData}) + box("idat", huge))),
         {}},
        {"a second 'iinf'",
         heifFile(tile, meta(pictures + iinf({infe(1, "hvc1")}) + common + iloc({hugeGrid, tileData}) +
                             box("idat", huge))),
         {}},
        {"a second 'iloc'",
         heifFile(tile, meta(pictures + common + iloc({hugeGrid, tileData}) + iloc({smallGrid}) +
                             box("idat", huge + small))),
         {}},
        {"a second 'idat'",
         heifFile(tile, meta(pictures + common + iloc({hugeGrid, tileData}) + box("idat", huge) +
                             box("idat", small))),
         {}},
        // libheif reads the first, as the table would: a rule of the same kind, over an honest grid.
        {"a second 'iprp'",
         honest(tile, "grid", gridData({128, 64}, 2, 1), 2, {128, 64}, iprp(tile, {64, 48})),
         {}},
        {"two 'meta'",
         heifFile(tile,
                  meta(pictures + common + iloc({{1, 0, grid}, tileData}) + box("idat", small)) + hugeMeta),
         {}},
        {"an extent index in an 'iloc' of version 1",
         heifFile(tile, meta(pictures + common + indexed + box("idat", QByteArray(1, '\0') + huge + small))),
         {}},
        {"an extent of length 0",
         heifFile(tile, meta(pictures + common + toTheEnd + box("idat", huge + small))),
         {}},
        {"a reference hidden in another",
         heifFile(tile, meta(iinf({infe(1, "grid"), infe(2, "hvc1"), infe(3, "grid")}) + hidden +
                             iprp(tile, declared, {1, 3}) + iloc({{1, 0, grid}, tileData, {3, grid, grid}}) +
                             box("idat", small + huge))),
         {}},

        // libheif 1.15 checks that a grid's tiles are pictures, not an overlay's or identity's
        // inputs: it aborts on any other.
        {"an overlay of an Exif item", madeOf("iovl", {3}, "Exif"), {}},
        {"an identity of an Exif item", madeOf("iden", {3}, "Exif"), {}},
        {"an overlay of a 'mime' item", madeOf("iovl", {3}, "mime"), {}},
        {"an overlay of a 'jpeg' item", madeOf("iovl", {3}, "jpeg"), {}},
        {"an overlay of an identity of an Exif item", madeOf("iovl", {4}, "Exif", {infe(4, "iden")}), {}},
        {"an identity of itself", madeOf("iden", {1}, "Exif"), {}},

        // Honest pictures: a photo, an overlay, an identity, and a panorama wider than a square
        // of the pixel budget.
        {"a grid", honest(tile, "grid", gridData({128, 64}, 2, 1), 2, {128, 64}), {128, 64}},
        {"an overlay", honest(tile, "iovl", overlayData({128, 64}, 2), 2, {128, 64}), {128, 64}},
        {"an identity", honest(tile, "iden", {}, 1, {64, 64}), {64, 64}},
        {"a panorama", honest(bigTile, "grid", gridData({9216, 512}, 18, 1), 18, {9216, 512}), {360, 20}},
    };
    // The budget of a thumbnail: a huge grid takes over 800 MB, the panorama some 120 MB under
    // AddressSanitizer.
    for (const auto &trick : cases) {
        const testing_support::CeilingOutcome outcome =
            testing_support::runUnderMemoryCeiling(256 << 20, [&trick] {
                return thumbnailSize(Thumbnailer::jpeg(trick.file, false)) == trick.thumbnail ? 0 : 1;
            });
        EXPECT_FALSE(outcome.overCeiling) << trick.what << ": " << outcome.peakBytes << " bytes held";
        EXPECT_EQ(outcome.exitCode, 0) << trick.what;
    }
}

TEST(Thumbnailer, EightHeifsAtOnceDecodeTwoAtATime)
{
    // 3072 × 3072: some 50 MB each while it is decoded.
    const QByteArray photo = heic(3072, 3072, {}, 0, true);
    const auto eightAtOnce = [&photo] {
        std::vector<std::thread> threads;
        std::atomic<int> made = 0;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] { made += Thumbnailer::jpeg(photo, false) ? 1 : 0; });
        for (std::thread &thread : threads)
            thread.join();
        return made == 8 ? 0 : 1;
    };
    // Eight at once held some 550 MB under AddressSanitizer (which keeps freed memory back for a
    // while); two at a time hold some 290 MB.
    const testing_support::CeilingOutcome outcome =
        testing_support::runUnderMemoryCeiling(400 << 20, eightAtOnce);
    EXPECT_FALSE(outcome.overCeiling) << outcome.peakBytes << " bytes held";
    EXPECT_EQ(outcome.exitCode, 0);
}

TEST(Thumbnailer, EmbeddedOnlyUsesTheFilesOwnThumbnailWithItsOrientation)
{
    const QByteArray thumb = encode(filled(160, 120, Qt::red), "JPEG");
    const QByteArray photo = jpegWithExif(filled(4000, 3000), exifBlock("iPhone 15 Pro", 6, thumb));
    // Only the first 0x20000 bytes of a large photo are read: the thumbnail sits at its start.
    EXPECT_EQ(thumbnailSize(Thumbnailer::jpeg(photo.left(0x20000), true)), QSize(120, 160));
    EXPECT_FALSE(Thumbnailer::jpeg(encode(filled(4000, 3000), "JPEG").left(0x20000), true));
}

TEST(ExifReader, ReadsTheCameraModelFromAnyContainer)
{
    const QByteArray exif = exifBlock("iPhone 15 Pro", 1, encode(filled(8, 8), "JPEG"));
    EXPECT_EQ(ExifReader(jpegWithExif(filled(64, 64), exif)).model(), QStringLiteral("iPhone 15 Pro"));

    // PNG keeps bare TIFF data in an eXIf chunk.
    const QByteArray png = encode(filled(8, 8), "PNG");
    const QByteArray tiff = exif.mid(6);
    QByteArray chunk;
    QDataStream out(&chunk, QIODevice::WriteOnly);
    out << quint32(tiff.size());
    chunk += "eXIf" + tiff + QByteArray(4, '\0');
    EXPECT_EQ(ExifReader(png.left(33) + chunk + png.mid(33)).model(), QStringLiteral("iPhone 15 Pro"));

    // HEIC names its Exif item in the item table before the block itself.
    EXPECT_EQ(ExifReader(heic(16, 16, exif)).model(), QStringLiteral("iPhone 15 Pro"));
    // TIFF, DNG and ProRAW are one TIFF structure from their first byte.
    EXPECT_EQ(ExifReader(tiffFile("iPhone 15 Pro", {})).model(), QStringLiteral("iPhone 15 Pro"));

    EXPECT_FALSE(ExifReader(encode(filled(8, 8), "PNG")).model());
    EXPECT_FALSE(ExifReader(heic(16, 16)).model());
    // A truncated or lying block is outside input: nothing is read past its end.
    EXPECT_FALSE(ExifReader(exif.left(20)).model());
    QByteArray lying = exif;
    lying[6 + 4 + 4 + 2 + 4] = char(0x7F); // an absurd component count for Model
    ExifReader(lying).model();
}
