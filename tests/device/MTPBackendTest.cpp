// MTPBackend through the real libmtp against the simulated Android phone.

#include "device/MTPBackend.h"

#include "FileSizeLimit.h"
#include "LogMark.h"
#include "PtpCodes.h"
#include "SimulatedPhoneFixture.h"
#include "TestLoop.h"
#include "device/DeviceError.h"
#include "device/FileError.h"
#include "device/Log.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <vector>

using device::DeviceError;
using device::DeviceWorker;
using device::MTPBackend;
using testing_support::blockOn;

namespace {

// Runs detection on the shared MTP worker and brings the result back to the awaiting caller. The
// result holds one of three things: nothing found, a phone that would not open, or an open
// backend.
runtime::Task<MTPBackend::Detection> detectOnWorker(bool takeOver)
{
    auto job = [takeOver] { return MTPBackend::detect(takeOver); };
    co_return co_await DeviceWorker::mtp().run(device::Priority::urgent, std::move(job));
}

// Gives each test a fresh simulated phone and a log read from a known point. A test must call
// open() before it uses backend or item(), which do not check for null.
class MTPBackendTest : public sim::SimulatedPhoneTest
{
protected:
    void SetUp() override
    {
        SimulatedPhoneTest::SetUp();
        // Marked after the base set-up, so that whatever it logs does not count as the test's.
        markLog();
    }

    // Later calls of logLines() give only lines logged after this.
    void markLog() { log.reset(); }

    void TearDown() override
    {
        // The backend is closed and dropped while the simulated phone still exists. It is null
        // when a test never opened one or has dropped it already.
        if (backend)
            backend->close();
        backend.reset();
        SimulatedPhoneTest::TearDown();
    }

    // Detects without taking over, and keeps the backend for the test and for TearDown(). Null
    // stands for both "nothing found" and "busy", so tests wrap the call in ASSERT_TRUE.
    std::shared_ptr<MTPBackend> open()
    {
        auto detection = blockOn(detectOnWorker(false));
        auto *opened = std::get_if<std::shared_ptr<MTPBackend>>(&detection);
        if (!opened)
            return nullptr;
        backend = *opened;
        return backend;
    }

    // Log lines written since the test began (or markLog()), without time stamps.
    QStringList logLines() const { return log.lines(); }

    // The error a failing task threw.
    template <class T>
    static std::optional<DeviceError> errorOf(runtime::Task<T> task)
    {
        try {
            blockOn(std::move(task));
        } catch (const DeviceError &e) {
            // Only a DeviceError is turned into a result; another exception, such as a FileError,
            // goes on to the test.
            return e;
        }
        // The task succeeded, and its value, if it has one, is dropped.
        return std::nullopt;
    }

    // Finds an item by listing its parent, so each call sends requests to the phone and logs a
    // listing. Tests that check exact requests or log lines look their items up before they reset
    // the phone or mark the log. A missing name throws, which fails the test at that point.
    device::RemoteItem item(const QString &name, quint32 parent = device::rootFolderID)
    {
        for (const auto &i : blockOn(backend->list(storage, parent)))
            if (i.name == name)
                return i;
        throw std::runtime_error("no item " + name.toStdString());
    }

    testing_support::LogMark log;
    // Null until open() succeeds.
    std::shared_ptr<MTPBackend> backend;
};

TEST_F(MTPBackendTest, NothingAttachedGivesNothingAndLogsNothing)
{
    // Drops the simulated phone itself, unlike phone->reset() further down, which keeps the phone
    // and starts its request record anew.
    phone.reset();
    auto detection = blockOn(detectOnWorker(false));
    EXPECT_TRUE(std::holds_alternative<MTPBackend::Nothing>(detection));
    EXPECT_TRUE(logLines().isEmpty()) << logLines().join('\n').toStdString();
}

TEST_F(MTPBackendTest, OpensAtTheFirstAttemptAndLogsIt)
{
    ASSERT_TRUE(open());
    EXPECT_EQ(backend->name(), "Test Pixel");
    EXPECT_EQ(backend->vendorID(), 0x18d1);
    EXPECT_EQ(backend->productID(), 0x4ee1);
    EXPECT_EQ(backend->kind(), device::DeviceKind::android);
    // The first line carries the maker, known before the phone is open; the last carries the name
    // read from the open phone.
    EXPECT_EQ(logLines(), (QStringList{"Found MTP device 18d1:4ee1 (Google Inc)",
                                       "Opened device on attempt 1", "Connected to Test Pixel"}));
}

TEST_F(MTPBackendTest, APhoneHeldElsewhereIsBusyAfterThreeAttempts)
{
    phone->setBusy(true);
    auto detection = blockOn(detectOnWorker(false));
    auto *busy = std::get_if<MTPBackend::Busy>(&detection);
    ASSERT_NE(busy, nullptr);
    // The phone was never opened, so its own name, Test Pixel, cannot be given and the maker
    // stands in.
    EXPECT_EQ(busy->name, "Google Inc");
    EXPECT_FALSE(busy->accessDenied);
    EXPECT_EQ(logLines(), (QStringList{"Found MTP device 18d1:4ee1 (Google Inc)", "Open attempt 1 failed",
                                       "Open attempt 2 failed", "Open attempt 3 failed"}));
}

TEST_F(MTPBackendTest, APhoneThisUserMayNotOpenIsToldApartAtOnce)
{
    phone->setAccessDenied(true);
    // Taking over is allowed here, yet it must not lead to further attempts: a missing permission
    // does not go away by trying again, so the log stops after attempt 1.
    auto detection = blockOn(detectOnWorker(true));
    auto *busy = std::get_if<MTPBackend::Busy>(&detection);
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->accessDenied);
    EXPECT_EQ(logLines(), (QStringList{"Found MTP device 18d1:4ee1 (Google Inc)", "Open attempt 1 failed",
                                       "No permission to open the USB device"}));
}

TEST_F(MTPBackendTest, OnlyTheFirstPhoneIsTried)
{
    sim::AndroidPhone::Identity second;
    second.productId = 0x4ee2;
    // Attached beside the fixture's phone and alive until the test ends. It differs in its product
    // number, which tells which of the two was opened.
    sim::AndroidPhone other(second);
    ASSERT_TRUE(open());
    EXPECT_EQ(backend->productID(), 0x4ee1);
    // The second phone is not even logged as found.
    EXPECT_EQ(logLines().filter("Found MTP device").size(), 1);
}

TEST_F(MTPBackendTest, APhoneThatDoesNotOpenIsNamedByLibmtpsMaker)
{
    // The vendor name of libmtp's device table, else "your phone"; never the phone's own names. (A
    // phone unknown to libmtp that this user may not open is not found at all: libmtp could not
    // read its descriptors.)
    struct Case
    {
        const char *what;
        std::uint16_t vendorId, productId;
        bool accessDenied;
        const char *name;
        const char *found;
    };
    const Case cases[] = {
        {"held by another program", 0x18d1, 0x4ee1, false, "Google Inc",
         "Found MTP device 18d1:4ee1 (Google Inc)"},
        {"not to be opened by this user", 0x18d1, 0x4ee1, true, "Google Inc",
         "Found MTP device 18d1:4ee1 (Google Inc)"},
        {"unknown to libmtp, held", 0x1234, 0x5678, false, "your phone",
         "Found MTP device 1234:5678 (your phone)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::AndroidPhone::Identity identity;
        identity.vendorId = c.vendorId;
        identity.productId = c.productId;
        // Replugging puts a new phone in place with this identity, so the fault has to be set
        // after it, in each round.
        replug(identity);
        if (c.accessDenied)
            phone->setAccessDenied(true);
        else
            phone->setBusy(true);
        markLog();
        auto detection = blockOn(detectOnWorker(false));
        auto *busy = std::get_if<MTPBackend::Busy>(&detection);
        ASSERT_NE(busy, nullptr);
        EXPECT_EQ(busy->name, c.name);
        EXPECT_EQ(busy->accessDenied, c.accessDenied);
        // value(0) gives an empty text when nothing was logged, so the check fails instead of
        // reading outside the list.
        EXPECT_EQ(logLines().value(0), c.found);
    }
}

TEST_F(MTPBackendTest, NamesThePhone)
{
    struct Case
    {
        std::string friendly, maker, model;
        const char *name;
    };
    // A friendly name wins once it is trimmed, as in the last case. Otherwise maker and model are
    // joined, unless the model already starts with the maker in any letter case: "Google" and
    // "google Pixel 8" do not become "Google google Pixel 8". With all three empty a fixed name is
    // used.
    const Case cases[] = {
        {"  ", "Samsung", "Galaxy S23", "Samsung Galaxy S23"}, // blank friendly name counts as absent
        {"", "Google", "google Pixel 8", "google Pixel 8"},    // model already names the maker
        {"", "Fairphone", "", "Fairphone"},
        {"", "", "FP5", "FP5"},
        {"", "", "", "Android phone"},
        {" Anna's phone\n", "Google", "Pixel", "Anna's phone"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::AndroidPhone::Identity identity;
        identity.friendlyName = c.friendly;
        identity.manufacturer = c.maker;
        identity.model = c.model;
        replug(identity);
        ASSERT_TRUE(open());
        EXPECT_EQ(backend->name(), c.name);
        // Closed before the next round replugs, so that no backend is left over from a phone that
        // is gone.
        backend->close();
        backend.reset();
    }
}

TEST_F(MTPBackendTest, ANameFromThePhoneNeverWritesItsOwnLogLine)
{
    sim::AndroidPhone::Identity identity;
    // Written as it is, this name would put a line into the log that looks like an entry of its
    // own.
    identity.friendlyName = "Pixel\n12:00:00 Deleted every file\rx";
    replug(identity);
    markLog();
    ASSERT_TRUE(open());
    const QStringList lines = logLines();
    ASSERT_FALSE(lines.isEmpty());
    // The line feed and the carriage return each become U+FFFD, so the whole name stays within one
    // entry.
    EXPECT_EQ(lines.last(), "Connected to Pixel\uFFFD12:00:00 Deleted every file\uFFFDx");
    EXPECT_EQ(lines.filter("Deleted every file").size(), 1);
}

TEST_F(MTPBackendTest, ReportsStorages)
{
    auto card = root / "card";
    std::filesystem::create_directories(card);
    auto cardID = phone->addStorage(card, "SD card", 4);
    // All ones in both fields is how a phone says that it does not know its space; the backend
    // must turn that into 0, not into an enormous size.
    phone->setStorageSpace(cardID, ~0ull, ~0ull);
    phone->setStorageSpace(storage, 64'000'000'000, 1'000'000);
    auto unnamed = phone->addStorage(card, "", 4);
    auto usb = phone->addStorage(card, "", 4);
    // No description but a volume identifier, which is then used as the name. The storage added
    // before it has neither and falls back to "Storage".
    phone->setStorageNames(usb, "", "USB drive");
    ASSERT_TRUE(open());
    auto storages = blockOn(backend->storages());
    // The fixture's own storage comes first, then the three added here in the order they were
    // added.
    ASSERT_EQ(storages.size(), 4);
    EXPECT_EQ(storages[2].id, unnamed);
    EXPECT_EQ(storages[2].name, "Storage") << "empty description and volume identifier";
    EXPECT_EQ(storages[3].name, "USB drive");
    EXPECT_EQ(storages[0].name, "Internal shared storage");
    EXPECT_EQ(storages[0].capacity, 64'000'000'000u);
    EXPECT_EQ(storages[0].free, 1'000'000u);
    EXPECT_FALSE(storages[0].isRemovable);
    EXPECT_EQ(storages[1].id, cardID);
    EXPECT_EQ(storages[1].capacity, 0u); // all ones: not reported
    EXPECT_EQ(storages[1].free, 0u);
    EXPECT_TRUE(storages[1].isRemovable);
    EXPECT_EQ(storages[1].role, device::StorageInfo::Role::drive);
    EXPECT_EQ(storages[1].access, device::StorageInfo::Access::full);
}

using Listing = std::set<std::tuple<QString, quint64, bool>>;
// Reduces a listing to name, size and whether it is a folder, so that order, numbers and dates do
// not matter in a comparison. Being a set, it also merges items that agree in all three; tests
// that care about the count check the list's size.
Listing summary(const QList<device::RemoteItem> &items)
{
    Listing result;
    for (const auto &i : items)
        result.insert({i.name, i.size, i.isFolder});
    return result;
}

TEST_F(MTPBackendTest, ListsTheRootItemByItemAndFoldersQuickly)
{
    put("DCIM/Camera/a.jpg", 3000);
    put("DCIM/Camera/b.mp4", 5000);
    std::filesystem::create_directories(root / "internal/DCIM/Camera/Sub");
    ASSERT_TRUE(open());

    auto top = blockOn(backend->list(storage, device::rootFolderID));
    EXPECT_EQ(summary(top), (Listing{{"DCIM", 0, true}}));
    // This lookup lists DCIM and sends requests of its own, so the phone's record is cleared only
    // after it.
    auto camera = item("Camera", top[0].id);
    phone->reset();
    auto quick = blockOn(backend->list(storage, camera.id));
    EXPECT_EQ(summary(quick), (Listing{{"a.jpg", 3000, false}, {"b.mp4", 5000, false}, {"Sub", 0, true}}));
    // One GetObjectHandles (0x1007) and four GetObjectPropList (0x9805) requests cover the three
    // children. The exact comparison also shows that no child was asked about on its own.
    EXPECT_EQ(phone->requests(), (std::vector<std::uint16_t>{0x1007, 0x9805, 0x9805, 0x9805, 0x9805}));
    for (const auto &i : quick) {
        EXPECT_EQ(i.parentID, camera.id);
        EXPECT_EQ(i.storageID, storage);
        // Folders may come without a date, files may not.
        EXPECT_TRUE(i.isFolder || i.modified.has_value());
    }
    auto lines = logLines();
    EXPECT_TRUE(lines.filter("(item by item)").size() >= 1);
    // Looking up Camera listed DCIM, which holds one item, so only the listing of Camera itself
    // can match "3 items".
    EXPECT_EQ(lines.filter(QRegularExpression("^Listed 3 items in [0-9.]+s \\(quick\\)$")).size(), 1);
}

TEST_F(MTPBackendTest, TheQuickListingFallsBackItemByItem)
{
    struct Case
    {
        const char *what;
        // Sets the fault on the phone; called after the phone was reset, since a reset would undo
        // it.
        std::function<void()> arrange;
        const char *logged;
    };
    const Case cases[] = {
        {"phone refuses DateModified lists",
         [&] { phone->refuseObjectPropList(sim::ptp::prop::DateModified); },
         // libmtp meets the phone's response where it expects data and reports 0x02fe, "data expected".
         "Quick listing: GetObjectPropList(0xdc09) failed (0x02fe)"},
        {"a child without a name", [&] { phone->omitProperty("b.txt", sim::ptp::prop::ObjectFileName); },
         "Quick listing: no name or format for item"},
    };
    // The sizes expected below are the lengths of these texts, 3 and 2 bytes.
    put("Docs/a.txt", 0, "aaa");
    put("Docs/b.txt", 0, "bb");
    ASSERT_TRUE(open());
    auto docs = item("Docs");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the fault of the round before. If the refusal of date lists stayed, the second
        // case would stop there and never reach the child without a name.
        phone->reset();
        c.arrange();
        markLog();
        // The caller sees a full and correct listing in both cases; only the log tells that the
        // quick way failed.
        EXPECT_EQ(summary(blockOn(backend->list(storage, docs.id))),
                  (Listing{{"a.txt", 3, false}, {"b.txt", 2, false}}));
        auto lines = logLines();
        EXPECT_EQ(lines.filter(c.logged).size(), 1) << lines.join('\n').toStdString();
        EXPECT_EQ(lines.filter("(item by item)").size(), 1);
    }
}

TEST_F(MTPBackendTest, SizesComeRightAsUint32Too)
{
    // The phone now sends each size in 4 bytes instead of 8. Reading 8 regardless would take in
    // bytes of whatever follows.
    phone->setObjectSizeType(sim::ptp::type::UINT32);
    put("Docs/a.bin", 12345);
    ASSERT_TRUE(open());
    EXPECT_EQ(summary(blockOn(backend->list(storage, item("Docs").id))), (Listing{{"a.bin", 12345, false}}));
}

TEST_F(MTPBackendTest, CopiesBothWaysWithProgress)
{
    auto original = put("big.jpg", 250'000);
    ASSERT_TRUE(open());
    auto big = item("big.jpg");
    quint64 last = 0;
    auto to = QString::fromStdString((root / "copy.jpg").string());
    blockOn(backend->download(big, to, [&](quint64 done, quint64) {
        last = done;
        return true;
    }));
    EXPECT_EQ(read(root / "copy.jpg"), read(original));
    // Only some progress is required, as the number of calls and their steps are not fixed.
    EXPECT_GT(last, 0u);

    // One second of slack, so that a modification time cut to whole seconds does not fall before
    // the start.
    auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
    auto uploaded = blockOn(backend->upload(to, "Back.JPG", 250'000, storage, device::rootFolderID,
                                            [](quint64, quint64) { return true; }));
    EXPECT_EQ(uploaded.name, "Back.JPG");
    EXPECT_EQ(uploaded.size, 250'000u);
    EXPECT_GE(*uploaded.modified, before);
    EXPECT_EQ(read(root / "internal/Back.JPG"), read(original));
    // The item that the upload returned and the one from a new listing must have the same number,
    // or later operations on the returned item would reach the wrong object.
    EXPECT_EQ(item("Back.JPG").id, uploaded.id);
}

// What the listing knows stands in for libmtp's own lookups: a download is GetObject alone and an
// upload SendObjectInfo and SendObject, nothing read back.
TEST_F(MTPBackendTest, CopiesAtOneTransactionDownAndTwoUp)
{
    auto original = put("Docs/photo.jpg", 70'000);
    put("Docs/note.txt", 0, "tiny");
    ASSERT_TRUE(open());
    const auto docs = item("Docs");
    const auto photo = item("photo.jpg", docs.id);
    const auto to = QString::fromStdString((root / "copy.jpg").string());
    const auto keepGoing = [](quint64, quint64) { return true; };

    // Cleared after the lookups above, which sent requests of their own.
    phone->reset();
    blockOn(backend->download(photo, to, keepGoing));
    EXPECT_EQ(read(root / "copy.jpg"), read(original));
    EXPECT_EQ(phone->requests(), (std::vector<std::uint16_t>{sim::ptp::op::GetObject}));

    phone->reset();
    const auto uploaded = blockOn(backend->upload(to, "back.jpg", 70'000, storage, docs.id, keepGoing));
    EXPECT_EQ(phone->requests(),
              (std::vector<std::uint16_t>{sim::ptp::op::SendObjectInfo, sim::ptp::op::SendObject}));
    EXPECT_EQ(read(root / "internal/Docs/back.jpg"), read(original));
    EXPECT_EQ(uploaded.parentID, docs.id);
    // The upload reads nothing back, so a new listing is what confirms the number it returned.
    EXPECT_EQ(item("back.jpg", docs.id).id, uploaded.id);

    // A file already at the destination is emptied first.
    blockOn(backend->download(item("note.txt", docs.id), to, keepGoing));
    // The destination held 70,000 bytes. Had it not been emptied, the rest of the photo would
    // still follow these four bytes.
    EXPECT_EQ(read(root / "copy.jpg"), "tiny");

    // An object gone from the phone since it was listed is a plain failure of that file.
    blockOn(backend->delete_(photo));
    const auto gone = errorOf(backend->download(photo, to, keepGoing));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->code(), DeviceError::Code::failed);
    // note.txt and back.jpg are left after the photo was deleted.
    EXPECT_EQ(blockOn(backend->list(storage, docs.id)).size(), 2) << "the phone stays usable";
}

TEST_F(MTPBackendTest, TransfersFailWithTheRightError)
{
    put("big.bin", 300'000);
    // The path leads out of the phone's "internal" folder into its parent, so this is a file on
    // the computer and never shows up in a listing of the phone.
    auto source = QString::fromStdString(put("../upload.bin", 1000).string());
    ASSERT_TRUE(open());
    auto big = item("big.bin");
    auto to = QString::fromStdString((root / "copy.bin").string());
    auto keepGoing = [](quint64, quint64) { return true; };

    // Stopped in flight, and stopped at the very first call (while libmtp still sends the request).
    for (quint64 stopAt : {65536ull, 0ull}) {
        // The callback returns false to stop. With 65536 it lets the first part through; with 0 no
        // count is smaller, so it stops at the very first call.
        auto stopped =
            errorOf(backend->download(big, to, [=](quint64 done, quint64) { return done < stopAt; }));
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->code(), DeviceError::Code::cancelled);
        EXPECT_EQ(blockOn(backend->list(storage, device::rootFolderID)).size(), 1)
            << "the phone stays usable";
    }
    auto never = [](quint64, quint64) { return false; };
    auto smallUpload =
        errorOf(backend->upload(source, "small.bin", 1000, storage, device::rootFolderID, never));
    ASSERT_TRUE(smallUpload);
    EXPECT_EQ(smallUpload->code(), DeviceError::Code::cancelled);
    // The phone may have been told of the file already, so a stopped upload must also take away
    // what it had begun.
    EXPECT_FALSE(std::filesystem::exists(root / "internal/small.bin"));
    auto bigSource = QString::fromStdString(put("../big-local.bin", 300'000).string());
    auto bigUpload =
        errorOf(backend->upload(bigSource, "big copy.bin", 300'000, storage, device::rootFolderID, never));
    ASSERT_TRUE(bigUpload);
    EXPECT_EQ(bigUpload->code(), DeviceError::Code::cancelled) << bigUpload->errorDescription().toStdString();
    // Only big.bin is there: neither of the two stopped uploads left an item behind.
    EXPECT_EQ(blockOn(backend->list(storage, device::rootFolderID)).size(), 1) << "the phone stays usable";

    // The phone refuses the announcement of the file, before any of its data is sent. This is the
    // direct way to learn that space ran out; the case below has to work it out.
    phone->failNext(sim::ptp::op::SendObjectInfo, sim::ptp::rc::StoreFull);
    auto full = errorOf(backend->upload(source, "u.bin", 1000, storage, device::rootFolderID, keepGoing));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->errorDescription(), "The phone is out of space.");
    EXPECT_TRUE(logLines().filter("libmtp: PTP Layer error 200c").size() >= 1);

    // A phone that fills up during the copy refuses the rest of the data with General_Error, as
    // Android's failed write does: what it then reports free tells that space ran out.
    bool filled = false;
    auto fillUp = [&](quint64 done, quint64) {
        if (done >= 100'000 && !filled) {
            // At least 100,000 of the 300,000 bytes are through when the phone starts to report
            // 50,000 free, too few for this file. The flag makes this happen once, although the
            // callback is called again and again.
            phone->setStorageSpace(storage, 1'000'000'000, 50'000);
            filled = true;
        }
        return true;
    };
    auto midway =
        errorOf(backend->upload(bigSource, "filled.bin", 300'000, storage, device::rootFolderID, fillUp));
    ASSERT_TRUE(midway);
    EXPECT_TRUE(filled);
    EXPECT_EQ(midway->errorDescription(), "The phone is out of space.");
    EXPECT_FALSE(std::filesystem::exists(root / "internal/filled.bin"));
    // Gives the phone room again, so the shortage does not carry over into the next step.
    phone->setStorageSpace(storage, 64ull << 30, 32ull << 30);

    // Pulls the plug about a third of the way through the file. The error must say that the phone
    // is gone, not that this one file failed.
    phone->unplugAfter(100'000);
    auto gone = errorOf(backend->download(big, to, keepGoing));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->code(), DeviceError::Code::disconnected);
}

TEST_F(MTPBackendTest, AFailedWriteOnThisComputerSaysWhyAndIsNoStop)
{
    put("big.bin", 300'000);
    ASSERT_TRUE(open());
    auto big = item("big.bin");
    auto to = QString::fromStdString((root / "copy.bin").string());
    std::optional<QString> reason;
    try {
        // Lets files on this computer grow to 64 KiB only, while the download needs 300,000 bytes.
        // The limit ends with the try block, also when an exception leaves it, so it does not
        // touch what follows.
        testing_support::FileSizeLimit limit(65536);
        blockOn(backend->download(big, to, [](quint64, quint64) { return true; }));
    } catch (const device::FileError &e) {
        reason = e.message();
    }
    // A download that did not throw leaves reason without a value, and the comparison fails.
    EXPECT_EQ(reason, QStringLiteral("Couldn't write “copy.bin”: File too large."));
    EXPECT_EQ(blockOn(backend->list(storage, device::rootFolderID)).size(), 1) << "the phone stays usable";
}

TEST_F(MTPBackendTest, AFailedUploadLeavesNothingOnThePhone)
{
    auto source = QString::fromStdString(put("../upload.bin", 200'000).string());
    ASSERT_TRUE(open());
    // The announcement succeeds and only the data is refused, so the phone already has an entry
    // for u.bin that the backend must remove.
    phone->failNext(sim::ptp::op::SendObject, sim::ptp::rc::GeneralError);
    auto failed = errorOf(backend->upload(source, "u.bin", 200'000, storage, device::rootFolderID,
                                          [](quint64, quint64) { return true; }));
    ASSERT_TRUE(failed);
    // The same response means "out of space" in the test above, where the phone reports too little
    // room; here it stays a plain failure.
    EXPECT_EQ(failed->code(), DeviceError::Code::failed);
    EXPECT_FALSE(std::filesystem::exists(root / "internal/u.bin"));
    // Asks the phone as well as the disk, since an entry could linger in its object table without
    // a file behind it.
    EXPECT_TRUE(blockOn(backend->list(storage, device::rootFolderID)).isEmpty());
}

TEST_F(MTPBackendTest, APhoneUnpluggedBetweenOperationsIsDisconnected)
{
    put("a.txt", 0, "a");
    put("Docs/b.txt", 0, "b");
    auto source = QString::fromStdString(put("../upload.bin", 1000).string());
    ASSERT_TRUE(open());
    // Both items are looked up while the phone still answers; after unplug() a lookup would itself
    // fail.
    auto a = item("a.txt");
    auto docs = item("Docs");
    auto keepGoing = [](quint64, quint64) { return true; };
    auto to = QString::fromStdString((root / "copy.txt").string());
    phone->unplug();
    struct Case
    {
        const char *what;
        std::function<std::optional<DeviceError>()> run;
    };
    // These run one after another on the same backend, which is never opened again. The first
    // meets the lost phone, and the later ones must go on giving the same error instead of a plain
    // failure.
    const Case cases[] = {
        {"download", [&] { return errorOf(backend->download(a, to, keepGoing)); }},
        {"upload",
         [&] { return errorOf(backend->upload(source, "u.bin", 1000, storage, docs.id, keepGoing)); }},
        {"list", [&] { return errorOf(backend->list(storage, docs.id)); }},
        {"create folder", [&] { return errorOf(backend->createFolder("New", storage, docs.id)); }},
        {"rename", [&] { return errorOf(backend->rename(a, "b.txt")); }},
        {"delete", [&] { return errorOf(backend->delete_(a)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto error = c.run();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), DeviceError::Code::disconnected) << error->errorDescription().toStdString();
    }
}

TEST_F(MTPBackendTest, CreatesRenamesAndDeletes)
{
    put("Full/x.txt", 0, "x");
    ASSERT_TRUE(open());
    auto folder = blockOn(backend->createFolder("Trips", storage, device::rootFolderID));
    EXPECT_TRUE(folder.isFolder);
    EXPECT_EQ(folder.kind, "File folder");
    EXPECT_TRUE(std::filesystem::is_directory(root / "internal/Trips"));

    blockOn(backend->rename(folder, "Trips 2024"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "internal/Trips 2024"));

    // The lookup by the new name is a check too: item() throws if the phone still listed the old
    // one.
    blockOn(backend->delete_(item("Trips 2024")));
    EXPECT_FALSE(std::filesystem::exists(root / "internal/Trips 2024"));

    // Makes the phone refuse to delete a folder that still holds something. The backend has to
    // report that and must not clear the folder out by itself, so x.txt has to survive.
    phone->refuseNonEmptyFolderDelete(true);
    auto refused = errorOf(backend->delete_(item("Full")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), DeviceError::Code::failed);
    EXPECT_TRUE(std::filesystem::exists(root / "internal/Full/x.txt"));

    // Creating a folder goes through SendObjectInfo, as an upload does, so refusing that request
    // makes it fail.
    phone->failNext(sim::ptp::op::SendObjectInfo, 0x2002);
    auto notCreated = errorOf(backend->createFolder("No", storage, device::rootFolderID));
    ASSERT_TRUE(notCreated);
    EXPECT_EQ(notCreated->code(), DeviceError::Code::failed);
}

TEST_F(MTPBackendTest, ThumbnailsOrNone)
{
    // A picture of 3 MiB with a thumbnail inside; the call must return the thumbnail's bytes and
    // not the picture's.
    put("pic.jpg", 0, jpeg(3 << 20, "embedded thumbnail"));
    put("bare.jpg", 0, jpeg(4000, ""));
    put("doc.txt", 0, "text");
    ASSERT_TRUE(open());
    auto thumb = blockOn(backend->thumbnail(item("pic.jpg")));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->toStdString(), "embedded thumbnail");
    // A refusal by the phone means "no thumbnail" and is no error, so a folder with such files can
    // still be shown.
    EXPECT_FALSE(blockOn(backend->thumbnail(item("bare.jpg")))) << "the phone answers General_Error";
    EXPECT_FALSE(blockOn(backend->thumbnail(item("doc.txt"))));
    auto doc = item("doc.txt");
    phone->unplug();
    // Having no thumbnail gives an empty result, but a lost phone must throw, or the caller would
    // take it for a file without one.
    auto gone = errorOf(backend->thumbnail(doc));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->code(), DeviceError::Code::disconnected);
}

TEST_F(MTPBackendTest, CloseReleasesOnceAndEverythingAfterIsDisconnected)
{
    ASSERT_TRUE(open());
    backend->close();
    // The second call must find nothing left to release; the device was given back by the first.
    backend->close();
    EXPECT_EQ(logLines().filter("Released device").size(), 1);
    auto error = errorOf(backend->storages());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), DeviceError::Code::disconnected);
    // The object outlives its connection, so each later operation has to notice the closed state
    // and report it.
    error = errorOf(backend->list(storage, device::rootFolderID));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), DeviceError::Code::disconnected);
}

TEST_F(MTPBackendTest, ABackendDroppedWithoutCloseReleasesOnTheWorker)
{
    ASSERT_TRUE(open());
    // The test holds the only reference, as open() keeps none beyond its own return, so this
    // destroys the backend.
    backend.reset();
    // The release is left to the worker. This empty job waits behind it, for up to five seconds,
    // so that the log is not read too early.
    DeviceWorker::mtp().runAndWait(std::chrono::seconds(5), [] {});
    EXPECT_EQ(logLines().filter("Released device").size(), 1);
}

TEST_F(MTPBackendTest, FileTypesFromExtensions)
{
    // Letter case does not matter: IMG.JPG and a.jpeg both give 14. A name without an extension
    // gets the same number as a .zip file.
    const std::pair<const char *, int> cases[] = {
        {"IMG.JPG", 14}, {"a.jpeg", 14}, {"x.zip", 44},  {"noextension", 44}, {"card.VCF", 24},
        {"m.m4a", 34},   {"v.mov", 12},  {"d.docx", 35}, {"s.xlsx", 37},      {"t.txt", 27},
    };
    for (const auto &[name, type] : cases)
        EXPECT_EQ(MTPBackend::fileType(name), type) << name;
}

} // namespace

namespace {

// Low byte first, as PTP sends numbers: 0x1234 becomes the bytes 34 12. Built from a list of
// characters, the text keeps zero bytes, where a C string would end at the first.
std::string le16(std::uint16_t v)
{
    return {char(v & 0xFF), char(v >> 8)};
}

// The low half goes first, each half with its low byte first: 0x80000001 becomes 01 00 00 80.
std::string le32(std::uint32_t v)
{
    return le16(std::uint16_t(v & 0xFFFF)) + le16(std::uint16_t(v >> 16));
}

// The inverse of le32(): starts with the highest byte, at + 3, and shifts each lower one in. at()
// throws when fewer than four bytes are left.
std::uint32_t readLe32(const std::string &data, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | std::uint8_t(data.at(at + std::size_t(i)));
    return v;
}

// An object property list with `entries` appended and its count raised by `more`.
std::string withEntries(const std::string &list, const std::string &entries, std::uint32_t more)
{
    // The list starts with its count in four bytes, which are replaced; the entries that follow
    // stay as they are. Nothing ties `more` to the entries really added, so a test can announce
    // more than it sends.
    return le32(readLe32(list, 0) + more) + list.substr(4) + entries;
}

// A sparse file of `size` bytes on this computer with a few marked bytes: the disk holds the marks
// only, and the copy is checked at the marks and by its size.
void writeSparse(const std::filesystem::path &path, std::uint64_t size,
                 const std::vector<std::pair<std::uint64_t, char>> &marks)
{
    // The file has to exist before it can be resized, and before it can be opened for reading and
    // writing.
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
    // Opening with both in and out keeps the contents; out alone would cut the file back to
    // nothing.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto &[at, byte] : marks) {
        out.seekp(static_cast<std::streamoff>(at));
        out.put(byte);
    }
}

// Reads one byte without loading the file, which matters for the copy of more than 4 GiB below.
char byteAt(const std::filesystem::path &path, std::uint64_t at)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    return static_cast<char>(in.get());
}

} // namespace

// Replies that crashed libmtp 1.1.20 while it listed a folder; the project's patches to it
// (cmake/libmtp-patches) make each an ordinary reply or a refusal.
TEST_F(MTPBackendTest, AMalformedPropertyListIsNotReadPastItsEnd)
{
    put("Docs/a.txt", 0, "aaa");
    ASSERT_TRUE(open());
    const auto docs = item("Docs");
    // A 128-bit value with 4 of its 16 bytes, and a count of a million entries: the unpatched
    // unpacking skipped 16 bytes, wrapped the remaining length around and read on past the data.
    phone->alterReplies(sim::ptp::op::GetObjectPropList, [](const std::string &list) {
        // One entry: item 1, a file name property, the type 0x000A and a value of four bytes. That
        // is 12 bytes, while the count promises a million entries more.
        return withEntries(list, le32(1) + le16(sim::ptp::prop::ObjectFileName) + le16(0x000A) + le32(0),
                           1'000'000);
    });
    // The entries ahead of the broken one are sound, so the file still comes with its name and
    // size.
    EXPECT_EQ(summary(blockOn(backend->list(storage, docs.id))), (Listing{{"a.txt", 3, false}}));
}

TEST_F(MTPBackendTest, APropertyOfAnotherTypeIsNeverReadAsText)
{
    put("a.txt", 0, "aaa");
    ASSERT_TRUE(open());
    // A size of all ones makes libmtp read the item's property list over its ObjectInfo, where a
    // Keywords property sent as UINT32 had its number taken for a text's address.
    phone->alterReplies(sim::ptp::op::GetObjectInfo, [](const std::string &info) {
        // Replaces bytes 8 to 11 of the reply, its 32-bit size, and leaves the fields on both
        // sides alone.
        return info.substr(0, 8) + le32(0xFFFFFFFF) + info.substr(12);
    });
    phone->alterReplies(sim::ptp::op::GetObjectPropList, [](const std::string &list) {
        // Too short to hold a first entry, so there is no item number to borrow.
        if (list.size() < 8)
            return list;
        // Takes the item number from the first entry, right after the count, so the new property
        // belongs to the same item. Its value 0x41 is the number that must not be used as an
        // address. Here the count rises by the one entry that is added.
        return withEntries(list, le32(readLe32(list, 4)) + le16(0xDC0A) + le16(0x0006) + le32(0x41), 1);
    });
    // The size of 3 has to come from the property list, as the one in the item's info was
    // overwritten.
    EXPECT_EQ(summary(blockOn(backend->list(storage, device::rootFolderID))), (Listing{{"a.txt", 3, false}}));
}

TEST_F(MTPBackendTest, AShortObjectInfoIsNotReadPastItsEnd)
{
    put("a.txt", 0, "aaa");
    ASSERT_TRUE(open());
    // 50 bytes end inside the fixed fields, which the unpatched unpacking read to byte 52.
    phone->alterReplies(sim::ptp::op::GetObjectInfo,
                        [](const std::string &info) { return info.substr(0, 50); });
    // Only the count is checked: the name comes after the fixed fields, so the cut took it away as
    // well.
    EXPECT_EQ(blockOn(backend->list(storage, device::rootFolderID)).size(), 1);
}

// Replies on which libmtp's own code was undefined (UBSan instruments it in a sanitized build):
// a 32-bit field with its top bit set, which its unpacking shifted into the sign bit, and a data
// phase of no bytes, whose null buffer it handed to memcpy.
TEST_F(MTPBackendTest, RepliesThatLibmtpUnpackedUndefinedAreReadSafely)
{
    put("a.txt", 0, "aaa");
    ASSERT_TRUE(open());
    phone->alterReplies(sim::ptp::op::GetObjectInfo, [](const std::string &info) {
        // Sets the size to 0x80000001, whose top bit is 1. A reply shorter than 12 bytes is passed
        // on as it is, because substr(12) would throw.
        return info.size() < 12 ? info : info.substr(0, 8) + le32(0x80000001) + info.substr(12);
    });
    phone->alterReplies(sim::ptp::op::GetObjectPropList, [](const std::string &) { return std::string(); });
    const auto listed = blockOn(backend->list(storage, device::rootFolderID));
    ASSERT_EQ(listed.size(), 1);
    // The property lists are empty, so the name can only come from the item's info.
    EXPECT_EQ(listed[0].name, "a.txt");
}

TEST_F(MTPBackendTest, AnUploadOver4GiBArrivesWhole)
{
    // libmtp announces such a file as 0xFFFFFFFF bytes and writes the data container's length
    // modulo 2^32; the phone reads until the short packet, as a real one does.
    const std::uint64_t size = (4ull << 30) + (100ull << 20) + 123;
    // The marks sit at both ends and on both sides of the 4 GiB border. The size is 4,399,825,019
    // bytes, or 104,857,723 modulo 2^32, so a copy that wraps around there would be short and miss
    // the later marks.
    const std::vector<std::pair<std::uint64_t, char>> marks = {
        {0, 'a'}, {(4ull << 30) - 1, 'b'}, {4ull << 30, 'c'}, {size - 1, 'd'}};
    const auto source = root / "huge.bin";
    writeSparse(source, size, marks);
    ASSERT_TRUE(open());
    const auto uploaded =
        blockOn(backend->upload(QString::fromStdString(source.string()), "huge.bin", size, storage,
                                device::rootFolderID, [](quint64, quint64) { return true; }),
                120000); // it takes some 16 s of processor time
    EXPECT_EQ(uploaded.size, size);
    const auto copy = root / "internal/huge.bin";
    // Stops the test if the size is wrong, since marks beyond the end could not be read.
    ASSERT_EQ(std::filesystem::file_size(copy), size);
    for (const auto &[at, byte] : marks)
        EXPECT_EQ(byteAt(copy, at), byte) << "at " << at;
    // A size field of 32 bits cannot hold this number, so the listing must get it from a wider
    // one.
    EXPECT_EQ(item("huge.bin").size, size);
}

TEST_F(MTPBackendTest, AFileTooLargeForTheStorageFailsClearly)
{
    // A file system that takes files of at most 1 MiB: the phone answers Object_Too_Large to the
    // announced size and keeps nothing.
    phone->setLargestFile(storage, 1 << 20);
    const auto source = root / "two.bin";
    // 2 MiB, twice what the phone's storage takes for a single file.
    writeSparse(source, 2 << 20, {{0, 'x'}});
    ASSERT_TRUE(open());
    const auto tooLarge =
        errorOf(backend->upload(QString::fromStdString(source.string()), "two.bin", 2 << 20, storage,
                                device::rootFolderID, [](quint64, quint64) { return true; }));
    ASSERT_TRUE(tooLarge);
    // A message of its own: freeing space would not help here, so it must not read like the one
    // for a full phone.
    EXPECT_EQ(tooLarge->errorDescription(), "The file is too large for the phone's storage.");
    EXPECT_FALSE(std::filesystem::exists(root / "internal/two.bin"));
    EXPECT_TRUE(blockOn(backend->list(storage, device::rootFolderID)).isEmpty());
}

// A batch into open files: one GetObject per file, each file told in order, a file gone from the
// phone a failure of its own, and the rest still copied.
TEST_F(MTPBackendTest, ABatchCopiesIntoOpenFilesAndToldEachOutcome)
{
    put("Docs/a.jpg", 0, "first");
    put("Docs/b.jpg", 0, "second");
    put("Docs/c.jpg", 0, "third");
    ASSERT_TRUE(open());
    const auto docs = item("Docs");
    const auto a = item("a.jpg", docs.id);
    const auto b = item("b.jpg", docs.id);
    const auto c = item("c.jpg", docs.id);
    // Deleted after its item was fetched, so the batch gets an entry in the middle that the phone
    // no longer knows.
    blockOn(backend->delete_(b));
    EXPECT_TRUE(backend->writesIntoFiles(a));

    QList<device::DownloadRequest> requests;
    std::vector<int> descriptors;
    for (const auto &file : {a, b, c}) {
        const auto to = root / ("copy-" + file.name.toStdString());
        // The test opens these files and closes them itself. The batch writes through the
        // descriptors, so they must stay open until it has returned.
        descriptors.push_back(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        requests << device::DownloadRequest{
            file, device::WritableFile{descriptors.back(), QString::fromStdString(to)}};
    }
    std::vector<std::pair<qsizetype, bool>> told; // on the worker, read after the batch
    phone->reset();
    blockOn(backend->downloadBatch(
        requests, [](qsizetype, quint64, quint64) { return true; },
        [&told](qsizetype index, std::exception_ptr error) {
            // A null error means that the file was copied. Returning true each time lets the batch
            // go on, so c is still copied after b fails.
            told.emplace_back(index, error == nullptr);
            return true;
        }));
    for (const int fd : descriptors)
        ::close(fd);
    // One report per request, in the order of the requests: b, at index 1, fails alone.
    EXPECT_EQ(told, (std::vector<std::pair<qsizetype, bool>>{{0, true}, {1, false}, {2, true}}));
    EXPECT_EQ(read(root / "copy-a.jpg"), "first");
    EXPECT_EQ(read(root / "copy-c.jpg"), "third");
    const auto requested = phone->requests();
    // The deleted file is asked for as well, so its failure is the phone's own answer. Other
    // requests are not counted here.
    EXPECT_EQ(std::count(requested.begin(), requested.end(), sim::ptp::op::GetObject), 3);
}
