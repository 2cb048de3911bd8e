#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

// libplist's node handle, as its header declares it; the header itself stays out of this one.
typedef void *plist_t;

namespace apple {

// One property-list value as a plain C++ value: what the device's services answer (read from a
// libplist node) and what option dictionaries are built from. Dictionaries keep their entries
// in the order they were read or built. Integers are kept as libplist 2.2 keeps them, unsigned.
class PlistValue
{
public:
    using Array = std::vector<PlistValue>;
    using Dictionary = std::vector<std::pair<QString, PlistValue>>;
    using Storage = std::variant<std::monostate, QString, bool, quint64, double, QByteArray, QDateTime, Array,
                                 Dictionary>;

    PlistValue() = default; // no value
    PlistValue(const QString &text) : m_value(text) {}
    PlistValue(const char *text) : m_value(QString::fromUtf8(text)) {}
    PlistValue(bool flag) : m_value(flag) {}
    PlistValue(int number) : m_value(quint64(qint64(number))) {}
    PlistValue(quint64 number) : m_value(number) {}
    PlistValue(double number) : m_value(number) {}
    PlistValue(const QByteArray &data) : m_value(data) {}
    PlistValue(const QDateTime &date) : m_value(date) {}
    PlistValue(Array array) : m_value(std::move(array)) {}
    PlistValue(Dictionary dictionary) : m_value(std::move(dictionary)) {}

    // A copy of `node` and everything under it; no value for a null node, a kind this type does
    // not keep (keyed-archive ids) or a tree past PlistParser's limits. The node stays the
    // caller's.
    static PlistValue fromNode(plist_t node);

    const Storage &storage() const { return m_value; }
    bool isNone() const { return std::holds_alternative<std::monostate>(m_value); }
    const QString *string() const { return std::get_if<QString>(&m_value); }
    const bool *boolean() const { return std::get_if<bool>(&m_value); }
    const Array *array() const { return std::get_if<Array>(&m_value); }
    const Dictionary *dictionary() const { return std::get_if<Dictionary>(&m_value); }
    // The value under `key` of a dictionary (its last entry with that key); null when absent or
    // when this is not a dictionary.
    const PlistValue *value(const QString &key) const;

    // The printed form, as a dictionary prints: ["Error": "NotFound", "Count": 2]. Control
    // characters in texts are escaped, so a device's text never spans lines in the log.
    QString description() const;

private:
    Storage m_value;
};

// A new libplist node for `value`, owned by the caller (plist_free), or null. Texts, data,
// Booleans, arrays and dictionaries convert; numbers, dates and no value convert to nothing,
// and array elements or dictionary entries that convert to nothing are left out.
plist_t plistNode(const PlistValue &value);

} // namespace apple
