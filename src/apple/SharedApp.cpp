/*
 * Turns one app's property-list dictionary into a SharedApp, testing file sharing first, then the
 * bundle id, and choosing the name last.
 */
#include "SharedApp.h"

namespace apple {

std::optional<SharedApp> SharedApp::fromInfo(const PlistValue &info)
{
    const PlistValue *sharing = info.value(QStringLiteral("UIFileSharingEnabled"));
    bool on = false;
    // A value of another kind, such as the number 1, leaves sharing off, though the text 1 turns
    // it on.
    if (sharing && sharing->boolean()) {
        on = *sharing->boolean();
    } else if (sharing && sharing->string()) {
        const QString text = sharing->string()->toLower();
        on = text == QLatin1String("yes") || text == QLatin1String("true") || text == QLatin1String("1");
    }
    if (!on)
        return std::nullopt;

    const PlistValue *bundle = info.value(QStringLiteral("CFBundleIdentifier"));
    if (!bundle || !bundle->string())
        return std::nullopt;

    SharedApp app{*bundle->string(), *bundle->string()};
    // The first of these that is a text and not empty wins; otherwise the bundle id set above
    // stays.
    for (const char *key : {"CFBundleDisplayName", "CFBundleName"}) {
        const PlistValue *name = info.value(QString::fromLatin1(key));
        if (name && name->string() && !name->string()->isEmpty()) {
            app.name = *name->string();
            break;
        }
    }
    return app;
}

} // namespace apple
