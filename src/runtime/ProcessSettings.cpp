#include "ProcessSettings.h"

#include "BrokenPipes.h"
#include "LargeAllocations.h"

namespace runtime {

void applyProcessSettings()
{
    ignoreBrokenPipes();
    mapLargeAllocations();
}

} // namespace runtime
