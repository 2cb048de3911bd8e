/*
 * Reads picture facts from the first bytes of a file and can write a small JPEG of its own.
 * Callers load those bytes once with head() and pass the same string to exifThumbnail() and
 * pixelSize(), which walk the format's structure without decoding the picture. Truncated or
 * foreign data ends in an empty result, because reads past the end give 0 and block ends are
 * checked. fitted() and greyJpeg() work from a size alone, so a substitute thumbnail can be made
 * in the picture's shape.
 */
#include "ImageFacts.h"

#include <algorithm>
#include <fstream>
#include <string_view>

namespace sim::image {

namespace {

// Past the end this gives 0, so the readers built on it need no bounds checks of their own. The
// cast keeps bytes from 0x80 up from turning negative.
std::uint32_t byteAt(const std::string &bytes, std::size_t at)
{
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
}

std::uint32_t bigEndian16(const std::string &bytes, std::size_t at)
{
    return byteAt(bytes, at) << 8 | byteAt(bytes, at + 1);
}

std::uint32_t bigEndian32(const std::string &bytes, std::size_t at)
{
    return bigEndian16(bytes, at) << 16 | bigEndian16(bytes, at + 2);
}

std::optional<Size> jpegSize(const std::string &jpeg)
{
    // Skips the two bytes of the start-of-image marker, which carries no length.
    std::size_t at = 2;
    // A frame header needs nine bytes up to its width: marker 2, length 2, precision 1, height 2,
    // width 2. The height comes first, hence the swapped offsets below.
    while (at + 9 <= jpeg.size() && byteAt(jpeg, at) == 0xFF) {
        const std::uint32_t marker = byteAt(jpeg, at + 1);
        // Start of frame: baseline, extended, progressive or lossless, Huffman or arithmetic.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return Size{bigEndian16(jpeg, at + 7), bigEndian16(jpeg, at + 5)};
        // Compressed data or the end of the image follows, so no frame header can be found by
        // stepping on.
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt;
        // The length counts its own two bytes but not the marker: a length of 16 moves on by 18.
        at += 2 + bigEndian16(jpeg, at + 2);
    }
    return std::nullopt;
}

// Whether `text` stands at `at`; a file shorter than its header simply does not match.
bool holdsAt(const std::string &bytes, std::size_t at, std::string_view text)
{
    // The position is checked first because substr throws when it lies beyond the end.
    return at <= bytes.size() && std::string_view(bytes).substr(at, text.size()) == text;
}

} // namespace

std::string head(const std::filesystem::path &path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Cut to what was read; a file that cannot be opened gives an empty string.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::optional<std::string> exifThumbnail(const std::string &head)
{
    auto byte = [&](std::size_t at) { return byteAt(head, at); };
    if (head.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8)
        return std::nullopt;
    std::size_t at = 2;
    while (at + 4 <= head.size() && byte(at) == 0xFF) {
        const std::size_t length = bigEndian16(head, at + 2);
        // The length is given because the text ends in two zero bytes, which a plain literal would
        // lose.
        if (byte(at + 1) == 0xE1 && holdsAt(head, at + 4, std::string_view("Exif\0\0", 6))) {
            // TIFF data starts after marker 2, length 2 and the Exif header 6. It ends with the
            // segment or with the bytes at hand, whichever comes first.
            const std::size_t tiff = at + 10, end = std::min(head.size(), at + 2 + length);
            if (tiff + 8 > end)
                return std::nullopt;
            const bool little = head[tiff] == 'I';
            auto u16 = [&](std::size_t o) -> std::uint32_t {
                // Offsets come from the file, so those that point outside the block read as 0.
                if (tiff + o + 2 > end)
                    return 0;
                return little ? byte(tiff + o) | byte(tiff + o + 1) << 8
                              : byte(tiff + o) << 8 | byte(tiff + o + 1);
            };
            auto u32 = [&](std::size_t o) -> std::uint32_t {
                return little ? u16(o) | u16(o + 2) << 16 : u16(o) << 16 | u16(o + 2);
            };
            const std::uint32_t ifd0 = u32(4);
            // A directory is a 2-byte count, 12 bytes for each entry and the offset of the next
            // directory: with IFD0 at 8 and 3 entries, that offset stands at 8 + 2 + 36 = 46.
            const std::uint32_t ifd1 = u32(ifd0 + 2 + 12 * u16(ifd0));
            if (ifd1 == 0)
                return std::nullopt;
            std::uint32_t offset = 0, size = 0;
            for (std::uint32_t i = 0, n = u16(ifd1); i < n; ++i) {
                const std::size_t entry = ifd1 + 2 + 12 * i;
                if (u16(entry) == 0x0201)
                    offset = u32(entry + 8);
                else if (u16(entry) == 0x0202)
                    size = u32(entry + 8);
            }
            // A thumbnail cut off by the limit of head() is not returned in part.
            if (offset == 0 || size == 0 || tiff + offset + size > end)
                return std::nullopt;
            return head.substr(tiff + offset, size);
        }
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<Size> pixelSize(const std::string &head)
{
    if (byteAt(head, 0) == 0xFF && byteAt(head, 1) == 0xD8)
        return jpegSize(head);
    // The width follows 8 bytes of signature, 4 of chunk length and 4 of chunk type.
    if (holdsAt(head, 0, "\x89PNG\r\n\x1a\n") && holdsAt(head, 12, "IHDR"))
        return Size{bigEndian32(head, 16), bigEndian32(head, 20)};
    if (holdsAt(head, 0, "GIF8") && head.size() >= 10)
        return Size{byteAt(head, 6) | byteAt(head, 7) << 8, byteAt(head, 8) | byteAt(head, 9) << 8};
    // HEIF: the first image spatial extents property, a full box of width and height.
    if (holdsAt(head, 4, "ftyp")) {
        const auto at = head.find("ispe");
        // The box type is followed by 4 bytes of version and flags, so the width stands 8 bytes
        // after its start.
        if (at != std::string::npos && at + 16 <= head.size())
            return Size{bigEndian32(head, at + 8), bigEndian32(head, at + 12)};
    }
    return std::nullopt;
}

Size fitted(Size size, std::uint32_t box)
{
    // An unknown size gets a 4:3 frame: a box of 160 gives 160 × 120.
    if (size.width == 0 || size.height == 0)
        return {box, box * 3 / 4};
    const std::uint64_t longer = std::max(size.width, size.height);
    // Small pictures are not enlarged.
    if (longer <= box)
        return size;
    auto scale = [&](std::uint32_t side) {
        // Rounded to the nearest pixel, in 64 bits so that the product cannot overflow: 4000 ×
        // 3000 in a box of 160 gives 160 × 120. A very narrow side is kept at 1 instead of 0.
        return static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, (std::uint64_t(side) * box + longer / 2) / longer));
    };
    return {scale(size.width), scale(size.height)};
}

std::string greyJpeg(Size size)
{
    // JPEG stores each side in 16 bits, and a side of 0 would leave no block to write.
    const std::uint32_t width = std::clamp<std::uint32_t>(size.width, 1, 65535);
    const std::uint32_t height = std::clamp<std::uint32_t>(size.height, 1, 65535);
    std::string out;
    auto put = [&](std::initializer_list<std::uint32_t> bytes) {
        for (auto b : bytes)
            out.push_back(static_cast<char>(b & 0xFF));
    };
    put({0xFF, 0xD8});
    put({0xFF, 0xDB, 0x00, 0x43, 0x00}); // one quantisation table of ones
    out.append(64, '\x01');
    put({0xFF, 0xC0, 0x00, 0x0B, 0x08, height >> 8, height, width >> 8, width, 0x01, 0x01, 0x11, 0x00});
    // One Huffman table each for DC and AC, each with the single one-bit code 0: DC difference 0,
    // and end of block.
    for (std::uint32_t table : {0x00u, 0x10u}) {
        put({0xFF, 0xC4, 0x00, 0x14, table, 0x01});
        out.append(15, '\0');
        put({0x00});
    }
    put({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    // Every 8 × 8 block is DC 0 (mid grey) and end of block: two zero bits, padded with ones.
    const std::uint64_t bits = 2ull * ((width + 7) / 8) * ((height + 7) / 8);
    // 10 × 10 pixels are 4 blocks and fill 8 bits, one whole byte. 8 × 8 pixels are one block of 2
    // bits, so the padded byte is 0x3F.
    out.append(bits / 8, '\0');
    if (bits % 8)
        put({0xFFu >> (bits % 8)});
    put({0xFF, 0xD9});
    return out;
}

} // namespace sim::image
