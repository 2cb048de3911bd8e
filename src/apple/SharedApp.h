#pragma once

#include "PlistValue.h"

#include <QHash>
#include <QString>
#include <optional>
#include <ostream>

namespace apple {

// An installed app that shares its Documents folder with computers.
struct SharedApp
{
    QString bundleID; // "CFBundleIdentifier"
    QString name;     // display name, else bundle name, else the bundle id

    bool operator==(const SharedApp &) const = default;

    // The app that one installation_proxy app dictionary describes; none when file sharing is
    // not on ("UIFileSharingEnabled" true, or the text yes, true or 1 in any case) or the
    // bundle id is not a text.
    static std::optional<SharedApp> fromInfo(const PlistValue &info);
};

// For test failure messages.
inline void PrintTo(const SharedApp &app, std::ostream *out)
{
    *out << app.name.toStdString() << " (" << app.bundleID.toStdString() << ")";
}

inline size_t qHash(const SharedApp &app, size_t seed = 0)
{
    return qHashMulti(seed, app.bundleID, app.name);
}

} // namespace apple
