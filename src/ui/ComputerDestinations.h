#pragma once

#include <QList>
#include <QString>

namespace ui {

// The folders of this computer offered as quick destinations of "Copy to Computer".
struct ComputerDestination
{
    QString title;
    QString symbol;
    QString folder;
};
const QList<ComputerDestination> &computerDestinations();

} // namespace ui
