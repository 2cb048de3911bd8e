#pragma once

#include "CancelToken.h"
#include "ThumbnailHelper.h"
#include "WarmParent.h"
#include "runtime/Task.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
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
// the newest request first. Helpers are made as pictures need them, by a warm parent (a process
// with the decoders loaded, started when a phone opens or at the first picture) where it can, and
// are kept for the next picture while they stay sound and hold only their working set; one unused
// for `idleEnd` ends, but the one used last, which stays until the phone closes. One that fails a
// picture in any way (past a ceiling, a signal, an exit, a malformed answer) is dropped, the
// failure is logged once, and the next picture gets a fresh process; a kept one found dead before
// it read any of a request is replaced and the request sent again.
//
// Memory: before a picture is decoded its helper declares what decoding it may take, and waits for
// a grant. The grants and the heap kept by each helper that holds one (idle, or decoding under a
// grant) stay within `budget`: a picture that does not fit waits (the newest first) while idle
// helpers end to make room, one that could not fit even alone gets none at once, and one that waits
// longer than the wall-time ceiling ends as Ending::crowded.
//
// The helpers, and the warm parent, die with the owner's threads. Destroying the owner kills and
// reaps its processes and ends every waiting request as stopped, without waiting for anything a
// helper or the warm parent does.
class ThumbnailHelpers
{
public:
    struct Settings
    {
        QString helper; // the path of tovarindo-thumbnailer
        int helpers = 1;
        ThumbnailHelper::Ceilings ceilings;
        ThumbnailHelper::OutputSink output;   // what the processes write to their standard error
        qint64 budget = 0;                    // bytes all helpers may take together
        std::chrono::milliseconds idleEnd{0}; // a helper unused for this long ends, but the last
        bool warm = true;                     // helpers are made by a warm parent
        std::chrono::milliseconds warmAnswer = WarmParent::defaultAnswerWithin; // it makes one within
    };

    // How a picture ended.
    using Result = ThumbnailHelper::Outcome;
    using Done = std::function<void(Result)>;

    // The helper beside this program, else the one of this build tree; as many helpers as the
    // machine has processors, at most eight; the ceilings of this build; the budget of this machine.
    static Settings defaults();
    // A quarter of this machine's memory or of its control group's limit, whichever is smaller,
    // at most 2 GB and never less than what the largest honest picture asks (a 64-megapixel HEIC
    // grid) beside its helper's kept heap.
    static qint64 machineBudget();
    // The budget on a machine (or in a control group) of `memory` bytes.
    static qint64 budgetFor(qint64 memory);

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
    // The bytes granted to pictures under way now, and the most granted at once so far.
    qint64 granted() const;
    qint64 mostGranted() const;
    // Pictures that declared what they take and wait for a grant now.
    size_t awaitingGrants() const;

    // A phone opened: the warm parent is started now, on one of the owner's threads.
    void prepare();
    // A phone closed: pictures under way whose waiters are cancelled are stopped, and the idle
    // helpers and the warm parent end, on the owner's threads.
    void release();

    // Whether a failure says nothing of its picture (Ending::unavailable, Ending::killed,
    // Ending::crowded): asked again later, never taken as the picture's "no thumbnail". Any other failure (an
    // abort, a fault, a ceiling, past the declared size, a malformed answer) is the picture's verdict.
    static bool passing(const Result &result);

    // Kills and reaps the processes, ends every waiting request as stopped, and refuses later
    // ones. Called by the destructor; waits for the owner's threads, so never from one of them.
    void end();

    // The application's: made at its first use and ended with the QCoreApplication, before Qt's
    // thread pool waits for its threads. None once it has ended.
    static std::shared_ptr<ThumbnailHelpers> shared();
    // prepare() and release() of the application's helpers; release() makes none.
    static void prepareShared();
    static void releaseShared();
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
        quint64 sequence = 0; // later requests have larger ones

        // Frees the bytes, then tells the requester.
        void end(Result result);
    };
    struct Idle
    {
        std::unique_ptr<ThumbnailHelper> helper;
        std::chrono::steady_clock::time_point since;
    };
    struct GrantWait
    {
        qint64 asked = 0;
        bool granted = false;
    };

    void serve(int nudge);
    Result attempt(std::unique_ptr<ThumbnailHelper> &helper, const Pending &pending, int nudge);
    std::unique_ptr<ThumbnailHelper> startHelper(QString *reason);
    void startWarmParent(std::unique_lock<std::mutex> &lock);
    // The bytes granted; 0 when it never fits or, with `crowded` set, waited too long; none when
    // the picture is to end unmade.
    std::optional<qint64> grant(const Pending &pending, qint64 asked, bool *crowded);
    // Ends idle helpers that hold more than their working set.
    void watchIdle(std::unique_lock<std::mutex> &lock);
    void distribute();
    void dropHelper(std::unique_ptr<ThumbnailHelper> helper);
    void nudge();
    void report(const Result &result, const QString &name);
    void unavailable(const QString &reason);

    Settings m_settings;
    int m_stop = -1; // an eventfd, readable once the owner ends
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Pending> m_requests; // the newest at the back
    quint64 m_sequence = 0;
    bool m_ending = false;
    bool m_unavailableLogged = false;
    std::vector<Idle> m_idle; // the most recently used at the back
    std::chrono::steady_clock::time_point m_nextIdleWatch;
    quint64 m_releases = 0; // phones closed: a helper under way meanwhile is not kept
    // The warm parent, and what is asked of it.
    std::shared_ptr<WarmParent> m_warm;
    bool m_warmWanted = false;
    bool m_warmStarting = false;
    bool m_warmFailed = false;
    bool m_releaseWanted = false;
    // Grants.
    std::condition_variable m_grantWake;
    std::map<quint64, GrantWait *> m_grantWaits; // by request sequence
    qint64 m_granted = 0;
    int m_underGrant = 0; // pictures decoding under a grant
    qint64 m_mostGranted = 0;
    std::vector<int> m_nudges; // an eventfd per thread: whoever waits may have gone
    std::mutex m_joinMutex;
    std::vector<std::thread> m_threads;
};

} // namespace device
