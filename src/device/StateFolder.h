#pragma once

#include <QString>

namespace device {

// The app's own folder for what it keeps between runs (the log, records of unfinished work):
// $XDG_STATE_HOME when that is an absolute path, else ~/.local/state, + "/Tovarindo". Read from
// the environment at each call; the folder may not exist yet.
QString stateFolder();

} // namespace device
