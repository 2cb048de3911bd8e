// Every task a user does, done as a user does it: the real window (the application's own
// commands, sheet and alerts) on its real model, connected to the demo phone, the simulated
// Android phone (real libmtp) or the simulated iPhone (real libimobiledevice), driven only by mouse
// events through the top-level windows and keys typed where the focus is. Each row checks the
// phone's disk (or the computer's) and the screen.
#include "AndroidPhone.h"
#include "IPhoneSimulator.h"
#include "ModelFixture.h"
#include "UserInput.h"
#include "ui/Application.h"
#include "ui/BrowserView.h"
#include "ui/CommandBar.h"
#include "ui/ConnectView.h"
#include "ui/ElidedLabel.h"
#include "ui/FileTable.h"
#include "ui/FileTableModel.h"
#include "ui/IconGrid.h"
#include "ui/MainWindow.h"
#include "ui/MediaGrid.h"
#include "ui/NameDialog.h"
#include "ui/StatusBar.h"
#include "ui/StoragesView.h"
#include "ui/TransferSheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::choose;
using testing_support::click;

using model::Phase;

// The order matters: taskName() uses the value as an index into its prefixes, demo 0, android 1,
// iphone 2. A new phone needs its prefix at the matching place there and its value in the
// instantiation at the end.
enum class Phone
{
    demo,
    android,
    iphone
};

// Declared ahead because a Task's function takes the fixture by reference, while the fixture
// itself is defined further down.
class UserTasks;

// One task: what the user does and what they must see; `phones` says where it exists.
struct Task
{
    // Ends up in the test's name, so it must be unique in the table and hold only letters, digits
    // and underscores, as GoogleTest demands of parameter names.
    const char *name;
    // A failed ASSERT written in the function ends the task. One inside a helper such as open()
    // returns from that helper alone, and the task goes on with its next line on whatever state it
    // finds.
    std::function<void(UserTasks &)> perform;
    // A row that names no phones runs on all three. On a phone left out the test still exists and
    // reports itself as skipped.
    std::vector<Phone> phones = {Phone::demo, Phone::android, Phone::iphone};
};

const std::vector<Task> &tasks();

// One test per pair of phone and table row; the parameter holds the phone and the index into
// tasks(). open() builds the chain of phone, model, window and application, and the row then acts
// through click, type and choose. Copies, deletions and listings finish some time after the event
// that started them, so their effects are awaited with waitFor() before they are checked.
class UserTasks : public model_test::ModelTest,
                  public ::testing::WithParamInterface<std::tuple<Phone, size_t>>
{
public:
    void SetUp() override
    {
        // The base goes first, so that the real clock set next is the one that stays for the task.
        ModelTest::SetUp();
        // Real time, as a user has it: sheets reveal themselves and attempts wait as they do.
        runtime::Clock::setCurrent(nullptr);
        // The call is static: simulated Android phones belong to the process and not to one
        // fixture, so one left over from an earlier test is removed before this task starts.
        sim::AndroidPhone::unplugAll();
        // Must exist before the first put() below, because phonePath() asks the simulator for the
        // iPhone's media folder. The Android phone can wait for open(): its files lie in
        // phoneFolder, which is there from the start.
        if (phone() == Phone::iphone)
            iphone = std::make_unique<testing_support::IPhoneSimulator>();
        QDir().mkpath(downloads());
        QDir().mkpath(computer.path());
        // What the phone holds at the start of every task.
        put(QStringLiteral("Notes.txt"), "notes from the phone");
        put(QStringLiteral("a.txt"), "a");
        put(QStringLiteral("b.txt"), "b");
        put(QStringLiteral("Trip/beach.txt"), "sand");
    }

    // Takes things down against the order in which open() made them. The application was given the
    // model and the window, so it goes first, then the window, then the base's part. The simulated
    // phones go after that, so they are still there while the base finishes.
    void TearDown() override
    {
        app.reset();
        window.reset();
        ModelTest::TearDown();
        android.reset();
        iphone.reset();
        // Removes the whole Downloads folder with all that is in it, so that the next task starts
        // with an empty one. The process must therefore run with a home directory of its own, or
        // the Downloads of the person running the tests would be lost.
        QDir(downloads()).removeRecursively();
    }

    Phone phone() const { return std::get<0>(GetParam()); }

    // ---- The phone and the computer --------------------------------------------------------

    // The folder the phone shows: the demo folder, the Android phone's storage or the iPhone's
    // media partition.
    QString phonePath(const QString &relative) const
    {
        // An empty relative path gives the folder itself, which phoneNames() relies on. For the
        // iPhone the simulator must have been made.
        return QDir(phone() == Phone::iphone ? iphone->mediaPath() : phoneFolder.path()).filePath(relative);
    }
    void put(const QString &relative, const QByteArray &data) { write(phonePath(relative), data); }
    // A file anywhere, its folders made as needed.
    static void write(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
    // A file of `size` bytes that takes no room (a hole): a copy of it runs for seconds.
    static void putLarge(const QString &path, qint64 size)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));
    }
    bool onPhone(const QString &relative) const { return QFileInfo::exists(phonePath(relative)); }
    QByteArray phoneBytes(const QString &relative) const { return contents(phonePath(relative)); }
    QStringList phoneNames() const
    {
        // Hidden entries are listed too, so that a partial file with a leading dot does not go
        // unseen. The order is QDir's default, by name without regard to case: a.txt, b.txt,
        // Notes.txt, Trip.
        return QDir(phonePath({})).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    static QString downloads() { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); }
    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        // A file that can't be opened gives the same empty bytes as an empty file, so a wait can
        // poll the content of a path that does not exist yet.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Plugs the phone in and opens the window on it as the application does. Busy: the phone
    // can't be opened until release() (another program holds the Android phone's USB interface;
    // the iPhone fails the handshake of its sessions). Storages: the window stays on the storage
    // cards (the Android phone has an SD card too); otherwise it shows the phone's files, the
    // iPhone's once its storage card was clicked.
    void open(bool busy = false, bool storages = false)
    {
        if (phone() == Phone::demo) {
            setDemoFolder(phoneFolder.path());
        } else if (phone() == Phone::android) {
            // The storages and the busy state are in place before plug() and before the model is
            // made, so the first attempt to open the phone already meets them.
            android = std::make_unique<sim::AndroidPhone>();
            android->addStorage(phoneFolder.path().toStdString(), "Internal shared storage");
            if (storages)
                android->addStorage(cardFolder.path().toStdString(), "SD card");
            android->setBusy(busy);
            plug(QStringLiteral("1-2"), 0x18D1, 0x4EE1, "Pixel 7", "SIM0001", {6, 0xFF});
        } else {
            if (busy)
                iphone->breakHandshake(QStringLiteral("session"));
            plug(QStringLiteral("1-3"), 0x05AC, 0x12A8, "iPhone", "00008110000A11C21E38801E", {6, 0xFF});
        }
        // Made only after the phone is plugged in, so that the phone is there from the model's
        // start. The window needs the model, and the application needs both, which fixes the order
        // of the next lines.
        makeModel();
        window = std::make_unique<ui::MainWindow>(*model);
        app = std::make_unique<ui::Application>(*model, *window);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        // Keys go to QApplication::focusWidget(), which is null while no window of the application
        // is active. Without this wait the first type() of a task could fail for a reason that has
        // nothing to do with the task.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // A busy phone has no files to wait for. The task calls release() itself, tries again on
        // screen and then calls showFiles().
        if (busy)
            return;
        showFiles(storages);
    }
    // Once the phone opened: its files, or its storage cards. The iPhone opens on its photos and
    // videos: the user picks its storage in the sidebar, or the phone itself for its cards.
    void showFiles(bool storages = false)
    {
        ASSERT_TRUE(waitFor([this] { return model->phase() == Phase::connected() && !model->isLoading(); }))
            << "the phone never opened: " << ::testing::PrintToString(model->phase());
        if (phone() == Phone::iphone)
            clickSidebarRow(storages ? QStringLiteral("Simulated iPhone") : QStringLiteral("iPhone Storage"));
        // The view and the loading flag are polled together: the table may be visible before its
        // listing has come, and a click on a row would then find nothing.
        ASSERT_TRUE(waitFor([this, storages] {
            return !model->isLoading() &&
                   (storages ? browser()->storagesView()->isVisible() : table()->isVisible());
        })) << "the window never showed the phone's files";
    }
    // A storage with a known capacity shows its name in a widget of its row.
    void clickSidebarRow(const QString &text)
    {
        auto *sidebar = window->sidebar()->findChild<QListWidget *>(QStringLiteral("sidebar"));
        ASSERT_TRUE(sidebar);
        QStringList shown;
        for (int row = 0; row < sidebar->count(); ++row) {
            QListWidgetItem *item = sidebar->item(row);
            QString name = item->text();
            // The text of a label inside the row's widget takes the place of the item's own text,
            // since that label is what the user reads.
            if (QWidget *cell = sidebar->itemWidget(item))
                if (auto *label = cell->findChild<ui::ElidedLabel *>())
                    name = label->text();
            if (name == text) {
                // visualItemRect() is given in the viewport's coordinates, hence the click on the
                // viewport and not on the list widget, whose frame would shift the point.
                click(sidebar->viewport(), sidebar->visualItemRect(item).center());
                return;
            }
            // Collected only for the failure message, which lists the rows that were there
            // instead.
            shown << name;
        }
        FAIL() << "no sidebar row " << text.toStdString() << " in " << shown.join(", ").toStdString();
    }
    // Whatever kept the phone from opening is gone.
    void release()
    {
        // Nothing happens for the demo phone: open() has no way to make it busy, and the tasks
        // that open a busy phone leave it out.
        if (phone() == Phone::android)
            android->setBusy(false);
        else if (phone() == Phone::iphone)
            iphone->breakHandshake({});
    }
    // The card of the storage that holds the phone's files.
    QPushButton *storageCard() const
    {
        ui::StoragesView *cards = browser()->storagesView();
        auto *card = cards->findChild<QPushButton *>(
            phone() == Phone::iphone ? QStringLiteral("storage2") : QStringLiteral("storage65537"));
        // If no card has the expected object name, the first card found stands in. value(0) gives
        // null on an empty list instead of reading past it, so after the failed check below the
        // caller can still receive null.
        if (!card && phone() == Phone::android)
            card = cards->findChildren<QPushButton *>().value(0);
        EXPECT_TRUE(card) << "no card of the phone's storage";
        return card;
    }

    // ---- The window's parts ----------------------------------------------------------------

    ui::BrowserView *browser() const { return static_cast<ui::BrowserView *>(window->browserView()); }
    ui::FileTable *table() const { return browser()->fileTable(); }
    ui::CommandBar *commands() const { return browser()->commandBar(); }
    QWidget *toolbarButton(QAction *action) const
    {
        // An action has no place on the screen; the widget the toolbar made for it has, and that
        // is what gets clicked.
        return window->findChild<QToolBar *>(QStringLiteral("navigation"))->widgetForAction(action);
    }
    // Keeps the order of the rows and must stay unsorted, because rowCentre() takes the position
    // of a name in this list as its row number.
    QStringList shownNames() const
    {
        QStringList names;
        for (int row = 0; row < table()->tableModel()->rowCount(); ++row)
            names << table()->tableModel()->itemAt(row).name;
        return names;
    }
    // The names the Photos & Videos grid shows (it draws the months it is given), in order of name.
    QStringList mediaNames() const
    {
        QStringList names;
        ui::MediaGrid *media = browser()->mediaGrid();
        // While the grid is hidden or shows a message, the model's months are not what the user
        // sees, so the list stays empty and a wait for names goes on.
        if (!media->isVisible() || media->content() != ui::MediaGrid::Content::grid)
            return names;
        for (const model::MediaSection &month : model->mediaSections())
            for (const device::RemoteItem &item : month.items)
                names << item.name;
        names.sort();
        return names;
    }
    // Sorted, so the order of the clicks does not matter. QStringList::sort() puts capitals before
    // small letters: Notes.txt, Trip, a.txt, b.txt.
    QStringList highlighted() const
    {
        QStringList names;
        for (const QModelIndex &index : table()->selectionModel()->selectedRows())
            names << table()->tableModel()->itemAt(index.row()).name;
        names.sort();
        return names;
    }
    // Gives the centre of the row's first cell in the viewport's coordinates. A name that is not
    // shown fails the test, yet the caller still gets a point and clicks there, so wait for the
    // name in shownNames() first.
    QPoint rowCentre(const QString &name) const
    {
        const int row = shownNames().indexOf(name);
        EXPECT_GE(row, 0) << name.toStdString() << " is not shown";
        return table()->visualRect(table()->tableModel()->index(row, 0)).center();
    }

    // ---- Input, where a user's input goes --------------------------------------------------

    static void doubleClick(QWidget *widget, QPoint at)
    {
        // Unlike click(), sends the event without first making the window active or checking that
        // the widget is visible. It suits a window the user is already working in.
        QWidget *top = widget->window();
        QTest::mouseDClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, at));
        QApplication::processEvents();
    }
    // A double click whose first click changes what lies under the pointer before the second
    // press comes (`changed` holds once it has): the two clicks stay within the double-click
    // interval of the events' own clock.
    static void doubleClickAcross(QWidget *widget, QPoint at, const std::function<bool()> &changed)
    {
        // The window and the point are fixed before the first click, because that click may hide
        // or move the widget. Both clicks then land on the same spot of the window, as those of a
        // hand that keeps still do.
        QWindow *window = widget->window()->windowHandle();
        const QPoint point = widget->mapTo(widget->window(), at);
        QTest::mousePress(window, Qt::LeftButton, {}, point);
        QTest::mouseRelease(window, Qt::LeftButton, {}, point);
        // QTest moves its clock past the interval after each release, so that clicks stay apart.
        QTest::lastMouseTimestamp -= QGuiApplication::styleHints()->mouseDoubleClickInterval();
        // No mouse event is sent during this wait, so the events' clock stands still. However long
        // the view takes to change, the second press still counts as part of a double click.
        ASSERT_TRUE(waitFor(changed));
        QTest::mousePress(window, Qt::LeftButton, {}, point);
        QTest::mouseRelease(window, Qt::LeftButton, {}, point);
        QApplication::processEvents();
    }
    void clickRow(const QString &name, Qt::KeyboardModifiers modifiers = {})
    {
        click(table()->viewport(), rowCentre(name), Qt::LeftButton, modifiers);
    }
    void doubleClickRow(const QString &name) { doubleClick(table()->viewport(), rowCentre(name)); }
    // Right-clicks a row and waits for its menu.
    QMenu *rightClickRow(const QString &name)
    {
        click(table()->viewport(), rowCentre(name), Qt::RightButton);
        QMenu *menu = nullptr;
        // The menu is asked for again on each pass, as it may not exist yet right after the click.
        // If none comes in time the result is null, which choose() reports as a failure without
        // using it.
        waitFor([&] { return (menu = table()->openMenu()) && menu->isVisible(); });
        return menu;
    }
    // Types a key where the focus is, once the focus is where the user expects it.
    static void type(QWidget *expectedFocus, int key, Qt::KeyboardModifiers modifiers = {})
    {
        // The comparison is part of what is tested: a key sent straight to the expected widget
        // would work even if the user's focus were elsewhere. It does not wait, so after opening a
        // dialog the caller first waits for the focus, as typeIntoFileDialog() does.
        ASSERT_EQ(QApplication::focusWidget(), expectedFocus)
            << "focus is on "
            << (QApplication::focusWidget()
                    ? qPrintable(QApplication::focusWidget()->metaObject()->className())
                    : "nothing");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
        QApplication::processEvents();
    }
    static void typeText(QWidget *expectedFocus, const QString &text)
    {
        ASSERT_EQ(QApplication::focusWidget(), expectedFocus);
        QTest::keyClicks(QApplication::focusWidget(), text);
    }
    // Gives false when the time runs out and does not fail the test by itself, so wrap it in
    // ASSERT_TRUE wherever the next step depends on the outcome. The condition is asked repeatedly
    // and must bear that.
    static bool waitFor(const std::function<bool()> &done, int timeoutMs = 20000)
    {
        return testing_support::processUntil(done, timeoutMs);
    }
    // A message box lists its own buttons, of whatever class. A QMessageBox pointer also fits the
    // overload for widgets below, but the exact type wins, so this one is chosen only when the
    // static type is QMessageBox.
    static QAbstractButton *button(QMessageBox *box, const QString &text)
    {
        for (QAbstractButton *b : box->buttons())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    // Fails the test itself when nothing matches, unlike button(), whose null may be a proper
    // answer. Hidden buttons are passed over, so the text need only be unique among those on show.
    static QToolButton *toolButton(QWidget *within, const QString &text)
    {
        for (QToolButton *b : within->findChildren<QToolButton *>())
            if (b->text() == text && b->isVisible())
                return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // Null without a failure when no visible button has the text: sheetRuns() and sheetDone() ask
    // exactly that question.
    static QPushButton *button(QWidget *within, const QString &text)
    {
        for (QPushButton *b : within->findChildren<QPushButton *>())
            if (b->text() == text && b->isVisible())
                return b;
        return nullptr;
    }

    // ---- Shared steps ----------------------------------------------------------------------

    // The file dialog the window opened: a path typed where the focus is, then Return.
    void typeIntoFileDialog(const QString &path)
    {
        QFileDialog *dialog = nullptr;
        // The dialog is created on demand as a child of the window, so it is looked up on each
        // pass until it is there and visible.
        ASSERT_TRUE(
            waitFor([&] { return (dialog = window->findChild<QFileDialog *>()) && dialog->isVisible(); }));
        // The object name that Qt's own file dialog gives its name field. A dialog drawn by the
        // desktop would have no such child, so the task needs Qt's.
        auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == field; }));
        typeText(field, path);
        type(field, Qt::Key_Return);
    }

    // The delete confirmation, open and showing `title`.
    QMessageBox *deleteAlert(const QString &title)
    {
        QMessageBox *alert = window->deleteDialog();
        // The window hands out the box whether or not it is open, so being visible is the sign to
        // wait for. EXPECT and not ASSERT, because ASSERT can't be used in a function that returns
        // a value.
        EXPECT_TRUE(waitFor([alert] { return alert->isVisible(); })) << "no confirmation";
        EXPECT_EQ(alert->text(), title);
        return alert;
    }
    void confirmWithMouse(QMessageBox *alert) { click(button(alert, QStringLiteral("Delete"))); }
    // Return means Cancel there: the user moves to Delete with Tab and presses Space.
    void confirmWithKeys(QMessageBox *alert)
    {
        ASSERT_TRUE(waitFor([alert] {
            return QApplication::focusWidget() && QApplication::focusWidget()->window() == alert;
        }));
        QAbstractButton *remove = button(alert, QStringLiteral("Delete"));
        // How many Tabs lead to Delete depends on the button order of the style, so up to three
        // are tried, stopping as soon as the focus is there. If that is not enough, type() below
        // fails on the wrong focus instead of pressing another button.
        for (int i = 0; i < 3 && QApplication::focusWidget() != remove; ++i)
            type(QApplication::focusWidget(), Qt::Key_Tab);
        type(remove, Qt::Key_Space);
    }
    // Starts copying `name` to Downloads from its row's menu, as the user does.
    void copyToDownloads(const QString &name)
    {
        // The menu acts on the whole selection when the row is part of one. With a.txt to d.txt
        // selected, passing b.txt therefore copies all four; on an unselected row it copies that
        // row alone.
        QMenu *copyTo = choose(rightClickRow(name), QStringLiteral("Copy To"));
        choose(copyTo, QStringLiteral("Downloads"));
    }
    ui::TransferSheet *sheet() const { return window->transferSheet(); }
    bool sheetAsks() const
    {
        return sheet()->isVisible() && sheet()->optionButton(transfer::ConflictPolicy::skip)->isVisible();
    }
    // The state of the sheet is read from its visible buttons: Cancel while the job goes on, Close
    // once it is over. The conflict question shows Cancel as well, so this also holds while
    // sheetAsks() does.
    bool sheetRuns() const { return sheet()->isVisible() && button(sheet(), QStringLiteral("Cancel")); }
    bool sheetDone() const { return sheet()->isVisible() && button(sheet(), QStringLiteral("Close")); }
    // Whether a line of the sheet reads `text`.
    bool sheetShows(const QString &text) const
    {
        // Compares the label's full text and not shownText(), so a line shortened with an ellipsis
        // for want of room still matches.
        for (const ui::ElidedLabel *label : sheet()->findChildren<ui::ElidedLabel *>())
            if (label->isVisible() && label->text() == text)
                return true;
        return false;
    }
    // The banner the status bar shows, if any.
    std::optional<QString> banner() const
    {
        const ui::StatusBar *bar = window->findChild<ui::StatusBar *>();
        if (!bar || !bar->bannerLabel()->isVisible())
            return std::nullopt;
        return bar->bannerLabel()->text();
    }
    bool revealShown() const { return window->findChild<ui::StatusBar *>()->revealButton()->isVisible(); }
    // Waits for the job's end; a sheet left open to tell it is closed with its Close button.
    void closeSheet()
    {
        // The sheet may lag behind the job, so both must have come to rest. Where nothing has
        // started yet the condition holds at once; a task should first have seen the sheet or an
        // effect of the copy, or this returns too early.
        ASSERT_TRUE(waitFor([this] {
            const auto &job = model->transfers().job();
            return (!job || job->hasEnded()) && !sheetRuns() && !sheetAsks();
        }));
        if (sheetDone()) {
            click(button(sheet(), QStringLiteral("Close")));
            ASSERT_TRUE(waitFor([this] { return !sheet()->isVisible(); }));
        }
    }
    // The whole quit path has run: the queue drained and the phone closed.
    bool quitDone() const { return model->shutdownDone().isValid() && model->shutdownDone().isDone(); }

    // Serves as the demo phone's folder and as the Android phone's first storage; the iPhone has
    // its files in the simulator's folder instead. Members are destroyed in reverse order, so the
    // three folders outlast all that is declared below them.
    QTemporaryDir phoneFolder;
    // The Android phone's second storage, added only when open() is asked to stay on the storage
    // cards.
    QTemporaryDir cardFolder;
    QTemporaryDir computer;
    // Made in open(), whereas iphone is made in SetUp(). Each stays null on the other phones, so
    // check phone() before using either.
    std::unique_ptr<sim::AndroidPhone> android;
    std::unique_ptr<testing_support::IPhoneSimulator> iphone;
    std::unique_ptr<ui::MainWindow> window;
    std::unique_ptr<ui::Application> app;
};

const std::vector<Task> &tasks()
{
    // Static, so the table is built once and the references handed out stay valid. A row's index
    // is its test parameter, but test names come from the row's name, so a new row in the middle
    // renames no test.
    static const std::vector<Task> table = {
        {"OpenAFolderAndGoBackForwardAndUp",
         [](UserTasks &t) {
             t.open();
             t.doubleClickRow("Trip");
             // Trip holds a single file, so comparing the whole list proves that the folder was
             // entered. For the way back one name that only the root has is enough.
             ASSERT_TRUE(t.waitFor([&] { return t.shownNames() == QStringList{"beach.txt"}; }));
             click(t.toolbarButton(t.window->backAction()));
             ASSERT_TRUE(t.waitFor([&] { return t.shownNames().contains("Notes.txt"); }));
             click(t.toolbarButton(t.window->forwardAction()));
             ASSERT_TRUE(t.waitFor([&] { return t.shownNames() == QStringList{"beach.txt"}; }));
             // Forward has led into Trip again, so Up has a parent to go to. It must arrive at the
             // same place as Back did.
             click(t.toolbarButton(t.window->upAction()));
             ASSERT_TRUE(t.waitFor([&] { return t.shownNames().contains("Notes.txt"); }));
         }},
        {"SwitchBetweenTableAndIcons",
         [](UserTasks &t) {
             t.open();
             const QList<QAbstractButton *> views = t.commands()->viewPicker()->buttons();
             ASSERT_EQ(views.size(), 2);
             // The first button is the table, the second the icons. The checks need no wait,
             // because click() has processed the pending events before it returns.
             click(views[1]);
             EXPECT_TRUE(t.browser()->iconGrid()->isVisible());
             EXPECT_FALSE(t.table()->isVisible());
             click(views[0]);
             EXPECT_TRUE(t.table()->isVisible());
         }},
        {"SearchThisFolder",
         [](UserTasks &t) {
             t.open();
             click(t.window->searchField());
             // Small letters on purpose: note must find Notes.txt, so the search has to ignore
             // case.
             t.typeText(t.window->searchField(), "note");
             ASSERT_TRUE(t.waitFor([&] { return t.shownNames() == QStringList{"Notes.txt"}; }));
         }},
        {"OpenPhotosAndVideosAndFilterByKindAndSource",
         [](UserTasks &t) {
             // An iPhone keeps all in its camera roll and tells a screenshot by its type.
             const bool iphone = t.phone() == Phone::iphone;
             const QString camera =
                 iphone ? QStringLiteral("DCIM/100APPLE/") : QStringLiteral("DCIM/Camera/");
             t.put(camera + QStringLiteral("IMG_0001.jpg"), "photo");
             t.put(camera + QStringLiteral("VID_0001.mp4"), "video");
             t.put((iphone ? camera : QStringLiteral("Pictures/Screenshots/")) +
                       QStringLiteral("Screenshot_0001.png"),
                   "screen");
             t.open();
             t.clickSidebarRow(QStringLiteral("Photos & Videos"));
             const QStringList all{"IMG_0001.jpg", "Screenshot_0001.png", "VID_0001.mp4"};
             // The names can be complete before the scan has ended, so both are awaited. The
             // filters below then work on a list that no longer grows.
             ASSERT_TRUE(t.waitFor([&] { return t.mediaNames() == all && !t.model->isScanningMedia(); }))
                 << t.mediaNames().join(", ").toStdString();

             click(t.toolButton(t.commands(), QStringLiteral("Videos")));
             ASSERT_TRUE(t.waitFor([&] { return t.mediaNames() == QStringList{"VID_0001.mp4"}; }));
             click(t.toolButton(t.commands(), QStringLiteral("All")));
             ASSERT_TRUE(t.waitFor([&] { return t.mediaNames() == all; }));

             // The source picker, opened and chosen from with the mouse.
             QComboBox *source = t.commands()->sourcePicker();
             click(source);
             ASSERT_TRUE(t.waitFor([&] { return source->view()->isVisible(); }));
             // The entry is found by the value it stands for, so the task depends neither on its
             // wording nor on its place in the list. A missing entry gives -1, which the next line
             // catches.
             const int screenshots = source->findData(int(device::MediaSource::screenshots));
             ASSERT_GE(screenshots, 0);
             QAbstractItemView *list = source->view();
             click(list->viewport(), list->visualRect(list->model()->index(screenshots, 0)).center());
             ASSERT_TRUE(t.waitFor([&] { return t.mediaNames() == QStringList{"Screenshot_0001.png"}; }))
                 << t.mediaNames().join(", ").toStdString();
         },
         {Phone::demo, Phone::android, Phone::iphone}},
        {"SelectPhotosAcrossMonthsWithTheMouse",
         [](UserTasks &t) {
             const QString camera = t.phone() == Phone::iphone ? QStringLiteral("DCIM/100APPLE/")
                                                               : QStringLiteral("DCIM/Camera/");
             const struct
             {
                 QString name;
                 QDate day;
             } photos[] = {{"IMG_0001.jpg", {2024, 7, 14}},
                           {"IMG_0002.jpg", {2024, 5, 2}},
                           {"IMG_0003.jpg", {2024, 3, 9}}};
             for (const auto &photo : photos) {
                 t.put(camera + photo.name, "photo");
                 QFile file(t.phonePath(camera + photo.name));
                 // Opening for writing alone would empty the file, and its five bytes are counted
                 // in the selection's size below.
                 ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                 // The modification time decides the month. Noon UTC on these days stays within
                 // the same month in any time zone, so the number of sections does not depend on
                 // the machine.
                 ASSERT_TRUE(file.setFileTime(QDateTime(photo.day, QTime(12, 0), Qt::UTC),
                                              QFileDevice::FileModificationTime));
             }
             t.open();
             t.clickSidebarRow(QStringLiteral("Photos & Videos"));
             const QStringList all{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"};
             ASSERT_TRUE(t.waitFor([&] { return t.mediaNames() == all && !t.model->isScanningMedia(); }))
                 << t.mediaNames().join(", ").toStdString();
             // Three months with one photo each, the newest first: {0, 0} is July, {1, 0} May and
             // {2, 0} March.
             ASSERT_EQ(t.model->mediaSections().size(), 3);

             // The newest photo, then with Shift the oldest: every month between is taken.
             ui::MediaGridView *grid = t.browser()->mediaGrid()->grid();
             const ui::ElidedLabel *status = t.window->findChild<ui::StatusBar *>()->statusLabel();
             click(grid->viewport(), grid->tileViewportRect({0, 0}).center());
             click(grid->viewport(), grid->tileViewportRect({2, 0}).center(), Qt::LeftButton,
                   Qt::ShiftModifier);
             // Each file holds the word photo, five bytes, so three make 15. The click with Ctrl
             // below takes only the May photo out again, which leaves 10 and shows that Shift had
             // really selected the month in between.
             EXPECT_EQ(status->text(), "3 photos, 0 videos  ·  3 selected (15 bytes)");
             click(grid->viewport(), grid->tileViewportRect({1, 0}).center(), Qt::LeftButton,
                   Qt::ControlModifier);
             EXPECT_EQ(status->text(), "3 photos, 0 videos  ·  2 selected (10 bytes)");
         },
         {Phone::demo, Phone::android, Phone::iphone}},
        {"SelectOneSeveralAndAll",
         [](UserTasks &t) {
             t.open();
             t.clickRow("a.txt");
             EXPECT_EQ(t.highlighted(), QStringList{"a.txt"});
             t.clickRow("b.txt", Qt::ControlModifier);
             EXPECT_EQ(t.highlighted(), (QStringList{"a.txt", "b.txt"}));
             t.type(t.table(), Qt::Key_A, Qt::ControlModifier);
             EXPECT_EQ(t.highlighted(), (QStringList{"Notes.txt", "Trip", "a.txt", "b.txt"}));
         }},
        {"DeleteOneWithTheButtonConfirmedWithTheMouse",
         [](UserTasks &t) {
             t.open();
             t.clickRow("a.txt");
             click(t.commands()->deleteButton());
             t.confirmWithMouse(t.deleteAlert("Delete “a.txt”?"));
             ASSERT_TRUE(t.waitFor([&] { return !t.onPhone("a.txt"); })) << "the file is still on the phone";
             // The file leaves the phone's disk first and the list follows, so the two are awaited
             // one after the other.
             ASSERT_TRUE(t.waitFor([&] { return !t.shownNames().contains("a.txt"); }));
             EXPECT_TRUE(t.onPhone("b.txt"));
         }},
        {"DeleteSeveralWithTheDeleteKeyConfirmedWithTheKeyboard",
         [](UserTasks &t) {
             t.open();
             t.clickRow("a.txt");
             t.clickRow("b.txt", Qt::ControlModifier);
             t.type(t.table(), Qt::Key_Delete);
             t.confirmWithKeys(t.deleteAlert("Delete 2 items?"));
             ASSERT_TRUE(t.waitFor([&] { return !t.onPhone("a.txt") && !t.onPhone("b.txt"); }));
             EXPECT_TRUE(t.onPhone("Notes.txt"));
         }},
        {"DeleteFromTheMenuOfAnUnselectedRowDeletesThatRow",
         [](UserTasks &t) {
             t.open();
             // Selects another file first: a menu that acted on the old selection instead of its
             // own row would delete a.txt, and the last check would notice.
             t.clickRow("a.txt");
             QMenu *menu = t.rightClickRow("b.txt");
             EXPECT_EQ(t.highlighted(), QStringList{"b.txt"}) << "the highlight shows what the menu acts on";
             choose(menu, "Delete…");
             t.confirmWithMouse(t.deleteAlert("Delete “b.txt”?"));
             ASSERT_TRUE(t.waitFor([&] { return !t.onPhone("b.txt"); }));
             EXPECT_TRUE(t.onPhone("a.txt"));
         }},
        {"DeleteFromTheMenuInsideASelectionKeepsIt",
         [](UserTasks &t) {
             t.open();
             t.clickRow("a.txt");
             t.clickRow("b.txt", Qt::ControlModifier);
             // The row is part of the selection, so the right click must not narrow it; a
             // selection of one would turn the question below into one about a.txt alone.
             QMenu *menu = t.rightClickRow("a.txt");
             EXPECT_EQ(t.highlighted(), (QStringList{"a.txt", "b.txt"}));
             choose(menu, "Delete…");
             t.confirmWithKeys(t.deleteAlert("Delete 2 items?"));
             ASSERT_TRUE(t.waitFor([&] { return !t.onPhone("a.txt") && !t.onPhone("b.txt"); }));
         }},
        {"CancellingTheDeleteKeepsTheFile",
         [](UserTasks &t) {
             t.open();
             t.clickRow("a.txt");
             t.type(t.table(), Qt::Key_Delete);
             QMessageBox *alert = t.deleteAlert("Delete “a.txt”?");
             // The alert can be visible before it has the keyboard, so the focus itself is
             // awaited. That it lands on Cancel is checked at the same time.
             ASSERT_TRUE(t.waitFor([&] { return QApplication::focusWidget() == t.button(alert, "Cancel"); }));
             t.type(t.button(alert, "Cancel"), Qt::Key_Return);
             ASSERT_TRUE(t.waitFor([&] { return !alert->isVisible(); }));
             // Lets pending events run, so that a deletion started in spite of Cancel has a chance
             // to show before the file is looked for.
             testing_support::drainEvents();
             EXPECT_TRUE(t.onPhone("a.txt"));
         }},
        {"NewFolder",
         [](UserTasks &t) {
             t.open();
             ui::NameDialog *dialog = t.window->newFolderDialog();
             QMessageBox *notice = t.window->noticeDialog();
             // A name the folder holds in another case: the alert closes and the notice says why.
             click(t.commands()->newFolderButton());
             ASSERT_TRUE(t.waitFor([&] { return QApplication::focusWidget() == dialog->field(); }));
             t.type(dialog->field(), Qt::Key_A, Qt::ControlModifier);
             // The phone holds Trip. The blanks must go and case must not count, or the name would
             // pass as new; the notice then quotes trip as typed, without the blanks.
             t.typeText(dialog->field(), " trip ");
             click(t.button(dialog, "Create"));
             EXPECT_FALSE(dialog->isVisible());
             ASSERT_TRUE(t.waitFor([&] { return notice->isVisible(); }));
             EXPECT_EQ(notice->text(), "There's already an item named “trip” here.");
             click(t.button(notice, "OK"));
             // Again, with blanks around a new name: made under the name alone.
             ASSERT_TRUE(t.waitFor([&] { return !notice->isVisible(); }));
             click(t.commands()->newFolderButton());
             ASSERT_TRUE(t.waitFor([&] { return QApplication::focusWidget() == dialog->field(); }));
             t.type(dialog->field(), Qt::Key_A, Qt::ControlModifier);
             t.typeText(dialog->field(), "  Holiday  ");
             t.type(dialog->field(), Qt::Key_Return);
             EXPECT_FALSE(dialog->isVisible());
             ASSERT_TRUE(t.waitFor([&] { return QFileInfo(t.phonePath("Holiday")).isDir(); }));
             ASSERT_TRUE(t.waitFor([&] { return t.shownNames().contains("Holiday"); }));
             // QDir ignores case when sorting, so Holiday stands between b.txt and Notes.txt.
             // Comparing the whole list also shows that the refused first try left nothing behind.
             EXPECT_EQ(t.phoneNames(), (QStringList{"a.txt", "b.txt", "Holiday", "Notes.txt", "Trip"}));
         }},
        {"RenameWithTheButton",
         [](UserTasks &t) {
             t.open();
             t.clickRow("Notes.txt");
             click(t.commands()->renameButton());
             ui::NameDialog *dialog = t.window->renameDialog();
             ASSERT_TRUE(t.waitFor([&] { return dialog->isVisible(); }));
             t.typeText(dialog->field(), "Memo"); // the base name is selected
             t.type(dialog->field(), Qt::Key_Return);
             // Typing replaced only the selected part, so the extension stays: Notes.txt becomes
             // Memo.txt. The old name must be gone too, or this would be a copy.
             ASSERT_TRUE(t.waitFor([&] { return t.onPhone("Memo.txt") && !t.onPhone("Notes.txt"); }));
             EXPECT_EQ(t.phoneBytes("Memo.txt"), "notes from the phone");
         }},
        {"RenameFromTheMenu",
         [](UserTasks &t) {
             t.open();
             choose(t.rightClickRow("Notes.txt"), "Rename…");
             ui::NameDialog *dialog = t.window->renameDialog();
             ASSERT_TRUE(t.waitFor([&] { return dialog->isVisible(); }));
             t.typeText(dialog->field(), "Memo");
             t.type(dialog->field(), Qt::Key_Return);
             ASSERT_TRUE(t.waitFor([&] { return t.onPhone("Memo.txt") && !t.onPhone("Notes.txt"); }));
         }},
        {"RenameWithF2",
         [](UserTasks &t) {
             t.open();
             t.clickRow("Notes.txt");
             t.type(t.table(), Qt::Key_F2);
             ui::NameDialog *dialog = t.window->renameDialog();
             // Two seconds instead of twenty: opening the dialog needs no answer from the phone,
             // and a key that does nothing is reported soon.
             ASSERT_TRUE(t.waitFor([&] { return dialog->isVisible(); }, 2000));
             t.typeText(dialog->field(), "Memo");
             t.type(dialog->field(), Qt::Key_Return);
             ASSERT_TRUE(t.waitFor([&] { return t.onPhone("Memo.txt") && !t.onPhone("Notes.txt"); }));
         }},
        {"RenameAPhotoToAnotherPhotosNameKeepsBoth",
         [](UserTasks &t) {
             // Photos & Videos compares no names: what a rename onto a taken one does is the
             // phone's, and no phone may replace the other photo.
             const bool iphone = t.phone() == Phone::iphone;
             const QString camera =
                 iphone ? QStringLiteral("DCIM/100APPLE/") : QStringLiteral("DCIM/Camera/");
             t.put(camera + QStringLiteral("IMG_0001.jpg"), "first");
             t.put(camera + QStringLiteral("IMG_0002.jpg"), "second");
             t.open();
             t.clickSidebarRow(QStringLiteral("Photos & Videos"));
             ASSERT_TRUE(t.waitFor([&] {
                 return t.mediaNames() == QStringList{"IMG_0001.jpg", "IMG_0002.jpg"} &&
                        !t.model->isScanningMedia();
             })) << t.mediaNames().join(", ").toStdString();
             ui::MediaGridView *grid = t.browser()->mediaGrid()->grid();
             const QList<device::RemoteItem> &month = t.model->mediaSections().first().items;
             // Both files were written moments apart, so which one comes first in the month is
             // read from the model and not assumed.
             const int second = month.first().name == "IMG_0002.jpg" ? 0 : 1;
             click(grid->viewport(), grid->tileViewportRect({0, second}).center(), Qt::RightButton);
             QMenu *menu = nullptr;
             ASSERT_TRUE(t.waitFor([&] { return (menu = grid->openMenu()) && menu->isVisible(); }));
             if (iphone) {
                 // The camera roll takes no renames: the entry is off.
                 QAction *rename = nullptr;
                 for (QAction *action : menu->actions())
                     if (action->text() == "Rename…")
                         rename = action;
                 ASSERT_TRUE(rename);
                 EXPECT_FALSE(rename->isEnabled());
                 menu->close();
             } else {
                 choose(menu, "Rename…");
                 ui::NameDialog *dialog = t.window->renameDialog();
                 ASSERT_TRUE(t.waitFor([&] { return QApplication::focusWidget() == dialog->field(); }));
                 // The whole name is typed here, extension included. With only the base name
                 // selected, as the dialog opens, the result would be IMG_0001.jpg.jpg and would
                 // collide with nothing.
                 t.type(dialog->field(), Qt::Key_A, Qt::ControlModifier);
                 t.typeText(dialog->field(), "IMG_0001.jpg");
                 click(dialog->confirmButton());
                 EXPECT_FALSE(dialog->isVisible());
                 // The phone refuses, and the window says so.
                 QMessageBox *notice = t.window->noticeDialog();
                 ASSERT_TRUE(t.waitFor([&] { return notice->isVisible(); }));
                 // The demo phone's file system and libmtp each say it in their own words.
                 if (t.phone() == Phone::demo)
                     EXPECT_EQ(notice->text(), "Couldn't rename “IMG_0002.jpg”: File exists.");
                 else
                     EXPECT_TRUE(notice->text().contains("could not set object filename"))
                         << notice->text().toStdString();
                 click(t.button(notice, "OK"));
             }
             // The contents tell a refused rename from a replacement: had the second photo taken
             // the first one's name, IMG_0001.jpg would now read second. Each phone must pass,
             // also the iPhone, where no rename was tried.
             EXPECT_EQ(t.phoneBytes(camera + "IMG_0001.jpg"), "first");
             EXPECT_EQ(t.phoneBytes(camera + "IMG_0002.jpg"), "second");
             EXPECT_EQ(t.mediaNames(), (QStringList{"IMG_0001.jpg", "IMG_0002.jpg"}));
         },
         {Phone::demo, Phone::android, Phone::iphone}},
        {"CopyToTheComputerThroughTheDialog",
         [](UserTasks &t) {
             t.open();
             t.clickRow("Notes.txt");
             click(t.commands()->copyButton(), QPoint(8, t.commands()->copyButton()->height() / 2));
             t.typeIntoFileDialog(t.computer.path());
             ASSERT_TRUE(t.waitFor([&] { return QFileInfo::exists(t.computer.filePath("Notes.txt")); }));
             // Read as soon as the name exists, so this holds only if a copy gets its final name
             // once it is complete.
             EXPECT_EQ(t.contents(t.computer.filePath("Notes.txt")), "notes from the phone");
             t.closeSheet();
         }},
        {"CopySmallFilesAndReadEachNameAsItComes",
         [](UserTasks &t) {
             // Files the demo phone sends only once the test writes them (named pipes in its
             // folder); small ones go to its worker as one batch.
             const QStringList names{"a.txt", "b.txt", "c.txt", "d.txt"};
             QDir().mkpath(t.phonePath("Held"));
             for (const QString &name : names)
                 ASSERT_EQ(::mkfifo(QFile::encodeName(t.phonePath("Held/" + name)).constData(), 0600), 0);
             t.open();
             t.doubleClickRow("Held");
             ASSERT_TRUE(t.waitFor([&] { return t.shownNames() == names; }));
             t.clickRow("a.txt");
             t.clickRow("d.txt", Qt::ShiftModifier);
             t.copyToDownloads("b.txt");
             for (qsizetype i = 0; i < names.size(); ++i) {
                 const QByteArray pipe = QFile::encodeName(t.phonePath("Held/" + names[i]));
                 int writer = -1;
                 // A named pipe can't be opened for writing without blocking until some reader has
                 // it open. Success therefore means that the phone has begun to read this very
                 // file, and the copy now stands still until the byte is written.
                 ASSERT_TRUE(t.waitFor([&] {
                     writer = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                     return writer >= 0;
                 })) << "the phone never asked for "
                     << names[i].toStdString();
                 const QString line = QStringLiteral("%1 of 4: %2").arg(i + 1).arg(names[i]);
                 // Checked before anything is written: the copy is held at this file, so its line
                 // can't have come and gone unseen. For the first file it reads 1 of 4: a.txt.
                 EXPECT_TRUE(t.waitFor([&] { return t.sheetRuns() && t.sheetShows(line); }, 5000))
                     << "the sheet never said " << line.toStdString();
                 const QByteArray content = names[i].left(1).toLatin1();
                 // One byte, the first letter of the name. Closing the pipe right after it is what
                 // tells the reader that the file has ended; left open, the copy would wait for
                 // more.
                 EXPECT_EQ(::write(writer, content.constData(), size_t(content.size())), content.size());
                 ::close(writer);
             }
             t.closeSheet();
             for (const QString &name : names)
                 EXPECT_EQ(t.contents(t.downloads() + "/" + name), name.left(1).toLatin1());
         },
         {Phone::demo}},
        {"AddAFileFromTheComputerByTypingItsPathInAnotherFolder",
         [](UserTasks &t) {
             t.write(t.computer.filePath("elsewhere/report.txt"), "the right file");
             t.open();
             click(t.commands()->addButton());
             t.typeIntoFileDialog(t.computer.filePath("elsewhere/report.txt"));
             // The name appears on the phone as the copy begins: wait for its whole content.
             EXPECT_TRUE(t.waitFor([&] { return t.phoneBytes("report.txt") == "the right file"; }, 5000))
                 << t.phoneBytes("report.txt").toStdString();
         }},
        {"AddAFolderFromTheComputerByTypingItsPath",
         [](UserTasks &t) {
             t.write(t.computer.filePath("Album/one.txt"), "one");
             t.open();
             click(t.commands()->addButton());
             t.typeIntoFileDialog(t.computer.filePath("Album"));
             // Waits for the file inside and not for the folder, which has to exist before
             // anything can be put into it.
             EXPECT_TRUE(t.waitFor([&] { return t.phoneBytes("Album/one.txt") == "one"; }, 5000))
                 << t.phoneBytes("Album/one.txt").toStdString();
         }},
        {"DropFilesFromOutside",
         [](UserTasks &t) {
             const QString dropped = t.computer.filePath("dropped.txt");
             t.write(dropped, "dropped");
             t.open();
             // No test input reaches a window as a drag from another program: the drop events
             // go to the area that takes drops.
             QWidget *area = t.table()->parentWidget();
             // The events carry only a pointer to this data, so it has to outlive both of them.
             // sendEvent() returns after the handling, which makes a local variable enough.
             QMimeData data;
             data.setUrls({QUrl::fromLocalFile(dropped)});
             const QPoint at = area->rect().center();
             // Comes before the drop as in a real drag: Qt gives a drop to the widget that has
             // accepted the drag.
             QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
             QApplication::sendEvent(area, &enter);
             QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, {});
             QApplication::sendEvent(area, &drop);
             ASSERT_TRUE(t.waitFor([&] { return t.phoneBytes("dropped.txt") == "dropped"; }));
             t.closeSheet();
         }},
        {"ConflictOpensOnSkipAndSpaceSkips",
         [](UserTasks &t) {
             t.write(t.downloads() + "/Notes.txt", "the user's own notes");
             t.open();
             t.copyToDownloads("Notes.txt");
             ASSERT_TRUE(t.waitFor([&] { return t.sheetAsks(); }));
             // type() first checks that the question opens with the focus on Skip, so a careless
             // key press leaves the user's file as it is.
             t.type(t.sheet()->optionButton(transfer::ConflictPolicy::skip), Qt::Key_Space);
             t.closeSheet();
             EXPECT_EQ(t.contents(t.downloads() + "/Notes.txt"), "the user's own notes");
             // Nothing was copied: the closing sentence says so, with nothing to show.
             EXPECT_EQ(t.banner(), "Copied 0 items to “Downloads”");
             EXPECT_FALSE(t.revealShown());
         }},
        {"ConflictTabReachesReplaceAndSpaceReplaces",
         [](UserTasks &t) {
             t.write(t.downloads() + "/Notes.txt", "old");
             t.open();
             t.copyToDownloads("Notes.txt");
             ASSERT_TRUE(t.waitFor([&] { return t.sheetAsks(); }));
             // Shift+Tab reaches a widget as the key Backtab with Shift held. One step back from
             // Skip is Replace; the steps forward are Keep Both and then Cancel.
             t.type(t.sheet()->optionButton(transfer::ConflictPolicy::skip), Qt::Key_Backtab,
                    Qt::ShiftModifier);
             t.type(t.sheet()->optionButton(transfer::ConflictPolicy::replace), Qt::Key_Space);
             t.closeSheet();
             EXPECT_EQ(t.contents(t.downloads() + "/Notes.txt"), "notes from the phone");
         }},
        {"ConflictTabReachesKeepBothAndCancel",
         [](UserTasks &t) {
             t.write(t.downloads() + "/Notes.txt", "old");
             t.open();
             t.copyToDownloads("Notes.txt");
             ASSERT_TRUE(t.waitFor([&] { return t.sheetAsks(); }));
             t.type(t.sheet()->optionButton(transfer::ConflictPolicy::skip), Qt::Key_Tab);
             t.type(t.sheet()->optionButton(transfer::ConflictPolicy::keepBoth), Qt::Key_Tab);
             EXPECT_EQ(QApplication::focusWidget(), t.button(t.sheet(), "Cancel"));
             t.type(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
             t.type(t.sheet()->optionButton(transfer::ConflictPolicy::keepBoth), Qt::Key_Space);
             t.closeSheet();
             EXPECT_EQ(t.contents(t.downloads() + "/Notes.txt"), "old");
             // The old file and the new one beside it. The name given to the second is left open
             // here.
             EXPECT_EQ(QDir(t.downloads()).entryList(QDir::Files).size(), 2);
         }},
        {"ConflictAnsweredWithTheMouse",
         [](UserTasks &t) {
             t.write(t.downloads() + "/Notes.txt", "old");
             t.open();
             t.copyToDownloads("Notes.txt");
             ASSERT_TRUE(t.waitFor([&] { return t.sheetAsks(); }));
             click(t.sheet()->optionButton(transfer::ConflictPolicy::replace));
             t.closeSheet();
             EXPECT_EQ(t.contents(t.downloads() + "/Notes.txt"), "notes from the phone");
         }},
        {"CancelARunningCopy",
         [](UserTasks &t) {
             t.putLarge(t.phonePath("big.bin"), 400'000'000);
             t.open();
             t.copyToDownloads("big.bin");
             ASSERT_TRUE(t.waitFor([&] { return t.sheetRuns(); }));
             click(t.button(t.sheet(), "Cancel"));
             // The folder may be judged only after the job has ended; until then the partial file
             // can still be there.
             t.closeSheet();
             EXPECT_EQ(t.banner(), std::nullopt) << "a stop leaves no banner";
             EXPECT_TRUE(QDir(t.downloads())
                             .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                             .isEmpty())
                 << "no partial file is left";
             // The source must keep its full length: a cancelled copy may clean up its own partial
             // file but not touch what it read from.
             EXPECT_EQ(QFileInfo(t.phonePath("big.bin")).size(), 400'000'000);
         }},
        {"TryAgainWithReturn",
         [](UserTasks &t) {
             t.open(true);
             ui::ConnectView *screen = t.window->connectView();
             ASSERT_TRUE(t.waitFor([&] { return screen->tryAgainButton()->isVisible(); }));
             // Comes before the button is pressed, so that the new attempt finds the phone free.
             t.release();
             // type() also checks that the screen has put the focus on the button, without which
             // Return would do nothing for the user.
             t.type(screen->tryAgainButton(), Qt::Key_Return);
             t.showFiles();
             ASSERT_TRUE(
                 t.waitFor([&] { return t.table()->isVisible() && t.shownNames().contains("Notes.txt"); }));
         },
         {Phone::android, Phone::iphone}},
        {"TryAgainWithTheMouse",
         [](UserTasks &t) {
             t.open(true);
             ui::ConnectView *screen = t.window->connectView();
             ASSERT_TRUE(t.waitFor([&] { return screen->tryAgainButton()->isVisible(); }));
             t.release();
             click(screen->tryAgainButton());
             t.showFiles();
             ASSERT_TRUE(
                 t.waitFor([&] { return t.table()->isVisible() && t.shownNames().contains("Notes.txt"); }));
         },
         {Phone::android, Phone::iphone}},
        {"OpenAStorageFromItsCard",
         [](UserTasks &t) {
             // Stays on the storage cards. The Android phone gets its second storage here, the
             // iPhone is reached through its own row in the sidebar.
             t.open(false, true);
             click(t.storageCard());
             ASSERT_TRUE(
                 t.waitFor([&] { return t.table()->isVisible() && t.shownNames().contains("Notes.txt"); }));
             // Handles what the click has left in the queue, so that a late change of view would
             // still be caught by the next check.
             testing_support::drainEvents();
             EXPECT_TRUE(t.table()->isVisible()) << "the window moved on from the storage the user opened";
         },
         {Phone::android, Phone::iphone}},
        {"DoubleClickingAStorageCardOpensOnlyTheStorage",
         [](UserTasks &t) {
             // Folder 00 to Folder 29 fill the view, so that a row or tile is likely to lie where
             // the card was. They are folders because opening one by mistake changes the
             // location's path.
             for (int i = 0; i < 30; ++i)
                 t.put(QStringLiteral("Folder %1/x.txt").arg(i, 2, 10, QLatin1Char('0')), "x");
             t.open(false, true);
             // In the table, then among the icons: the first click opens the storage; the
             // second lands on the row or tile shown there now and does nothing to it.
             for (const bool icons : {false, true}) {
                 SCOPED_TRACE(icons ? "icons" : "table");
                 QPushButton *card = t.storageCard();
                 ASSERT_TRUE(card);
                 QWidget *files = icons ? static_cast<QWidget *>(t.browser()->iconGrid()) : t.table();
                 // Waits for the listing as well as the view: over a table still empty the second
                 // click would hit nothing, and the task would prove nothing.
                 t.doubleClickAcross(card, card->rect().center(),
                                     [&] { return files->isVisible() && !t.model->isLoading(); });
                 testing_support::drainEvents();
                 EXPECT_TRUE(files->isVisible()) << "a row under the pointer was opened too";
                 // An empty path is the top of the storage. Had the second click opened one of the
                 // folders, its name would stand here.
                 EXPECT_TRUE(t.model->location().path.isEmpty()) << "a row under the pointer was opened too";
                 EXPECT_TRUE(t.model->selection().isEmpty()) << "the second click selected what it landed on";
                 EXPECT_FALSE(t.commands()->renameButton()->isEnabled());
                 EXPECT_FALSE(t.commands()->deleteButton()->isEnabled());
                 if (!icons) {
                     EXPECT_TRUE(t.highlighted().isEmpty()) << t.highlighted().join(", ").toStdString();
                 }
                 // Among the icons next time, from the cards again.
                 click(t.commands()->viewPicker()->buttons().value(1));
                 ASSERT_TRUE(t.browser()->iconGrid()->isVisible());
                 // Changing the view adds no step to the history, so a single Back leads from the
                 // files to the cards, and the second round starts where the first did.
                 click(t.toolbarButton(t.window->backAction()));
                 ASSERT_TRUE(t.waitFor([&] { return t.browser()->storagesView()->isVisible(); }));
             }
         },
         {Phone::android, Phone::iphone}},
        {"QuitWithCtrlQWhileACopyRuns",
         [](UserTasks &t) {
             t.putLarge(t.phonePath("big.bin"), 400'000'000);
             t.open();
             t.copyToDownloads("big.bin");
             ASSERT_TRUE(t.waitFor([&] { return t.sheetRuns(); }));
             // The sheet takes the keyboard while the copy runs, so the shortcut has to work from
             // inside it and not only from the main window.
             ASSERT_TRUE(t.waitFor([&] {
                 return QApplication::focusWidget() && QApplication::focusWidget()->window() == t.sheet();
             }));
             t.type(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
             ASSERT_TRUE(t.waitFor([&] { return t.quitDone(); })) << "Ctrl+Q did not quit";
             EXPECT_FALSE(t.window->isVisible());
             // Read only after the quit is done, since cancelling the copy and removing its
             // partial file are part of that path. Hidden entries are included in case the partial
             // file's name starts with a dot.
             EXPECT_TRUE(QDir(t.downloads())
                             .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                             .isEmpty())
                 << "the cancelled copy left its partial file";
         }},
        {"CloseTheWindowWhileAnUploadRuns",
         [](UserTasks &t) {
             t.putLarge(t.computer.filePath("big.bin"), 400'000'000);
             t.open();
             QWidget *area = t.table()->parentWidget();
             QMimeData data;
             data.setUrls({QUrl::fromLocalFile(t.computer.filePath("big.bin"))});
             QDragEnterEvent enter(area->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, {});
             QApplication::sendEvent(area, &enter);
             QDropEvent drop(area->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, {});
             QApplication::sendEvent(area, &drop);
             ASSERT_TRUE(t.waitFor([&] { return t.sheetRuns(); }));
             // The window system's close of the window (the title bar's button).
             t.window->windowHandle()->close();
             ASSERT_TRUE(t.waitFor([&] { return t.quitDone(); })) << "closing the window did not quit";
             EXPECT_FALSE(t.window->isVisible());
             // phoneNames() comes in an order that ignores case; this sort puts capitals first,
             // which is the order of the list below. The list is compared whole, so any leftover
             // fails, hidden ones too.
             QStringList names = t.phoneNames();
             names.sort();
             EXPECT_EQ(names, (QStringList{"Notes.txt", "Trip", "a.txt", "b.txt"}))
                 << "the cancelled upload left its partial file on the phone";
         }},
    };
    return table;
}

TEST_P(UserTasks, Task)
{
    const auto &[phone, index] = GetParam();
    const Task &task = tasks()[index];
    // The instantiation pairs each phone with each row and can't leave a pair out, so rows that do
    // not exist on a phone end here. SetUp() has run by then, but no window has been opened.
    if (std::find(task.phones.begin(), task.phones.end(), phone) == task.phones.end())
        GTEST_SKIP() << "not a task on this phone";
    task.perform(*this);
}

// Joins the phone's prefix and the row's name: the first row on the Android phone becomes
// Android_OpenAFolderAndGoBackForwardAndUp. The prefix keeps names unique, as a row's name alone
// comes up once for each phone.
std::string taskName(const ::testing::TestParamInfo<std::tuple<Phone, size_t>> &info)
{
    const auto &[phone, index] = info.param;
    static const char *const prefixes[] = {"Demo_", "Android_", "IPhone_"};
    return prefixes[int(phone)] + std::string(tasks()[index].name);
}

// With the first argument empty nothing is put before the suite's name, so a filter such as
// UserTasks.Task/IPhone_* picks one phone. The end of the range is not included, so the indices
// run from 0 to the last row and a new row is picked up by itself.
INSTANTIATE_TEST_SUITE_P(, UserTasks,
                         ::testing::Combine(::testing::Values(Phone::demo, Phone::android, Phone::iphone),
                                            ::testing::Range<size_t>(0, tasks().size())),
                         taskName);

} // namespace
