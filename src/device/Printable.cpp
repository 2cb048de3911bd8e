#include "Printable.h"

namespace device {

QString printable(const QString &text)
{
    QString out = text.left(printableLength);
    for (QChar &c : out) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QChar::ReplacementCharacter;
    }
    if (out.size() < text.size())
        out += QStringLiteral("…(%1 characters)").arg(text.size());
    return out;
}

} // namespace device
