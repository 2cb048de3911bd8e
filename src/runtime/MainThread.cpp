#include "MainThread.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace runtime {

namespace {

// Functions for the main thread wait in a queue of our own and an eventfd wakes the main
// loop. Handing them over through our mutex, rather than through Qt's posted events, keeps
// every cross-thread hand-off visible to ThreadSanitizer.
class MainQueue
{
public:
    static MainQueue &instance()
    {
        static MainQueue *queue = new MainQueue; // lives as long as the process
        return *queue;
    }

    void post(std::function<void()> fn)
    {
        {
            std::lock_guard lock(m_mutex);
            m_functions.push_back(std::move(fn));
        }
        const uint64_t one = 1;
        while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // Creates the notifier on the main thread: when the application object is made, or at the
    // latest when the main thread first posts.
    void attachToMainLoop()
    {
        if (m_notifier || !isMainThread())
            return;
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { drain(); });
    }

private:
    MainQueue() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { Q_ASSERT(m_fd >= 0); }

    void drain()
    {
        uint64_t count = 0;
        while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(m_mutex);
                if (m_functions.empty())
                    return;
                fn = std::move(m_functions.front());
                m_functions.pop_front();
            }
            fn();
        }
    }

    const int m_fd;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_functions;
    QSocketNotifier *m_notifier = nullptr;
};

void attachAtStartup()
{
    MainQueue::instance().attachToMainLoop();
}

} // namespace

// Functions posted from a worker before the main thread has posted anything must still run.
Q_COREAPP_STARTUP_FUNCTION(attachAtStartup)

void postToMain(std::function<void()> fn)
{
    if (!QCoreApplication::instance()) {
        // The application has gone: the process is ending (a worker finishing a close after
        // quit), and nothing will run `fn`. Destroying it here could run main-thread-only
        // destructors on this thread, so it is kept, unrun, until the process ends.
        static std::mutex abandonedLock;
        static auto *abandoned = new std::vector<std::function<void()>>;
        const std::lock_guard<std::mutex> hold(abandonedLock);
        abandoned->push_back(std::move(fn));
        return;
    }
    MainQueue &queue = MainQueue::instance();
    queue.attachToMainLoop();
    queue.post(std::move(fn));
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace runtime
