// The services the job bodies share: failures, settlement, conflict questions and progress.
#include "Engine.h"
#include "device/DeviceError.h"
#include "device/Log.h"
#include "runtime/Continuation.h"
#include "runtime/MainThread.h"

#include <QHash>

namespace transfer::detail {

using device::DeviceError;
using device::RemoteItem;

// True for the errors that end the job as a whole, a lost phone or a cancellation; other errors
// concern a single item.
bool stopsTransfer(const std::exception_ptr &error)
{
    return device::isDisconnection(error) || device::isCancellation(error);
}

void Engine::recordText(const JobPtr &job, const QString &name, const QString &reason)
{
    job->addFailure(name, reason);
}

// Returns true when the caller must leave its loop, false when the job can go on with the next
// item. A cancellation adds no failure entry; a lost phone adds one.
bool Engine::record(const std::exception_ptr &error, const QString &name, const JobPtr &job)
{
    if (device::isCancellation(error))
        return true;
    if (device::isDisconnection(error)) {
        recordText(job, name,
                   DeviceError::userMessage(error, DeviceError::disconnected().errorDescription()));
        // Whatever polls this token now stops, and the cancellations that this raises return above
        // without adding a second failure.
        job->token()->cancel();
        m_context.disconnected(job);
        return true;
    }
    recordText(job, name,
               DeviceError::userMessage(
                   error, QStringLiteral("The phone didn't allow this file to be read or changed.")));
    return false;
}

// Splits the failures into real ones and items already gone from the phone, and gives the ids of
// the latter. Of three failed items with one gone, two go to record() and the third raises
// doneFiles if countsAsDone, else vanished.
runtime::Task<QSet<quint32>> Engine::settle(QList<FailedItem> failed, DevicePtr device, JobPtr job,
                                            bool countsAsDone)
{
    if (failed.isEmpty())
        co_return QSet<quint32>();
    QList<RemoteItem> items;
    items.reserve(failed.size());
    for (const FailedItem &f : std::as_const(failed))
        items << f.item;
    const QSet<quint32> gone = co_await vanishedIDs(items, device);
    for (const FailedItem &f : std::as_const(failed)) {
        // An item whose folder couldn't be listed isn't in `gone`, so its original error is the
        // one reported.
        if (!gone.contains(f.item.id))
            record(f.error, f.item.name, job);
        else if (countsAsDone)
            job->setDoneFiles(job->doneFiles() + 1);
        else
            job->setVanished(job->vanished() + 1);
    }
    if (!gone.isEmpty())
        device::log(QString::number(gone.size()) +
                    QStringLiteral(" item(s) had already been deleted on the phone"));
    co_return gone;
}

// Lists each parent folder once, however many of the items it held, and takes as gone the ids
// absent from a listing that succeeded.
runtime::Task<QSet<quint32>> Engine::vanishedIDs(QList<RemoteItem> items, DevicePtr device)
{
    // Grouped by the folder that holds them; a parent id 0 is the storage root too.
    QHash<QPair<quint32, quint32>, QList<RemoteItem>> groups;
    for (const RemoteItem &item : std::as_const(items)) {
        // Both spellings of the root must give one key, or the root would be listed twice.
        const quint32 folder = item.parentID == 0 ? device::rootFolderID : item.parentID;
        groups[qMakePair(item.storageID, folder)] << item;
    }
    QSet<quint32> gone;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        QSet<quint32> present;
        try {
            const QList<RemoteItem> listed = co_await device->list(it.key().first, it.key().second);
            for (const RemoteItem &item : listed)
                present.insert(item.id);
        } catch (...) {
            continue; // unknown: the items count as still there
        }
        for (const RemoteItem &item : it.value()) {
            if (!present.contains(item.id))
                gone.insert(item.id);
        }
    }
    co_return gone;
}

// Suspends the caller until the question put on the job is answered. An empty result means no
// policy: the job was already cancelled, or the answer itself was empty.
runtime::Task<std::optional<ConflictPolicy>> Engine::ask(JobPtr job, qint64 count, QString example,
                                                         QString place)
{
    if (job->isCancelled())
        co_return std::nullopt;
    using Answer = std::optional<ConflictPolicy>;
    auto start = [job, count, example, place](runtime::Continuation<Answer> continuation) {
        // Shared, since copies of the answer callable must see the same flag: the waiting
        // coroutine may be resumed only once.
        auto answered = std::make_shared<bool>(false);
        // The job stores the question and with it this callable; a strong pointer here would be a
        // cycle that keeps the job alive.
        std::weak_ptr<WorkingJob> weakJob = job;
        auto answer = [weakJob, answered, continuation](Answer policy) {
            if (std::exchange(*answered, true))
                return; // only the first answer counts
            // Clearing the question destroys this function's own captures; keep what follows.
            const runtime::Continuation<Answer> waiting = continuation;
            // With the job gone there is no question to clear, but the waiting coroutine is still
            // resumed below.
            if (const JobPtr current = weakJob.lock())
                current->setConflict(std::nullopt);
            waiting.resume(policy);
        };
        job->setVisible(true);
        job->setConflict(ConflictQuestion{count, example, place, std::move(answer)});
    };
    co_return co_await runtime::withContinuation<Answer>(std::move(start));
}

// Returns false only for a cancelled token; a report the gate holds back still gives true, so the
// transfer goes on. With base 1000 and size 500, a `done` of 516 is capped at 500 and 1500 is
// posted, so the count never runs into the next file's share.
bool Engine::reportProgress(quint64 done, quint64, const device::CancelToken &token, ProgressGate &gate,
                            const std::weak_ptr<WorkingJob> &job, quint64 base, quint64 size)
{
    if (token.isCancelled())
        return false;
    if (!gate.pass(runtime::Clock::current().now()))
        return true;
    // A backend may count its protocol's own bytes (libmtp: 16 a file): a file adds its size at most.
    runtime::postToMain([job, value = base + std::min(done, size)] {
        // Locked only when the posted call runs, as the job may have gone by then.
        const JobPtr target = job.lock();
        // A report that arrives after the job ended changes nothing; one never lowers the count.
        if (target && !target->hasEnded() && value > target->doneBytes())
            target->setDoneBytes(value);
    });
    return true;
}

// The callback owns the gate and the token, which reportProgress takes by reference, but holds the
// job weakly so as not to prolong its life. The gate is the job's, so its files share one pacing.
device::ProgressFunction Engine::progressFunction(const JobPtr &job, quint64 base, quint64 size)
{
    std::shared_ptr<ProgressGate> gate = job->progressGate();
    std::shared_ptr<device::CancelToken> token = job->token();
    std::weak_ptr<WorkingJob> weakJob = job;
    return [gate, token, weakJob, base, size](quint64 done, quint64 total) {
        return reportProgress(done, total, *token, *gate, weakJob, base, size);
    };
}

} // namespace transfer::detail
