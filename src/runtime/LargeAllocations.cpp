#include "LargeAllocations.h"

#include <malloc.h>

namespace runtime {

void mapLargeAllocations()
{
    // Setting the limit also turns its automatic raising off, and with it the raising of the
    // heap's trim limit, which glibc keeps at twice the mapping limit: restored here.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

} // namespace runtime
