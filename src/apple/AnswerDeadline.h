#pragma once

#include "runtime/ProcessorWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <thread>

namespace apple {

// A limit on how long a device may keep a blocking exchange waiting. libimobiledevice waits up to
// 10 or 30 seconds for every answer and offers no way to shorten that for lockdown; so once
// `limit` passes, the connections to usbmux that this process opened while the deadline lives are
// shut down (not closed: their descriptors stay the library's), and every call waiting on them
// returns at once with an error. Made and ended on one thread; the cut happens on a thread of its
// own. The limit is the device's: the time that thread was ready to run but had no processor (a
// busy computer's, not the device's) is left out, read by the watch only once the exchange has
// taken a while (runtime::RunnableLimit).
class AnswerDeadline
{
public:
    explicit AnswerDeadline(std::chrono::milliseconds limit);
    ~AnswerDeadline();
    AnswerDeadline(const AnswerDeadline &) = delete;
    AnswerDeadline &operator=(const AnswerDeadline &) = delete;

    // Whether the limit passed and the connections were cut.
    bool passed() const { return m_passed; }

private:
    void watch();
    void cut() const;

    std::set<ino_t> m_before;       // the sockets open when it was made
    runtime::RunnableLimit m_limit; // of the thread that made it; the watch's alone once it runs

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_ended = false;
    std::atomic<bool> m_passed{false};
    std::thread m_thread;
};

} // namespace apple
