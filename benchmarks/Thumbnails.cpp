// Thumbnails of phones' pictures as the application asks for them: through the helper processes
// that device::ThumbnailHelpers keeps (ThumbnailHelpers::jpeg, one task per tile), side by side
// with how they were made in this process before (Qt's readers on Qt's pool; libheif on it, two
// at a time).
// - A screen of 24 photos: 4,032 × 3,024 JPEGs, and HEICs of 48 distinct tiles holding a 320 × 240
//   thumbnail, with 2, 4 and 8 helpers. Counter: milliseconds per screen.
// - A quick scroll over 1,008 such photos, each screen cancelled as the next comes (as the grid
//   does): the time from the last screen's requests to its last thumbnail.
// - Lying pictures, HEIF and JPEG: how long each holds a helper, alone and eight at once, and how
//   much this process grows meanwhile.
// - Honest 48-megapixel grids and 16,000 × 3,000 panoramas, eight at once, with one busy process per
//   processor beside them: how many get their thumbnail.
// - What watching costs: this process's processor time per picture in flight, for helpers that
//   decode large pictures and for one that floods its standard error.
#include "BlockOn.h"
#include "HeifDecoder.h"
#include "PhotoFixtures.h"
#include "Rounds.h"
#include "ThumbnailJPEG.h"
#include "device/ThumbnailHelpers.h"
#include "runtime/Continuation.h"
#include "runtime/ProcessSettings.h"
#include "runtime/Sleep.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <benchmark/benchmark.h>
#include <csignal>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace photo_fixtures::heif_boxes;
using device::ThumbnailHelpers;
using device::ThumbnailRequest;
using photo_fixtures::photoImage;
using photo_fixtures::written;

constexpr int side = 360;
constexpr int screen = 24;

// A tile of photo-like content: gradients and noise (`seed` makes each distinct), encoded at
// libheif's default quality.
QByteArray photoTile(int width, int height, quint32 seed = 7)
{
    QRandomGenerator noise(seed);
    return photo_fixtures::heicOf(width, height, [&noise, seed](int x, int y) {
        return (x / 3 + 2 * y + (x % 3) * 60 + int(seed) * 13) / 4 + noise.bounded(24);
    });
}

// A phone's HEIC photo: 4,032 × 3,024 of 8 × 6 distinct tiles of 512 × 512, holding a 320 × 240
// thumbnail, its coded data in 'mdat' as a phone writes it.
QByteArray phonePhoto()
{
    QByteArray coded;
    QList<QByteArray> items{infe(1, "grid")};
    QList<Location> locations;
    const QByteArray grid = gridData({4032, 3024}, 8, 6);
    locations << Location{1, 0, quint32(grid.size())};
    QByteArray tiles = be({{1, 2}, {48, 2}});
    QByteArray firstTile;
    const quint32 start = quint32(ftyp().size() + 8);
    for (quint32 i = 0; i < 48; ++i) {
        const QByteArray tile = photoTile(512, 512, 100 + i);
        if (i == 0)
            firstTile = tile;
        const QByteArray data = codedTile(tile);
        items << infe(2 + i, "hvc1");
        locations << Location{2 + i, start + quint32(coded.size()), quint32(data.size()), false};
        coded += data;
        tiles += be({{2 + i, 2}});
    }
    const QByteArray thumbnail = photoTile(320, 240, 99);
    const QByteArray thumbnailCoded = codedTile(thumbnail);
    items << infe(50, "hvc1");
    locations << Location{50, start + quint32(coded.size()), quint32(thumbnailCoded.size()), false};
    coded += thumbnailCoded;
    const QByteArray references = box("dimg", tiles) + box("thmb", be({{50, 2}, {1, 2}, {1, 2}}));
    QList<std::pair<quint32, QList<quint8>>> associations{{1, {3}}, {50, {4, 5}}};
    for (quint32 i = 0; i < 48; ++i)
        associations.append({2 + i, {1, 2}});
    const QByteArray properties =
        iprpOf({photo_fixtures::detail::findBox(firstTile, "hvcC"), ispe({512, 512}), ispe({4032, 3024}),
                photo_fixtures::detail::findBox(thumbnail, "hvcC"), ispe({320, 240})},
               associations);
    const QByteArray metadata =
        meta(iinf(items) + fullBox("iref", 0, references) + properties + iloc(locations) + box("idat", grid));
    return ftyp() + box("mdat", coded) + metadata;
}

struct Photos
{
    QByteArray jpeg = written(photoImage(4032, 3024), "jpeg");
    QByteArray heic = phonePhoto();
};
const Photos &photos()
{
    static const Photos made;
    return made;
}

const QByteArray &photo(int kind)
{
    return kind == 0 ? photos().jpeg : photos().heic;
}

// How pictures were made in this process before the helpers: Qt's readers on Qt's pool (as many
// at once as it has threads), HEIF by libheif there, two at a time.
QSemaphore heifDecodes(2);

runtime::Task<std::optional<QByteArray>> inProcess(QByteArray bytes)
{
    auto start = [bytes](runtime::Continuation<std::optional<QByteArray>> continuation) {
        QThreadPool::globalInstance()->start([bytes, continuation] {
            QImage image;
            if (thumbnailer::pictureFormat(bytes) == thumbnailer::PictureFormat::heif) {
                heifDecodes.acquire();
                image = thumbnailer::HeifDecoder::thumbnail(bytes, {side, device::shownSide, false});
                heifDecodes.release();
            } else {
                QBuffer buffer;
                buffer.setData(bytes);
                buffer.open(QIODevice::ReadOnly);
                QImageReader reader(&buffer);
                reader.setAutoTransform(true);
                const QSize size = reader.size();
                if (size.isValid() && std::max(size.width(), size.height()) > side)
                    reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
                image = reader.read();
            }
            continuation.resume(thumbnailer::thumbnailJPEG(std::move(image), side));
        });
    };
    co_return co_await runtime::withContinuation<std::optional<QByteArray>>(std::move(start));
}

// 1 when the tile's task gave a thumbnail.
runtime::Task<int> made(runtime::TaskHandle<std::optional<QByteArray>> tile)
{
    co_return (co_await tile) ? 1 : 0;
}

// The application's helpers, as many as asked; made once for each count.
std::shared_ptr<ThumbnailHelpers> helpers(int count)
{
    static std::map<int, std::shared_ptr<ThumbnailHelpers>> made;
    std::shared_ptr<ThumbnailHelpers> &owner = made[count];
    if (!owner) {
        ThumbnailHelpers::Settings settings = ThumbnailHelpers::defaults();
        settings.helpers = count;
        owner = std::make_shared<ThumbnailHelpers>(settings);
    }
    return owner;
}

runtime::Task<std::optional<QByteArray>> throughHelpers(std::shared_ptr<ThumbnailHelpers> owner,
                                                        QByteArray bytes)
{
    ThumbnailRequest request{std::move(bytes), side, device::shownSide, false};
    co_return co_await ThumbnailHelpers::jpeg(std::move(owner), std::move(request));
}

runtime::Task<int> fill(QByteArray bytes, int count)
{
    std::vector<runtime::TaskHandle<std::optional<QByteArray>>> tiles;
    for (int i = 0; i < screen; ++i)
        tiles.push_back(runtime::spawn(count > 0 ? throughHelpers(helpers(count), bytes) : inProcess(bytes)));
    int thumbnails = 0;
    for (auto &tile : tiles)
        thumbnails += (co_await tile) ? 1 : 0;
    co_return thumbnails;
}

void countScreens(benchmark::State &state, int made, int wanted)
{
    if (made != wanted)
        state.SkipWithError("a picture gave no thumbnail");
    state.counters["per_picture"] = benchmark::Counter(
        double(wanted), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A screen of photos: arguments the kind (0 JPEG, 1 HEIC) and the helpers (0: in this process).
void BM_Screen(benchmark::State &state)
{
    const QByteArray &bytes = photo(int(state.range(0)));
    const int count = int(state.range(1));
    bench_support::blockOn(fill(bytes, count)); // the helpers run before the first round
    int thumbnails = 0;
    for (auto _ : state)
        thumbnails = bench_support::blockOn(fill(bytes, count));
    countScreens(state, thumbnails, screen);
}
BENCHMARK(BM_Screen)
    ->ArgNames({"heic", "helpers"})
    ->ArgsProduct({{0, 1}, {0, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// A quick scroll: 42 screens one frame apart, each cancelled as the next comes; then the time
// until the last screen has every thumbnail.
runtime::Task<qint64> scroll(QByteArray bytes, int count)
{
    std::vector<runtime::TaskHandle<std::optional<QByteArray>>> shown;
    for (int s = 0; s < 42; ++s) {
        for (auto &tile : shown)
            tile.cancel();
        shown.clear();
        for (int i = 0; i < screen; ++i)
            shown.push_back(runtime::spawn(throughHelpers(helpers(count), bytes)));
        if (s < 41)
            co_await runtime::sleepFor(std::chrono::milliseconds(16));
    }
    QElapsedTimer last;
    last.start();
    int thumbnails = 0;
    for (auto &tile : shown)
        thumbnails += (co_await tile) ? 1 : 0;
    co_return thumbnails == screen ? last.nsecsElapsed() : -1;
}

void BM_QuickScroll(benchmark::State &state)
{
    const QByteArray &bytes = photo(int(state.range(0)));
    const int count = int(state.range(1));
    bench_support::blockOn(fill(bytes, count));
    for (auto _ : state) {
        const qint64 nanoseconds = bench_support::blockOn(scroll(bytes, count));
        if (nanoseconds < 0) {
            state.SkipWithError("a picture of the last screen gave no thumbnail");
            return;
        }
        state.SetIterationTime(double(nanoseconds) / 1e9);
    }
}
BENCHMARK(BM_QuickScroll)
    ->ArgNames({"heic", "helpers"})
    ->ArgsProduct({{0, 1}, {8}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Lying pictures: files of a few hundred bytes to a few megabytes that declare far less, or far
// more, than decoding them takes.
std::vector<QByteArray> lies(bool heif)
{
    if (heif) {
        const QByteArray tile = photo_fixtures::heic(64, 64);
        const QByteArray huge = photo_fixtures::hvcCCodedAs(tile, 16376, 16376);
        const Location tileData = tileLocation(tile);
        const auto coded = [&](quint32 id) { return Location{id, tileAt(), tileData.length, false}; };
        const QSize declared(16384, 1);
        const QByteArray hugeCoded =
            heifFile(tile, meta(iinf({infe(1, "hvc1")}) + iprpOf({huge, ispe(declared)}, {{1, {1, 2}}}) +
                                iloc({coded(1)})));
        const QByteArray identity =
            heifFile(tile, meta(iinf({infe(1, "iden"), infe(2, "hvc1")}) + iref({{1, {2}}}) +
                                iprpOf({huge, ispe(declared)}, {{1, {2}}, {2, {1, 2}}}) +
                                iloc({{1, 0, 0}, coded(2)})));
        const QByteArray alpha =
            heifFile(tile, meta(iinf({infe(1, "hvc1"), infe(2, "hvc1")}) +
                                fullBox("iref", 0, box("auxl", be({{2, 2}, {1, 2}, {1, 2}}))) +
                                iprpOf({photo_fixtures::detail::findBox(tile, "hvcC"), ispe({64, 64}), huge,
                                        fullBox("auxC", 0, QByteArray("urn:mpeg:hevc:2015:auxid:1", 27))},
                                       {{1, {1, 2}}, {2, {3, 2, 4}}}) +
                                iloc({coded(1), coded(2)})));
        return {hugeCoded, identity, alpha,
                photo_fixtures::heicGrid(tile, {8000, 8000}, {16383, 16383}, 1, 1)};
    }
    // JPEG: a progressive frame that says 20,000 × 20,000, one of 8,000 × 8,000 with almost no
    // data, and one of hundreds of scans.
    QByteArray progressive = written(photoImage(640, 480), "jpeg", -1, true);
    const auto framed = [&progressive](int w, int h) {
        QByteArray out = progressive;
        const qsizetype at = out.indexOf("\xFF\xC2");
        const char size[4] = {char(h >> 8), char(h), char(w >> 8), char(w)};
        return out.replace(at + 5, 4, size, 4);
    };
    const qsizetype first = progressive.indexOf("\xFF\xDA"),
                    second = progressive.indexOf("\xFF\xDA", first + 2);
    const QByteArray scans = progressive.left(second) + progressive.mid(first, second - first).repeated(400) +
                             progressive.mid(second);
    return {framed(20000, 20000), framed(8000, 8000), scans};
}

qint64 statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

runtime::Task<void> allOf(std::vector<QByteArray> pictures, int count)
{
    std::vector<runtime::TaskHandle<std::optional<QByteArray>>> waiting;
    for (QByteArray &bytes : pictures)
        waiting.push_back(runtime::spawn(throughHelpers(helpers(count), std::move(bytes))));
    for (auto &tile : waiting)
        co_await tile;
}

// Each lie alone (argument 1) or eight of each at once; counters: the longest a lie held a
// helper, alone, and how much this process grew.
void BM_Lies(benchmark::State &state)
{
    const bool heif = state.range(0) != 0, together = state.range(1) != 0;
    const std::vector<QByteArray> pictures = lies(heif);
    bench_support::blockOn(fill(photos().jpeg, 8));
    // The peak of this process's resident set, from now.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    const qint64 before = statusBytes("VmRSS:");
    double longest = 0;
    for (auto _ : state) {
        if (together) {
            std::vector<QByteArray> eight;
            for (int i = 0; i < 8; ++i)
                eight.insert(eight.end(), pictures.begin(), pictures.end());
            bench_support::blockOn(allOf(eight, 8));
        } else {
            for (const QByteArray &lie : pictures) {
                QElapsedTimer held;
                held.start();
                bench_support::blockOn(allOf({lie}, 8));
                longest = std::max(longest, double(held.nsecsElapsed()) / 1e6);
            }
        }
    }
    if (!together)
        state.counters["longest_ms"] = longest;
    state.counters["grown_MB"] = double(statusBytes("VmHWM:") - before) / (1 << 20);
}
BENCHMARK(BM_Lies)
    ->ArgNames({"heif", "eight_at_once"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Honest large pictures, eight at once, with one busy process per processor beside them.
void BM_HonestUnderLoad(benchmark::State &state)
{
    const QByteArray tile = photo_fixtures::heic(504, 504, {}, 0, true);
    const QByteArray picture = state.range(0) == 0
                                   ? photo_fixtures::heicGrid(tile, {8064, 6048}, {8064, 6048}, 16, 12)
                                   : photo_fixtures::heicGrid(photo_fixtures::heic(500, 500, {}, 0, true),
                                                              {16000, 3000}, {16000, 3000}, 32, 6);
    std::vector<pid_t> busy;
    for (int i = 0; i < QThread::idealThreadCount(); ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            volatile unsigned long turns = 0;
            for (;;)
                turns = turns + 1;
        }
        busy.push_back(pid);
    }
    int thumbnails = 0;
    for (auto _ : state) {
        std::vector<QByteArray> eight(8, picture);
        std::vector<runtime::TaskHandle<std::optional<QByteArray>>> waiting;
        for (QByteArray &bytes : eight)
            waiting.push_back(runtime::spawn(throughHelpers(helpers(8), bytes)));
        thumbnails = 0;
        for (auto &tile : waiting)
            thumbnails += bench_support::blockOn(made(tile));
    }
    for (const pid_t pid : busy) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    state.counters["made"] = thumbnails;
    if (thumbnails != 8)
        state.SkipWithError("an honest picture gave no thumbnail");
}
BENCHMARK(BM_HonestUnderLoad)
    ->ArgNames({"panorama"})
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

double processorSeconds()
{
    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What watching costs this process: its processor time over the pictures in flight and the time
// they took. Argument 0: eight 48-megapixel grids through the real helpers; 1: a stand-in that
// writes to its standard error without end until its processor ceiling.
void BM_Watching(benchmark::State &state)
{
    const bool flood = state.range(0) != 0;
    std::shared_ptr<ThumbnailHelpers> owner;
    if (flood) {
        ThumbnailHelpers::Settings settings = ThumbnailHelpers::defaults();
        settings.helper = QStringLiteral(TOVARINDO_MISBEHAVING_HELPER);
        settings.helpers = 1;
        settings.ceilings.processor = std::chrono::seconds(3);
        owner = std::make_shared<ThumbnailHelpers>(settings);
    } else {
        owner = helpers(8);
    }
    const QByteArray picture =
        flood ? QByteArray("babble")
              : photo_fixtures::heicGrid(photoTile(504, 504), {8064, 6048}, {8064, 6048}, 16, 12);
    const int inFlight = flood ? 1 : 8;
    double share = 0;
    for (auto _ : state) {
        const double processor = processorSeconds();
        QElapsedTimer wall;
        wall.start();
        std::vector<runtime::TaskHandle<std::optional<QByteArray>>> waiting;
        for (int i = 0; i < inFlight; ++i)
            waiting.push_back(
                runtime::spawn(ThumbnailHelpers::jpeg(owner, {picture, side, device::shownSide, false})));
        for (auto &tile : waiting)
            bench_support::blockOn(made(tile));
        share = (processorSeconds() - processor) / (double(wall.nsecsElapsed()) / 1e9 * inFlight);
    }
    state.counters["core_percent_per_picture"] = share * 100;
}
BENCHMARK(BM_Watching)
    ->ArgNames({"flood"})
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

const rounds::Ratio jpegScreen("a screen of JPEGs, 8 helpers / Qt's pool in this process",
                               "BM_Screen/heic:0/helpers:8", "BM_Screen/heic:0/helpers:0",
                               rounds::Measure::realTime());
const rounds::Ratio jpegScreen4("a screen of JPEGs, 4 helpers / Qt's pool in this process",
                                "BM_Screen/heic:0/helpers:4", "BM_Screen/heic:0/helpers:0",
                                rounds::Measure::realTime());
const rounds::Ratio heicScreen("a screen of HEICs, 8 helpers / libheif in this process",
                               "BM_Screen/heic:1/helpers:8", "BM_Screen/heic:1/helpers:0",
                               rounds::Measure::realTime());
const rounds::Ratio jpegScroll("the last screen of a quick scroll of JPEGs / one screen alone",
                               "BM_QuickScroll/heic:0/helpers:8", "BM_Screen/heic:0/helpers:8",
                               rounds::Measure::realTime());
const rounds::Ratio heicScroll("the last screen of a quick scroll of HEICs / one screen alone",
                               "BM_QuickScroll/heic:1/helpers:8", "BM_Screen/heic:1/helpers:8",
                               rounds::Measure::realTime());

} // namespace

int main(int argc, char **argv)
{
    runtime::applyProcessSettings(); // as the application does
    QCoreApplication app(argc, argv);
    return rounds::run(argc, argv);
}
