#include "Printable.h"

namespace device {

namespace {

// The embeddings, overrides and isolates that reorder what follows them: a name holding one could
// make the rest of its line read as something else.
bool isDirectionControl(QChar c)
{
    switch (c.direction()) {
    case QChar::DirLRE:
    case QChar::DirLRO:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirPDF:
    case QChar::DirLRI:
    case QChar::DirRLI:
    case QChar::DirFSI:
    case QChar::DirPDI:
        return true;
    default:
        return false;
    }
}

} // namespace

QString printable(const QString &text)
{
    QString out = text.left(printableLength);
    for (QChar &c : out) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator || isDirectionControl(c))
            c = QChar::ReplacementCharacter;
    }
    if (out.size() < text.size())
        out += QStringLiteral("…(%1 characters)").arg(text.size());
    return out;
}

} // namespace device
