#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// What the simulated phones read from the pictures they serve to describe them and their
// thumbnails: the head of a file, the thumbnail a JPEG carries in its EXIF block, the pixel size of
// JPEG, PNG, GIF and HEIF pictures, and a plain grey JPEG of any size.
namespace sim::image {

struct Size
{
    std::uint32_t width = 0, height = 0;
};

// The first bytes of the file, at most `limit`.
std::string head(const std::filesystem::path &path, std::size_t limit = 128 * 1024);
// IFD1's JPEGInterchangeFormat of an EXIF block in a JPEG's head, if it carries one.
std::optional<std::string> exifThumbnail(const std::string &head);
// Width and height from a JPEG's frame header, a PNG's IHDR, a GIF's screen descriptor or a HEIF's
// image spatial extents ('ispe').
std::optional<Size> pixelSize(const std::string &head);
// Size scaled to fit a square of `box` pixels, keeping its shape.
Size fitted(Size size, std::uint32_t box);
// A baseline JPEG of that size in one grey.
std::string greyJpeg(Size size);

} // namespace sim::image
