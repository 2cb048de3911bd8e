#pragma once

#include "Banner.h"
#include "ConflictPolicy.h"
#include "PhoneChange.h"
#include "TransferJob.h"
#include "device/DeviceBackend.h"
#include "runtime/Spawn.h"
#include "runtime/Task.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace apple {
class IOSBackend;
struct IPAPackage;
} // namespace apple

namespace transfer {

using JobPtr = std::shared_ptr<TransferJob>;
using DevicePtr = std::shared_ptr<device::DeviceBackend>;

// Runs the transfer jobs of the application strictly one after another, on the main thread.
// Each operation queues a task behind the last one (`tail`); when its turn comes the task makes
// its job, publishes it as `job`, clears the banner, reveals the job after 0.4 s and runs the
// job's work, which ends with finish(). Jobs queued before generation advanced start cancelled.
// Each job keeps the backend it was queued with.
//
// Whoever destroys a manager must first let its queue run out (isIdle(); shutdown() cancels and
// waits for that); pending reveal and banner timers are cancelled then. Main thread only.
class TransferManager : public QObject
{
    Q_OBJECT

public:
    // One file or folder that failed without stopping its job, judged again after the job.
    struct FailedItem
    {
        device::RemoteItem item;
        std::exception_ptr error;
    };

    // The shared state of one transfer's progress function.
    struct ProgressGate
    {
        std::mutex lock;
        std::optional<runtime::Clock::TimePoint> last; // none: the first report always passes
    };

    explicit TransferManager(QObject *parent = nullptr);
    ~TransferManager() override;

    // The job being run, or an ended job kept for its failures.
    const JobPtr &job() const { return m_job; }
    const std::optional<Banner> &banner() const { return m_banner; }
    // The user interface may close the banner (none).
    void setBanner(std::optional<Banner> banner);

    // Set by the model: what a finished job changed on the phone; a device call reported the
    // phone gone (may come more than once for one loss).
    std::function<void(const PhoneChange &)> onPhoneChanged;
    std::function<void()> onDisconnect;
    // Opens one copied file for the open job; the desktop's default application unless replaced.
    std::function<void(const QString &path)> openFile;

    // Advanced by the model whenever the open phone goes away; only grows.
    qint64 generation() const { return m_generation; }
    void advanceGeneration() { ++m_generation; }
    // The task of the most recently queued job (invalid before the first).
    const runtime::TaskHandle<void> &tail() const { return m_tail; }
    // No job queued or running.
    bool isIdle() const { return m_queued == 0; }

    // Stops the manager for good before it is destroyed: later operations are refused (export_
    // throws DeviceError::cancelled), queued jobs start cancelled, and the current job is
    // cancelled with its question answered with none. Ends true once the queue has run out, or
    // false when `limit` passed first (on runtime::Clock); a job then still runs and the manager
    // must not be destroyed. Waits on the event loop, never blocking it.
    runtime::Task<bool> shutdown(std::chrono::milliseconds limit);
    bool isShuttingDown() const { return m_shuttingDown; }

    // The operations of the user's file actions. Each queues one job and returns at once.
    // Copies phone files into a temporary folder and opens them.
    void open(QList<device::RemoteItem> items, DevicePtr device);
    // Copies phone items (folders with their contents) into `destination`, asking about names
    // that exist there.
    void copy(QList<device::RemoteItem> items, DevicePtr device, QString destination);
    // Copies files and folders of this computer into folder `parent` of the phone. `listing`
    // is that folder's contents as last listed, when known.
    void copyToPhone(QStringList sources, DevicePtr device, quint32 storage, quint32 parent, QString place,
                     std::optional<QList<device::RemoteItem>> listing);
    // Deletes phone items, emptying folders the phone refuses to delete whole.
    void delete_(QList<device::RemoteItem> items, DevicePtr device);
    // Copies one item into a temporary folder, queued like the others, and gives the copy's
    // path. Throws DeviceError::failed with the first failure's text, or DeviceError::cancelled.
    // Cancelling the caller does not reach the job.
    runtime::Task<QString> export_(device::RemoteItem item, DevicePtr device);
    // Copies an app package to an iPhone or iPad and has it installed there: bytes while it is
    // copied, then the device's percentages. The apps notice follows every install job.
    void install(apple::IPAPackage package, std::shared_ptr<apple::IOSBackend> device);

    // Cancels the current job and answers its open question with none.
    void cancel();
    // Drops an ended job; nothing for a job still running.
    void dismiss();

    // -- The services the job bodies share. Main thread unless said otherwise. --

    // Ends a job: stage cancelled or finished by its token, name emptied. With failures the
    // job stays, visible, and no banner is shown; otherwise it leaves `job` and, when finished
    // with a message, the banner tells it (with the count of vanished items).
    void finish(const JobPtr &job, std::optional<QString> message, QStringList reveal);
    // Publishes a banner for 12 seconds.
    void show(Banner banner);
    // Records an error of an item under `name`; true when the job must stop. Cancellations
    // stop silently; a lost phone is recorded, cancels the job and calls onDisconnect.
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
    // The progress function of one transfer, on any thread: false once the job is cancelled;
    // otherwise passes base + done to the job's doneBytes (never lowering it, and never after
    // the job ended) when more than 0.08 s have passed since the last report that passed.
    static bool reportProgress(quint64 done, quint64 total, const device::CancelToken &token,
                               ProgressGate &gate, const std::weak_ptr<TransferJob> &job, quint64 base);
    static device::ProgressFunction progressFunction(const JobPtr &job, quint64 base);

    // The download engine: copies phone items with their folders into `into` through hidden
    // part files, optionally asking about existing names; gives the top-level paths written.
    runtime::Task<QStringList> download(QList<device::RemoteItem> items, DevicePtr device, QString into,
                                        JobPtr job, bool askAboutConflicts);
    // The upload engine.
    runtime::Task<void> upload(QStringList sources, DevicePtr device, quint32 storage, quint32 parent,
                               QString place, std::optional<QList<device::RemoteItem>> listing, JobPtr job);
    // Deletes an item; a folder the phone refuses (DeviceError::failed) is emptied first.
    static runtime::Task<void> deleteTree(device::RemoteItem item, DevicePtr device);

    // The private temporary folder for opened and exported copies: the caches folder +
    // "/Tovarindo". Emptied on this manager's first use, then made again with mode 0700.
    // Throws FileError when it cannot be made safely.
    QString exportRoot();

signals:
    void jobChanged();
    void bannerChanged();
    // The last queued job has ended; isIdle() holds.
    void idle();

private:
    using JobMaker = std::function<JobPtr()>;
    using JobWork = std::function<runtime::Task<void>(JobPtr)>;

    // False, queueing nothing, once the manager shuts down.
    bool enqueue(JobMaker make, JobWork work);
    runtime::Task<void> runQueued(runtime::TaskHandle<void> previous, qint64 generation, JobMaker make,
                                  JobWork work);
    void setJob(JobPtr job);
    void keep(runtime::TaskHandle<void> timer);

    runtime::Task<void> openJob(QList<device::RemoteItem> items, DevicePtr device, JobPtr job);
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
    // A fresh private folder for one open or export job under the export root.
    QString makeJobFolder();

    JobPtr m_job;
    std::optional<Banner> m_banner;
    runtime::TaskHandle<void> m_tail;
    qint64 m_generation = 0;
    int m_queued = 0;
    bool m_shuttingDown = false;
    std::optional<QString> m_exportRoot;
    // Reveal and banner timers still waiting, cancelled when the manager goes.
    std::vector<runtime::TaskHandle<void>> m_timers;
};

// Whether an error ends the whole job rather than one item: a lost phone or a cancellation.
bool stopsTransfer(const std::exception_ptr &error);

// "1 item", "2 items", "1,234 items": the count in the user's locale and the noun.
QString countOf(qint64 count, const QString &noun);

} // namespace transfer
