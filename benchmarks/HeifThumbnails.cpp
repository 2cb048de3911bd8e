// Thumbnails of HEIC photos as the application asks for them: several at once through
// Thumbnailer::jpegElsewhere, which hands them to the helper processes it keeps, side by side with
// libheif in this process on Qt's pool, two decodes at a time (how they were made before the
// helper), and with a fresh helper started for every picture. Two kinds of photo, 4,032 × 3,024
// grids of 48 tiles as phones write them: with a thumbnail of their own (which serves) and without
// one (the whole grid is decoded and scaled). Counter: milliseconds per picture.
#include "BlockOn.h"
#include "HeifDecoder.h"
#include "PhotoFixtures.h"
#include "Rounds.h"
#include "apple/HeifChild.h"
#include "apple/HeifChildren.h"
#include "apple/ThumbnailJPEG.h"
#include "apple/Thumbnailer.h"
#include "runtime/Continuation.h"
#include "runtime/ProcessSettings.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QThreadPool>
#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>

namespace {

using namespace photo_fixtures::heif_boxes;
using photo_fixtures::heic;

// Pictures asked for at once: a screenful of the media grid.
constexpr int atOnce = 8;
constexpr int side = 360;

// A tile of photo-like content: gradients and noise, encoded at libheif's default quality.
QByteArray photoTile(int width, int height)
{
    QRandomGenerator noise(7);
    return photo_fixtures::heicOf(width, height, [&noise](int x, int y) {
        return (x / 3 + 2 * y + (x % 3) * 60) / 4 + noise.bounded(24);
    });
}

// A 4,032 × 3,024 photo of 8 × 6 tiles of 512 × 512, with a 320 × 240 thumbnail of its own where
// asked, and as many bytes as a phone's photo has (about 2.5 MB).
QByteArray phonePhoto(const QByteArray &tile, const QByteArray &thumbnail, bool withThumbnail)
{
    const QByteArray tileCoded = codedTile(tile), thumbnailCoded = codedTile(thumbnail);
    const QByteArray grid = gridData({4032, 3024}, 8, 6);
    const quint32 tileAt = quint32(ftyp().size() + 8);
    const quint32 thumbnailAt = tileAt + quint32(tileCoded.size());
    QList<QByteArray> items{infe(1, "grid"), infe(2, "hvc1")};
    QList<Location> locations{{1, 0, quint32(grid.size())}, {2, tileAt, quint32(tileCoded.size()), false}};
    QByteArray tiles = be({{1, 2}, {48, 2}});
    for (int i = 0; i < 48; ++i)
        tiles += be({{2, 2}});
    QByteArray references = box("dimg", tiles);
    QList<std::pair<quint32, QList<quint8>>> associations{{1, {3}}, {2, {1, 2}}};
    if (withThumbnail) {
        items << infe(3, "hvc1");
        locations << Location{3, thumbnailAt, quint32(thumbnailCoded.size()), false};
        references += box("thmb", be({{3, 2}, {1, 2}, {1, 2}}));
        associations.append({3, {4, 5}});
    }
    const QByteArray properties =
        iprpOf({photo_fixtures::detail::findBox(tile, "hvcC"), ispe({512, 512}), ispe({4032, 3024}),
                photo_fixtures::detail::findBox(thumbnail, "hvcC"), ispe({320, 240})},
               associations);
    const QByteArray metadata =
        meta(iinf(items) + fullBox("iref", 0, references) + properties + iloc(locations) + box("idat", grid));
    // The rest of a phone's coded data follows in the same 'mdat' box, which libheif reads only
    // where an item lies.
    const qsizetype padding =
        std::max<qsizetype>(0, 2'500'000 - tileCoded.size() - thumbnailCoded.size() - metadata.size() - 32);
    return ftyp() + box("mdat", tileCoded + thumbnailCoded + QByteArray(padding, '\x5A')) + metadata;
}

struct Photos
{
    QByteArray withThumbnail, withoutThumbnail;
};
const Photos &photos()
{
    static const Photos made = [] {
        const QByteArray tile = photoTile(512, 512), thumbnail = photoTile(320, 240);
        return Photos{phonePhoto(tile, thumbnail, true), phonePhoto(tile, thumbnail, false)};
    }();
    return made;
}

const QByteArray &photo(const benchmark::State &state)
{
    return state.range(0) ? photos().withThumbnail : photos().withoutThumbnail;
}

void count(benchmark::State &state, int made)
{
    if (made != atOnce)
        state.SkipWithError("a picture gave no thumbnail");
    state.counters["per_picture"] = benchmark::Counter(
        double(atOnce), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// How thumbnails were made before the helper: libheif in this process, on Qt's pool, at most two
// decodes at once.
QSemaphore decodes(2);

runtime::Task<std::optional<QByteArray>> inProcess(QByteArray bytes)
{
    auto start = [bytes](runtime::Continuation<std::optional<QByteArray>> continuation) {
        QThreadPool::globalInstance()->start([bytes, continuation] {
            decodes.acquire();
            QImage image = apple::HeifDecoder::thumbnail(bytes, side);
            decodes.release();
            continuation.resume(apple::thumbnailJPEG(std::move(image), side));
        });
    };
    co_return co_await runtime::withContinuation<std::optional<QByteArray>>(std::move(start));
}

runtime::Task<int> allAtOnce(QByteArray bytes, bool helper)
{
    std::vector<runtime::TaskHandle<std::optional<QByteArray>>> handles;
    for (int i = 0; i < atOnce; ++i)
        handles.push_back(runtime::spawn(helper ? apple::Thumbnailer::jpegElsewhere(bytes, false, side)
                                                : inProcess(bytes)));
    int made = 0;
    for (auto &handle : handles)
        made += (co_await handle) ? 1 : 0;
    co_return made;
}

void measure(benchmark::State &state, bool helper)
{
    const QByteArray &bytes = photo(state);
    int made = 0;
    for (auto _ : state)
        made = bench_support::blockOn(allAtOnce(bytes, helper));
    count(state, made);
}

void BM_InProcess(benchmark::State &state)
{
    measure(state, false);
}

void BM_KeptHelpers(benchmark::State &state)
{
    measure(state, true);
}

// A helper started for every picture, two at a time.
void BM_FreshHelpers(benchmark::State &state)
{
    const QByteArray &bytes = photo(state);
    const apple::HeifChildren::Settings settings = apple::HeifChildren::defaults();
    std::atomic<int> made = 0;
    for (auto _ : state) {
        made = 0;
        std::atomic<int> next = 0;
        const auto work = [&] {
            while (next++ < atOnce) {
                QString reason;
                const auto child =
                    apple::HeifChild::start(settings.helper, settings.ceilings, -1, {}, &reason);
                if (child && child->decode(bytes, side).jpeg)
                    ++made;
            }
        };
        std::thread first(work), second(work);
        first.join();
        second.join();
    }
    count(state, made);
}

void perRun(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->ArgName("own_thumbnail");
    b->Arg(1)->Arg(0);
}
BENCHMARK(BM_InProcess)->Apply(perRun);
BENCHMARK(BM_KeptHelpers)->Apply(perRun);
BENCHMARK(BM_FreshHelpers)->Apply(perRun);

const rounds::Ratio withThumbnail("photos with a thumbnail, kept helpers / in this process",
                                  "BM_KeptHelpers/own_thumbnail:1", "BM_InProcess/own_thumbnail:1",
                                  rounds::Measure::realTime());
const rounds::Ratio withoutThumbnail("photos without a thumbnail, kept helpers / in this process",
                                     "BM_KeptHelpers/own_thumbnail:0", "BM_InProcess/own_thumbnail:0",
                                     rounds::Measure::realTime());
const rounds::Ratio freshWithThumbnail("photos with a thumbnail, a helper per picture / in this process",
                                       "BM_FreshHelpers/own_thumbnail:1", "BM_InProcess/own_thumbnail:1",
                                       rounds::Measure::realTime());
const rounds::Ratio
    freshWithoutThumbnail("photos without a thumbnail, a helper per picture / in this process",
                          "BM_FreshHelpers/own_thumbnail:0", "BM_InProcess/own_thumbnail:0",
                          rounds::Measure::realTime());

} // namespace

int main(int argc, char **argv)
{
    runtime::applyProcessSettings(); // as the application does
    QCoreApplication app(argc, argv);
    // The helpers the application keeps are running before the first round.
    bench_support::blockOn(allAtOnce(photos().withThumbnail, true));
    return rounds::run(argc, argv);
}
