#pragma once

namespace transfer {

// The answer to a conflict question, applied to every clashing top-level name of the job.
enum class ConflictPolicy
{
    replace,
    skip,
    keepBoth
};

} // namespace transfer
