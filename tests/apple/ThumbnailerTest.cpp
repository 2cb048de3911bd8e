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
