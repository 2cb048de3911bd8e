#pragma once

#include "AppleTestSupport.h"
#include "IPhoneSimulator.h"
#include "StateHome.h"
#include "TestLoop.h"
#include "apple/IOSBackend.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace apple_testing {

// Readable QStrings in test failures.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// The outcome of a backend task as text: "ok", "disconnected", "cancelled" or the failure's text.
template <class T>
QString outcome(runtime::Task<T> task)
{
    try {
        testing_support::blockOn(std::move(task));
    } catch (const device::DeviceError &error) {
        switch (error.code()) {
        case device::DeviceError::Code::disconnected:
            return QStringLiteral("disconnected");
        case device::DeviceError::Code::cancelled:
            return QStringLiteral("cancelled");
        case device::DeviceError::Code::failed:
            return error.errorDescription();
        }
    }
    return QStringLiteral("ok");
}

// A simulated iPhone opened as a backend, with a local folder for copies.
struct IOSBackendTest : ::testing::Test
{
    testing_support::StateHome stateHome; // before the backend, which reads its records there
    testing_support::IPhoneSimulator sim;
    std::shared_ptr<apple::IOSBackend> backend = apple::IOSBackend::make(openDevice());
    QTemporaryDir local;

    void TearDown() override { backend->close(); }

    QString media(const QString &path) const { return sim.mediaPath() + path; }

    // A file of the media partition, its folders made as needed.
    void put(const QString &path, const QByteArray &data) const
    {
        QDir().mkpath(QFileInfo(media(path)).path());
        writeFile(media(path), data);
    }

    template <class T>
    T wait(runtime::Task<T> task)
    {
        return testing_support::blockOn(std::move(task));
    }

    // Runs `body` as an urgent job on the backend's worker and gives its result.
    template <class F>
    auto onWorker(F body)
    {
        return testing_support::blockOn(backend->worker().run(device::Priority::urgent, std::move(body)));
    }

    // Runs `task` until the phone takes its first write in, which it never answers: the phone is
    // unplugged meanwhile, and plugged back in once the task failed as disconnected. Callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    template <class T>
    void unplugDuringFirstWrite(runtime::Task<T> task)
    {
        sim.shapeAFCAnswers("write", "silent");
        const int writes = sim.count("afc:16");
        auto handle = runtime::spawn(std::move(task));
        ASSERT_TRUE(testing_support::processUntil([&] { return sim.count("afc:16") > writes; }));
        sim.unplug();
        ASSERT_TRUE(testing_support::processUntil([&] { return handle.isDone(); }, 30000));
        try {
            handle.result();
            ADD_FAILURE() << "the task went through";
        } catch (const device::DeviceError &error) {
            EXPECT_EQ(error.code(), device::DeviceError::Code::disconnected);
        }
        sim.shapeAFCAnswers("write", {});
        sim.plug();
    }

    QList<device::RemoteItem> list(quint32 storage, quint32 parent = device::rootFolderID)
    {
        return wait(backend->list(storage, parent));
    }

    // The item named `name` in a listing; fails the test when there is none.
    static device::RemoteItem named(const QList<device::RemoteItem> &items, const QString &name)
    {
        for (const device::RemoteItem &item : items) {
            if (item.name == name)
                return item;
        }
        ADD_FAILURE() << "no item named " << name.toStdString();
        throw std::runtime_error("missing item");
    }

    static QStringList names(const QList<device::RemoteItem> &items)
    {
        QStringList list;
        for (const device::RemoteItem &item : items)
            list << item.name;
        return list;
    }
};

} // namespace apple_testing
