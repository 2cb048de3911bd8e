/*
 * Turns a HEIF file held in memory into one RGBA image. libheif parses the bytes, the primary
 * picture or one of its embedded thumbnails is picked, its declared size is checked, and only then
 * is that picture decoded and shrunk. The tighter limit set on the context depends on the picture
 * picked, so it must follow the choice. Decoding threads share one semaphore, and a failure at any
 * of the checked steps returns a null image.
 */
#include "PreviousHeifThumbnail.h"

#include "HeifItemTable.h"

#include <QSemaphore>
#include <algorithm>
#include <libheif/heif.h>
#include <memory>
#include <vector>

namespace previous_heif {

namespace {

// Both bounds matter: 16384 by 3906 is 63,995,904 pixels and passes, while 16384 by 16384 keeps to
// the side but has over 268 million pixels and is refused.
constexpr int largestSide = 16384;
constexpr qint64 largestPixels = 64'000'000;
// Each decode can take hundreds of megabytes, and Qt's pool runs as many jobs as processors.
QSemaphore decodes(2);

using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

int longer(const heif_image_handle *handle)
{
    return std::max(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
}

} // namespace

QImage thumbnail(const QByteArray &bytes, int maxSide)
{
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    if (!context)
        return {};
    heif_context_set_maximum_image_size_limit(context.get(), largestSide);
    // The context keeps reading from `bytes`, so the array must stay unchanged until the context
    // is freed on return.
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()),
                                                   nullptr)
            .code != heif_error_Ok)
        return {};
    heif_image_handle *rawHandle = nullptr;
    heif_item_id id = 0;
    if (heif_context_get_primary_image_ID(context.get(), &id).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return {};
    Handle handle(rawHandle, heif_image_handle_release);
    const int thumbnails = std::clamp(heif_image_handle_get_number_of_thumbnails(handle.get()), 0, 8);
    // The spare slot keeps `data()` a valid pointer when there are no thumbnails.
    std::vector<heif_item_id> ids(size_t(thumbnails) + 1);
    const int listed = heif_image_handle_get_list_of_thumbnail_IDs(handle.get(), ids.data(), thumbnails);
    Handle chosen(nullptr, heif_image_handle_release);
    heif_item_id chosenId = 0;
    // A primary picture that already fits gives 0 here, so the loop is skipped and the picture
    // itself is decoded.
    const int wanted = longer(handle.get()) > maxSide ? std::min(listed, thumbnails) : 0;
    for (int i = 0; i < wanted; ++i) {
        heif_image_handle *rawThumbnail = nullptr;
        if (heif_image_handle_get_thumbnail(handle.get(), ids[size_t(i)], &rawThumbnail).code !=
            heif_error_Ok)
            continue;
        Handle candidate(rawThumbnail, heif_image_handle_release);
        const int side = longer(candidate.get());
        if (side <= 0 || side >= longer(handle.get()))
            continue;
        const int best = chosen ? longer(chosen.get()) : 0;
        const bool serves = side >= maxSide, bestServes = best >= maxSide;
        // With maxSide 256 and thumbnails of 160, 512 and 320, the 160 is taken first, the 512
        // replaces it because it is large enough, and the 320 replaces that as the smaller one
        // that still serves.
        if (!chosen || (serves && (!bestServes || side < best)) || (!serves && !bestServes && side > best)) {
            chosen = std::move(candidate);
            chosenId = ids[size_t(i)];
        }
    }
    if (chosen) {
        handle = std::move(chosen);
        id = chosenId;
    }
    const int declared = longer(handle.get());
    if (declared <= 0 || declared > largestSide ||
        qint64(heif_image_handle_get_width(handle.get())) * heif_image_handle_get_height(handle.get()) >
            largestPixels)
        return {};
    // Set only now: set before reading, it would refuse the file's larger pictures, the ones not
    // decoded.
    const int side = declared + 64;
    heif_context_set_maximum_image_size_limit(context.get(), side);
    if (!thumbnailer::HeifItemTable(bytes).derivedWithin(id, side, largestPixels))
        return {};

    // Taken after the checks, so a refused picture waits for no slot. `image` is declared after
    // `release` and so destroyed before it: the decoded pixels are freed before another thread may
    // start decoding.
    decodes.acquire();
    const QSemaphoreReleaser release(decodes);
    heif_image *rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
            .code != heif_error_Ok)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || width > side || height > side)
        return {};
    // Scaled from libheif's plane: the decoded picture is never copied whole.
    const QImage view(plane, width, height, stride, QImage::Format_RGBA8888);
    if (std::max(width, height) > maxSide)
        return view.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // `view` only borrows the plane, which goes with `image` on return, so the result needs pixels
    // of its own.
    return view.copy();
}

} // namespace previous_heif
