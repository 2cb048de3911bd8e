#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtEndian>
#include <utility>

namespace testing_support {

// Writes binary property lists object by object, so a test can send what no well-behaved writer
// makes: texts holding U+0000, nesting thousands deep, one object referenced many times.
class BinaryPlist
{
public:
    // Each call adds one object and gives its index, for references.
    int text(const QString &value) // always UTF-16, so U+0000 survives
    {
        QByteArray body = marker(0x6, value.size());
        for (const QChar c : value) {
            body.append(char(c.unicode() >> 8));
            body.append(char(c.unicode() & 0xFF));
        }
        return add(body);
    }
    int boolean(bool value) { return add(QByteArray(1, value ? '\x09' : '\x08')); }
    int integer(quint64 value)
    {
        QByteArray body(1, '\x13');
        body.resize(9);
        qToBigEndian<quint64>(value, body.data() + 1);
        return add(body);
    }
    int array(const QList<int> &items)
    {
        QByteArray body = marker(0xA, items.size());
        for (const int item : items)
            body += ref(item);
        return add(body);
    }
    int dictionary(const QList<std::pair<int, int>> &entries)
    {
        QByteArray body = marker(0xD, entries.size());
        for (const auto &[key, value] : entries)
            body += ref(key);
        for (const auto &[key, value] : entries)
            body += ref(value);
        return add(body);
    }
    // A dictionary of texts, keys and values alike.
    int texts(const QList<std::pair<QString, QString>> &entries)
    {
        QList<std::pair<int, int>> refs;
        for (const auto &[key, value] : entries)
            refs.append({text(key), text(value)});
        return dictionary(refs);
    }

    // The whole property list with `top` as its root object.
    QByteArray bytes(int top) const
    {
        QByteArray out("bplist00");
        QList<quint64> offsets;
        for (const QByteArray &object : m_objects) {
            offsets.append(quint64(out.size()));
            out += object;
        }
        const quint64 table = quint64(out.size());
        for (const quint64 offset : offsets) {
            char field[8];
            qToBigEndian<quint64>(offset, field);
            out.append(field, 8);
        }
        QByteArray trailer(32, '\0');
        trailer[6] = 8;             // offset size
        trailer[7] = char(refSize); // reference size
        qToBigEndian<quint64>(quint64(m_objects.size()), trailer.data() + 8);
        qToBigEndian<quint64>(quint64(top), trailer.data() + 16);
        qToBigEndian<quint64>(table, trailer.data() + 24);
        return out + trailer;
    }

private:
    static constexpr int refSize = 4;

    int add(const QByteArray &object)
    {
        m_objects.append(object);
        return int(m_objects.size() - 1);
    }
    static QByteArray marker(int type, qsizetype count)
    {
        if (count < 15)
            return QByteArray(1, char((type << 4) | int(count)));
        QByteArray out(1, char((type << 4) | 0xF));
        out.append('\x12');
        char field[4];
        qToBigEndian<quint32>(quint32(count), field);
        out.append(field, 4);
        return out;
    }
    static QByteArray ref(int index)
    {
        char field[refSize];
        qToBigEndian<quint32>(quint32(index), field);
        return QByteArray(field, refSize);
    }

    QList<QByteArray> m_objects;
};

} // namespace testing_support
