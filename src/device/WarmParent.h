#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace device {

// A tovarindo-thumbnailer process started with its libraries and image readers loaded, which
// makes each thumbnail helper by copying itself: a helper then costs a fork, not a program's
// start (device/ThumbnailHelperProtocol.h). The helpers it makes are this process's children;
// they, and it, die with the thread that started it.
//
// Any thread may ask it for helpers; one at a time. Every wait for it watches `stopFd`: once a
// read of it is possible, nothing waits for the warm parent any more.
class WarmParent
{
public:
    // How long a warm parent may take to make a helper: a copy of a process takes milliseconds.
    static constexpr std::chrono::milliseconds defaultAnswerWithin{5000};

    // Starts `helper` as a warm parent; none when it cannot be started (`reason` says why).
    static std::unique_ptr<WarmParent> start(const QString &helper, int processorSeconds, int stopFd,
                                             QString *reason,
                                             std::chrono::milliseconds answerWithin = defaultAnswerWithin);
    // Ends the process: its end of input first, then a kill; and reaps it.
    ~WarmParent();
    WarmParent(const WarmParent &) = delete;
    WarmParent &operator=(const WarmParent &) = delete;

    // A new helper with these standard streams: its process id, -1 when none was made. The id is
    // the one the kernel gives for the answer's sender, and a child of this process that has not
    // been reaped, other than the warm parent. After a failure the warm parent is gone for good, and
    // a helper it made too late is killed and reaped.
    pid_t makeHelper(int input, int output, int errors);
    // Without waiting: asked under the owner's lock while another thread may wait for a helper.
    bool gone() const;
    pid_t pid() const { return m_pid; }

private:
    WarmParent(pid_t pid, int control, int stopFd, std::chrono::milliseconds answerWithin);
    // Gone for good: the process is killed and reaped, and helpers it made that answer within
    // `lateWithin` are killed and reaped too.
    void fail(std::chrono::milliseconds lateWithin);
    // Waits up to `within` for a message of 4 bytes; the sender's process id beside it.
    bool receive(char (&data)[4], pid_t *sender, std::chrono::milliseconds within);

    const pid_t m_pid;
    const int m_stopFd;
    const std::chrono::milliseconds m_answerWithin;
    std::mutex m_mutex;
    int m_control = -1; // a SOCK_SEQPACKET socket, -1 once gone
    std::atomic<bool> m_gone{false};
    bool m_ready = false;
    bool m_reaped = false;
};

} // namespace device
