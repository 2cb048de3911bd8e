/*
 * Loads the process-wide time zone state through the C library.
 */
#include "TimeZone.h"

#include <ctime>

namespace runtime {

void readTimeZone()
{
    tzset();
}

} // namespace runtime
