#pragma once

#include "model/FilePanels.h"

#include <QHash>
#include <QPointer>
#include <QWidget>
#include <memory>

namespace ui {

// The model's open panels as file dialogs of the window, opened with open() (never exec()).
// "Copy to Phone" picks any number of files and folders together (FilesAndFoldersDialog). A panel
// the model gives no start folder opens where the last one of its kind was answered, else in the
// home folder, never in the process's working folder.
class FileDialogPanels : public model::FilePanels
{
public:
    explicit FileDialogPanels(QWidget *window);

    void open(model::PanelRequest request, std::function<void(QStringList paths)> chosen) override;

private:
    QString startFolder(const model::PanelRequest &request) const;

    QPointer<QWidget> m_window;
    // Per kind of panel, the folder its last answer came from; shared with the open dialogs.
    std::shared_ptr<QHash<int, QString>> m_lastFolders = std::make_shared<QHash<int, QString>>();
};

} // namespace ui
