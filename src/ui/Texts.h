#pragma once

#include <QFont>
#include <QLocale>
#include <QString>

namespace ui {

// A count with its noun: "1 item", "2 items", "1,234 items" (the locale's digit grouping). The
// noun takes an "s" unless the count is exactly 1.
QString countText(qint64 count, const QString &noun, const QLocale &locale = QLocale());

// A count in the locale's integer format ("1,234").
QString countNumber(qint64 count, const QLocale &locale = QLocale());

// Text from the phone placed in a button, menu entry or crumb: "&" doubled, so that "Q&A notes"
// keeps its "&" and gains no Alt shortcut.
QString mnemonicSafe(QString text);

// `text` for a label that wraps at blanks: a run without one longer than `longest` characters
// (a file name of 255 bytes) gets a break chance, a zero-width space, between its characters, so
// that the label wraps it instead of running past its edge. Shorter words are left whole.
QString wrappableText(const QString &text, int longest = 30);

// The text styles of the window, as ratios of the application font so that the window follows
// the desktop's font size.
enum class TextStyle
{
    body,
    callout,
    caption,
    caption2,
    title3,
};
QFont styledFont(TextStyle style, const QFont &base = QFont());

// A font whose ten digits have one width, for numbers that change in place: `font` itself when
// its digits are already of one width, else the system's fixed font at the same size.
QFont tabularDigits(const QFont &font);

} // namespace ui

namespace ui {

// A tooltip that shows `text` verbatim: tooltips read markup by default, so a name like
// "<b>Report</b>.pdf" would turn bold.
QString plainToolTip(const QString &text);

} // namespace ui
