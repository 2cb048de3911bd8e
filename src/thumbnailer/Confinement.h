#pragma once

#include <string>

namespace thumbnailer {

// Takes from this process, for good, what a decoder subverted by a picture could use against the
// user: no new privileges, and a system-call filter that allows only what decoding and the helper's
// protocol need: reading and writing the descriptors it holds, memory, threads, time, its own
// signals and limits (docs/ARCHITECTURE.md lists them). It opens no file, makes no descriptor,
// starts no process, signals or changes no other process. A refused call fails (EPERM), it never
// ends the process. It covers every thread of the process, those started before too.
//
// Called once start-up is done (libraries loaded, Qt's pool thread running, files opened, hard
// limits set) and before the first picture. False, with the reason in `error`, where the filter
// could not be installed.
bool confine(std::string *error = nullptr);

// Compiles the filter once, in a process that copies itself (the warm parent) before its first
// copy, so that each copy only loads it, with its own process id written in: confine() then loads
// what this compiled. False, with the reason in `error`, where it could not: confine() then
// compiles the filter itself.
bool prepareConfinement(std::string *error = nullptr);

} // namespace thumbnailer
