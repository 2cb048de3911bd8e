/*
 * Prints property-list values for the log and carries them to and from libplist nodes. A node
 * coming in is written out in binary form and read back by PlistParser, so the parser's limits
 * hold for it too; a value going out is built node by node, by recursion. Printing also recurses,
 * with one output string passed through all levels so that its length alone decides when to stop.
 * Lookups return pointers into the value itself, which last only while it is neither changed nor
 * destroyed.
 */
#include "PlistValue.h"

#include "PlistParser.h"
#include "device/Printable.h"

#include <QStringList>
#include <memory>
#include <plist/plist.h>

namespace apple {

namespace {

// Appends `text` quoted, at most device::printableLength of it.
void appendQuoted(QString &out, const QString &text)
{
    out += QLatin1Char('"');
    // The cut counts characters before escaping, so the quoted form can come out longer than
    // printableLength. The total printed after the closing quote tells that something was left
    // out.
    const qsizetype shown = std::min(text.size(), device::printableLength);
    for (qsizetype i = 0; i < shown; ++i) {
        const QChar c = text.at(i);
        // A quote or backslash in the text gets a backslash of its own, so neither can pass for
        // the closing quote.
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + c;
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
                 c == QChar::ParagraphSeparator)
            out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
        else
            out += c;
    }
    out += QLatin1Char('"');
    if (shown < text.size())
        out += QStringLiteral("…(%1 characters)").arg(text.size());
}

// The printed form of `value` appended to `out`, which stops growing at device::printableLength
// characters past `limit` (a device's answer can hold a million values).
void describe(QString &out, const PlistValue &value, qsizetype limit)
{
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += QStringLiteral("nil");
            } else if constexpr (std::is_same_v<T, QString>) {
                appendQuoted(out, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? QStringLiteral("true") : QStringLiteral("false");
            } else if constexpr (std::is_same_v<T, quint64> || std::is_same_v<T, double>) {
                // Integers print unsigned: a value built from the int -1 is stored, and printed,
                // as 18446744073709551615.
                out += QString::number(v);
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                out += QStringLiteral("%1 bytes").arg(v.size());
            } else if constexpr (std::is_same_v<T, QDateTime>) {
                out += v.toUTC().toString(Qt::ISODate);
            } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
                out += QLatin1Char('[');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    // Checked ahead of each element, at every depth, against the length of the
                    // whole output. Past the limit each open level adds one ellipsis and still
                    // closes its bracket, so the brackets stay balanced.
                    if (out.size() >= limit) {
                        out += QStringLiteral("…");
                        break;
                    }
                    if (i > 0)
                        out += QStringLiteral(", ");
                    describe(out, v[i], limit);
                }
                out += QLatin1Char(']');
            } else {
                // An empty dictionary prints as [:] to tell it from an empty array, which prints
                // as [].
                if (v.empty()) {
                    out += QStringLiteral("[:]");
                    return;
                }
                out += QLatin1Char('[');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (out.size() >= limit) {
                        out += QStringLiteral("…");
                        break;
                    }
                    if (i > 0)
                        out += QStringLiteral(", ");
                    appendQuoted(out, v[i].first);
                    out += QStringLiteral(": ");
                    describe(out, v[i].second, limit);
                }
                out += QLatin1Char(']');
            }
        },
        value.storage());
}

} // namespace

PlistValue PlistValue::fromNode(plist_t node)
{
    if (!node)
        return {};
    // Through the binary form and the bounded parser: libplist's own readers assert on texts and
    // keys that hold U+0000, and a tree can be deeper than a recursive copy may go.
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    const std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(bytes, plist_to_bin_free);
    if (!bytes)
        return {};
    // The byte array only points at libplist's buffer, which `owned` frees on return, so `owned`
    // has to outlive the parse.
    return PlistParser::parse(QByteArray::fromRawData(bytes, qsizetype(length))).value_or(PlistValue());
}

const PlistValue *PlistValue::value(const QString &key) const
{
    const Dictionary *entries = dictionary();
    if (!entries)
        return nullptr;
    // Searched from the back, so the last duplicate wins: with a=1, b=2, a=3 the key a gives 3.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
        if (it->first == key)
            return &it->second;
    }
    return nullptr;
}

QString PlistValue::description() const
{
    QString out;
    describe(out, *this, 4 * device::printableLength);
    return out;
}

plist_t plistNode(const PlistValue &value)
{
    if (const QString *text = value.string())
        return plist_new_string(text->toUtf8().constData());
    if (const auto *data = std::get_if<QByteArray>(&value.storage()))
        return plist_new_data(data->constData(), uint64_t(data->size()));
    if (const bool *flag = value.boolean())
        return plist_new_bool(*flag ? 1 : 0);
    if (const PlistValue::Array *array = value.array()) {
        plist_t node = plist_new_array();
        for (const PlistValue &item : *array) {
            // The array takes over each child, so freeing the outermost node frees them all. A
            // skipped child leaves no gap: [true, 5, false] becomes an array of two Booleans.
            if (plist_t child = plistNode(item))
                plist_array_append_item(node, child);
        }
        return node;
    }
    if (const PlistValue::Dictionary *dictionary = value.dictionary()) {
        plist_t node = plist_new_dict();
        for (const auto &[key, item] : *dictionary) {
            // Setting a key again replaces its earlier node, so the last duplicate wins here as it
            // does in value().
            if (plist_t child = plistNode(item))
                plist_dict_set_item(node, key.toUtf8().constData(), child);
        }
        return node;
    }
    return nullptr;
}

} // namespace apple
