#pragma once

#include "DeviceBackend.h"
#include "DeviceWorker.h"

#include <QHash>
#include <memory>

namespace device {

// Shows a folder of this computer as a phone with one storage, so the whole application runs
// without a device. Every operation is one job on the shared "MTP" worker; copies and
// thumbnails pause briefly as a device would. Because the folder is the user's own, names that
// could leave it are refused and symbolic links are never followed out of it.
class DemoBackend final : public DeviceBackend
{
public:
    static constexpr quint32 storageID = 0x00010001;

    // Reads "DemoKind" ("apple" exactly makes an iPhone) and "DemoName" from the settings.
    explicit DemoBackend(const QString &root, DeviceWorker &worker = DeviceWorker::mtp());

    QString name() const override { return m_name; }
    int vendorID() const override { return 0; }
    int productID() const override { return 0; }
    DeviceKind kind() const override { return m_kind; }
    QString root() const;

    runtime::Task<QList<StorageInfo>> storages() override;
    runtime::Task<QList<RemoteItem>> list(quint32 storage, quint32 parent) override;
    runtime::Task<void> download(RemoteItem item, QString to, ProgressFunction progress) override;
    bool writesIntoFiles(const RemoteItem &) const override { return true; }
    runtime::Task<void> download(RemoteItem item, WritableFile file, ProgressFunction progress) override;
    runtime::Task<void> downloadBatch(QList<DownloadRequest> files, BatchProgress progress,
                                      BatchOutcome outcome) override;
    runtime::Task<RemoteItem> upload(QString source, QString name, quint64 size, quint32 storage,
                                     quint32 parent, ProgressFunction progress) override;
    runtime::Task<RemoteItem> createFolder(QString name, quint32 storage, quint32 parent) override;
    runtime::Task<void> rename(RemoteItem item, QString to) override;
    runtime::Task<void> delete_(RemoteItem item) override;
    runtime::Task<std::optional<QByteArray>> thumbnail(RemoteItem item) override;
    // Of this computer's own files.
    bool makesThumbnailsHere() const override { return true; }
    bool usesThumbnailHelpers() const override { return false; }
    void close() override {}

    // The copier of both directions: 512 KiB chunks, a 12 ms pause and a progress call after
    // each, then one final (total, total). A false answer removes the destination and fails
    // with DeviceError::cancelled; other failures leave the partial destination.
    static void copy(const QString &from, const QString &to, const ProgressFunction &progress);

private:
    struct State;

    // copy() into a file already open; a false answer leaves the file to its owner.
    static void copyInto(const QString &from, const WritableFile &to, const ProgressFunction &progress);
    static void pump(int sourceFd, const QString &from, const WritableFile &to,
                     const ProgressFunction &progress);

    QString m_name;
    DeviceKind m_kind;
    DeviceWorker &m_worker;
    // Touched only on the worker; shared with the jobs so that a job outliving its caller
    // never reaches freed state.
    std::shared_ptr<State> m_state;
};

} // namespace device
