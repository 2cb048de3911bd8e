/*
 * Turns the bytes of a property list, binary or XML, into a tree of PlistValue, or into nothing at
 * all when a part of it is malformed or over a limit. PlistParser::parse picks the reader by the
 * first bytes and hands it a Budget, which is charged as values and text are met. Each reader then
 * descends recursively, BinaryReader::object by object number and XmlReader::element by the
 * position of the stream, passing a depth one greater to what lies inside. A failure at one level
 * is returned by the levels above it, so a caller never gets half a tree.
 */
#include "PlistParser.h"

#include <QXmlStreamReader>
#include <QtEndian>
#include <cmath>

namespace apple {

namespace {

// Dates count seconds from 2001-01-01 00:00 UTC.
const QDateTime referenceDate(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
// About 3,000 years either way: anything further is no date a device keeps.
constexpr double largestDateOffset = 1e11;

std::optional<QDateTime> dateFromOffset(double seconds)
{
    // Must come before the rounding, since llround of a NaN or of a number beyond 64 bits has no
    // defined result. The NaN needs its own test because it compares false with the limit. Within
    // the limit the milliseconds reach 1e14 at most, which qint64 holds easily.
    if (!std::isfinite(seconds) || std::fabs(seconds) > largestDateOffset)
        return std::nullopt;
    return referenceDate.addMSecs(qint64(std::llround(seconds * 1000)));
}

// What both formats count while they read.
struct Budget
{
    const PlistParser::Limits &limits;
    qsizetype values = 0;
    qsizetype bytes = 0;

    // The root has depth 0, so a depth limit of 2 allows three levels. The value that breaks the
    // count limit is itself counted, so `values` can end one above it.
    bool takeValue(int depth) { return depth <= limits.depth && ++values <= limits.values; }
    bool takeBytes(quint64 n)
    {
        // Compared with what is left rather than added first, so that a huge `n` can't overflow
        // the sum. With a limit of 100 and 90 spent, 10 more pass, while 11 are refused and the 90
        // stay as they are.
        if (n > quint64(limits.bytes - bytes))
            return false;
        bytes += qsizetype(n);
        return true;
    }
};

// The binary format: objects, an offset table and a 32-byte trailer that locates both.
class BinaryReader
{
public:
    BinaryReader(const QByteArray &data, Budget &budget) : m_data(data), m_budget(budget) {}

    std::optional<PlistValue> read()
    {
        constexpr qsizetype header = 8, trailer = 32;
        // At least 41 bytes: the trailer fields below are read without further bounds checks.
        if (m_data.size() < header + trailer + 1 || !m_data.startsWith("bplist00"))
            return std::nullopt;
        const qsizetype t = m_data.size() - trailer;
        m_offsetSize = uchar(m_data[t + 6]);
        m_refSize = uchar(m_data[t + 7]);
        m_count = number(t + 8, 8);
        const quint64 top = number(t + 16, 8);
        m_table = number(t + 24, 8);
        // These checks let object() read the offset table unchecked. Their order matters: the
        // sizes are tested before the division, and the table's place before the subtraction.
        // Dividing also avoids an overflow in count times size: with the trailer at 100, the table
        // at 90 and 2-byte offsets, at most 5 objects are accepted.
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8 || m_count == 0 ||
            top >= m_count || m_table < quint64(header) || m_table > quint64(t) ||
            m_count > (quint64(t) - m_table) / m_offsetSize)
            return std::nullopt;
        return object(top, 0);
    }

private:
    // A big-endian unsigned number of `width` bytes (1 to 8) at `at`; the caller checked bounds.
    quint64 number(quint64 at, int width) const
    {
        quint64 value = 0;
        for (int i = 0; i < width; ++i)
            value = (value << 8) | uchar(m_data[qsizetype(at) + i]);
        return value;
    }

    // Whether `length` bytes from `at` lie among the objects, before the offset table.
    bool fits(quint64 at, quint64 length) const { return at <= m_table && length <= m_table - at; }

    // The count in an object's marker, or in the integer object after it when the marker says 0xF.
    std::optional<quint64> count(quint64 &at, int info) const
    {
        if (info != 0xF)
            return quint64(info);
        if (!fits(at, 1))
            return std::nullopt;
        const int marker = uchar(m_data[qsizetype(at)]);
        if ((marker >> 4) != 0x1 || (marker & 0xF) > 3)
            return std::nullopt;
        const int width = 1 << (marker & 0xF);
        if (!fits(at + 1, quint64(width)))
            return std::nullopt;
        const quint64 value = number(at + 1, width);
        // Leaves `at` on the first byte of the content, where the callers go on. For a string
        // marked 5F and followed by 10 14, the count is 20 and `at` moves by 2.
        at += 1 + quint64(width);
        return value;
    }

    // Reads object number `index` and whatever it refers to. Nothing remembers objects already
    // read: one referred to twice is read and charged twice, and an array that contains itself
    // ends at the depth limit.
    std::optional<PlistValue> object(quint64 index, int depth)
    {
        if (index >= m_count || !m_budget.takeValue(depth))
            return std::nullopt;
        quint64 at = number(m_table + index * m_offsetSize, m_offsetSize);
        if (!fits(at, 1))
            return std::nullopt;
        const int marker = uchar(m_data[qsizetype(at)]);
        ++at;
        const int type = marker >> 4;
        const int info = marker & 0xF;
        switch (type) {
        case 0x0:
            if (info == 0x8 || info == 0x9)
                return PlistValue(info == 0x9);
            return info == 0x0 ? std::optional(PlistValue()) : std::nullopt;
        case 0x1: {
            // Widths 1 to 8 as libplist keeps them, unsigned; of 16 bytes the low 8.
            if (info > 4)
                return std::nullopt;
            const int width = 1 << info;
            if (!fits(at, quint64(width)))
                return std::nullopt;
            return PlistValue(quint64(width == 16 ? number(at + 8, 8) : number(at, width)));
        }
        case 0x2:
        case 0x3: {
            // A real has 4 or 8 bytes, a date only 8.
            if ((type == 0x2 && info != 2 && info != 3) || (type == 0x3 && info != 3))
                return std::nullopt;
            const int width = 1 << info;
            if (!fits(at, quint64(width)))
                return std::nullopt;
            double real;
            if (width == 4) {
                const quint32 bits = quint32(number(at, 4));
                float single;
                // number() has already put the bits in the machine's own order, so copying them
                // gives the float: 3FC00000 becomes 1.5.
                std::memcpy(&single, &bits, 4);
                real = single;
            } else {
                const quint64 bits = number(at, 8);
                std::memcpy(&real, &bits, 8);
            }
            if (type == 0x2)
                return PlistValue(real);
            const std::optional<QDateTime> date = dateFromOffset(real);
            return date ? std::optional(PlistValue(*date)) : std::nullopt;
        }
        case 0x4:
        case 0x5:
        case 0x6: {
            const std::optional<quint64> n = count(at, info);
            const quint64 unit = type == 0x6 ? 2 : 1;
            // The division comes before the product: 2^63 UTF-16 units times 2 would wrap to 0 and
            // pass fits(). The budget is charged last, but still before anything is allocated.
            if (!n || *n > m_table / unit || !fits(at, *n * unit) || !m_budget.takeBytes(*n * unit))
                return std::nullopt;
            const char *bytes = m_data.constData() + at;
            if (type == 0x4)
                return PlistValue(QByteArray(bytes, qsizetype(*n)));
            if (type == 0x5)
                return PlistValue(QString::fromUtf8(bytes, qsizetype(*n)));
            QString text(qsizetype(*n), Qt::Uninitialized);
            for (quint64 i = 0; i < *n; ++i)
                text[qsizetype(i)] = QChar(qFromBigEndian<quint16>(bytes + 2 * i));
            return PlistValue(text);
        }
        // The low four bits hold the length less one, so 0x80 is followed by a single byte.
        case 0x8:
            // Keyed-archive ids: kept as no value.
            return fits(at, quint64(info) + 1) ? std::optional(PlistValue()) : std::nullopt;
        case 0xA:
        case 0xD: {
            const std::optional<quint64> n = count(at, info);
            const quint64 refs = type == 0xD ? 2 : 1;
            // Only the references are checked here. No room is reserved for the count claimed, and
            // each item is charged when object() reads it.
            if (!n || *n > m_table / (refs * m_refSize) || !fits(at, *n * refs * m_refSize))
                return std::nullopt;
            if (type == 0xA) {
                PlistValue::Array array;
                for (quint64 i = 0; i < *n; ++i) {
                    std::optional<PlistValue> item = object(number(at + i * m_refSize, m_refSize), depth + 1);
                    if (!item)
                        return std::nullopt;
                    array.push_back(std::move(*item));
                }
                return PlistValue(std::move(array));
            }
            PlistValue::Dictionary dictionary;
            for (quint64 i = 0; i < *n; ++i) {
                // Keys are objects too and count as values: a dictionary of three plain pairs
                // takes 7 here, but 4 in XML, where a key costs only its text.
                const std::optional<PlistValue> key =
                    object(number(at + i * m_refSize, m_refSize), depth + 1);
                if (!key || !key->string())
                    return std::nullopt;
                // All the key references come first, then all the values. With three pairs and
                // 1-byte references, the second key is at `at` + 1 and its value at `at` + 4.
                std::optional<PlistValue> item =
                    object(number(at + (*n + i) * m_refSize, m_refSize), depth + 1);
                if (!item)
                    return std::nullopt;
                dictionary.emplace_back(*key->string(), std::move(*item));
            }
            return PlistValue(std::move(dictionary));
        }
        default:
            return std::nullopt;
        }
    }

    const QByteArray &m_data;
    Budget &m_budget;
    int m_offsetSize = 0;
    int m_refSize = 0;
    quint64 m_count = 0;
    // Where the offset table begins, which is also the end of the room for objects that fits()
    // measures against.
    quint64 m_table = 0;
};

// The XML format, through Qt's stream reader.
class XmlReader
{
public:
    XmlReader(const QByteArray &data, Budget &budget) : m_xml(data), m_budget(budget) {}

    std::optional<PlistValue> read()
    {
        if (!firstElement())
            return std::nullopt;
        std::optional<PlistValue> value;
        if (m_xml.name() == QLatin1String("plist")) {
            if (!m_xml.readNextStartElement())
                return std::nullopt;
            value = element(0);
            if (!value || m_xml.readNextStartElement())
                return std::nullopt; // a second value, or an error
        } else {
            // A root other than `plist` is taken as the value itself.
            value = element(0);
        }
        // Reads on to the end because an error after the value, such as junk behind the root,
        // shows only once the reader gets there.
        while (value && !m_xml.atEnd())
            m_xml.readNext();
        if (m_xml.hasError())
            return std::nullopt;
        return value;
    }

private:
    // Moves to the root element. A document type declaration may name the format, as real ones do
    // (`<!DOCTYPE plist PUBLIC …>`), but not declare entities: Qt limits each entity reference, not
    // their total, so a few nested declarations expand to gigabytes.
    bool firstElement()
    {
        while (!m_xml.atEnd()) {
            switch (m_xml.readNext()) {
            case QXmlStreamReader::StartElement:
                return true;
            case QXmlStreamReader::DTD:
                // The declaration comes before the root element, so it is refused before any
                // reference to its entities is expanded.
                if (!m_xml.entityDeclarations().isEmpty() || !m_xml.notationDeclarations().isEmpty())
                    return false;
                break;
            default:
                break;
            }
        }
        return false;
    }

    // The text of the element just started, counted against the budget piece by piece as it is
    // read; the reader stands on its end afterwards. Comments and processing instructions are
    // skipped, an element inside is an error.
    std::optional<QString> text()
    {
        QString content;
        for (;;) {
            switch (m_xml.readNext()) {
            case QXmlStreamReader::Characters:
            case QXmlStreamReader::EntityReference:
                // QString keeps two bytes per UTF-16 unit, so "hello" costs 10 here, while a
                // one-byte string in the binary format costs 5.
                if (!m_budget.takeBytes(quint64(m_xml.text().size()) * 2))
                    return std::nullopt;
                content += m_xml.text();
                break;
            case QXmlStreamReader::EndElement:
                return content;
            case QXmlStreamReader::Comment:
            case QXmlStreamReader::ProcessingInstruction:
                break;
            default:
                return std::nullopt; // an element inside, the end of the input, or an error
            }
        }
    }

    // The value of the element just started; the reader stands on its end afterwards.
    std::optional<PlistValue> element(int depth)
    {
        if (!m_budget.takeValue(depth))
            return std::nullopt;
        const QStringView name = m_xml.name();
        if (name == QLatin1String("dict")) {
            PlistValue::Dictionary dictionary;
            // Each turn takes a key and its value and leaves the reader on the value's end, from
            // where the next call finds the following key or the end of the dictionary. A key
            // without a value fails the parse.
            while (m_xml.readNextStartElement()) {
                if (m_xml.name() != QLatin1String("key"))
                    return std::nullopt;
                std::optional<QString> key = text();
                if (!key || !m_xml.readNextStartElement())
                    return std::nullopt;
                std::optional<PlistValue> item = element(depth + 1);
                if (!item)
                    return std::nullopt;
                dictionary.emplace_back(std::move(*key), std::move(*item));
            }
            // The loop stops at the closing tag and at an error alike; only hasError() tells a
            // whole dictionary from a broken one.
            return m_xml.hasError() ? std::nullopt : std::optional(PlistValue(std::move(dictionary)));
        }
        if (name == QLatin1String("array")) {
            PlistValue::Array array;
            while (m_xml.readNextStartElement()) {
                std::optional<PlistValue> item = element(depth + 1);
                if (!item)
                    return std::nullopt;
                array.push_back(std::move(*item));
            }
            return m_xml.hasError() ? std::nullopt : std::optional(PlistValue(std::move(array)));
        }
        const bool isTrue = name == QLatin1String("true");
        const bool isFalse = name == QLatin1String("false");
        // Copied, and the two flags above settled, before text() moves the reader on: `name` is
        // only a view of the reader's current token.
        const QString kind = name.toString();
        const std::optional<QString> content = text();
        if (!content)
            return std::nullopt;
        if (isTrue || isFalse)
            return content->isEmpty() ? std::optional(PlistValue(isTrue)) : std::nullopt;
        if (kind == QLatin1String("string"))
            return PlistValue(*content);
        if (kind == QLatin1String("integer")) {
            bool ok = false;
            const QString trimmed = content->trimmed();
            // Signed first, so that negative numbers are accepted; they are kept as their 64-bit
            // pattern, -1 as 18446744073709551615, just as eight FF bytes come out of the binary
            // format. Numbers above the signed range fall through to the unsigned attempt.
            if (const qlonglong signedNumber = trimmed.toLongLong(&ok); ok)
                return PlistValue(quint64(signedNumber));
            const qulonglong number = trimmed.toULongLong(&ok);
            return ok ? std::optional(PlistValue(quint64(number))) : std::nullopt;
        }
        if (kind == QLatin1String("real")) {
            bool ok = false;
            const double number = content->trimmed().toDouble(&ok);
            return ok ? std::optional(PlistValue(number)) : std::nullopt;
        }
        if (kind == QLatin1String("date")) {
            const QDateTime date = QDateTime::fromString(content->trimmed(), Qt::ISODate);
            // A time with an offset is converted: 02:00 at +02:00 becomes 00:00 UTC.
            return date.isValid() ? std::optional(PlistValue(date.toUTC())) : std::nullopt;
        }
        if (kind == QLatin1String("data")) {
            // The strict decoding refuses blanks, yet the text may be broken into indented lines:
            // simplified() turns each run of white space into one space, and those are then
            // removed. The budget was charged for the text, not for the decoded bytes.
            const auto decoded =
                QByteArray::fromBase64Encoding(content->simplified().remove(QLatin1Char(' ')).toLatin1(),
                                               QByteArray::AbortOnBase64DecodingErrors);
            return decoded ? std::optional(PlistValue(*decoded)) : std::nullopt;
        }
        return std::nullopt;
    }

    QXmlStreamReader m_xml;
    Budget &m_budget;
};

} // namespace

std::optional<PlistValue> PlistParser::parse(const QByteArray &bytes, const Limits &limits, Spent *spent)
{
    Budget budget{limits};
    // A wider test than the reader's own "bplist00": another binary version is refused there
    // instead of being tried as XML.
    std::optional<PlistValue> value =
        bytes.startsWith("bplist") ? BinaryReader(bytes, budget).read() : XmlReader(bytes, budget).read();
    // Filled on failure too, with what was counted up to that point.
    if (spent)
        *spent = {budget.values, budget.bytes};
    return value;
}

} // namespace apple
