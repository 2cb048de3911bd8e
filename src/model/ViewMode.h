#pragma once

#include <QString>
#include <optional>

namespace model {

// The browser's layout, stored under the setting "viewMode" as its raw value.
enum class ViewMode
{
    details, // the file table
    icons    // the icon grid
};

QString rawValue(ViewMode mode);
std::optional<ViewMode> viewModeFromRawValue(const QString &text);

} // namespace model
