#pragma once

#include <QStringList>

namespace ui {

// Shows files of this computer selected in the desktop's file manager (D-Bus
// org.freedesktop.FileManager1.ShowItems); where no file manager answers, opens the folder of
// the first one. Returns at once.
void showInFileManager(const QStringList &paths);

} // namespace ui
