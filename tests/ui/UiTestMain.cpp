#include "runtime/BrokenPipes.h"
#include "runtime/TimeZone.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Widget tests run on the offscreen platform, each process with a home of its own for
// settings, caches and the log.
int main(int argc, char **argv)
{
    runtime::ignoreBrokenPipes(); // as the application does, before any thread
    runtime::readTimeZone();
    // Removed when main returns, while Qt can still report a folder it could not remove: at
    // exit, after Qt's own statics are gone, that report crashed the process.
    QTemporaryDir home;
    const QByteArray path = home.path().toUtf8();
    qputenv("HOME", path);
    qputenv("XDG_CONFIG_HOME", path + "/config");
    qputenv("XDG_CACHE_HOME", path + "/cache");
    qputenv("XDG_STATE_HOME", path + "/state");
    qputenv("XDG_DATA_HOME", path + "/data");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
