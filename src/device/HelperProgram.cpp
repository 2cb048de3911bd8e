/*
 * Starts a helper with posix_spawn, which gives the error as its result, so errno plays no part.
 */
#include "HelperProgram.h"

#include "ThumbnailHelperProtocol.h"

#include <QFile>
#include <csignal>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace device {

namespace protocol = thumbnail_helper;

int spawnHelperProgram(const QString &helper, int processorSeconds, bool warm,
                       const posix_spawn_file_actions_t *actions, pid_t *pid)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A child inherits the signal mask, so without this empty one, signals blocked in the calling
    // thread would stay blocked in the helper.
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attributes, &mask);
    sigfillset(&mask);
    posix_spawnattr_setsigdefault(&attributes, &mask);
    // Group 0 means a new group numbered after the child's own process id.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    const QByteArray program = QFile::encodeName(helper);
    const QByteArray parent = QByteArray::number(::getpid());
    const QByteArray seconds = QByteArray::number(processorSeconds);
    // Holds bare pointers into the byte arrays above, which must live until posix_spawn returns.
    // The order is program, warm argument if asked for, parent argument, this process's id,
    // processor argument, seconds.
    std::vector<char *> arguments{const_cast<char *>(program.constData())};
    if (warm)
        arguments.push_back(const_cast<char *>(protocol::warmArgument));
    for (const char *argument :
         {protocol::parentArgument, parent.constData(), protocol::processorArgument, seconds.constData()})
        arguments.push_back(const_cast<char *>(argument));
    // The list has no count: a null pointer marks its end.
    arguments.push_back(nullptr);
    const int error = posix_spawn(pid, program.constData(), actions, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return error;
}

} // namespace device
