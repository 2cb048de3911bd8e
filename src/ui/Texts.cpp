/*
 * Stateless helpers that prepare text and fonts for widgets: counts, escaped or breakable strings,
 * and fonts derived from a base font. Results depend on the arguments, the default locale and the
 * application's and system's fonts, so a caller asks again when one of those changes.
 */
#include "Texts.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QStringList>
#include <QTextBoundaryFinder>

namespace ui {

QString countNumber(qint64 count, const QLocale &locale)
{
    return locale.toString(count);
}

QString countText(qint64 count, const QString &noun, const QLocale &locale)
{
    return countNumber(count, locale) + QLatin1Char(' ') + noun +
           (count == 1 ? QString() : QStringLiteral("s"));
}

QString mnemonicSafe(QString text)
{
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString wrappableText(const QString &text, int longest)
{
    // The characters as the user sees them: a break never splits a surrogate pair or a
    // combining mark from its base.
    QStringList run;
    QString result;
    const auto flush = [&] {
        // Length is counted in whole characters as seen, not in UTF-16 units. With a limit of 30,
        // a run of 31 gets 30 break chances and a run of 30 gets none.
        result += run.join(run.size() > longest ? QString(QChar(0x200B)) : QString());
        run.clear();
    };
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (graphemes.toNextBoundary() != -1) {
        const QString character = text.mid(start, graphemes.position() - start);
        start = graphemes.position();
        if (character.front().isSpace()) {
            flush();
            result += character;
        } else {
            run.append(character);
        }
    }
    // The last run has no blank after it to flush it.
    flush();
    return result;
}

QFont styledFont(TextStyle style, const QFont &base)
{
    // The ratios of the desktop text styles to their body size (13).
    double ratio = 1.0;
    switch (style) {
    case TextStyle::body:
        break;
    case TextStyle::callout:
        ratio = 12.0 / 13.0;
        break;
    case TextStyle::caption:
    case TextStyle::caption2:
        ratio = 10.0 / 13.0;
        break;
    case TextStyle::title3:
        ratio = 15.0 / 13.0;
        break;
    }
    QFont font = base;
    // A QFont is sized in points or in pixels, and the unset one reads -1, so the scale goes to
    // whichever is set. At 13 points a callout becomes 12; at 8 points a caption would be 6.2 and
    // is held at 7.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(7.0, font.pointSizeF() * ratio));
    else if (font.pixelSize() > 0)
        font.setPixelSize(std::max(9, int(font.pixelSize() * ratio + 0.5)));
    return font;
}

QFont tabularDigits(const QFont &font)
{
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(QLatin1Char('0'));
    bool even = true;
    // Stops at the first digit whose width differs from that of "0".
    for (char digit = '1'; digit <= '9' && even; ++digit)
        even = qFuzzyCompare(metrics.horizontalAdvance(QLatin1Char(digit)), width);
    if (even)
        return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font.pointSizeF() > 0)
        fixed.setPointSizeF(font.pointSizeF());
    else if (font.pixelSize() > 0)
        fixed.setPixelSize(font.pixelSize());
    fixed.setWeight(font.weight());
    return fixed;
}

} // namespace ui

namespace ui {

QString plainToolTip(const QString &text)
{
    // An empty text stays empty, because the markup around it would make a blank tooltip appear.
    if (text.isEmpty())
        return {};
    // Escaping keeps "<" and "&" literal, and white-space:pre keeps repeated blanks and prevents
    // wrapping.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

} // namespace ui
