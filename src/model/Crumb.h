#pragma once

#include <QHashFunctions>
#include <QString>

namespace model {

// One folder on the way from a storage's root to the folder shown.
struct Crumb
{
    quint32 id = 0; // the folder's object id, the parent id that lists it
    QString name;   // as the phone spells it

    bool operator==(const Crumb &) const = default;
};

inline size_t qHash(const Crumb &crumb, size_t seed = 0)
{
    return qHashMulti(seed, crumb.id, crumb.name);
}

} // namespace model
