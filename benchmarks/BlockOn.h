#pragma once

#include "runtime/Spawn.h"

#include <QCoreApplication>

namespace bench_support {

// Runs `task` on the main thread's event loop and waits for its result: a benchmark's body is
// plain code, while the calls it measures are coroutines.
template <class T>
T blockOn(runtime::Task<T> task)
{
    auto handle = runtime::spawn(std::move(task));
    while (!handle.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return handle.result();
}

} // namespace bench_support
