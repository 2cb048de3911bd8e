#include "ThumbnailHelpers.h"

#include "Log.h"
#include "Printable.h"
#include "runtime/Cancellation.h"
#include "runtime/Continuation.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <cstring>
#include <future>
#include <sys/eventfd.h>
#include <unistd.h>

namespace device {

namespace {

using namespace std::chrono_literals;

// What one picture may take of a helper process. Memory: the helper holds each picture to what
// its declared size allows (optimised builds); this is the backstop, about twice what the
// heaviest honest pictures take (a 48-megapixel grid, a 16,000 × 3,000 panorama; the
// measurements are in docs/ARCHITECTURE.md), and the only bound under the sanitizers, which
// double the memory and multiply the time. Time: the processor ceiling bounds the work; a process
// that neither works nor answers is ended after the idle ceiling; the wall ceiling is a backstop
// that load alone never reaches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 memoryCeiling = 1536ll << 20;
constexpr std::chrono::milliseconds processorCeiling = 120s;
constexpr std::chrono::milliseconds idleCeiling = 30s;
constexpr std::chrono::milliseconds wallCeiling = 240s;
#else
constexpr qint64 memoryCeiling = 768ll << 20;
constexpr std::chrono::milliseconds processorCeiling = 30s;
constexpr std::chrono::milliseconds idleCeiling = 10s;
constexpr std::chrono::milliseconds wallCeiling = 120s;
#endif

// Helpers at once: one per processor, as Qt's pool decoded pictures in the application before;
// each may take hundreds of megabytes.
constexpr int mostHelpers = 8;

constexpr char helperName[] = "tovarindo-thumbnailer";

QString seconds(std::chrono::milliseconds time)
{
    return QString::number(time.count() / 1000.0);
}

QString description(const ThumbnailHelpers::Result &result, const ThumbnailHelper::Ceilings &ceilings)
{
    using Ending = ThumbnailHelper::Ending;
    switch (result.ending) {
    case Ending::overDeclared:
        return QStringLiteral("its decoder needed more memory than the picture's size allows");
    case Ending::memory:
        return QStringLiteral("its decoder held more than %1 MB").arg(ceilings.memory >> 20);
    case Ending::processor:
        return QStringLiteral("its decoder used more than %1 s of processor time")
            .arg(seconds(ceilings.processor));
    case Ending::idle:
        return QStringLiteral("its decoder neither worked nor answered for %1 s").arg(seconds(ceilings.idle));
    case Ending::wall:
        return QStringLiteral("its decoder took more than %1 s").arg(seconds(ceilings.wall));
    case Ending::signal:
        return QStringLiteral("its decoder ended by signal %1 (%2)")
            .arg(result.code)
            .arg(QString::fromLocal8Bit(sigdescr_np(result.code)));
    case Ending::killed:
        return QStringLiteral("its decoder was ended from outside by signal %1 (%2)")
            .arg(result.code)
            .arg(QString::fromLocal8Bit(sigdescr_np(result.code)));
    case Ending::exited:
        return QStringLiteral("its decoder ended with code %1 without answering").arg(result.code);
    case Ending::malformed:
        return QStringLiteral("its decoder's answer couldn't be read");
    case Ending::answered:
    case Ending::stopped:
    case Ending::dropped:
    case Ending::unavailable:
        break;
    }
    return {};
}

ThumbnailHelpers::Result endedAs(ThumbnailHelper::Ending ending)
{
    ThumbnailHelpers::Result result;
    result.ending = ending;
    return result;
}

std::mutex sharedMutex;
std::shared_ptr<ThumbnailHelpers> sharedHelpers;
bool sharedEnded = false;

void endShared()
{
    std::shared_ptr<ThumbnailHelpers> ending;
    {
        std::lock_guard lock(sharedMutex);
        ending = std::move(sharedHelpers);
        sharedEnded = true;
    }
    // Ended now, even while a thread that waits for a picture still holds it.
    if (ending)
        ending->end();
}

// The helper beside this program, else the one of this build tree; where it was looked for
// first when there is neither.
QString helperPath()
{
    const QString beside = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath() +
                           QLatin1Char('/') + QLatin1String(helperName);
    if (QFileInfo(beside).isExecutable())
        return beside;
#ifdef TOVARINDO_THUMBNAILER
    const QString built = QStringLiteral(TOVARINDO_THUMBNAILER);
    if (QFileInfo(built).isExecutable())
        return built;
#endif
    return beside;
}

} // namespace

bool nobodyWaits(const ThumbnailWaiters &waiters)
{
    return std::any_of(waiters.begin(), waiters.end(), [](const std::shared_ptr<const CancelToken> &waiter) {
        return waiter && waiter->isCancelled();
    });
}

void ThumbnailHelpers::Pending::end(Result result)
{
    request.bytes = {};
    done(std::move(result));
}

ThumbnailHelpers::Settings ThumbnailHelpers::defaults()
{
    return {helperPath(),
            std::clamp(QThread::idealThreadCount(), 1, mostHelpers),
            {memoryCeiling, processorCeiling, idleCeiling, wallCeiling},
            {}};
}

ThumbnailHelpers::ThumbnailHelpers(Settings settings)
    : m_settings(std::move(settings)), m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Without a way to stop a picture under way, ending would wait for it: no helpers then.
    if (m_stop < 0) {
        unavailable(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    for (int i = 0; i < std::max(1, m_settings.helpers); ++i)
        m_threads.emplace_back(&ThumbnailHelpers::serve, this);
}

ThumbnailHelpers::~ThumbnailHelpers()
{
    end();
    if (m_stop >= 0)
        ::close(m_stop);
}

void ThumbnailHelpers::end()
{
    std::deque<Pending> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        waiting.swap(m_requests);
    }
    if (m_stop >= 0) {
        const quint64 one = 1;
        (void)!::write(m_stop, &one, sizeof one);
    }
    m_wake.notify_all();
    {
        std::lock_guard lock(m_joinMutex);
        for (std::thread &thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }
    for (Pending &pending : waiting) {
        pending.end(endedAs(ThumbnailHelper::Ending::stopped));
    }
}

void ThumbnailHelpers::decode(ThumbnailRequest request, ThumbnailWaiters waiters, Done done)
{
    Pending pending{std::move(request), std::move(waiters), std::move(done)};
    ThumbnailHelper::Ending refused = ThumbnailHelper::Ending::dropped;
    {
        std::lock_guard lock(m_mutex);
        if (m_ending)
            refused = ThumbnailHelper::Ending::stopped;
        else if (m_threads.empty())
            refused = ThumbnailHelper::Ending::unavailable;
        else if (!nobodyWaits(pending.waiters)) {
            m_requests.push_back(std::move(pending));
            m_wake.notify_one();
            return;
        }
    }
    pending.end(endedAs(refused));
}

ThumbnailHelpers::Result ThumbnailHelpers::decodeAndWait(ThumbnailRequest request)
{
    std::promise<Result> promise;
    std::future<Result> result = promise.get_future();
    decode(std::move(request), {}, [&promise](Result r) { promise.set_value(std::move(r)); });
    return result.get();
}

void ThumbnailHelpers::dropGone()
{
    std::vector<Pending> gone;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_requests.begin(); it != m_requests.end();) {
            if (nobodyWaits(it->waiters)) {
                gone.push_back(std::move(*it));
                it = m_requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Pending &pending : gone) {
        pending.end(endedAs(ThumbnailHelper::Ending::dropped));
    }
}

size_t ThumbnailHelpers::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void ThumbnailHelpers::serve()
{
    std::unique_ptr<ThumbnailHelper> helper;
    for (;;) {
        std::optional<Pending> next;
        std::vector<Pending> gone;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_ending || !m_requests.empty(); });
            if (m_ending)
                break;
            // The newest first: the pictures asked for last are the ones on the screen now.
            while (!m_requests.empty() && !next) {
                Pending pending = std::move(m_requests.back());
                m_requests.pop_back();
                if (nobodyWaits(pending.waiters))
                    gone.push_back(std::move(pending));
                else
                    next = std::move(pending);
            }
        }
        for (Pending &pending : gone) {
            pending.end(endedAs(ThumbnailHelper::Ending::dropped));
        }
        if (!next)
            continue;
        Result result = attempt(helper, next->request);
        next->end(std::move(result));
    }
}

ThumbnailHelpers::Result ThumbnailHelpers::attempt(std::unique_ptr<ThumbnailHelper> &helper,
                                                   const ThumbnailRequest &request)
{
    if (!helper) {
        QString reason;
        helper = ThumbnailHelper::start(m_settings.helper, m_settings.ceilings, m_stop, m_settings.output,
                                        &reason);
        if (!helper) {
            unavailable(reason);
            return endedAs(ThumbnailHelper::Ending::unavailable);
        }
    }
    Result result = helper->decode(request);
    if (result.ending == ThumbnailHelper::Ending::answered)
        return result;
    helper.reset();
    if (result.ending != ThumbnailHelper::Ending::stopped)
        report(result, request.name);
    return result;
}

bool ThumbnailHelpers::passing(const Result &result)
{
    return result.ending == ThumbnailHelper::Ending::unavailable ||
           result.ending == ThumbnailHelper::Ending::killed;
}

void ThumbnailHelpers::report(const Result &result, const QString &name)
{
    // The name is the phone's: escaped, so that it cannot forge or split a line of the log.
    QString line = (name.isEmpty() ? QStringLiteral("A picture") : printable(name)) +
                   QStringLiteral(" got no thumbnail: ") + description(result, m_settings.ceilings);
    const QString said = QString::fromUtf8(result.output).trimmed();
    if (!said.isEmpty())
        line += QStringLiteral("; it wrote: ") + printable(said);
    log(line);
}

void ThumbnailHelpers::unavailable(const QString &reason)
{
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_unavailableLogged, true))
            return;
    }
    log(QStringLiteral("Pictures get no thumbnails: their decoder %1 couldn't be started (%2)")
            .arg(m_settings.helper, reason));
}

std::shared_ptr<ThumbnailHelpers> ThumbnailHelpers::shared()
{
    std::lock_guard lock(sharedMutex);
    if (sharedEnded)
        return nullptr;
    if (!sharedHelpers) {
        sharedHelpers = std::make_shared<ThumbnailHelpers>();
        // Post routines run as the application object goes, before Qt's thread pool waits for its
        // threads, some of which may wait for a thumbnail.
        if (QCoreApplication::instance())
            qAddPostRoutine(endShared);
    }
    return sharedHelpers;
}

void ThumbnailHelpers::cancel(CancelToken &waiter)
{
    waiter.cancel();
    std::shared_ptr<ThumbnailHelpers> helpers;
    {
        std::lock_guard lock(sharedMutex);
        helpers = sharedHelpers;
    }
    if (helpers)
        helpers->dropGone();
}

runtime::Task<std::optional<QByteArray>> ThumbnailHelpers::jpeg(std::shared_ptr<ThumbnailHelpers> helpers,
                                                                ThumbnailRequest request,
                                                                std::shared_ptr<const CancelToken> phone)
{
    if (!helpers)
        throw runtime::CancellationError(); // the application is ending
    const auto waiter = std::make_shared<CancelToken>();
    const std::weak_ptr<ThumbnailHelpers> owner = helpers;
    runtime::CancellationHandlerScope onCancel([waiter, owner] {
        waiter->cancel();
        if (const std::shared_ptr<ThumbnailHelpers> alive = owner.lock())
            alive->dropGone();
    });
    auto start = [&helpers, &request, waiter, phone](runtime::Continuation<Result> continuation) {
        helpers->decode(std::move(request), {waiter, phone},
                        [continuation](Result result) { continuation.resume(std::move(result)); });
    };
    const Result result = co_await runtime::withContinuation<Result>(std::move(start));
    if (result.ending == ThumbnailHelper::Ending::dropped ||
        result.ending == ThumbnailHelper::Ending::stopped)
        throw runtime::CancellationError();
    if (passing(result))
        throw ThumbnailFailure();
    co_return result.jpeg;
}

runtime::Task<std::optional<QByteArray>> ThumbnailHelpers::jpeg(ThumbnailRequest request,
                                                                std::shared_ptr<const CancelToken> phone)
{
    std::shared_ptr<ThumbnailHelpers> helpers = shared();
    co_return co_await jpeg(std::move(helpers), std::move(request), std::move(phone));
}

} // namespace device
