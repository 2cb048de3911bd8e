#pragma once

#include <QString>
#include <spawn.h>
#include <sys/types.h>

namespace device {

// Starts tovarindo-thumbnailer at `helper` as this process's child, a thumbnail helper or (with
// `warm`) a warm parent, allowed `processorSeconds` for each picture: its descriptors as `actions`
// set them, its signals at their defaults and none blocked, in a process group of its own (a
// terminal's Ctrl+C is the application's to handle, and it ends its helpers). 0, with `*pid` set,
// or the error.
int spawnHelperProgram(const QString &helper, int processorSeconds, bool warm,
                       const posix_spawn_file_actions_t *actions, pid_t *pid);

} // namespace device
