#include "PlistValue.h"

#include "PlistParser.h"

#include <QStringList>
#include <memory>
#include <plist/plist.h>

namespace apple {

namespace {

QString quoted(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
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
    return out + QLatin1Char('"');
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
    return PlistParser::parse(QByteArray::fromRawData(bytes, qsizetype(length))).value_or(PlistValue());
}

const PlistValue *PlistValue::value(const QString &key) const
{
    const Dictionary *entries = dictionary();
    if (!entries)
        return nullptr;
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
        if (it->first == key)
            return &it->second;
    }
    return nullptr;
}

QString PlistValue::description() const
{
    return std::visit(
        [](const auto &v) -> QString {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return QStringLiteral("nil");
            } else if constexpr (std::is_same_v<T, QString>) {
                return quoted(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? QStringLiteral("true") : QStringLiteral("false");
            } else if constexpr (std::is_same_v<T, quint64> || std::is_same_v<T, double>) {
                return QString::number(v);
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                return QStringLiteral("%1 bytes").arg(v.size());
            } else if constexpr (std::is_same_v<T, QDateTime>) {
                return v.toUTC().toString(Qt::ISODate);
            } else if constexpr (std::is_same_v<T, Array>) {
                QStringList parts;
                for (const PlistValue &item : v)
                    parts << item.description();
                return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
            } else {
                if (v.empty())
                    return QStringLiteral("[:]");
                QStringList parts;
                for (const auto &[key, item] : v)
                    parts << quoted(key) + QStringLiteral(": ") + item.description();
                return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
            }
        },
        m_value);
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
            if (plist_t child = plistNode(item))
                plist_array_append_item(node, child);
        }
        return node;
    }
    if (const PlistValue::Dictionary *dictionary = value.dictionary()) {
        plist_t node = plist_new_dict();
        for (const auto &[key, item] : *dictionary) {
            if (plist_t child = plistNode(item))
                plist_dict_set_item(node, key.toUtf8().constData(), child);
        }
        return node;
    }
    return nullptr;
}

} // namespace apple
