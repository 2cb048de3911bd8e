#include "LargeAllocations.h"

#include <malloc.h>

namespace runtime {

void mapLargeAllocations()
{
    // Setting the limit also turns its automatic raising off.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

} // namespace runtime
