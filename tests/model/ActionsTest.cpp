/*
 * Drives the browsing model through a user's actions on items: naming, creating folders, renaming,
 * deleting, copying both ways and dragging out. Phones are either backed by the phoneDir folder,
 * so results can be checked on disk, or a MemoryPhone, which records requests and can hold back
 * listings. Many actions have two steps: one opens a prompt or panel, and a commit, confirmation
 * or answer then starts the work. That work finishes later in the event loop, so prompts are
 * checked at once and results after settle().
 */
#include "BrowsingFixture.h"
#include "SlowPhone.h"
#include "device/AppSettings.h"
#include "model/DragExport.h"
#include "transfer/ConflictPolicy.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>

using namespace testing_support;
using device::StorageInfo;
using model::PanelRequest;

namespace {

class ActionsTest : public BrowsingFixture
{
protected:
    // Files go into phoneDir before this call, so that they are in the listing by the time it
    // returns; shown() is dereferenced straight afterwards in many tests.
    void openDemo()
    {
        attach(demo());
        waitForListing();
    }
};

TEST_F(ActionsTest, NamesAreTrimmedAndCheckedAgainstTheFolderButNotInTheMediaView)
{
    write(onPhone(QStringLiteral("IMG_1.JPG")));
    write(onPhone(QStringLiteral("IMG_2.JPG")));
    write(onPhone(QStringLiteral("Other.txt")));
    openDemo();
    // A copy, because it is still used after the model has moved on to the media view.
    const device::RemoteItem image = *shown(QStringLiteral("IMG_1.JPG"));
    struct Case
    {
        QString draft;
        // The item being renamed, or nothing when the name is for a new item.
        std::optional<device::RemoteItem> renaming;
        // Empty means refused. Together with an empty notice it means refused without a word, as
        // for blank names, "." and "..".
        std::optional<QString> accepted;
        std::optional<QString> notice;
    };
    const auto check = [this](const Case &c) {
        // Clears what the previous row left, since a row that expects no notice would otherwise
        // see the old one.
        model->setNotice(std::nullopt);
        EXPECT_EQ(model->validatedName(c.draft, c.renaming), c.accepted) << c.draft.toStdString();
        EXPECT_EQ(model->notice(), c.notice) << c.draft.toStdString();
    };
    // Siblings are compared without regard to case, so “other.TXT” clashes with Other.txt. The
    // item being renamed is left out of the comparison, which is why IMG_1.JPG may become
    // img_1.jpg or keep its name.
    const Case inAFolder[] = {
        {QStringLiteral("  New  \n"), std::nullopt, QStringLiteral("New"), std::nullopt},
        {QString(), std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral("   "), std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral("."), std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral(" .. "), image, std::nullopt, std::nullopt},
        {QStringLiteral("a/b"), std::nullopt, std::nullopt, QStringLiteral("Names can't contain “/”.")},
        {QStringLiteral(" a/b "), image, std::nullopt, QStringLiteral("Names can't contain “/”.")},
        {QStringLiteral("other.TXT"), std::nullopt, std::nullopt,
         QStringLiteral("There's already an item named “other.TXT” here.")},
        {QStringLiteral("IMG_1.JPG"), image, QStringLiteral("IMG_1.JPG"), std::nullopt},
        {QStringLiteral("img_1.jpg"), image, QStringLiteral("img_1.jpg"), std::nullopt},
        {QStringLiteral("OTHER.txt"), image, std::nullopt,
         QStringLiteral("There's already an item named “OTHER.txt” here.")},
    };
    for (const Case &c : inAFolder)
        check(c);

    // The media view compares no siblings, even with the item's folder listed and cached.
    model->show(model::Location::media());
    ASSERT_TRUE(processUntil([this] { return model->mediaComplete(); }));
    // Other.txt is accepted here although it would clash in the folder. The rules about “/”, "."
    // and ".." still apply.
    const Case inTheMediaView[] = {
        {QStringLiteral("Other.txt"), image, QStringLiteral("Other.txt"), std::nullopt},
        {QStringLiteral(" img_2.jpg "), image, QStringLiteral("img_2.jpg"), std::nullopt},
        {QStringLiteral("IMG_2.JPG"), std::nullopt, QStringLiteral("IMG_2.JPG"), std::nullopt},
        {QStringLiteral("a/b"), image, std::nullopt, QStringLiteral("Names can't contain “/”.")},
        {QStringLiteral(".."), image, std::nullopt, std::nullopt},
    };
    for (const Case &c : inTheMediaView)
        check(c);
}

TEST_F(ActionsTest, ANewFolderIsProposedUniqueMadeTrimmedAndSelected)
{
    QDir(phoneDir.path()).mkpath(QStringLiteral("new folder"));
    QDir(phoneDir.path()).mkpath(QStringLiteral("New Folder (1)"));
    openDemo();
    model->beginNewFolder();
    EXPECT_TRUE(model->isCreatingFolder());
    // The proposal ignores case as well: “New folder” is taken by “new folder” and “New folder
    // (1)” by “New Folder (1)”, so the first free number is 2.
    EXPECT_EQ(model->nameDraft(), QStringLiteral("New folder (2)"));

    model->setNameDraft(QStringLiteral("  Holiday  "));
    model->commitNewFolder();
    EXPECT_FALSE(model->isCreatingFolder());
    settle();
    EXPECT_TRUE(QFileInfo(onPhone(QStringLiteral("Holiday"))).isDir());
    ASSERT_TRUE(shown(QStringLiteral("Holiday")));
    EXPECT_EQ(model->selection(), QSet<quint32>{shown(QStringLiteral("Holiday"))->id});

    model->beginNewFolder();
    model->setNameDraft(QStringLiteral("  "));
    // A blank name closes the prompt without making anything. The count below stays at three: the
    // two folders made at the start, and Holiday.
    model->commitNewFolder();
    EXPECT_FALSE(model->isCreatingFolder());
    settle();
    EXPECT_EQ(QDir(phoneDir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 3);
}

TEST_F(ActionsTest, TheAlertsCloseAtOnceEvenWhileTheFolderIsListed)
{
    auto phone = std::make_shared<MemoryPhone>();
    const quint32 storage = phone->addStorage(QStringLiteral("Internal"));
    phone->folder(storage, QStringLiteral("Old"));
    attach(phone);
    waitForListing();
    model->beginRename({shown(QStringLiteral("Old"))->id});
    model->setNameDraft(QStringLiteral("Renamed"));
    // From here on a listing waits inside the phone. The rename was begun first, while the folder
    // was still fully listed.
    phone->holdLists = true;
    model->reload();
    ASSERT_TRUE(processUntil([&] { return phone->heldLists() == 1; }));

    // The reload is still stuck at this point, so the prompt can only close if the commit queues
    // its work instead of waiting for the listing.
    model->commitRename();
    EXPECT_FALSE(model->renameTarget());
    model->beginNewFolder();
    ASSERT_TRUE(model->isCreatingFolder());
    model->setNameDraft(QStringLiteral("Fresh"));
    model->commitNewFolder();
    EXPECT_FALSE(model->isCreatingFolder());

    // Lets later listings pass, but those already held still need release(). The loop below
    // repeats that on each check, until the queued rename and new folder are done.
    phone->holdLists = false;
    ASSERT_TRUE(processUntil([&] {
        while (phone->heldLists() > 0)
            phone->release();
        return model->choresDone();
    }));
    // Exactly one request, although it was committed in the middle of a reload.
    EXPECT_EQ(phone->renames, QStringList{QStringLiteral("Old -> Renamed")});
    EXPECT_EQ(displayedNames(), (QStringList{QStringLiteral("Fresh"), QStringLiteral("Renamed")}));
    EXPECT_FALSE(model->notice());
}

TEST_F(ActionsTest, RenamesChangeCaseRefuseClashesAndKeepTheSelection)
{
    write(onPhone(QStringLiteral("IMG_1.JPG")), "one");
    write(onPhone(QStringLiteral("b.txt")));
    openDemo();
    const device::RemoteItem image = *shown(QStringLiteral("IMG_1.JPG"));

    model->beginRename({image.id, shown(QStringLiteral("b.txt"))->id}); // two items: nothing
    EXPECT_FALSE(model->renameTarget());
    model->beginRename({image.id});
    EXPECT_EQ(model->nameDraft(), QStringLiteral("IMG_1.JPG"));
    model->setNameDraft(QStringLiteral("img_1.jpg"));
    model->commitRename();
    EXPECT_FALSE(model->renameTarget());
    settle();
    EXPECT_TRUE(QFileInfo::exists(onPhone(QStringLiteral("img_1.jpg"))));
    ASSERT_TRUE(shown(QStringLiteral("img_1.jpg")));
    // The id is looked up under the new name instead of reusing image.id, so the test does not
    // depend on ids surviving a rename on this phone.
    EXPECT_EQ(model->selection(), QSet<quint32>{shown(QStringLiteral("img_1.jpg"))->id});

    model->beginRename({shown(QStringLiteral("img_1.jpg"))->id});
    // Differs from b.txt only by case, which counts as a clash with another item, unlike the
    // change of case above.
    model->setNameDraft(QStringLiteral("B.TXT"));
    model->commitRename();
    settle();
    EXPECT_EQ(model->notice(), QStringLiteral("There's already an item named “B.TXT” here."));
    EXPECT_TRUE(QFileInfo::exists(onPhone(QStringLiteral("img_1.jpg"))));
}

TEST_F(ActionsTest, AMediaRenameAsksThePhoneAloneAndKeepsTheItemSelected)
{
    auto phone = std::make_shared<MemoryPhone>();
    const quint32 storage = phone->addStorage(QStringLiteral("Internal"));
    const quint32 first = phone->file(storage, QStringLiteral("DCIM/IMG_1.jpg"));
    const quint32 second = phone->file(storage, QStringLiteral("DCIM/IMG_2.jpg"));
    attach(phone, model::Location::media());
    ASSERT_TRUE(processUntil([this] { return model->mediaComplete(); }));
    // Taken once the media view is complete, so listings made while loading are not blamed on the
    // renames.
    const int lists = phone->listCalls;
    const struct
    {
        quint32 id;
        QString typed;
        QString asked;
    } cases[] = {
        // A sibling's name is the phone's to refuse: the model compares none here.
        {first, QStringLiteral("img_2.JPG"), QStringLiteral("IMG_1.jpg -> img_2.JPG")},
        {second, QStringLiteral(" Beach.jpg "), QStringLiteral("IMG_2.jpg -> Beach.jpg")},
    };
    // Grows with each pass, because phone->renames keeps the whole history and not just the latest
    // request.
    QStringList asked;
    for (const auto &c : cases) {
        model->beginRename({c.id});
        ASSERT_TRUE(model->renameTarget());
        model->setNameDraft(c.typed);
        model->commitRename();
        EXPECT_FALSE(model->renameTarget());
        settle();
        EXPECT_FALSE(model->notice());
        asked << c.asked;
        EXPECT_EQ(phone->renames, asked);
        // This phone keeps an item's id through a rename, so the original id must still be the
        // selected one.
        EXPECT_EQ(model->selection(), QSet<quint32>{c.id});
    }
    EXPECT_EQ(phone->listCalls, lists) << "a folder was listed";
    QStringList names = displayedNames();
    // Sorted because the order of the media view is not the point here; upper case sorts first,
    // which puts Beach.jpg ahead of img_2.JPG.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Beach.jpg"), QStringLiteral("img_2.JPG")}));
}

TEST_F(ActionsTest, DeletesAskFirstAndOnlyWhereTheStorageAllows)
{
    auto phone = std::make_shared<MemoryPhone>();
    // The copyOnly access is what matters: requestDelete must not even open the question on such a
    // storage.
    phone->addStorage(QStringLiteral("Card"), true, StorageInfo::Role::drive, StorageInfo::Access::copyOnly);
    phone->file(phone->storageList().first().id, QStringLiteral("a.jpg"));
    attach(phone);
    waitForListing();
    model->requestDelete({shown(QStringLiteral("a.jpg"))->id});
    EXPECT_TRUE(model->pendingDelete().isEmpty());
    settle();
    model->handleDisconnect();

    write(onPhone(QStringLiteral("gone.txt")));
    write(onPhone(QStringLiteral("Folder/inner.txt")));
    write(onPhone(QStringLiteral("kept.txt")));
    openDemo();
    // No item has the id 12345. Unknown ids are dropped, so three ids leave two items to confirm.
    model->requestDelete({shown(QStringLiteral("gone.txt"))->id, shown(QStringLiteral("Folder"))->id, 12345});
    ASSERT_EQ(model->pendingDelete().size(), 2);
    // Nothing is deleted before this call. Folder goes together with the file inside it.
    model->confirmDelete();
    EXPECT_TRUE(model->pendingDelete().isEmpty());
    settle();
    EXPECT_EQ(QDir(phoneDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("kept.txt")});
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("kept.txt")});
}

TEST_F(ActionsTest, CopiesToTheComputerWithOrWithoutAPanel)
{
    write(onPhone(QStringLiteral("a.txt")), "alpha");
    openDemo();
    const quint32 id = shown(QStringLiteral("a.txt"))->id;

    model->copyToComputer({id}, computerDir.path());
    settle();
    EXPECT_EQ(readFile(onComputer(QStringLiteral("a.txt"))), QByteArray("alpha"));
    // A destination passed in by the caller is not remembered; only one chosen in the panel is.
    EXPECT_FALSE(device::AppSettings().contains(QStringLiteral("LastDestination")));

    // Without a destination the model asks through a panel, and the copy starts only when chosen()
    // is called with the answer.
    model->copyToComputer({id}, std::nullopt);
    ASSERT_EQ(panels->shown.size(), 1u);
    const PanelRequest &request = panels->shown.back().request;
    EXPECT_EQ(request.kind, PanelRequest::Kind::destinationFolder);
    EXPECT_EQ(request.prompt, QStringLiteral("Copy Here"));
    EXPECT_EQ(request.message, QStringLiteral("Choose where on your computer to copy 1 item."));
    QDir(computerDir.path()).mkpath(QStringLiteral("Chosen"));
    panels->shown.back().chosen({onComputer(QStringLiteral("Chosen"))});
    settle();
    EXPECT_EQ(readFile(onComputer(QStringLiteral("Chosen/a.txt"))), QByteArray("alpha"));
    EXPECT_EQ(model->lastDestination(), onComputer(QStringLiteral("Chosen")));

    // A panel answered once another phone is open copies nothing.
    model->copyToComputer({id}, std::nullopt);
    // The folder chosen last time is where the new panel opens.
    EXPECT_EQ(panels->shown.back().request.startFolder, onComputer(QStringLiteral("Chosen")));
    model->handleDisconnect();
    auto other = std::make_shared<MemoryPhone>();
    other->addStorage(QStringLiteral("Internal"));
    attach(other);
    waitForListing();
    // The answer belongs to a request made for the phone that has gone. Its id must not be looked
    // up on the new phone, so no job may start.
    panels->shown.back().chosen({onComputer(QStringLiteral("Later"))});
    settle();
    EXPECT_FALSE(model->transfers().job());
    EXPECT_FALSE(QFileInfo::exists(onComputer(QStringLiteral("Later"))));
}

TEST_F(ActionsTest, CopiesToThePhoneAskAboutNamesThePhoneHasNow)
{
    write(onComputer(QStringLiteral("one.txt")), "first");
    write(onComputer(QStringLiteral("Album/two.txt")), "second");
    openDemo();

    model->copyToPhone();
    ASSERT_EQ(panels->shown.size(), 1u);
    EXPECT_EQ(panels->shown.back().request.kind, PanelRequest::Kind::filesAndFolders);
    EXPECT_EQ(panels->shown.back().request.message, QStringLiteral("Choose files or folders to copy to “") +
                                                        model->title() + QStringLiteral("” on your phone."));
    // A folder is copied with its contents, so Album/two.txt has to arrive under the same relative
    // path.
    panels->shown.back().chosen({onComputer(QStringLiteral("one.txt")), onComputer(QStringLiteral("Album"))});
    settle();
    EXPECT_EQ(readFile(onPhone(QStringLiteral("one.txt"))), QByteArray("first"));
    EXPECT_EQ(readFile(onPhone(QStringLiteral("Album/two.txt"))), QByteArray("second"));
    EXPECT_TRUE(shown(QStringLiteral("Album")));

    // The same file dropped twice: the second job asks, against the phone as it is by then.
    write(onComputer(QStringLiteral("three.txt")), "third");
    ASSERT_TRUE(model->upload({onComputer(QStringLiteral("three.txt"))}));
    // Accepted at once, although the first upload has not finished. The clash can only be found
    // when this second job gets its turn, as three.txt was not on the phone when both were
    // dropped.
    ASSERT_TRUE(model->upload({onComputer(QStringLiteral("three.txt"))}));
    ASSERT_TRUE(processUntil([this] {
        const auto &job = model->transfers().job();
        return job && job->conflict();
    }));
    EXPECT_EQ(model->transfers().job()->conflict()->example, QStringLiteral("three.txt"));
    // The conflict holds the job until it is answered, so this has to come before settle().
    model->transfers().job()->conflict()->answer(transfer::ConflictPolicy::skip);
    settle();

    model->navigate(model::Location::media());
    // Neither the media view nor the root is a folder that can receive files, so upload() refuses
    // right away.
    EXPECT_FALSE(model->upload({onComputer(QStringLiteral("one.txt"))}));
    model->navigate(model::Location::root());
    EXPECT_FALSE(model->upload({onComputer(QStringLiteral("one.txt"))}));
}

TEST_F(ActionsTest, DraggingOutMakesTheFilesWhenTheDropAsks)
{
    write(onPhone(QStringLiteral("a.txt")), "alpha");
    // 3 MiB, so that copying it is still under way when the second drag is tried below.
    write(onPhone(QStringLiteral("big.bin")), QByteArray(3 << 20, 'x'));
    openDemo();
    const quint32 id = shown(QStringLiteral("a.txt"))->id;

    // The caller owns the returned object. No file is needed yet: the copy is made when urls()
    // asks for it.
    std::unique_ptr<QMimeData> data(model->dragData({id}));
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->hasUrls());
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(readFile(urls.first().toLocalFile()), QByteArray("alpha"));
    EXPECT_EQ(data->urls(), urls); // one export per drag
    // In the text/uri-list format each address ends with a carriage return and a line feed.
    EXPECT_EQ(data->data(QStringLiteral("text/uri-list")), urls.first().toEncoded() + "\r\n");

    // While a job runs, a drag is refused with a word why.
    model->copyToComputer({shown(QStringLiteral("big.bin"))->id}, computerDir.path());
    // There is no settle() before this, because the copy has to be still running for the drag to
    // be refused.
    EXPECT_FALSE(model->dragData({id}));
    EXPECT_TRUE(model->notice());
    settle();

    EXPECT_FALSE(model->dragData({4242}));
}

TEST_F(ActionsTest, ADragGivenUpCancelsTheExportsNobodyWants)
{
    write(onPhone(QStringLiteral("a.txt")), "alpha");
    write(onPhone(QStringLiteral("b.txt")), "beta");
    const struct
    {
        const char *what;
        bool dragEnds; // else the wait for the files passes its limit
    } cases[] = {{"the wait passes its limit", false}, {"the drag ends", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new phone for each pass, over the same folder, so the download count starts again.
        auto phone = std::make_shared<model_test::SlowPhone>(phoneDir.path());
        attach(phone);
        waitForListing();
        model->setNotice(std::nullopt);
        std::unique_ptr<QMimeData> data(
            model->dragData({shown(QStringLiteral("a.txt"))->id, shown(QStringLiteral("b.txt"))->id}));
        ASSERT_TRUE(data);
        // Needed because the timer may reset data while urls() is still waiting. The export code
        // must therefore cope with its object being deleted in the middle of that call.
        QMimeData *asked = data.get();
        transfer::JobPtr first;
        // Keeps hold of the first job seen, so its final stage can still be read after the manager
        // has moved on. Later changes do not replace it.
        const QMetaObject::Connection watch =
            QObject::connect(&model->transfers(), &transfer::TransferManager::jobChanged, model.get(), [&] {
                if (!first)
                    first = model->transfers().job();
            });
        // Meanwhile, while the drop waits for the first file:
        QTimer::singleShot(200, model.get(), [&] {
            // Runs inside the call to urls() below, which must keep the event loop turning while
            // it waits. Resetting data ends the drag; advancing the clock passes the limit without
            // really waiting that long.
            if (c.dragEnds)
                data.reset();
            else
                clock.advance(model::DragExport::waitLimit);
        });
        EXPECT_TRUE(asked->urls().isEmpty());
        // Only the timeout is reported. A drag that ended needs no explanation.
        EXPECT_EQ(bool(model->notice()), !c.dragEnds) << "a wait that took too long says so";
        settle();
        EXPECT_EQ(phone->downloads, 1) << "the second file is never fetched";
        // The lambda refers to first, which is local to this pass, while the model lives on. Left
        // connected, it would write to a variable that is gone.
        QObject::disconnect(watch);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->stage(), transfer::TransferJob::Stage::cancelled) << "the first file's copy stopped";
        // Matters for the timeout pass; in the other one data is already empty.
        data.reset();
        model->handleDisconnect();
        settle();
    }
}

TEST_F(ActionsTest, ADragWhosePhoneWentAwayGivesNoFiles)
{
    write(onPhone(QStringLiteral("a.txt")), "alpha");
    openDemo();
    std::unique_ptr<QMimeData> data(model->dragData({shown(QStringLiteral("a.txt"))->id}));
    ASSERT_TRUE(data);
    // The phone's files vanish after the drag has begun but before the drop asks for them. That
    // must end in an empty list and a notice, not in links to files that were never made.
    QDir(phoneDir.path()).removeRecursively();
    EXPECT_TRUE(data->urls().isEmpty());
    EXPECT_TRUE(model->notice());
}

} // namespace
