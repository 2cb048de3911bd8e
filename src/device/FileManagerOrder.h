#pragma once

#include <QCollator>
#include <QLocale>

namespace device {

// The order file managers list names in: case-insensitive, runs of digits compared as numbers
// (Img1, IMG2, img10), by the rules of `locale`. The C locale, which would compare code points
// and ignore the numeric mode, gives way to American English. A fresh collator each call: one
// collator is not to be used by two threads at once.
QCollator fileManagerCollator(const QLocale &locale = QLocale());

} // namespace device
