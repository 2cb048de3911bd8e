#pragma once

#include "CancelToken.h"
#include "ThumbnailHelper.h"
#include "runtime/Task.h"

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace device {

// A picture's thumbnail failed for a reason that says nothing of the picture (no helper could be
// started, its helper was killed from outside): not "no thumbnail", and a later request asks again.
class ThumbnailFailure : public std::exception
{
public:
    const char *what() const noexcept override { return "the picture's thumbnail helper failed"; }
};

// Whoever waits for a thumbnail: a request is dropped, before it reaches a helper, once any of
// them is cancelled (the task that asked, the phone it came from).
using ThumbnailWaiters = std::vector<std::shared_ptr<const CancelToken>>;

// Whether nobody waits any more: one of `waiters` is cancelled.
bool nobodyWaits(const ThumbnailWaiters &waiters);

// The helper processes that decode every picture the application takes from a phone, and the
// threads that feed them: one picture at a time in each, as many at once as the owner has threads,
// the newest request first. A process is kept for the next picture while it stays sound; one that
// fails a picture in any way (past a ceiling, a signal, an exit, a malformed answer) is dropped,
// the picture gets no thumbnail, the failure is logged once, and the next picture gets a fresh
// process.
//
// The threads live as long as the owner: a helper ends with the thread that started it.
// Destroying the owner kills and reaps its processes and ends every waiting request as stopped.
class ThumbnailHelpers
{
public:
    struct Settings
    {
        QString helper; // the path of tovarindo-thumbnailer
        int helpers = 1;
        ThumbnailHelper::Ceilings ceilings;
        ThumbnailHelper::OutputSink output; // what the processes write to their standard error
    };

    // How a picture ended.
    using Result = ThumbnailHelper::Outcome;
    using Done = std::function<void(Result)>;

    // The helper beside this program, else the one of this build tree; as many helpers as the
    // machine has processors, at most eight; the ceilings of this build.
    static Settings defaults();

    explicit ThumbnailHelpers(Settings settings = defaults());
    ~ThumbnailHelpers();
    ThumbnailHelpers(const ThumbnailHelpers &) = delete;
    ThumbnailHelpers &operator=(const ThumbnailHelpers &) = delete;

    // A JPEG thumbnail of `request`, given to `done` once: on one of the owner's threads, or on
    // the thread that drops or stops the request. A request one of whose `waiters` is cancelled
    // ends as dropped, its bytes freed, whenever dropGone() or a thread of the owner meets it.
    void decode(ThumbnailRequest request, ThumbnailWaiters waiters, Done done);
    // The same, waiting for it.
    Result decodeAndWait(ThumbnailRequest request);
    // Ends every waiting request one of whose waiters is cancelled, as dropped.
    void dropGone();
    // Requests waiting for a helper now.
    size_t waiting() const;

    // Whether a failure says nothing of its picture (Ending::unavailable, Ending::killed): asked
    // again later, never taken as the picture's "no thumbnail". Any other failure (an abort, a
    // fault, a ceiling, past the declared size, a malformed answer) is the picture's verdict.
    static bool passing(const Result &result);

    // Kills and reaps the processes, ends every waiting request as stopped, and refuses later
    // ones. Called by the destructor; waits for the owner's threads, so never from one of them.
    void end();

    // The application's: made at its first use and ended with the QCoreApplication, before Qt's
    // thread pool waits for its threads. None once it has ended.
    static std::shared_ptr<ThumbnailHelpers> shared();
    // Cancels `waiter` and drops what waits with it from the application's helpers (a phone
    // closed, a store emptied). Any thread.
    static void cancel(CancelToken &waiter);

    // The thumbnail as a task: a JPEG, or none for a picture that gives none. A request dropped or
    // stopped before a helper took it (the calling task cancelled, `phone` cancelled, the owner
    // ending) ends the task with runtime::CancellationError: nobody asked for nothing, and a later
    // request asks again. A passing failure ends it with ThumbnailFailure.
    static runtime::Task<std::optional<QByteArray>> jpeg(std::shared_ptr<ThumbnailHelpers> helpers,
                                                         ThumbnailRequest request,
                                                         std::shared_ptr<const CancelToken> phone = {});
    // The same through the application's helpers.
    static runtime::Task<std::optional<QByteArray>> jpeg(ThumbnailRequest request,
                                                         std::shared_ptr<const CancelToken> phone = {});

private:
    struct Pending
    {
        ThumbnailRequest request;
        ThumbnailWaiters waiters;
        Done done;

        // Frees the bytes, then tells the requester.
        void end(Result result);
    };

    void serve();
    Result attempt(std::unique_ptr<ThumbnailHelper> &helper, const ThumbnailRequest &request);
    void report(const Result &result, const QString &name);
    void unavailable(const QString &reason);

    Settings m_settings;
    int m_stop = -1; // an eventfd, readable once the owner ends
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Pending> m_requests; // the newest at the back
    bool m_ending = false;
    bool m_unavailableLogged = false;
    std::mutex m_joinMutex;
    std::vector<std::thread> m_threads;
};

} // namespace device
