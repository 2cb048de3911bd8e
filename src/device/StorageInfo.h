#pragma once

#include <QString>

namespace device {

// One storage of the phone. `role` and `access` may be changed after the rest is set.
struct StorageInfo
{
    enum class Role
    {
        drive,
        cameraRoll,
        app
    };
    enum class Access
    {
        full,
        copyAndDelete,
        copyOnly
    };

    quint32 id = 0;
    QString name;
    // 0 when the phone does not report it.
    quint64 capacity = 0;
    quint64 free = 0;
    bool isRemovable = false;
    Role role = Role::drive;
    Access access = Access::full;

    bool operator==(const StorageInfo &) const = default;
};

size_t qHash(const StorageInfo &storage, size_t seed = 0);

} // namespace device
