// The window driven as a user drives it: mouse events through the top-level's QWindow at a
// widget's position, keys to the focus widget.
#include "DemoPhone.h"
#include "MovedJob.h"
#include "TestFiles.h"
#include "TestLoop.h"
#include "device/DeviceWorker.h"
#include "model/AppModel.h"
#include "runtime/Clock.h"
#include "transfer/TransferManager.h"
#include "ui/AppCommands.h"
#include "ui/BrowserView.h"
#include "ui/CommandBar.h"
#include "ui/FileDialogPanels.h"
#include "ui/FileTable.h"
#include "ui/FilesAndFoldersDialog.h"
#include "ui/FocusRing.h"
#include "ui/FocusStyle.h"
#include "ui/IconGrid.h"
#include "ui/Icons.h"
#include "ui/MainWindow.h"
#include "ui/NameDialog.h"
#include "ui/SingleInstance.h"
#include "ui/StatusBar.h"
#include "ui/TransferSheet.h"

#include <QApplication>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOption>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <QTreeView>
#include <gtest/gtest.h>
#include <unistd.h>

using testing_support::processUntil;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

using TransferJob = testing_support::MovedJob;

class WindowUse : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test's body from running, so the tests can rely on
        // the folder and the active window.
        ASSERT_TRUE(computer.isValid());
        phone.addFile(QStringLiteral("notes.txt"), "notes");
        phone.addFile(QStringLiteral("list.txt"), "list");
        model.setFilePanels(std::make_shared<ui::FileDialogPanels>(&window));
        new ui::AppCommands(window);
        // The files are added before this, so they are there when the model gets the phone.
        phone.attach(model);
        window.resize(1120, 720);
        window.show();
        window.activateWindow();
        // QApplication::focusWidget() is null while no window of the application is active, and
        // key() and type() send to that widget.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Closes what is open, waits for the work to end, then empties the worker and the event queue,
    // in that order: an open dialog could keep a job waiting for an answer, and late work could
    // reach a model that is already gone.
    void TearDown() override
    {
        for (QDialog *dialog : window.findChildren<QDialog *>())
            if (dialog->isVisible())
                dialog->reject();
        // What the test started ends before the model goes: its jobs, listings and media scan,
        // and whatever a worker still holds for it.
        processUntil(
            [this] {
                // No single condition is enough: a job can be over while the listing it caused is
                // still loading, and the media scan runs apart from both.
                return !model.transfers().job() && model.transfers().isIdle() && !model.isLoading() &&
                       !model.isScanningMedia() && model.isSettled();
            },
            20000);
        auto last = [] { return 0; };
        // The task does nothing; what counts is waiting until the worker has got round to it. The
        // events still queued on this side are then run while the members are alive.
        testing_support::blockOn(device::DeviceWorker::mtp().run(device::Priority::urgent, last));
        testing_support::drainEvents();
    }

    // A left click as the user makes it: through the window the widget is in.
    static void click(QWidget *widget, std::optional<QPoint> at = std::nullopt,
                      Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // The click is sent to the top-level's QWindow and Qt finds the widget under the point, so
        // a widget that is covered by another doesn't get it. The window must have been shown,
        // since windowHandle() is null before that.
        QWidget *top = widget->window();
        const QPoint local = at.value_or(widget->rect().center());
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, modifiers, widget->mapTo(top, local));
    }

    // Sends the key to whatever has focus, as a keyboard would, and runs the events it causes
    // before returning. A failed assertion leaves only this helper; the test itself goes on.
    static void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget *focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        QTest::keyClick(focus, Qt::Key(key), modifiers);
        QApplication::processEvents();
    }

    // Unlike key(), this doesn't run the event loop afterwards, so a test that needs the effects
    // of queued events has to wait for them.
    static void type(const QString &text)
    {
        QWidget *focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        QTest::keyClicks(focus, text);
    }

    // The cast is unchecked and relies on the window's browser view being a ui::BrowserView.
    ui::BrowserView *browser() const { return static_cast<ui::BrowserView *>(window.browserView()); }

    // The row of `name` in the file table, clicked.
    void clickRow(const QString &name)
    {
        ui::FileTable *table = browser()->fileTable();
        // Compares the text shown in the first column, case included. Rows are not scrolled into
        // view, so the one wanted has to be visible already.
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QModelIndex index = table->model()->index(row, 0);
            if (index.data().toString() == name) {
                // visualRect() is given in the viewport's coordinates, so the viewport is clicked
                // and not the table, whose header would shift the point.
                click(table->viewport(), table->visualRect(index).center());
                return;
            }
        }
        FAIL() << "no row " << name.toStdString();
    }

    // Opens "Add from Computer" with its button and gives the dialog.
    ui::FilesAndFoldersDialog *openAddDialog()
    {
        click(browser()->commandBar()->addButton());
        ui::FilesAndFoldersDialog *dialog = nullptr;
        // The dialog may be created or shown only after the click has been handled, so both are
        // polled for. The result is null if none turned up, which callers check.
        processUntil([&] {
            dialog = window.findChild<ui::FilesAndFoldersDialog *>();
            return dialog && dialog->isVisible();
        });
        return dialog;
    }

    // The dialog's table, once `path` is listed in it.
    static QTreeView *listing(QFileDialog *dialog, const QString &path)
    {
        // "treeView" is the object name Qt's own file dialog gives its detail table, so this works
        // with that dialog and not with a platform's native one.
        auto *tree = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        auto *files = qobject_cast<QFileSystemModel *>(tree->model());
        // QFileSystemModel reads folders in the background. An index can be valid before its row
        // is laid out, so the row's rectangle must be there as well, or a click would have nowhere
        // to go.
        const bool listed = processUntil([&] {
            const QModelIndex index = files->index(path);
            return index.isValid() && tree->visualRect(index).isValid() && !tree->visualRect(index).isEmpty();
        });
        return listed ? tree : nullptr;
    }

    // Clicks the row of `path` once it is listed. With ControlModifier the row is added to the
    // selection instead of replacing it.
    static void clickItem(QFileDialog *dialog, const QString &path, Qt::KeyboardModifiers modifiers = {})
    {
        QTreeView *tree = listing(dialog, path);
        ASSERT_TRUE(tree) << path.toStdString();
        auto *files = qobject_cast<QFileSystemModel *>(tree->model());
        click(tree->viewport(), tree->visualRect(files->index(path)).center(), modifiers);
    }

    // What the phone's root holds at `name` once the copy has ended.
    QByteArray onPhone(const QString &name)
    {
        const QString path = phone.folder.filePath(name);
        // Both conditions are needed. Just after the click the job may not exist yet, so its
        // absence alone proves nothing; and a file may exist while it is still being written. On a
        // timeout the file is read anyway and the caller's comparison fails.
        processUntil([&] { return !model.transfers().job() && QFileInfo::exists(path); }, 20000);
        return readFile(path);
    }

    QTemporaryDir computer;
    testing_support::DemoPhone phone;
    model::AppModel model;
    // Declared last because members are destroyed in reverse order: the window goes before the
    // model it refers to, and the model before the phone and the folders.
    ui::MainWindow window{model};
};

// Adds files in each way the dialog offers: a typed file path, a typed folder path, one clicked
// row, and a folder and a file clicked together. Each round copies for real and reads the result
// on the phone; later rounds also check that the dialog starts where the last choice was made.
TEST_F(WindowUse, AddFromComputerCopiesWhatWasChosen)
{
    // The dialog first opens at home; a decoy of the same name waits there.
    const QString home = QDir::homePath();
    // If only the name were taken from the typed path and looked up in the folder shown, this text
    // would reach the phone and the comparison below would tell.
    writeFile(home + "/report.txt", "WRONG FILE, from the folder shown");
    writeFile(computer.filePath("other/report.txt"), "the typed file");
    writeFile(computer.filePath("other/Album/a.jpg"), "a");
    writeFile(computer.filePath("shown/clicked.txt"), "clicked");
    writeFile(computer.filePath("shown/second.txt"), "second");
    writeFile(computer.filePath("shown/Folder/inside.txt"), "inside");

    ui::FilesAndFoldersDialog *dialog = openAddDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(home).canonicalPath());
    // Wide enough for every column of its table.
    auto *tree = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    // The header's length is the sum of its columns, so a narrower viewport would hide the last
    // ones.
    EXPECT_GE(tree->viewport()->width(), tree->header()->length());

    // A full path typed into the field names that file, wherever the dialog is.
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    field->setFocus(); // the field takes focus as the dialog opens; offscreen needs the nudge
    ASSERT_EQ(QApplication::focusWidget(), field);
    type(computer.filePath("other/report.txt"));
    key(Qt::Key_Return);
    EXPECT_EQ(onPhone("report.txt"), "the typed file");

    // A typed folder path copies the folder; the dialog opens where the last one was chosen.
    dialog = openAddDialog();
    ASSERT_TRUE(dialog);
    // The first choice was a file in "other", so its folder is the new start, although the dialog
    // itself had stayed at home.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(computer.filePath("other")).canonicalPath());
    dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setFocus();
    // A plain file dialog enters a folder typed into the field; here Return has to accept it as
    // the choice.
    type(computer.filePath("other/Album"));
    key(Qt::Key_Return);
    EXPECT_EQ(onPhone("Album/a.jpg"), "a");

    // Clicked rows: a file keeps the button enabled; a folder and a file go together.
    dialog = openAddDialog();
    ASSERT_TRUE(dialog);
    // Moves the dialog by code. The folder shown is remembered only because a file in it is then
    // chosen, which the next opening checks.
    dialog->setDirectory(computer.filePath("shown"));
    clickItem(dialog, computer.filePath("shown/clicked.txt"));
    QPushButton *accept = dialog->acceptButton();
    EXPECT_TRUE(accept->isVisible());
    EXPECT_EQ(accept->text(), "Copy to Phone");
    EXPECT_TRUE(accept->isEnabled());
    click(accept);
    EXPECT_EQ(onPhone("clicked.txt"), "clicked");

    dialog = openAddDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(computer.filePath("shown")).canonicalPath());
    clickItem(dialog, computer.filePath("shown/Folder"));
    // The Control click keeps the folder selected, and the accept button must stay enabled for the
    // mixed choice.
    clickItem(dialog, computer.filePath("shown/second.txt"), Qt::ControlModifier);
    EXPECT_TRUE(dialog->acceptButton()->isEnabled());
    click(dialog->acceptButton());
    EXPECT_EQ(onPhone("Folder/inside.txt"), "inside");
    EXPECT_EQ(onPhone("second.txt"), "second");
    QFile::remove(home + "/report.txt");
}

// The window keeps one delete dialog and shows it again, so the focus left on "Delete" by the
// first use could carry over to the second. Only a second opening can show that it goes back to
// Cancel.
TEST_F(WindowUse, EveryDeleteConfirmationOpensOnCancel)
{
    // One delete confirmed with the mouse: the click leaves focus on the dialog's "Delete".
    clickRow(QStringLiteral("notes.txt"));
    click(browser()->commandBar()->deleteButton());
    QMessageBox *alert = window.deleteDialog();
    ASSERT_TRUE(processUntil([&] { return alert->isVisible(); }, 2000));
    // Looked up by its text, since this button is reached here through no accessor of its own.
    QAbstractButton *remove = nullptr;
    for (QAbstractButton *button : alert->buttons())
        if (button->text() == "Delete")
            remove = button;
    ASSERT_TRUE(remove);
    click(remove);
    ASSERT_TRUE(processUntil([&] { return !QFileInfo::exists(phone.folder.filePath("notes.txt")); }, 5000));
    // The file is gone from disk before the listing has caught up. Waiting for one remaining row
    // keeps the next click from landing on a table about to change.
    processUntil([&] { return !model.isLoading() && model.displayedItems().size() == 1; }, 5000);

    // The next one opens on Cancel again, so Return keeps the file.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    clickRow(QStringLiteral("list.txt"));
    key(Qt::Key_Delete);
    // The dialog can be visible before its window is active, and until then no widget has focus,
    // so both are waited for.
    ASSERT_TRUE(processUntil([&] { return alert->isVisible() && QApplication::focusWidget(); }, 2000));
    EXPECT_EQ(QApplication::focusWidget(), alert->defaultButton());
    key(Qt::Key_Return);
    EXPECT_TRUE(processUntil([&] { return !alert->isVisible(); }, 2000));
    // Gives a delete that was wrongly started a chance to run before the file is looked for.
    testing_support::drainEvents();
    EXPECT_TRUE(QFileInfo::exists(phone.folder.filePath("list.txt")));
}

// Return on a path that doesn't exist must leave the dialog open with the text in place, so that a
// typing mistake can be corrected instead of typed anew.
TEST_F(WindowUse, AMissingTypedNameIsSaidAndKept)
{
    ui::FilesAndFoldersDialog *dialog = openAddDialog();
    ASSERT_TRUE(dialog);
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    field->setFocus();
    const QString missing = computer.filePath("nowhere.txt");
    type(missing);
    key(Qt::Key_Return);
    testing_support::drainEvents();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(field->text(), missing);
    // The notice is a child of the file dialog and not the window's own notice alert, which other
    // tests read.
    auto *notice = dialog->findChild<QMessageBox *>();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisible());
    // A long path wraps: break chances stand between its characters.
    EXPECT_EQ(notice->text().remove(QChar(0x200B)), "“" + missing + "” can't be found.");
    notice->accept();
}

TEST_F(WindowUse, F2RenamesTheSelectedItem)
{
    clickRow(QStringLiteral("notes.txt"));
    // F2 goes to the focus widget, so the click must have left focus on the table.
    ASSERT_EQ(QApplication::focusWidget(), browser()->fileTable());
    key(Qt::Key_F2);
    ui::NameDialog *rename = window.renameDialog();
    ASSERT_TRUE(processUntil([&] { return rename->isVisible(); }, 2000));
    EXPECT_EQ(rename->field()->text(), "notes.txt");
    // Escape leaves the dialog without renaming; the test only looks at what it opens with.
    QTest::keyClick(rename->field(), Qt::Key_Escape);
}

// A name without spaces gives ordinary word wrap no place to break, so the text would run out of
// the alert. The test lays the shown text out again and measures each line.
TEST_F(WindowUse, AnErrorAboutALongNameWrapsInsideItsAlert)
{
    // The phone refuses a new folder's name of 300 bytes; its reason names it whole.
    const QString name(300, QLatin1Char('n'));
    click(browser()->commandBar()->newFolderButton());
    ui::NameDialog *dialog = window.newFolderDialog();
    ASSERT_TRUE(processUntil([&] { return dialog->isVisible(); }, 2000));
    dialog->field()->selectAll();
    type(name);
    key(Qt::Key_Return);
    QMessageBox *notice = window.noticeDialog();
    ASSERT_TRUE(processUntil([&] { return notice->isVisible(); }, 20000));
    testing_support::drainEvents();
    // "qt_msgbox_label" is the object name QMessageBox gives the label that holds its text.
    auto *label = notice->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    ASSERT_TRUE(label);
    const QString shown = label->text();
    // The text has zero-width spaces (U+200B) put in as break chances. They are removed from a
    // copy, because the layout below needs them in place.
    EXPECT_TRUE(QString(shown).remove(QChar(0x200B)).contains(name)) << shown.toStdString();
    // With this variable naming a folder, a picture of the alert is saved there to be looked at;
    // without it nothing is written.
    if (const QString folder = qEnvironmentVariable("TOVARINDO_VIEW_PICTURES"); !folder.isEmpty())
        notice->grab().save(folder + QStringLiteral("/long-name-alert.png"));

    // The label lies inside the alert, and each line it lays out fits its width.
    EXPECT_LE(label->mapTo(notice, QPoint(label->width(), 0)).x(), notice->width());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    QTextLayout layout(shown, label->font());
    QTextOption option;
    // WordWrap breaks only where a break is allowed and not inside a word. Without the break
    // chances the name would form a single line wider than the label, and naturalTextWidth() would
    // show it.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label->width());
        EXPECT_LE(line.naturalTextWidth(), label->width()) << "line " << lines;
        ++lines;
    }
    layout.endLayout();
    // One line would mean that the text had never needed to wrap, and the widths above would have
    // proved little.
    EXPECT_GT(lines, 1);
    click(notice->buttons().first());
    EXPECT_FALSE(QFileInfo::exists(phone.folder.filePath(name)));
}

// Whichever side empties the search, the field, the model and the clear button have to follow
// together: first the user's Escape, then a change made by the model.
TEST_F(WindowUse, EscapeEndsTheSearchAndItsClearButton)
{
    QLineEdit *search = window.searchField();
    click(search);
    ASSERT_EQ(QApplication::focusWidget(), search);
    type(QStringLiteral("not"));
    EXPECT_EQ(model.searchText(), "not");
    QToolButton *clear = nullptr;
    // QLineEdit has no accessor for its clear button. It is known by the object name of its
    // action, which is Qt's own and not set by the window.
    for (QToolButton *button : search->findChildren<QToolButton *>())
        if (button->defaultAction() && button->defaultAction()->objectName() == "_q_qlineeditclearaction")
            clear = button;
    ASSERT_TRUE(clear);
    // The button fades in and out, so it can count as visible while it is fully transparent. Both
    // values are read, and the checks wait for the fade to finish.
    auto shown = [clear] { return clear->isVisible() && clear->property("opacity").toReal() > 0; };
    EXPECT_TRUE(processUntil(shown, 2000));

    key(Qt::Key_Escape);
    EXPECT_EQ(search->text(), "");
    EXPECT_EQ(model.searchText(), "");
    EXPECT_TRUE(processUntil([&] { return !shown(); }, 2000));

    // A search the model ends (opening a folder) takes the clear button along too.
    type(QStringLiteral("li"));
    EXPECT_TRUE(processUntil(shown, 2000));
    // The field must be empty as soon as this returns; only the button's fade takes time.
    model.setSearchText(QString());
    EXPECT_EQ(search->text(), "");
    EXPECT_TRUE(processUntil([&] { return !shown(); }, 2000));
}

// Opening a file and showing one in a file manager can both fail for lack of a program, and each
// has to say so in the window's notice alert with the file's name.
TEST_F(WindowUse, NoProgramForAFileIsSaid)
{
    // The offscreen platform has no program for any file, as a desktop without one.
    clickRow(QStringLiteral("notes.txt"));
    // Control+Down opens the selected file. It is on the phone and has to be fetched first, hence
    // the long wait.
    key(Qt::Key_Down, Qt::ControlModifier);
    QMessageBox *notice = window.noticeDialog();
    ASSERT_TRUE(processUntil([&] { return notice->isVisible(); }, 20000));
    EXPECT_EQ(notice->text(), "No app on this computer can open “notes.txt”.");
    click(notice->buttons().first());
    // Closing the alert must also clear the model's notice; the alert is used again for the second
    // message below.
    EXPECT_FALSE(model.notice());

    writeFile(computer.filePath("Copies/notes.txt"), "notes");
    // The banner is set by hand in place of a real copy. Its file is written first, so that it
    // exists when the reveal button is clicked.
    model.transfers().setBanner(transfer::Banner{
        QUuid::createUuid(), "Copied 1 item to “Copies”", {computer.filePath("Copies/notes.txt")}});
    auto *status = window.findChild<ui::StatusBar *>();
    ASSERT_TRUE(status);
    ASSERT_TRUE(processUntil([&] { return status->revealButton()->isVisible(); }, 2000));
    click(status->revealButton());
    ASSERT_TRUE(processUntil([&] { return notice->isVisible(); }, 8000));
    EXPECT_EQ(notice->text(), "No file manager on this computer can show “notes.txt”.");
}

// Each row renames notes.txt or makes a new folder, confirms, and compares the notice and the
// phone's folder with what is expected. The dialog closes first whatever was typed, and the check
// of the name comes after. The phone is put back at the end of each row, so every row starts from
// the same two files.
TEST_F(WindowUse, NameAlertsCloseAndThenTheNameIsCheckedAndTrimmed)
{
    struct Case
    {
        const char *select; // the row renamed; none for New Folder
        const char *typed;
        bool clickButton;   // Create or Rename clicked, else Return
        const char *notice; // the notice alert's text; none when nothing is said
        QStringList after;  // what the phone's folder holds afterwards
    };
    const QStringList asItWas{"list.txt", "notes.txt"};
    // A name that differs from another item only in case counts as taken, so LIST.TXT is refused;
    // NOTES.TXT is allowed for notes.txt, as it meets only itself. Spaces around a name are cut
    // off, and one that is then empty, or is "." or "..", changes nothing and is not remarked on.
    const Case cases[] = {
        {"notes.txt", "list.txt", false, "There's already an item named “list.txt” here.", asItWas},
        {"notes.txt", "LIST.TXT", true, "There's already an item named “LIST.TXT” here.", asItWas},
        {"notes.txt", "a/b.txt", false, "Names can't contain “/”.", asItWas},
        {"notes.txt", "  memo.txt ", true, nullptr, {"list.txt", "memo.txt"}},
        {"notes.txt", "NOTES.TXT", false, nullptr, {"NOTES.TXT", "list.txt"}},
        {nullptr, "List.txt", false, "There's already an item named “List.txt” here.", asItWas},
        {nullptr, "x/y", true, "Names can't contain “/”.", asItWas},
        {nullptr, "", false, nullptr, asItWas},
        {nullptr, "   ", true, nullptr, asItWas},
        {nullptr, ".", false, nullptr, asItWas},
        {nullptr, "..", true, nullptr, asItWas},
        {nullptr, "  Trip  ", false, nullptr, {"Trip", "list.txt", "notes.txt"}},
    };
    // Names in byte order, so that a change of case shows.
    auto onPhone = [this] {
        // Upper case sorts before lower case here, so "Trip" and "NOTES.TXT" stand before
        // "list.txt" in the expected lists.
        return QDir(phone.folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    };
    QMessageBox *notice = window.noticeDialog();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        // The window manager's part: the window is active again once the last dialog closed.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ui::NameDialog *dialog = nullptr;
        if (c.select) {
            clickRow(QString::fromUtf8(c.select));
            click(browser()->commandBar()->renameButton());
            dialog = window.renameDialog();
        } else {
            click(browser()->commandBar()->newFolderButton());
            dialog = window.newFolderDialog();
        }
        ASSERT_TRUE(processUntil([&] { return dialog->isVisible(); }, 2000));
        // Keys go to the focus widget, so typing before the field has focus would change something
        // else.
        ASSERT_TRUE(processUntil([&] { return QApplication::focusWidget() == dialog->field(); }, 2000));
        // Select all and delete clear whatever the field was filled with. That matters most for
        // the rows that type nothing, which would otherwise confirm the old name.
        key(Qt::Key_A, Qt::ControlModifier);
        key(Qt::Key_Backspace);
        type(QString::fromUtf8(c.typed));
        // The button is enabled even for an empty or refused name, since the name is looked at
        // only after the dialog has closed.
        EXPECT_TRUE(dialog->confirmButton()->isEnabled());
        if (c.clickButton)
            click(dialog->confirmButton());
        else
            key(Qt::Key_Return);
        // The alert closes whatever follows.
        EXPECT_FALSE(dialog->isVisible());
        if (c.notice) {
            ASSERT_TRUE(processUntil([&] { return notice->isVisible(); }, 2000));
            EXPECT_EQ(notice->text(), QString::fromUtf8(c.notice));
            click(notice->buttons().first());
            EXPECT_FALSE(model.notice());
        }
        // All three are waited for: the rename or new folder done, the listing loaded again, and
        // the folder itself as expected. On failure the names found are printed.
        EXPECT_TRUE(processUntil(
            [&] { return model.choresDone() && !model.isLoading() && onPhone() == c.after; }, 5000))
            << onPhone().join(", ").toStdString();
        // Matters for the rows without a notice: the work is over by now, so an unwanted alert
        // would be up.
        EXPECT_FALSE(notice->isVisible());
        EXPECT_FALSE(model.notice());
        // Back as it was for the next row.
        QDir(phone.folder.path()).rmdir("Trip");
        // QFile::rename() just returns false when the source is missing, so trying both names does
        // no harm in the rows that changed nothing.
        for (const char *renamed : {"memo.txt", "NOTES.TXT"})
            QFile::rename(phone.folder.filePath(renamed), phone.folder.filePath("notes.txt"));
        // The folder was changed behind the model's back, so it has to list it again before the
        // next row clicks in the table.
        model.reload();
        processUntil([&] { return !model.isLoading() && model.displayedItems().size() == 2; }, 5000);
    }
}

// Walks the focus chain forwards and backwards. The order of the stops is not checked, only that
// the main parts are among them, that each stop shows its focus, and that the selected file stays
// as it was.
TEST_F(WindowUse, TabMovesBetweenThePartsAndNeverTheSelection)
{
    clickRow(QStringLiteral("notes.txt"));
    ui::FileTable *table = browser()->fileTable();
    ASSERT_EQ(QApplication::focusWidget(), table);
    const QSet<quint32> selected = model.selection();
    auto *sidebar = window.sidebar()->findChild<QListWidget *>(QStringLiteral("sidebar"));
    // Qt takes Tab with Shift held as a step backwards, so the same key serves both directions.
    for (const Qt::KeyboardModifiers direction : {Qt::NoModifier, Qt::ShiftModifier}) {
        QSet<QWidget *> reached;
        for (int i = 0; i < 40; ++i) {
            key(Qt::Key_Tab, direction);
            QWidget *focus = QApplication::focusWidget();
            reached.insert(focus);
            ASSERT_EQ(model.selection(), selected) << "after Tab " << i;
            // Every stop is a control that draws its focus, never a bare strip around others.
            EXPECT_TRUE(qobject_cast<QAbstractButton *>(focus) || qobject_cast<QLineEdit *>(focus) ||
                        qobject_cast<QAbstractItemView *>(focus))
                << "after Tab " << i << ": " << focus->metaObject()->className();
            // A list, table or grid reached by Tab draws a ring in the highlight colour.
            if (auto *view = qobject_cast<QAbstractScrollArea *>(focus)) {
                // The lit ring is checked twice: as a widget, and as a pixel just inside the
                // viewport's left edge at half height, since a ring hidden under the view's
                // contents would pass the first check alone.
                auto *ring = view->findChild<ui::FocusRing *>();
                ASSERT_TRUE(ring) << focus->metaObject()->className();
                EXPECT_TRUE(ring->isVisible() && ring->isLit());
                const QRect port = view->viewport()->geometry();
                const QImage drawn = view->grab().toImage();
                EXPECT_EQ(QColor(drawn.pixel(port.left() + 1, port.center().y())).rgb(),
                          view->palette().color(QPalette::Highlight).rgb())
                    << focus->metaObject()->className();
            }
        }
        EXPECT_TRUE(reached.contains(sidebar));
        EXPECT_TRUE(reached.contains(window.searchField()));
        EXPECT_TRUE(reached.contains(browser()->commandBar()->copyButton()));
        EXPECT_TRUE(reached.contains(table));
    }
    // Focus passed through the sidebar many times; had it changed the current row, the window
    // could have gone over to the media view.
    EXPECT_FALSE(model.location().isMedia);
}

// Titles are rows of the list too, but can't be selected. The arrow keys have to jump over them
// and leave exactly one row highlighted at each step, with the model following the highlight.
TEST_F(WindowUse, SidebarArrowsPassOverTitles)
{
    auto *sidebar = window.sidebar()->findChild<QListWidget *>(QStringLiteral("sidebar"));
    // The row is searched for, because titles and the phone's own row stand before it; the
    // selected one is the storage being shown.
    int storageRow = -1;
    for (int row = 0; row < sidebar->count(); ++row)
        if (sidebar->item(row)->isSelected())
            storageRow = row;
    ASSERT_GE(storageRow, 0);
    click(sidebar->viewport(), sidebar->visualItemRect(sidebar->item(storageRow)).center());
    ASSERT_EQ(QApplication::focusWidget(), sidebar);
    key(Qt::Key_Down); // onto the "Quick Access" title, and past it
    EXPECT_EQ(sidebar->selectedItems().size(), 1);
    EXPECT_EQ(sidebar->currentItem()->text(), "Photos & Videos");
    EXPECT_TRUE(model.location().isMedia);
    // One step back has to cross the same title in the other direction and land on the storage
    // again.
    key(Qt::Key_Up);
    EXPECT_EQ(sidebar->currentRow(), storageRow);
    EXPECT_EQ(sidebar->selectedItems().size(), 1);
    EXPECT_FALSE(model.location().isMedia);
    key(Qt::Key_Up); // the phone's own row
    key(Qt::Key_Up); // the "This Phone" title: the highlight stays
    EXPECT_EQ(sidebar->selectedItems().size(), 1);
    // At the top there is nothing to jump to beyond the title, so the current row must still be
    // one that can be selected.
    EXPECT_TRUE(sidebar->currentItem()->flags() & Qt::ItemIsSelectable);
}

// Checks looks that are easily lost to default behaviour: column widths that fill the table, no
// scroll bars for two files, and icons that keep their colours.
TEST_F(WindowUse, LooksLikeAFileManager)
{
    ui::FileTable *table = browser()->fileTable();
    QHeaderView *header = table->horizontalHeader();
    EXPECT_EQ(header->length(), table->viewport()->width()); // the name takes the spare width
    EXPECT_GT(header->sectionSize(0), 380);
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(table->verticalScrollBar()->isVisible());

    // An icon on a selected row is drawn as it is, not tinted into the highlight.
    const QIcon icon = table->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>();
    // By default a style may tint the pixmap for the Selected mode, so the two images are compared
    // as a whole.
    EXPECT_EQ(icon.pixmap(32, QIcon::Selected).toImage(), icon.pixmap(32, QIcon::Normal).toImage());

    // The icons view of two files needs no scroll bar.
    clickRow(QStringLiteral("notes.txt"));
    // Control+2 switches to the icons view.
    key(Qt::Key_2, Qt::ControlModifier);
    ui::IconGrid *grid = browser()->iconGrid();
    ASSERT_TRUE(processUntil([&] { return grid->isVisible(); }, 2000));
    EXPECT_FALSE(grid->verticalScrollBar()->isVisible());
}

// Shrinks the window to its least size, where the command bar may drop labels but not cut them,
// then widens it, then fills the search with a text too long for any line.
TEST_F(WindowUse, NoTextIsCutAtTheSmallestWindow)
{
    window.resize(window.minimumSize());
    EXPECT_EQ(window.size(), QSize(820, 500));
    testing_support::drainEvents();
    ui::CommandBar *bar = browser()->commandBar();
    for (QToolButton *button : bar->findChildren<QToolButton *>()) {
        if (!button->isVisible() || button->text().isEmpty())
            continue;
        SCOPED_TRACE(button->text().toStdString());
        // Without its label a button must say its name in the tooltip; with one it must be at
        // least as wide as its size hint, or the text would be cut.
        if (button->toolButtonStyle() == Qt::ToolButtonIconOnly)
            EXPECT_TRUE(button->toolTip().startsWith(button->text())); // named where it is not written
        else
            EXPECT_GE(button->width(), button->sizeHint().width());
    }
    // Wide, every label is written out.
    window.resize(1600, 1000);
    testing_support::drainEvents();
    EXPECT_EQ(bar->copyButton()->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    EXPECT_GE(bar->copyButton()->width(), bar->copyButton()->sizeHint().width());

    // A long search in the media view is elided, and never widens the window.
    window.resize(820, 500);
    auto *media = window.sidebar()->findChild<QListWidget *>(QStringLiteral("sidebar"));
    for (int row = 0; row < media->count(); ++row)
        if (media->item(row)->text() == "Photos & Videos")
            click(media->viewport(), media->visualItemRect(media->item(row)).center());
    ASSERT_TRUE(model.location().isMedia);
    click(window.searchField());
    type(QString(300, QLatin1Char('z')));
    testing_support::drainEvents();
    // The long text must not enter the window's least width. If it did, the window would grow, or
    // could no longer be made this small.
    EXPECT_LE(window.minimumSizeHint().width(), 820);
    EXPECT_EQ(window.width(), 820);
}

} // namespace

TEST(Look, AppsHaveAnApplicationIcon)
{
    // value(0) gives an empty string for an empty list, so a missing entry fails the comparison
    // instead of crashing.
    EXPECT_EQ(ui::themeNamesFor("app").value(0), "applications-other");
}

// Paints a tool button straight through the style into an image, with no window shown. Focus is
// therefore only claimed in the option's state flags and not really held.
TEST(Look, ToolButtonsShowKeyboardFocus)
{
    // Declared before the button, because setStyle() doesn't take ownership and the style has to
    // outlive the widget that uses it.
    ui::FocusStyle style;
    QToolButton button;
    button.setStyle(&style);
    button.setAutoRaise(true);
    button.setText("Delete");
    button.resize(80, 28);
    QStyleOptionToolButton option;
    option.initFrom(&button);
    option.rect = button.rect();
    option.text = button.text();
    // State_KeyboardFocusChange marks focus that came by the keyboard, the case this test is
    // about.
    option.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange | QStyle::State_AutoRaise;
    option.subControls = QStyle::SC_ToolButton;
    QImage image(button.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    style.drawComplexControl(QStyle::CC_ToolButton, &option, &painter, &button);
    // Painting has to end before the image is read.
    painter.end();
    const QColor ring = option.palette.color(QPalette::Highlight);
    // The button is 80 by 28, so (1, 14) lies on its left edge at half height, clear of the text
    // and of rounded corners.
    EXPECT_EQ(QColor(image.pixel(1, 14)).rgb(), ring.rgb());
}

// Checks that the progress bar follows the job given to the sheet, and that the bar itself stops
// at full where the job's fraction can go beyond 1.
TEST(TransferProgress, TheSheetsBarStandsAtTheJobsFraction)
{
    model::AppModel model;
    QWidget parent;
    ui::TransferSheet sheet(model.transfers(), &parent);
    auto job = std::make_shared<TransferJob>(TransferJob::Kind::install, "Installing “Game”");
    job->setStage(TransferJob::Stage::working);
    job->setCurrentName("Installing on iPad… 60%");
    job->setInstallPercent(60);
    sheet.setJob(job);
    auto *bar = sheet.findChild<QProgressBar *>();
    ASSERT_TRUE(bar);
    // 60 % of the second half gives 0.5 + 0.6 / 2 = 0.8. No byte counts are set: once the device
    // reports a percentage, the fraction doesn't need them.
    EXPECT_EQ(bar->value() * 100 / bar->maximum(), 80); // the copy was the first half

    // More files done than planned: the bar stays full.
    auto copy = std::make_shared<TransferJob>(TransferJob::Kind::toComputer, "Copying");
    copy->setStage(TransferJob::Stage::working);
    copy->setTotalFiles(5);
    copy->setDoneFiles(7);
    sheet.setJob(copy);
    // 7 of 5 files is a fraction of 1.4, which has to be held to the bar's maximum.
    EXPECT_EQ(bar->value(), bar->maximum());
}

// Shows first that a second instance gives way and wakes the first through a socket in the runtime
// folder, then where the socket goes when there is no such folder. The variable belongs to the
// whole process, so its old value is kept and put back.
TEST(SingleInstance, TheSocketIsThisUsersOwn)
{
    QTemporaryDir runtime;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // The process id keeps test runs at the same time from meeting on one name.
    const QString name = QStringLiteral("TovarindoTest-%1").arg(QCoreApplication::applicationPid());
    {
        ui::SingleInstance first(name);
        ASSERT_TRUE(first.claim());
        EXPECT_TRUE(QFileInfo(runtime.filePath(name + ".socket")).exists());
        EXPECT_FALSE(QFileInfo::exists(QDir::tempPath() + "/" + name));
        int asked = 0;
        QObject::connect(&first, &ui::SingleInstance::activationRequested, [&] { ++asked; });
        ui::SingleInstance second(name);
        // A refused claim() is also what asks the first instance to come forward. The request
        // arrives through the event loop, so it is waited for below.
        EXPECT_FALSE(second.claim());
        EXPECT_TRUE(processUntil([&] { return asked == 1; }, 5000));
    }
    // Without XDG_RUNTIME_DIR the socket stays out of the shared temporary folder, in a folder
    // only this user may enter.
    qunsetenv("XDG_RUNTIME_DIR");
    const QFileInfo socket(ui::SingleInstance::socketPath(name));
    EXPECT_NE(socket.absolutePath(), QDir(QDir::tempPath()).absolutePath());
    // The folder must exist after the path was merely asked for, so socketPath() can't leave its
    // creation to a later step.
    const QFileInfo folder(socket.absolutePath());
    EXPECT_TRUE(folder.isDir());
    EXPECT_EQ(folder.ownerId(), ::getuid());
    // The mask keeps the group's and others' rights; none of them may be set, so the owner alone
    // can enter.
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    qputenv("XDG_RUNTIME_DIR", saved);
}

// Gives the sheet a long detail line in a narrow parent and checks that no part of it is lost. The
// line breaks down as 1,234,500,000 bytes in 60 seconds, about 20.6 MB/s, which leaves
// 1,985,500,000 bytes for some 96 seconds, said as about 2 min.
TEST(TransferProgress, TheDetailLineIsWholeBesideCancel)
{
    // A minute into 2,000 files: bytes, speed and time left are all said.
    runtime::ManualClock clock;
    // Set before the job is made, so that the job's start and the sheet's present moment come from
    // the same clock and lie exactly 60 seconds apart.
    runtime::Clock::setCurrent(&clock);
    auto job =
        std::make_shared<TransferJob>(TransferJob::Kind::toComputer, "Copying 2,000 items to “Backup”");
    job->setStage(TransferJob::Stage::working);
    job->setTotalFiles(2000);
    job->setTotalBytes(3'220'000'000);
    job->setDoneFiles(737);
    job->setDoneBytes(1'234'500'000);
    clock.advance(std::chrono::seconds(60));
    model::AppModel model;
    QWidget parent;
    parent.resize(820, 500);
    parent.show();
    ui::TransferSheet sheet(model.transfers(), &parent);
    sheet.setJob(job);
    sheet.show();
    testing_support::drainEvents();
    QLabel *detail = nullptr;
    // The detail label is known by its speed; a line without one would mean that too little time
    // or too few bytes were counted.
    for (QLabel *label : sheet.findChildren<QLabel *>())
        if (label->isVisible() && label->text().contains("MB/s"))
            detail = label;
    ASSERT_TRUE(detail);
    const QString text = detail->text();
    // It breaks between its parts only: the time left stays one phrase.
    EXPECT_TRUE(text.section(QStringLiteral("  ·  "), -1).startsWith(QString("About").append(QChar(0x00A0))))
        << text.toStdString();
    // Either way of showing the text is fine: on one line that is wide enough, or wrapped with
    // height for every line.
    const bool onOneLine = detail->width() >= detail->fontMetrics().horizontalAdvance(text);
    const bool wrappedWhole =
        detail->wordWrap() && detail->height() >= detail->heightForWidth(detail->width());
    EXPECT_TRUE(onOneLine || wrappedWhole) << text.toStdString();
    // The sheet lets go of the job first. The clock is then taken out of the global place, which
    // would otherwise point at a local that is gone once the test returns.
    sheet.setJob(nullptr);
    runtime::Clock::setCurrent(nullptr);
}
