/*
 * Picks the locale first, since the collator is built from it, then sets both options on that
 * fresh object.
 */
#include "FileManagerOrder.h"

namespace device {

QCollator fileManagerCollator(const QLocale &locale)
{
    QCollator collator(locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates)
                                                       : locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

} // namespace device
