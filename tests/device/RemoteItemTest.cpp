/*
 * Checks what can be worked out about a phone's item without a phone: the tests build items
 * straight from a name, a size and a folder flag, then compare the derived size, kind text, MIME
 * type and media kind. Further tests cover equality, hashing and date order, the exact texts that
 * name media sources, and how an exception becomes a message for the user. What is remembered
 * about extensions is read through free functions, not through an item, so it outlasts the items
 * that filled it.
 */
#include "device/RemoteItem.h"

#include "device/DeviceError.h"
#include "device/FileError.h"
#include "device/MediaSource.h"
#include "runtime/Cancellation.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace device;

namespace {
// An undated, ten-byte file in the root folder. Two calls with the same id differ in nothing but
// the name.
RemoteItem file(const QString &name, quint32 id = 1)
{
    return RemoteItem(id, 1, rootFolderID, name, 10, std::nullopt, false);
}
} // namespace

TEST(RemoteItem, FolderIgnoresItsExtensionAndSize)
{
    // The picture extension and the size of 999 are bait: either would show in the results if the
    // folder flag did not win.
    const RemoteItem folder(3, 1, rootFolderID, QStringLiteral("Trip.jpg"), 999, std::nullopt, true);
    EXPECT_EQ(folder.size, 0u);
    EXPECT_EQ(folder.kind, QStringLiteral("File folder"));
    EXPECT_EQ(folder.type.name(), QStringLiteral("inode/directory"));
    EXPECT_FALSE(folder.mediaKind);
}

TEST(RemoteItem, MediaKindAndTypeComeFromTheLastExtension)
{
    struct Case
    {
        const char *name;
        std::optional<MediaKind> media;
        // Null skips the type check, so clip.m2ts is held to its media kind alone.
        const char *type;
    };
    // Upper-case extensions count, "archive.tar.gz" is judged by "gz", and a bare "video" has no
    // extension, so it is no video.
    const Case cases[] = {
        {"IMG_0001.JPG", MediaKind::photo, "image/jpeg"},
        {"clip.MOV", MediaKind::video, "video/quicktime"},
        {"clip.m2ts", MediaKind::video, nullptr},
        {"scan.pdf", std::nullopt, "application/pdf"},
        {"archive.tar.gz", std::nullopt, "application/gzip"},
        {"video", std::nullopt, "application/octet-stream"},
    };
    for (const Case &c : cases) {
        const RemoteItem item = file(QString::fromUtf8(c.name));
        EXPECT_EQ(item.mediaKind, c.media) << c.name;
        if (c.type) {
            EXPECT_EQ(item.type.name(), QString::fromUtf8(c.type)) << c.name;
        }
    }
}

TEST(RemoteItem, KindTextFallsBackToTheExtensionThenFile)
{
    EXPECT_EQ(file(QStringLiteral("notes.xyzq")).kind, QStringLiteral("XYZQ file"));
    EXPECT_EQ(file(QStringLiteral("README")).kind, QStringLiteral("File"));
    const QString pdf = file(QStringLiteral("scan.pdf")).kind;
    // Stops here on an empty text, since front() needs at least one character. The wording itself
    // is left open.
    ASSERT_FALSE(pdf.isEmpty());
    EXPECT_TRUE(pdf.front().isUpper()) << pdf.toStdString();
}

TEST(RemoteItem, RemembersTheTypesOfABoundedNumberOfExtensions)
{
    // Many oddly named files, some with very long extensions: what is remembered stays bounded,
    // and the facts stay right.
    for (int i = 0; i < 3 * device::fileTypeMemoryLimit; ++i) {
        // Each round makes a new extension: 0 gives "x0" and a hundred "y", 1 gives just "x1".
        // Three times the limit therefore has to overflow the memory.
        const QString extension =
            QStringLiteral("x%1").arg(i) + QString(i % 3 == 0 ? 100 : 0, QLatin1Char('y'));
        const RemoteItem item(1, 1, 1, QStringLiteral("file.") + extension, 1, std::nullopt, false);
        ASSERT_EQ(item.kind, extension.toUpper() + QStringLiteral(" file"));
        // Checked in every round, so a passing overshoot is caught as well as a final one.
        ASSERT_LE(device::rememberedFileTypes(), device::fileTypeMemoryLimit);
    }
    const RemoteItem photo(1, 1, 1, QStringLiteral("a.jpg"), 1, std::nullopt, false);
    EXPECT_EQ(photo.mediaKind, device::MediaKind::photo);
    // Rules out keeping the bound by remembering nothing.
    EXPECT_GT(device::rememberedFileTypes(), 0);
}

TEST(RemoteItem, EqualityCoversEveryFieldAndUndatedItemsSortFirst)
{
    const RemoteItem a = file(QStringLiteral("a.txt"), 7);
    const RemoteItem b = file(QStringLiteral("b.txt"), 7);
    EXPECT_NE(a, b);
    // The repeated item collapses only if hash and equality agree; a and b share an id yet stay
    // apart.
    EXPECT_EQ(QSet<RemoteItem>({a, b, a}).size(), 2);

    const RemoteItem epoch(8, 1, rootFolderID, QStringLiteral("x"), 0,
                           QDateTime::fromSecsSinceEpoch(0, Qt::UTC), false);
    // Strictly less: an undated item that borrowed the epoch as its date would fail.
    EXPECT_LT(a.sortDate(), epoch.sortDate());
}

TEST(MediaSource, RawValuesMatchExactly)
{
    EXPECT_EQ(mediaSourceFromRawValue(QStringLiteral("Screenshots")), MediaSource::screenshots);
    EXPECT_FALSE(mediaSourceFromRawValue(QStringLiteral("screenshots")));
    EXPECT_FALSE(mediaSourceFromRawValue(QStringLiteral("Screenshot")));
    EXPECT_EQ(allMediaSources().size(), 4);
    EXPECT_EQ(rawValue(MediaSource::all), QStringLiteral("All sources"));
}

TEST(DeviceError, UserMessageHidesLibraryInternalsCaseSensitively)
{
    const QString fallback = QStringLiteral("Couldn't copy.");
    auto failed = [](const char *text) {
        return std::make_exception_ptr(DeviceError::failed(QString::fromUtf8(text)));
    };
    // Text that names the library gives way to the fallback, while the lower-case "ptp" below
    // passes through unchanged.
    EXPECT_EQ(DeviceError::userMessage(failed("LIBMTP_Get_File failed"), fallback), fallback);
    EXPECT_EQ(DeviceError::userMessage(failed("PTPCamera error"), fallback), fallback);
    EXPECT_EQ(DeviceError::userMessage(failed("ptp in lower case"), fallback),
              QStringLiteral("ptp in lower case"));
    // An empty message stays empty; the fallback does not fill it in.
    EXPECT_EQ(DeviceError::userMessage(failed(""), fallback), QString());
    EXPECT_EQ(DeviceError::userMessage(std::make_exception_ptr(DeviceError::disconnected()), fallback),
              QStringLiteral("The phone was disconnected."));
    EXPECT_EQ(DeviceError::userMessage(std::make_exception_ptr(DeviceError::cancelled()), fallback),
              QStringLiteral("Cancelled."));
    const QString fileText = DeviceError::userMessage(
        std::make_exception_ptr(FileError(QStringLiteral("open"), QStringLiteral("/a/b.txt"), ENOENT)),
        fallback);
    // Only the last part of "/a/b.txt" is shown. The reason after the colon is not compared.
    EXPECT_TRUE(fileText.startsWith(QStringLiteral("Couldn't open “b.txt”: "))) << fileText.toStdString();

    // Both the runtime's and the device's cancellation count, but a lost connection does not.
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(runtime::CancellationError())));
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(DeviceError::cancelled())));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(DeviceError::disconnected())));
    EXPECT_TRUE(isDisconnection(std::make_exception_ptr(DeviceError::disconnected())));
}
