#pragma once

#include "ConflictPolicy.h"
#include "JobContext.h"
#include "TransferManager.h"
#include "WorkingJob.h"
#include "device/DeviceBackend.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"

#include <QList>
#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace apple {
class IOSBackend;
struct IPAPackage;
} // namespace apple

namespace transfer::detail {

// The job bodies, the copy engines both ways and the services they share, behind the manager.
// Each body runs its job to the end and ends it with finish(); the manager queues them.
// Main thread unless said otherwise.
class Engine
{
public:
    // One file or folder that failed without stopping its job, judged again after the job.
    struct FailedItem
    {
        device::RemoteItem item;
        std::exception_ptr error;
    };

    using ProgressGate = detail::ProgressGate;

    explicit Engine(JobContext &context) : m_context(context) {}

    // -- The job bodies, one per operation of the manager. --

    runtime::Task<void> openJob(QList<device::RemoteItem> items, DevicePtr device, JobPtr job);
    // Gives `done` the copy's path, or the error to throw.
    runtime::Task<void> exportJob(device::RemoteItem item, DevicePtr device, JobPtr job,
                                  std::function<void(std::exception_ptr, QString)> done);
    runtime::Task<void> copyJob(QList<device::RemoteItem> items, DevicePtr device, QString destination,
                                JobPtr job);
    runtime::Task<void> copyToPhoneJob(QStringList sources, DevicePtr device, quint32 storage, quint32 parent,
                                       QString place, std::optional<QList<device::RemoteItem>> listing,
                                       JobPtr job);
    runtime::Task<void> deleteJob(QList<device::RemoteItem> items, DevicePtr device, JobPtr job);
    runtime::Task<void> installJob(apple::IPAPackage package, std::shared_ptr<apple::IOSBackend> device,
                                   JobPtr job);

    // -- The engines. --

    // The download engine: copies phone items with their folders into `into` through unnamed
    // files (or hidden part files where the file system refuses those), small files several per
    // job of the phone's worker, optionally asking about existing names; gives the top-level
    // paths written.
    runtime::Task<QStringList> download(QList<device::RemoteItem> items, DevicePtr device, QString into,
                                        JobPtr job, bool askAboutConflicts);
    // The upload engine.
    runtime::Task<void> upload(QStringList sources, DevicePtr device, quint32 storage, quint32 parent,
                               QString place, std::optional<QList<device::RemoteItem>> listing, JobPtr job);
    // Deletes an item; a folder the phone refuses (DeviceError::failed) is emptied first.
    static runtime::Task<void> deleteTree(device::RemoteItem item, DevicePtr device);

    // -- The services. --

    // Records an error of an item under `name`; true when the job must stop. Cancellations
    // stop silently; a lost phone is recorded, cancels the job and tells the model.
    bool record(const std::exception_ptr &error, const QString &name, const JobPtr &job);
    // Records a failure in the user's words, without any test of the error.
    static void recordText(const JobPtr &job, const QString &name, const QString &reason);
    // Looks again at the folders of failed items: those gone from the phone count as done
    // (countsAsDone) or vanished; the rest are recorded. Gives the ids found gone.
    runtime::Task<QSet<quint32>> settle(QList<FailedItem> failed, DevicePtr device, JobPtr job,
                                        bool countsAsDone);
    // The ids of `items` that a fresh listing of their folders no longer shows; a folder that
    // cannot be listed counts as unchanged.
    static runtime::Task<QSet<quint32>> vanishedIDs(QList<device::RemoteItem> items, DevicePtr device);
    // Shows a conflict question and waits for its answer; none at once for a cancelled job.
    static runtime::Task<std::optional<ConflictPolicy>> ask(JobPtr job, qint64 count, QString example,
                                                            QString place);
    // The progress function of the transfer of one file of `size` bytes, on any thread: false
    // once the job is cancelled; otherwise passes base + min(done, size) to the job's doneBytes
    // (never lowering it, and never after the job ended) when more than 0.08 s have passed since
    // the last report of the job's transfers that passed.
    static bool reportProgress(quint64 done, quint64 total, const device::CancelToken &token,
                               ProgressGate &gate, const std::weak_ptr<WorkingJob> &job, quint64 base,
                               quint64 size);
    static device::ProgressFunction progressFunction(const JobPtr &job, quint64 base, quint64 size);

private:
    void finish(const JobPtr &job, std::optional<QString> message, QStringList reveal)
    {
        m_context.finish(job, std::move(message), std::move(reveal));
    }
    void phoneChanged(const JobPtr &job, const PhoneChange &change) { m_context.phoneChanged(job, change); }

    JobContext &m_context;
};

// Whether an error ends the whole job rather than one item: a lost phone or a cancellation.
bool stopsTransfer(const std::exception_ptr &error);

} // namespace transfer::detail
