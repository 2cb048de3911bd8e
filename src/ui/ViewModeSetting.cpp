/*
 * Loads the saved mode once at construction and writes every later change straight back to the
 * settings.
 */
#include "ViewModeSetting.h"

#include "device/AppSettings.h"

namespace ui {

namespace {
const QString key = QStringLiteral("viewMode");
}

ViewModeSetting::ViewModeSetting(QObject *parent)
    : QObject(parent), m_value(model::viewModeFromRawValue(device::AppSettings().value(key).toString())
                                   .value_or(model::ViewMode::details))
{}

// Setting the mode already held still writes and signals.
void ViewModeSetting::setValue(model::ViewMode value)
{
    m_value = value;
    device::AppSettings().setValue(key, model::rawValue(value));
    emit changed();
}

} // namespace ui
