/*
 * Checks the small value types of the model on their own, without a phone or an event loop: how
 * they compare and hash, how stored names are read back, and how media items map to their folders.
 * The model relies on these comparisons to tell one location, sidebar item or phase from another.
 */
#include "model/Location.h"
#include "model/MediaFilter.h"
#include "model/MediaFolders.h"
#include "model/Phase.h"
#include "model/QuickPlace.h"
#include "model/SidebarItem.h"
#include "model/ViewMode.h"

#include <gtest/gtest.h>

using namespace model;

TEST(ValueTypes, LocationsDifferByEveryField)
{
    EXPECT_NE(Location::root(), Location::media());
    const Location storageRoot{1u, "Internal", {}, false};
    EXPECT_NE(storageRoot, Location::root());
    const Location folder{1u, "Internal", {{7, "DCIM"}}, false};
    const Location renamed{1u, "Internal", {{7, "Photos"}}, false};
    // The folder id is 7 in both, so the name alone makes them differ, in the comparison and in
    // the hash.
    EXPECT_NE(folder, renamed);
    EXPECT_NE(qHash(folder), qHash(renamed));
    EXPECT_EQ(folder.folderID(), 7u);
    // An empty path has no folder to name, so the storage root gives this fixed id instead.
    EXPECT_EQ(storageRoot.folderID(), 0xFFFFFFFFu);
}

TEST(ValueTypes, RawValuesMatchExactly)
{
    EXPECT_EQ(mediaFilterFromRawValue("Photos"), MediaFilter::photos);
    // Case counts: a name in the wrong case gives no value rather than a near match or a default.
    EXPECT_EQ(mediaFilterFromRawValue("photos"), std::nullopt);
    EXPECT_EQ(viewModeFromRawValue("icons"), ViewMode::icons);
    EXPECT_EQ(viewModeFromRawValue("Icons"), std::nullopt);
}

TEST(ValueTypes, SidebarItemsAndPhases)
{
    EXPECT_NE(SidebarItem::phone(), SidebarItem::media());
    EXPECT_EQ(SidebarItem::storageRoot(1), SidebarItem::storageRoot(1));
    EXPECT_NE(SidebarItem::storageRoot(1), SidebarItem::storageRoot(2));
    // The order of the names is part of the value, so the same two programs in another order make
    // a different phase.
    EXPECT_NE(Phase::busy("Pixel", {"Files", "gMTP"}), Phase::busy("Pixel", {"gMTP", "Files"}));
    EXPECT_EQ(Phase::locked("iPhone"), Phase::locked("iPhone"));
}

TEST(ValueTypes, QuickPlacesInTheirOrder)
{
    const auto &all = QuickPlace::all();
    ASSERT_EQ(all.size(), 8);
    EXPECT_EQ(all[3].id, "movies");
    EXPECT_EQ(all[3].title, "Videos");
    // A list of paths, each a list of folder names: here a single path of one folder.
    EXPECT_EQ(all[3].paths, QList<QStringList>{{"Movies"}});
    EXPECT_EQ(all[4].paths, QList<QStringList>{{"Download"}});
    EXPECT_EQ(all[7].paths.size(), 2);
}

TEST(ValueTypes, MediaFoldersGiveEachItemItsOwnFolder)
{
    const Location camera{1, "Internal", {{10, "DCIM"}, {11, "Camera"}}, false};
    const Location shots{1, "Internal", {{20, "Pictures"}, {21, "Screenshots"}}, false};
    // Shares the folder id 10 and the name DCIM with the camera's path, so only the storage keeps
    // the two apart.
    const Location card{2, "SD card", {{10, "DCIM"}}, false};
    MediaFolders folders;
    // Folder by folder, and a folder met again after another.
    const std::pair<quint32, Location> filed[] = {{1, camera}, {2, camera}, {3, shots},
                                                  {4, camera}, {5, card},   {6, shots}};
    for (const auto &[item, folder] : filed)
        folders.insert(item, folder);
    EXPECT_EQ(folders.size(), 6);
    for (const auto &[item, folder] : filed) {
        // Stops the test here if the item is unknown, since the next line dereferences the
        // pointer.
        ASSERT_NE(folders.find(item), nullptr) << item;
        EXPECT_EQ(*folders.find(item), folder) << item;
    }
    folders.remove(3);
    EXPECT_FALSE(folders.contains(3));
    EXPECT_EQ(folders.find(3), nullptr);
    EXPECT_EQ(folders.value(3), Location{});
    // Item 6 was filed under the same folder as the removed item 3 and must keep it.
    EXPECT_EQ(folders.value(6), shots);
    folders.clear();
    EXPECT_EQ(folders.size(), 0);
    EXPECT_FALSE(folders.contains(1));
}
