#include "AppleTestSupport.h"
#include "IPhoneSimulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using apple::AFCClient;
using namespace apple_testing;
using testing_support::IPhoneSimulator;

namespace {

const QString unreadable = QStringLiteral(
    "The iPhone sent an answer that couldn't be read. Unplug it, plug it back in, and try again.");

// A simulated iPhone speaking TLS (its default, as real iPhones ask for), opened, with a photo, a
// large local file to copy and a local folder for copies.
struct AFCConnectionLossTest : ::testing::Test
{
    IPhoneSimulator sim;
    std::shared_ptr<apple::IOSConnection> connection;
    QTemporaryDir local;
    QString big;

    AFCConnectionLossTest()
    {
        QDir(sim.mediaPath()).mkpath("DCIM/100APPLE");
        writeFile(sim.mediaPath() + "/DCIM/100APPLE/IMG_0001.JPG", QByteArray(1000, 'j'));
        writeFile(sim.mediaPath() + "/DCIM/100APPLE/IMG_0002.JPG", QByteArray(2000, 'k'));
        // Larger than a socket's buffers, so the connection goes away while it is being written.
        big = local.filePath("big.bin");
        writeFile(big, QByteArray(4 << 20, 'b'));
        connection = openDevice();
    }
    AFCClient &afc() { return *connection->media(); }
};

} // namespace

// A write into a connection the phone closed raises SIGPIPE, and OpenSSL writes TLS with plain
// write(): each case would end the whole process unless the signal is ignored.
TEST_F(AFCConnectionLossTest, APhoneGoneUnderAWriteEndsTheOperationNotTheProcess)
{
    struct Case
    {
        const char *name;
        QString where;
        bool afterAnswer;
        std::function<void(AFCClient &)> operation;
        QString error;
    };
    const Case cases[] = {
        {"an upload", "afc:write", false, [&](AFCClient &afc) { afc.upload(big, "/up.bin", 4 << 20, {}); },
         disconnected},
        {"a listing", "afc:file_info", false, [](AFCClient &afc) { afc.list("/DCIM/100APPLE"); },
         disconnected},
        {"a refused upload", "afc:open", true,
         [&](AFCClient &afc) { afc.upload(big, "/up.bin", 4 << 20, {}); }, "The iPhone didn't allow this."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connection = openDevice();
        if (c.afterAnswer)
            sim.setAFCError("open", 10);
        sim.cutConnection(c.where, c.afterAnswer);
        EXPECT_EQ(errorOf([&] { c.operation(afc()); }), c.error);
        sim.setAFCError("open", 0);
        // Whatever follows on the dead connection, and its close (a TLS close_notify), writes too.
        EXPECT_EQ(errorOf([&] { afc().list("/"); }), disconnected);
        EXPECT_EQ(errorOf([&] { afc().makeFolder("/after"); }), disconnected);
        connection->close();
    }
    EXPECT_NO_THROW(openDevice()->media()->list("/")) << "the phone answers a new connection";
}

// The phone's files are read and written on one thread for its whole life, as by the app's worker;
// connections are opened on the test's own. What a lost connection leaves behind on that thread
// (OpenSSL's errors are kept per thread) meets the next connection.
class DeviceThread
{
public:
    DeviceThread() : m_thread([this] { loop(); }) {}
    ~DeviceThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    DeviceThread(const DeviceThread &) = delete;
    DeviceThread &operator=(const DeviceThread &) = delete;

    std::future<void> post(std::function<void()> job)
    {
        std::packaged_task<void()> task(std::move(job));
        std::future<void> done = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(task));
        }
        m_wake.notify_all();
        return done;
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return m_ended || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            std::packaged_task<void()> task = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<void()>> m_jobs;
    bool m_ended = false;
    std::thread m_thread;
};

// Unplugged under an upload's write, or while the host waits for an answer (a TLS read that
// meets the end of the connection), then plugged back: the next connection copies at once.
TEST_F(AFCConnectionLossTest, ACopyAfterThePhoneWasUnpluggedAndPluggedBackGoesThrough)
{
    struct Case
    {
        const char *name;
        const char *silentOp; // the operation whose answer is withheld until the unplug; none: upload
        int silentNumber;
    };
    const Case cases[] = {
        {"unplugged before an upload", nullptr, 0},
        {"unplugged while an answer is awaited", "read_dir", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceThread device;
        // A wait past its limit is a failure, and the unplug ends whatever the thread still waits on.
        const auto await = [&](std::future<void> done, const char *what) {
            if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
                return done.get();
            ADD_FAILURE() << what << " still waited after 30 s";
            sim.unplug();
            ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        };
        const auto onDevice = [&](std::function<void()> job, const char *what) {
            await(device.post(std::move(job)), what);
        };

        connection = openDevice();
        if (c.silentOp) {
            sim.shapeAFCAnswers(c.silentOp, "silent");
            const int before = sim.count(QStringLiteral("afc:%1").arg(c.silentNumber));
            QString error;
            std::future<void> listing = device.post([&] { error = errorOf([&] { afc().list("/DCIM"); }); });
            for (int i = 0; i < 400 && sim.count(QStringLiteral("afc:%1").arg(c.silentNumber)) == before; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sim.unplug();
            await(std::move(listing), "the unanswered listing");
            EXPECT_EQ(error, disconnected);
            sim.shapeAFCAnswers(c.silentOp, {});
        } else {
            sim.unplug();
            onDevice(
                [&] { EXPECT_EQ(errorOf([&] { afc().upload(big, "/up.bin", 4 << 20, {}); }), disconnected); },
                "the upload to the unplugged phone");
        }
        onDevice([&] { connection->close(); }, "the close");
        sim.plug();

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            QElapsedTimer timer;
            timer.start();
            connection = openDevice();
            const auto copy = [&] {
                afc().upload(big, "/up.bin", 4 << 20, {});
                afc().download("/up.bin", local.filePath("back.bin"), 4 << 20, {});
                EXPECT_EQ(readFile(local.filePath("back.bin")).size(), 4 << 20);
                EXPECT_EQ(afc().list("/DCIM/100APPLE").size(), 2);
                connection->close();
            };
            onDevice([&] { EXPECT_EQ(errorOf(copy).toStdString(), "<no error>"); },
                     "the copy after plugging back");
            EXPECT_LT(timer.elapsed(), 20000) << "no wait for an answer already sent";
        }
    }
}

// Answers whose header disagrees with itself, with the request or with the data that follows end
// the operation within the silence limit, without memory sized from the header, and leave the
// client broken (the rest of the stream cannot be trusted). Silence past the limit loses the
// connection, as an unplug does: the device counts as gone until it is opened again.
TEST_F(AFCConnectionLossTest, HostileAnswersEndWithinTheSilenceLimit)
{
    struct Case
    {
        const char *op;
        const char *shape;
        std::function<void(AFCClient &)> operation;
        QString error;
    };
    const QString photo = "/DCIM/100APPLE/IMG_0001.JPG";
    const auto info = [&](AFCClient &afc) { afc.entry(photo); };
    const auto read = [&](AFCClient &afc) { afc.read(photo, 100); };
    const auto download = [&](AFCClient &afc) { afc.download(photo, local.filePath("photo"), 1000, {}); };
    const auto listing = [](AFCClient &afc) { afc.list("/DCIM/100APPLE"); };
    const Case cases[] = {
        {"file_info", "silent", info, disconnected},        {"file_info", "claims_more", info, unreadable},
        {"read", "claims_more", read, unreadable},          {"read", "silent", download, disconnected},
        {"file_info", "own_past_entire", info, unreadable}, {"read_dir", "bad_magic", listing, unreadable},
        {"read_dir", "wrong_number", listing, unreadable},  {"read", "more_than_asked", read, unreadable},
        {"read", "more_than_asked", download, unreadable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.shape);
        connection = openDevice();
        sim.shapeAFCAnswers(c.op, c.shape);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(errorOf([&] { c.operation(afc()); }), c.error);
        EXPECT_LT(timer.elapsed(), 15000) << "the silence limit is 5 seconds";
        sim.shapeAFCAnswers(c.op, {});
        EXPECT_EQ(errorOf([&] { afc().list("/"); }), c.error) << "the client stays broken";
        EXPECT_EQ(connection->isLost(), c.error == disconnected);
        connection->close();
    }
}

TEST_F(AFCConnectionLossTest, SilentDeviceInformationIsNone)
{
    sim.shapeAFCAnswers("device_info", "silent");
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(afc().deviceInfo("FSTotalBytes"), 0u);
    EXPECT_LT(timer.elapsed(), 15000);
}
