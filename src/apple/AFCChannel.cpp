#include "AFCChannel.h"

#include "DeviceHandles.h"
#include "ServiceChannel.h"
#include "ThreadTLSErrors.h"
#include "device/DeviceError.h"
#include "device/Log.h"
#include "device/Printable.h"
#include "runtime/ProcessorWait.h"

#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>

using device::DeviceError;

namespace apple {

namespace {

constexpr char magic[] = "CFA6LPAA";
constexpr quint32 headerSize = 40;
// An answer's body is read in steps of at most this much, so memory follows the bytes that came.
constexpr quint32 receiveStep = 1u << 20;
// The watch cuts only after the library's own wait had its chance to end.
constexpr std::chrono::milliseconds watchMargin{1000};
// How long the watch keeps looking in after the channel's latest arming before it sleeps.
constexpr std::chrono::seconds idleAfter{1};
std::atomic<std::chrono::milliseconds::rep> watchLimitNow{(AFCChannel::silenceLimit + watchMargin).count()};

QString unreadableAnswer(const QString &noun)
{
    return QStringLiteral("The %1 sent an answer that couldn't be read. Unplug it, plug it back in, and try "
                          "again.")
        .arg(noun);
}

} // namespace

// Shuts the socket down once an armed deadline passes, which ends every wait on it at once. The
// time the arming thread waited for a processor meanwhile is the computer's, not the device's, and
// is left out; it is read only once an exchange has taken a while (RunnableLimit), so a phone
// that answers costs each arming a reading of the clock.
class AFCChannel::Watch
{
public:
    explicit Watch(int fd) : m_fd(fd), m_thread(&Watch::run, this) {}
    ~Watch()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // Sets the deadline `limit` from now; the number of this arming, for ended(). The thread is
    // woken only from a sleep after a pause: a deadline armed while it looks in every little while
    // is seen at its next look, and a later deadline when the earlier one passes.
    quint64 arm(std::chrono::milliseconds limit)
    {
        const pid_t thread = runtime::currentThreadID();
        bool wake = false;
        quint64 arming = 0;
        {
            std::lock_guard lock(m_mutex);
            arming = ++m_arming;
            m_limit.restart(thread, runtime::RunnableLimit::Clock::now(), limit);
            m_armed = true;
            wake = m_idle;
        }
        if (wake)
            m_wake.notify_all();
        return arming;
    }
    // The wait of `arming` is over. Takes no lock: a watch kept from a processor while it holds
    // the lock would keep this thread asleep, which the limit would count as the device's time.
    void ended(quint64 arming) { m_ended.store(arming, std::memory_order_release); }
    void disarm()
    {
        std::lock_guard lock(m_mutex);
        m_armed = false;
    }
    bool fired() const { return m_fired.load(std::memory_order_acquire); }
    void cut()
    {
        std::lock_guard lock(m_mutex);
        ::shutdown(m_fd, SHUT_RDWR);
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        quint64 seen = m_arming;
        auto seenAt = std::chrono::steady_clock::now();
        while (!m_closing) {
            if (!m_armed || m_ended.load(std::memory_order_acquire) == m_arming) {
                // While exchanges follow one another, the watch looks in every little while, so
                // that arming needs no wake (a system call, and a switch to this thread, per
                // exchange); after a pause it sleeps until woken.
                const auto now = std::chrono::steady_clock::now();
                if (seen != m_arming) {
                    seen = m_arming;
                    seenAt = now;
                }
                if (now - seenAt < idleAfter) {
                    m_wake.wait_for(lock, runtime::RunnableLimit::firstReadingAfter);
                    continue;
                }
                m_idle = true;
                m_wake.wait(lock);
                m_idle = false;
                continue;
            }
            const std::chrono::nanoseconds left = m_limit.left();
            if (left > std::chrono::nanoseconds::zero()) {
                m_wake.wait_for(lock, left); // then the deadline as it stands by then
                continue;
            }
            ::shutdown(m_fd, SHUT_RDWR);
            m_fired.store(true, std::memory_order_release);
            m_armed = false;
        }
    }

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    runtime::RunnableLimit m_limit; // of the armed deadline, kept between armings for its baseline
    bool m_armed = false;
    quint64 m_arming = 0;            // the number of the latest arming
    std::atomic<quint64> m_ended{0}; // the number of the latest arming whose wait is over
    std::atomic<bool> m_fired{false};
    bool m_idle = false;
    bool m_closing = false;
    std::thread m_thread;
};

std::chrono::milliseconds AFCChannel::watchLimit()
{
    return std::chrono::milliseconds(watchLimitNow.load());
}

void AFCChannel::setWatchLimit(std::chrono::milliseconds limit)
{
    watchLimitNow = limit.count();
}

AFCChannel::AFCChannel(service_client_private *connection, QString noun)
    : m_connection(connection), m_noun(std::move(noun)), m_watchLimit(watchLimit())
{
    if (m_connection) {
        if (const int fd = serviceSocket(m_connection); fd >= 0)
            m_watch = std::make_unique<Watch>(fd);
    }
}

AFCChannel::~AFCChannel()
{
    release();
}

void AFCChannel::release()
{
    m_watch.reset();
    if (m_connection)
        service_client_free(m_connection);
    m_connection = nullptr;
}

void AFCChannel::breakOff(const QString &message)
{
    m_broken = message;
    if (m_watch)
        m_watch->cut(); // whatever the device still sends is out of step
    throw DeviceError::failed(message);
}

void AFCChannel::loseToSilence()
{
    // Whatever the device still sends belongs to a request given up on; the phone counts as gone,
    // so that its next opening starts from a fresh connection.
    m_lost = true;
    if (m_watch)
        m_watch->cut();
    device::log(QStringLiteral("The %1 stopped answering; its connection is given up")
                    .arg(device::printable(m_noun)));
    throw DeviceError::disconnected();
}

void AFCChannel::send(const char *data, quint32 length)
{
    for (quint32 done = 0; done < length;) {
        const quint64 arming = m_watch ? m_watch->arm(m_watchLimit) : 0;
        uint32_t sent = 0;
        clearThreadTLSErrors();
        const service_error_t code = service_send(m_connection, data + done, length - done, &sent);
        if (m_watch)
            m_watch->ended(arming);
        if (m_watch && m_watch->fired())
            loseToSilence();
        if (code != SERVICE_E_SUCCESS || sent == 0) {
            m_lost = true;
            throw DeviceError::disconnected();
        }
        done += std::min<quint32>(sent, length - done);
    }
}

void AFCChannel::receive(char *data, quint32 length)
{
    for (quint32 done = 0; done < length;) {
        const quint64 arming = m_watch ? m_watch->arm(m_watchLimit) : 0;
        uint32_t got = 0;
        clearThreadTLSErrors();
        const service_error_t code = service_receive_with_timeout(m_connection, data + done, length - done,
                                                                  &got, unsigned(silenceLimit.count()));
        if (m_watch)
            m_watch->ended(arming);
        if ((m_watch && m_watch->fired()) || code == SERVICE_E_TIMEOUT)
            loseToSilence();
        if (code != SERVICE_E_SUCCESS || got == 0) {
            m_lost = true;
            throw DeviceError::disconnected();
        }
        done += std::min<quint32>(got, length - done);
    }
}

AFCChannel::Answer AFCChannel::exchange(quint64 operation, const QByteArray &data, const char *payload,
                                        quint32 payloadLength, quint64 largestAnswer)
{
    Answer answer;
    exchange(answer, operation, data, payload, payloadLength, largestAnswer);
    return answer;
}

void AFCChannel::exchange(Answer &answer, quint64 operation, const QByteArray &data, const char *payload,
                          quint32 payloadLength, quint64 largestAnswer)
{
    if (!m_connection || m_lost)
        throw DeviceError::disconnected();
    if (!m_broken.isEmpty())
        throw DeviceError::failed(m_broken);

    struct Disarm
    {
        Watch *watch;
        ~Disarm()
        {
            if (watch)
                watch->disarm();
        }
    } disarm{m_watch.get()};

    const quint64 number = ++m_packetNumber;
    QByteArray request(headerSize, '\0');
    std::memcpy(request.data(), magic, 8);
    qToLittleEndian<quint64>(headerSize + quint64(data.size()) + payloadLength, request.data() + 8);
    qToLittleEndian<quint64>(headerSize + quint64(data.size()), request.data() + 16);
    qToLittleEndian<quint64>(number, request.data() + 24);
    qToLittleEndian<quint64>(operation, request.data() + 32);
    request += data;
    send(request.constData(), quint32(request.size()));
    if (payloadLength > 0)
        send(payload, payloadLength);

    char header[headerSize];
    receive(header, headerSize);
    const quint64 entire = qFromLittleEndian<quint64>(header + 8);
    const quint64 own = qFromLittleEndian<quint64>(header + 16);
    // A header that disagrees with itself or with the request leaves the rest of the stream
    // unknowable.
    if (std::memcmp(header, magic, 8) != 0 || qFromLittleEndian<quint64>(header + 24) != number ||
        own < headerSize || entire < own || entire - headerSize > largestAnswer)
        breakOff(unreadableAnswer(m_noun));

    answer.operation = qFromLittleEndian<quint64>(header + 32);
    // Shrinking keeps the memory a reused answer already has; growing goes by what arrived.
    answer.data.resize(0);
    for (quint64 remaining = entire - headerSize; remaining > 0;) {
        const quint32 step = quint32(std::min<quint64>(remaining, receiveStep));
        const qsizetype at = answer.data.size();
        answer.data.resize(at + step);
        receive(answer.data.data() + at, step);
        remaining -= step;
    }
}

} // namespace apple
