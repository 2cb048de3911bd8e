/*
 * Checks copying from the computer to the phone on two levels. The engine tests write real files,
 * run a whole upload through the manager against the demo backend, and compare the folder tree
 * that results with the expected one, together with the job, the banner and the recorded changes.
 * The folder tree tests work on PhoneFolderTree alone with a fake phone, whose log of calls shows
 * which requests a lookup costs. Both levels match names without regard to letter case.
 */
#include "TransferFixture.h"
#include "transfer/PhoneFolderTree.h"

using namespace transfer;
using testing_support::blockOn;
using testing_support::FakePhone;
using testing_support::processUntil;

namespace {

// Adds two helpers to the shared fixture. A typical call nests them: phoneFolder() makes the
// destination and gives its id, which upload() takes as the parent.
class UploadEngineTest : public testing_support::TransferFixture
{
protected:
    // Starts the copy, answers the conflict question if one is expected, runs the queue to its end
    // and gives the newest job. With neither a policy nor `answer`, no question is awaited.
    // `answer` with an empty policy is how a test cancels the question.
    JobPtr upload(const QStringList &sources, quint32 parent,
                  std::optional<ConflictPolicy> policy = std::nullopt, bool answer = false)
    {
        auto backend = demo();
        manager->copyToPhone(sources, backend, device::DemoBackend::storageID, parent,
                             QStringLiteral("Phone"), std::nullopt);
        if (policy || answer)
            answerQuestion(policy);
        runQueue();
        return jobs.back();
    }
    // Creates the folder on disk first, since its id can only be looked up once it exists.
    quint32 phoneFolder(const QString &path)
    {
        QDir().mkpath(onPhone(path));
        return phoneItem(demo(), path).id;
    }
};

} // namespace

TEST_F(UploadEngineTest, LeavesOutHiddenEntriesAndLinksButCopiesHiddenSources)
{
    write(onComputer(QStringLiteral("Trip/a.jpg")), "a");
    // Hidden entries found while walking a folder stay behind, and a hidden folder takes its
    // content with it: .git/config must not arrive either.
    write(onComputer(QStringLiteral("Trip/.DS_Store")), "x");
    write(onComputer(QStringLiteral("Trip/.git/config")), "x");
    write(onComputer(QStringLiteral("Trip/Sub/b.txt")), "b");
    QDir().mkpath(onComputer(QStringLiteral("Trip/Empty")));
    write(onComputer(QStringLiteral("secret")), "secret");
    ASSERT_TRUE(QFile::link(onComputer(QStringLiteral("secret")), onComputer(QStringLiteral("Trip/link"))));
    // This link leads back to the folder that holds Trip, so following it would walk into Trip
    // again and again.
    ASSERT_TRUE(QFile::link(computerDir.path(), onComputer(QStringLiteral("Trip/loop"))));
    // Hidden as well, but named as a source by the user, so it is copied.
    write(onComputer(QStringLiteral(".env")), "env");

    const JobPtr job = upload({onComputer(QStringLiteral("Trip")), onComputer(QStringLiteral(".env"))},
                              device::rootFolderID);
    EXPECT_EQ(job->title(), QStringLiteral("Copying 2 items to “Phone”"));
    EXPECT_EQ(sorted(tree(phoneDir.path())),
              sorted({".env", "Trip/", "Trip/Empty/", "Trip/Sub/", "Trip/Sub/b.txt", "Trip/a.jpg"}));
    // Three files arrive: Trip/a.jpg, Trip/Sub/b.txt and .env. Folders are not counted here, while
    // the title above counts the two sources that were chosen.
    EXPECT_EQ(manager->banner()->text, QStringLiteral("Copied 3 items to “Phone” on the phone"));
    // One change is recorded for the whole upload, not one for each file.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, PhoneChange::Kind::added);
}

TEST_F(UploadEngineTest, AnswersDecideWhatHappensToExistingNames)
{
    write(onComputer(QStringLiteral("src/a.jpg")), "new");
    write(onComputer(QStringLiteral("src/Trip.2024/x.txt")), "x");
    write(onComputer(QStringLiteral("src/Photos/new.txt")), "new");
    write(onComputer(QStringLiteral("src/b.jpg")), "b");

    write(onPhone(QStringLiteral("Keep/a.jpg")), "old");
    write(onPhone(QStringLiteral("Keep/a (1).jpg")), "old");
    QDir().mkpath(onPhone(QStringLiteral("Keep/trip.2024")));
    // "a.jpg" and "a (1).jpg" are both taken, so the file becomes "a (2).jpg". "Trip.2024" clashes
    // with "trip.2024" despite the letter case. Being a folder it has no extension, so the number
    // goes at the end: "Trip.2024 (1)" and not "Trip (1).2024".
    upload({onComputer(QStringLiteral("src/a.jpg")), onComputer(QStringLiteral("src/Trip.2024"))},
           phoneFolder(QStringLiteral("Keep")), ConflictPolicy::keepBoth);
    EXPECT_EQ(
        sorted(tree(onPhone(QStringLiteral("Keep")))),
        sorted({"a.jpg", "a (1).jpg", "a (2).jpg", "trip.2024/", "Trip.2024 (1)/", "Trip.2024 (1)/x.txt"}));

    write(onPhone(QStringLiteral("Replace/A.JPG")), "old");
    write(onPhone(QStringLiteral("Replace/photos/keep.txt")), "keep");
    // Replacing a file takes the new spelling: A.JPG gives way to a.jpg. Replacing a folder
    // merges: photos keeps its own spelling and keep.txt, and gains new.txt.
    upload({onComputer(QStringLiteral("src/a.jpg")), onComputer(QStringLiteral("src/Photos"))},
           phoneFolder(QStringLiteral("Replace")), ConflictPolicy::replace);
    EXPECT_EQ(sorted(tree(onPhone(QStringLiteral("Replace")))),
              sorted({"a.jpg", "photos/", "photos/keep.txt", "photos/new.txt"}));

    QDir().mkpath(onPhone(QStringLiteral("Skip/Trip.2024")));
    const JobPtr skipped =
        upload({onComputer(QStringLiteral("src/Trip.2024")), onComputer(QStringLiteral("src/b.jpg"))},
               phoneFolder(QStringLiteral("Skip")), ConflictPolicy::skip);
    // The skipped folder's x.txt is not counted, which leaves b.jpg as the one file.
    EXPECT_EQ(skipped->totalFiles(), 1);
    EXPECT_EQ(sorted(tree(onPhone(QStringLiteral("Skip")))), sorted({"Trip.2024/", "b.jpg"}));

    // Cancelling the question: nothing made, nothing recorded, and the model still hears of it.
    changes.clear();
    // The b.jpg copied just above is what raises the question this time. The changes were cleared
    // first so that those of the earlier uploads do not count below.
    const JobPtr cancelled = upload({onComputer(QStringLiteral("src/b.jpg"))},
                                    phoneFolder(QStringLiteral("Skip")), std::nullopt, true);
    EXPECT_EQ(cancelled->stage(), TransferJob::Stage::cancelled);
    EXPECT_TRUE(cancelled->failures().isEmpty());
    EXPECT_EQ(read(onPhone(QStringLiteral("Skip/b.jpg"))), "b");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, PhoneChange::Kind::added);
}

TEST(PhoneFolderTreeTest, ReusesListsAndCreatesFoldersOncePerPath)
{
    struct Case
    {
        const char *title;
        std::function<void(FakePhone &)> setUp; // the destination is the root
        // Paths are asked of one tree in this order, so later ones can use what earlier ones
        // taught it.
        QList<QStringList> paths;
        // The exact requests expected after the tree is built, in order.
        QStringList calls;
    };
    // For new folders, A is created once and serves both paths, and it is never listed because a
    // folder just made is known to be empty. For existing folders, A is known from the root's list
    // but its content is not: one "list 100" finds B, the second path costs nothing, and only C is
    // created. In the last case the first child matching "A" is a file, so a folder is created.
    const QList<Case> cases = {
        {"the destination itself", [](FakePhone &) {}, {{}}, {}},
        {"other letter case", [](FakePhone &p) { p.addFolder("Photos"); }, {{"photos"}}, {}},
        {"new folders", [](FakePhone &) {}, {{"A", "B"}, {"A", "C"}}, {"create A", "create B", "create C"}},
        {"existing folders",
         [](FakePhone &p) { p.addFolder("B", p.addFolder("A")); },
         {{"A", "B"}, {"A", "B"}, {"A", "C"}},
         {"list 100", "create C"}},
        {"a file of that name first",
         [](FakePhone &p) {
             p.addFile("a", "x");
             p.addFolder("A");
         },
         {{"A"}},
         {"create A"}},
    };
    for (const Case &c : cases) {
        auto phone = std::make_shared<FakePhone>();
        c.setUp(*phone);
        // The root is listed before the log is cleared, and the result is handed to the tree. The
        // destination's own listing therefore never appears among the expected calls.
        const QList<device::RemoteItem> contents =
            blockOn(phone->list(FakePhone::storage, device::rootFolderID));
        phone->calls.clear();
        PhoneFolderTree tree(phone, FakePhone::storage, device::rootFolderID, contents);
        for (const QStringList &path : c.paths)
            blockOn(tree.folderID(path));
        EXPECT_EQ(phone->calls, c.calls) << c.title;
    }
}

TEST(PhoneFolderTreeTest, FindsTheFirstChildOfANameInAnyLetterCase)
{
    const auto item = [](quint32 id, const char *name) {
        return device::RemoteItem(id, FakePhone::storage, device::rootFolderID, QString::fromUtf8(name), 1,
                                  std::nullopt, false);
    };
    PhoneFolderTree tree(std::make_shared<FakePhone>(), FakePhone::storage, device::rootFolderID,
                         {item(1, "Ärger.txt"), item(2, "ärger.TXT"), item(3, "Σ.jpg")});
    const auto idOf = [&tree](const char *name) {
        // child() answers from what the tree has learnt. 0 stands for "not found", which is free
        // because the items here are numbered from 1.
        const auto found = tree.child(QString::fromUtf8(name), device::rootFolderID);
        return found ? found->id : 0u;
    };
    // Items 1 and 2 differ in letter case alone, so both match and the first one wins.
    EXPECT_EQ(idOf("ÄRGER.txt"), 1u);
    EXPECT_EQ(idOf("σ.JPG"), 3u);
    // Letter case is ignored but accents are not: A and Ä stay different letters.
    EXPECT_EQ(idOf("Arger.txt"), 0u);
    EXPECT_FALSE(tree.child(QStringLiteral("x"), 12345)) << "a folder never learnt";

    tree.remove(item(1, "Ärger.txt"), device::rootFolderID);
    // Removing the first match uncovers the second, so the tree has to keep both entries of a
    // name.
    EXPECT_EQ(idOf("ärger.txt"), 2u);
    // An item whose name changed since it was learnt goes by its id.
    tree.remove(item(2, "renamed"), device::rootFolderID);
    EXPECT_EQ(idOf("ärger.txt"), 0u);
    tree.add(item(4, "New.txt"), device::rootFolderID);
    EXPECT_EQ(idOf("new.txt"), 4u);
}
