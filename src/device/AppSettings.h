#pragma once

#include <QSettings>

namespace device {

// The user's settings: organisation and application "Tovarindo".
class AppSettings : public QSettings
{
public:
    AppSettings() : QSettings(QStringLiteral("Tovarindo"), QStringLiteral("Tovarindo")) {}
};

} // namespace device
