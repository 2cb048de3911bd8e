/*
 * Checks how the store gets tile pictures from a backend, which ones it keeps, and which it
 * remembers as missing so as not to ask again. The backend serves a temporary folder, counts each
 * request and can fail or hand over chosen bytes. When it says that thumbnails are the phone's
 * own, the store has a helper process decode them. Tests about timing spawn a request, turn the
 * event loop until it reaches a known point, and only then clear, cancel or destroy something.
 */
#include "model/ThumbnailStore.h"

#include "DemoWrapper.h"
#include "TestLoop.h"
#include "ThumbnailGate.h"
#include "device/DemoBackend.h"
#include "device/DeviceError.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using device::RemoteItem;
using model::ThumbnailStore;
using testing_support::blockOn;

namespace {

// Counts the thumbnails asked of the demo backend; can fail them, or give them as a phone's own
// bytes.
class CountingBackend final : public model_test::DemoWrapper
{
public:
    using DemoWrapper::DemoWrapper;
    runtime::Task<std::optional<QByteArray>> thumbnail(RemoteItem item) override
    {
        // Counted before anything can fail, so a failed request shows in the count as well.
        ++calls;
        if (failing)
            throw device::DeviceError::disconnected();
        if (bytes)
            co_return *bytes;
        co_return co_await demo.thumbnail(std::move(item));
    }
    // False makes the store treat the bytes as coming from the phone and pass them to a helper.
    bool makesThumbnailsHere() const override { return !phonesOwn; }

    int calls = 0;
    bool failing = false;
    bool phonesOwn = false;
    std::optional<QByteArray> bytes; // given instead of the file's, when set
};

class ThumbnailStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        backend = std::make_shared<CountingBackend>(folder.path());
        QImage photo(1200, 900, QImage::Format_RGB32);
        photo.fill(QColor(200, 40, 40));
        photo.save(folder.filePath("photo.jpg"), "JPEG");
        photo.save(folder.filePath("scan.ppm"), "PPM");
        write("notes.txt", "text");
        // Named like a video but not decodable, so the backend is asked and has no picture to
        // give.
        write("clip.mp4", "not really a movie");
        QDir(folder.path()).mkpath("DCIM");
    }

    void write(const QString &name, const QByteArray &bytes)
    {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Lists the folder anew on each call, so files that a test adds later are found too. An
    // unknown name throws, which fails the test at once instead of letting it go on with an empty
    // item.
    RemoteItem item(const QString &name)
    {
        for (const RemoteItem &i :
             blockOn(backend->list(device::DemoBackend::storageID, device::rootFolderID)))
            if (i.name == name)
                return i;
        throw std::runtime_error("no item");
    }

    std::optional<QImage> fetch(const RemoteItem &i) { return blockOn(store.thumbnail(i, backend)); }

    QTemporaryDir folder;
    std::shared_ptr<CountingBackend> backend;
    ThumbnailStore store;
};

} // namespace

TEST_F(ThumbnailStoreTest, KeepsPicturesAtTileSizeAndAsksTheBackendOnce)
{
    const RemoteItem photo = item("photo.jpg");
    const std::optional<QImage> first = fetch(photo);
    ASSERT_TRUE(first);
    EXPECT_LE(std::max(first->width(), first->height()), ThumbnailStore::defaultSide);
    // The cache holds the picture as it was returned, so the second fetch below does not reach the
    // backend.
    EXPECT_EQ(store.cached(photo.id)->size(), first->size());
    EXPECT_TRUE(fetch(photo));
    EXPECT_EQ(backend->calls, 1);

    // A file whose type is an image without being a media kind is asked for too.
    const RemoteItem scan = item("scan.ppm");
    EXPECT_FALSE(scan.mediaKind);
    EXPECT_TRUE(fetch(scan));
    EXPECT_EQ(backend->calls, 2);
}

TEST_F(ThumbnailStoreTest, ItemsWithoutPicturesNeverReachThePhone)
{
    EXPECT_FALSE(fetch(item("notes.txt")));
    EXPECT_FALSE(fetch(item("DCIM")));
    // Text files and folders are turned down by the store itself, before any request.
    EXPECT_EQ(backend->calls, 0);
}

TEST_F(ThumbnailStoreTest, MissingPicturesAreRememberedUntilCleared)
{
    const RemoteItem clip = item("clip.mp4");
    EXPECT_FALSE(fetch(clip));
    EXPECT_TRUE(store.isMissing(clip.id));
    // Answered from the memory of missing pictures: the count stays at 1 until clear makes the
    // store forget.
    EXPECT_FALSE(fetch(clip));
    EXPECT_EQ(backend->calls, 1);
    store.clear();
    EXPECT_FALSE(store.isMissing(clip.id));
    EXPECT_FALSE(fetch(clip));
    EXPECT_EQ(backend->calls, 2);
}

TEST_F(ThumbnailStoreTest, AFailureIsNotRememberedAndALaterRequestAsksAgain)
{
    const RemoteItem photo = item("photo.jpg");
    backend->failing = true;
    EXPECT_FALSE(fetch(photo));
    // A lost connection says nothing about the picture. Were it remembered as missing, the tile
    // would stay empty after the phone came back.
    EXPECT_FALSE(store.isMissing(photo.id));
    EXPECT_FALSE(fetch(photo));
    EXPECT_EQ(backend->calls, 2);
    backend->failing = false;
    EXPECT_TRUE(fetch(photo));
    EXPECT_EQ(backend->calls, 3);
}

TEST_F(ThumbnailStoreTest, AHelperKilledFromOutsideOrNotStartedLeavesThePictureToBeAskedAgain)
{
    // The same phone's bytes each time: held by the helper until it is killed, or given by a
    // helper that cannot be started until it can.
    backend->phonesOwn = true;
    const QByteArray thumbnail = [] {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImage(120, 90, QImage::Format_RGB32).save(&buffer, "JPEG");
        return jpeg;
    }();
    testing_support::ThumbnailGate gate;
    QTemporaryDir place;
    // Nothing exists at this path until the second row's mend puts a link there, so the first
    // start of the helper has to fail.
    const QString later = place.filePath(QStringLiteral("tovarindo-thumbnailer"));
    const struct
    {
        const char *what;
        QString helper;
        QByteArray bytes;
        // fail runs while the first request is under way, mend before the second one.
        std::function<void()> fail, mend;
    } rows[] = {
        {"a helper killed from outside mid-picture", QStringLiteral(TOVARINDO_MISBEHAVING_HELPER),
         "wait:" + gate.path,
         [] {
             std::vector<pid_t> running;
             ASSERT_TRUE(testing_support::processUntil([&] {
                 // The helper has to be running before it can be killed, so this waits until
                 // exactly one process is there.
                 running = testing_support::standInProcesses();
                 return running.size() == 1;
             }));
             ::kill(running.front(), SIGKILL);
         },
         [] {}},
        {"no helper to start", later, "echo:" + thumbnail, [] {},
         [&] { ASSERT_TRUE(QFile::link(QStringLiteral(TOVARINDO_MISBEHAVING_HELPER), later)); }},
    };
    for (const auto &row : rows) {
        device::ThumbnailHelpers::Settings settings = testing_support::standInHelpers(1);
        settings.helper = row.helper;
        // A new store and new helpers for each row, so that nothing kept or remembered by the
        // previous row can answer. This store hides the fixture's own.
        ThumbnailStore store(ThumbnailStore::defaultSide, ThumbnailStore::defaultBudget,
                             std::make_shared<device::ThumbnailHelpers>(settings));
        const RemoteItem photo = item("photo.jpg");
        backend->bytes = row.bytes;
        // Starts the count again, so the 2 expected below covers this row alone: the failed
        // request and the repeated one.
        backend->calls = 0;
        // Spawned rather than blocked on, because fail has to act while the request is waiting.
        auto first = runtime::spawn(store.thumbnail(photo, backend));
        row.fail();
        ASSERT_TRUE(testing_support::processUntil([&] { return first.isDone(); })) << row.what;
        EXPECT_FALSE(first.result()) << row.what;
        // The helper's end says nothing about the picture, so the item must stay open to a new
        // request.
        EXPECT_FALSE(store.isMissing(photo.id)) << row.what;

        row.mend();
        backend->bytes = "echo:" + thumbnail;
        const std::optional<QImage> made = blockOn(store.thumbnail(photo, backend));
        ASSERT_TRUE(made) << row.what;
        EXPECT_EQ(made->size(), QSize(120, 90)) << row.what;
        EXPECT_EQ(backend->calls, 2) << row.what;
    }

    // A picture whose helper ends without answering is the picture's verdict: remembered.
    ThumbnailStore store(ThumbnailStore::defaultSide, ThumbnailStore::defaultBudget,
                         std::make_shared<device::ThumbnailHelpers>(testing_support::standInHelpers(1)));
    const RemoteItem photo = item("photo.jpg");
    backend->bytes = "exit:3";
    EXPECT_FALSE(blockOn(store.thumbnail(photo, backend)));
    EXPECT_TRUE(store.isMissing(photo.id));
}

TEST_F(ThumbnailStoreTest, ARequestWaitingWhileTheStoreIsEmptiedStoresNothing)
{
    const RemoteItem photo = item("photo.jpg");
    auto waiting = runtime::spawn(store.thumbnail(photo, backend));
    // Once the call is counted the phone has been asked, so the clear below falls between the
    // request and its answer.
    ASSERT_TRUE(testing_support::processUntil([&] { return backend->calls == 1; }));
    store.clear(); // the phone changed while the picture was on its way
    ASSERT_TRUE(testing_support::processUntil([&] { return waiting.isDone(); }));
    // The late answer is neither returned nor kept. Otherwise a picture of the previous phone
    // could appear under an id that the next phone uses for something else.
    EXPECT_FALSE(waiting.result());
    EXPECT_FALSE(store.cached(photo.id));
}

TEST_F(ThumbnailStoreTest, ARequestWaitingWhenTheStoreIsDestroyedEndsWithNothing)
{
    // As when the window and its model close while a tile's picture is on its way.
    auto gone = std::make_unique<ThumbnailStore>();
    auto waiting = runtime::spawn(gone->thumbnail(item("photo.jpg"), backend));
    ASSERT_TRUE(testing_support::processUntil([&] { return backend->calls == 1; }));
    // The request is still suspended inside the store's coroutine, which must finish without
    // touching the destroyed store.
    gone.reset();
    ASSERT_TRUE(testing_support::processUntil([&] { return waiting.isDone(); }));
    EXPECT_FALSE(waiting.result());
}

TEST_F(ThumbnailStoreTest, TheBudgetBoundsWhatIsKept)
{
    // A 1200 by 900 photo scaled to a side of 160 is 160 by 120, which at 4 bytes a pixel takes
    // 76800 bytes. Two take 153600 and fit into the budget of 153601, while a third would need
    // 230400.
    ThumbnailStore small(160, 160 * 120 * 4 * 2 + 1); // room for two pictures
    // Four files make four items with their own ids, so each request adds a picture instead of
    // finding the first one again.
    for (int i = 0; i < 4; ++i)
        QFile::copy(folder.filePath("photo.jpg"), folder.filePath(QStringLiteral("p%1.jpg").arg(i)));
    QList<quint32> ids;
    for (int i = 0; i < 4; ++i) {
        const RemoteItem photo = item(QStringLiteral("p%1.jpg").arg(i));
        ids.append(photo.id);
        EXPECT_TRUE(blockOn(small.thumbnail(photo, backend)));
    }
    int kept = 0;
    for (const quint32 id : ids)
        kept += small.cached(id) ? 1 : 0;
    EXPECT_EQ(kept, 2);
    // The picture just added must not be the one given up to make room.
    EXPECT_TRUE(small.cached(ids.last())) << "the newest stays";
}

TEST_F(ThumbnailStoreTest, APhonesOwnBytesAreDecodedByAHelperAndAPictureDroppedUnmadeIsAskedForAgain)
{
    const RemoteItem photo = item("photo.jpg");
    backend->phonesOwn = true;
    // Through the real helper.
    EXPECT_TRUE(fetch(photo));

    // With the one helper busy, a tile's request waits; cancelled (the tile scrolled away), it is
    // dropped and not remembered as missing, so the tile asks again when it shows.
    const auto helpers = std::make_shared<device::ThumbnailHelpers>(testing_support::standInHelpers(1));
    ThumbnailStore busy(ThumbnailStore::defaultSide, ThumbnailStore::defaultBudget, helpers);
    testing_support::ThumbnailGate gate;
    helpers->decode(gate.request(), {}, [](device::ThumbnailHelpers::Result) {});
    // The gate's request has left the queue and occupies the only helper, so whatever comes next
    // has to wait.
    ASSERT_TRUE(testing_support::processUntil([&] { return helpers->waiting() == 0; }));
    auto tile = runtime::spawn(busy.thumbnail(photo, backend));
    ASSERT_TRUE(testing_support::processUntil([&] { return helpers->waiting() == 1; }));
    tile.cancel();
    // Checked without turning the event loop in between: cancelling takes the request out of the
    // queue at once.
    EXPECT_EQ(helpers->waiting(), 0u);
    ASSERT_TRUE(testing_support::processUntil([&] { return tile.isDone(); }));
    EXPECT_FALSE(busy.isMissing(photo.id));

    // A store emptied drops what waits for the phone it showed.
    auto before = runtime::spawn(busy.thumbnail(photo, backend));
    ASSERT_TRUE(testing_support::processUntil([&] { return helpers->waiting() == 1; }));
    busy.clear();
    // Clearing empties the queue just as directly, and the request then ends without a picture.
    EXPECT_EQ(helpers->waiting(), 0u);
    ASSERT_TRUE(testing_support::processUntil([&] { return before.isDone(); }));
    EXPECT_FALSE(before.result());
    // One from the fetch through the real helper, one from the cancelled tile and one from the
    // request dropped by the clear.
    EXPECT_EQ(backend->calls, 3) << "each request asked the phone";
    // Lets go of the request that has kept the helper busy since the start of this part.
    gate.open();
}
