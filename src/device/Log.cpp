#include "Log.h"

#include "StateFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace device {

namespace {

// One writer thread for the process: it is never stopped, so the object is never destroyed.
class LogQueue
{
public:
    static LogQueue &instance()
    {
        static LogQueue *queue = new LogQueue;
        return *queue;
    }

    void push(qint64 msecs, QString text)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back({msecs, std::move(text)});
            ++m_queued;
        }
        m_wake.notify_one();
    }

    void flush()
    {
        std::unique_lock lock(m_mutex);
        const quint64 target = m_queued;
        m_drained.wait(lock, [&] { return m_written >= target; });
    }

    const QString path = stateFolder() + QStringLiteral("/Tovarindo.log");

private:
    // A line as logged: its time as taken by the caller, and its text.
    struct Entry
    {
        qint64 msecs = 0;
        QString text;
    };

    LogQueue()
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        for (;;) {
            Entry entry;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_lines.empty(); });
                entry = std::move(m_lines.front());
                m_lines.pop_front();
            }
            append(stamped(entry));
            {
                std::lock_guard lock(m_mutex);
                ++m_written;
            }
            m_drained.notify_all();
        }
    }

    // The local time is put in words here, on this one thread, and by the C library alone:
    // localtime_r reads the time zone only the first time (main reads it before any thread,
    // runtime::readTimeZone), where Qt's conversions read it again on every call. glibc guards
    // that reading with a lock ThreadSanitizer does not see, so two threads at it would race in
    // its eyes.
    static QByteArray stamped(const Entry &entry)
    {
        const qint64 milliseconds = (entry.msecs % 1000 + 1000) % 1000;
        const time_t seconds = time_t((entry.msecs - milliseconds) / 1000);
        tm local{};
        localtime_r(&seconds, &local);
        char stamp[48];
        const int length = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec, int(milliseconds));
        return QByteArray(stamp, length) + entry.text.toUtf8() + '\n';
    }

    // Appends only: a passing failure loses the line, never the log written so far.
    void append(const QByteArray &line)
    {
        const QByteArray file = QFile::encodeName(path);
        int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOENT) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        }
        if (fd < 0)
            return;
        qsizetype offset = 0;
        while (offset < line.size()) {
            const ssize_t n = ::write(fd, line.constData() + offset, size_t(line.size() - offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            offset += n;
        }
        ::close(fd);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<Entry> m_lines;
    quint64 m_queued = 0;
    quint64 m_written = 0;
};

} // namespace

void log(const QString &message)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Texts from a device are cut where they are printed (device::printable); a line made of many
    // of them is cut here.
    const QStringView shown = QStringView(message).left(largestLogLine);
    QString text = shown.toString();
    if (shown.size() < message.size())
        text += QStringLiteral("…(%1 characters)").arg(message.size());
    LogQueue::instance().push(now, std::move(text));
}

void flushLog()
{
    LogQueue::instance().flush();
}

QString logFilePath()
{
    return LogQueue::instance().path;
}

} // namespace device
