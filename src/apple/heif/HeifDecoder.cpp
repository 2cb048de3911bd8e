#include "HeifDecoder.h"

#include "HeifItemTable.h"

#include <algorithm>
#include <libheif/heif.h>
#include <memory>
#include <vector>

namespace apple {

namespace {

using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

struct Picture
{
    Handle handle;
    heif_item_id id = 0;
};

int longer(const heif_image_handle *handle)
{
    return std::max(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
}

// The handle to decode for a thumbnail of `maxSide`: the primary picture's own thumbnail that is
// the smallest large enough, else the largest; the primary picture itself when it has none, or
// when it is no larger than asked (it then costs no more than a thumbnail).
Picture chosenPicture(Picture primary, int maxSide)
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
        if (side <= 0 || side >= longer(whole))
            continue;
        const int best = chosen.handle ? longer(chosen.handle.get()) : 0;
        const bool serves = side >= maxSide, bestServes = best >= maxSide;
        if (!chosen.handle || (serves && (!bestServes || side < best)) ||
            (!serves && !bestServes && side > best))
            chosen = {std::move(thumbnail), ids[size_t(i)]};
    }
    return chosen.handle ? std::move(chosen) : std::move(primary);
}

} // namespace

QImage HeifDecoder::thumbnail(const QByteArray &bytes, int maxSide)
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
    const auto [handle, id] =
        chosenPicture({Handle(rawPrimary, heif_image_handle_release), primaryId}, maxSide);
    const int declaredWidth = heif_image_handle_get_width(handle.get());
    const int declaredHeight = heif_image_handle_get_height(handle.get());
    if (declaredWidth <= 0 || declaredHeight <= 0 || std::max(declaredWidth, declaredHeight) > largestSide ||
        qint64(declaredWidth) * declaredHeight > largestPixels)
        return {};
    // A grid or overlay far larger than declared would only end at this process's memory ceiling.
    if (!HeifItemTable(bytes).derivedWithin(id, std::max(declaredWidth, declaredHeight) + codingMargin,
                                            largestPixels))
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
    if (std::max(width, height) > maxSide)
        return view.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return view.copy();
}

} // namespace apple
