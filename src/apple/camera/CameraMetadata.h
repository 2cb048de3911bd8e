#pragma once

#include "device/MediaSource.h"

#include <QVariantMap>

namespace apple {

// Where a camera-roll photo or video came from, by its image properties: an Exif user comment
// of exactly "Screenshot" makes a screenshot, else a TIFF model beginning with "iPhone" makes a
// camera shot, else it was saved. Entries of the wrong type count as missing.
device::MediaSource mediaSource(const QVariantMap &metadata);

} // namespace apple
