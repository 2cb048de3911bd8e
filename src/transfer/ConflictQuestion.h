#pragma once

#include "ConflictPolicy.h"

#include <QString>
#include <functional>
#include <optional>

namespace transfer {

// The question a job asks once when top-level names already exist at its destination.
// `answer` is called on the main thread with a policy, or with none to cancel the job; it
// clears the job's question and resumes the waiting job. Only its first call counts.
struct ConflictQuestion
{
    qint64 count = 0;
    QString example;
    QString place;
    std::function<void(std::optional<ConflictPolicy>)> answer;
};

} // namespace transfer
