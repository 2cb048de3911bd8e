/*
 * Builds the message once, in the constructor, and keeps a UTF-8 copy because what() must return a
 * pointer that outlives the call.
 */
#include "FileError.h"

#include <QFileInfo>
#include <cstring>

namespace device {

FileError::FileError(const QString &action, const QString &path, int errnum)
    : m_action(action), m_path(path), m_errno(errnum)
{
    m_message = QStringLiteral("Couldn't %1 “%2”: %3.")
                    .arg(action, QFileInfo(path).fileName(), QString::fromLocal8Bit(strerror(errnum)));
    m_what = m_message.toUtf8();
}

} // namespace device
