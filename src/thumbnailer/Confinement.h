#pragma once

#include <string>

namespace thumbnailer {

// Takes from this process, for good, what a decoder subverted by a picture could use against the
// user: no new privileges, and a system-call filter under which it starts no process (threads
// still start), runs no program, opens no socket, opens no file for writing and changes no path,
// signals no other process and reads or writes no other's memory. A refused call fails (EPERM),
// it never ends the process. It covers every thread of the process, those started before too.
//
// Called once start-up is done (libraries loaded, Qt's pool thread running) and before the first
// picture. False, with the reason in `error`, where the filter could not be installed.
bool confine(std::string *error = nullptr);

} // namespace thumbnailer
