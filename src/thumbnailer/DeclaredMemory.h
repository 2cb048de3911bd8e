#pragma once

#include <QtGlobal>
#include <sys/resource.h>

namespace thumbnailer {

// Holds the helper process, while one picture is decoded, to the memory the picture's declared
// size allows: once allowed, its data (RLIMIT_DATA, which counts the heap, mappings and thread
// stacks) may grow by that much from what it was, and an allocation that fails then ends the
// process at once (device::thumbnail_helper::overDeclaredMemory). A picture larger than it says
// costs no more than its declaration.
//
// Only in builds without sanitizers: their shadow memory counts as data and their allocators are
// their own. There the application's sampled ceiling is the bound.
class DeclaredMemory
{
public:
    DeclaredMemory();
    // Lifts the limit again.
    ~DeclaredMemory();
    DeclaredMemory(const DeclaredMemory &) = delete;
    DeclaredMemory &operator=(const DeclaredMemory &) = delete;

    // From now on, `bytes` more than the process holds.
    void allow(qint64 bytes);

    // Called once, before confinement (which opens no file): opens what allow() reads, and sets
    // the hard limit no picture's allowance can pass (device/ThumbnailHelperProtocol.h's
    // largestGrant beside what the process holds now). False where either failed.
    static bool prepare();
    // The data the process holds now (VmData), in bytes; -1 when it cannot be read or before
    // prepare(). Reads without allocating.
    static qint64 dataBytes();

    static const bool enforced;

private:
    rlimit m_before = {};
    bool m_set = false;
};

} // namespace thumbnailer
