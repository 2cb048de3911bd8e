#include "HeifChildren.h"

#include "device/Log.h"
#include "device/Printable.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <future>
#include <sys/eventfd.h>
#include <unistd.h>

namespace apple {

namespace {

using namespace std::chrono_literals;

// Pictures decoded at once: each can take hundreds of megabytes.
constexpr int decoders = 2;

// What one picture may take of a helper process: about twice what the honest pictures that take
// the most need, a 48-megapixel grid and a 16,000 × 3,000 panorama (docs/ARCHITECTURE.md gives the
// measurements), so that one of the 64 megapixels allowed passes too. Sanitizers double the memory
// and multiply the time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 memoryCeiling = 1536ll << 20;
constexpr std::chrono::milliseconds wallCeiling = 60s;
constexpr std::chrono::milliseconds processorCeiling = 120s;
#else
constexpr qint64 memoryCeiling = 768ll << 20;
constexpr std::chrono::milliseconds wallCeiling = 20s;
constexpr std::chrono::milliseconds processorCeiling = 30s;
#endif

constexpr char helperName[] = "tovarindo-heif";

QString description(const HeifChildren::Result &result, const HeifChild::Ceilings &ceilings)
{
    using Ending = HeifChild::Ending;
    switch (result.ending) {
    case Ending::memory:
        return QStringLiteral("its decoder held more than %1 MB").arg(ceilings.memory >> 20);
    case Ending::wall:
        return QStringLiteral("its decoder took more than %1 s").arg(ceilings.wall.count() / 1000.0);
    case Ending::processor:
        return QStringLiteral("its decoder used more than %1 s of processor time")
            .arg(ceilings.processor.count() / 1000.0);
    case Ending::signal:
        return QStringLiteral("its decoder ended by signal %1 (%2)")
            .arg(result.code)
            .arg(QString::fromLocal8Bit(sigdescr_np(result.code)));
    case Ending::exited:
        return QStringLiteral("its decoder ended with code %1 without answering").arg(result.code);
    case Ending::malformed:
        return QStringLiteral("its decoder's answer couldn't be read");
    case Ending::answered:
    case Ending::stopped:
    case Ending::unavailable:
        break;
    }
    return {};
}

std::mutex sharedMutex;
std::shared_ptr<HeifChildren> sharedChildren;
bool sharedEnded = false;

void endShared()
{
    std::shared_ptr<HeifChildren> ending;
    {
        std::lock_guard lock(sharedMutex);
        ending = std::move(sharedChildren);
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
#ifdef TOVARINDO_HEIF_HELPER
    const QString built = QStringLiteral(TOVARINDO_HEIF_HELPER);
    if (QFileInfo(built).isExecutable())
        return built;
#endif
    return beside;
}

} // namespace

HeifChildren::Settings HeifChildren::defaults()
{
    return {helperPath(), {memoryCeiling, wallCeiling, processorCeiling}, {}};
}

HeifChildren::HeifChildren(Settings settings)
    : m_settings(std::move(settings)), m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    for (int i = 0; i < decoders; ++i)
        m_threads.emplace_back(&HeifChildren::serve, this);
}

HeifChildren::~HeifChildren()
{
    end();
    ::close(m_stop);
}

void HeifChildren::end()
{
    std::deque<Request> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        waiting.swap(m_requests);
    }
    const quint64 one = 1;
    (void)!::write(m_stop, &one, sizeof one);
    m_wake.notify_all();
    {
        std::lock_guard lock(m_joinMutex);
        for (std::thread &thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }
    for (Request &request : waiting)
        request.done({});
}

void HeifChildren::decode(QByteArray bytes, int maxSide, Done done)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_ending) {
            m_requests.push_back({std::move(bytes), maxSide, std::move(done)});
            m_wake.notify_one();
            return;
        }
    }
    done({});
}

HeifChildren::Result HeifChildren::decodeAndWait(QByteArray bytes, int maxSide)
{
    std::promise<Result> promise;
    std::future<Result> result = promise.get_future();
    decode(std::move(bytes), maxSide, [&promise](Result r) { promise.set_value(std::move(r)); });
    return result.get();
}

void HeifChildren::serve()
{
    std::unique_ptr<HeifChild> child;
    for (;;) {
        Request request;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_ending || !m_requests.empty(); });
            if (m_ending)
                break;
            request = std::move(m_requests.front());
            m_requests.pop_front();
        }
        Result result = attempt(child, request);
        request.done(std::move(result));
    }
}

HeifChildren::Result HeifChildren::attempt(std::unique_ptr<HeifChild> &child, const Request &request)
{
    for (bool retried = false;; retried = true) {
        if (!child) {
            QString reason;
            child =
                HeifChild::start(m_settings.helper, m_settings.ceilings, m_stop, m_settings.output, &reason);
            if (!child) {
                std::lock_guard lock(m_mutex);
                if (!m_unavailableLogged)
                    device::log(
                        QStringLiteral("HEIF pictures get no thumbnails: their decoder %1 couldn't be "
                                       "started (%2)")
                            .arg(m_settings.helper, reason));
                m_unavailableLogged = true;
                Result unavailable;
                unavailable.ending = HeifChild::Ending::unavailable;
                return unavailable;
            }
        }
        // A process that served others may hold what they left behind: a picture past the memory
        // ceiling there gets one more try in a fresh one.
        const bool used = child->served() > 0;
        Result result = child->decode(request.bytes, request.maxSide);
        if (result.ending == HeifChild::Ending::answered)
            return result;
        child.reset();
        if (result.ending == HeifChild::Ending::memory && used && !retried)
            continue;
        if (result.ending != HeifChild::Ending::stopped)
            report(result);
        return result;
    }
}

void HeifChildren::report(const Result &result)
{
    QString line =
        QStringLiteral("A HEIF picture got no thumbnail: ") + description(result, m_settings.ceilings);
    const QString said = QString::fromUtf8(result.output).trimmed();
    if (!said.isEmpty())
        line += QStringLiteral("; it wrote: ") + device::printable(said);
    device::log(line);
}

std::shared_ptr<HeifChildren> HeifChildren::shared()
{
    std::lock_guard lock(sharedMutex);
    if (sharedEnded)
        return nullptr;
    if (!sharedChildren) {
        sharedChildren = std::make_shared<HeifChildren>();
        // Post routines run as the application object goes, before Qt's thread pool waits for its
        // threads, some of which may wait for a thumbnail.
        if (QCoreApplication::instance())
            qAddPostRoutine(endShared);
    }
    return sharedChildren;
}

} // namespace apple
