// The AFC watch's limit is the phone's: a phone that falls silent is ended within it while the
// computer keeps the waiting thread from a processor.
#include "AppleTestSupport.h"
#include "IPhoneSimulator.h"
#include "apple/AFCChannel.h"
#include "runtime/ProcessorWait.h"

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using apple::AFCClient;
using namespace apple_testing;
using namespace std::chrono_literals;
using testing_support::IPhoneSimulator;

namespace {

constexpr std::chrono::milliseconds watchLimit{500};

// The first processor this thread may run on, alone.
cpu_set_t oneProcessor()
{
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t only;
    CPU_ZERO(&only);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &only);
            break;
        }
    }
    return only;
}

// Threads that keep one processor busy while they live.
class BusyProcessor
{
public:
    BusyProcessor(const cpu_set_t &only, int threads)
    {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, only] {
                sched_setaffinity(0, sizeof only, &only);
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyProcessor()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }
    BusyProcessor(const BusyProcessor &) = delete;
    BusyProcessor &operator=(const BusyProcessor &) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Runs `work` on a thread of the least priority on the busy processor, as the app's worker on a
// machine kept busy by others; the error it ended with, the time it took and the time it waited
// for a processor.
struct Starved
{
    QString error;
    std::chrono::nanoseconds took{};
    std::chrono::nanoseconds waited{};
};
Starved runStarved(const cpu_set_t &only, const std::function<void()> &work)
{
    Starved result;
    std::thread thread([&] {
        sched_setaffinity(0, sizeof only, &only);
        ::setpriority(PRIO_PROCESS, ::gettid(), 19);
        const auto waitedBefore = runtime::waitedForProcessor().value_or(0ns);
        const auto start = std::chrono::steady_clock::now();
        result.error = errorOf(work);
        result.took = std::chrono::steady_clock::now() - start;
        result.waited = runtime::waitedForProcessor().value_or(0ns) - waitedBefore;
    });
    thread.join();
    return result;
}

// While it lives, this thread and what it starts (the simulated iPhone, a separate device in
// truth) keep off the processor `busy`.
class KeepOff
{
public:
    explicit KeepOff(const cpu_set_t &busy)
    {
        sched_getaffinity(0, sizeof m_before, &m_before);
        cpu_set_t others = m_before;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &busy))
                CPU_CLR(cpu, &others);
        }
        if (CPU_COUNT(&others) > 0)
            sched_setaffinity(0, sizeof others, &others);
    }
    ~KeepOff() { sched_setaffinity(0, sizeof m_before, &m_before); }
    KeepOff(const KeepOff &) = delete;
    KeepOff &operator=(const KeepOff &) = delete;

private:
    cpu_set_t m_before{};
};

// A simulated iPhone with a photo, opened with the watch's limit shortened, away from the busy
// processor.
struct AFCDeadlineTest : ::testing::Test
{
    AFCDeadlineTest()
    {
        apple::AFCChannel::setWatchLimit(watchLimit);
        QDir(sim.mediaPath()).mkpath("DCIM/100APPLE");
        writeFile(sim.mediaPath() + "/DCIM/100APPLE/IMG_0001.JPG", QByteArray(2 << 20, 'j'));
        connection = openDevice();
    }
    ~AFCDeadlineTest() override
    {
        connection->close();
        apple::AFCChannel::setWatchLimit(apple::AFCChannel::silenceLimit + 1s);
    }
    AFCClient &afc() { return *connection->media(); }

    const cpu_set_t only = oneProcessor();
    const KeepOff keepOff{only};
    IPhoneSimulator sim;
    std::shared_ptr<apple::IOSConnection> connection;
    QTemporaryDir local;
};

} // namespace

// The library's own wait (silenceLimit) is no part of this: the watch ends a silent exchange.
TEST_F(AFCDeadlineTest, ASilentPhoneIsEndedWithinTheLimitWhileTheComputerIsBusy)
{
    sim.shapeAFCAnswers("file_info", "silent");
    const BusyProcessor busy(only, 8);
    const Starved info = runStarved(only, [&] { afc().entry("/DCIM/100APPLE/IMG_0001.JPG"); });
    EXPECT_EQ(info.error, disconnected);
    EXPECT_TRUE(connection->isLost());
    EXPECT_GE(info.took, watchLimit);
    EXPECT_LT(info.took, apple::AFCChannel::silenceLimit - 1s);
}
