#pragma once

#include <QStringList>
#include <functional>

namespace ui {

// Shows files of this computer selected in the desktop's file manager (D-Bus
// org.freedesktop.FileManager1.ShowItems); where no file manager answers, opens the folder of
// the first one. Returns at once; `failed` gets the sentence for the user when nothing could
// show them.
void showInFileManager(const QStringList &paths, std::function<void(const QString &message)> failed);

} // namespace ui
