#pragma once

#include "Rounds.h"
#include "runtime/ProcessSettings.h"

#include <QCoreApplication>

namespace bench_support {

// The main of a benchmark program whose benchmarks share one set-up: the process as the
// application sets it up, Qt's event loop, then `Shared` made once and reachable through
// `shared` while the rounds run.
template <class Shared>
int runWithSharedSetUp(int argc, char **argv, Shared *&shared)
{
    runtime::applyProcessSettings(); // as the application does
    QCoreApplication app(argc, argv);
    Shared made;
    shared = &made;
    const int status = rounds::run(argc, argv);
    shared = nullptr;
    return status;
}

} // namespace bench_support
