#pragma once

#include "transfer/TransferManager.h"

#include <QCoreApplication>
#include <cstdio>

namespace bench_support {

// Runs the manager's queued jobs on the event loop until the last one has ended. True when it
// ended as a finished job ends: with its closing sentence and no failure left to show (each
// failure is printed).
inline bool finishJobs(transfer::TransferManager &manager)
{
    while (!manager.tail().isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (const auto job = manager.job()) {
        for (const auto &failure : job->failures())
            std::fprintf(stderr, "failed: %s: %s\n", qPrintable(failure.name), qPrintable(failure.reason));
        return false;
    }
    return manager.banner().has_value();
}

} // namespace bench_support
