#include "runtime/BrokenPipes.h"

#include <QProcess>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

// A write into a connection whose other end is gone fails with EPIPE, and the process lives, even
// when it started with SIGPIPE at its default (as a desktop session starts the application).
TEST(BrokenPipes, AWriteIntoAClosedConnectionFailsAndTheProcessLives)
{
    std::signal(SIGPIPE, SIG_DFL);
    runtime::ignoreBrokenPipes();
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::close(ends[1]);
    errno = 0;
    EXPECT_EQ(::write(ends[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[0]);
}

// Programs the application starts (unzip, gio) expect SIGPIPE at its default: neither ignored nor
// caught by a handler they do not have.
TEST(BrokenPipes, ChildProcessesStartWithTheDefault)
{
    runtime::ignoreBrokenPipes();
    QProcess child;
    child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat /proc/self/status")});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QString status = QString::fromLatin1(child.readAllStandardOutput());
    const quint64 pipe = quint64(1) << (SIGPIPE - 1);
    for (const char *field : {"SigIgn", "SigCgt"}) {
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("%1:\\s*([0-9a-f]+)").arg(QLatin1String(field))).match(status);
        ASSERT_TRUE(match.hasMatch()) << field;
        EXPECT_EQ(match.captured(1).toULongLong(nullptr, 16) & pipe, 0u) << field;
    }
}
