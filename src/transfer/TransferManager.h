#pragma once

#include "Banner.h"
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
#include <optional>
#include <vector>

namespace apple {
class IOSBackend;
struct IPAPackage;
} // namespace apple

namespace transfer {

using JobPtr = std::shared_ptr<TransferJob>;
using DevicePtr = std::shared_ptr<device::DeviceBackend>;

namespace detail {
class Engine;
class ManagerContext;
class WorkingJob;
} // namespace detail

// Runs the transfer jobs of the application strictly one after another, on the main thread.
// Each operation queues a task behind the last one (`tail`); when its turn comes the task makes
// its job, publishes it as `job`, clears the banner, reveals the job after 0.4 s and runs the
// job's body (detail::Engine), which ends with finish(). Jobs queued before generation advanced
// start cancelled. Each job keeps the backend it was queued with, and the notices of a job name
// that backend.
//
// Whoever destroys a manager must first let its queue run out (isIdle(); shutdown() cancels and
// waits for that); pending reveal and banner timers are cancelled then. Main thread only.
class TransferManager : public QObject
{
    Q_OBJECT

public:
    explicit TransferManager(QObject *parent = nullptr);
    ~TransferManager() override;

    // The job being run, or an ended job kept for its failures.
    JobPtr job() const;
    const std::optional<Banner> &banner() const { return m_banner; }
    // The user closed the banner.
    void closeBanner();
    // A plain assignment of the banner, as views and tests may make it.
    void setBanner(std::optional<Banner> banner);

    // Set by the model: what a finished job changed on the phone of `device`; a device call of
    // a job reported its phone gone (may come more than once for one loss). `device` is the
    // backend the job was queued with.
    std::function<void(const PhoneChange &, DevicePtr device)> onPhoneChanged;
    std::function<void(DevicePtr device)> onDisconnect;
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
    // Cancelling the caller does not reach the job; `started` is given the job when it starts,
    // for a caller that may want to cancel it.
    runtime::Task<QString> export_(device::RemoteItem item, DevicePtr device,
                                   std::function<void(JobPtr)> started = {});
    // Copies an app package to an iPhone or iPad and has it installed there: bytes while it is
    // copied, then the device's percentages. The apps notice follows every install job.
    void install(apple::IPAPackage package, std::shared_ptr<apple::IOSBackend> device);

    // Cancels the current job and answers its open question with none.
    void cancel();
    // Drops an ended job; nothing for a job still running.
    void dismiss();

signals:
    void jobChanged();
    void bannerChanged();
    // The last queued job has ended; isIdle() holds.
    void idle();
    // No program of the desktop took a file the open job copied (the default `openFile` only).
    void cannotOpen(const QString &path);

private:
    friend class detail::ManagerContext;
    using WorkingPtr = std::shared_ptr<detail::WorkingJob>;
    using JobMaker = std::function<WorkingPtr()>;
    using JobWork = std::function<runtime::Task<void>(WorkingPtr)>;

    // False, queueing nothing, once the manager shuts down.
    bool enqueue(JobMaker make, JobWork work);
    runtime::Task<void> runQueued(runtime::TaskHandle<void> previous, qint64 generation, JobMaker make,
                                  JobWork work);
    void setJob(WorkingPtr job);
    void keep(runtime::TaskHandle<void> timer);
    // The manager's side of detail::JobContext.
    void finish(const WorkingPtr &job, std::optional<QString> message, QStringList reveal);
    void show(Banner banner);
    QString exportRoot();

    WorkingPtr m_job;
    std::optional<Banner> m_banner;
    runtime::TaskHandle<void> m_tail;
    qint64 m_generation = 0;
    int m_queued = 0;
    bool m_shuttingDown = false;
    std::optional<QString> m_exportRoot;
    // Reveal and banner timers still waiting, cancelled when the manager goes.
    std::vector<runtime::TaskHandle<void>> m_timers;
    std::unique_ptr<detail::ManagerContext> m_context;
    std::unique_ptr<detail::Engine> m_engine;
};

// "1 item", "2 items", "1,234 items": the count in the user's locale and the noun.
QString countOf(qint64 count, const QString &noun);

} // namespace transfer
