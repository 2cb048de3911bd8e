#pragma once

#include "TransferJob.h"
#include "device/DeviceBackend.h"

#include <memory>

namespace transfer::detail {

// A job as its manager and the engine see it: TransferJob with its setters, and the backend it
// was queued with. Views get the read-only TransferJob.
class WorkingJob final : public TransferJob
{
public:
    WorkingJob(Kind kind, QString title, std::shared_ptr<device::DeviceBackend> device = nullptr)
        : TransferJob(kind, std::move(title)), m_device(std::move(device))
    {}

    const std::shared_ptr<device::DeviceBackend> &device() const { return m_device; }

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
};

using JobPtr = std::shared_ptr<WorkingJob>;

} // namespace transfer::detail
