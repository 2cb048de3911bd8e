#pragma once

#include "Banner.h"
#include "PhoneChange.h"
#include "WorkingJob.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace transfer {
class TransferManager;
}

namespace transfer::detail {

// What the job bodies reach of the manager that runs them. The manager outlives its jobs.
// Main thread.
class JobContext
{
public:
    // Ends a job: stage cancelled or finished by its token, name emptied. With failures the
    // job stays, visible, and no banner is shown; otherwise it leaves the manager's `job` and,
    // when finished with a message, the banner tells it (with the count of vanished items).
    virtual void finish(const JobPtr &job, std::optional<QString> message, QStringList reveal) = 0;
    // Publishes a banner for 12 seconds.
    virtual void show(Banner banner) = 0;
    // Tells the model what `job` changed on its phone, or that its phone is gone.
    virtual void phoneChanged(const JobPtr &job, const PhoneChange &change) = 0;
    virtual void disconnected(const JobPtr &job) = 0;
    // Opens one copied file for the open job.
    virtual void openFile(const QString &path) = 0;
    // The private temporary folder for opened and exported copies: the caches folder +
    // "/Tovarindo". Emptied on the manager's first use, then made again with mode 0700.
    // Throws FileError when it cannot be made safely.
    virtual QString exportRoot() = 0;

protected:
    ~JobContext() = default;
};

// The context a manager lends its jobs; tests drive the services through it.
JobContext &contextOf(TransferManager &manager);

} // namespace transfer::detail
