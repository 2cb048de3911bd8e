#include "FileNames.h"

#include "DeviceError.h"

namespace device {

bool isSafeFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

void requireSafeFileName(const QString &name, const QString &deviceClass)
{
    if (isSafeFileName(name))
        return;
    if (deviceClass.isEmpty())
        throw DeviceError::failed(QStringLiteral("The name “%1” can't be used.").arg(name));
    throw DeviceError::failed(
        QStringLiteral("The name “%1” can't be used on the %2.").arg(name, deviceClass));
}

} // namespace device
