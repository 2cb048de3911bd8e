/*
 * Turns a panel request into a window-modal file dialog and hands the picked paths to the caller's
 * callback. open() returns while the dialog is still up; the callback runs later, on acceptance,
 * and not at all on cancel. The folder of a non-empty answer is remembered by kind, and
 * startFolder() reads it back for the next request without a folder of its own.
 */
#include "FileDialogPanels.h"

#include "FilesAndFoldersDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace ui {

using model::PanelRequest;

FileDialogPanels::FileDialogPanels(QWidget *window) : m_window(window) {}

QString FileDialogPanels::startFolder(const PanelRequest &request) const
{
    QString folder = request.startFolder;
    if (folder.isEmpty())
        folder = m_lastFolders->value(int(request.kind), QDir::homePath());
    // A start folder that is gone (Downloads never made, a last folder deleted) opens at its
    // nearest existing parent.
    QFileInfo start(folder);
    // Climbs one level at a time: for /home/a/x/y where only /home/a exists, it stops at /home/a.
    // The root check ends the loop.
    while (!start.isDir() && !start.isRoot())
        start = QFileInfo(start.absolutePath());
    return start.absoluteFilePath();
}

void FileDialogPanels::open(PanelRequest request, std::function<void(QStringList)> chosen)
{
    QFileDialog *dialog = nullptr;
    FilesAndFoldersDialog *multi = nullptr;
    if (request.kind == PanelRequest::Kind::filesAndFolders) {
        multi = new FilesAndFoldersDialog(m_window, request.prompt);
        dialog = multi;
    } else {
        dialog = new QFileDialog(m_window);
        if (request.kind == PanelRequest::Kind::destinationFolder) {
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly, true);
        } else {
            dialog->setFileMode(QFileDialog::ExistingFile);
            dialog->setNameFilters({QObject::tr("Apps (*.ipa)")});
        }
        dialog->setLabelText(QFileDialog::Accept, request.prompt);
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(request.message);
    dialog->setDirectory(startFolder(request));
    const auto kind = request.kind;
    // The lambda holds the shared hash rather than this object, so a dialog answered after the
    // panels object is gone still writes to a live hash.
    QObject::connect(dialog, &QFileDialog::accepted, dialog,
                     [dialog, multi, kind, last = m_lastFolders, chosen = std::move(chosen)] {
                         const QStringList paths = multi ? multi->chosen() : dialog->selectedFiles();
                         // An app picked as /d/e.ipa stores /d, while a destination folder stores
                         // itself.
                         if (!paths.isEmpty())
                             last->insert(int(kind), kind == PanelRequest::Kind::destinationFolder
                                                         ? paths.first()
                                                         : QFileInfo(paths.first()).absolutePath());
                         chosen(paths);
                     });
    dialog->open();
}

} // namespace ui
