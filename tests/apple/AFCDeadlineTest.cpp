// The AFC watch's limit is the phone's: a thread that the computer keeps from a processor is not
// ended for that, and a phone that falls silent still is.
#include "AppleTestSupport.h"
#include "IPhoneSimulator.h"
#include "OneProcessor.h"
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
// Enough for several exchanges each way; each costs the starved thread seconds.
constexpr int copied = 512 << 10;

using testing_support::oneProcessor;

// Threads that keep one processor busy while they live.
class BusyProcessor
{
public:
    BusyProcessor(const cpu_set_t &only, int threads)
    {
        for (int i = 0; i < threads; ++i)
            m_spinners.push_back(std::make_unique<testing_support::Spinner>(only));
    }

private:
    std::vector<std::unique_ptr<testing_support::Spinner>> m_spinners;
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
        writeFile(sim.mediaPath() + "/DCIM/100APPLE/IMG_0001.JPG", QByteArray(copied, 'j'));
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

// The library's own wait (silenceLimit) is no part of this: the watch ends a silent exchange once
// the thread has slept the limit.
TEST_F(AFCDeadlineTest, ASilentPhoneIsEndedWithinTheLimitWhileTheComputerIsBusy)
{
    sim.shapeAFCAnswers("file_info", "silent");
    const BusyProcessor busy(only, 8);
    const Starved info = runStarved(only, [&] { afc().entry("/DCIM/100APPLE/IMG_0001.JPG"); });
    EXPECT_EQ(info.error, disconnected);
    EXPECT_TRUE(connection->isLost());
    // On the clock, the thread's wait for a processor once the watch cut comes on top.
    const std::chrono::nanoseconds runnable = info.took - info.waited;
    EXPECT_GE(runnable, watchLimit);
    EXPECT_LT(runnable, apple::AFCChannel::silenceLimit - 1s) << "the library's own wait ended it";
}

// The copies' thread is kept from its processor past the limit within an exchange (the watch saw
// one outlast it), yet the phone, which answered, is not ended.
TEST_F(AFCDeadlineTest, APhoneThatAnswersIsNotEndedWhileTheComputerIsBusy)
{
    writeFile(local.filePath("up.bin"), QByteArray(copied, 'u'));
    const std::uint64_t outlastedBefore = runtime::limitsOutlastedForAProcessor();
    const BusyProcessor busy(only, 8);
    const Starved copies = runStarved(only, [&] {
        afc().download("/DCIM/100APPLE/IMG_0001.JPG", local.filePath("photo"), copied, {});
        afc().upload(local.filePath("up.bin"), "/up.bin", copied, {});
        afc().list("/DCIM/100APPLE");
    });
    EXPECT_EQ(copies.error, "<no error>");
    EXPECT_FALSE(connection->isLost());
    EXPECT_EQ(readFile(sim.mediaPath() + "/up.bin"), QByteArray(copied, 'u'));
    // Else no exchange came near the limit, and this shows nothing.
    EXPECT_GT(runtime::limitsOutlastedForAProcessor(), outlastedBefore)
        << runtime::limitsOutlastedForAProcessor() - outlastedBefore << "the copies waited for a processor "
        << copies.waited.count() / 1000000 << " ms in " << copies.took.count() / 1000000 << " ms";
}
