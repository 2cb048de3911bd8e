/*
 * Keeps a simulated folder's list and a file's properties under each item's own lock, so a test
 * can change them while the camera's thread reads them. A file's requests do no work in the
 * caller: they post a job to the camera's queue, and the completion runs there. Downloads are
 * passed on to the camera, while thumbnails and metadata are answered here. What a request
 * captures before posting is fixed at the call, so a later change by the test does not reach it.
 */
#include "SimCameraItem.h"

#include "SimCamera.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace sim {

QList<std::shared_ptr<apple::CameraItem>> SimFolder::contents() const
{
    // The copy is made before the lock is released, so the caller walks a list that later changes
    // to the folder do not touch.
    std::lock_guard lock(m_mutex);
    return m_contents;
}

void SimFolder::setContents(QList<std::shared_ptr<apple::CameraItem>> items)
{
    std::lock_guard lock(m_mutex);
    m_contents = std::move(items);
}

bool SimFolder::removeChild(const apple::CameraItem *item)
{
    std::lock_guard lock(m_mutex);
    // Items are matched by address, so another object for the same path does not count.
    return m_contents.removeIf([item](const auto &child) { return child.get() == item; }) > 0;
}

void SimFolder::append(std::shared_ptr<apple::CameraItem> item)
{
    std::lock_guard lock(m_mutex);
    m_contents.append(std::move(item));
}

SimFile::SimFile(SimCamera *camera, QString path, QString name, qint64 size)
    : SimItem(camera, std::move(path), std::move(name)), m_size(size)
{}

std::optional<QDateTime> SimFile::exifCreationDate() const
{
    std::lock_guard lock(m_mutex);
    return m_exif;
}

qint64 SimFile::fileSize() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

void SimFile::setExifDate(std::optional<QDateTime> date)
{
    std::lock_guard lock(m_mutex);
    m_exif = std::move(date);
}

void SimFile::setReportedSize(qint64 size)
{
    std::lock_guard lock(m_mutex);
    m_size = size;
}

void SimFile::setMetadata(std::optional<QVariantMap> metadata)
{
    std::lock_guard lock(m_mutex);
    m_metadata = std::move(metadata);
}

std::optional<QVariantMap> SimFile::metadata() const
{
    std::lock_guard lock(m_mutex);
    return m_metadata;
}

void SimFile::requestDownload(apple::DownloadOptions options,
                              std::shared_ptr<apple::DownloadProgress> progress,
                              DownloadCompletion completion)
{
    // The job shares ownership of the file, which therefore survives being taken out of its folder
    // before the job runs. This needs the file to be owned by a shared_ptr already.
    m_camera->m_queue.post([camera = m_camera, self = shared_from_this(), options = std::move(options),
                            progress = std::move(progress), completion = std::move(completion)] {
        camera->download(self, options, progress, completion);
    });
}

void SimFile::requestThumbnailData(int maxPixelSize, device::ThumbnailWaiters waiters,
                                   ThumbnailCompletion completion)
{
    m_camera->m_thumbnailSize = maxPixelSize;
    const QString path = m_camera->diskPath(m_path);
    // Read now and not in the job, so switching it affects later requests, not those already
    // queued.
    const bool passing = m_camera->m_thumbnailsFailInPassing;
    m_camera->m_queue.post(
        [path, maxPixelSize, passing, waiters = std::move(waiters), completion = std::move(completion)] {
            // The completion is called even when nobody waits for it, with neither data nor error.
            if (device::nobodyWaits(waiters) || passing) {
                completion(std::nullopt, std::nullopt, passing);
                return;
            }
            // A framework's thumbnail, made on this computer from the test's own file.
            QImageReader reader(path);
            // The size is invalid when the reader cannot tell it, as for a missing file.
            QSize size = reader.size();
            if (!size.isValid()) {
                completion(std::nullopt, QStringLiteral("No thumbnail."), false);
                return;
            }
            // The longer side becomes maxPixelSize: 4000x3000 at 160 gives 160x120. Smaller
            // pictures are enlarged.
            reader.setScaledSize(size.scaled(maxPixelSize, maxPixelSize, Qt::KeepAspectRatio));
            QByteArray data;
            QBuffer buffer(&data);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter(&buffer, "jpeg").write(reader.read());
            completion(data, std::nullopt, false);
        });
}

void SimFile::requestMetadataDictionary(MetadataCompletion completion)
{
    m_camera->m_queue.post([metadata = metadata(), completion = std::move(completion)] {
        if (metadata)
            completion(metadata, std::nullopt);
        else
            completion(std::nullopt, QStringLiteral("No metadata."));
    });
}

} // namespace sim
