#include "device/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace device;

// One test: the log's path is fixed for the life of the process.
TEST(Log, CreatesItsFolderAndAppendsStampedLinesInCallOrder)
{
    const QString path = logFilePath();
    EXPECT_TRUE(path.endsWith(QStringLiteral("/state/Tovarindo/Tovarindo.log"))) << path.toStdString();
    QDir(QFileInfo(path).absolutePath()).removeRecursively();

    log(QStringLiteral("first"));
    log(QStringLiteral("second\nline"));
    std::thread([] { log(QStringLiteral("from a thread")); }).join();
    flushLog();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5); // four lines and the empty text after the last line feed
    const QRegularExpression stamped(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*)$)"));
    EXPECT_EQ(stamped.match(lines[0]).captured(1), QStringLiteral("first"));
    EXPECT_EQ(stamped.match(lines[1]).captured(1), QStringLiteral("second"));
    EXPECT_EQ(lines[2], QStringLiteral("line"));
    EXPECT_EQ(stamped.match(lines[3]).captured(1), QStringLiteral("from a thread"));

    // A file that cannot be opened loses the line and leaves what was written.
    file.close();
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner));
    log(QStringLiteral("lost"));
    flushLog();
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    if (::geteuid() != 0) { // root writes regardless of permissions
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(file.readAll()).count(QLatin1Char('\n')), 4);
    }

    // A message longer than a line shows is cut, and says how long it was.
    log(QString(100000, QLatin1Char('x')));
    flushLog();
    QFile again(path);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    const QString last =
        QString::fromUtf8(again.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).last();
    EXPECT_EQ(last.size(), 24 + largestLogLine + QStringLiteral("…(100000 characters)").size());
    EXPECT_TRUE(last.endsWith(QStringLiteral("x…(100000 characters)")));
}

// The stamp is the local time at the call, to the millisecond, in the zone the process has.
TEST(Log, StampsALineWithTheLocalTimeOfTheCall)
{
    flushLog(); // the writer is idle while the zone changes
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "XYZ-7"); // seven hours east of UTC, so that UTC passes for no local time
    tzset();                // read again, as Qt's local times do on every call
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    log(QStringLiteral("now"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    flushLog();

    QFile file(logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString last =
        QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).last();
    const QRegularExpression stamped(QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) now$)"));
    const QRegularExpressionMatch match = stamped.match(last);
    ASSERT_TRUE(match.hasMatch()) << last.toStdString();
    const qint64 at = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                          .toMSecsSinceEpoch();
    EXPECT_GE(at, before) << last.toStdString();
    EXPECT_LE(at, after) << last.toStdString();
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
}
