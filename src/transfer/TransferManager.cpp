/*
 * Queues jobs as a chain of tasks, each awaiting the one before it, and publishes the running job
 * and the banner to the views. An operation packs its arguments into two functions, one that makes
 * the job and one that starts the engine's body, and enqueue hands both to runQueued. The engine
 * reports back through ManagerContext, which forwards to finish, show and the callbacks.
 * Cancelling works through the job's token, and a generation number taken at queueing time cancels
 * jobs that have not started yet.
 */
#include "TransferManager.h"

#include "Engine.h"
#include "JobContext.h"
#include "LocalFiles.h"
#include "WorkingJob.h"
#include "device/DeviceError.h"
#include "device/Log.h"
#include "runtime/Connect.h"
#include "runtime/Continuation.h"
#include "runtime/MainThread.h"
#include "runtime/Sleep.h"
#include "runtime/WaitWithin.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>
#include <QUuid>

namespace transfer {

using namespace std::chrono_literals;

namespace {

// A job that ends without failures inside this delay never brings up its sheet.
constexpr auto revealDelay = 400ms;
constexpr auto bannerLife = 12s;

} // namespace

namespace detail {

// The manager's side of what its jobs reach.
class ManagerContext final : public JobContext
{
public:
    explicit ManagerContext(TransferManager &manager) : m_manager(manager) {}

    void finish(const JobPtr &job, std::optional<QString> message, QStringList reveal) override
    {
        m_manager.finish(job, std::move(message), std::move(reveal));
    }
    void show(Banner banner) override { m_manager.show(std::move(banner)); }
    void phoneChanged(const JobPtr &job, const PhoneChange &change) override
    {
        // The callback is copied before the call, so it stays alive even if the member is replaced
        // while it runs; an unset one is skipped.
        if (auto notify = m_manager.onPhoneChanged)
            notify(change, job->device());
    }
    void disconnected(const JobPtr &job) override
    {
        if (auto notify = m_manager.onDisconnect)
            notify(job->device());
    }
    void openFile(const QString &path) override
    {
        if (auto open = m_manager.openFile)
            open(path);
    }
    QString exportRoot() override { return m_manager.exportRoot(); }

    // Reaches the private m_context, which this class may do as a friend of the manager; contextOf
    // offers it to code that is not.
    static JobContext &of(TransferManager &manager) { return *manager.m_context; }

private:
    TransferManager &m_manager;
};

JobContext &contextOf(TransferManager &manager)
{
    return ManagerContext::of(manager);
}

} // namespace detail

QString countOf(qint64 count, const QString &noun)
{
    // The plural is formed by adding "s" for each count except 1, zero included, so only nouns
    // with a regular plural fit.
    return QLocale().toString(count) + QLatin1Char(' ') + noun +
           (count == 1 ? QString() : QStringLiteral("s"));
}

// The engine is built on a reference to the context. The members are declared in that order, so
// the context is created first and destroyed last.
TransferManager::TransferManager(QObject *parent)
    : QObject(parent), m_context(std::make_unique<detail::ManagerContext>(*this)),
      m_engine(std::make_unique<detail::Engine>(*m_context))
{
    openFile = [this](const QString &path) {
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
            emit cannotOpen(path);
    };
}

TransferManager::~TransferManager()
{
    // The reveal and banner timers end with the manager: they are guarded by it.
    Q_ASSERT_X(isIdle(), "TransferManager", "destroyed with jobs queued");
}

JobPtr TransferManager::job() const
{
    return m_job;
}

void TransferManager::closeBanner()
{
    runtime::assertMainThread("TransferManager::closeBanner");
    setBanner(std::nullopt);
}

void TransferManager::setBanner(std::optional<Banner> banner)
{
    m_banner = std::move(banner);
    emit bannerChanged();
}

void TransferManager::setJob(WorkingPtr job)
{
    m_job = std::move(job);
    emit jobChanged();
}

bool TransferManager::enqueue(JobMaker make, JobWork work)
{
    runtime::assertMainThread("TransferManager");
    if (m_shuttingDown) {
        device::log(QStringLiteral("A file operation was refused: the app is quitting"));
        return false;
    }
    // The old tail is taken before m_tail is overwritten below; it is the link that makes the new
    // job wait its turn.
    runtime::TaskHandle<void> previous = m_tail;
    // Counted before the task is spawned, so isIdle() is already false when this call returns.
    ++m_queued;
    // The generation is passed by value as it stands now, and runQueued compares it with the
    // current one when the job's turn comes.
    m_tail = runtime::spawn(runQueued(std::move(previous), m_generation, std::move(make), std::move(work)));
    return true;
}

runtime::Task<bool> TransferManager::shutdown(std::chrono::milliseconds limit)
{
    runtime::assertMainThread("TransferManager::shutdown");
    // A repeated call does not cancel again; it just waits for the queue with its own limit.
    if (!m_shuttingDown) {
        m_shuttingDown = true;
        device::log(QStringLiteral("Stopping the file operations"));
        // Advancing the generation reaches the jobs still queued, and cancel() reaches the one
        // already published; neither covers both.
        advanceGeneration();
        cancel();
    }
    // Only the handle is used from here on, so a manager destroyed meanwhile is not touched.
    const runtime::TaskHandle<void> tail = m_tail;
    // An invalid tail means that no job was ever queued.
    if (!tail.isValid())
        co_return true;
    co_return co_await runtime::waitWithin(tail, limit);
}

runtime::Task<void> TransferManager::runQueued(runtime::TaskHandle<void> previous, qint64 generation,
                                               JobMaker make, JobWork work)
{
    if (previous.isValid())
        co_await previous; // never fails: every queued task catches what its work throws
    // Lets go of the earlier task now, instead of holding it for as long as this job runs.
    previous = {};
    const WorkingPtr job = make();
    // A stale job is cancelled but its body still runs. exportJob depends on this, as it must call
    // done to release the caller waiting in export_.
    if (generation != m_generation)
        job->token()->cancel();
    setJob(job);
    setBanner(std::nullopt);
    // Shows the job's sheet once it has run for a moment, if it is still the current job.
    std::weak_ptr<detail::WorkingJob> weakJob = job;
    // The weak pointer keeps the timer from prolonging the job's life, and the comparison leaves a
    // job alone that has been replaced or dropped.
    auto reveal = [this, weakJob] {
        const WorkingPtr current = weakJob.lock();
        if (current && m_job == current)
            current->setVisible(true);
    };
    runtime::connect(runtime::sleepFor(revealDelay), this, std::move(reveal));
    try {
        co_await work(job);
    } catch (...) {
        // The job bodies record their failures; this only keeps the queue going.
    }
    // Covers a body that threw before it reached finish; without this the job would stay published
    // as still running and dismiss() would not drop it.
    if (!job->hasEnded())
        finish(job, std::nullopt, {});
    // Counted down only after the job has ended, so isIdle() already holds for slots of idle().
    if (--m_queued == 0)
        emit idle();
}

void TransferManager::finish(const WorkingPtr &job, std::optional<QString> message, QStringList reveal)
{
    // The token decides the final stage, so a cancel that arrives just before the end still counts
    // as cancelled.
    const bool cancelled = job->isCancelled();
    job->setStage(cancelled ? TransferJob::Stage::cancelled : TransferJob::Stage::finished);
    job->setCurrentName(QString());
    // A job with failures stays published and is shown at once, without waiting for the reveal
    // timer. It gets no banner, and it remains until dismiss() or the next job replaces it.
    if (!job->failures().isEmpty()) {
        job->setVisible(true);
        return;
    }
    if (m_job == job)
        setJob(nullptr);
    // A stop is told by the sheet; open and export jobs end without a word.
    if (cancelled || !message)
        return;
    QString text = *message;
    // With two vanished items, the message gains ". 2 items had already been deleted on the
    // phone".
    if (job->vanished() > 0)
        text += QStringLiteral(". ") + countOf(job->vanished(), QStringLiteral("item")) +
                QStringLiteral(" had already been deleted on the phone");
    show(Banner{QUuid::createUuid(), text, std::move(reveal)});
}

void TransferManager::show(Banner banner)
{
    const QUuid id = banner.id;
    setBanner(std::move(banner));
    // The id ties the timer to its own banner. If A is shown at 0 s and B at 5 s, A's timer fires
    // at 12 s, finds B's id and does nothing; B goes at 17 s.
    auto expire = [this, id] {
        if (m_banner && m_banner->id == id)
            setBanner(std::nullopt);
    };
    runtime::connect(runtime::sleepFor(bannerLife), this, std::move(expire));
}

void TransferManager::cancel()
{
    runtime::assertMainThread("TransferManager::cancel");
    if (!m_job)
        return;
    // The local pointer keeps the job alive if a slot reacting to the changes below drops it from
    // the manager.
    const WorkingPtr job = m_job;
    job->token()->cancel();
    // The question is copied out because clearing it on the job destroys the stored one. The
    // answer comes last, so whatever it resumes finds the token cancelled and no question open.
    if (std::optional<ConflictQuestion> question = job->conflict()) {
        job->setConflict(std::nullopt);
        question->answer(std::nullopt);
    }
}

void TransferManager::dismiss()
{
    runtime::assertMainThread("TransferManager::dismiss");
    if (m_job && m_job->hasEnded())
        setJob(nullptr);
}

void TransferManager::open(QList<device::RemoteItem> items, DevicePtr device)
{
    const QString title = items.size() == 1
                              ? QStringLiteral("Opening “%1”").arg(items.first().name)
                              : QStringLiteral("Opening %1 files").arg(QString::number(items.size()));
    // Only the title is fixed now; the job itself is made when its turn comes, so its start time
    // does not include the wait in the queue.
    auto make = [title, device] {
        return std::make_shared<detail::WorkingJob>(TransferJob::Kind::open, title, device);
    };
    // The items and the device are captured by value because the work may start long after this
    // call has returned. The manager is captured as a plain pointer and must outlive its queue.
    auto work = [this, items, device](WorkingPtr job) {
        return m_engine->openJob(items, device, std::move(job));
    };
    enqueue(std::move(make), std::move(work));
}

void TransferManager::copy(QList<device::RemoteItem> items, DevicePtr device, QString destination)
{
    const QString title =
        QStringLiteral("Copying %1 to “%2”")
            .arg(countOf(items.size(), QStringLiteral("item")), local::folderName(destination));
    auto make = [title, device] {
        return std::make_shared<detail::WorkingJob>(TransferJob::Kind::toComputer, title, device);
    };
    auto work = [this, items, device, destination](WorkingPtr job) {
        return m_engine->copyJob(items, device, destination, std::move(job));
    };
    enqueue(std::move(make), std::move(work));
}

void TransferManager::copyToPhone(QStringList sources, DevicePtr device, quint32 storage, quint32 parent,
                                  QString place, std::optional<QList<device::RemoteItem>> listing)
{
    const QString title =
        QStringLiteral("Copying %1 to “%2”").arg(countOf(sources.size(), QStringLiteral("item")), place);
    auto make = [title, device] {
        return std::make_shared<detail::WorkingJob>(TransferJob::Kind::toPhone, title, device);
    };
    // The listing is a copy from the time of queueing, so jobs that run earlier can change the
    // folder without it showing here.
    auto work = [this, sources, device, storage, parent, place, listing](WorkingPtr job) {
        return m_engine->copyToPhoneJob(sources, device, storage, parent, place, listing, std::move(job));
    };
    enqueue(std::move(make), std::move(work));
}

void TransferManager::delete_(QList<device::RemoteItem> items, DevicePtr device)
{
    const QString title = QStringLiteral("Deleting %1").arg(countOf(items.size(), QStringLiteral("item")));
    auto make = [title, device] {
        return std::make_shared<detail::WorkingJob>(TransferJob::Kind::delete_, title, device);
    };
    auto work = [this, items, device](WorkingPtr job) {
        return m_engine->deleteJob(items, device, std::move(job));
    };
    enqueue(std::move(make), std::move(work));
}

runtime::Task<QString> TransferManager::export_(device::RemoteItem item, DevicePtr device,
                                                std::function<void(JobPtr)> started)
{
    if (m_shuttingDown)
        throw device::DeviceError::cancelled();
    // Runs the job through a callback while the calling coroutine is suspended; done resumes it
    // with the path or the error.
    auto start = [this, item, device, started](runtime::Continuation<QString> continuation) {
        const QString title = QStringLiteral("Copying “%1”").arg(item.name);
        auto make = [title, device, started] {
            auto job = std::make_shared<detail::WorkingJob>(TransferJob::Kind::open, title, device);
            // The caller gets the job before it is published and before a stale generation cancels
            // it, so it may see a job that is about to be cancelled.
            if (started)
                started(job);
            return job;
        };
        auto done = [continuation](std::exception_ptr error, QString path) {
            if (error)
                continuation.resumeThrowing(std::move(error));
            else
                continuation.resume(std::move(path));
        };
        auto work = [this, item, device, done](WorkingPtr job) {
            return m_engine->exportJob(item, device, std::move(job), done);
        };
        enqueue(std::move(make), std::move(work));
    };
    co_return co_await runtime::withContinuation<QString>(std::move(start));
}

} // namespace transfer
