#pragma once

#include "model/FilePanels.h"

#include <QPointer>
#include <QWidget>

namespace ui {

// The model's open panels as file dialogs of the window, opened with open() (never exec()).
// "Copy to Phone" picks any number of files and folders together, which Qt's own file dialog
// does only in its non-native form with its views set to extended selection.
class FileDialogPanels : public model::FilePanels
{
public:
    explicit FileDialogPanels(QWidget *window);

    void open(model::PanelRequest request, std::function<void(QStringList paths)> chosen) override;

private:
    QPointer<QWidget> m_window;
};

} // namespace ui
