/*
 * Checks how the model moves between folders: its history, its cache of listings, its handling of
 * errors and late answers, and what it reports about the place shown. Each test builds a phone in
 * memory, attaches it and waits for the first listing before it navigates. Call counters on the
 * phone tell a cached view from a fresh listing, and held listings let a test choose the moment an
 * old answer arrives. Expected ids follow from the order in which the phone's entries were made.
 */
#include "BrowsingFixture.h"
#include "device/DeviceError.h"

using namespace testing_support;
using device::DeviceError;
using device::StorageInfo;
using model::Location;

namespace {

// The phone starts with one storage and no files, and each test adds its own before attaching it.
class NavigationTest : public BrowsingFixture
{
protected:
    std::shared_ptr<MemoryPhone> phone = std::make_shared<MemoryPhone>();
    // Must stay declared after the phone, since members are initialised in order and this one
    // calls it. The value is 0x10001, as for the first storage of any MemoryPhone.
    quint32 internal = phone->addStorage(QStringLiteral("Internal"));
};

// The way is root, A, A/B. Two steps back reach the root and one forward returns to A, which
// leaves A/B ahead and the root behind. Going to the root from there is a new step, even though
// the place was seen before: it drops A/B and puts A on the back stack, giving root, A.
TEST_F(NavigationTest, BackAndForwardRetraceTheWayAndANewPlaceEndsForward)
{
    phone->file(internal, QStringLiteral("A/B/photo.jpg"));
    attach(phone);
    waitForListing();
    const Location root = model->location();
    const Location a = folderAt(QStringLiteral("A"));
    const Location b = folderAt(QStringLiteral("A/B"));
    model->navigate(a);
    model->navigate(b);
    waitForListing();
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("photo.jpg")});

    model->goBack();
    EXPECT_EQ(model->location(), a);
    model->goBack();
    EXPECT_EQ(model->location(), root);
    // The back stack is empty here, so the call must leave both the place and the forward stack
    // alone. The step forward below relies on that.
    model->goBack(); // nothing left
    EXPECT_EQ(model->location(), root);
    model->goForward();
    EXPECT_EQ(model->location(), a);
    EXPECT_EQ(model->forwardStack(), QList<Location>{b});

    model->navigate(root);
    EXPECT_TRUE(model->forwardStack().isEmpty());
    EXPECT_EQ(model->backStack(), (QList<Location>{root, a}));
}

TEST_F(NavigationTest, NavigatingToThePlaceShownChangesNothing)
{
    phone->file(internal, QStringLiteral("a.jpg"));
    attach(phone);
    waitForListing();
    // 100 is the id of a.jpg, the first entry made on this phone.
    model->setSelection({100});
    model->setSearchText(QStringLiteral("a"));
    // Taken after the first listing has ended, so that only calls caused by the navigation below
    // would change the number.
    const int calls = phone->listCalls;
    const auto locations = countOf(&model::AppModel::locationChanged);

    // A real change of place could clear the selection and the search text, add to the history or
    // list the folder, so each of these is compared with its value before the call.
    model->navigate(model->location());

    EXPECT_EQ(*locations, 0);
    EXPECT_TRUE(model->backStack().isEmpty());
    EXPECT_EQ(model->selection(), QSet<quint32>{100});
    EXPECT_EQ(model->searchText(), QStringLiteral("a"));
    EXPECT_EQ(phone->listCalls, calls);
}

TEST_F(NavigationTest, ACachedFolderShowsAtOnceAndRefreshListsItAgain)
{
    phone->file(internal, QStringLiteral("A/one.jpg"));
    attach(phone);
    waitForListing();
    const Location root = model->location();
    model->navigate(folderAt(QStringLiteral("A")));
    waitForListing();
    const int calls = phone->listCalls;

    // There is no wait between going back and the checks, because a cached folder has to be shown
    // within the call itself.
    model->goBack();
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("A")});
    model->goForward();
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("one.jpg")});
    EXPECT_EQ(phone->listCalls, calls); // a hit lists nothing

    // The file is added behind the model's back, so only a new listing can bring it into view.
    phone->file(internal, QStringLiteral("A/two.jpg"));
    model->reload();
    EXPECT_TRUE(model->isLoading());
    // The reload empties the cache at once, before the phone has answered.
    EXPECT_TRUE(model->listings().isEmpty());
    waitForListing();
    EXPECT_EQ(displayedNames(), (QStringList{QStringLiteral("one.jpg"), QStringLiteral("two.jpg")}));
    settle();
    EXPECT_EQ(phone->storagesCalls, 2); // attach, then the refresh
    // The refresh stays in folder A, whose path has one entry, and does not fall back to the root.
    EXPECT_EQ(model->location().path.size(), 1);
    EXPECT_NE(model->location(), root);
}

// The first case is a raw library message that gets replaced by an explanation. The second is
// already readable and is shown as it is.
TEST_F(NavigationTest, AFolderThePhoneRefusesSaysWhy)
{
    const struct
    {
        DeviceError error;
        QString shown;
    } cases[] = {
        {DeviceError::failed(QStringLiteral("LIBMTP PANIC: could not get object handles")),
         QStringLiteral("Your phone didn't allow this folder to be opened. Some system folders, like "
                        ".MediaTrash, are protected.")},
        {DeviceError::failed(QStringLiteral("The folder is gone.")), QStringLiteral("The folder is gone.")},
    };
    const quint32 folder = phone->folder(internal, QStringLiteral(".MediaTrash"));
    attach(phone);
    waitForListing();
    for (const auto &c : cases) {
        // Set before the navigation, since the phone looks the error up while it runs the listing.
        phone->failList[folder] = std::make_exception_ptr(c.error);
        model->reload();
        model->navigate(folderAt(QStringLiteral(".MediaTrash")));
        waitForListing();
        EXPECT_EQ(model->loadError(), c.shown);
        EXPECT_TRUE(model->items().isEmpty());
        EXPECT_FALSE(model->listings().contains({internal, folder})); // failures are not cached
        // Back to the root, so that the next round really changes place. Navigating to the folder
        // already shown would do nothing, and the second error would never be met.
        model->goBack();
    }
}

// A lost connection is no fault of the folder, so the model lets go of the device and shows no
// load error.
TEST_F(NavigationTest, ADisconnectedListingDropsThePhone)
{
    const quint32 folder = phone->folder(internal, QStringLiteral("A"));
    attach(phone);
    waitForListing();
    phone->failList[folder] = std::make_exception_ptr(DeviceError::disconnected());
    model->navigate(folderAt(QStringLiteral("A")));
    ASSERT_TRUE(processUntil([this] { return !model->device(); }));
    EXPECT_FALSE(model->loadError());
    EXPECT_FALSE(model->isLoading());
}

// Two listings overlap here, and the one started first ends last. Its answer is still good for the
// cache, because the phone is the same, but it must not replace the view of B.
TEST_F(NavigationTest, LeavingBeforeTheListingReturnsCachesItButShowsNothingOfIt)
{
    phone->file(internal, QStringLiteral("A/one.jpg"));
    phone->file(internal, QStringLiteral("B/two.jpg"));
    attach(phone);
    waitForListing();
    const Location a = folderAt(QStringLiteral("A"));
    const Location b = folderAt(QStringLiteral("B"));
    phone->holdLists = true;
    model->navigate(a);
    ASSERT_TRUE(processUntil([this] { return phone->heldLists() == 1; }));
    // Lets the listing of B pass while that of A stays held.
    phone->holdLists = false;
    model->navigate(b);
    waitForListing();
    // Released only once B is on show, so the answer for A arrives when its folder is no longer
    // the current one.
    phone->release();
    settle();

    EXPECT_EQ(model->location(), b);
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("two.jpg")});
    EXPECT_FALSE(model->loadError());
    EXPECT_TRUE(model->listings().contains({internal, a.folderID()}));
}

// Place and ids alone cannot tell the two phones apart, as both have storage 0x10001, folder 100
// and file 101. Only the file names, old.jpg and new.jpg, show whose listing was used.
TEST_F(NavigationTest, AListingOfAPhoneNoLongerOpenReachesNeitherCacheNorView)
{
    // However the old phone's listing ends, the phone that took its place at an equal location
    // keeps its own view.
    const std::exception_ptr endings[] = {
        nullptr,
        std::make_exception_ptr(DeviceError::disconnected()),
        std::make_exception_ptr(DeviceError::failed(QStringLiteral("Gone wrong."))),
    };
    for (const std::exception_ptr &ending : endings) {
        SCOPED_TRACE(ending ? "failed" : "answered");
        // A new phone in each round starts without held listings or errors. The id in internal
        // stays valid, because the first storage gets the same one on every phone.
        phone = std::make_shared<MemoryPhone>();
        phone->addStorage(QStringLiteral("Internal"));
        phone->file(internal, QStringLiteral("A/old.jpg"));
        attach(phone);
        waitForListing();
        const Location a = folderAt(QStringLiteral("A"));
        // The error is met only after release(), so the old listing fails when the twin is already
        // attached.
        if (ending)
            phone->failList[a.folderID()] = ending;
        phone->holdLists = true;
        model->navigate(a);
        ASSERT_TRUE(processUntil([this] { return phone->heldLists() == 1; }));

        // Another phone whose storage and folder ids are the same takes its place.
        auto twin = std::make_shared<MemoryPhone>();
        twin->addStorage(QStringLiteral("Internal"));
        twin->file(internal, QStringLiteral("A/new.jpg"));
        model->handleDisconnect();
        attach(twin, a);
        waitForListing();
        // The twin's listing is already shown at this point, so anything the old answer changed
        // would be visible below.
        phone->release();
        settle();

        // In the round that ends in a disconnection, this shows that the old phone's error did not
        // drop the twin.
        EXPECT_EQ(model->device(), twin);
        EXPECT_FALSE(model->loadError());
        EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("new.jpg")});
        // Both phones share this cache key, so its presence proves nothing and the name has to be
        // checked.
        EXPECT_EQ(model->listings().value({internal, a.folderID()}).first().name, QStringLiteral("new.jpg"));
        model->handleDisconnect();
        settle();
    }
}

// Walks from a nested folder up to the top and then to the media view, comparing parent, title and
// access at each place. The second storage is copy-only, so that access can be seen to change with
// the storage.
TEST_F(NavigationTest, ParentsTitlesAndAccessFollowTheLocation)
{
    const quint32 card = phone->addStorage(QStringLiteral("Card"), true, StorageInfo::Role::drive,
                                           StorageInfo::Access::copyOnly);
    phone->folder(internal, QStringLiteral("DCIM/Camera"));
    attach(phone);
    waitForListing();
    const Location root = rootOf(model->storages().first());
    const Location dcim = folderAt(QStringLiteral("DCIM"));
    const Location camera = folderAt(QStringLiteral("DCIM/Camera"));

    // With more than one storage, the root of a storage has the list of storages above it.
    EXPECT_EQ(*model->parentLocation(), Location::root()); // two storages
    model->navigate(camera);
    EXPECT_EQ(*model->parentLocation(), dcim);
    EXPECT_EQ(model->title(), QStringLiteral("Camera"));
    EXPECT_TRUE(model->canModify());
    model->navigate(dcim);
    EXPECT_EQ(*model->parentLocation(), root);

    // An empty path means the root of the storage, so the title is the storage's own name.
    model->navigate(Location{card, QStringLiteral("Card"), {}, false});
    EXPECT_EQ(model->title(), QStringLiteral("Card"));
    EXPECT_EQ(model->currentAccess(), StorageInfo::Access::copyOnly);
    EXPECT_FALSE(model->canModify());

    model->navigate(Location::root());
    EXPECT_EQ(model->title(), QStringLiteral("Memory Phone"));
    EXPECT_EQ(model->currentAccess(), StorageInfo::Access::copyOnly);
    EXPECT_FALSE(model->parentLocation());

    model->navigate(Location::media());
    EXPECT_EQ(model->title(), QStringLiteral("Photos & Videos"));
    EXPECT_EQ(model->currentAccess(), StorageInfo::Access::full); // Android
    // Full access is not enough to allow changes: the media view reports it and still refuses
    // them.
    EXPECT_FALSE(model->canModify());
    EXPECT_FALSE(model->parentLocation());

    // While connecting, the title no longer follows the location or the phone's name.
    model->setPhase(model::Phase::connecting());
    EXPECT_EQ(model->title(), QStringLiteral("Tovarindo"));
    settle();
}

// A list with a single storage would offer no choice, so its root has no parent. The second half
// hands storages straight to the model, without asking the phone.
TEST_F(NavigationTest, TheRootOfTheOnlyStorageHasNoParentAndStoragesSortByRole)
{
    attach(phone);
    waitForListing();
    EXPECT_FALSE(model->parentLocation());

    StorageInfo card{
        7, QStringLiteral("Card A"), 0, 0, true, StorageInfo::Role::drive, StorageInfo::Access::full};
    StorageInfo cardB = card;
    cardB.id = 8;
    StorageInfo inner = card;
    inner.id = 9;
    inner.isRemovable = false;
    StorageInfo app = card;
    app.id = 100;
    app.role = StorageInfo::Role::app;
    // The built-in storage wins although the card comes first in the list.
    model->setStorages({card, inner});
    EXPECT_EQ(model->primaryStorage()->id, 9u);
    // All three are removable now, so the first one, 7, is primary. The app storage differs by its
    // role alone, which keeps it out of the two main ones.
    model->setStorages({card, cardB, app});
    EXPECT_EQ(model->primaryStorage()->id, 7u);
    EXPECT_EQ(model->mainStorages().size(), 2);
    EXPECT_EQ(model->appStorages(), QList<StorageInfo>{app});
    model->setStorages({});
    EXPECT_FALSE(model->primaryStorage());
}

// The first storage has full access, so the copy-and-delete result can only come from the camera
// roll.
TEST_F(NavigationTest, MediaAccessOfAnAppleDeviceIsItsCameraRolls)
{
    auto iPhone = std::make_shared<MemoryPhone>(device::DeviceKind::apple);
    iPhone->addStorage(QStringLiteral("Storage"));
    iPhone->addStorage(QStringLiteral("Camera Roll"), false, StorageInfo::Role::cameraRoll,
                       StorageInfo::Access::copyAndDelete);
    // Opens directly at the media view, so no folder has to be visited first.
    attach(iPhone, Location::media());
    EXPECT_EQ(model->currentAccess(), StorageInfo::Access::copyAndDelete);
    settle();
}

} // namespace
