// Delete jobs: phone items removed one after another, folders emptied when the phone asks.
#include "Engine.h"
#include "device/DeviceError.h"

namespace transfer::detail {

using device::DeviceError;
using device::RemoteItem;

// Tries the item whole first and walks a folder depth first only after a refusal. An error from a
// child leaves through every level above it: its later siblings and the folders around it stay on
// the phone.
runtime::Task<void> Engine::deleteTree(RemoteItem item, DevicePtr device)
{
    try {
        co_await device->delete_(item);
        co_return;
    } catch (const DeviceError &error) {
        // A phone may refuse a folder that still has children; anything else is final.
        if (error.code() != DeviceError::Code::failed || !item.isFolder)
            throw;
    }
    // Outside the handler, as C++ allows no co_await inside a catch block.
    const QList<RemoteItem> children = co_await device->list(item.storageID, item.id);
    for (const RemoteItem &child : children)
        co_await deleteTree(child, device);
    // Empty by now, the folder is asked for once more; a second refusal goes to the caller.
    co_await device->delete_(item);
}

runtime::Task<void> Engine::deleteJob(QList<RemoteItem> items, DevicePtr device, JobPtr job)
{
    // Counts the selected items only: a folder of 200 pictures is one.
    job->setTotalFiles(items.size());
    job->setStage(TransferJob::Stage::working);
    QSet<quint32> deleted;
    QList<FailedItem> failed;
    for (const RemoteItem &item : std::as_const(items)) {
        if (job->isCancelled())
            break;
        job->setCurrentName(item.name);
        std::exception_ptr error;
        try {
            co_await deleteTree(item, device);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            deleted.insert(item.id);
            job->setDoneFiles(job->doneFiles() + 1);
        } else if (stopsTransfer(error)) {
            // Ends the loop with later items untouched, while other failures are kept for `settle`
            // and the loop goes on.
            record(error, item.name, job);
            break;
        } else {
            failed << FailedItem{item, error};
        }
    }
    // Reached after a stop or cancel too, so failures gathered before it are still settled.
    const QSet<quint32> gone = co_await settle(failed, device, job, true);
    finish(job,
           QStringLiteral("Deleted %1 from the phone").arg(countOf(job->doneFiles(), QStringLiteral("item"))),
           {});
    // With 4 and 7 deleted and 9 found gone, the change names all three.
    phoneChanged(job, PhoneChange{PhoneChange::Kind::deleted, deleted | gone});
    if (!gone.isEmpty())
        phoneChanged(job, PhoneChange{PhoneChange::Kind::outOfDate, {}});
}

} // namespace transfer::detail
