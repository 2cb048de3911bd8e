#include "PartName.h"

#include <QRandomGenerator>

namespace device {

QString partName(const QString &name)
{
    constexpr qsizetype nameMax = 255;
    constexpr qsizetype room = nameMax - 1 - 1 - 8 - 5;
    QString kept = name;
    qsizetype bytes = kept.toUtf8().size();
    while (bytes > room) {
        // One whole character off the end: a surrogate pair goes together.
        const qsizetype cut =
            kept.size() >= 2 && kept.back().isLowSurrogate() && kept.at(kept.size() - 2).isHighSurrogate()
                ? 2
                : 1;
        bytes -= kept.right(cut).toUtf8().size();
        kept.chop(cut);
    }
    // Chance, not secrecy, keeps the name free: Qt's seeded generator costs no system call per
    // letter, as its system one does.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString random;
    for (int i = 0; i < 8; ++i)
        random += QLatin1Char(letters[QRandomGenerator::global()->bounded(36)]);
    return QLatin1Char('.') + kept + QLatin1Char('.') + random + QStringLiteral(".part");
}

} // namespace device
