/*
 * Reshapes Qt's widget-based file dialog so that files and folders can be accepted together. The
 * constructor finds the dialog's inner widgets by object name, turns on multiple selection and
 * takes control of the accept button's state. Changes to the name field, the selection or the
 * folder lead to updateAccept. On accept, picked chooses between the typed names and the selected
 * rows, and the result is stored for chosen() before the dialog closes.
 */
#include "FilesAndFoldersDialog.h"

#include "Texts.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTreeView>

namespace ui {

namespace {

// A name as typed: "~" stands for the home folder, as in Qt's own field.
QString expandHome(const QString &name)
{
    if (name == QLatin1String("~"))
        return QDir::homePath();
    // The slash is kept by mid(1), so "~/a" becomes the home path followed by "/a". Other forms,
    // such as "~other/a", stay as typed.
    if (name.startsWith(QLatin1String("~/")))
        return QDir::homePath() + name.mid(1);
    return name;
}

bool allExist(const QStringList &paths)
{
    // exists() follows links, so a link whose target is gone would count as missing; the second
    // test lets it be picked as an item in its own right.
    for (const QString &path : paths)
        if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
            return false;
    // An empty list counts as a failure, which sends picked on to the selected rows.
    return !paths.isEmpty();
}

} // namespace

FilesAndFoldersDialog::FilesAndFoldersDialog(QWidget *parent, const QString &prompt) : QFileDialog(parent)
{
    // This has to come first: the lookups below need the child widgets of Qt's own dialog, which a
    // native one does not provide.
    setOption(QFileDialog::DontUseNativeDialog, true);
    // Folder mode lists files too and lets a folder be chosen; the views pick several rows.
    setFileMode(QFileDialog::Directory);
    setViewMode(QFileDialog::Detail);
    setLabelText(QFileDialog::Accept, prompt);
    // Header views are item views too, and the two casts keep them out.
    for (QAbstractItemView *view : findChildren<QAbstractItemView *>())
        if (qobject_cast<QListView *>(view) || qobject_cast<QTreeView *>(view))
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);

    // Folder mode greys its button out whenever a file is selected; each time it does, the
    // button is set again by this dialog's own rule.
    auto *buttons = findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    // The dialog stays in open mode, QFileDialog's default, where the box has an Open button. The
    // rest of the class uses m_accept without a null check.
    m_accept = buttons->button(QDialogButtonBox::Open);
    m_accept->installEventFilter(this);
    // Files and folders alike: not "Directory:" and "Directories".
    setLabelText(QFileDialog::FileName, tr("Name:"));
    for (const char *name : {"fileTypeCombo", "fileTypeLabel"})
        if (auto *widget = findChild<QWidget *>(QLatin1String(name)))
            widget->hide();

    if (auto *field = findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        connect(field, &QLineEdit::textChanged, this, &FilesAndFoldersDialog::updateAccept);
    // Qt's dialog shares one selection model between its list and its detail tree, so watching the
    // list's covers both views.
    if (auto *list = findChild<QListView *>(QStringLiteral("listView")))
        connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &FilesAndFoldersDialog::updateAccept);
    connect(this, &QFileDialog::directoryEntered, this, &FilesAndFoldersDialog::updateAccept);
    // No signal has reached the slot yet, so the button's first state is set by hand.
    updateAccept();
    sizeToColumns();
}

// Reads the field as a list of absolute, cleaned paths. Whether they exist is left to the callers,
// so a misspelt name is still returned and can be shown in accept's message.
QStringList FilesAndFoldersDialog::typedPaths() const
{
    auto *field = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    const QString text = field ? field->text() : QString();
    if (text.trimmed().isEmpty())
        return {};
    // Several names are written as Qt writes a multiple selection: "a" "b".
    QStringList names;
    if (text.contains(QLatin1Char('"'))) {
        // Splitting at the quotes puts the quoted parts at odd positions: "a.txt" "b" gives an
        // empty part, a.txt, a blank, b and an empty part, so positions 1 and 3 are taken. Text
        // outside the quotes is dropped.
        const QStringList parts = text.split(QLatin1Char('"'));
        for (qsizetype i = 1; i < parts.size(); i += 2)
            if (!parts[i].isEmpty())
                names << parts[i];
    } else {
        // Without quotes the whole text is one name, blanks included.
        names << text;
    }
    const QDir folder(directory().absolutePath());
    QStringList paths;
    // An absolute name is left as it is by absoluteFilePath, which is how a full path reaches
    // another folder. In /a/b, the name "../c" becomes /a/c.
    for (const QString &name : std::as_const(names))
        paths << QDir::cleanPath(folder.absoluteFilePath(expandHome(name)));
    return paths;
}

QStringList FilesAndFoldersDialog::selectedPaths() const
{
    QStringList paths;
    if (auto *list = findChild<QListView *>(QStringLiteral("listView")))
        for (const QModelIndex &index : list->selectionModel()->selectedRows())
            paths << index.data(QFileSystemModel::FilePathRole).toString();
    paths.removeAll(QString());
    return paths;
}

QStringList FilesAndFoldersDialog::picked() const
{
    // The field holds the names of the rows clicked, or what the user typed over them.
    const QStringList typed = typedPaths();
    // All or nothing: if "a" exists and "b" does not, "a" is not taken alone and the selected rows
    // decide.
    if (allExist(typed))
        return typed;
    return selectedPaths();
}

void FilesAndFoldersDialog::updateAccept()
{
    // setEnabled sends EnabledChange before it returns; the flag lets eventFilter tell this change
    // from one made by Qt.
    m_settingAccept = true;
    // Text that names nothing still enables the button, so that accept can explain what is wrong.
    m_accept->setEnabled(!typedPaths().isEmpty() || !selectedPaths().isEmpty());
    m_settingAccept = false;
}

bool FilesAndFoldersDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The event arrives after the state has changed, so updateAccept has the last word over Qt's
    // folder mode.
    if (watched == m_accept && event->type() == QEvent::EnabledChange && !m_settingAccept)
        updateAccept();
    return QFileDialog::eventFilter(watched, event);
}

// Ends in QDialog::accept rather than QFileDialog::accept, because the latter, in folder mode,
// does not accept files.
void FilesAndFoldersDialog::accept()
{
    const QStringList paths = picked();
    if (paths.isEmpty()) {
        const QStringList typed = typedPaths();
        if (typed.isEmpty())
            return;
        // A name that is nowhere: say so, and keep what was typed for the user to mend.
        auto *notice = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                       wrappableText(tr("“%1” can't be found.").arg(typed.first())),
                                       QMessageBox::Ok, this);
        // A name with angle brackets in it must not be taken for rich text.
        notice->setTextFormat(Qt::PlainText);
        notice->setAttribute(Qt::WA_DeleteOnClose);
        notice->setWindowModality(Qt::WindowModal);
        // open() returns at once, without an event loop of its own; the notice deletes itself when
        // closed and the dialog stays open behind it.
        notice->open();
        return;
    }
    // Stored before the dialog is accepted, since slots run by that signal may already read
    // chosen().
    m_chosen = paths;
    QDialog::accept();
}

// Widens the detail columns to fit typical texts and then the dialog to fit the columns, the
// sidebar and the frames. Hidden columns take no part in the sum.
void FilesAndFoldersDialog::sizeToColumns()
{
    auto *tree = findChild<QTreeView *>(QStringLiteral("treeView"));
    auto *sidebar = findChild<QWidget *>(QStringLiteral("sidebar"));
    if (!tree)
        return;
    QHeaderView *header = tree->header();
    const QFontMetrics metrics(tree->font());
    // The widest texts its columns show: a long name, a size, a kind, a date with time.
    const QDateTime sample(QDate(2026, 12, 31), QTime(23, 59));
    const int padding = 3 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 8;
    // The order follows the columns of QFileSystemModel: name, size, type, date modified. The loop
    // below matches them by section number.
    const int wanted[] = {
        metrics.horizontalAdvance(QStringLiteral("A long file name of some words.jpeg")),
        metrics.horizontalAdvance(QStringLiteral("1023.9 KiB")),
        metrics.horizontalAdvance(QStringLiteral("OpenDocument Text")),
        metrics.horizontalAdvance(QLocale::system().toString(sample, QLocale::ShortFormat)),
    };
    int columns = 0;
    for (int section = 0; section < header->count(); ++section) {
        if (header->isSectionHidden(section))
            continue;
        int width = std::max(header->sectionSizeHint(section), header->sectionSize(section));
        // Samples can only widen a column: with a hint of 60, a current width of 100 and a sample
        // of 180 plus 20 padding, it becomes 200. A section beyond the samples keeps the larger of
        // its hint and its size.
        if (section < int(std::size(wanted)))
            width = std::max(width, wanted[section] + padding);
        header->resizeSection(section, width);
        columns += width;
    }
    const int frames = 2 * tree->frameWidth() + tree->verticalScrollBar()->sizeHint().width();
    const QMargins margins = layout() ? layout()->contentsMargins() : QMargins();
    const int spacing = 6 + (layout() ? layout()->spacing() : 6);
    const int side = sidebar ? std::max(sidebar->sizeHint().width(), sidebar->width()) : 0;
    int width = margins.left() + margins.right() + side + spacing + columns + frames;
    if (const QScreen *screen = parentWidget() ? parentWidget()->screen() : this->screen())
        width = std::min(width, screen->availableGeometry().width());
    // The dialog only grows here. A computed width of 1200 on a screen with 1024 available is cut
    // to 1024, but a dialog that is already wider keeps its width.
    resize(std::max(width, this->width()), std::max(height(), 480));
}

} // namespace ui
