#pragma once

#include "DownloadProgress.h"
#include "device/ThumbnailHelpers.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

namespace apple {

// One file or folder of a camera. The camera keeps one object per item for as long as it shows
// the item, so the object's address is the item's identity; an item that goes and comes back is
// a new object. Properties may be read from any thread and do not change.
class CameraItem
{
public:
    virtual ~CameraItem() = default;

    // The name as the camera gives it; empty when it gives none. Outside input: it may hold
    // anything, "/" and "..", and must pass device::isSafeFileName before it names a local path.
    virtual QString name() const = 0;
    virtual std::optional<QDateTime> creationDate() const = 0;
    virtual std::optional<QDateTime> modificationDate() const = 0;
};

class CameraFolder : public CameraItem
{
public:
    // The items in the folder, in the camera's order; empty when it gives none.
    virtual QList<std::shared_ptr<CameraItem>> contents() const = 0;
};

// Where a download goes: the file `saveAsFileName` in the existing folder `downloadsDirectory`.
struct DownloadOptions
{
    QString downloadsDirectory;
    QString saveAsFileName;
    // Replace a file of that name instead of failing.
    bool overwrite = false;
};

// A request's outcome: none, or the error's description for the user.
using CameraError = std::optional<QString>;

class CameraFile : public CameraItem
{
public:
    using DownloadCompletion = std::function<void(CameraError error)>;
    // `passing`: no data for a reason that says nothing of the picture (no thumbnail helper could
    // be started, its helper was killed from outside): a later request may get one.
    using ThumbnailCompletion =
        std::function<void(std::optional<QByteArray> data, CameraError error, bool passing)>;
    using MetadataCompletion = std::function<void(std::optional<QVariantMap> metadata, CameraError error)>;

    virtual std::optional<QDateTime> exifCreationDate() const = 0;
    // Bytes; the camera may report 0 or less when it does not know.
    virtual qint64 fileSize() const = 0;

    // Copies the file off the camera as `options` say, moving `progress` along as it goes and
    // stopping (with an error) once the progress is cancelled. `completion` runs once, on the
    // camera's thread, after the last change of `progress`.
    virtual void requestDownload(DownloadOptions options, std::shared_ptr<DownloadProgress> progress,
                                 DownloadCompletion completion) = 0;

    // A JPEG made on this computer, at most `maxPixelSize` on its longer side, or none. Once one of
    // `waiters` is cancelled the request is dropped unmade (no data), before the device or a
    // thumbnail helper is asked. `completion` runs once, on the camera's thread or on the
    // thumbnail helpers'.
    virtual void requestThumbnailData(int maxPixelSize, device::ThumbnailWaiters waiters,
                                      ThumbnailCompletion completion) = 0;

    // The file's image properties, grouped as image files group them: "{TIFF}" and "{Exif}"
    // are maps of their own ("Model", "UserComment", ...). Outside input: any entry may be
    // missing or of another type. `completion` runs once, on the camera's thread.
    virtual void requestMetadataDictionary(MetadataCompletion completion) = 0;
};

} // namespace apple
