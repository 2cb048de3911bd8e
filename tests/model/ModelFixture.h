#pragma once

#include "FakeUSBBus.h"
#include "LogMark.h"
#include "SimDeviceBus.h"
#include "TestLoop.h"
#include "apple/camera/AppleDeviceBrowser.h"
#include "device/AppSettings.h"
#include "model/AppModel.h"
#include "model/ModelEnvironment.h"
#include "runtime/Clock.h"
#include "transfer/TransferManager.h"

#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

// Readable texts and phases in test failures.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace model {
inline void PrintTo(const Phase &phase, std::ostream *out)
{
    static const char *const kinds[] = {"searching", "connecting", "connected", "chargingOnly",
                                        "busy",      "locked",     "failed"};
    *out << kinds[int(phase.kind)] << '(' << phase.brand.toStdString() << phase.device.toStdString();
    for (const QString &app : phase.apps)
        *out << ", " << app.toStdString();
    if (!phase.message.isEmpty())
        *out << ", " << phase.message.toStdString();
    *out << ')';
}
} // namespace model

namespace model_test {

using namespace std::chrono_literals;

// The system as a test lays it out: the fake USB bus (whose notices reach the model's watcher),
// the simulated camera devices, the running programs it names, and a record of the desktop
// take-overs and opening attempts. MTP detection and the iPhone's opening are the real ones,
// against whatever simulated phone the test plugs in.
class TestEnvironment final : public model::ModelEnvironment
{
public:
    explicit TestEnvironment(testing_support::FakeUSBBus &bus) : m_bus(bus) {}

    device::USBMonitor::SocketOpener usbEvents() override { return m_bus.socketOpener(); }
    QStringList runningPrograms() override { return programs; }
    void takeOverDesktop(int, int) override { ++takeOvers; }
    runtime::Task<device::MTPBackend::Detection> detectMTP(bool takeOver) override
    {
        ++detections;
        return ModelEnvironment::detectMTP(takeOver);
    }
    runtime::Task<apple::IOSConnection::Opening> openIOS() override
    {
        ++iosOpenings;
        if (duringOpening)
            duringOpening();
        return ModelEnvironment::openIOS();
    }
    std::unique_ptr<apple::DeviceBrowser> makeDeviceBrowser() override { return cameras.makeBrowser(); }
    bool camerasHaveSystemBacking() override { return cameraBacking; }

    QStringList programs;
    std::atomic<int> takeOvers{0};
    int detections = 0;
    int iosOpenings = 0;
    // Runs as an iPhone opening starts, while the attempt is under way.
    std::function<void()> duringOpening;
    sim::SimDeviceBus cameras;
    bool cameraBacking = false;

private:
    testing_support::FakeUSBBus &m_bus;
};

// A real AppModel on a manual clock, over a fake USB bus, with a settings file of its own.
class ModelTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        device::AppSettings().clear();
        runtime::Clock::setCurrent(&clock);
        environment = std::make_shared<TestEnvironment>(bus);
        log.reset();
    }

    void TearDown() override
    {
        if (model) {
            model->shutdown();
            settle();
            // The listings, media scans and file actions it started end before it goes.
            waitFor([this] { return model->choresDone(); });
            model.reset();
        }
        testing_support::drainEvents();
        runtime::Clock::setCurrent(nullptr);
        device::AppSettings().clear();
    }

    model::AppModel &makeModel()
    {
        model = std::make_unique<model::AppModel>(environment);
        return *model;
    }

    // Starts a model and lets its first attempt run to its end.
    model::AppModel &started()
    {
        makeModel().start();
        settle();
        return *model;
    }

    // Runs the event loop until no connection attempt or storage retry is under way, or the
    // phase is the one given.
    bool settle(int timeoutMs = 20000)
    {
        return testing_support::processUntil([this] { return model->isSettled(); }, timeoutMs);
    }

    // Moves the clock in steps (so that each sleep that ends can start the next), running the
    // event loop between them.
    void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = 50ms)
    {
        for (auto moved = 0ms; moved < by; moved += step) {
            clock.advance(std::min(step, by - moved));
            testing_support::drainEvents();
        }
    }

    bool waitFor(const std::function<bool()> &done, int timeoutMs = 20000)
    {
        return testing_support::processUntil(done, timeoutMs);
    }

    // A USB device on the bus, and the kernel's notice of it.
    void plug(const QString &name, int vendorID, int productID, QByteArray product, QByteArray serial,
              const QList<int> &classes)
    {
        bus.addDevice(name, vendorID, productID, product, serial, classes);
        bus.send(testing_support::FakeUSBBus::uevent("add", name.toUtf8()));
        testing_support::drainEvents();
    }
    void unplug(const QString &name)
    {
        bus.removeDevice(name);
        bus.send(testing_support::FakeUSBBus::uevent("remove", name.toUtf8()));
        testing_support::drainEvents();
    }

    void setDemoFolder(const QString &path)
    {
        device::AppSettings().setValue(QStringLiteral("DemoFolder"), path);
    }

    runtime::ManualClock clock;
    testing_support::FakeUSBBus bus;
    std::shared_ptr<TestEnvironment> environment;
    std::unique_ptr<model::AppModel> model;
    testing_support::LogMark log;
};

} // namespace model_test
