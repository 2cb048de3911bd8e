/*
 * Tries numbered variants of a name until a predicate accepts one; the set version only wraps its
 * set in such a predicate.
 */
#include "UniqueName.h"

namespace transfer {

QString uniqueName(const QString &name, bool isFolder, const std::function<bool(const QString &)> &isTaken)
{
    QString base = name;
    QString extension;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "a.tar.gz" splits at the last period, so its first candidate is "a.tar (1).gz".
    if (!isFolder && dot > 0 && dot < name.size() - 1) {
        base = name.left(dot);
        extension = name.mid(dot); // with its period
    }
    // Has no upper limit: it ends only once `isTaken` returns false.
    for (qint64 n = 1;; ++n) {
        const QString candidate =
            base + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + extension;
        if (!isTaken(candidate))
            return candidate;
    }
}

QString uniqueName(const QString &name, bool isFolder, const QSet<QString> &takenLowerCase)
{
    const auto isTaken = [&takenLowerCase](const QString &candidate) {
        return takenLowerCase.contains(candidate.toLower());
    };
    return uniqueName(name, isFolder, isTaken);
}

} // namespace transfer
