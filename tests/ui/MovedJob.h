// A transfer job the window tests move by hand, through the setters the engine uses.
#pragma once

#include "transfer/TransferJob.h"

namespace testing_support {

struct MovedJob : transfer::TransferJob
{
    using transfer::TransferJob::addFailure;
    using transfer::TransferJob::setConflict;
    using transfer::TransferJob::setCurrentName;
    using transfer::TransferJob::setDoneBytes;
    using transfer::TransferJob::setDoneFiles;
    using transfer::TransferJob::setInstallPercent;
    using transfer::TransferJob::setStage;
    using transfer::TransferJob::setTotalBytes;
    using transfer::TransferJob::setTotalFiles;
    MovedJob(Kind kind, QString title) : transfer::TransferJob(kind, std::move(title)) {}
};

} // namespace testing_support
