// Thumbnails of phones' pictures as the application asks for them: through the helper processes
// that device::ThumbnailHelpers keeps (ThumbnailHelpers::jpeg, one task per tile), side by side
// with how they were made in this process before (Qt's readers on Qt's pool; libheif on it, two
// at a time, as the application did then).
// - A screen of 24 distinct photos as phones write them: 4,032 × 3,024 JPEGs of about 3 MB with an
//   Exif thumbnail, and HEICs of 48 distinct tiles holding a 320 × 240 thumbnail, with 2, 4 and 8
//   helpers, warm; and of 24 small thumbnails as Android's MTP gives them (504 × 378 JPEGs of some
//   17 KB). Counters: milliseconds per picture, processor milliseconds and page faults per screen
//   of this process and every process below it (the helpers' time counts).
// - The first screen of a session: each side in a fresh process (this program run again), the
//   helpers' just after the phone opened; both sides in turn, five times. Counters: the medians
//   of each side, and of the ratio helpers / in this process, of time and processor time.
// - A screen after a user's pause of 3 s, helpers alive, and one after the owner's own idle end
//   (its default settings), each beside the warm screen just before it.
// - A quick scroll over 1,008 such photos, each screen cancelled as the next comes (as the grid
//   does): the time from the last screen's requests to its last thumbnail.
// - Lying pictures, HEIF and JPEG: how long each holds a helper, alone and eight at once, and how
//   much this process grows meanwhile.
// - Honest 48-megapixel grids and 16,000 × 3,000 panoramas, eight at once, with one busy process per
//   processor beside them: how many get their thumbnail.
// - What watching costs: this process's processor time per picture in flight, for helpers that
//   decode large pictures and for one that floods its standard error.
#include "BlockOn.h"
#include "FixtureFiles.h"
#include "HeifDecoder.h"
#include "PhotoFixtures.h"
#include "PreviousHeifThumbnail.h"
#include "ProcessTree.h"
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
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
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

// The tiles phones' HEIC photos here are made of: photo n takes 48 of them from the n-th on, so that
// each photo's tiles are distinct and no two photos have the same tile in the same place.
const std::vector<QByteArray> &tilePool()
{
    static const std::vector<QByteArray> pool = [] {
        std::vector<QByteArray> made;
        for (quint32 i = 0; i < 48 + screen - 1; ++i)
            made.push_back(photoTile(512, 512, 100 + i));
        return made;
    }();
    return pool;
}

// A phone's HEIC photo: 4,032 × 3,024 of 8 × 6 distinct tiles of 512 × 512, holding a 320 × 240
// thumbnail of its own, its coded data in 'mdat' as a phone writes it. `n` makes it distinct.
QByteArray phonePhoto(int n)
{
    QByteArray coded;
    QList<QByteArray> items{infe(1, "grid")};
    QList<Location> locations;
    const QByteArray grid = gridData({4032, 3024}, 8, 6);
    locations << Location{1, 0, quint32(grid.size())};
    QByteArray tiles = be({{1, 2}, {48, 2}});
    const QByteArray &firstTile = tilePool()[size_t(n)];
    const quint32 start = quint32(ftyp().size() + 8);
    for (quint32 i = 0; i < 48; ++i) {
        const QByteArray data = codedTile(tilePool()[size_t(n) + i]);
        items << infe(2 + i, "hvc1");
        locations << Location{2 + i, start + quint32(coded.size()), quint32(data.size()), false};
        coded += data;
        tiles += be({{2 + i, 2}});
    }
    const QByteArray thumbnail = photoTile(320, 240, 1000 + quint32(n));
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

// What a screen shows: phones' JPEG photos, their HEIC photos, or the small thumbnails Android's
// MTP gives of photos.
enum Kind
{
    jpegPhotos = 0,
    heicPhotos = 1,
    smallThumbnails = 2,
};

QString photoName(int kind, int n)
{
    if (kind == smallThumbnails)
        return QStringLiteral("phone-thumbnail-1-%1.jpg").arg(n);
    return QStringLiteral("phone-photo-2-%1.%2").arg(n).arg(kind == jpegPhotos ? "jpg" : "heic");
}

// A small thumbnail as Android's MTP gives one: 504 × 378, some 17 KB, no Exif block.
QByteArray phoneThumbnail(int n)
{
    return written(photo_fixtures::seededPhotoImage(504, 378, 2000 + quint32(n)), "jpeg", 80);
}

// A screen of one kind: made by the first run, read from the build tree by later ones.
const std::vector<QByteArray> &screenOf(int kind)
{
    static std::map<int, std::vector<QByteArray>> screens;
    std::vector<QByteArray> &photos = screens[kind];
    if (photos.empty()) {
        for (int n = 0; n < screen; ++n)
            photos.push_back(fixture_files::kept(photoName(kind, n), [kind, n] {
                switch (kind) {
                case jpegPhotos:
                    return photo_fixtures::phoneJpeg(quint32(n));
                case heicPhotos:
                    return phonePhoto(n);
                default:
                    return phoneThumbnail(n);
                }
            }));
    }
    return photos;
}

// How pictures were made in this process before the helpers: Qt's readers on Qt's pool (as many
// at once as it has threads), HEIF by libheif there, two at a time.
runtime::Task<std::optional<QByteArray>> inProcess(QByteArray bytes)
{
    auto start = [bytes](runtime::Continuation<std::optional<QByteArray>> continuation) {
        QThreadPool::globalInstance()->start([bytes, continuation] {
            QImage image;
            if (thumbnailer::pictureFormat(bytes) == thumbnailer::PictureFormat::heif) {
                image = previous_heif::thumbnail(bytes, side);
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

// A screen of `pictures` through `owner`, or in this process without one: the thumbnails made.
runtime::Task<int> fill(std::vector<QByteArray> pictures, std::shared_ptr<ThumbnailHelpers> owner)
{
    std::vector<runtime::TaskHandle<std::optional<QByteArray>>> tiles;
    for (QByteArray &bytes : pictures)
        tiles.push_back(
            runtime::spawn(owner ? throughHelpers(owner, std::move(bytes)) : inProcess(std::move(bytes))));
    int thumbnails = 0;
    for (auto &tile : tiles)
        thumbnails += (co_await tile) ? 1 : 0;
    co_return thumbnails;
}

runtime::Task<int> fill(int kind, int count)
{
    // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
    std::shared_ptr<ThumbnailHelpers> owner = count > 0 ? helpers(count) : nullptr;
    std::vector<QByteArray> pictures = screenOf(kind);
    co_return co_await fill(std::move(pictures), std::move(owner));
}

void countScreens(benchmark::State &state, int made, int wanted)
{
    if (made != wanted)
        state.SkipWithError("a picture gave no thumbnail");
    state.counters["per_picture"] = benchmark::Counter(
        double(wanted), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The moment a phone opens: the application readies its helpers then, before any picture is asked
// for.
void phoneOpens(ThumbnailHelpers &helpers)
{
    helpers.prepare();
}

// A screen: arguments the kind (0 JPEG photos, 1 HEIC photos, 2 small thumbnails) and the helpers
// (0: in this process).
void BM_Screen(benchmark::State &state)
{
    const int kind = int(state.range(0)), count = int(state.range(1));
    if (count > 0)
        phoneOpens(*helpers(count));
    bench_support::blockOn(fill(kind, count)); // the helpers run before the first round
    int thumbnails = 0;
    const process_tree::Usage before = process_tree::usage();
    for (auto _ : state)
        thumbnails = bench_support::blockOn(fill(kind, count));
    const process_tree::Usage used = process_tree::usage() - before;
    state.counters["processor_ms"] = used.processorSeconds * 1e3 / double(state.iterations());
    state.counters["page_faults"] = used.pageFaults / double(state.iterations());
    qint64 bytes = 0;
    for (const QByteArray &photo : screenOf(kind))
        bytes += photo.size();
    state.counters["photo_MB"] = double(bytes) / screen / 1e6;
    countScreens(state, thumbnails, screen);
}
BENCHMARK(BM_Screen)
    ->ArgNames({"kind", "helpers"})
    ->ArgsProduct({{jpegPhotos, heicPhotos}, {0, 2, 4, 8}})
    ->Args({smallThumbnails, 0})
    ->Args({smallThumbnails, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The first screen of a session, measured in a fresh process: what it took from the first request
// (for the helpers, from making their owner as the phone opens) to the last thumbnail, and the
// processor time of the process and every process below it until the helpers ended.
struct FirstScreen
{
    double milliseconds = 0;
    double processorMilliseconds = 0;
    int thumbnails = 0;
    double pageFaults = 0;
};

constexpr const char *firstScreenArgument = "--first-screen";
// The time from a phone's opening to its first screen of photos, at the least: reading its
// storages and a folder, then a click.
constexpr std::chrono::milliseconds phoneOpening(500);

// In the fresh process: the screen of `kind` in this process, or through the helpers.
FirstScreen firstScreenHere(int kind, bool throughHelpers)
{
    std::vector<QByteArray> pictures;
    for (int n = 0; n < screen; ++n)
        pictures.push_back(fixture_files::read(photoName(kind, n)));
    FirstScreen measured;
    const process_tree::Usage before = process_tree::usage();
    QElapsedTimer wall;
    wall.start();
    if (throughHelpers) {
        auto owner = std::make_shared<ThumbnailHelpers>(ThumbnailHelpers::defaults());
        phoneOpens(*owner);
        // The phone opened a moment before its first screen of photos: its storages and folders
        // are read and shown first. The processor time still counts from its opening.
        std::this_thread::sleep_for(phoneOpening);
        wall.restart();
        measured.thumbnails = bench_support::blockOn(fill(std::move(pictures), owner));
        measured.milliseconds = double(wall.nsecsElapsed()) / 1e6;
        owner->end(); // kills and reaps the helpers, whose time then counts as this process's children's
    } else {
        measured.thumbnails = bench_support::blockOn(fill(std::move(pictures), nullptr));
        measured.milliseconds = double(wall.nsecsElapsed()) / 1e6;
    }
    const process_tree::Usage used = process_tree::usage() - before;
    measured.processorMilliseconds = used.processorSeconds * 1e3;
    measured.pageFaults = used.pageFaults;
    return measured;
}

// This program run again for one first screen; its measurement comes back on its standard output.
std::optional<FirstScreen> firstScreenApart(int kind, bool throughHelpers)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                {QString::fromLatin1(firstScreenArgument), QString::number(kind),
                 throughHelpers ? QStringLiteral("helpers") : QStringLiteral("here")});
    if (!child.waitForFinished(120'000) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0)
        return std::nullopt;
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 4)
        return std::nullopt;
    return FirstScreen{fields[0].toDouble(), fields[1].toDouble(), fields[2].toInt(), fields[3].toDouble()};
}

int firstScreenChild(char **argv)
{
    const FirstScreen measured = firstScreenHere(std::atoi(argv[2]), std::strcmp(argv[3], "helpers") == 0);
    std::printf("%.3f %.3f %d %.0f\n", measured.milliseconds, measured.processorMilliseconds,
                measured.thumbnails, measured.pageFaults);
    return 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both sides' first screens in turn, each in a fresh process, in alternating order. Counters: the
// medians of each side and of the ratio helpers / in this process, of time and of processor time,
// and of each side's page faults.
void BM_FirstScreen(benchmark::State &state)
{
    constexpr int pairs = 5;
    const int kind = int(state.range(0));
    screenOf(kind); // made before any process reads them
    std::vector<double> here, apart, ratio, hereProcessor, apartProcessor, processorRatio, hereFaults,
        apartFaults;
    for (auto _ : state) {
        for (int pair = 0; pair < pairs; ++pair) {
            std::optional<FirstScreen> inProcessScreen, helperScreen;
            if (pair % 2 == 0) {
                inProcessScreen = firstScreenApart(kind, false);
                helperScreen = firstScreenApart(kind, true);
            } else {
                helperScreen = firstScreenApart(kind, true);
                inProcessScreen = firstScreenApart(kind, false);
            }
            if (!inProcessScreen || !helperScreen || inProcessScreen->thumbnails != screen ||
                helperScreen->thumbnails != screen) {
                state.SkipWithError("a first screen failed or gave too few thumbnails");
                return;
            }
            here.push_back(inProcessScreen->milliseconds);
            apart.push_back(helperScreen->milliseconds);
            ratio.push_back(helperScreen->milliseconds / inProcessScreen->milliseconds);
            hereProcessor.push_back(inProcessScreen->processorMilliseconds);
            apartProcessor.push_back(helperScreen->processorMilliseconds);
            processorRatio.push_back(helperScreen->processorMilliseconds /
                                     inProcessScreen->processorMilliseconds);
            hereFaults.push_back(inProcessScreen->pageFaults);
            apartFaults.push_back(helperScreen->pageFaults);
        }
        state.SetIterationTime(median(apart) / 1e3);
    }
    state.counters["in_app_ms"] = median(here);
    state.counters["helpers_ms"] = median(apart);
    state.counters["helpers_per_in_app"] = median(ratio);
    state.counters["in_app_processor_ms"] = median(hereProcessor);
    state.counters["helpers_processor_ms"] = median(apartProcessor);
    state.counters["processor_helpers_per_in_app"] = median(processorRatio);
    state.counters["in_app_page_faults"] = median(hereFaults);
    state.counters["helpers_page_faults"] = median(apartFaults);
}
BENCHMARK(BM_FirstScreen)
    ->ArgNames({"heic"})
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
// Its pairs alternate already: once, after the rounds.
const rounds::RunLast firstScreenOnce("BM_FirstScreen");

// What this machine charges for a page touched for the first time, in microseconds: the fault, and
// in some virtual machines a fault of the host behind it, where a page already touched costs a
// fraction of a microsecond. Every page a helper just made writes is such a page.
double freshPageMicroseconds()
{
    const size_t page = size_t(::sysconf(_SC_PAGESIZE)), size = 16 << 20;
    void *pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return 0;
    QElapsedTimer touching;
    touching.start();
    for (size_t at = 0; at < size; at += page)
        static_cast<volatile char *>(pages)[at] = 1;
    const double microseconds = double(touching.nsecsElapsed()) / 1e3 / double(size / page);
    ::munmap(pages, size);
    return microseconds;
}

// One screen: its time, and the processor time and page faults of the whole process tree (of this
// process alone for a screen made in it).
struct ScreenUsage
{
    double milliseconds = 0;
    double processorMilliseconds = 0;
    double pageFaults = 0;
    int thumbnails = 0;
};

// This process alone, for a screen made in it: the other owners' helpers are no part of it, and one
// of them ending at their idle end during such a screen once took its whole usage out of the
// tree's sum.
process_tree::Usage ownUsage()
{
    rusage used = {};
    ::getrusage(RUSAGE_SELF, &used);
    return {double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6,
            double(used.ru_minflt + used.ru_majflt)};
}

ScreenUsage measuredScreen(int kind, const std::shared_ptr<ThumbnailHelpers> &owner)
{
    std::vector<QByteArray> pictures = screenOf(kind);
    const auto usage = owner ? process_tree::usage : ownUsage;
    ScreenUsage measured;
    const process_tree::Usage before = usage();
    QElapsedTimer wall;
    wall.start();
    measured.thumbnails = bench_support::blockOn(fill(std::move(pictures), owner));
    measured.milliseconds = double(wall.nsecsElapsed()) / 1e6;
    const process_tree::Usage used = usage() - before;
    measured.processorMilliseconds = used.processorSeconds * 1e3;
    measured.pageFaults = used.pageFaults;
    return measured;
}

// Each iteration: a warm screen, a pause of `pause` as a user's who looks at it, and the same screen
// again; the iteration's time is the screen after the pause. Counters, medians of the iterations:
// the screen after the pause and the warm one before it (milliseconds, processor milliseconds and
// page faults of the whole process tree), and with `others` (the processes that are not the
// owner's) how many of the owner's processes still ran when the screen was asked for.
void screensAroundPause(benchmark::State &state, int kind, const std::shared_ptr<ThumbnailHelpers> &owner,
                        std::chrono::milliseconds pause, const std::vector<pid_t> *others = nullptr)
{
    std::vector<double> warm, paused, warmProcessor, pausedProcessor, warmFaults, pausedFaults, left;
    int thumbnails = screen;
    for (auto _ : state) {
        bench_support::blockOn(fill(screenOf(kind), owner)); // every helper has served
        const ScreenUsage before = measuredScreen(kind, owner);
        std::this_thread::sleep_for(pause);
        if (others) {
            double mine = 0;
            for (const pid_t pid : process_tree::descendants())
                mine += std::find(others->begin(), others->end(), pid) == others->end() ? 1 : 0;
            left.push_back(mine);
        }
        const ScreenUsage after = measuredScreen(kind, owner);
        state.SetIterationTime(after.milliseconds / 1e3);
        thumbnails = std::min({thumbnails, before.thumbnails, after.thumbnails});
        warm.push_back(before.milliseconds);
        paused.push_back(after.milliseconds);
        warmProcessor.push_back(before.processorMilliseconds);
        pausedProcessor.push_back(after.processorMilliseconds);
        warmFaults.push_back(before.pageFaults);
        pausedFaults.push_back(after.pageFaults);
    }
    state.counters["warm_ms"] = median(warm);
    state.counters["paused_ms"] = median(paused);
    state.counters["warm_processor_ms"] = median(warmProcessor);
    state.counters["processor_ms"] = median(pausedProcessor);
    state.counters["warm_page_faults"] = median(warmFaults);
    state.counters["page_faults"] = median(pausedFaults);
    if (others)
        state.counters["processes_left"] = median(left);
    if (thumbnails != screen)
        state.SkipWithError("a picture gave no thumbnail");
}

// A user's pause while a screen is shown, the helpers alive.
constexpr std::chrono::milliseconds userPause(3000);

// A screen after a pause of 3 s: arguments the kind and the helpers (0: in this process).
void BM_ScreenAfterPause(benchmark::State &state)
{
    const int kind = int(state.range(0)), count = int(state.range(1));
    screensAroundPause(state, kind, count > 0 ? helpers(count) : nullptr, userPause);
}
BENCHMARK(BM_ScreenAfterPause)
    ->ArgNames({"kind", "helpers"})
    ->ArgsProduct({{jpegPhotos, heicPhotos, smallThumbnails}, {0, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// A screen after the owner's idle end (its default settings: what it keeps then is what a user who
// comes back finds), with an owner of its own whose phone opened before. Counters as above, and
// what a fresh page costs here.
void BM_ScreenAfterIdle(benchmark::State &state)
{
    const int kind = int(state.range(0));
    const std::vector<pid_t> others = process_tree::descendants(); // the other benchmarks' helpers
    const ThumbnailHelpers::Settings settings = ThumbnailHelpers::defaults();
    auto owner = std::make_shared<ThumbnailHelpers>(settings);
    phoneOpens(*owner);
    screensAroundPause(state, kind, owner, settings.idleEnd + std::chrono::seconds(1), &others);
    owner.reset();
    state.counters["fresh_page_us"] = freshPageMicroseconds();
}
BENCHMARK(BM_ScreenAfterIdle)
    ->ArgNames({"kind"})
    ->DenseRange(jpegPhotos, smallThumbnails)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
// Each iteration waits the idle end, some 20 s: once, after the rounds.
const rounds::RunLast afterIdleOnce("BM_ScreenAfterIdle");

// A quick scroll: 42 screens one frame apart, each cancelled as the next comes; then the time
// until the last screen has every thumbnail.
runtime::Task<qint64> scroll(int kind, int count)
{
    std::vector<runtime::TaskHandle<std::optional<QByteArray>>> shown;
    for (int s = 0; s < 42; ++s) {
        for (auto &tile : shown)
            tile.cancel();
        shown.clear();
        for (const QByteArray &bytes : screenOf(kind))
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
    const int kind = int(state.range(0)), count = int(state.range(1));
    bench_support::blockOn(fill(kind, count));
    for (auto _ : state) {
        const qint64 nanoseconds = bench_support::blockOn(scroll(kind, count));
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
// helper, alone, how much this process grew, and the most the helpers were granted at once beside
// the budget they share.
void BM_Lies(benchmark::State &state)
{
    const bool heif = state.range(0) != 0, together = state.range(1) != 0;
    const std::vector<QByteArray> pictures = lies(heif);
    bench_support::blockOn(fill(0, 8));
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
    state.counters["most_granted_MB"] = double(helpers(8)->mostGranted()) / 1e6;
    state.counters["budget_MB"] = double(ThumbnailHelpers::defaults().budget) / 1e6;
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

// The proportional set size of these processes, in bytes.
qint64 pssOf(const std::vector<pid_t> &pids)
{
    qint64 bytes = 0;
    for (const pid_t pid : pids) {
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!rollup.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            if (line.startsWith("Pss:"))
                bytes += line.mid(4).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return bytes;
}

// What the helpers keep once the pictures stop: eight progressive 48-megapixel JPEGs at once, then
// the helpers' memory 5 s after the last (PSS, the warm parent included), the processes left once
// the idle delay has passed, and how long after the phone closes the last of them is gone.
void BM_AfterLargePictures(benchmark::State &state)
{
    const QByteArray picture =
        photo_fixtures::written(photo_fixtures::photoImage(8000, 6000), "jpeg", 90, true);
    const std::vector<pid_t> others = process_tree::descendants();
    const auto ours = [&others] {
        std::vector<pid_t> mine;
        for (const pid_t pid : process_tree::descendants()) {
            if (std::find(others.begin(), others.end(), pid) == others.end())
                mine.push_back(pid);
        }
        return mine;
    };
    const ThumbnailHelpers::Settings settings = ThumbnailHelpers::defaults();
    double pss = 0, left = 0, gone = 0;
    int thumbnails = 0;
    for (auto _ : state) {
        auto owner = std::make_shared<ThumbnailHelpers>(settings);
        phoneOpens(*owner);
        std::vector<runtime::TaskHandle<std::optional<QByteArray>>> waiting;
        for (int i = 0; i < 8; ++i)
            waiting.push_back(runtime::spawn(throughHelpers(owner, picture)));
        thumbnails = 0;
        for (auto &tile : waiting)
            thumbnails += bench_support::blockOn(made(tile));
        std::this_thread::sleep_for(std::chrono::seconds(5));
        pss = double(pssOf(ours())) / 1e6;
        std::this_thread::sleep_for(settings.idleEnd + std::chrono::seconds(1));
        left = double(ours().size());
        QElapsedTimer closing;
        closing.start();
        owner->release();
        while (!ours().empty() && closing.elapsed() < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gone = double(closing.elapsed());
    }
    state.counters["pss_after_5s_MB"] = pss;
    state.counters["processes_after_idle"] = left;
    state.counters["gone_after_close_ms"] = gone;
    state.counters["made"] = thumbnails;
}
BENCHMARK(BM_AfterLargePictures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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

// What a picture that lies, a large honest one and watching cost are told by one run: these
// declare no ratio and take most of the program's time, so they run once, after the rounds.
const rounds::RunLast liesOnce("BM_Lies");
const rounds::RunLast honestOnce("BM_HonestUnderLoad");
const rounds::RunLast watchingOnce("BM_Watching");
const rounds::RunLast afterLargeOnce("BM_AfterLargePictures");

const rounds::Ratio jpegScreen("a screen of JPEGs, 8 helpers / Qt's pool in this process",
                               "BM_Screen/kind:0/helpers:8", "BM_Screen/kind:0/helpers:0",
                               rounds::Measure::realTime());
const rounds::Ratio jpegScreen4("a screen of JPEGs, 4 helpers / Qt's pool in this process",
                                "BM_Screen/kind:0/helpers:4", "BM_Screen/kind:0/helpers:0",
                                rounds::Measure::realTime());
const rounds::Ratio heicScreen("a screen of HEICs, 8 helpers / libheif in this process",
                               "BM_Screen/kind:1/helpers:8", "BM_Screen/kind:1/helpers:0",
                               rounds::Measure::realTime());
const rounds::Ratio smallScreen("a screen of small thumbnails, 8 helpers / in this process",
                                "BM_Screen/kind:2/helpers:8", "BM_Screen/kind:2/helpers:0",
                                rounds::Measure::realTime());
const rounds::Ratio jpegProcessor("processor time of a screen of JPEGs, 8 helpers / in this process",
                                  "BM_Screen/kind:0/helpers:8", "BM_Screen/kind:0/helpers:0",
                                  rounds::Measure::counter("processor_ms"));
const rounds::Ratio heicProcessor("processor time of a screen of HEICs, 8 helpers / in this process",
                                  "BM_Screen/kind:1/helpers:8", "BM_Screen/kind:1/helpers:0",
                                  rounds::Measure::counter("processor_ms"));
const rounds::Ratio jpegScroll("the last screen of a quick scroll of JPEGs / one screen alone",
                               "BM_QuickScroll/heic:0/helpers:8", "BM_Screen/kind:0/helpers:8",
                               rounds::Measure::realTime());
const rounds::Ratio heicScroll("the last screen of a quick scroll of HEICs / one screen alone",
                               "BM_QuickScroll/heic:1/helpers:8", "BM_Screen/kind:1/helpers:8",
                               rounds::Measure::realTime());
// The screen after a pause beside the warm screen just before it, in each iteration.
const rounds::Ratio pausedScreen("a screen after a 3 s pause / a warm one", "BM_ScreenAfterPause",
                                 "BM_ScreenAfterPause", rounds::Measure::counter("paused_ms"),
                                 rounds::Measure::counter("warm_ms"));
const rounds::Ratio pausedProcessor("its processor time", "BM_ScreenAfterPause", "BM_ScreenAfterPause",
                                    rounds::Measure::counter("processor_ms"),
                                    rounds::Measure::counter("warm_processor_ms"));
const rounds::Ratio idleScreen("a screen after the idle end / a warm one", "BM_ScreenAfterIdle",
                               "BM_ScreenAfterIdle", rounds::Measure::counter("paused_ms"),
                               rounds::Measure::counter("warm_ms"));
const rounds::Ratio idleProcessor("its processor time", "BM_ScreenAfterIdle", "BM_ScreenAfterIdle",
                                  rounds::Measure::counter("processor_ms"),
                                  rounds::Measure::counter("warm_processor_ms"));

} // namespace

int main(int argc, char **argv)
{
    runtime::applyProcessSettings(); // as the application does
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], firstScreenArgument) == 0)
        return firstScreenChild(argv);
    return rounds::run(argc, argv);
}
