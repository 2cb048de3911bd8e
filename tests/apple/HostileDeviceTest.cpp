// What a misbehaving iPhone sends never crashes, hangs or exhausts the app.
#include "BinaryPlist.h"
#include "IOSBackendFixture.h"
#include "LogMark.h"
#include "runtime/Clock.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using device::RemoteItem;
using namespace apple_testing;
using namespace std::chrono_literals;

TEST_F(IOSBackendTest, ADownloadStopsAtTheListedSize)
{
    put("/small.bin", QByteArray(1000, 's'));
    const RemoteItem small = named(list(2), "small.bin");
    sim.floodReads("/small.bin");
    const QString to = local.filePath("small.bin");
    EXPECT_EQ(outcome(backend->download(small, to, {})), "The iPhone sent more data than the file holds.");
    EXPECT_LE(QFileInfo(to).size(), 1000);
    EXPECT_EQ(sim.count("afc:15"), 1) << "one read showed the excess";
}

TEST_F(IOSBackendTest, ChildNamesAreCheckedAsTheDeviceSentThem)
{
    put("/Docs/a/b", "inner");
    put("/Docs/c.txt", "c");
    sim.addRawNames("/Docs", {"a/b", "../c.txt", "/"});
    const RemoteItem docs = named(list(2), "Docs");
    EXPECT_EQ(names(list(2, docs.id)), QStringList({"a", "c.txt"}));
}

namespace {

using testing_support::BinaryPlist;
using testing_support::IPhoneSimulator;
using Kind = apple::IOSConnection::Opening::Kind;

const QString nul(QChar(0));

// A lockdown answer to GetValue of `key` whose value is `value`.
QByteArray valueAnswer(const QString &key, const QString &value)
{
    BinaryPlist plist;
    return plist.bytes(plist.texts({{"Request", "GetValue"}, {"Key", key}, {"Value", value}}));
}

// Arrays nested `levels` deep.
QByteArray deep(int levels)
{
    BinaryPlist plist;
    int inner = plist.array({});
    for (int i = 0; i < levels; ++i)
        inner = plist.array({inner});
    return plist.bytes(inner);
}

// A few hundred bytes that name width^levels values: each array holds the previous one `width`
// times. `wrap` puts the result where the reader looks for it.
QByteArray exploding(int levels, int width, const std::function<int(BinaryPlist &, int)> &wrap)
{
    BinaryPlist plist;
    int inner = plist.text("x");
    for (int i = 0; i < levels; ++i)
        inner = plist.array(QList<int>(width, inner));
    return plist.bytes(wrap(plist, inner));
}

// A browse answer listing `infos` at once, complete.
int browseAnswer(BinaryPlist &plist, int list)
{
    return plist.dictionary(
        {{plist.text("CurrentList"), list}, {plist.text("Status"), plist.text("Complete")}});
}

// One part of an app list, not the last: an app whose dictionary also holds `filler`
// `references` times (one text, shared).
QByteArray appListPart(const QString &filler, int references)
{
    BinaryPlist plist;
    const int text = plist.text(filler);
    QList<std::pair<int, int>> entries{{plist.text("CFBundleIdentifier"), plist.text("com.example.x")}};
    for (int i = 0; i < references; ++i)
        entries.append({plist.text("Filler" + QString::number(i)), text});
    const int app = plist.dictionary(entries);
    return plist.bytes(plist.dictionary({{plist.text("CurrentList"), plist.array({app})},
                                         {plist.text("Status"), plist.text("BrowsingApplications")}}));
}

// What `body` gives, or the description of the DeviceError it throws.
QString resultOf(const std::function<QString()> &body)
{
    QString result;
    const QString error = errorOf([&] { result = body(); });
    return error == QStringLiteral("<no error>") ? result : error;
}

struct HostileIPhone : ::testing::Test
{
    IPhoneSimulator sim;

    std::shared_ptr<apple::IOSConnection> withApp()
    {
        sim.addApp("com.example.notes", QJsonObject{{"CFBundleIdentifier", "com.example.notes"},
                                                    {"CFBundleDisplayName", "Notes"},
                                                    {"UIFileSharingEnabled", true}});
        return openDevice();
    }
};

} // namespace

TEST_F(HostileIPhone, TextsHoldingUPlus0000AreReadWhole)
{
    sim.setFault("lockdown:GetValue:DeviceName", valueAnswer("DeviceName", "Anna" + nul + "s iPhone"));
    sim.setFault("lockdown:GetValue:DeviceClass", valueAnswer("DeviceClass", "iPh" + nul + "one"));
    // libimobiledevice hands on lockdown's texts as far as their first U+0000.
    const std::shared_ptr<apple::IOSConnection> connection = withApp();
    EXPECT_EQ(connection->name(), "Anna");
    EXPECT_EQ(connection->deviceClass(), "iPh");

    // An app's name, and a key, holding U+0000 in the app list.
    BinaryPlist apps;
    const int app = apps.dictionary({{apps.text("CFBundleIdentifier"), apps.text("com.example.notes")},
                                     {apps.text("CFBundleDisplayName"), apps.text("No" + nul + "tes")},
                                     {apps.text("Odd" + nul + "Key"), apps.text("x")},
                                     {apps.text("UIFileSharingEnabled"), apps.boolean(true)}});
    sim.setFault("installation_proxy:Browse", apps.bytes(browseAnswer(apps, apps.array({app}))));
    const QList<apple::SharedApp> shared = connection->sharedApps();
    ASSERT_EQ(shared.size(), 1);
    EXPECT_EQ(shared[0].name, "No" + nul + "tes");

    // A house_arrest answer with such a text and key still grants the documents.
    BinaryPlist granted;
    sim.setFault("house_arrest:VendDocuments",
                 granted.bytes(granted.texts({{"Status", "Comp" + nul + "lete"}, {"A" + nul, "b"}})));
    EXPECT_TRUE(connection->documentsClient("com.example.notes", "Notes")->list("/Documents").isEmpty());
}

TEST_F(HostileIPhone, DeepOrExplodingAnswersAreRefusals)
{
    const std::shared_ptr<apple::IOSConnection> connection = withApp();
    sim.setFault("house_arrest:VendDocuments", deep(20000));
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.notes", "Notes"); }),
              "“Notes” doesn't share its files with computers.");

    // 25^6, some 244 million values, from a few hundred bytes.
    sim.setFault("installation_proxy:Browse", exploding(6, 25, browseAnswer));
    EXPECT_EQ(errorOf([&] { connection->sharedApps(); }), "Couldn't read the list of apps on the iPhone.");
}

TEST_F(HostileIPhone, ADeviceThatStopsAnsweringIsReportedWithinSeconds)
{
    const auto stopped =
        QStringLiteral("The iPhone stopped answering. Unplug it, plug it back in, and try again.");
    sim.setFault("lockdown:GetValue:DeviceName", std::nullopt);
    QElapsedTimer timer;
    timer.start();
    const apple::IOSConnection::Opening opening = apple::IOSConnection::open();
    EXPECT_EQ(opening.kind, Kind::failed);
    EXPECT_EQ(opening.message, stopped);
    EXPECT_LT(timer.elapsed(), 20000) << "not the library's 10 seconds for each of several requests";
    sim.clearFault("lockdown:GetValue:DeviceName");

    const std::shared_ptr<apple::IOSConnection> connection = withApp();
    sim.setFault("house_arrest:VendDocuments", std::nullopt);
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.notes", "Notes"); }), stopped);
    sim.setFault("installation_proxy:Browse", std::nullopt);
    EXPECT_EQ(errorOf([&] { connection->sharedApps(); }), stopped);

    // An answer that is no dictionary is a refusal, not a success.
    BinaryPlist text;
    sim.setFault("house_arrest:VendDocuments", text.bytes(text.text("Complete")));
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.notes", "Notes"); }),
              "“Notes” doesn't share its files with computers.");
}

TEST_F(HostileIPhone, TheAppListIsBoundedInBytesInWhatItsPartsGrowToAndInTime)
{
    const std::shared_ptr<apple::IOSConnection> connection = withApp();
    const auto refused = QStringLiteral("Couldn't read the list of apps on the iPhone.");

    // Parts of 64 KiB, 400 of them: the list stops being read at its limit in bytes.
    sim.repeatFault("installation_proxy:Browse", appListPart(QString(32 * 1024, 'x'), 1), 400, 0ms);
    EXPECT_EQ(errorOf([&] { connection->sharedApps(); }), refused);

    // Parts of 4 KiB that each name 8 MiB of text, within the limits of one reading: together
    // they share one allowance.
    sim.repeatFault("installation_proxy:Browse", appListPart(QString(2048, 'y'), 2048), 40, 0ms);
    EXPECT_EQ(errorOf([&] { connection->sharedApps(); }), refused);

    // Small parts, each in time, without end: the list ends when its time on the clock is up.
    runtime::ManualClock clock;
    runtime::Clock::setCurrent(&clock);
    std::atomic<bool> listed = false;
    std::thread mover([&] {
        while (!listed) {
            std::this_thread::sleep_for(100ms);
            clock.advance(10s);
        }
    });
    sim.repeatFault("installation_proxy:Browse", appListPart("z", 1), 600, 50ms);
    EXPECT_EQ(errorOf([&] { connection->sharedApps(); }), refused);
    listed = true;
    mover.join();
    runtime::Clock::setCurrent(nullptr);

    sim.clearFault("installation_proxy:Browse");
    EXPECT_EQ(connection->sharedApps().size(), 1) << "the service still answers";
}

TEST_F(HostileIPhone, ARefusalIsLoggedWithItsTextsCut)
{
    const std::shared_ptr<apple::IOSConnection> connection = withApp();
    // 31 values of a million letters each, shared: the reader's limits allow it.
    BinaryPlist huge;
    const int text = huge.text(QString(1 << 20, 'e'));
    QList<std::pair<int, int>> entries{{huge.text("Error"), text}};
    for (int i = 0; i < 30; ++i)
        entries.append({huge.text("Detail" + QString::number(i)), text});
    sim.setFault("house_arrest:VendDocuments", huge.bytes(huge.dictionary(entries)));
    const testing_support::LogMark mark;
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.notes", "Notes"); }),
              "“Notes” doesn't share its files with computers.");
    const QStringList lines = mark.lines();
    ASSERT_FALSE(lines.isEmpty());
    const QString &line = lines.last();
    EXPECT_TRUE(line.startsWith("VendDocuments for com.example.notes failed: [\"Error\": \"eeee"))
        << line.left(80).toStdString();
    EXPECT_TRUE(line.contains("…(1048576 characters)"));
    EXPECT_LT(line.size(), 64 * 1024);
}

// A listing holds at most 200,000 names: one longer is refused whole, before any of its names is
// read or asked about, never cut short.
TEST_F(HostileIPhone, AListingOfMoreThan200000NamesIsRefusedWhole)
{
    const QString tooMany =
        QStringLiteral("This folder on the iPhone holds more than 200,000 items, more than can be listed.");
    const qint64 mib32 = qint64(32) << 20;
    struct Case
    {
        const char *name;
        QByteArray unit; // the listing is this, again and again
        qint64 times;
        bool detailed; // listed with each name's details, else names only
        QString outcome;
    };
    const Case cases[] = {
        {"32 MiB of NULs", QByteArray(1, '\0'), mib32, true, tooMany},
        {"16 million one-letter names", QByteArray("a\0", 2), mib32 / 2, true, tooMany},
        {"one name more than allowed", QByteArray("a\0", 2), 200001, false, tooMany},
        {"as many names as allowed", QByteArray("a\0", 2), 200000, false, "200000 names"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<apple::IOSConnection> connection = openDevice();
        apple::AFCClient &afc = *connection->media();
        sim.setRawAFCAnswer("read_dir", c.unit, c.times);
        const int questions = sim.count("afc:10");
        EXPECT_EQ(resultOf([&] {
                      return QStringLiteral("%1 names")
                          .arg(c.detailed ? afc.list("/").size() : afc.names("/").size());
                  }),
                  c.outcome);
        EXPECT_EQ(sim.count("afc:10"), questions) << "no name was asked about";
        sim.setRawAFCAnswer("read_dir", {});
        EXPECT_TRUE(afc.list("/").isEmpty()) << "the conversation goes on";
        connection->close();
    }
}

// A file or device information answer is a few hundred bytes: one over 64 KiB is refused before
// its body is read.
TEST_F(HostileIPhone, InformationAnswersHoldAtMost64KiB)
{
    const QString unreadable = QStringLiteral(
        "The iPhone sent an answer that couldn't be read. Unplug it, plug it back in, and try again.");
    // The fields asked for, then NULs up to `size` bytes.
    const auto padded = [](const QByteArray &fields, qsizetype size) {
        return fields + QByteArray(size - fields.size(), '\0');
    };
    const QByteArray fileFields("st_size\0"
                                "5\0",
                                10);
    const QByteArray deviceFields("FSTotalBytes\0"
                                  "123\0",
                                  17);
    struct Case
    {
        const char *name;
        const char *op;
        QByteArray answer;
        qint64 times;
        QString outcome;
    };
    const Case cases[] = {
        {"file information of 64 KiB", "file_info", padded(fileFields, 65536), 1, "size 5"},
        {"file information a byte longer", "file_info", padded(fileFields, 65537), 1, unreadable},
        {"file information of 32 MiB of NULs", "file_info", QByteArray(1, '\0'), qint64(32) << 20,
         unreadable},
        {"device information of 64 KiB", "device_info", padded(deviceFields, 65536), 1, "123 bytes"},
        {"device information a byte longer", "device_info", padded(deviceFields, 65537), 1, "0 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<apple::IOSConnection> connection = openDevice();
        apple::AFCClient &afc = *connection->media();
        sim.setRawAFCAnswer(c.op, c.answer, c.times);
        const QString outcome = resultOf([&] {
            if (QByteArray(c.op) == "device_info")
                return QStringLiteral("%1 bytes").arg(afc.deviceInfo("FSTotalBytes"));
            const std::optional<apple::AFCClient::Entry> entry = afc.entry("/x");
            return entry ? QStringLiteral("size %1").arg(entry->size) : QStringLiteral("none");
        });
        sim.setRawAFCAnswer(c.op, {});
        EXPECT_EQ(outcome, c.outcome);
        connection->close();
    }
}
