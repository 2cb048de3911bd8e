#pragma once

#include "model/ViewMode.h"

#include <QObject>

namespace ui {

// The browser's layout, kept under the setting "viewMode" and shared by the View menu and the
// browser pane, so a change made in one shows at once in the other.
class ViewModeSetting : public QObject
{
    Q_OBJECT

public:
    explicit ViewModeSetting(QObject *parent = nullptr);

    // "details" when the setting is absent or holds neither raw value.
    model::ViewMode value() const { return m_value; }
    void setValue(model::ViewMode value);

signals:
    void changed();

private:
    model::ViewMode m_value;
};

} // namespace ui
