/*
 * Hashes a storage over the same fields that its equality compares, so equal storages hash alike.
 */
#include "StorageInfo.h"

#include <QHash>

namespace device {

size_t qHash(const StorageInfo &storage, size_t seed)
{
    return qHashMulti(seed, storage.id, storage.name, storage.capacity, storage.free, storage.isRemovable,
                      int(storage.role), int(storage.access));
}

} // namespace device
