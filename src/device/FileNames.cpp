/*
 * Checks names before they become a path component, and turns raw name bytes into text and back
 * without loss. Decoding tries Qt's strict UTF-8 decoder first and goes byte by byte only when
 * that fails. Encoding looks for the escapes that decoding leaves and turns each into its byte
 * again, and the readable form is built on the encoder.
 */
#include "FileNames.h"

#include "DeviceError.h"

#include <QStringDecoder>

namespace device {

bool isSafeFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

void requireSafeFileName(const QString &name, const QString &deviceClass)
{
    if (isSafeFileName(name))
        return;
    if (deviceClass.isEmpty())
        throw DeviceError::failed(QStringLiteral("The name “%1” can't be used.").arg(name));
    throw DeviceError::failed(
        QStringLiteral("The name “%1” can't be used on the %2.").arg(name, deviceClass));
}

QString decodedFileName(QByteArrayView bytes)
{
    // Stateless, so that a sequence cut off at the end is an error instead of being held for a
    // next call.
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = strict(bytes);
    if (!strict.hasError())
        return text;
    text.clear();
    const auto at = [&bytes](qsizetype i) { return uchar(bytes[i]); };
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const uchar lead = at(i);
        if (lead < 0x80) {
            text += QChar(lead);
            ++i;
            continue;
        }
        // C0 and C1 could only begin overlong forms and F5 upward would pass U+10FFFF, so they get
        // 0, as stray continuation bytes do.
        const int length = lead >= 0xC2 && lead <= 0xDF   ? 2
                           : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                          : 0;
        char32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + length <= size;
        for (int k = 1; valid && k < length; ++k) {
            valid = (at(i + k) & 0xC0) == 0x80;
            code = code << 6 | (at(i + k) & 0x3F);
        }
        // Overlong forms and surrogates are refused: ED B2 80 would decode to U+DC80, the very
        // escape for the byte 0x80.
        if (valid && length == 3)
            valid = code >= 0x800 && (code < 0xD800 || code > 0xDFFF);
        if (valid && length == 4)
            valid = code >= 0x10000 && code <= 0x10FFFF;
        if (valid) {
            text += QStringView(QChar::fromUcs4(code));
            i += length;
        } else {
            // 0xFF becomes U+DCFF. Only this byte is passed over, so the next may start a sequence
            // of its own.
            text += QChar(char16_t(0xDC00 + lead));
            ++i;
        }
    }
    return text;
}

QByteArray encodedFileName(QStringView name)
{
    const auto isEscape = [&name](qsizetype i) {
        const char16_t unit = name[i].unicode();
        // A low surrogate after a high one is half of a real character, not an escape.
        return unit >= 0xDC80 && unit <= 0xDCFF && (i == 0 || !name[i - 1].isHighSurrogate());
    };
    qsizetype first = 0;
    while (first < name.size() && !isEscape(first))
        ++first;
    if (first == name.size())
        return name.toUtf8();
    QByteArray bytes = name.first(first).toUtf8();
    qsizetype run = first;
    for (qsizetype i = first; i < name.size(); ++i) {
        if (!isEscape(i))
            continue;
        // Text between escapes is encoded as one run: “a”, U+DCFF, “b” gives 61 FF 62.
        bytes += name.sliced(run, i - run).toUtf8();
        bytes += char(name[i].unicode() - 0xDC00);
        run = i + 1;
    }
    bytes += name.sliced(run).toUtf8();
    return bytes;
}

QString readableFileName(QStringView name)
{
    return QString::fromUtf8(encodedFileName(name));
}

} // namespace device
