#include "Log.h"

#include "StateFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <condition_variable>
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

    void push(QByteArray line)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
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
    LogQueue()
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        for (;;) {
            QByteArray line;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_lines.empty(); });
                line = std::move(m_lines.front());
                m_lines.pop_front();
            }
            append(line);
            {
                std::lock_guard lock(m_mutex);
                ++m_written;
            }
            m_drained.notify_all();
        }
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
    std::deque<QByteArray> m_lines;
    quint64 m_queued = 0;
    quint64 m_written = 0;
};

} // namespace

void log(const QString &message)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // Texts from a device are cut where they are printed (device::printable); a line made of many
    // of them is cut here.
    const QStringView shown = QStringView(message).left(largestLogLine);
    QString line = stamp + QLatin1Char(' ');
    line += shown;
    if (shown.size() < message.size())
        line += QStringLiteral("…(%1 characters)").arg(message.size());
    LogQueue::instance().push((line + QLatin1Char('\n')).toUtf8());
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
