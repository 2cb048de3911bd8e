/*
 * Builds a small zip archive in memory and puts it on disk in one go. Added entries are kept in
 * order; writing walks them once, growing the local part and the central directory side by side,
 * so that a directory record can carry the offset at which its entry's local header began. The end
 * record closes the archive with the count and the directory's size and place.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QtEndian>
#include <zlib.h>

namespace testing_support {

// Writes a zip archive of stored (uncompressed) entries, enough for fixture packages.
class ZipWriter
{
public:
    // An `encrypted` entry is only marked so: its bytes are not encrypted.
    void add(const QString &name, const QByteArray &data, bool encrypted = false)
    {
        m_entries.append({name.toUtf8(), data, encrypted});
    }

    bool write(const QString &path) const
    {
        QByteArray out, directory;
        for (const Entry &e : m_entries) {
            const quint32 crc =
                quint32(crc32(0L, reinterpret_cast<const Bytef *>(e.data.constData()), uInt(e.data.size())));
            // Taken before this entry's header is appended. With a first entry named `a` of 3
            // bytes, the second starts at 30 + 1 + 3 = 34.
            const quint32 offset = quint32(out.size());
            out += header(0x04034b50, e, crc, false, 0);
            out += e.name + e.data;
            directory += header(0x02014b50, e, crc, true, offset) + e.name;
        }
        QByteArray end;
        append32(end, 0x06054b50);
        append16(end, 0);
        append16(end, 0);
        append16(end, quint16(m_entries.size()));
        append16(end, quint16(m_entries.size()));
        append32(end, quint32(directory.size()));
        // The directory follows the last entry directly, so its offset is the length of everything
        // before it.
        append32(end, quint32(out.size()));
        append16(end, 0);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        return file.write(out + directory + end) > 0;
    }

private:
    struct Entry
    {
        QByteArray name;
        QByteArray data;
        bool encrypted = false;
    };

    static void append16(QByteArray &b, quint16 v)
    {
        v = qToLittleEndian(v);
        b.append(reinterpret_cast<const char *>(&v), 2);
    }
    static void append32(QByteArray &b, quint32 v)
    {
        v = qToLittleEndian(v);
        b.append(reinterpret_cast<const char *>(&v), 4);
    }

    // Both records share the fields from the version needed to the extra field's length; the
    // central one adds its maker before them and its attributes and offset after. Without the name
    // that makes 30 bytes locally, 46 centrally.
    static QByteArray header(quint32 signature, const Entry &e, quint32 crc, bool central, quint32 offset)
    {
        QByteArray b;
        append32(b, signature);
        if (central)
            append16(b, 20);                        // made by
        append16(b, 20);                            // needed to extract
        append16(b, e.encrypted ? 0x0801 : 0x0800); // names are UTF-8; bit 0: encrypted
        append16(b, 0);                             // stored
        append16(b, 0);
        append16(b, 0x21); // 1980-01-01
        append32(b, crc);
        append32(b, quint32(e.data.size()));
        append32(b, quint32(e.data.size()));
        append16(b, quint16(e.name.size()));
        append16(b, 0);
        if (central) {
            append16(b, 0);
            append16(b, 0);
            append16(b, 0);
            append32(b, 0);
            append32(b, offset);
        }
        return b;
    }

    QList<Entry> m_entries;
};

} // namespace testing_support
