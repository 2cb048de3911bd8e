#pragma once

#include <QLocale>
#include <QString>

namespace ui {

// Every byte amount the window shows: decimal units; "Zero KB"; "1 byte" and "N bytes" below
// 1,000; KB without decimals, MB with one, GB and above with two, trailing zeros dropped
// ("12 GB", "1.5 MB", "12.35 GB"); the unit is chosen after rounding (999,999 bytes is "1 MB");
// the locale's decimal separator.
QString byteText(quint64 bytes, const QLocale &locale = QLocale());

} // namespace ui
