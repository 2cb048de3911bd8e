#pragma once

#include "TransferJob.h"
#include "device/DeviceBackend.h"
#include "runtime/Clock.h"

#include <memory>
#include <mutex>
#include <optional>

namespace transfer::detail {

// The shared state of a job's progress functions: one for all its transfers, so that a copy of
// many small files posts at most one update per interval rather than one per file.
struct ProgressGate
{
    std::mutex lock;
    std::optional<runtime::Clock::TimePoint> last; // none: the first report always passes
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
