#pragma once

#include <QCollator>
#include <QLocale>

namespace model {

// The order a file manager lists names in: case-insensitive, runs of digits compared as numbers
// (Img1, IMG2, img10), by the rules of `locale`. The C locale, which would compare code points,
// gives way to American English.
QCollator fileOrderCollator(const QLocale &locale = QLocale());

} // namespace model
