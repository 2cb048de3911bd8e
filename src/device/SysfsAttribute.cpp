/*
 * Reads small sysfs files and turns their raw bytes into a number or displayable text; both
 * conversions drop one trailing line feed themselves, so they take the bytes as read.
 */
#include "SysfsAttribute.h"

#include "SmallFile.h"

namespace device {

std::optional<QByteArray> readSysfsAttribute(const QString &path)
{
    return readSmallFile(path, sysfsAttributeLimit);
}

std::optional<int> parseSysfsHex(const QByteArray &text, int maxDigits)
{
    Q_ASSERT(maxDigits <= 7); // the value fits an int
    QByteArrayView digits(text);
    if (digits.endsWith('\n'))
        digits.chop(1);
    // Leading zeros count as digits: "0018d1" is refused when maxDigits is 4.
    if (digits.isEmpty() || digits.size() > maxDigits)
        return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // "18d1" runs through 1, 24, 397 and 6353.
        value = value * 16 + digit;
    }
    return value;
}

QString sysfsText(const QByteArray &text)
{
    QByteArrayView bytes(text);
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    QString result = QString::fromUtf8(bytes);
    // Control characters are removed, not replaced, so the text around them closes up.
    result.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    return result;
}

} // namespace device
