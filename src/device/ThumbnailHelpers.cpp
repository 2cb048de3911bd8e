#include "ThumbnailHelpers.h"

#include "Log.h"
#include "Printable.h"
#include "SmallFile.h"
#include "ThumbnailHelperProtocol.h"
#include "WarmParent.h"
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

// A helper unused this long ends, all but the one used last, which stays until the phone closes:
// a fresh one from the warm parent costs its first picture the pages it touches afresh (some
// milliseconds, tens where a fresh page is dear, as in a virtual machine), and a user who has not
// scrolled for this long is reading, not browsing. (A helper keeps an ordinary photo's working
// set, within what the budget counts for it.)
constexpr std::chrono::milliseconds idleEnd = 20s;
// How often what idle helpers hold is read: a helper holds its working set between pictures, and
// one that takes more (a decoder subverted) is ended.
constexpr std::chrono::milliseconds idleWatchEvery = 1s;

// The memory all helpers may take together: never less than what the largest picture the helpers
// take honestly asks beside its helper's kept heap (a 64-megapixel HEIC grid, 8 bits a channel:
// 12 bytes a pixel with its coding margin, and libheif's tables: 840 MB), at most 2 GB. On a
// machine with less, such pictures go one at a time.
constexpr qint64 leastBudget = 896ll << 20;
constexpr qint64 mostBudget = thumbnail_helper::largestGrant;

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
        return QStringLiteral("its decoder held more than %1 MB")
            .arg((result.ceiling > 0 ? result.ceiling : ceilings.memory) >> 20);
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
    case Ending::crowded:
        return QStringLiteral("it waited more than %1 s for memory that other pictures held")
            .arg(seconds(ceilings.wall));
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
            {},
            machineBudget(),
            idleEnd,
            true};
}

qint64 ThumbnailHelpers::machineBudget()
{
    constexpr qsizetype small = 1 << 16;
    qint64 memory = 0;
    for (const QByteArray &line :
         readSmallFile(QStringLiteral("/proc/meminfo"), small).value_or("").split('\n')) {
        if (line.startsWith("MemTotal:"))
            memory = line.mid(9).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    // The control group's limit, and its ancestors': the smallest holds. Version 2 names the group
    // on a line "0::/path", version 1 on a line "N:memory:/path".
    for (const QByteArray &line :
         readSmallFile(QStringLiteral("/proc/self/cgroup"), small).value_or("").split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3)
            continue;
        const bool unified = fields[0] == "0" && fields[1].isEmpty();
        if (!unified && !fields[1].split(',').contains("memory"))
            continue;
        QString group = QString::fromUtf8(line.mid(fields[0].size() + fields[1].size() + 2)).trimmed();
        const QString root =
            unified ? QStringLiteral("/sys/fs/cgroup") : QStringLiteral("/sys/fs/cgroup/memory");
        const QString file =
            unified ? QStringLiteral("/memory.max") : QStringLiteral("/memory.limit_in_bytes");
        for (;;) {
            bool number = false;
            const qint64 bytes =
                readSmallFile(root + group + file, small).value_or("").trimmed().toLongLong(&number);
            if (number && bytes > 0)
                memory = memory > 0 ? std::min(memory, bytes) : bytes;
            if (group.isEmpty() || group == QLatin1String("/"))
                break;
            group.truncate(std::max<qsizetype>(group.lastIndexOf(QLatin1Char('/')), 0));
        }
    }
    return budgetFor(memory);
}

qint64 ThumbnailHelpers::budgetFor(qint64 memory)
{
    if (memory <= 0)
        return leastBudget;
    return std::clamp(memory / 4, leastBudget, mostBudget);
}

ThumbnailHelpers::ThumbnailHelpers(Settings settings)
    : m_settings(std::move(settings)), m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_settings.budget <= 0)
        m_settings.budget = machineBudget();
    // Without a way to stop a picture under way, ending would wait for it: no helpers then.
    if (m_stop < 0) {
        unavailable(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    for (int i = 0; i < std::max(1, m_settings.helpers); ++i) {
        const int nudge = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (nudge < 0)
            break;
        m_nudges.push_back(nudge);
    }
    if (m_nudges.empty()) {
        unavailable(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    for (const int nudge : m_nudges)
        m_threads.emplace_back(&ThumbnailHelpers::serve, this, nudge);
}

ThumbnailHelpers::~ThumbnailHelpers()
{
    end();
    for (const int nudge : m_nudges)
        ::close(nudge);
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
    m_grantWake.notify_all();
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
            pending.sequence = ++m_sequence;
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
    // Pictures under way, and those waiting for a grant, look at their waiters again.
    nudge();
    m_grantWake.notify_all();
    for (Pending &pending : gone) {
        pending.end(endedAs(ThumbnailHelper::Ending::dropped));
    }
}

void ThumbnailHelpers::nudge()
{
    const quint64 one = 1;
    for (const int fd : m_nudges)
        (void)!::write(fd, &one, sizeof one);
}

size_t ThumbnailHelpers::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

qint64 ThumbnailHelpers::granted() const
{
    std::lock_guard lock(m_mutex);
    return m_granted;
}

size_t ThumbnailHelpers::awaitingGrants() const
{
    std::lock_guard lock(m_mutex);
    return std::count_if(m_grantWaits.begin(), m_grantWaits.end(),
                         [](const auto &wait) { return !wait.second->granted; });
}

qint64 ThumbnailHelpers::mostGranted() const
{
    std::lock_guard lock(m_mutex);
    return m_mostGranted;
}

void ThumbnailHelpers::prepare()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_settings.warm || m_ending)
            return;
        m_warmWanted = true;
        m_warmFailed = false;
        m_releaseWanted = false;
    }
    m_wake.notify_one();
}

void ThumbnailHelpers::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_warmWanted = false;
        m_releaseWanted = true;
        ++m_releases;
    }
    dropGone();
    m_wake.notify_one();
}

void ThumbnailHelpers::dropHelper(std::unique_ptr<ThumbnailHelper> helper)
{
    if (!helper)
        return;
    helper.reset();
    std::lock_guard lock(m_mutex);
    distribute(); // its kept heap no longer counts
}

void ThumbnailHelpers::serve(int nudge)
{
    for (;;) {
        std::optional<Pending> next;
        std::vector<Pending> gone;
        std::vector<std::unique_ptr<ThumbnailHelper>> ended;
        std::shared_ptr<WarmParent> endedWarm;
        bool startWarm = false;
        std::unique_ptr<ThumbnailHelper> helper;
        quint64 releases = 0;
        {
            std::unique_lock lock(m_mutex);
            // The next idle end (the helper used last stays), or the next look at what idle
            // helpers hold.
            const auto due = [this] {
                if (m_idle.empty())
                    return std::chrono::steady_clock::time_point::max();
                return m_idle.size() > 1
                           ? std::min(m_nextIdleWatch, m_idle.front().since + m_settings.idleEnd)
                           : m_nextIdleWatch;
            };
            const auto ready = [this, &due] {
                return m_ending || !m_requests.empty() || m_releaseWanted ||
                       (m_warmWanted && !m_warm && !m_warmStarting && !m_warmFailed) ||
                       std::chrono::steady_clock::now() >= due();
            };
            while (!ready()) {
                if (m_idle.empty())
                    m_wake.wait(lock);
                else
                    m_wake.wait_until(lock, due());
            }
            if (m_ending)
                break;
            // Helpers unused for long but the one used last, or all idle ones once the phone
            // closed; the warm parent too.
            const auto now = std::chrono::steady_clock::now();
            while (!m_idle.empty() &&
                   (m_releaseWanted ||
                    (m_idle.size() > 1 && now >= m_idle.front().since + m_settings.idleEnd))) {
                ended.push_back(std::move(m_idle.front().helper));
                m_idle.erase(m_idle.begin());
            }
            if (!m_idle.empty() && now >= m_nextIdleWatch)
                watchIdle(lock);
            if (m_releaseWanted) {
                endedWarm = std::move(m_warm);
                m_releaseWanted = false;
            }
            if (m_warmWanted && !m_warm && !m_warmStarting && !m_warmFailed) {
                startWarm = true;
                m_warmStarting = true;
            }
            // The newest first: the pictures asked for last are the ones on the screen now.
            while (!startWarm && !m_requests.empty() && !next) {
                Pending pending = std::move(m_requests.back());
                m_requests.pop_back();
                if (nobodyWaits(pending.waiters))
                    gone.push_back(std::move(pending));
                else
                    next = std::move(pending);
            }
            // The helper used last: its pages are the warmest.
            if (next && !m_idle.empty()) {
                helper = std::move(m_idle.back().helper);
                m_idle.pop_back();
            }
            releases = m_releases;
        }
        for (std::unique_ptr<ThumbnailHelper> &old : ended)
            dropHelper(std::move(old));
        endedWarm.reset();
        for (Pending &pending : gone) {
            pending.end(endedAs(ThumbnailHelper::Ending::dropped));
        }
        if (startWarm) {
            std::unique_lock lock(m_mutex);
            startWarmParent(lock);
            continue;
        }
        if (!next)
            continue;
        Result result = attempt(helper, *next, nudge);
        if (helper) {
            std::unique_lock lock(m_mutex);
            // A phone closed while it worked: it ends with the others.
            if (m_releases != releases || m_ending) {
                lock.unlock();
                dropHelper(std::move(helper));
            } else {
                if (m_idle.empty())
                    m_nextIdleWatch = std::chrono::steady_clock::now() + idleWatchEvery;
                m_idle.push_back({std::move(helper), std::chrono::steady_clock::now()});
                // Its kept heap counts now; a picture that waits for a grant may take it.
                distribute();
                m_wake.notify_one();
            }
        }
        next->end(std::move(result));
    }
    // Ending: this thread's helpers go with it.
    std::vector<Idle> idle;
    std::shared_ptr<WarmParent> warm;
    {
        std::lock_guard lock(m_mutex);
        idle.swap(m_idle);
        warm = std::move(m_warm);
    }
    idle.clear();
    warm.reset();
}

void ThumbnailHelpers::startWarmParent(std::unique_lock<std::mutex> &lock)
{
    // Started on this thread, which lives as long as the owner: the warm parent, and the helpers
    // it makes, die with it.
    m_warmStarting = true;
    const quint64 releases = m_releases;
    lock.unlock();
    QString reason;
    std::shared_ptr<WarmParent> warm =
        WarmParent::start(m_settings.helper, ThumbnailHelper::processorSeconds(m_settings.ceilings), m_stop,
                          &reason, m_settings.warmAnswer);
    lock.lock();
    m_warmStarting = false;
    // Kept unless the phone closed meanwhile, which ends it as it would have.
    if (!m_ending && m_releases == releases)
        m_warm = std::move(warm);
    if (!m_warm)
        m_warmFailed = true;
    m_wake.notify_all();
    if (warm) {
        lock.unlock();
        warm.reset();
        lock.lock();
    }
}

std::unique_ptr<ThumbnailHelper> ThumbnailHelpers::startHelper(QString *reason)
{
    std::shared_ptr<WarmParent> warm;
    {
        std::unique_lock lock(m_mutex);
        // A warm parent is started once, when a phone opens or for the first picture; pictures
        // wait for it rather than start programs of their own beside it.
        if (m_settings.warm && !m_warm && !m_warmStarting && !m_warmFailed && !m_ending)
            startWarmParent(lock);
        m_wake.wait(lock, [this] { return m_ending || !m_warmStarting; });
        if (m_ending)
            return nullptr;
        if (m_warm && !m_warm->gone())
            warm = m_warm;
    }
    std::unique_ptr<ThumbnailHelper> helper = ThumbnailHelper::start(
        m_settings.helper, m_settings.ceilings, m_stop, m_settings.output, reason, warm.get());
    std::lock_guard lock(m_mutex);
    if (warm && warm->gone() && m_warm == warm) {
        // It failed to make a helper: not asked again until a phone opens again.
        m_warm.reset();
        m_warmFailed = true;
    }
    return helper;
}

ThumbnailHelpers::Result ThumbnailHelpers::attempt(std::unique_ptr<ThumbnailHelper> &helper,
                                                   const Pending &pending, int nudge)
{
    // The grant counted for the picture under way (one of nothing too: its helper's kept heap
    // counts); none when it was refused, or given up for.
    std::optional<qint64> held;
    bool crowded = false;
    ThumbnailTurn turn;
    turn.grant = [this, &pending, &held, &crowded](qint64 asked) {
        const std::optional<qint64> given = grant(pending, asked, &crowded);
        if (given && !crowded && (*given > 0 || asked == 0))
            held = given;
        return given;
    };
    turn.nudgeFd = nudge;
    turn.abandoned = [&pending] { return nobodyWaits(pending.waiters); };
    // A helper near the processor time it may use in its whole life is retired first.
    if (helper && helper->worn())
        dropHelper(std::move(helper));
    for (int tries = 0;; ++tries) {
        const bool kept = helper != nullptr;
        if (!helper) {
            QString reason;
            helper = startHelper(&reason);
            if (!helper) {
                if (!reason.isEmpty())
                    unavailable(reason);
                return endedAs(m_ending ? ThumbnailHelper::Ending::stopped
                                        : ThumbnailHelper::Ending::unavailable);
            }
        }
        const bool served = helper->answered() > 0;
        Result result = helper->decode(pending.request, turn);
        if (held) {
            std::lock_guard lock(m_mutex);
            m_granted -= *std::exchange(held, std::nullopt);
            --m_underGrant;
            distribute();
        }
        if (result.ending == ThumbnailHelper::Ending::answered && crowded) {
            // It answered none, as told: its helper is sound, the picture was not decoded.
            result = endedAs(ThumbnailHelper::Ending::crowded);
            report(result, pending.request.name);
            return result;
        }
        if (result.ending == ThumbnailHelper::Ending::answered)
            return result;
        dropHelper(std::move(helper));
        // A kept helper that had died before it read any of this request decoded none of it:
        // a fresh one gets it.
        if (kept && served && result.unread && tries == 0 &&
            result.ending != ThumbnailHelper::Ending::stopped &&
            result.ending != ThumbnailHelper::Ending::dropped)
            continue;
        if (result.ending != ThumbnailHelper::Ending::stopped &&
            result.ending != ThumbnailHelper::Ending::dropped)
            report(result, pending.request.name);
        return result;
    }
}

std::optional<qint64> ThumbnailHelpers::grant(const Pending &pending, qint64 asked, bool *crowded)
{
    std::unique_lock lock(m_mutex);
    // Larger than all helpers may hold, its own kept heap beside it: it never fits, whatever ends.
    if (asked > m_settings.budget - thumbnail_helper::keptBetweenPictures)
        return 0;
    GrantWait wait{asked, false};
    m_grantWaits.emplace(pending.sequence, &wait);
    distribute();
    // Its wall time counts from the grant; waiting for one is bounded by it too.
    const auto limit = std::chrono::steady_clock::now() + m_settings.ceilings.wall;
    std::vector<Idle> idle;
    for (;;) {
        if (wait.granted || m_ending || nobodyWaits(pending.waiters))
            break;
        // Helpers that wait for nothing give their kept heaps to pictures that wait.
        if (!m_idle.empty()) {
            idle.swap(m_idle);
            lock.unlock();
            for (Idle &unused : idle)
                dropHelper(std::move(unused.helper));
            idle.clear();
            lock.lock();
            continue;
        }
        if (m_grantWake.wait_until(lock, limit) == std::cv_status::timeout && !wait.granted) {
            *crowded = true;
            break;
        }
    }
    m_grantWaits.erase(pending.sequence);
    if (!wait.granted)
        return *crowded && !m_ending && !nobodyWaits(pending.waiters) ? std::optional<qint64>(0)
                                                                      : std::nullopt;
    if (m_ending || nobodyWaits(pending.waiters)) {
        m_granted -= asked;
        --m_underGrant;
        distribute();
        return std::nullopt;
    }
    return asked;
}

void ThumbnailHelpers::distribute()
{
    bool any = false;
    // The newest first: the pictures asked for last are the ones on the screen now. Each granted
    // picture's helper keeps a heap, as each idle helper does; one waiting for a grant holds none.
    for (auto it = m_grantWaits.rbegin(); it != m_grantWaits.rend(); ++it) {
        GrantWait &wait = *it->second;
        const qint64 kept =
            qint64(m_idle.size() + size_t(m_underGrant) + 1) * thumbnail_helper::keptBetweenPictures;
        if (!wait.granted && m_granted + kept + wait.asked <= m_settings.budget) {
            wait.granted = true;
            m_granted += wait.asked;
            ++m_underGrant;
            m_mostGranted = std::max(m_mostGranted, m_granted);
            any = true;
        }
    }
    if (any)
        m_grantWake.notify_all();
}

void ThumbnailHelpers::watchIdle(std::unique_lock<std::mutex> &lock)
{
    m_nextIdleWatch = std::chrono::steady_clock::now() + idleWatchEvery;
    std::vector<std::unique_ptr<ThumbnailHelper>> bloated;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        if (it->helper->holdsItsWorkingSet()) {
            ++it;
        } else {
            bloated.push_back(std::move(it->helper));
            it = m_idle.erase(it);
        }
    }
    if (bloated.empty())
        return;
    lock.unlock();
    for (std::unique_ptr<ThumbnailHelper> &helper : bloated) {
        log(QStringLiteral(
            "A thumbnail helper held more than its working set between pictures: it is ended"));
        dropHelper(std::move(helper));
    }
    lock.lock();
}

bool ThumbnailHelpers::passing(const Result &result)
{
    return result.ending == ThumbnailHelper::Ending::unavailable ||
           result.ending == ThumbnailHelper::Ending::killed ||
           result.ending == ThumbnailHelper::Ending::crowded;
}

void ThumbnailHelpers::report(const Result &result, const QString &name)
{
    // The name is the phone's: escaped, so that it cannot forge or split a line of the log.
    // A passing failure is asked again once its tile is shown again.
    QString line = (name.isEmpty() ? QStringLiteral("A picture") : printable(name)) +
                   (passing(result) ? QStringLiteral(" got no thumbnail for now: ")
                                    : QStringLiteral(" got no thumbnail: ")) +
                   description(result, m_settings.ceilings);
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

void ThumbnailHelpers::prepareShared()
{
    if (const std::shared_ptr<ThumbnailHelpers> helpers = shared())
        helpers->prepare();
}

void ThumbnailHelpers::releaseShared()
{
    std::shared_ptr<ThumbnailHelpers> helpers;
    {
        std::lock_guard lock(sharedMutex);
        helpers = sharedHelpers;
    }
    if (helpers)
        helpers->release();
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
