#include "JpegHeader.h"

#include <algorithm>
#include <cstring>

namespace thumbnailer {

namespace {

// Most components a frame may have (ITU T.81).
constexpr int mostComponents = 4;

int u8(const QByteArray &bytes, qsizetype at)
{
    return quint8(bytes[at]);
}

int u16(const QByteArray &bytes, qsizetype at)
{
    return (u8(bytes, at) << 8) | u8(bytes, at + 1);
}

bool isFrame(int marker)
{
    // SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool isProgressive(int marker)
{
    return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// Where the entropy-coded data that starts at `at` ends: at the next marker that is neither a
// stuffed zero nor a restart marker.
qsizetype endOfScan(const QByteArray &bytes, qsizetype at)
{
    const qsizetype size = bytes.size();
    while (at + 1 < size) {
        const char *found =
            static_cast<const char *>(std::memchr(bytes.constData() + at, 0xFF, size_t(size - at)));
        if (!found)
            return size;
        at = found - bytes.constData();
        if (at + 1 >= size)
            return size;
        const int next = u8(bytes, at + 1);
        if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7))
            return at;
        at += next == 0xFF ? 1 : 2;
    }
    return size;
}

} // namespace

std::optional<JpegHeader> JpegHeader::read(const QByteArray &bytes)
{
    if (bytes.size() < 4 || u8(bytes, 0) != 0xFF || u8(bytes, 1) != 0xD8)
        return std::nullopt;
    JpegHeader header;
    bool framed = false;
    int maxH = 1, maxV = 1;
    int sampling[mostComponents][2] = {};
    qsizetype at = 2;
    const qsizetype size = bytes.size();
    while (at + 1 < size) {
        if (u8(bytes, at) != 0xFF)
            break; // not a marker: the file ends here for a decoder too
        const int marker = u8(bytes, at + 1);
        at += 2;
        if (marker == 0xFF) {
            --at; // fill bytes before a marker
            continue;
        }
        if (marker == 0xD9)
            break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue; // markers without a length
        if (at + 2 > size)
            break;
        const int length = u16(bytes, at);
        if (length < 2 || at + length > size)
            break;
        if (isFrame(marker)) {
            if (framed || length < 8)
                return std::nullopt; // a decoder refuses a second frame header
            header.height = u16(bytes, at + 3);
            header.width = u16(bytes, at + 5);
            header.components = u8(bytes, at + 7);
            if (header.components < 1 || header.components > mostComponents ||
                length < 8 + 3 * header.components)
                return std::nullopt;
            for (int c = 0; c < header.components; ++c) {
                const int factors = u8(bytes, at + 8 + 3 * c + 1);
                sampling[c][0] = std::clamp(factors >> 4, 1, 4);
                sampling[c][1] = std::clamp(factors & 0x0F, 1, 4);
                maxH = std::max(maxH, sampling[c][0]);
                maxV = std::max(maxV, sampling[c][1]);
            }
            header.buffered = isProgressive(marker);
            framed = true;
        }
        at += length;
        if (marker == 0xDA) {
            if (!framed)
                return std::nullopt;
            ++header.scans;
            at = endOfScan(bytes, at);
        }
    }
    if (!framed || header.width <= 0 || header.height <= 0)
        return std::nullopt;
    header.buffered = header.buffered || header.scans > 1;
    if (header.buffered) {
        for (int c = 0; c < header.components; ++c) {
            // As the decoder sizes them: the component's blocks, rounded up to whole MCUs.
            const int h = sampling[c][0], v = sampling[c][1];
            const qint64 blocksWide = (qint64(header.width) * h + 8 * maxH - 1) / (8 * maxH);
            const qint64 blocksHigh = (qint64(header.height) * v + 8 * maxV - 1) / (8 * maxV);
            const qint64 roundedWide = (blocksWide + h - 1) / h * h,
                         roundedHigh = (blocksHigh + v - 1) / v * v;
            header.coefficientBytes += roundedWide * roundedHigh * 64 * 2;
        }
    }
    return header;
}

} // namespace thumbnailer
