#include "PlistValue.h"

#include <QStringList>
#include <cstdlib>

namespace apple {

namespace {

// libplist keeps dates as seconds since 2001-01-01 00:00 UTC.
const QDateTime referenceDate(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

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
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return PlistValue(flag != 0);
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        return PlistValue(quint64(number));
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return PlistValue(number);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char *text = nullptr;
        plist_get_string_val(node, &text);
        PlistValue value(QString::fromUtf8(text ? text : ""));
        std::free(text);
        return value;
    }
    case PLIST_DATA: {
        char *bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        PlistValue value(QByteArray(bytes, bytes ? qsizetype(length) : 0));
        std::free(bytes);
        return value;
    }
    case PLIST_DATE: {
        int32_t seconds = 0, micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        return PlistValue(referenceDate.addMSecs(qint64(seconds) * 1000 + micros / 1000));
    }
    case PLIST_ARRAY: {
        Array array;
        const uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            array.push_back(fromNode(plist_array_get_item(node, i)));
        return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
        Dictionary dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (!iter)
            return PlistValue(std::move(dictionary));
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            dictionary.emplace_back(QString::fromUtf8(key ? key : ""), fromNode(item));
            std::free(key);
        }
        std::free(iter);
        return PlistValue(std::move(dictionary));
    }
    default:
        return {};
    }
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
