// What decoding a phone's picture takes of the thumbnail helper's data (RLIMIT_DATA, which counts
// the heap, mappings and thread stacks): for each kind of honest picture, the least allowance
// with which it still decodes, found by halving in fresh processes set up as the helper is,
// beside what the decoder allows a picture of its declared size. Counters: `needed_per_pixel` (the
// least allowance over the declared pixels, in bytes), `allowed_per_needed` (the decoder's
// allowance over that; below 1 an honest picture of the kind would fail).
#include "PhotoFixtures.h"
#include "PictureDecoder.h"
#include "Rounds.h"
#include "runtime/ProcFile.h"
#include "runtime/ProcessSettings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace photo_fixtures::heif_boxes;
using photo_fixtures::heic;
using photo_fixtures::heicGrid;
using photo_fixtures::photoImage;
using photo_fixtures::written;

constexpr int side = 360;

qint64 dataBytes()
{
    char text[4096];
    if (runtime::proc_file::read("/proc/self/status", text, sizeof text) == 0)
        return -1;
    const long long kilobytes = runtime::proc_file::statusValue(text, "VmData");
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

// In a child: reads a picture from standard input, sets up as the helper does, decodes it with
// its data held to `allowance` more than it holds once the picture's size is known (none: no
// limit), writes what the decoder would have allowed to standard output, and exits 0 when a
// thumbnail came out.
int decodeAsAChild(qint64 allowance)
{
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 96 << 20);
    thumbnailer::PictureDecoder::keepPoolThread();
    QByteArray bytes;
    char chunk[65536];
    for (ssize_t n; (n = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, n);
    qint64 wanted = 0;
    const QImage image =
        thumbnailer::PictureDecoder::thumbnail(bytes, {side, 160, false}, [&](qint64 allowed) {
            wanted = allowed;
            if (allowance > 0) {
                const rlimit limit{rlim_t(dataBytes() + allowance), RLIM_INFINITY};
                ::setrlimit(RLIMIT_DATA, &limit);
            }
            return true;
        });
    (void)!::write(STDOUT_FILENO, &wanted, sizeof wanted);
    return image.isNull() ? 1 : 0;
}

// Decodes `bytes` in a fresh process of this program (as fresh as a helper: no heap of this
// one's to reuse), held to `allowance` (0: no limit). True when a thumbnail came out; what the
// decoder would have allowed goes to `allowed`.
bool decodes(const QByteArray &bytes, qint64 allowance, qint64 *allowed = nullptr)
{
    QProcess child;
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--child"), QString::number(allowance)});
    if (!child.waitForStarted())
        return false;
    child.write(bytes);
    child.closeWriteChannel();
    child.waitForFinished(-1);
    const QByteArray out = child.readAllStandardOutput();
    if (allowed && out.size() == sizeof(qint64))
        std::memcpy(allowed, out.constData(), sizeof(qint64));
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// A tile of photo-like content: gradients and noise, encoded at libheif's default quality.
QByteArray photoTile(int width, int height)
{
    QRandomGenerator noise(7);
    return photo_fixtures::heicOf(width, height, [&noise](int x, int y) {
        return (x / 3 + 2 * y + (x % 3) * 60) / 4 + noise.bounded(24);
    });
}

// A HEIC of `w` × `h` with an alpha plane, or of 10 bits a sample.
QByteArray heicWith(int w, int h, bool alpha, int bits)
{
    heif_context *context = heif_context_alloc();
    heif_image *image = nullptr;
    const heif_chroma chroma =
        bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                 : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image_create(w, h, heif_colorspace_RGB, chroma, &image);
    heif_image_add_plane(image, heif_channel_interleaved, w, h, bits);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    QRandomGenerator noise(11);
    const int channels = alpha ? 4 : 3, bytes = bits > 8 ? 2 : 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * channels * bytes; ++x)
            plane[y * stride + x] =
                bytes == 2 && x % 2 == 1 ? uint8_t(noise.bounded(4)) : uint8_t(x / 7 + y + noise.bounded(24));
    heif_encoder *encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    heif_encoder_set_parameter(encoder, "preset", "ultrafast");
    heif_image_handle *handle = nullptr;
    heif_context_encode_image(context, image, encoder, nullptr, &handle);
    heif_image_handle_release(handle);
    heif_encoder_release(encoder);
    heif_image_release(image);
    return photo_fixtures::writtenAndFreed(context);
}

// A photo of `w` × `h` kept upright by an identity or an overlay over a grid of two tiles.
QByteArray upright(int w, int h, bool overlay)
{
    const QByteArray half = photoTile(h / 2, w);
    const QByteArray data = overlay ? overlayData({w, h}, 2) : QByteArray();
    const Location halfData{3, tileAt(), quint32(codedTile(half).size()), false};
    const QByteArray grid = gridData({h, w}, 2, 1);
    return heifFile(
        half,
        meta(iinf({infe(1, overlay ? "iovl" : "iden"), infe(2, "grid"), infe(3, "hvc1")}) +
             iref({{1, overlay ? QList<quint32>{2, 3} : QList<quint32>{2}}, {2, {3, 3}}}) +
             iprpOf({photo_fixtures::detail::findBox(half, "hvcC"), ispe({h / 2, w}), ispe({h, w}),
                     box("irot", be({{1, 1}})), ispe({w, h})},
                    {{1, overlay ? QList<quint8>{5} : QList<quint8>{3, 4}}, {2, {3}}, {3, {1, 2}}}) +
             iloc({{1, 0, quint32(data.size())}, {2, quint32(data.size()), quint32(grid.size())}, halfData}) +
             box("idat", data + grid)));
}

struct Kind
{
    const char *name;
    std::function<QByteArray()> make;
    qint64 pixels;
};

const std::vector<Kind> &kinds()
{
    static const std::vector<Kind> all = {
        {"heic_grid_12mp",
         [] {
             return heicGrid(photoTile(512, 512), {4032, 3024}, {4032, 3024}, 8, 6);
         },
         4032ll * 3024},
        {"heic_grid_48mp",
         [] {
             return heicGrid(photoTile(504, 504), {8064, 6048}, {8064, 6048}, 16, 12);
         },
         8064ll * 6048},
        {"heic_panorama",
         [] {
             return heicGrid(photoTile(500, 500), {16000, 3000}, {16000, 3000}, 32, 6);
         },
         16000ll * 3000},
        {"heic_overlay", [] { return upright(4032, 3024, true); }, 4032ll * 3024},
        {"heic_identity", [] { return upright(4032, 3024, false); }, 4032ll * 3024},
        {"heic_alpha", [] { return heicWith(2048, 1536, true, 8); }, 2048ll * 1536},
        {"heic_10bit", [] { return heicWith(2048, 1536, false, 10); }, 2048ll * 1536},
        {"heic_10bit_alpha", [] { return heicWith(2048, 1536, true, 10); }, 2048ll * 1536},
        {"jpeg", [] { return written(photoImage(4032, 3024), "jpeg"); }, 4032ll * 3024},
        {"jpeg_progressive", [] { return written(photoImage(4032, 3024), "jpeg", -1, true); }, 4032ll * 3024},
        {"jpeg_progressive_48mp", [] { return written(photoImage(8064, 6048), "jpeg", -1, true); },
         8064ll * 6048},
        {"png", [] { return written(photoImage(2048, 1536), "png"); }, 2048ll * 1536},
        {"gif", [] { return photo_fixtures::gif(photoImage(2048, 1536)); }, 2048ll * 1536},
        {"tiff", [] { return written(photoImage(2048, 1536), "tiff", -1, false, 1); }, 2048ll * 1536},
        {"webp", [] { return written(photoImage(2048, 1536), "webp"); }, 2048ll * 1536},
    };
    return all;
}

void BM_Needed(benchmark::State &state)
{
    const Kind &kind = kinds()[size_t(state.range(0))];
    state.SetLabel(kind.name);
    const QByteArray bytes = kind.make();
    qint64 allowed = 0;
    if (!decodes(bytes, 0, &allowed)) {
        state.SkipWithError("does not decode");
        return;
    }
    qint64 low = 0, high = std::max<qint64>(allowed * 2, 64 << 20);
    for (auto _ : state) {
        while (!decodes(bytes, high))
            high *= 2;
        // To within a megabyte.
        while (high - low > (1 << 20)) {
            const qint64 middle = (low + high) / 2;
            (decodes(bytes, middle) ? high : low) = middle;
        }
    }
    state.counters["needed_MB"] = double(high) / (1 << 20);
    state.counters["needed_per_pixel"] = double(high) / double(kind.pixels);
    state.counters["allowed_per_needed"] = double(allowed) / double(high);
}
BENCHMARK(BM_Needed)->DenseRange(0, 14)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return decodeAsAChild(std::strtoll(argv[2], nullptr, 10));
    runtime::applyProcessSettings(); // as the application does
    QCoreApplication app(argc, argv);
    // As in the helper: one picture at a time, on one thread.
    thumbnailer::PictureDecoder::keepPoolThread();
    return rounds::run(argc, argv);
}
