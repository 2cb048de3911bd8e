#include "ExifReader.h"

#include <QtEndian>
#include <libexif/exif-data.h>

namespace apple {

namespace {

const QByteArray exifHeader("Exif\0\0", 6);

bool isTIFFHeader(const QByteArray &first4)
{
    return first4 == QByteArray("II*\0", 4) || first4 == QByteArray("MM\0*", 4);
}

// The EXIF block with its "Exif\0\0" header, wherever the container keeps it.
QByteArray exifBlock(const QByteArray &bytes)
{
    // TIFF and the raw formats built on it (DNG, ProRAW) are one TIFF structure from their
    // first byte: the byte order, then 42.
    if (isTIFFHeader(bytes.left(4)))
        return exifHeader + bytes;
    // The header followed by a TIFF header: HEIC names its Exif item "Exif" in the item table
    // too, where the name may be followed by zeros.
    for (qsizetype at = bytes.indexOf(exifHeader); at >= 0; at = bytes.indexOf(exifHeader, at + 1)) {
        if (isTIFFHeader(bytes.mid(at + exifHeader.size(), 4)))
            return bytes.mid(at);
    }
    // PNG keeps bare TIFF data in an eXIf chunk: length (4), type (4), data.
    const qsizetype chunk = bytes.indexOf("eXIf");
    if (chunk >= 4) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + chunk - 4);
        const qsizetype start = chunk + 4;
        if (length <= quint32(bytes.size() - start))
            return exifHeader + bytes.mid(start, qsizetype(length));
    }
    return {};
}

} // namespace

ExifReader::ExifReader(const QByteArray &bytes)
{
    const QByteArray block = exifBlock(bytes);
    if (block.isEmpty())
        return;
    ExifData *data = exif_data_new();
    if (!data)
        return;
    exif_data_load_data(data, reinterpret_cast<const unsigned char *>(block.constData()),
                        unsigned(block.size()));
    m_data = data;
}

ExifReader::~ExifReader()
{
    if (m_data)
        exif_data_unref(m_data);
}

std::optional<QString> ExifReader::model() const
{
    if (!m_data)
        return std::nullopt;
    ExifEntry *entry = exif_content_get_entry(m_data->ifd[EXIF_IFD_0], EXIF_TAG_MODEL);
    if (!entry)
        return std::nullopt;
    char value[256] = {};
    if (!exif_entry_get_value(entry, value, sizeof value))
        return std::nullopt;
    const QString model = QString::fromUtf8(value).trimmed();
    if (model.isEmpty())
        return std::nullopt;
    return model;
}

std::optional<QByteArray> ExifReader::thumbnail() const
{
    if (!m_data || !m_data->data || m_data->size == 0)
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char *>(m_data->data), qsizetype(m_data->size));
}

int ExifReader::orientation() const
{
    if (!m_data)
        return 1;
    ExifEntry *entry = exif_content_get_entry(m_data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1)
        return 1;
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(m_data));
    return value >= 1 && value <= 8 ? value : 1;
}

} // namespace apple
