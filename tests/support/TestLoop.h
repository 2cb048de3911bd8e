#pragma once

#include "runtime/ProcessorWait.h"
#include "runtime/Spawn.h"

#include <QCoreApplication>
#include <QThread>
#include <functional>
#include <stdexcept>

namespace testing_support {

// Runs the event loop until `done` holds; false when `timeoutMs` ran out first. `done` is
// asked once per turn, so it may consume what it checks. The limit leaves out the time this
// thread waited for a processor: a busy machine keeps the threads and processes that are waited
// for waiting alike, which is no fault of theirs, while a condition that never comes still ends
// the wait after `timeoutMs` on a quiet machine. The account is read at every check (some
// microseconds, unlike the app's deadlines), so a test whose thread is starved of processors
// without end is bounded only by ctest's timeout.
inline bool processUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    const runtime::RunnableTime time;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done())
            return true;
        if (time.elapsed() >= std::chrono::milliseconds(timeoutMs))
            return false;
        QThread::usleep(200);
    }
}

// Runs the events already posted, and those they post in turn.
inline void drainEvents()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Spawns `task`, runs the event loop until it ends, and gives its result.
template <class T>
T blockOn(runtime::Task<T> task, int timeoutMs = 20000)
{
    auto handle = runtime::spawn(std::move(task));
    if (!processUntil([&] { return handle.isDone(); }, timeoutMs))
        throw std::runtime_error("task did not finish in time");
    return handle.result();
}

} // namespace testing_support
