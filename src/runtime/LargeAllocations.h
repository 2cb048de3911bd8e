#pragma once

namespace runtime {

// Keeps every allocation of 1 MiB or more in pages of its own. The C library starts so, but
// raises that limit to the size of each such block freed, up to 32 MiB; a long list (a phone's
// 100,000 photos take 11 MB) then grows by being copied into fresh heap pages, every one of them
// touched in one turn of the event loop. A block in pages of its own grows by remapping them, and
// only the pages written are touched. Call it first in main.
void mapLargeAllocations();

} // namespace runtime
