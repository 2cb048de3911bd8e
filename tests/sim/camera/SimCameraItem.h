#pragma once

#include "apple/camera/CameraItem.h"

#include <QDateTime>
#include <mutex>
#include <optional>

namespace sim {

class SimCamera;

// What every simulated item has: a path under the camera's folder (fixed) and properties that
// a test may change from any thread. A test may give an item any name, "/" and ".." included:
// the disk path stays the same.
template <class Base>
class SimItem : public Base
{
public:
    SimItem(SimCamera *camera, QString path, QString name)
        : m_camera(camera), m_path(std::move(path)), m_name(name)
    {}

    QString name() const override
    {
        std::lock_guard lock(m_mutex);
        return m_name;
    }
    std::optional<QDateTime> creationDate() const override
    {
        std::lock_guard lock(m_mutex);
        return m_creation;
    }
    std::optional<QDateTime> modificationDate() const override
    {
        std::lock_guard lock(m_mutex);
        return m_modification;
    }

    // Relative to the camera's folder.
    QString path() const { return m_path; }
    void setName(QString name)
    {
        std::lock_guard lock(m_mutex);
        m_name = std::move(name);
    }
    void setDates(std::optional<QDateTime> creation, std::optional<QDateTime> modification)
    {
        std::lock_guard lock(m_mutex);
        m_creation = std::move(creation);
        m_modification = std::move(modification);
    }

protected:
    SimCamera *const m_camera;
    const QString m_path;
    mutable std::mutex m_mutex;
    QString m_name;
    std::optional<QDateTime> m_creation;
    std::optional<QDateTime> m_modification;
};

class SimFolder final : public SimItem<apple::CameraFolder>
{
public:
    using SimItem::SimItem;

    QList<std::shared_ptr<apple::CameraItem>> contents() const override;

    void setContents(QList<std::shared_ptr<apple::CameraItem>> items);
    // Takes the item out; false when it was not here.
    bool removeChild(const apple::CameraItem *item);
    void append(std::shared_ptr<apple::CameraItem> item);

private:
    QList<std::shared_ptr<apple::CameraItem>> m_contents;
};

// A file whose bytes are the file at its path; the camera does the work of its requests on
// the camera's thread.
class SimFile final : public SimItem<apple::CameraFile>, public std::enable_shared_from_this<SimFile>
{
public:
    SimFile(SimCamera *camera, QString path, QString name, qint64 size);

    std::optional<QDateTime> exifCreationDate() const override;
    qint64 fileSize() const override;
    void requestDownload(apple::DownloadOptions options, std::shared_ptr<apple::DownloadProgress> progress,
                         DownloadCompletion completion) override;
    void requestThumbnailData(int maxPixelSize, device::ThumbnailWaiters waiters,
                              ThumbnailCompletion completion) override;
    void requestMetadataDictionary(MetadataCompletion completion) override;

    void setExifDate(std::optional<QDateTime> date);
    // The size the camera reports, whatever the bytes are.
    void setReportedSize(qint64 size);
    // None: the camera has no properties for the file.
    void setMetadata(std::optional<QVariantMap> metadata);
    std::optional<QVariantMap> metadata() const;

private:
    std::optional<QDateTime> m_exif;
    qint64 m_size;
    std::optional<QVariantMap> m_metadata;
};

} // namespace sim
