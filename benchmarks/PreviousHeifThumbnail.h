// How the application made a HEIF picture's thumbnail in its own process before the helpers: the
// reference the helpers are weighed against.
#pragma once

#include <QByteArray>
#include <QImage>

namespace previous_heif {

// The primary picture at most `maxSide` on its longer side, its rotation and mirroring applied by
// libheif: the file's own thumbnail where one serves (the smallest large enough, else the
// largest), else the whole picture; at most two decoded at once. A null image when libheif gives
// none, or the picture declares more than a phone takes.
QImage thumbnail(const QByteArray &bytes, int maxSide);

} // namespace previous_heif
