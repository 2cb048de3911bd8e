#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

struct _ExifData;

namespace apple {

// Reads the EXIF block of image bytes (JPEG, HEIC, PNG, TIFF and DNG, or only the start of such
// a file) with libexif. The block is found by its "Exif\0\0" header, a PNG's eXIf chunk, or a
// TIFF header at the start; bytes from a phone are outside input, so every read stays within them.
class ExifReader
{
public:
    explicit ExifReader(const QByteArray &bytes);
    ~ExifReader();
    ExifReader(const ExifReader &) = delete;
    ExifReader &operator=(const ExifReader &) = delete;

    bool isValid() const { return m_data != nullptr; }
    // The camera model (TIFF tag Model), when present and not empty.
    std::optional<QString> model() const;
    // The thumbnail the file embeds, as encoded bytes (usually JPEG).
    std::optional<QByteArray> thumbnail() const;
    // EXIF orientation 1 to 8; 1 when absent.
    int orientation() const;

private:
    ::_ExifData *m_data = nullptr;
};

} // namespace apple
