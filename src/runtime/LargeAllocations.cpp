#include "LargeAllocations.h"

#include <malloc.h>

namespace runtime {

void mapLargeAllocations()
{
    // Setting the limit also turns its automatic raising off, and with it the raising of the
    // heap's trim limit, which would otherwise stay at 128 KiB.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

} // namespace runtime
