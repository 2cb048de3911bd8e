#include "LogMark.h"
#include "PhotoFixtures.h"
#include "apple/HeifChildren.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

using apple::HeifChild;
using apple::HeifChildren;
using Ending = HeifChild::Ending;

using namespace photo_fixtures;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_THREAD__)
// Qt is not built for ThreadSanitizer, and a helper converts and scales large pictures on Qt's
// pool, whose hand-offs the sanitizer cannot see: in the helpers, only races of the project's own
// code count. Set before any thread starts; the helpers inherit it.
const bool helpersIgnoreQt = [] {
    qputenv("TSAN_OPTIONS", qgetenv("TSAN_OPTIONS") + " ignore_noninstrumented_modules=1");
    return true;
}();
#endif

// The helper processes this test process runs now.
std::set<pid_t> helpers()
{
    std::set<pid_t> found;
    const QString self = QString::number(::getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self.toUtf8() &&
            QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() ==
                QLatin1String("tovarindo-heif"))
            found.insert(pid.toInt());
    }
    return found;
}

long residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toLong() * ::sysconf(_SC_PAGESIZE);
}

// The application's settings, with what the helpers write to their standard error forwarded to
// the test's and kept: a sanitizer's report there is a fault of the helper, whatever ended it.
struct Forwarded
{
    std::mutex mutex;
    QByteArray output;

    HeifChildren::Settings settings()
    {
        HeifChildren::Settings settings = HeifChildren::defaults();
        settings.output = [this](QByteArrayView text) {
            std::cerr.write(text.data(), text.size()).flush();
            std::lock_guard lock(mutex);
            output += text;
        };
        return settings;
    }
    bool sanitizerSpoke()
    {
        std::lock_guard lock(mutex);
        return output.contains("Sanitizer") || output.contains("runtime error");
    }
};

const char *named(Ending ending)
{
    switch (ending) {
    case Ending::answered:
        return "answered";
    case Ending::memory:
        return "memory ceiling";
    case Ending::wall:
        return "wall-time ceiling";
    case Ending::processor:
        return "processor ceiling";
    case Ending::signal:
        return "signal";
    case Ending::exited:
        return "exit";
    case Ending::malformed:
        return "malformed answer";
    case Ending::stopped:
        return "stopped";
    case Ending::unavailable:
        return "unavailable";
    }
    return "?";
}

} // namespace

TEST(HeifHelper, EveryPictureEndsAsItsHelperDecidesAndNeverTouchesTheApplication)
{
    using namespace heif_boxes;
    const QByteArray tile = heic(64, 64);
    const Location tileData = tileLocation(tile);
    const auto codedData = [&](quint32 id) { return Location{id, tileAt(), tileData.length, false}; };
    // The tile's coded stream, said to be 16,376 × 16,376: within libheif's limit on a side, over a
    // gigabyte once decoded, whatever size the file declares.
    const QByteArray huge = hvcCCodedAs(tile, 16376, 16376);
    const QSize declared(16384, 1);

    // A grid that declares 16,384 × 1 and whose header says 16,383 × 16,383: the files below that
    // read it two ways make a reader of the item table judge the small grid while libheif decodes
    // the huge one.
    const QByteArray hugeGrid = gridData({16383, 16383}), smallGrid = gridData(declared);
    const quint32 grid = quint32(hugeGrid.size());
    const Location hugeAt{1, 0, grid}, smallAt{1, grid, grid};
    const QByteArray pictures = iinf({infe(1, "grid"), infe(2, "hvc1")});
    const QByteArray common = iref({{1, {2}}}) + iprp(tile, declared);
    const QByteArray hugeMeta = meta(pictures + common + iloc({hugeAt, tileData}) + box("idat", hugeGrid));
    const QByteArray indexed =
        fullBox("iloc", 1,
                be({{0x44, 1}, {0x04, 1}, {2, 2}}) +
                    be({{2, 2}, {0, 2}, {0, 2}, {1, 2}, {tileData.offset, 4}, {tileData.length, 4}}) +
                    be({{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 4}, {grid, 4}, {1 + grid, 4}, {grid, 4}}));
    const QByteArray toTheEnd =
        fullBox("iloc", 1,
                be({{0x44, 1}, {0, 1}, {2, 2}}) +
                    be({{2, 2}, {0, 2}, {0, 2}, {1, 2}, {tileData.offset, 4}, {tileData.length, 4}}) +
                    be({{1, 2}, {1, 2}, {0, 2}, {2, 2}, {grid, 4}, {0, 4}, {0, 4}, {grid, 4}}));
    const QByteArray hidden =
        fullBox("iref", 0,
                box("dimg", be({{9, 2}, {1, 2}, {2, 2}}) + box("dimg", be({{1, 2}, {1, 2}, {3, 2}}))) +
                    box("dimg", be({{3, 2}, {1, 2}, {2, 2}})));

    // Item 1 of `type1` made of `inputs`; item 3 of `type3` (its data some bytes of Exif), and
    // item 4, where `more` names it, made of item 3.
    const QByteArray exif = QByteArray(4, '\0') + QByteArray("MM\0*", 4);
    const auto madeOf = [&](const char *type1, const QList<quint32> &inputs, const char *type3,
                            const QList<QByteArray> &more = {}) {
        const QByteArray type(type1);
        const QByteArray data = type == "iovl"   ? overlayData({64, 64})
                                : type == "grid" ? gridData({64, 64})
                                                 : "";
        const quint32 at = quint32(data.size());
        return heifFile(tile,
                        meta(iinf(QList<QByteArray>{infe(1, type1), infe(2, "hvc1"), infe(3, type3)} + more) +
                             iref({{1, inputs}, {4, {3}}}) + iprp(tile, {64, 64}, {1, 4}) +
                             iloc({{1, 0, at}, tileData, {3, at, quint32(exif.size())}, {4}}) +
                             box("idat", data + exif)));
    };
    // Item 1 of `type` made of `inputs` times the tile, with `more` boxes.
    const auto honest = [](const QByteArray &picture, const char *type, const QByteArray &data, int inputs,
                           QSize size, const QByteArray &more = {}) {
        return heifFile(picture, meta(iinf({infe(1, type), infe(2, "hvc1")}) +
                                      iref({{1, QList<quint32>(inputs, 2)}}) + iprp(picture, size) + more +
                                      iloc({{1, 0, quint32(data.size())}, tileLocation(picture)}) +
                                      box("idat", data)));
    };
    // A photo of 4,032 × 3,024 whose pictures are kept upright: a grid of two tiles, 3,024 × 4,032,
    // turned a quarter by an identity, or laid with a third tile onto an overlay.
    const QByteArray half = heic(1512, 4032, {}, 0, true);
    const QByteArray quarter = box("irot", be({{1, 1}}));
    const auto upright = [&](bool overlay) {
        const QByteArray data = overlay ? overlayData({4032, 3024}, 2) : QByteArray();
        const Location halfData{3, tileAt(), quint32(codedTile(half).size()), false};
        const QByteArray grid2 = gridData({3024, 4032}, 2, 1);
        return heifFile(
            half,
            meta(iinf({infe(1, overlay ? "iovl" : "iden"), infe(2, "grid"), infe(3, "hvc1")}) +
                 iref({{1, overlay ? QList<quint32>{2, 3} : QList<quint32>{2}}, {2, {3, 3}}}) +
                 iprpOf({detail::findBox(half, "hvcC"), ispe({1512, 4032}), ispe({3024, 4032}), quarter,
                         ispe({4032, 3024})},
                        {{1, overlay ? QList<quint8>{5} : QList<quint8>{3, 4}}, {2, {3}}, {3, {1, 2}}}) +
                 iloc({{1, 0, quint32(data.size())},
                       {2, quint32(data.size()), quint32(grid2.size())},
                       halfData}) +
                 box("idat", data + grid2)));
    };
    // The huge coded stream as the primary picture, as a grid's tiles, under an identity, and as
    // the alpha plane of an honest picture.
    const QByteArray hugeCoded =
        heifFile(tile, meta(iinf({infe(1, "hvc1")}) + iprpOf({huge, ispe(declared)}, {{1, {1, 2}}}) +
                            iloc({codedData(1)})));
    const auto overHuge = [&](const char *type, const QByteArray &data, int inputs) {
        return heifFile(tile,
                        meta(iinf({infe(1, type), infe(2, "hvc1")}) + iref({{1, QList<quint32>(inputs, 2)}}) +
                             iprpOf({huge, ispe(declared)}, {{1, {2}}, {2, {1, 2}}}) +
                             iloc({{1, 0, quint32(data.size())}, codedData(2)}) + box("idat", data)));
    };
    const QByteArray alpha =
        heifFile(tile, meta(iinf({infe(1, "hvc1"), infe(2, "hvc1")}) +
                            fullBox("iref", 0, box("auxl", be({{2, 2}, {1, 2}, {1, 2}}))) +
                            iprpOf({detail::findBox(tile, "hvcC"), ispe({64, 64}), huge,
                                    fullBox("auxC", 0, QByteArray("urn:mpeg:hevc:2015:auxid:1", 27))},
                                   {{1, {1, 2}}, {2, {3, 2, 4}}}) +
                            iloc({codedData(1), codedData(2)})));

    const QByteArray bigTile = heic(512, 512, {}, 0, true);
    const QSize none;
    const struct
    {
        const char *what;
        QByteArray file;
        Ending ending;
        QSize thumbnail; // for an answer: the thumbnail's size, empty for none
        int signal = 0;
    } rows[] = {
        // Decoded far larger than declared: ended at the memory ceiling.
        {"a coded stream larger than its declared size", hugeCoded, Ending::memory, none},
        // libheif refuses a grid whose tiles are larger than its limit on a side allows together.
        {"a grid of such tiles", overHuge("grid", gridData(declared, 2, 2), 4), Ending::answered, none},
        {"an identity over one", overHuge("iden", {}, 1), Ending::memory, none},
        {"an alpha plane of that size", alpha, Ending::memory, none},
        // libheif 1.15 checks that a grid's tiles are pictures, not an overlay's or identity's
        // inputs: it aborts on any other.
        {"an overlay of an Exif item", madeOf("iovl", {3}, "Exif"), Ending::signal, none, SIGABRT},
        {"an identity of an Exif item", madeOf("iden", {3}, "Exif"), Ending::signal, none, SIGABRT},
        {"an overlay of a 'mime' item", madeOf("iovl", {3}, "mime"), Ending::signal, none, SIGABRT},
        {"an overlay of a 'jpeg' item", madeOf("iovl", {3}, "jpeg"), Ending::signal, none, SIGABRT},
        {"an overlay of an identity of an Exif item", madeOf("iovl", {4}, "Exif", {infe(4, "iden")}),
         Ending::signal, none, SIGABRT},
        {"an identity of itself", madeOf("iden", {1}, "Exif"), Ending::answered, none},

        // A grid's or overlay's header that names far more than the file declares is refused
        // before anything is decoded.
        {"a grid of 16,000 × 12,000 that declares 64 × 48", heicGrid(tile, {64, 48}, {16000, 12000}, 1, 1),
         Ending::answered, none},
        {"an overlay of 16,000 × 16,000 that declares 16,000 × 48",
         heicGrid(tile, {16000, 48}, {16000, 16000}, 1, 1, true), Ending::answered, none},
        {"a grid of 16,383 × 16,383 that declares 8,000 × 8,000",
         heicGrid(tile, {8000, 8000}, {16383, 16383}, 1, 1), Ending::answered, none},

        // Files that libheif reads one way and a reader of the item table could read another.
        {"two 'infe' for one item",
         heifFile(tile, meta(iinf({infe(1, "grid"), infe(2, "hvc1"), infe(1, "hvc1")}) + common +
                             iloc({hugeAt, tileData}) + box("idat", hugeGrid))),
         Ending::answered, none},
        {"a second 'iinf'",
         heifFile(tile, meta(pictures + iinf({infe(1, "hvc1")}) + common + iloc({hugeAt, tileData}) +
                             box("idat", hugeGrid))),
         Ending::answered, none},
        {"a second 'iloc'",
         heifFile(tile, meta(pictures + common + iloc({hugeAt, tileData}) + iloc({smallAt}) +
                             box("idat", hugeGrid + smallGrid))),
         Ending::answered, none},
        {"a second 'idat'",
         heifFile(tile, meta(pictures + common + iloc({hugeAt, tileData}) + box("idat", hugeGrid) +
                             box("idat", smallGrid))),
         Ending::answered, none},
        {"a second 'iprp'",
         honest(tile, "grid", gridData({128, 64}, 2, 1), 2, {128, 64}, iprp(tile, {64, 48})),
         Ending::answered,
         {128, 64}},
        {"two 'meta'",
         heifFile(tile, meta(pictures + common + iloc({{1, 0, grid}, tileData}) + box("idat", smallGrid)) +
                            hugeMeta),
         Ending::memory, none},
        {"an extent index in an 'iloc' of version 1",
         heifFile(tile, meta(pictures + common + indexed +
                             box("idat", QByteArray(1, '\0') + hugeGrid + smallGrid))),
         Ending::memory, none},
        {"an extent of length 0",
         heifFile(tile, meta(pictures + common + toTheEnd + box("idat", hugeGrid + smallGrid))),
         Ending::answered, none},
        {"a reference hidden in another",
         heifFile(tile, meta(iinf({infe(1, "grid"), infe(2, "hvc1"), infe(3, "grid")}) + hidden +
                             iprp(tile, declared, {1, 3}) + iloc({{1, 0, grid}, tileData, {3, grid, grid}}) +
                             box("idat", smallGrid + hugeGrid))),
         Ending::answered, none},

        // Honest pictures: a photo, an overlay, an identity, a panorama wider than a square of the
        // pixel budget, and a photo kept upright by an identity or an overlay.
        {"a grid",
         honest(tile, "grid", gridData({128, 64}, 2, 1), 2, {128, 64}),
         Ending::answered,
         {128, 64}},
        {"an overlay",
         honest(tile, "iovl", overlayData({128, 64}, 2), 2, {128, 64}),
         Ending::answered,
         {128, 64}},
        {"an identity", honest(tile, "iden", {}, 1, {64, 64}), Ending::answered, {64, 64}},
        {"a panorama",
         honest(bigTile, "grid", gridData({9216, 512}, 18, 1), 18, {9216, 512}),
         Ending::answered,
         {360, 20}},
        {"an identity turning a grid upright", upright(false), Ending::answered, {360, 270}},
        {"an overlay of a grid and a tile", upright(true), Ending::answered, {360, 270}},
    };

    Forwarded forwarded;
    testing_support::LogMark log;
    {
        // A ceiling below what the alpha plane takes in every build, so that each row ends the
        // same way in all of them, and above what the honest rows take.
        HeifChildren::Settings settings = forwarded.settings();
        settings.ceilings.memory = 512 << 20;
        HeifChildren children(settings);
        // What the pictures cost this process, counted once its threads run.
        children.decodeAndWait(heic(64, 64), 360);
        const long before = residentBytes();
        // Two at a time, as the application asks.
        std::vector<HeifChildren::Result> results(std::size(rows));
        std::atomic<int> left = int(std::size(rows));
        for (size_t i = 0; i < std::size(rows); ++i)
            children.decode(rows[i].file, 360, [&results, &left, i](HeifChildren::Result result) {
                results[i] = std::move(result);
                --left;
            });
        while (left > 0)
            std::this_thread::sleep_for(10ms);
        int failures = 0;
        for (size_t i = 0; i < std::size(rows); ++i) {
            const auto &row = rows[i];
            const HeifChildren::Result &result = results[i];
            EXPECT_STREQ(named(result.ending), named(row.ending)) << row.what;
            EXPECT_EQ(thumbnailSize(result.jpeg), row.thumbnail) << row.what;
            if (row.signal) {
                EXPECT_EQ(result.code, row.signal) << row.what;
            }
            failures += result.ending == Ending::answered ? 0 : 1;
        }
        EXPECT_FALSE(forwarded.sanitizerSpoke());
        EXPECT_LT(residentBytes() - before, 32l << 20) << "held by this process";
        // Each failure is logged once.
        EXPECT_EQ(log.lines().filter(QStringLiteral("A HEIF picture got no thumbnail")).size(), failures);

        // Honest pictures still decode, in the processes that served hostile ones.
        EXPECT_EQ(thumbnailSize(children.decodeAndWait(heic(800, 600), 360).jpeg), QSize(360, 270));
        EXPECT_EQ(thumbnailSize(children.decodeAndWait(heic(800, 600), 360).jpeg), QSize(360, 270));
        EXPECT_FALSE(helpers().empty());
    }
    EXPECT_TRUE(helpers().empty()) << "no helper outlives its owner";
}

TEST(HeifHelper, AHelperKilledWhileItDecodesCostsOnlyItsPicture)
{
    Forwarded forwarded;
    HeifChildren children(forwarded.settings());
    // 48 megapixels: long enough to be caught in the middle.
    const QByteArray photo = heicGrid(heic(504, 504, {}, 0, true), {8064, 6048}, {8064, 6048}, 16, 12);
    std::atomic<bool> done = false;
    HeifChildren::Result killed;
    children.decode(photo, 360, [&](HeifChildren::Result result) {
        killed = std::move(result);
        done = true;
    });
    // Killed once it holds what decoding takes.
    bool sent = false;
    while (!done) {
        for (const pid_t pid : helpers()) {
            QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
            if (!sent && statm.open(QIODevice::ReadOnly) &&
                statm.readAll().split(' ').value(1).toLong() * ::sysconf(_SC_PAGESIZE) > (64l << 20))
                sent = ::kill(pid, SIGKILL) == 0;
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(killed.ending, Ending::signal);
    EXPECT_EQ(killed.code, SIGKILL);
    EXPECT_FALSE(killed.jpeg);
    EXPECT_EQ(thumbnailSize(children.decodeAndWait(heic(800, 600), 360).jpeg), QSize(360, 270));
    EXPECT_FALSE(forwarded.sanitizerSpoke());
}

TEST(HeifHelper, WithoutItsHelperAPictureGetsNoThumbnailAndTheReasonIsLoggedOnce)
{
    HeifChildren::Settings settings = HeifChildren::defaults();
    settings.helper = QDir::temp().filePath(QStringLiteral("no-such-folder/tovarindo-heif"));
    testing_support::LogMark log;
    HeifChildren children(settings);
    for (int i = 0; i < 3; ++i) {
        const HeifChildren::Result result = children.decodeAndWait(heic(64, 64), 360);
        EXPECT_EQ(result.ending, Ending::unavailable);
        EXPECT_FALSE(result.jpeg);
    }
    const QStringList lines = log.lines().filter(QStringLiteral("HEIF pictures get no thumbnails"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(settings.helper)) << lines[0].toStdString();
}

TEST(HeifHelper, EightPicturesAtOnceAreDecodedTwoAtATimeByTwoHelpers)
{
    Forwarded forwarded;
    const QByteArray photo = heic(3072, 3072, {}, 0, true);
    HeifChildren children(forwarded.settings());
    std::atomic<int> made = 0, left = 8;
    for (int i = 0; i < 8; ++i)
        children.decode(photo, 360, [&](HeifChildren::Result result) {
            made += thumbnailSize(result.jpeg) == QSize(360, 360) ? 1 : 0;
            --left;
        });
    std::set<pid_t> seen;
    size_t most = 0;
    while (left > 0) {
        const std::set<pid_t> now = helpers();
        most = std::max(most, now.size());
        seen.insert(now.begin(), now.end());
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(made, 8);
    EXPECT_LE(most, 2u);
    EXPECT_LE(seen.size(), 2u) << "a sound helper serves the next picture";
}

TEST(HeifHelper, TheApplicationHoldsAHelperToItsAnswersAndCeilings)
{
    // A stand-in that misbehaves as each picture tells it to. One ceiling at a time is short, so
    // that a loaded machine never ends a picture by the other first.
    HeifChildren::Settings settings = HeifChildren::defaults();
    settings.helper = QStringLiteral(TOVARINDO_MISBEHAVING_HELPER);
    std::atomic<qsizetype> written = 0;
    settings.output = [&written](QByteArrayView text) { written += text.size(); };
    HeifChildren::Settings shortWall = settings, shortProcessor = settings;
    shortWall.ceilings.wall = 3s;
    shortProcessor.ceilings.processor = 300ms;

    const QByteArray thumbnail = encode(filled(360, 270), "JPEG");
    const struct
    {
        const char *what;
        QByteArray picture;
        Ending ending;
        QSize thumbnail = {};
        int code = 0;
        bool busy = false; // held to the short processor ceiling, not to the short wall
    } rows[] = {
        {"a thumbnail", "echo:" + thumbnail, Ending::answered, {360, 270}},
        {"no thumbnail", "echo:", Ending::answered},
        {"a PNG", "echo:" + encode(filled(36, 27), "PNG"), Ending::malformed},
        {"a JPEG larger than asked", "echo:" + encode(filled(361, 100), "JPEG"), Ending::malformed},
        {"the start of a JPEG and nothing more", "echo:" + thumbnail.left(4), Ending::malformed},
        {"an answer longer than any thumbnail", "length:" + QByteArray::number((1 << 20) + 1),
         Ending::malformed},
        {"an answer cut short", "length:100", Ending::wall},
        {"an end without an answer", "exit:3", Ending::exited, {}, 3},
        {"silence", "sleep", Ending::wall},
        {"a busy processor", "spin", Ending::processor, {}, 0, true},
        {"standard error without end", "babble", Ending::wall},
        {"a megabyte on its standard error first", "chatter:" + thumbnail, Ending::answered, {360, 270}},
    };
    HeifChildren children(shortWall), busyChildren(shortProcessor);
    std::vector<HeifChildren::Result> results(std::size(rows));
    std::atomic<int> left = int(std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        (rows[i].busy ? busyChildren : children)
            .decode(rows[i].picture, 360, [&results, &left, i](HeifChildren::Result result) {
                results[i] = std::move(result);
                --left;
            });
    while (left > 0)
        std::this_thread::sleep_for(10ms);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_STREQ(named(results[i].ending), named(rows[i].ending)) << rows[i].what;
        EXPECT_EQ(thumbnailSize(results[i].jpeg), rows[i].thumbnail) << rows[i].what;
        EXPECT_EQ(results[i].code, rows[i].code) << rows[i].what;
    }
    EXPECT_GE(written, 1 << 20) << "what a helper writes to its standard error is read as it comes";
}
