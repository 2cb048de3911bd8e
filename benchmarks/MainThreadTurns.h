// What the model benchmarks share: the real system without kernel notices or a desktop to take
// the phone from, and an event loop run one turn at a time that keeps its longest turn.
#pragma once

#include "model/ModelEnvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>

namespace bench {

class BenchEnvironment final : public model::ModelEnvironment
{
public:
    device::USBMonitor::SocketOpener usbEvents() override
    {
        return [] { return -1; };
    }
    void takeOverDesktop(int, int) override {}
    std::optional<QString> demoFolder() override { return std::nullopt; }
};

// This thread's processor time: the part of a turn that the machine's other load does not stretch.
inline qint64 threadCPUNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The longest turn of the event loop, in wall time and in the main thread's processor time.
struct Busy
{
    qint64 wallNs = 0;
    qint64 cpuNs = 0;
};

// Runs the event loop until `done`, one turn at a time, keeping the longest turn.
inline void runUntil(const std::function<bool()> &done, Busy &longest)
{
    QElapsedTimer turn;
    while (!done()) {
        turn.start();
        const qint64 cpu = threadCPUNs();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        longest.wallNs = std::max(longest.wallNs, turn.nsecsElapsed());
        longest.cpuNs = std::max(longest.cpuNs, threadCPUNs() - cpu);
        QThread::usleep(100);
    }
}

} // namespace bench
