/*
 * Checks what the window's parts say and how they are laid out, with no phone attached. Some tests
 * hand a model, a job or a storage to a static text function and compare the string it returns.
 * Others show a real widget, wait until it is exposed, then send keys to it or measure its labels.
 * Where a model is used, it is local to the test and declared before the widgets that refer to it,
 * so it outlives them. The snapshot tests also put a value into the application's settings and
 * take it out again before they check the result.
 */
#include "MovedJob.h"
#include "device/AppSettings.h"
#include "model/AppModel.h"
#include "transfer/TransferJob.h"
#include "ui/CapacityBar.h"
#include "ui/ConnectView.h"
#include "ui/FileDialogPanels.h"
#include "ui/MainWindow.h"
#include "ui/SidebarView.h"
#include "ui/Snapshots.h"
#include "ui/TransferSheet.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using model::AppModel;
using model::Phase;

using TransferJob = testing_support::MovedJob;

// Runs a table of phases through title() and message(), then checks progressText() separately. The
// two busy rows show that the apps are named when the phase lists them and replaced by common
// examples when the list is empty. The locked rows pair an Apple and an Android device, which get
// different steps to follow.
TEST(ConnectScreen, TextsFollowThePhase)
{
    AppModel model;
    struct Case
    {
        Phase phase;
        device::DeviceKind kind;
        QString title, message;
    };
    const Case cases[] = {
        {Phase::busy("Pixel 8", {"Files", "gMTP"}), device::DeviceKind::android,
         "Another app is using Pixel 8", "Quit Files, gMTP, then unplug the phone and plug it back in."},
        {Phase::busy("Pixel 8", {}), device::DeviceKind::android, "Another app is using Pixel 8",
         "Quit apps like Files, gMTP, Android File Transfer or Shotwell, then unplug the phone and plug it "
         "back in."},
        {Phase::failed("Galaxy", "The phone didn't answer."), device::DeviceKind::android,
         "Couldn't open Galaxy", "The phone didn't answer.\nUnplug it, plug it back in, and unlock it."},
        {Phase::locked("iPad"), device::DeviceKind::apple, "Unlock iPad",
         "Unlock it to see its files. If it asks “Trust This Computer?”, tap Trust and enter your passcode."},
        {Phase::chargingOnly("Samsung"), device::DeviceKind::android, "Your Samsung phone is only charging",
         "It's plugged in, but files can't be read yet. On the phone, switch the USB mode to File transfer."},
        {Phase::locked("Pixel 8"), device::DeviceKind::android, "Unlock Pixel 8",
         "Your phone is connected. Unlock it to see its files. If it asks to allow access to phone data, tap "
         "Allow."},
        // The second line follows every message, one that says to plug the phone back in too.
        {Phase::failed("iPhone", "“Don't Trust” was chosen on the iPhone. To allow this computer, unplug it, "
                                 "plug it back in, and tap Trust."),
         device::DeviceKind::apple, "Couldn't open iPhone",
         "“Don't Trust” was chosen on the iPhone. To allow this computer, unplug it, plug it back in, and "
         "tap Trust.\nUnplug it, plug it back in, and unlock it."},
    };
    for (const Case &c : cases) {
        // Both texts are worked out from the model when asked for, so the kind and the phase must
        // be in place before either is read. One model serves every row, each row overwriting the
        // values of the last.
        model.setDeviceKind(c.kind);
        model.setPhase(c.phase);
        EXPECT_EQ(ui::ConnectView::title(model), c.title);
        EXPECT_EQ(ui::ConnectView::message(model), c.message);
    }

    model.setPhase(Phase::connecting());
    // No percentage and 0 read the same: the line turns to a number only when there is progress to
    // tell, as with 42.
    const std::pair<std::optional<int>, QString> reading[] = {
        {std::nullopt, "Connecting…"},
        {0, "Connecting…"},
        {42, "Reading the photo library… 42%"},
    };
    for (const auto &[percent, text] : reading) {
        model.setConnectProgress(percent);
        EXPECT_EQ(ui::ConnectView::progressText(model), text);
    }
    // Whatever was found, the line says the same in every other phase.
    for (const Phase &phase :
         {Phase::searching(), Phase::locked("Pixel 8"), Phase::locked("iPhone"),
          Phase::chargingOnly("Samsung"), Phase::busy("Pixel 8", {}), Phase::failed("iPhone", "No.")}) {
        // The 42 set last in the loop above was not cleared here, so this also shows that a
        // leftover percentage doesn't reach the line outside the connecting phase.
        model.setPhase(phase);
        EXPECT_EQ(ui::ConnectView::progressText(model), "Looking for your phone…")
            << ui::ConnectView::title(model).toStdString();
    }
}

// Return is tied to the visible "Try Again" button: it clicks it in the failed phase and does
// nothing once the phase has moved on and the button is hidden.
TEST(ConnectScreen, ReturnTriesAgainWhereTheButtonShows)
{
    AppModel model;
    model.setPhase(Phase::failed("Pixel", "No."));
    ui::ConnectView view(model);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(view.tryAgainButton()->isVisible());
    int clicks = 0;
    QObject::connect(view.tryAgainButton(), &QPushButton::clicked, [&] { ++clicks; });
    // The key goes to the view, not to the button, so the counted click shows that the view passes
    // Return on by itself.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
    // The button must be gone as soon as setPhase() returns, since no events are run before the
    // check. The count staying at 1 then shows that Return doesn't reach a hidden button.
    model.setPhase(Phase::searching());
    EXPECT_FALSE(view.tryAgainButton()->isVisible());
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
    // The attempt that "Try Again" started ends before the model goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.isSettled(); }, 20000));
}

// A wrapping label that gets less height than its text needs loses its last lines without any
// error, so the layout is measured at a fixed window size.
TEST(ConnectScreen, WrappedTextsShowEveryLine)
{
    AppModel model;
    model.setPhase(Phase::searching());
    ui::ConnectView view(model);
    view.resize(900, 720);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (QLabel *label : view.findChildren<QLabel *>()) {
        if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty())
            continue;
        // heightForWidth() gives the height the text takes when wrapped at the label's present
        // width; anything lower cuts a line off.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        // The height check alone would pass for a very narrow, very tall column of text, so a
        // least width is asked for too.
        EXPECT_GE(label->width(), 300) << label->text().toStdString();
    }
}

TEST(Sidebar, StatusAndCapacities)
{
    AppModel model;
    const std::pair<Phase, QString> status[] = {
        {Phase::searching(), "No phone connected"},
        {Phase::connecting(), "Connecting…"},
        {Phase::chargingOnly("Samsung"), "Charging only"},
        {Phase::busy("Pixel", {}), "In use by another app"},
        {Phase::locked("iPhone"), "Waiting for unlock"},
        {Phase::failed("iPhone", "No."), "Couldn't open"},
    };
    for (const auto &[phase, text] : status) {
        model.setPhase(phase);
        EXPECT_EQ(ui::SidebarView::phaseText(model), text);
    }

    // One storage is changed step by step, and each check relies on the values left by the lines
    // before it.
    device::StorageInfo storage;
    storage.capacity = 1000;
    storage.free = 2000; // free above capacity: an empty bar, never a negative one
    EXPECT_EQ(ui::CapacityBar::fraction(storage), 0.0);
    storage.free = 100; // exactly 90 % full
    EXPECT_FALSE(ui::CapacityBar::isAlarming(storage));
    // 950 of 1000 used is 95 %, which alarms, while the 90 % just above did not: the limit itself
    // still counts as fine.
    storage.free = 50;
    EXPECT_TRUE(ui::CapacityBar::isAlarming(storage));
    // A storage that reports no capacity must not lead to a division by zero; its bar is empty.
    storage.capacity = 0;
    EXPECT_EQ(ui::CapacityBar::fraction(storage), 0.0);
    storage.isRemovable = true;
    EXPECT_EQ(ui::SidebarView::storageSymbol(storage), "sdcard");
}

// The unit is chosen from the seconds before rounding: 59.5 stays in seconds and reads 60, and
// 3599 stays in minutes and reads 60 (59.98 rounded). Within a unit the value is rounded, so 90
// seconds, 1.5 minutes, reads 2 min. Hours keep one decimal, 5400 giving 1.5.
TEST(TransferSheet, TimeLeftTexts)
{
    const std::pair<double, QString> cases[] = {
        {4.9, "Almost done"},           {5, "About 5 seconds left"},    {59.5, "About 60 seconds left"},
        {60, "About 1 min left"},       {90, "About 2 min left"},       {3599, "About 60 min left"},
        {3600, "About 1.0 hours left"}, {5400, "About 1.5 hours left"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(ui::TransferSheet::remainingTimeText(seconds), text) << seconds;
}

TEST(TransferSheet, StatusSummaryAndProgress)
{
    TransferJob copy(TransferJob::Kind::toComputer, "Copying 10 items to “Downloads”");
    EXPECT_EQ(ui::TransferSheet::statusLine(copy), "Getting ready…");
    // A new job is still preparing, so its total is what has been found so far, written with a
    // thousands separator.
    copy.setTotalFiles(1234);
    EXPECT_EQ(ui::TransferSheet::statusLine(copy), "Getting ready… found 1,234 files");
    copy.setStage(TransferJob::Stage::working);
    copy.setTotalFiles(5);
    copy.setDoneFiles(5);
    copy.setCurrentName("IMG_1.JPG");
    EXPECT_EQ(ui::TransferSheet::statusLine(copy), "5 of 5: IMG_1.JPG"); // never file N + 1

    TransferJob stopped(TransferJob::Kind::toComputer, "Copying");
    stopped.setTotalFiles(10);
    stopped.setDoneFiles(2);
    // Two files done and eight failed make up the ten. The summary counts only the done ones; the
    // failures get a line of their own.
    for (int i = 0; i < 8; ++i)
        stopped.addFailure(QStringLiteral("f%1").arg(i), "The phone was disconnected.");
    stopped.setStage(TransferJob::Stage::cancelled);
    EXPECT_EQ(ui::TransferSheet::summary(stopped), "Stopped. Copied 2 of 10 files.");
    EXPECT_EQ(ui::TransferSheet::failureCount(stopped), "8 items couldn't be copied:");

    // The last member is the callback that takes the answer. It can stay empty here because only
    // the texts are read and nothing answers.
    transfer::ConflictQuestion one{1, "IMG_0001.JPG", "Downloads", {}};
    EXPECT_EQ(ui::TransferSheet::conflictHeadline(one), "“IMG_0001.JPG” already exists in “Downloads”");
    transfer::ConflictQuestion many{12, "IMG_0001.JPG", "Downloads", {}};
    EXPECT_EQ(ui::TransferSheet::conflictHeadline(many), "12 items already exist in “Downloads”");
    EXPECT_EQ(ui::TransferSheet::conflictDetail(many),
              "Including “IMG_0001.JPG”. What would you like to do with them?");
}

// Each row sets up a working job and gives the bar's fraction and the detail line expected after
// some seconds. In the 2 second row, 1,000,000 bytes make 500 KB/s, and the 3,000,000 left take 6
// seconds more. The same bytes after 1 second give no speed or time left yet. In the row of 737
// bytes after 60 seconds, about 12.3 bytes/s leave 1263 bytes for some 103 seconds, rounded to 2
// min.
TEST(TransferSheet, TheBarAndTheDetailLineFollowTheBytes)
{
    using Kind = TransferJob::Kind;
    const struct Case
    {
        Kind kind;
        qint64 totalFiles, doneFiles;
        quint64 totalBytes, doneBytes;
        // Empty until the device reports a percentage. From then on the second half of the bar is
        // filled by it: 40 gives 0.5 + 0.4 / 2 = 0.7, and the detail line is empty.
        std::optional<int> installPercent;
        double seconds; // since the job started
        // Counted in bytes the fraction stops at 1.0, as for 5000 of 4000. Counted in files it
        // does not: 7 of 5 gives 1.4.
        double fraction;
        const char *detail;
    } cases[] = {
        // Only empty files: by files, real division, not capped.
        {Kind::toComputer, 5, 5, 0, 0, {}, 1, 1.0, "Zero KB of Zero KB"},
        {Kind::toComputer, 5, 7, 0, 0, {}, 1, 1.4, "Zero KB of Zero KB"},
        {Kind::open, 4, 1, 0, 0, {}, 1, 0.25, "Zero KB of Zero KB"},
        // By bytes alone: the count of files moves neither the bar nor the time left.
        {Kind::toComputer, 1, 0, 4'000'000, 1'000'000, {}, 1, 0.25, "1 MB of 4 MB"},
        {Kind::toComputer,
         1,
         0,
         4'000'000,
         1'000'000,
         {},
         2,
         0.25,
         "1 MB of 4 MB  ·  500 KB/s  ·  About 6 seconds left"},
        {Kind::toPhone,
         2000,
         737,
         2000,
         737,
         {},
         60,
         0.3685,
         "737 bytes of 2 KB  ·  12 bytes/s  ·  About 2 min left"},
        {Kind::toPhone, 10, 9, 1000, 0, {}, 60, 0.0, "Zero KB of 1 KB"},
        {Kind::toComputer, 2, 1, 4000, 5000, {}, 2, 1.0, "5 KB of 4 KB  ·  3 KB/s  ·  Almost done"},
        // A delete counts items.
        {Kind::delete_, 3, 1, 9000, 0, {}, 60, 1.0 / 3, "1 of 3 deleted"},
        // An install: the copy fills the first half, the device's percentage the second.
        {Kind::install, 1, 0, 0, 0, {}, 1, 0.0, "Zero KB of Zero KB"},
        {Kind::install, 1, 0, 4'000'000, 1'000'000, {}, 1, 0.125, "1 MB of 4 MB"},
        {Kind::install, 1, 0, 4'000'000, 4'000'000, {}, 1, 0.5, "4 MB of 4 MB"},
        {Kind::install, 1, 0, 4'000'000, 4'000'000, 40, 9, 0.7, ""},
        {Kind::install, 1, 0, 4'000'000, 4'000'000, 100, 9, 1.0, ""},
    };
    for (const Case &c : cases) {
        TransferJob job(c.kind, "Copying");
        job.setStage(TransferJob::Stage::working);
        job.setTotalFiles(c.totalFiles);
        job.setDoneFiles(c.doneFiles);
        job.setTotalBytes(c.totalBytes);
        job.setDoneBytes(c.doneBytes);
        job.setInstallPercent(c.installPercent);
        // detailLine() takes the present moment as an argument, so a row can lie a minute after
        // the start without any waiting. It is reckoned from the job's own start, which differs
        // for each row.
        const auto now = job.startedAt() + std::chrono::duration_cast<runtime::Clock::Duration>(
                                               std::chrono::duration<double>(c.seconds));
        EXPECT_NEAR(ui::TransferSheet::progressFraction(job), c.fraction, 1e-9) << c.detail;
        EXPECT_EQ(ui::TransferSheet::detailLine(job, now), QString::fromUtf8(c.detail));
    }

    // While preparing the line is empty.
    TransferJob preparing(Kind::toComputer, "Copying");
    // A quarter of the bytes after 9 seconds would give a speed and a time left in a working job;
    // the stage alone keeps the line empty.
    preparing.setTotalBytes(4'000'000);
    preparing.setDoneBytes(1'000'000);
    EXPECT_EQ(ui::TransferSheet::detailLine(preparing, preparing.startedAt() + std::chrono::seconds(9)), "");
}

// A question about existing files can be answered only by a deliberate choice here: neither Return
// nor closing the sheet may settle it, and the button click must.
TEST(TransferSheet, KeysNeverReplaceAndTheUserCannotSendItAway)
{
    AppModel model;
    QWidget parent;
    // The sheet is a local with a parent, so it must be declared after that parent: it is then
    // destroyed first and takes itself off the parent's list of children, which the parent would
    // otherwise delete.
    ui::TransferSheet sheet(model.transfers(), &parent);
    auto job = std::make_shared<TransferJob>(TransferJob::Kind::toComputer, "Copying");
    // The outer optional tells whether the callback ran at all, the inner one what it was given,
    // so an answer without a policy would still be noticed.
    std::optional<std::optional<transfer::ConflictPolicy>> answered;
    job->setConflict(
        transfer::ConflictQuestion{1, "a.jpg", "Downloads", [&](auto policy) { answered = policy; }});
    sheet.setJob(job);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_FALSE(answered) << "Return must not answer the question";
    sheet.close();
    EXPECT_TRUE(sheet.isVisible()) << "closing is refused while the job asks";
    sheet.optionButton(transfer::ConflictPolicy::keepBoth)->click();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, transfer::ConflictPolicy::keepBoth);
}

TEST(TransferSheet, IsItsFullWidthAndShowsEveryLine)
{
    AppModel model;
    QWidget parent;
    ui::TransferSheet sheet(model.transfers(), &parent);
    auto job = std::make_shared<TransferJob>(TransferJob::Kind::toComputer, "Copying");
    job->setConflict(transfer::ConflictQuestion{1, "IMG_1005.jpg", "Downloads", [](auto) {}});
    sheet.setJob(job);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_EQ(sheet.width(), 480);
    for (QLabel *label : sheet.findChildren<QLabel *>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        // A wrapping label needs the height for its width; a single-line one needs its size hint,
        // and below also the hint's width, since it has no second line to go to.
        const int needed =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << label->text().toStdString();
        if (!label->wordWrap()) {
            EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
        }
    }
    job->setConflict(std::nullopt);
}

// Setting the model's pending items is enough to open the dialog, and cancelling it must empty
// them again, so that the window and the model agree that nothing waits to be deleted.
TEST(MainWindow, DeleteConfirmationDefaultsToCancel)
{
    AppModel model;
    ui::MainWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const device::RemoteItem a(1, 1, device::rootFolderID, "a.txt", 1, std::nullopt, false);
    const device::RemoteItem b(2, 1, device::rootFolderID, "b.txt", 1, std::nullopt, false);
    model.setPendingDelete({a});
    EXPECT_EQ(ui::MainWindow::deleteTitle(model), "Delete “a.txt”?");
    // One item is called by its name, several are only counted.
    model.setPendingDelete({a, b});
    EXPECT_EQ(ui::MainWindow::deleteTitle(model), "Delete 2 items?");
    QMessageBox *dialog = window.deleteDialog();
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->defaultButton(), dialog->button(QMessageBox::Cancel));
    // Return presses the default button, so this shows in use what the line above reads from the
    // property.
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_TRUE(model.pendingDelete().isEmpty());
    EXPECT_FALSE(dialog->isVisible());
}

// Text passes both ways between the field and the model, and the field keeps Ctrl+A for its own
// text instead of leaving it to the command that selects files.
TEST(MainWindow, SearchFieldKeepsItsKeys)
{
    AppModel model;
    ui::MainWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QLineEdit *search = window.searchField();
    search->setFocus();
    QTest::keyClicks(search, "holiday");
    EXPECT_EQ(model.searchText(), "holiday");
    model.setSearchText("beach"); // a model-side change shows without coming back
    EXPECT_EQ(search->text(), "beach");
    QTest::keyClick(search, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(search->selectedText(), "beach");
    EXPECT_TRUE(model.selection().isEmpty());
}

TEST(Snapshots, WritesTheWindowIntoANewFolder)
{
    QTemporaryDir root;
    // Neither "deep" nor "snaps" exists yet, so saving has to create the whole path.
    const QString folder = root.filePath("deep/snaps");
    device::AppSettings().setValue("SnapshotFolder", folder);
    AppModel model;
    ui::MainWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QString path = ui::saveWindowSnapshot();
    // Taken out before the first check that can leave the test, since the setting would otherwise
    // still name this temporary folder when later tests run.
    device::AppSettings().remove("SnapshotFolder");
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(path.startsWith(folder + "/Tovarindo-"));
    const QImage picture(path);
    // The picture is measured in pixels, the window in device-independent units, hence the ratio.
    EXPECT_EQ(picture.size(), window.size() * picture.devicePixelRatio());
}

TEST(Snapshots, AnOpenSheetIsPaintedAtItsPlace)
{
    QTemporaryDir root;
    device::AppSettings().setValue("SnapshotFolder", root.path());
    AppModel model;
    ui::MainWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // A window-modal dialog is a window of its own, which the window's grab() leaves out.
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.setAutoFillBackground(true);
    QPalette palette = sheet.palette();
    // A plain, unusual colour, so that one pixel is enough to tell the sheet from the window
    // behind it.
    palette.setColor(QPalette::Window, QColor(200, 10, 30));
    sheet.setPalette(palette);
    sheet.setFixedSize(120, 80);
    sheet.move(window.mapToGlobal(QPoint(300, 200)));
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));

    const QString path = ui::saveWindowSnapshot();
    device::AppSettings().remove("SnapshotFolder");
    ASSERT_FALSE(path.isEmpty());
    const QImage picture(path);
    // (60, 40) is the middle of the 120 by 80 sheet. Going through global positions gives its
    // place in the window wherever the sheet really ended up: at the requested (300, 200) that is
    // (360, 240), times the pixel ratio.
    const QPoint inside =
        (sheet.mapToGlobal(QPoint(60, 40)) - window.mapToGlobal(QPoint(0, 0))) * picture.devicePixelRatio();
    EXPECT_EQ(QColor(picture.pixel(inside)), QColor(200, 10, 30));
}

TEST(FileDialogPanels, AStartFolderThatIsGoneOpensAtItsNearestParent)
{
    QTemporaryDir root;
    QWidget window;
    window.show();
    ui::FileDialogPanels panels(&window);
    model::PanelRequest request;
    request.prompt = "Copy Here";
    request.message = "Choose where on your computer to copy 1 item.";
    // Neither "Downloads" nor "Trip" exists in the fresh folder, so the nearest parent that does
    // is the root itself.
    request.startFolder = root.filePath("Downloads/Trip");
    panels.open(request, [](QStringList) {});
    auto *dialog = window.findChild<QFileDialog *>();
    ASSERT_TRUE(dialog);
    // Canonical paths on both sides, because the temporary folder may be reached through a
    // symbolic link.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(root.path()).canonicalPath());
    dialog->reject();
}
