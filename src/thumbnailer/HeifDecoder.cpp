#include "HeifDecoder.h"

#include "HeifItemTable.h"

#include <algorithm>
#include <libheif/heif.h>
#include <memory>
#include <vector>

namespace thumbnailer {

namespace {

using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

// What decoding takes besides the picture's pixels: libheif's and its decoder's tables, its
// threads' stacks and heaps, with room for a machine where they take more than here.
constexpr qint64 overhead = 96 << 20;

struct Picture
{
    Handle handle;
    heif_item_id id = 0;
};

int longer(const heif_image_handle *handle)
{
    return std::max(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
}

// The handle to decode: a thumbnail the file holds where it loses nothing (the smallest at least
// `maxSide`, else the largest at least `shownSide`), else the primary picture itself; the primary
// picture too when it is no larger than asked (it then costs no more than a thumbnail).
Picture chosenPicture(Picture primary, int maxSide, int shownSide)
{
    if (longer(primary.handle.get()) <= maxSide)
        return primary;
    heif_image_handle *const whole = primary.handle.get();
    const int count = std::clamp(heif_image_handle_get_number_of_thumbnails(whole), 0, 8);
    std::vector<heif_item_id> ids(size_t(count) + 1);
    const int listed = std::min(heif_image_handle_get_list_of_thumbnail_IDs(whole, ids.data(), count), count);
    Picture chosen{Handle(nullptr, heif_image_handle_release)};
    for (int i = 0; i < listed; ++i) {
        heif_image_handle *raw = nullptr;
        if (heif_image_handle_get_thumbnail(whole, ids[size_t(i)], &raw).code != heif_error_Ok)
            continue;
        Handle thumbnail(raw, heif_image_handle_release);
        const int side = longer(thumbnail.get());
        if (side < shownSide || side >= longer(whole))
            continue;
        const int best = chosen.handle ? longer(chosen.handle.get()) : 0;
        const bool serves = side >= maxSide, bestServes = best >= maxSide;
        if (!chosen.handle || (serves && (!bestServes || side < best)) ||
            (!serves && !bestServes && side > best))
            chosen = {std::move(thumbnail), ids[size_t(i)]};
    }
    return chosen.handle ? std::move(chosen) : std::move(primary);
}

// What libheif takes for each pixel of a picture it decodes: its decoder's planes, the picture it
// converts and hands out, the tiles of a grid in flight; an overlay composes its inputs in RGB on
// a canvas of its own, an identity copies what it turns. As measured on phones' kinds of picture
// (docs/ARCHITECTURE.md), with room to spare.
qint64 bytesPerPixel(const heif_image_handle *handle, const QByteArray &type)
{
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
    const bool alpha = heif_image_handle_has_alpha_channel(handle);
    const qint64 derived = type == "iovl" ? 24 : type == "iden" ? 18 : 12;
    return derived * (deep ? 2 : 1) + (alpha ? (deep ? 8 : 4) : 0);
}

} // namespace

QImage HeifDecoder::thumbnail(const QByteArray &bytes, const PictureRequest &request,
                              const PictureDecoder::Allowance &allow)
{
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    if (!context)
        return {};
    heif_context_set_maximum_image_size_limit(context.get(), largestSide);
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()),
                                                   nullptr)
            .code != heif_error_Ok)
        return {};
    heif_image_handle *rawPrimary = nullptr;
    heif_item_id primaryId = 0;
    if (heif_context_get_primary_image_ID(context.get(), &primaryId).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(context.get(), &rawPrimary).code != heif_error_Ok)
        return {};
    const auto [handle, id] = chosenPicture({Handle(rawPrimary, heif_image_handle_release), primaryId},
                                            request.maxSide, request.shownSide);
    const int declaredWidth = heif_image_handle_get_width(handle.get());
    const int declaredHeight = heif_image_handle_get_height(handle.get());
    if (declaredWidth <= 0 || declaredHeight <= 0 || std::max(declaredWidth, declaredHeight) > largestSide ||
        qint64(declaredWidth) * declaredHeight > PictureDecoder::largestPixels)
        return {};
    // A grid or overlay far larger than declared would only end at this process's memory ceiling.
    const HeifItemTable table(bytes);
    if (!table.derivedWithin(id, std::max(declaredWidth, declaredHeight) + codingMargin,
                             PictureDecoder::largestPixels))
        return {};
    if (allow && !allow(qint64(declaredWidth + codingMargin) * (declaredHeight + codingMargin) *
                            bytesPerPixel(handle.get(), table.type(id)) +
                        overhead))
        return {};

    // libheif decodes what a coded stream or a grid's or overlay's header says, whatever the file
    // declared; the ceilings of this process bound that, and a picture that came out far larger
    // than it said is a lie about it, not a photo.
    heif_image *rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
            .code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || width > declaredWidth + codingMargin ||
        height > declaredHeight + codingMargin)
        return {};
    // Scaled from the library's plane: the decoded picture is never copied whole.
    const QImage view(plane, width, height, stride, QImage::Format_RGBA8888);
    if (std::max(width, height) > request.maxSide)
        return view.scaled(request.maxSide, request.maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return view.copy();
}

} // namespace thumbnailer
