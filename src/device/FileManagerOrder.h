#pragma once

#include <QCollator>

namespace device {

// The order file managers list names in: in the user's locale, case-insensitive, digit runs
// compared as numbers ("IMG_2" before "IMG_10"). The C locale collates by code point and
// ignores the numeric mode, so it gives way to American English. A fresh collator each call:
// one collator is not to be used by two threads at once.
QCollator fileManagerCollator();

} // namespace device
