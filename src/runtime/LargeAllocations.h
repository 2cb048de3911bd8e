#pragma once

namespace runtime {

// Keeps every allocation of 1 MiB or more in pages of its own. The C library starts so, but
// raises that limit to the size of each such block freed, up to 32 MiB; a long list (a phone's
// 100,000 photos take 11 MB) then grows by being copied into fresh heap pages, every one of them
// touched in one turn of the event loop. A block in pages of its own grows by remapping them, and
// only the pages written are touched. The heap keeps up to 1 MiB free at its top, so that a block
// it holds stays for the next: at its starting 128 KiB, every larger one freed there gave its pages
// back, and a library that takes a buffer of some hundred KiB per call (libimobiledevice, one per
// AFC answer) faulted them in again each time. Call it first in main.
void mapLargeAllocations();

} // namespace runtime
