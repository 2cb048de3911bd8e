/*
 * Applies three process-wide settings in turn, each through a function of its own.
 */
#include "ProcessSettings.h"

#include "BrokenPipes.h"
#include "LargeAllocations.h"
#include "TimeZone.h"

namespace runtime {

void applyProcessSettings()
{
    ignoreBrokenPipes();
    mapLargeAllocations();
    readTimeZone();
}

} // namespace runtime
