// What a misbehaving iPhone sends never crashes, hangs or exhausts the app.
#include "IOSBackendFixture.h"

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
