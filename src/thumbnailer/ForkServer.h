#pragma once

#include <sys/types.h>

namespace thumbnailer {

// A warm parent: a process that has loaded what decoding needs once and makes each helper by
// copying itself, which costs a fraction of starting a program (device/ThumbnailHelperProtocol.h
// says what it is asked). Each helper is made with CLONE_PARENT, so that it is the application's
// child: the application reaps it and kills it as any process it started, and it dies with the
// application's thread that started this warm parent.
//
// The copy is not fork(): no at-fork handlers run, so it is made only while this process has a
// single thread, which nothing here starts before it.
class ForkServer
{
public:
    // Serves the requests read from `control` until it ends. Returns false then, in this process;
    // returns true in each helper made, with its standard input, output and error set from the
    // request, every other descriptor closed, a process group of its own, and `application` its
    // parent (else it has exited).
    static bool serve(int control, pid_t application);
};

} // namespace thumbnailer
