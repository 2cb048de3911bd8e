// The log from several threads at once, as the HEIF helpers' owner and the workers log failures:
// under ThreadSanitizer this shows that taking a line's time races with nothing.
#include "device/Log.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <latch>
#include <thread>

using namespace device;

TEST(LogFromThreads, LinesLoggedAtOnceKeepTheirStampsAndEachThreadsOrder)
{
    constexpr int lines = 200;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    std::latch start(2);
    auto logger = [&start](char name) {
        start.arrive_and_wait();
        for (int i = 0; i < lines; ++i)
            log(QStringLiteral("%1 %2").arg(QLatin1Char(name)).arg(i));
    };
    std::thread a(logger, 'a');
    std::thread b(logger, 'b');
    // Meanwhile this thread takes local times through Qt, as the application's own thread does.
    for (int i = 0; i < lines; ++i)
        (void)QDateTime::currentDateTime().toString();
    a.join();
    b.join();
    flushLog();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QFile file(logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList written =
        QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(written.size(), 2 * lines);
    const QRegularExpression stamped(
        QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ([ab]) (\d+)$)"));
    int next[2] = {0, 0};
    for (const QString &line : written) {
        const QRegularExpressionMatch match = stamped.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        const qint64 at = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                              .toMSecsSinceEpoch();
        EXPECT_GE(at, before) << line.toStdString();
        EXPECT_LE(at, after) << line.toStdString();
        int &expected = next[match.captured(2) == QStringLiteral("a") ? 0 : 1];
        EXPECT_EQ(match.captured(3).toInt(), expected) << line.toStdString();
        ++expected;
    }
}
