/*
 * Checks what the iOS backend makes of file and package contents: thumbnail sizes, where a picture
 * came from, and the message for a package that doesn't suit the device. The photo tests put files
 * on the simulated phone before listing it, since the backend is asked about items taken from a
 * listing. The package test reads no archive: it fills in the package by hand and opens a fresh
 * backend for each row of its table.
 */
#include "IOSBackendFixture.h"
#include "PhotoFixtures.h"

using apple::IOSBackend;
using device::MediaSource;
using device::RemoteItem;
using namespace apple_testing;
using namespace photo_fixtures;

namespace {

// Looks the item up in a listing already made, so one listing serves many checks. An empty QSize
// in them means no thumbnail.
QSize thumbnailOf(IOSBackendTest &test, const QList<RemoteItem> &items, const QString &name)
{
    return thumbnailSize(test.wait(test.backend->thumbnail(IOSBackendTest::named(items, name))));
}

} // namespace

TEST_F(IOSBackendTest, ThumbnailsOfPhotosAndOfCameraRollVideos)
{
    const QByteArray preview = encode(filled(640, 480), "JPEG");
    put("/DCIM/100APPLE/IMG_0001.JPG", encode(filled(1000, 500), "JPEG"));
    put("/DCIM/100APPLE/IMG_0002.HEIC", heic(800, 600));
    put("/DCIM/100APPLE/IMG_0003.MOV", "movie");
    // A camera roll video takes its picture from the JPG of the same base name, at the video's
    // path under /PhotoData/Metadata. The two previews sit on either side of a limit: 2,000,000
    // bytes are still used, one byte more gives nothing.
    put("/PhotoData/Metadata/DCIM/100APPLE/IMG_0003.JPG", paddedTo(preview, 2000000));
    put("/DCIM/100APPLE/IMG_0004.MOV", "movie");
    put("/PhotoData/Metadata/DCIM/100APPLE/IMG_0004.JPG", paddedTo(preview, 2000001));
    put("/DCIM/100APPLE/IMG_0005.MOV", "movie without a preview");

    // A large photo is read whole up to 8,000,000 bytes; past that only its embedded thumbnail
    // (160 × 120, where the whole photo would give 360 × 270) can come out.
    const QByteArray large = jpegWithExif(
        filled(4000, 3000), exifBlock("iPhone 15 Pro", 1, encode(filled(160, 120, Qt::red), "JPEG")));
    put("/Pictures/whole.jpg", paddedTo(large, 8000000));
    put("/Pictures/embedded.jpg", paddedTo(large, 8000001));
    // As large as embedded.jpg but without an Exif block, so nothing small is left to show.
    put("/Pictures/plain.jpg", paddedTo(encode(filled(4000, 3000), "JPEG"), 8000001));
    // A raw photo is one TIFF structure, whose thumbnail comes out the same way.
    put("/Pictures/raw.dng",
        paddedTo(tiffFile("iPhone 15 Pro", encode(filled(160, 120, Qt::red), "JPEG")), 8000001));
    put("/Pictures/notes.txt", "not a photo");
    put("/Pictures/clip.MOV", "movie");
    // A usable preview at the matching path, so that the empty result for clip.MOV comes from its
    // folder and not from a missing file.
    put("/PhotoData/Metadata/Pictures/clip.JPG", preview);

    const QList<RemoteItem> roll = list(1, list(1)[0].id);
    // A thumbnail made from a whole picture keeps its shape: 1000 × 500 scaled by 0.36 gives 360 ×
    // 180, and 800 × 600 scaled by 0.45 gives 360 × 270.
    EXPECT_EQ(thumbnailOf(*this, roll, "IMG_0001.JPG"), QSize(360, 180));
    EXPECT_EQ(thumbnailOf(*this, roll, "IMG_0002.HEIC"), QSize(360, 270));
    EXPECT_EQ(thumbnailOf(*this, roll, "IMG_0003.MOV"), QSize(360, 270));
    EXPECT_EQ(thumbnailOf(*this, roll, "IMG_0004.MOV"), QSize());
    EXPECT_EQ(thumbnailOf(*this, roll, "IMG_0005.MOV"), QSize());

    const QList<RemoteItem> pictures = list(2, named(list(2), "Pictures").id);
    EXPECT_EQ(thumbnailOf(*this, pictures, "whole.jpg"), QSize(360, 270));
    EXPECT_EQ(thumbnailOf(*this, pictures, "embedded.jpg"), QSize(160, 120));
    EXPECT_EQ(thumbnailOf(*this, pictures, "plain.jpg"), QSize());
    EXPECT_EQ(thumbnailOf(*this, pictures, "raw.dng"), QSize(160, 120));
    EXPECT_EQ(thumbnailOf(*this, pictures, "notes.txt"), QSize());
    // Only the camera roll keeps video previews.
    EXPECT_EQ(thumbnailOf(*this, pictures, "clip.MOV"), QSize());
}

TEST_F(IOSBackendTest, TellsWherePhotosCameFromByTheirCameraModel)
{
    const QByteArray thumb = encode(filled(16, 16), "JPEG");
    // The camera model decides, and its case matters: "iPhone 15 Pro" counts as the camera,
    // "iphone" as saved, like a model of another maker or none at all. The PNG, which carries no
    // model, counts as a screenshot, while a JPEG or HEIC without one is saved.
    const struct
    {
        const char *name;
        QByteArray bytes;
        MediaSource source;
    } cases[] = {
        {"IMG_0001.JPG", jpegWithExif(filled(64, 64), exifBlock("iPhone 15 Pro", 1, thumb)),
         MediaSource::camera},
        {"IMG_0002.JPG", jpegWithExif(filled(64, 64), exifBlock("iPad Air", 1, thumb)), MediaSource::camera},
        {"IMG_0003.JPG", jpegWithExif(filled(64, 64), exifBlock("iPod touch", 1, thumb)),
         MediaSource::camera},
        {"IMG_0004.JPG", jpegWithExif(filled(64, 64), exifBlock("Canon EOS R5", 1, thumb)),
         MediaSource::saved},
        {"IMG_0005.JPG", jpegWithExif(filled(64, 64), exifBlock("iphone", 1, thumb)), MediaSource::saved},
        {"IMG_0006.JPG", encode(filled(64, 64), "JPEG"), MediaSource::saved},
        {"IMG_0007.PNG", encode(filled(64, 64), "PNG"), MediaSource::screenshots},
        {"IMG_0008.HEIC", heic(64, 64), MediaSource::saved},
        {"IMG_0009.HEIC", heic(64, 64, exifBlock("iPhone 15 Pro", 6, thumb)), MediaSource::camera},
        {"IMG_0010.DNG", tiffFile("iPhone 15 Pro Max", thumb), MediaSource::camera},
        {"IMG_0011.TIF", tiffFile("NIKON D850", thumb), MediaSource::saved},
    };
    for (const auto &c : cases)
        put(QStringLiteral("/DCIM/100APPLE/") + c.name, c.bytes);

    const QList<RemoteItem> roll = list(1, list(1)[0].id);
    for (const auto &c : cases) {
        const RemoteItem item = named(roll, c.name);
        EXPECT_EQ(onWorker([b = backend, item] { return b->source(item); }), c.source) << c.name;
    }

    // An item that no listing gave out; the error text takes the file name from the item itself.
    const RemoteItem gone(4000000, 2, device::rootFolderID, "gone.jpg", 1, std::nullopt, false);
    EXPECT_EQ(errorOf([&] { onWorker([b = backend, gone] { return b->source(gone); }); }),
              "“gone.jpg” is no longer on the iPhone.");
}

TEST_F(IOSBackendTest, PackagesThatDoNotSuitTheDeviceAreExplained)
{
    // Versions compare number by number: 16.9 is too old for 16.10 and 10.0 is enough for 9.3,
    // though text order would say the opposite in both. An unknown device version or minimum
    // raises no objection. A family list of just 2 shuts out iPhone and iPod, while an empty list
    // shuts out nothing. Without an app version, the message starts at the app's name.
    const struct
    {
        const char *deviceClass;
        std::optional<QString> version;
        std::optional<QString> minimumOS;
        std::optional<QString> appVersion;
        QList<int> families;
        std::optional<QString> problem;
    } cases[] = {
        {"iPhone",
         "16.7.2",
         "17.0",
         "2.1",
         {1},
         "Version 2.1 of “Sample App” needs iOS 17.0 or later, and this iPhone has iOS 16.7.2. Look for an "
         "older version of the app that works on iOS 16.7.2."},
        {"iPad",
         "16.7.2",
         "17.0",
         std::nullopt,
         {},
         "“Sample App” needs iOS 17.0 or later, and this iPad has iOS 16.7.2. Look for an older version of "
         "the app that works on iOS 16.7.2."},
        {"iPhone",
         "16.9",
         "16.10",
         std::nullopt,
         {},
         "“Sample App” needs iOS 16.10 or later, and this iPhone has iOS 16.9. Look for an older version of "
         "the app that works on iOS 16.9."},
        {"iPhone", "10.0", "9.3", "1.0", {}, std::nullopt},
        {"iPhone", "17.4.1", "17.4.1", "1.0", {}, std::nullopt},
        {"iPhone", std::nullopt, "99.0", "1.0", {}, std::nullopt},
        {"iPhone", "17.4.1", std::nullopt, "1.0", {2}, "“Sample App” is made for iPad only."},
        {"iPod", "17.4.1", "12.0", "1.0", {2}, "“Sample App” is made for iPad only."},
        {"iPad", "17.4.1", "12.0", "1.0", {2}, std::nullopt},
        {"iPhone", "17.4.1", "12.0", "1.0", {1, 2}, std::nullopt},
    };
    for (const auto &c : cases) {
        // Both values are set before the backend is opened, so that it can't have seen those of
        // the previous row.
        sim.setValue("DeviceClass", QString::fromLatin1(c.deviceClass));
        sim.setValue("ProductVersion", c.version);
        const auto device = IOSBackend::make(openDevice());
        apple::IPAPackage package;
        package.name = "Sample App";
        package.bundleID = "com.example.sample";
        package.version = c.appVersion;
        package.minimumOS = c.minimumOS;
        package.deviceFamilies = c.families;
        EXPECT_EQ(device->compatibilityProblem(package), c.problem)
            << c.deviceClass << " " << c.version.value_or("-").toStdString();
        device->close();
    }
}
