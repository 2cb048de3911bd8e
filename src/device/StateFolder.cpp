/*
 * Works out the path of the state folder, creating nothing.
 */
#include "StateFolder.h"

#include <QDir>

namespace device {

QString stateFolder()
{
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    // A relative value would change its meaning with the working directory, so it is ignored.
    const QString base = !xdg.isEmpty() && QDir::isAbsolutePath(xdg)
                             ? xdg
                             : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/Tovarindo");
}

} // namespace device
