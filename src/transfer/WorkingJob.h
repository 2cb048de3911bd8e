#pragma once

#include "TransferJob.h"
#include "device/DeviceBackend.h"
#include "runtime/Clock.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace transfer::detail {

// The shared state of a job's progress functions: one for all its transfers, so that a copy of
// many small files posts at most one update per interval rather than one per file.
struct ProgressGate
{
    static constexpr runtime::Clock::Duration interval = std::chrono::milliseconds(80);

    std::mutex lock;
    std::optional<runtime::Clock::TimePoint> last; // none: the first report always passes

    // Whether an update at `now` may go to the job: none passed within the interval before it.
    // One that passes is the new last. Any thread.
    bool pass(runtime::Clock::TimePoint now)
    {
        std::lock_guard guard(lock);
        if (last && now - *last <= interval)
            return false;
        last = now;
        return true;
    }
    // How long after `now` an update would pass; zero when it would at once.
    runtime::Clock::Duration closedFor(runtime::Clock::TimePoint now)
    {
        std::lock_guard guard(lock);
        if (!last || now - *last > interval)
            return runtime::Clock::Duration::zero();
        return *last + interval - now + runtime::Clock::Duration(1);
    }
};

// A job as its manager and the engine see it: TransferJob with its setters, and the backend it
// was queued with. Views get the read-only TransferJob.
class WorkingJob final : public TransferJob
{
public:
    WorkingJob(Kind kind, QString title, std::shared_ptr<device::DeviceBackend> device = nullptr)
        : TransferJob(kind, std::move(title)), m_device(std::move(device))
    {}

    const std::shared_ptr<device::DeviceBackend> &device() const { return m_device; }
    // Shared with the progress functions, which may outlive the job on a worker.
    const std::shared_ptr<ProgressGate> &progressGate() const { return m_progressGate; }

    using TransferJob::addFailure;
    using TransferJob::setConflict;
    using TransferJob::setCurrentName;
    using TransferJob::setDestination;
    using TransferJob::setDoneBytes;
    using TransferJob::setDoneFiles;
    using TransferJob::setInstallPercent;
    using TransferJob::setStage;
    using TransferJob::setStartedAt;
    using TransferJob::setTotalBytes;
    using TransferJob::setTotalFiles;
    using TransferJob::setVanished;
    using TransferJob::setVisible;

private:
    const std::shared_ptr<device::DeviceBackend> m_device;
    const std::shared_ptr<ProgressGate> m_progressGate = std::make_shared<ProgressGate>();
};

using JobPtr = std::shared_ptr<WorkingJob>;

} // namespace transfer::detail
