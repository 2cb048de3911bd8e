/*
 * Runs deletion jobs end to end and checks what the user and the device model are told. The tests
 * take remote items first, hand them to the manager with delete_, let runQueue finish the work,
 * and then read the jobs, banner and changes that the fixture collected. One test deletes real
 * files through the demo backend; the other two use a fake phone that can refuse and that logs its
 * calls.
 */
#include "TransferFixture.h"

using namespace transfer;
using testing_support::FakePhone;

namespace {

class DeleteJobTest : public testing_support::TransferFixture
{};

} // namespace

TEST_F(DeleteJobTest, DeletesEachItemAndTellsTheModel)
{
    for (const char *name : {"a", "b", "c"})
        write(onPhone(QString::fromLatin1(name)), "x");
    auto backend = demo();
    QList<device::RemoteItem> items;
    QSet<quint32> ids;
    for (const char *name : {"a", "b", "c"}) {
        items << phoneItem(backend, QString::fromLatin1(name));
        // Ids are collected before the job runs, because afterwards the files are gone and can't
        // be looked up.
        ids << items.last().id;
    }
    manager->delete_(items, backend);
    runQueue();
    EXPECT_EQ(jobs[0]->title(), QStringLiteral("Deleting 3 items"));
    EXPECT_EQ(jobs[0]->doneFiles(), 3);
    EXPECT_EQ(manager->banner()->text, QStringLiteral("Deleted 3 items from the phone"));
    EXPECT_EQ(tree(phoneDir.path()), QStringList());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, PhoneChange::Kind::deleted);
    EXPECT_EQ(changes[0].ids, ids);
    EXPECT_EQ(noticed, std::vector<transfer::DevicePtr>{backend}) << "the notice names the job's backend";
}

TEST_F(DeleteJobTest, EmptiesFoldersThePhoneRefusesToDeleteWhole)
{
    phone->refuseNonEmptyFolders = true;
    const quint32 f = phone->addFolder(QStringLiteral("F"));
    const quint32 g = phone->addFolder(QStringLiteral("G"), f);
    const quint32 x = phone->addFile(QStringLiteral("x"), "x", g);
    const quint32 y = phone->addFile(QStringLiteral("y"), "y", f);
    manager->delete_({phone->item(f)}, phone);
    runQueue();
    const auto call = [](const char *verb, quint32 id) { return QStringLiteral("%1 %2").arg(verb).arg(id); };
    // A refused folder is listed, emptied and tried again: F fails, then G inside it fails, x
    // goes, G succeeds, y goes, and F succeeds at the second attempt.
    EXPECT_EQ(phone->calls,
              (QStringList{call("delete", f), call("list", f), call("delete", g), call("list", g),
                           call("delete", x), call("delete", g), call("delete", y), call("delete", f)}));
    EXPECT_EQ(jobs[0]->title(), QStringLiteral("Deleting 1 item"));
    EXPECT_EQ(manager->banner()->text, QStringLiteral("Deleted 1 item from the phone"));
    ASSERT_EQ(changes.size(), 1u);
    // G, x and y were deleted on the way but are not reported, as F covers them.
    EXPECT_EQ(changes[0].ids, QSet<quint32>{f});
}

TEST_F(DeleteJobTest, RefusalsAreFailuresAndItemsGoneMeanwhileCountAsDeleted)
{
    const quint32 f = phone->addFolder(QStringLiteral("F"));
    const quint32 y = phone->addFile(QStringLiteral("y"), "y", f);
    const quint32 gone = phone->addFile(QStringLiteral("gone"), "g");
    const device::RemoteItem goneItem = phone->item(gone);
    // Erased after its item was taken, so the job asks for an id the phone no longer has.
    phone->erase(gone);
    phone->refuseDelete.insert(f);
    manager->delete_({phone->item(f), goneItem}, phone);
    runQueue();
    const JobPtr job = jobs[0];
    EXPECT_EQ(failureLines(job), QStringList{QStringLiteral("F: The phone refused.")});
    EXPECT_FALSE(phone->contains(y)); // emptied on the way, and stays deleted
    EXPECT_EQ(job->doneFiles(), 1);
    EXPECT_EQ(job->vanished(), 0);
    EXPECT_EQ(job->stage(), TransferJob::Stage::finished);
    ASSERT_EQ(changes.size(), 2u);
    // F stayed but lost y, so the second change is outOfDate and names no deleted folder.
    EXPECT_EQ(changes[0].ids, QSet<quint32>{gone});
    EXPECT_EQ(changes[1].kind, PhoneChange::Kind::outOfDate);
}
