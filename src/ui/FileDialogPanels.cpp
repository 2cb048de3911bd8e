#include "FileDialogPanels.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QTreeView>

namespace ui {

using model::PanelRequest;

namespace {

// A file dialog whose accept takes every selected row, files and folders alike.
class FilesAndFoldersDialog : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;

    QStringList picked;

protected:
    void accept() override
    {
        picked.clear();
        if (auto *view = findChild<QListView *>(QStringLiteral("listView"))) {
            const QDir folder(directory());
            for (const QModelIndex &index : view->selectionModel()->selectedRows())
                picked << folder.absoluteFilePath(index.data().toString());
        }
        if (picked.isEmpty())
            picked = selectedFiles();
        QDialog::accept();
    }
};

} // namespace

FileDialogPanels::FileDialogPanels(QWidget *window) : m_window(window) {}

void FileDialogPanels::open(PanelRequest request, std::function<void(QStringList)> chosen)
{
    QFileDialog *dialog = nullptr;
    FilesAndFoldersDialog *multi = nullptr;
    if (request.kind == PanelRequest::Kind::filesAndFolders) {
        multi = new FilesAndFoldersDialog(m_window);
        dialog = multi;
        dialog->setOption(QFileDialog::DontUseNativeDialog, true);
        // Directory mode lists files too and lets a folder be chosen; the views pick several rows.
        dialog->setFileMode(QFileDialog::Directory);
        for (QAbstractItemView *view : dialog->findChildren<QAbstractItemView *>())
            if (qobject_cast<QListView *>(view) || qobject_cast<QTreeView *>(view))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    } else {
        dialog = new QFileDialog(m_window);
        if (request.kind == PanelRequest::Kind::destinationFolder) {
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly, true);
        } else {
            dialog->setFileMode(QFileDialog::ExistingFile);
            dialog->setNameFilters({QObject::tr("Apps (*.ipa)")});
        }
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(request.message);
    dialog->setLabelText(QFileDialog::Accept, request.prompt);
    // A start folder that is gone (Downloads never made, a last destination deleted) opens at
    // its nearest existing parent, not at the process's working folder.
    if (!request.startFolder.isEmpty()) {
        QFileInfo start(request.startFolder);
        while (!start.isDir() && !start.isRoot())
            start = QFileInfo(start.absolutePath());
        dialog->setDirectory(start.absoluteFilePath());
    }
    QObject::connect(dialog, &QFileDialog::accepted, dialog, [dialog, multi, chosen = std::move(chosen)] {
        chosen(multi ? multi->picked : dialog->selectedFiles());
    });
    dialog->open();
}

} // namespace ui
