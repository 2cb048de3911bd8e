#include "apple/Thumbnailer.h"

#include "PhotoFixtures.h"
#include "apple/ExifReader.h"

#include <QDataStream>
#include <QImage>
#include <gtest/gtest.h>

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
