// What a misbehaving iPhone sends never crashes, hangs or exhausts the app.
#include "BinaryPlist.h"
#include "IOSBackendFixture.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <functional>
#include <gtest/gtest.h>

using device::RemoteItem;
using namespace apple_testing;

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
