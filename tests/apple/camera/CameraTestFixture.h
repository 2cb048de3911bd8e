#pragma once

#include "LogMark.h"
#include "SimCamera.h"
#include "TestLoop.h"
#include "apple/camera/AppleBackend.h"
#include "device/DeviceError.h"
#include "device/Log.h"
#include "runtime/Clock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Readable QStrings in test failures.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace camera_test {

// A camera roll in a temporary folder, a manual clock for the catalogue watcher, and the log
// lines written during the test.
class CameraTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(roll.isValid());
        runtime::Clock::setCurrent(&clock);
        m_log.reset();
    }

    void TearDown() override
    {
        // Closing ends the watcher's sleep on this clock before the clock goes.
        for (const auto &backend : opened)
            backend->close();
        testing_support::drainEvents();
        runtime::Clock::setCurrent(nullptr);
    }

    void write(const QString &path, const QByteArray &bytes) const
    {
        QDir(roll.path()).mkpath(QFileInfo(path).path());
        QFile file(roll.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    std::shared_ptr<sim::SimCamera> camera(sim::SimCameraConfig config = {})
    {
        return sim::SimCamera::create(roll.path(), std::move(config));
    }

    // Opens a backend and lets its watcher make its first check.
    std::shared_ptr<apple::AppleBackend> open(const std::shared_ptr<sim::SimCamera> &camera)
    {
        auto backend = testing_support::blockOn(apple::AppleBackend::open(camera));
        opened.push_back(backend);
        testing_support::drainEvents();
        return backend;
    }

    // The texts of the lines logged since the test began.
    QStringList logged() const { return m_log.lines(); }

    QStringList loggedStartingWith(const QString &start) const
    {
        QStringList lines;
        for (const QString &line : logged())
            if (line.startsWith(start))
                lines << line;
        return lines;
    }

    runtime::ManualClock clock;
    QTemporaryDir roll;
    std::vector<std::shared_ptr<apple::AppleBackend>> opened;

private:
    testing_support::LogMark m_log;
};

// The outcome of a task as text: "ok", the failure's description, or "disconnected"/"cancelled".
template <class T>
QString outcome(runtime::Task<T> task)
{
    try {
        testing_support::blockOn(std::move(task));
    } catch (const device::DeviceError &e) {
        switch (e.code()) {
        case device::DeviceError::Code::disconnected:
            return QStringLiteral("disconnected");
        case device::DeviceError::Code::cancelled:
            return QStringLiteral("cancelled");
        case device::DeviceError::Code::failed:
            return e.errorDescription();
        }
    }
    return QStringLiteral("ok");
}

// The same for a task spawned earlier.
template <class T>
QString outcome(const runtime::TaskHandle<T> &handle)
{
    try {
        handle.result();
    } catch (const device::DeviceError &e) {
        return e.code() == device::DeviceError::Code::disconnected ? QStringLiteral("disconnected")
                                                                   : e.errorDescription();
    }
    return QStringLiteral("ok");
}

} // namespace camera_test
