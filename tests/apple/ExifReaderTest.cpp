#include "apple/ExifReader.h"

#include "PhotoFixtures.h"

#include <QDataStream>
#include <QImage>
#include <gtest/gtest.h>

using apple::ExifReader;

using namespace photo_fixtures;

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
