#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace device {

// A tovarindo-thumbnailer process started with its libraries and image readers loaded, which
// makes each thumbnail helper by copying itself: a helper then costs a fork, not a program's
// start (device/ThumbnailHelperProtocol.h). The helpers it makes are this process's children;
// they, and it, die with the thread that started it.
//
// Any thread may ask it for helpers; one at a time.
class WarmParent
{
public:
    // Starts `helper` as a warm parent; none when it cannot be started (`reason` says why).
    static std::unique_ptr<WarmParent> start(const QString &helper, int processorSeconds, QString *reason);
    // Ends the process: its end of input first, then a kill; and reaps it.
    ~WarmParent();
    WarmParent(const WarmParent &) = delete;
    WarmParent &operator=(const WarmParent &) = delete;

    // A new helper with these standard streams: its process id, -1 when none was made. After a
    // failure the warm parent is gone for good.
    pid_t makeHelper(int input, int output, int errors);
    // Without waiting: asked under the owner's lock while another thread may wait for a helper.
    bool gone() const;
    pid_t pid() const { return m_pid; }

private:
    WarmParent(pid_t pid, int control);
    void end();

    const pid_t m_pid;
    std::mutex m_mutex;
    int m_control = -1; // a SOCK_SEQPACKET socket, -1 once gone
    std::atomic<bool> m_gone{false};
    bool m_ready = false;
    bool m_reaped = false;
};

} // namespace device
