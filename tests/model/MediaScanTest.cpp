/*
 * Checks the walk over a phone's folders that gathers its photos and videos, and how the media
 * view shows them while the walk goes on. The tests fill a MemoryPhone with paths, attach it in
 * the media view and let the event loop run until mediaComplete(). Tests that need to act in the
 * middle hold the phone's folder listings and release them one step at a time, or act from the
 * model's signals. The test clock decides when a publication is due, so a test that expects one
 * during the walk has to move it.
 */
#include "BrowsingFixture.h"
#include "LogMark.h"
#include "device/DeviceError.h"
#include "transfer/PhoneChange.h"

#include <functional>

using namespace testing_support;
using device::DeviceError;
using device::MediaSource;
using device::StorageInfo;
using model::Location;
using transfer::PhoneChange;

namespace {

class MediaScanTest : public BrowsingFixture
{
protected:
    std::shared_ptr<MemoryPhone> phone = std::make_shared<MemoryPhone>();
    // Needs phone, which is declared above it and so is initialised first.
    quint32 internal = phone->addStorage(QStringLiteral("Internal"));

    // Opens the phone in the media view and records the folders the scan reads.
    void scan()
    {
        // Connected before the phone is attached, so that the first folder is recorded too. The
        // signal may also come when the folder is cleared at the end, hence the check for a
        // running scan.
        QObject::connect(model.get(), &model::AppModel::mediaScanFolderChanged, model.get(), [this] {
            if (model->isScanningMedia())
                scanned << model->mediaScanFolder();
        });
        attach(phone, Location::media());
        ASSERT_TRUE(processUntil([this] { return model->mediaComplete(); }));
    }

    // In the order of the walk, before any sorting or filtering for display, so it also shows
    // which folder was read first.
    QStringList mediaNames() const
    {
        QStringList names;
        for (const device::RemoteItem &item : model->media())
            names << item.name;
        return names;
    }

    QStringList scanned;
};

// DCIM and Pictures are read before Music, though Music was created first. A folder's own files
// come before those of its subfolders, and one storage is finished before the next begins.
TEST_F(MediaScanTest, TheWalkTakesPhotoFoldersFirstAndSkipsWhatIsNotMedia)
{
    for (const char *path : {"Music/m.mp3", "DCIM/Camera/c.jpg", "Android/data/d.jpg", "Android/media/w.jpg",
                             "Android/obb/media/o.jpg", "Pictures/p.png", "Alarms/a.mp4", "DCIM/media/x.jpg",
                             "DCIM/.thumbnails/t.jpg", "DCIM/.hidden.jpg", "notes.txt"})
        phone->file(internal, QString::fromLatin1(path));
    const quint32 card = phone->addStorage(QStringLiteral("Card"), true);
    phone->file(card, QStringLiteral("DCIM/card.jpg"));
    scan();

    // The empty string is the top folder of a storage, so its second appearance is the card.
    // "Android/media" and "DCIM/.thumbnails" are missing because they are not read at all, yet
    // folders named media elsewhere are.
    EXPECT_EQ(scanned, (QStringList{"", "DCIM", "DCIM › Camera", "DCIM › media", "Pictures", "Android",
                                    "Android › data", "Android › obb", "Android › obb › media", "Music",
                                    "Alarms", "", "DCIM"}));
    // Eight items: the .mp3 and .txt files were listed but are not media, and w.jpg and t.jpg lie
    // in the skipped folders.
    EXPECT_EQ(mediaNames(),
              (QStringList{".hidden.jpg", "c.jpg", "x.jpg", "p.png", "d.jpg", "o.jpg", "a.mp4", "card.jpg"}));
    EXPECT_FALSE(model->isScanningMedia());
    EXPECT_EQ(model->mediaScanFolder(), QString());
    // Hidden names stay out of the grid unless hidden files are shown.
    EXPECT_EQ(model->displayedItems().size(), 7);

    // An unknown name gives a default Location, whose values then fail the comparisons below.
    const auto folderOf = [this](const QString &name) {
        for (const device::RemoteItem &item : model->media())
            if (item.name == name)
                return model->mediaFolders().value(item.id);
        return Location();
    };
    EXPECT_EQ(folderOf(QStringLiteral("c.jpg")).path.size(), 2);
    EXPECT_EQ(folderOf(QStringLiteral("card.jpg")).storageID, card);
}

// Camera counts directly below DCIM, in any case, and passes to its subfolders. Screenshots wins
// over a Camera folder inside it, and Camera above DCIM does not count, so g.jpg is merely saved.
TEST_F(MediaScanTest, FolderRulesClassifyAndroidSources)
{
    const struct
    {
        const char *path;
        MediaSource source;
    } cases[] = {
        {"DCIM/Camera/a.jpg", MediaSource::camera},
        {"DCIM/Camera/2023/b.jpg", MediaSource::camera},
        {"dcim/CAMERA/c.jpg", MediaSource::camera},
        {"Pictures/Screenshots/d.png", MediaSource::screenshots},
        {"DCIM/Screenshots/e.png", MediaSource::screenshots},
        {"DCIM/Screenshots/Camera/f.png", MediaSource::screenshots},
        {"Camera/DCIM/g.jpg", MediaSource::saved},
        {"DCIM/h.jpg", MediaSource::saved},
        {"i.jpg", MediaSource::saved},
    };
    for (const auto &c : cases)
        phone->file(internal, QString::fromLatin1(c.path));
    scan();
    for (const auto &c : cases) {
        // The last part of the path, such as "b.jpg". The names are unique across the cases, so
        // each finds its own item.
        const QString name = QString::fromLatin1(c.path).section(QLatin1Char('/'), -1);
        const auto item = std::find_if(model->media().begin(), model->media().end(),
                                       [&](const device::RemoteItem &i) { return i.name == name; });
        ASSERT_NE(item, model->media().end()) << c.path;
        EXPECT_EQ(model->sources().value(item->id), c.source) << c.path;
    }
    EXPECT_FALSE(model->sourceProgress());
    EXPECT_EQ(model->sourceCounts().value(MediaSource::all), 9);
    EXPECT_EQ(model->sourceCounts().value(MediaSource::camera), 3);

    // Choosing a source narrows the grid to the three screenshots, but the counts still cover all
    // nine, so the other sources keep their numbers.
    model->setMediaSource(MediaSource::screenshots);
    EXPECT_EQ(model->displayedItems().size(), 3);
    EXPECT_EQ(model->sourceCounts().value(MediaSource::all), 9);
}

// With the listings held, the walk stops at each folder until release(). The second wait for a
// held listing means that the top folder has been dealt with and the walk is now asking for DCIM.
TEST_F(MediaScanTest, TheFirstFolderIsShownAtOnceWhileTheWalkGoesOn)
{
    phone->file(internal, QStringLiteral("root.jpg"));
    phone->file(internal, QStringLiteral("DCIM/later.jpg"));
    phone->holdLists = true;
    attach(phone, Location::media());
    EXPECT_TRUE(model->isScanningMedia());
    ASSERT_TRUE(processUntil([this] { return phone->heldLists() == 1; }));
    phone->release();
    ASSERT_TRUE(processUntil([this] { return phone->heldLists() == 1; }));
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("root.jpg")});
    EXPECT_EQ(model->mediaScanFolder(), QStringLiteral("DCIM"));

    // Later folders wait for the next publication, 0.6 s on.
    clock.advance(std::chrono::milliseconds(600));
    phone->release();
    ASSERT_TRUE(processUntil([this] { return model->mediaComplete(); }));
    EXPECT_EQ(displayedNames(), (QStringList{"root.jpg", "later.jpg"}));
}

// The changes arrive while the walk already holds the old listing of the top folder. If a
// publication simply used what the walk had read, gone.jpg and old.jpg would come back.
TEST_F(MediaScanTest, DeletesAndRenamesDuringTheWalkOutliveItsPublications)
{
    const quint32 gone = phone->file(internal, QStringLiteral("gone.jpg"));
    const quint32 old = phone->file(internal, QStringLiteral("old.jpg"));
    phone->file(internal, QStringLiteral("DCIM/d.jpg"));
    phone->file(internal, QStringLiteral("Pictures/p.jpg"));
    phone->holdLists = true;
    attach(phone, Location::media());
    ASSERT_TRUE(processUntil([this] { return phone->heldLists() == 1; }));
    phone->release(); // the top folder, published at once
    ASSERT_TRUE(processUntil([this] { return phone->heldLists() == 1; }));
    ASSERT_EQ(displayedNames(), (QStringList{"gone.jpg", "old.jpg"}));

    // The user renames a photo the walk has already read (its folder's listing is the walk's)...
    model->beginRename({old});
    model->setNameDraft(QStringLiteral("new.jpg"));
    model->commitRename();
    ASSERT_TRUE(processUntil([this] { return phone->renames.size() == 1; }));
    // ...and deletes another.
    model->handlePhoneChange(PhoneChange{PhoneChange::Kind::deleted, {gone}});
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("new.jpg")});
    phone->release(); // DCIM, for the walk; no publication yet
    ASSERT_TRUE(processUntil([this] { return phone->heldLists() == 1; }));

    // Both the next publication along the walk and the last keep the user's changes.
    clock.advance(std::chrono::milliseconds(700));
    ASSERT_EQ(phone->heldLists(), 1u);
    // Turned off before the release, so that the rest of the walk runs through without stopping
    // again.
    phone->holdLists = false;
    phone->release();
    ASSERT_TRUE(processUntil([this] { return model->mediaComplete(); }));
    EXPECT_EQ(mediaNames(), (QStringList{"new.jpg", "d.jpg", "p.jpg"}));
    EXPECT_FALSE(model->mediaFolders().contains(gone));

    // A later walk starts from the phone's own answer again.
    phone->file(internal, QStringLiteral("DCIM/e.jpg"));
    model->handlePhoneChange(PhoneChange{PhoneChange::Kind::outOfDate, {}});
    settle();
    EXPECT_EQ(mediaNames(), (QStringList{"gone.jpg", "new.jpg", "d.jpg", "e.jpg", "p.jpg"}));
}

// The listing of DCIM itself fails, so Camera below it is never found. The walk still goes on to
// Pictures and counts as complete.
TEST_F(MediaScanTest, AFolderThatFailsIsSkippedWithWhatIsBelowIt)
{
    phone->file(internal, QStringLiteral("DCIM/Camera/a.jpg"));
    phone->file(internal, QStringLiteral("Pictures/b.jpg"));
    phone->failList[phone->folder(internal, QStringLiteral("DCIM"))] =
        std::make_exception_ptr(DeviceError::failed(QStringLiteral("Nope.")));
    scan();
    EXPECT_EQ(mediaNames(), QStringList{QStringLiteral("b.jpg")});
}

// The link makes DCIM its own child. A walk that did not remember the folders it has visited would
// go round without end or list a.jpg more than once.
TEST_F(MediaScanTest, AFolderShownAgainBelowItselfIsWalkedOnce)
{
    const quint32 dcim = phone->folder(internal, QStringLiteral("DCIM"));
    phone->file(internal, QStringLiteral("DCIM/a.jpg"));
    phone->link(internal, dcim, dcim);
    scan();
    EXPECT_EQ(mediaNames(), QStringList{QStringLiteral("a.jpg")});
}

// Unlike a folder that fails, a disconnect does not let the walk go on. The test waits for the
// device to go instead of calling scan(), which expects a completed walk.
TEST_F(MediaScanTest, APhoneLostDuringTheWalkEndsTheScanAndThePhone)
{
    phone->file(internal, QStringLiteral("a.jpg"));
    phone->failList[phone->folder(internal, QStringLiteral("DCIM"))] =
        std::make_exception_ptr(DeviceError::disconnected());
    attach(phone, Location::media());
    ASSERT_TRUE(processUntil([this] { return !model->device(); }));
    EXPECT_FALSE(model->isScanningMedia());
    EXPECT_TRUE(model->choresDone());
}

TEST_F(MediaScanTest, AnEmptyPhoneEndsAtOnceAndLogs)
{
    auto empty = std::make_shared<MemoryPhone>();
    empty->addStorage(QStringLiteral("Internal"));
    model->setStorages({});
    LogMark mark;
    // scan() attaches whatever phone points to, so the fixture's phone is replaced here.
    phone = empty;
    scan();
    EXPECT_TRUE(model->media().isEmpty());
    EXPECT_TRUE(mark.lines().contains(QStringLiteral("Found 0 photos and videos in 0.0s")));
}

// Three kinds of change, three answers: a deletion edits the media in place, added files start a
// scan that shows its progress, and an out-of-date notice rescans without showing it.
TEST_F(MediaScanTest, PhoneChangesBringTheMediaUpToDate)
{
    phone->file(internal, QStringLiteral("DCIM/a.jpg"));
    phone->file(internal, QStringLiteral("DCIM/b.jpg"));
    scan();
    const quint32 a = model->media().first().id;
    model->setSelection({a});
    const int storagesCalls = phone->storagesCalls;

    model->handlePhoneChange(PhoneChange{PhoneChange::Kind::deleted, {a}});
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("b.jpg")});
    EXPECT_TRUE(model->selection().isEmpty());
    EXPECT_TRUE(model->mediaComplete()); // no new scan
    EXPECT_TRUE(model->listings().isEmpty());
    settle();
    // The deletion also has the storages read once more.
    EXPECT_EQ(phone->storagesCalls, storagesCalls + 1);

    phone->file(internal, QStringLiteral("DCIM/c.jpg"));
    model->handlePhoneChange(PhoneChange{PhoneChange::Kind::added, {}});
    EXPECT_TRUE(model->isScanningMedia());
    ASSERT_TRUE(processUntil([this] { return model->mediaComplete(); }));
    // a.jpg is back because the deletion was only reported to the model, and the new scan takes
    // the phone's word.
    EXPECT_EQ(mediaNames(), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));

    phone->file(internal, QStringLiteral("DCIM/d.jpg"));
    model->handlePhoneChange(PhoneChange{PhoneChange::Kind::outOfDate, {}});
    EXPECT_FALSE(model->isScanningMedia()); // a rescan is silent
    settle();
    EXPECT_EQ(mediaNames(), (QStringList{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
}

// A change of apps reads no folder again, while added files bring exactly one more listing of the
// open folder. At Location::root() there is no folder to list, so the count stays where it was.
TEST_F(MediaScanTest, PhoneChangesElsewhereRelistTheFolderButNotForApps)
{
    phone->file(internal, QStringLiteral("a.jpg"));
    attach(phone);
    waitForListing();
    const int calls = phone->listCalls;
    phone->storagesAnswer = QList<StorageInfo>{}; // an empty answer keeps the storages
    model->handlePhoneChange(PhoneChange{PhoneChange::Kind::apps, {}});
    settle();
    EXPECT_EQ(phone->listCalls, calls);
    EXPECT_EQ(model->storages().size(), 1);
    EXPECT_TRUE(model->listings().isEmpty());

    model->handlePhoneChange(PhoneChange{PhoneChange::Kind::added, {}});
    settle();
    EXPECT_EQ(phone->listCalls, calls + 1);

    model->navigate(Location::root());
    model->handlePhoneChange(PhoneChange{PhoneChange::Kind::added, {}});
    settle();
    EXPECT_EQ(phone->listCalls, calls + 1);
}

// What the media view shows, to hold a scan's publications against one made from the whole list.
struct Shown
{
    QList<quint32> ids;
    QStringList sections;
    // In step with sections: the ids at one index belong to the section key and title at the same
    // index.
    QList<QList<quint32>> sectionIDs;
    QHash<MediaSource, int> counts;
    qsizetype count = 0;
    qsizetype videos = 0;

    explicit Shown(const model::AppModel &model)
        : count(model.displayedCount()), videos(model.displayedVideoCount())
    {
        for (const device::RemoteItem &item : model.displayedItems())
            ids << item.id;
        for (const model::MediaSection &section : model.mediaSections()) {
            sections << section.id + QLatin1Char('/') + section.title;
            QList<quint32> inside;
            for (const device::RemoteItem &item : section.items)
                inside << item.id;
            sectionIDs << inside;
        }
        counts = model.sourceCounts();
    }
};

// Each case scans all the folders with one filter set partway, takes a snapshot of the view built
// up slice by slice, then has the model rebuild the view from the whole list and expects the same.
TEST_F(MediaScanTest, AScanPublishedInSlicesShowsWhatOnePublicationShows)
{
    // Folders of 1,500 photos over two years, many of one date (their order then is the walk's).
    const QDateTime start(QDate(2023, 1, 1), QTime(12, 0), Qt::UTC);
    const char *const folders[] = {"DCIM/Camera", "Pictures/Screenshots", "Download", "DCIM/Camera/2023"};
    int n = 0;
    for (const char *folder : folders)
        for (int i = 0; i < 1500; ++i, ++n)
            phone->file(internal,
                        QStringLiteral("%1/%2%3.%4")
                            .arg(QLatin1String(folder), n % 13 == 0 ? QStringLiteral(".") : QString())
                            .arg(n)
                            .arg(n % 5 == 0 ? "mp4" : "jpg"),
                        n % 4 == 0 ? start : start.addSecs(qint64(n * 7919 % 6000) * 10000));
    const struct
    {
        const char *name;
        std::function<void(model::AppModel &)> set;
    } cases[] = {
        {"everything", [](model::AppModel &) {}},
        {"hidden shown", [](model::AppModel &m) { m.setShowHidden(true); }},
        {"a search", [](model::AppModel &m) { m.setSearchText(QStringLiteral("1")); }},
        {"videos", [](model::AppModel &m) { m.setMediaFilter(model::MediaFilter::videos); }},
        {"screenshots", [](model::AppModel &m) { m.setMediaSource(MediaSource::screenshots); }},
    };
    bool attached = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model->setShowHidden(false);
        model->setSearchText(QString());
        model->setMediaFilter(model::MediaFilter::all);
        // Every folder of the walk is published, and no publication adds more than a slice; the
        // view's filter is set at the first publication.
        int publications = 0;
        qsizetype largest = 0;
        qsizetype before = 0;
        // The connections end with the case, on every way out of it: they use its locals.
        const QObject scope;
        QObject::connect(model.get(), &model::AppModel::mediaScanFolderChanged, &scope,
                         [this] { clock.advance(std::chrono::seconds(1)); });
        QObject::connect(model.get(), &model::AppModel::itemsChanged, &scope, [&, this] {
            if (!model->location().isMedia || !model->isScanningMedia())
                return;
            // The count goes up before the filter is set, so an itemsChanged caused by the setter
            // itself does not set it again.
            if (publications++ == 0)
                c.set(*model);
            largest = std::max(largest, model->media().size() - before);
            before = model->media().size();
        });
        if (!attached)
            attach(phone, Location::media());
        else
            model->handlePhoneChange(PhoneChange{PhoneChange::Kind::added, {}});
        attached = true;
        ASSERT_TRUE(processUntil([this] { return model->mediaComplete(); }));
        settle();
        QObject::disconnect(model.get(), nullptr, &scope, nullptr);
        // The filters touch what is displayed, not what was gathered, so all 6000 are here in each
        // case.
        EXPECT_EQ(model->media().size(), 6000);
        EXPECT_GE(publications, 6);
        EXPECT_LE(largest, 500);
        const Shown sliced(*model);
        // Two empty snapshots would match without proving anything.
        EXPECT_FALSE(sliced.ids.isEmpty());
        model->updateDisplayedItems();
        const Shown whole(*model);
        EXPECT_EQ(sliced.ids, whole.ids);
        EXPECT_EQ(sliced.sections, whole.sections);
        EXPECT_EQ(sliced.sectionIDs, whole.sectionIDs);
        EXPECT_EQ(sliced.counts, whole.counts);
        EXPECT_EQ(sliced.count, sliced.ids.size());
        EXPECT_EQ(sliced.count, whole.count);
        EXPECT_EQ(sliced.videos, whole.videos);
    }
}

TEST_F(MediaScanTest, DeletesAndRenamesBetweenSlicesOutliveThem)
{
    QList<quint32> ids;
    for (int i = 0; i < 3500; ++i)
        ids << phone->file(internal, QStringLiteral("DCIM/Camera/IMG_%1.jpg").arg(i),
                           QDateTime(QDate(2024, 1 + i % 12, 1 + i % 28), QTime(9, 0), Qt::UTC));
    // After the first slice, the user deletes a photo shown and one not yet shown, and renames one.
    bool acted = false;
    const QObject scope; // ends the connection with the test's locals, also when it fails early
    QObject::connect(model.get(), &model::AppModel::itemsChanged, &scope, [&, this] {
        if (acted || model->media().isEmpty() || !model->isScanningMedia())
            return;
        // Set before acting, because the deletion and the rename can raise itemsChanged again and
        // must not start a second round.
        acted = true;
        // Fewer than all the photos shows that the walk is between slices and not already at its
        // last one.
        ASSERT_LT(model->media().size(), 3500);
        model->handlePhoneChange(PhoneChange{PhoneChange::Kind::deleted, {ids[3], ids[3400]}});
        model->beginRename({ids[5]});
        model->setNameDraft(QStringLiteral("renamed.jpg"));
        model->commitRename();
    });
    scan();
    // Without this the test could end without the changes ever having been made in the middle of a
    // scan.
    ASSERT_TRUE(acted);
    settle();
    ASSERT_EQ(phone->renames.size(), 1);
    // 3500 less the two deleted. The phone still lists both, so the model has to hold back the
    // late one, ids[3400], when its slice comes.
    EXPECT_EQ(model->media().size(), 3498);
    QStringList names = mediaNames();
    EXPECT_TRUE(names.contains(QStringLiteral("renamed.jpg")));
    EXPECT_FALSE(names.contains(QStringLiteral("IMG_5.jpg")));
    EXPECT_FALSE(names.contains(QStringLiteral("IMG_3.jpg")));
    EXPECT_FALSE(names.contains(QStringLiteral("IMG_3400.jpg")));
    EXPECT_FALSE(model->mediaFolders().contains(ids[3400]));
    const Shown sliced(*model);
    EXPECT_EQ(sliced.ids.size(), 3498);
    model->updateDisplayedItems();
    const Shown whole(*model);
    EXPECT_EQ(sliced.ids, whole.ids);
    EXPECT_EQ(sliced.sectionIDs, whole.sectionIDs);
}

} // namespace
