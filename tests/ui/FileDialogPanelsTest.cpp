/*
 * Checks the file dialogs that the window opens for choosing files and folders. A request is
 * opened through FileDialogPanels, the dialog is found among the window's children, and the test
 * then works it as a user would, by selecting rows and pressing its buttons. Accepting must call
 * the answer function once with the chosen paths; cancelling must not call it. Dialogs delete
 * themselves after closing, but only when the event loop runs, so events are drained before
 * checking that one is gone.
 */
#include "ui/FileDialogPanels.h"

#include "TestFiles.h"
#include "TestLoop.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Holds a temporary folder to browse and a visible window that owns the dialogs. The answer
// function stores what it receives in `chosen` and counts its calls in `answers`.
class FileDialogPanelsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test's body from running without a folder.
        ASSERT_TRUE(dir.isValid());
        window.resize(800, 600);
        window.show();
    }

    void TearDown() override
    {
        // A test that stopped early may leave its dialog open. It is closed here, and the drain
        // lets its deferred deletion happen while the window still exists.
        for (QFileDialog *dialog : window.findChildren<QFileDialog *>())
            dialog->reject();
        testing_support::drainEvents();
    }

    // Opens a panel through the window's panels and gives the dialog it showed.
    QFileDialog *open(model::PanelRequest request)
    {
        // The answer comes after open() has returned, so the function captures the fixture, which
        // outlives the dialog, and not local variables.
        panels.open(std::move(request), [this](const QStringList &paths) {
            chosen = paths;
            ++answers;
        });
        const QList<QFileDialog *> dialogs = window.findChildren<QFileDialog *>();
        // Null unless exactly one dialog exists. A dialog left over from an earlier round is
        // therefore noticed instead of being mistaken for the new one.
        return dialogs.size() == 1 ? dialogs.first() : nullptr;
    }

    // The dialog's view of its folder, once `rows` entries are listed in it.
    static QAbstractItemView *listed(QFileDialog *dialog, int rows)
    {
        QAbstractItemView *found = nullptr;
        // QFileSystemModel reads the folder in the background, so the rows arrive while events are
        // processed. Qt's dialog has a list and a detail view of the same files, and the visible
        // one is taken. If the count never fits, the result is null and the caller has to check
        // it.
        testing_support::processUntil([&] {
            for (QAbstractItemView *view : dialog->findChildren<QAbstractItemView *>()) {
                auto *files = qobject_cast<QFileSystemModel *>(view->model());
                if (view->isVisible() && files && files->rowCount(view->rootIndex()) == rows)
                    found = view;
            }
            return found != nullptr;
        });
        return found;
    }

    // Finds a button by its exact text, leaving out hidden ones. It relies on the dialog being
    // Qt's own, since a native one has no button box among its children to search.
    static QPushButton *button(QFileDialog *dialog, const QString &text)
    {
        for (QAbstractButton *candidate : dialog->findChild<QDialogButtonBox *>()->buttons())
            if (candidate->isVisibleTo(dialog) && candidate->text() == text)
                return qobject_cast<QPushButton *>(candidate);
        return nullptr;
    }

    QTemporaryDir dir;
    QWidget window;
    // Declared after `window`, whose address it takes, so it is built later and destroyed earlier.
    ui::FileDialogPanels panels{&window};
    QStringList chosen;
    // Counts calls, because an empty `chosen` alone could not tell "no answer" from an answer
    // without paths.
    int answers = 0;
};

TEST_F(FileDialogPanelsTest, CopyToPhoneTakesFilesAndFoldersTogether)
{
    testing_support::writeFile(dir.filePath(QStringLiteral("a.txt")), "a");
    QDir(dir.path()).mkpath(QStringLiteral("Album"));
    model::PanelRequest request;
    request.kind = model::PanelRequest::Kind::filesAndFolders;
    request.prompt = QStringLiteral("Copy to Phone");
    request.message = QStringLiteral("Choose files or folders to copy to “DCIM” on your phone.");
    request.startFolder = dir.path();
    QFileDialog *dialog = open(request);
    ASSERT_TRUE(dialog);
    // Qt's own dialog, shown with open(): window-modal, no nested event loop.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->windowTitle(), request.message);

    // The two entries are a.txt and Album.
    QAbstractItemView *view = listed(dialog, 2);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::ExtendedSelection);
    auto *files = qobject_cast<QFileSystemModel *>(view->model());
    // Each index names column 0, and the Rows flag widens the selection to the whole row. Without
    // Select adding to what is there, the second row would not join the first.
    for (int row = 0; row < 2; ++row)
        view->selectionModel()->select(files->index(row, 0, view->rootIndex()),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QPushButton *accept = button(dialog, QStringLiteral("Copy to Phone"));
    ASSERT_TRUE(accept);
    // Turns null by itself when the dialog is destroyed, so it can be tested after the deletion,
    // when `dialog` would dangle.
    const QPointer<QFileDialog> alive(dialog);
    accept->click();

    EXPECT_EQ(answers, 1);
    // The order of the selection is not what matters here. Sorted by character code, "Album" comes
    // before "a.txt", because capitals precede small letters.
    chosen.sort();
    EXPECT_EQ(chosen,
              (QStringList{dir.filePath(QStringLiteral("Album")), dir.filePath(QStringLiteral("a.txt"))}));
    testing_support::drainEvents();
    EXPECT_FALSE(alive); // it deletes itself once closed
}

TEST_F(FileDialogPanelsTest, EachPanelAsksForItsKindOfAnswer)
{
    const struct
    {
        model::PanelRequest::Kind kind;
        const char *prompt;
        // filesAndFolders expects Directory as well; that files can be chosen there too is shown
        // by the test above.
        QFileDialog::FileMode mode;
    } cases[] = {
        {model::PanelRequest::Kind::destinationFolder, "Copy Here", QFileDialog::Directory},
        {model::PanelRequest::Kind::appPackage, "Install", QFileDialog::ExistingFile},
        {model::PanelRequest::Kind::filesAndFolders, "Copy to Phone", QFileDialog::Directory},
    };
    for (const auto &c : cases) {
        model::PanelRequest request;
        request.kind = c.kind;
        request.prompt = QString::fromUtf8(c.prompt);
        request.message = QStringLiteral("Choose where on your computer to copy 1 item.");
        request.startFolder = dir.path();
        QFileDialog *dialog = open(request);
        ASSERT_TRUE(dialog) << c.prompt;
        EXPECT_TRUE(dialog->isVisible()) << c.prompt;
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal) << c.prompt;
        EXPECT_EQ(dialog->fileMode(), c.mode) << c.prompt;
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), request.prompt) << c.prompt;
        EXPECT_EQ(dialog->windowTitle(), request.message) << c.prompt;
        // Both sides are resolved to canonical paths, since the temporary folder may be reached
        // through a link.
        EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath()) << c.prompt;
        EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose)) << c.prompt;
        // A cancelled panel never answers.
        dialog->reject();
        // Lets the closed dialog be deleted. Otherwise the next round's open() would find two
        // dialogs and give null.
        testing_support::drainEvents();
        EXPECT_TRUE(window.findChildren<QFileDialog *>().isEmpty()) << c.prompt;
    }
    // Checked once at the end, so it covers every round.
    EXPECT_EQ(answers, 0);
}

TEST_F(FileDialogPanelsTest, CopyHereAnswersWithTheFolderShown)
{
    QDir(dir.path()).mkpath(QStringLiteral("Target"));
    model::PanelRequest request;
    request.kind = model::PanelRequest::Kind::destinationFolder;
    request.prompt = QStringLiteral("Copy Here");
    // The dialog starts inside Target and nothing is selected in it, so the answer has to be the
    // shown folder itself.
    request.startFolder = dir.filePath(QStringLiteral("Target"));
    QFileDialog *dialog = open(request);
    ASSERT_TRUE(dialog);
    QPushButton *accept = button(dialog, QStringLiteral("Copy Here"));
    ASSERT_TRUE(accept);
    // The button must be usable without a selection, or the folder shown could not be accepted.
    EXPECT_TRUE(accept->isEnabled());
    accept->click();
    EXPECT_EQ(answers, 1);
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(QDir(chosen.first()).canonicalPath(),
              QDir(dir.filePath(QStringLiteral("Target"))).canonicalPath());
}

} // namespace
