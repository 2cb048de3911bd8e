/*
 * Runs the AFC file client against a simulated iPhone whose media folder is an ordinary local
 * directory. Tests place files there directly, or look there after the client has acted, so the
 * phone's side is checked apart from the client's own answers. Failures come from setAFCError(),
 * unplug() or bad paths and are compared as the texts a user would see, through errorOf(). An
 * error set for an operation is cleared with code 0 before that operation is used normally again.
 * The table of codes at the end needs no phone.
 */
#include "AppleTestSupport.h"
#include "IPhoneSimulator.h"

#include <QDir>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

using apple::AFCClient;
using namespace apple_testing;
using testing_support::IPhoneSimulator;

namespace {

// A simulated iPhone, opened, with a local folder for copies.
struct AFCClientTest : ::testing::Test
{
    // Declaration order matters: the simulator must be there before openDevice() runs, and afc
    // refers to the client obtained from connection.
    IPhoneSimulator sim;
    std::shared_ptr<apple::IOSConnection> connection = openDevice();
    AFCClient &afc = *connection->media();
    QTemporaryDir local;

    QString media(const QString &path) const { return sim.mediaPath() + path; }
};

// Records the progress reports of one transfer and can stop it. The function captures this object,
// so it must outlive the transfer.
struct Calls
{
    std::vector<std::pair<quint64, quint64>> seen;
    int stopAfter = -1; // answer false on this call (1-based); never when -1
    device::ProgressFunction function()
    {
        return [this](quint64 done, quint64 total) {
            seen.emplace_back(done, total);
            // The report is counted before the comparison: with stopAfter 1 the first call makes
            // the size 1 and answers false.
            return int(seen.size()) != stopAfter;
        };
    }
};

// The step in which the tests expect transfers to advance; sizes below are built around it to give
// full chunks and a short last one.
const quint64 chunk = 524288;

// Bytes in which every chunk has its own: a copy that lands every chunk in one buffer shows a
// chunk that kept another's bytes.
QByteArray chunkedBytes(qsizetype size)
{
    QByteArray data(size, '\0');
    // The quotient is what tells chunks apart: 524288 * 7 is a multiple of 256, so i * 7 alone
    // repeats in each chunk. With it, the chunks start with bytes 0, 1 and 2.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / qsizetype(chunk));
    return data;
}

} // namespace

TEST_F(AFCClientTest, ListsFoldersAndReadsEntries)
{
    QDir(sim.mediaPath()).mkpath("DCIM/100APPLE");
    writeFile(media("/DCIM/100APPLE/IMG_0001.JPG"), QByteArray(1234, 'x'));
    // 1,700,000,000.123456789 seconds after 1970
    const timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(
        utimensat(AT_FDCWD, QFile::encodeName(media("/DCIM/100APPLE/IMG_0001.JPG")).constData(), times, 0),
        0);

    const QList<AFCClient::Entry> root = afc.list("/");
    ASSERT_EQ(root.size(), 1);
    EXPECT_EQ(root[0].name, "DCIM");
    EXPECT_TRUE(root[0].isFolder);
    EXPECT_EQ(root[0].size, 0u);

    const QList<AFCClient::Entry> photos = afc.list("/DCIM/100APPLE");
    ASSERT_EQ(photos.size(), 1);
    // The time is kept to the millisecond: the 123456789 ns set above come back as 123 ms.
    EXPECT_EQ(photos[0], (AFCClient::Entry{"IMG_0001.JPG", false, false, 1234,
                                           QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC)}));
    // A trailing slash doesn't make the name empty. For a missing path, entry() returns nothing,
    // whereas list() throws.
    EXPECT_EQ(afc.entry("/DCIM/100APPLE/")->name, "100APPLE");
    EXPECT_EQ(afc.entry("/DCIM/missing"), std::nullopt);
    EXPECT_EQ(errorOf([&] { afc.list("/DCIM/missing"); }), "It's no longer on the iPhone.");
}

TEST_F(AFCClientTest, DownloadsWithProgressAndFailsOnShortOrStoppedCopies)
{
    const QByteArray data = chunkedBytes(qsizetype(chunk) * 2 + 1000);
    writeFile(media("/big.bin"), data);
    writeFile(media("/empty.txt"), {});
    const QString to = local.filePath("big.bin");

    // The file has 2 * 524288 + 1000 = 1049576 bytes, so the reports are 524288, 1048576 and
    // 1049576: running totals, not the size of each piece.
    Calls calls;
    afc.download("/big.bin", to, quint64(data.size()), calls.function());
    EXPECT_EQ(readFile(to), data);
    const quint64 total = quint64(data.size());
    EXPECT_EQ(calls.seen,
              (std::vector<std::pair<quint64, quint64>>{{chunk, total}, {2 * chunk, total}, {total, total}}));

    // An empty file is still created, but no progress is reported, so a caller can't wait for a
    // final call.
    Calls none;
    afc.download("/empty.txt", local.filePath("empty.txt"), 0, none.function());
    EXPECT_EQ(readFile(local.filePath("empty.txt")), "");
    EXPECT_TRUE(none.seen.empty());

    Calls stopping;
    stopping.stopAfter = 1;
    EXPECT_EQ(errorOf([&] { afc.download("/big.bin", to, total, stopping.function()); }), "Cancelled.");
    // One byte more is expected than the file holds, so reaching its end early is an error and not
    // a shorter copy.
    EXPECT_EQ(errorOf([&] { afc.download("/big.bin", to, total + 1, {}); }),
              "The iPhone stopped sending data.");
    EXPECT_EQ(errorOf([&] { afc.download("/big.bin", local.filePath("no/such/folder"), total, {}); }),
              "Couldn't save “folder” on this computer.");
    // A destination that is a symbolic link is refused, so nothing is written to the place it
    // points to.
    ASSERT_EQ(symlink("/tmp/elsewhere", QFile::encodeName(local.filePath("link")).constData()), 0);
    EXPECT_EQ(errorOf([&] { afc.download("/big.bin", local.filePath("link"), total, {}); }),
              "Couldn't save “link” on this computer.");
    EXPECT_EQ(errorOf([&] { afc.download("/gone.bin", to, 1, {}); }), "It's no longer on the iPhone.");

    // The text depends on the code alone: even a read that is answered with 18 says the iPhone is
    // full.
    sim.setAFCError("read", 18);
    EXPECT_EQ(errorOf([&] { afc.download("/big.bin", to, total, {}); }),
              "The iPhone is full. Free up some space on it and try again.");
}

TEST_F(AFCClientTest, UploadsAndNeverLeavesAPartialFile)
{
    QByteArray data(chunk + 10, 'u');
    writeFile(local.filePath("up.bin"), data);
    writeFile(local.filePath("empty"), {});
    const quint64 total = quint64(data.size());

    Calls calls;
    afc.upload(local.filePath("up.bin"), "/up.bin", total, calls.function());
    EXPECT_EQ(readFile(media("/up.bin")), data);
    EXPECT_EQ(calls.seen, (std::vector<std::pair<quint64, quint64>>{{chunk, total}, {total, total}}));

    Calls none;
    afc.upload(local.filePath("empty"), "/empty", 0, none.function());
    EXPECT_EQ(readFile(media("/empty")), "");
    EXPECT_TRUE(none.seen.empty());

    // The stop comes after the first of two chunks, when data has already been sent; the file must
    // be gone from the phone afterwards.
    Calls stopping;
    stopping.stopAfter = 1;
    EXPECT_EQ(
        errorOf([&] { afc.upload(local.filePath("up.bin"), "/stopped.bin", total, stopping.function()); }),
        "Cancelled.");
    EXPECT_FALSE(QFile::exists(media("/stopped.bin")));

    sim.setAFCError("write", 18);
    EXPECT_EQ(errorOf([&] { afc.upload(local.filePath("up.bin"), "/full.bin", total, {}); }),
              "The iPhone is full. Free up some space on it and try again.");
    EXPECT_FALSE(QFile::exists(media("/full.bin")));
    // Without this reset, the cases below could meet the forced write error instead of their own.
    sim.setAFCError("write", 0);

    EXPECT_EQ(errorOf([&] { afc.upload(local.filePath("missing.bin"), "/x.bin", 1, {}); }),
              "Couldn't read “missing.bin” on this computer.");
    EXPECT_EQ(errorOf([&] { afc.upload(local.filePath("up.bin"), "/no/folder/x.bin", total, {}); }),
              "It's no longer on the iPhone.");
}

TEST_F(AFCClientTest, ReadsTheStartOfAFile)
{
    writeFile(media("/photo.heic"), "0123456789");
    EXPECT_EQ(afc.read("/photo.heic", 4), "0123");
    // The length is an upper limit: asking for 100 of 10 bytes gives those 10, unlike a download,
    // which fails when the data falls short.
    EXPECT_EQ(afc.read("/photo.heic", 100), "0123456789");
    EXPECT_EQ(afc.read("/photo.heic", 0), "");
    EXPECT_EQ(errorOf([&] { afc.read("/missing", 4); }), "It's no longer on the iPhone.");

    // More than a chunk, the last one short.
    const QByteArray large = chunkedBytes(qsizetype(chunk) * 2 + 10);
    writeFile(media("/large.heic"), large);
    // 524298 bytes take a second chunk of which only 10 are wanted; the next line asks for one
    // byte past the end.
    EXPECT_EQ(afc.read("/large.heic", qint64(chunk) + 10), large.left(qsizetype(chunk) + 10));
    EXPECT_EQ(afc.read("/large.heic", large.size() + 1), large);
}

TEST_F(AFCClientTest, FolderRenameAndRemoveCodesBecomeTexts)
{
    AFCClient &a = afc;
    // The media folder has no "Books" yet, so the missing parent must be created too.
    a.makeFolder("/Books/Old");
    writeFile(media("/Books/Old/a.txt"), "a");
    a.rename("/Books/Old/a.txt", "/Books/b.txt");
    EXPECT_EQ(readFile(media("/Books/b.txt")), "a");
    // "Old" and "b.txt" are both still inside, and remove() doesn't delete a folder's contents.
    EXPECT_EQ(errorOf([&] { a.remove("/Books"); }), "The folder isn't empty.");
    a.remove("/Books/b.txt");
    EXPECT_EQ(errorOf([&] { a.remove("/Books/b.txt"); }), "It's no longer on the iPhone.");

    sim.setAFCError("make_dir", 10);
    EXPECT_EQ(errorOf([&] { a.makeFolder("/New"); }), "The iPhone didn't allow this.");
    sim.setAFCError("rename", 16);
    EXPECT_EQ(errorOf([&] { a.rename("/Books/Old", "/Books/Older"); }),
              "Something with that name is already there.");
    // The error is limited to this one path: the folder itself can be read, but the query about
    // its child fails.
    sim.setAFCError("file_info", 10, "/Books/Old");
    EXPECT_EQ(errorOf([&] { a.list("/Books"); }), "The iPhone didn't allow this.")
        << "any error ends a listing";

    EXPECT_GT(a.deviceInfo("FSTotalBytes"), 0u);
    // An unknown key gives 0 instead of an error, so 0 can't be told apart from a missing value.
    EXPECT_EQ(a.deviceInfo("NoSuchKey"), 0u);
}

TEST_F(AFCClientTest, KeepsChildNamesAsTheDeviceSentThem)
{
    QDir(sim.mediaPath()).mkpath("Docs/a");
    // A real five-byte file lies where the raw name "a/b" would lead if joined to the folder's
    // path. A size of 0 and no date below show that the client didn't look there.
    writeFile(media("/Docs/a/b"), "inner");
    sim.addRawNames("/Docs", {"a/b"});
    const int queriesBefore = sim.count("afc:10");
    const QList<AFCClient::Entry> entries = afc.list("/Docs");
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[1], (AFCClient::Entry{"a/b", false, false, 0, std::nullopt}));
    EXPECT_EQ(sim.count("afc:10") - queriesBefore, 1) << "the unsafe name named no query";
}

TEST_F(AFCClientTest, UnpluggingDisconnects)
{
    sim.unplug();
    EXPECT_EQ(errorOf([&] { afc.list("/"); }), disconnected);
    // Device information doesn't throw on a lost connection as a listing does; it falls back to 0.
    EXPECT_EQ(afc.deviceInfo("FSTotalBytes"), 0u);
}

TEST(AFCClientCodes, EachCodeHasItsText)
{
    // The client has no connection, only the name put into the texts. That is enough for check(),
    // which turns a code into an error and lets 0 pass.
    const AFCClient ipad(nullptr, "iPad");
    const std::pair<int, QString> cases[] = {
        {0, "<no error>"},
        {8, "It's no longer on the iPad."},
        {10, "The iPad didn't allow this."},
        {11, disconnected},
        {16, "Something with that name is already there."},
        {18, "The iPad is full. Free up some space on it and try again."},
        {30, disconnected},
        {33, "The folder isn't empty."},
        {14, "The iPad couldn't do this (error 14)."},
        {1, "The iPad couldn't do this (error 1)."},
        {34, "The iPad couldn't do this (error 34)."},
        {-1, "The iPad couldn't do this (error -1)."},
    };
    // Codes without a text of their own, such as 14 or -1, keep their number in the message.
    for (const auto &[code, text] : cases)
        EXPECT_EQ(errorOf([&] { ipad.check(code); }), text) << code;
    // With no connection, operations report a disconnected phone.
    EXPECT_EQ(errorOf([&] { ipad.list("/"); }), disconnected);
    EXPECT_EQ(errorOf([&] { ipad.makeFolder("/x"); }), disconnected);
}
