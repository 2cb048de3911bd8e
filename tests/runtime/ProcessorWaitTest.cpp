#include "runtime/ProcessorWait.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A thread that keeps a processor busy until told to stop, on the one processor `only` allows.
class Spinner
{
public:
    explicit Spinner(const cpu_set_t &only)
        : m_thread([this, only] {
              sched_setaffinity(0, sizeof only, &only);
              m_id = runtime::currentThreadID();
              while (!m_stop.load(std::memory_order_relaxed)) {
              }
          })
    {
        while (m_id.load() == 0)
            std::this_thread::yield();
    }
    ~Spinner()
    {
        m_stop = true;
        m_thread.join();
    }
    pid_t id() const { return m_id; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<pid_t> m_id{0};
    std::thread m_thread;
};

} // namespace

// Two threads that want the same processor take turns on it: each waits for it about half the
// time, which the kernel counts and RunnableTime leaves out.
TEST(ProcessorWait, TheTimeAThreadWaitedForAProcessorIsLeftOut)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t only;
    CPU_ZERO(&only);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &only);
            break;
        }
    }
    const Spinner first(only);
    const Spinner second(only);
    const runtime::RunnableTime time(first.id());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(400ms);
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds runnable = time.elapsedAt(now);
    EXPECT_GT(runnable, 0ns);
    EXPECT_LT(runnable, (now - start) * 3 / 4) << "it ran half the time at most";
}

// A thread that sleeps waits for nothing: its time is the clock's.
TEST(ProcessorWait, ASleepCountsWhole)
{
    const runtime::RunnableTime time;
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(time.elapsed(), 100ms);
}
