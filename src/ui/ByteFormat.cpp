/*
 * Turns a byte count into short display text. Counts below 1,000 get fixed wording; larger ones
 * are divided by 1,000 until the rounded number fits its unit, and then lose the zeros at the end
 * of their fraction.
 */
#include "ByteFormat.h"

#include <array>
#include <cmath>
#include <limits>

namespace ui {

QString byteText(quint64 bytes, const QLocale &locale)
{
    // Amounts beyond the largest signed 64-bit value are shown as that value.
    bytes = std::min<quint64>(bytes, std::numeric_limits<qint64>::max());
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(locale.toString(bytes));

    struct Unit
    {
        const char *name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units{
        {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

    double scaled = double(bytes) / 1000.0;
    for (size_t i = 0; i < units.size(); ++i) {
        const double factor = std::pow(10.0, units[i].decimals);
        const double rounded = std::round(scaled * factor) / factor;
        // Tested on the rounded value: 999,999 bytes is 999.999 KB and rounds to 1000, so it moves
        // on and ends as 1 MB. The last unit has no successor and keeps its number.
        if (rounded >= 1000.0 && i + 1 < units.size()) {
            scaled /= 1000.0;
            continue;
        }
        QString number = locale.toString(rounded, 'f', units[i].decimals);
        // Without this test 500 KB would lose its zeros and read 5 KB.
        if (units[i].decimals > 0) {
            const QString zero = locale.zeroDigit();
            while (number.endsWith(zero))
                number.chop(zero.size());
            const QString point = locale.decimalPoint();
            if (number.endsWith(point))
                number.chop(point.size());
        }
        return number + QLatin1Char(' ') + QLatin1String(units[i].name);
    }
    return {};
}

} // namespace ui
