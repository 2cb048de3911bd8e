/*
 * Checks how the model turns the folders of a phone's primary storage into sidebar places, and how
 * a location decides which sidebar item counts as selected. Each test fills an in-memory phone
 * first and then calls openPlaces, which attaches it and loads the places. Selecting a place walks
 * the folders asynchronously, so those tests settle before reading the location, while selecting a
 * storage, the phone or the media moves the model at once.
 */
#include "BrowsingFixture.h"

using namespace testing_support;
using device::StorageInfo;
using model::Location;
using model::SidebarItem;

namespace {

class QuickPlacesTest : public BrowsingFixture
{
protected:
    std::shared_ptr<MemoryPhone> phone = std::make_shared<MemoryPhone>();

    QStringList placeIDs() const
    {
        QStringList ids;
        for (const model::QuickPlace &place : model->quickPlaces())
            ids << place.id;
        return ids;
    }

    void openPlaces()
    {
        attach(phone);
        waitForListing();
        // Blocks until the places are loaded, so the tests can read quickPlaces straight after
        // this call.
        blockOn(model->loadQuickPlaces());
    }
};

TEST_F(QuickPlacesTest, PlacesAreOfferedByTheFoldersOfThePrimaryStorage)
{
    // The card is added first, so taking the first storage as the primary one would offer a place
    // for Documents and fail the test.
    const quint32 card = phone->addStorage(QStringLiteral("Card"), true);
    const quint32 internal = phone->addStorage(QStringLiteral("Internal"));
    phone->folder(card, QStringLiteral("Documents"));
    for (const char *name : {"dcim", "Download", "android"})
        phone->folder(internal, QString::fromLatin1(name));
    phone->file(internal, QStringLiteral("Music")); // a file of that name offers nothing
    openPlaces();
    // Names match in any case, and the first folder is enough: dcim alone offers both camera and
    // screenshots, although neither subfolder exists.
    EXPECT_EQ(placeIDs(), (QStringList{"camera", "screenshots", "download", "whatsapp"}));
}

TEST_F(QuickPlacesTest, OpeningAPlaceFindsItsFolderInAnyCaseAndTheSidebarFollows)
{
    const quint32 internal = phone->addStorage(QStringLiteral("Internal"));
    phone->folder(internal, QStringLiteral("DCIM/Pictures"));
    phone->folder(internal, QStringLiteral("pictures/SCREENSHOTS/Deeper"));
    openPlaces();

    // DCIM exists here without a Screenshots folder, so the walk has to reach the place through
    // pictures instead.
    model->select(SidebarItem::quickPlace(QStringLiteral("screenshots")));
    settle();
    ASSERT_EQ(model->location().path.size(), 2);
    EXPECT_EQ(model->location().path[0].name, QStringLiteral("pictures"));
    EXPECT_EQ(model->location().path[1].name, QStringLiteral("SCREENSHOTS"));
    EXPECT_EQ(model->sidebarSelection(), SidebarItem::quickPlace(QStringLiteral("screenshots")));

    // A folder below a place is not the place itself, so the selection goes away.
    model->navigate(folderAt(QStringLiteral("pictures/SCREENSHOTS/Deeper")));
    EXPECT_FALSE(model->sidebarSelection());
    model->navigate(folderAt(QStringLiteral("pictures")));
    EXPECT_EQ(model->sidebarSelection(), SidebarItem::quickPlace(QStringLiteral("pictures")));

    // Camera is offered because DCIM exists, but the walk finds no such folder in it. That gives a
    // notice and leaves the location where it was.
    model->select(SidebarItem::quickPlace(QStringLiteral("camera")));
    settle();
    EXPECT_EQ(model->notice(), QStringLiteral("This phone doesn't have a Camera folder."));
    EXPECT_EQ(model->location().path.last().name, QStringLiteral("pictures"));
}

TEST_F(QuickPlacesTest, AWalkThatEndsAfterTheUserWentElsewhereDoesNothing)
{
    const quint32 internal = phone->addStorage(QStringLiteral("Internal"));
    phone->folder(internal, QStringLiteral("DCIM/Camera"));
    phone->folder(internal, QStringLiteral("Android"));
    phone->folder(internal, QStringLiteral("Music"));
    openPlaces();
    const Location music = folderAt(QStringLiteral("Music"));

    // One walk would arrive, the other would find nothing; both end after the user left.
    phone->holdLists = true;
    model->select(SidebarItem::quickPlace(QStringLiteral("camera")));
    model->select(SidebarItem::quickPlace(QStringLiteral("whatsapp")));
    // Both walks must be stuck in a listing before the user leaves, otherwise one could end early
    // and the test would show nothing.
    ASSERT_TRUE(processUntil([this] { return phone->heldLists() == 2; }));
    phone->holdLists = false;
    // With holdLists off this listing goes through, while the two held earlier stay held until
    // they are released below.
    model->navigate(music);
    waitForListing();
    phone->release();
    phone->release();
    settle();

    EXPECT_EQ(model->location(), music);
    EXPECT_FALSE(model->notice());
}

TEST_F(QuickPlacesTest, TheSidebarSelectsStoragesThePhoneAndTheMedia)
{
    const quint32 internal = phone->addStorage(QStringLiteral("Internal"));
    const quint32 card = phone->addStorage(QStringLiteral("Card"), true);
    phone->folder(internal, QStringLiteral("Music"));
    phone->folder(card, QStringLiteral("Music"));
    openPlaces();

    model->select(SidebarItem::storageRoot(card));
    EXPECT_EQ(model->location(), (Location{card, QStringLiteral("Card"), {}, false}));
    EXPECT_EQ(model->sidebarSelection(), SidebarItem::storageRoot(card));
    waitForListing();
    model->open({shown(QStringLiteral("Music"))->id});
    EXPECT_FALSE(model->sidebarSelection()); // a card's folder is not the place
    model->select(SidebarItem::phone());
    EXPECT_EQ(model->location(), Location::root());
    EXPECT_EQ(model->sidebarSelection(), SidebarItem::phone());
    model->select(SidebarItem::media());
    EXPECT_EQ(model->sidebarSelection(), SidebarItem::media());
    // No storage has the id 999, so the model stays at the media.
    model->select(SidebarItem::storageRoot(999));
    EXPECT_EQ(model->location(), Location::media());

    model->setPhase(model::Phase::connecting());
    EXPECT_FALSE(model->sidebarSelection());
    settle();
}

} // namespace
