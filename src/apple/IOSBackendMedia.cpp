// The iPhone backend's thumbnails, photo sources and the check of app packages.
#include "ExifReader.h"
#include "IOSBackend.h"
#include "camera/AppleBackend.h"
#include "device/DeviceError.h"
#include "device/ThumbnailHelpers.h"

#include <QMimeType>
#include <algorithm>

namespace apple {

using device::MediaSource;
using device::RemoteItem;

namespace {

// Accepts a type that is an image by its own name or through a parent type, so a format registered
// under another prefix still counts when it derives from an image type. An invalid type is refused
// before its name or ancestors are looked at.
bool isImage(const QMimeType &type)
{
    if (!type.isValid())
        return false;
    if (type.name().startsWith(QLatin1String("image/")))
        return true;
    const QStringList ancestors = type.allAncestors();
    return std::any_of(ancestors.begin(), ancestors.end(),
                       [](const QString &name) { return name.startsWith(QLatin1String("image/")); });
}

// The path without the extension of its last component.
QString withoutExtension(const QString &path)
{
    const QString extension = device::pathExtension(path);
    // The extra 1 drops the dot: "a/IMG_1.MOV" has 11 characters and an extension of 3, so the
    // first 7 remain, "a/IMG_1". Without an extension there is no dot to drop and the path stays
    // whole.
    return extension.isEmpty() ? path : path.left(path.size() - extension.size() - 1);
}

// Compares version texts as people read them: runs of digits by their value, anything else
// character by character, so "10.0" is above "9.3" and "16.10" above "16.9".
int compareNumerically(const QString &a, const QString &b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            const qsizetype startA = i;
            const qsizetype startB = j;
            while (i < a.size() && a.at(i).isDigit())
                ++i;
            while (j < b.size() && b.at(j).isDigit())
                ++j;
            QStringView runA = QStringView(a).mid(startA, i - startA);
            QStringView runB = QStringView(b).mid(startB, j - startB);
            // Leading zeros carry no value, but the last digit stays, so "007" becomes "7" and
            // "00" becomes "0".
            while (runA.size() > 1 && runA.front() == QLatin1Char('0'))
                runA = runA.mid(1);
            while (runB.size() > 1 && runB.front() == QLatin1Char('0'))
                runB = runB.mid(1);
            // With the zeros gone, the longer run is the larger number, and runs of equal length
            // compare digit by digit. Nothing is converted to an integer, so a long run cannot
            // overflow. For "16.10" and "16.9" the runs "10" and "9" differ in length, which gives
            // 1.
            if (runA.size() != runB.size())
                return runA.size() < runB.size() ? -1 : 1;
            if (const int c = runA.compare(runB); c != 0)
                return c < 0 ? -1 : 1;
            continue;
        }
        if (a.at(i) != b.at(j))
            return a.at(i) < b.at(j) ? -1 : 1;
        ++i;
        ++j;
    }
    // One text has ended and all before was equal, so the one that goes on is higher: "9.3.1" is
    // above "9.3".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace

runtime::Task<std::optional<QByteArray>> IOSBackend::thumbnail(RemoteItem item)
{
    // Each job holds this pointer and its own copy of the item, so the backend outlives a job that
    // is still queued on the worker.
    const std::shared_ptr<IOSBackend> self = shared_from_this();
    const bool cameraRoll = item.storageID == cameraRollStorageID;
    if (cameraRoll && m_imageCapture)
        co_return co_await m_imageCapture->thumbnail(item);
    std::optional<Picture> picture;
    if (item.mediaKind == device::MediaKind::video) {
        // Only the camera roll keeps previews of its videos.
        if (!cameraRoll)
            co_return std::nullopt;
        auto job = [self, item] { return self->videoPreview(item); };
        picture = co_await m_worker.run(device::Priority::background, std::move(job));
    } else if (isImage(item.type)) {
        auto job = [self, item] { return self->imageBytes(item); };
        picture = co_await m_worker.run(device::Priority::background, std::move(job));
    }
    // Empty for an item that is neither video nor image, and for a video without a usable preview.
    if (!picture)
        co_return std::nullopt;
    // The worker only fetched the bytes; a helper process decodes them.
    device::ThumbnailRequest request{std::move(picture->bytes), thumbnailSide, device::shownSide,
                                     picture->embeddedOnly, item.name};
    co_return co_await device::ThumbnailHelpers::jpeg(std::move(request), m_open);
}

std::optional<IOSBackend::Picture> IOSBackend::videoPreview(const RemoteItem &item)
{
    const auto [afc, path] = locate(item);
    // A path ending in "IMG_0001.MOV" leads to a preview ending in "IMG_0001.JPG" under the
    // preview folder.
    const QString preview = previewFolder + withoutExtension(path) + QStringLiteral(".JPG");
    const std::optional<AFCClient::Entry> entry = afc->entry(preview);
    // The size is checked before the read, so a huge file at this path is never fetched into
    // memory.
    if (!entry || entry->isFolder || entry->size > largestVideoPreview)
        return std::nullopt;
    return Picture{afc->read(preview, qint64(entry->size)), false};
}

// A file up to the limit is read whole. A larger one gives just its first bytes, and the true flag
// tells the decoder to rely on an embedded picture, because the image itself is cut off.
std::optional<IOSBackend::Picture> IOSBackend::imageBytes(const RemoteItem &item)
{
    const auto [afc, path] = locate(item);
    if (item.size <= largestWholeImage)
        return Picture{afc->read(path, qint64(item.size)), false};
    return Picture{afc->read(path, imagePrefix), true};
}

// The camera model decides first, so even a PNG counts as a camera picture if its EXIF names an
// Apple device. After that the file type separates screenshots from saved pictures. It reads from
// the device and so must run on the worker.
MediaSource IOSBackend::source(const RemoteItem &item)
{
    m_worker.assertCurrent("IOSBackend::source");
    const auto [afc, path] = locate(item);
    const ExifReader exif(afc->read(path, sourcePrefix));
    if (const std::optional<QString> model = exif.model()) {
        for (const char *maker : {"iPhone", "iPad", "iPod"}) {
            if (model->startsWith(QLatin1String(maker)))
                return MediaSource::camera;
        }
    }
    return item.type.isValid() && item.type.inherits(QStringLiteral("image/png")) ? MediaSource::screenshots
                                                                                  : MediaSource::saved;
}

std::optional<QString> IOSBackend::compatibilityProblem(const IPAPackage &package) const
{
    // A missing minimum or an unknown device version raises no objection; equal versions pass too.
    if (package.minimumOS && !m_version.isEmpty() && compareNumerically(*package.minimumOS, m_version) > 0) {
        const QString app = package.version
                                ? QStringLiteral("Version %1 of “%2”").arg(*package.version, package.name)
                                : QStringLiteral("“%1”").arg(package.name);
        // The arguments fill this literal alone, before it is joined to the app's text, so a
        // percent sign in the app's name is not taken for a placeholder.
        return app +
               QStringLiteral(" needs iOS %1 or later, and this %2 has iOS %3. Look for an older version "
                              "of the app that works on iOS %3.")
                   .arg(*package.minimumOS, m_deviceClass, m_version);
    }
    // An empty family list says nothing about the device and passes. A list without 1 is refused
    // unless the device is an iPad.
    if (!package.deviceFamilies.isEmpty() && !package.deviceFamilies.contains(1) &&
        m_deviceClass != QLatin1String("iPad"))
        return QStringLiteral("“%1” is made for iPad only.").arg(package.name);
    return std::nullopt;
}

} // namespace apple
