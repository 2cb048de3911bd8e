// The real window under a real X server (the xcb platform), where what the user sees is read back
// from the server: the application's own style, window and model, on the demo phone, driven by
// the window system's mouse and wheel events.
#include "ModelFixture.h"
#include "UserInput.h"
#include "device/DeviceWorker.h"
#include "ui/Application.h"
#include "ui/BrowserView.h"
#include "ui/CommandBar.h"
#include "ui/ElidedLabel.h"
#include "ui/FileTable.h"
#include "ui/FileTableModel.h"
#include "ui/MainWindow.h"
#include "ui/MediaGrid.h"
#include "ui/NameDialog.h"
#include "ui/TransferSheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolButton>
#include <qpa/qwindowsysteminterface.h>

namespace {

using testing_support::choose;
using testing_support::click;

class WindowOnX : public model_test::ModelTest
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "runs under an X server (QT_QPA_PLATFORM=xcb)";
        ModelTest::SetUp();
        runtime::Clock::setCurrent(nullptr);
    }

    void TearDown() override
    {
        app.reset();
        window.reset();
        ModelTest::TearDown();
        QDir(downloads()).removeRecursively();
        // A thumbnail the worker is still decoding ends before Qt's image plugins go at exit;
        // the ones queued behind it were cancelled with the grid.
        auto last = [] { return 0; };
        testing_support::blockOn(device::DeviceWorker::mtp().run(device::Priority::urgent, last));
    }

    // A photo of `month` of 2024 in the phone's camera folder.
    void putPhoto(int number, int month)
    {
        const QString path =
            phone.filePath(QStringLiteral("DCIM/Camera/IMG_%1.jpg").arg(number, 4, 10, QLatin1Char('0')));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("photo");
        file.flush(); // written before its time is set
        ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2024, month, 10), QTime(12, 0), Qt::UTC),
                                     QFileDevice::FileModificationTime));
    }

    // Opens the window on the demo phone as the application does.
    void open()
    {
        setDemoFolder(phone.path());
        makeModel();
        window = std::make_unique<ui::MainWindow>(*model);
        app = std::make_unique<ui::Application>(*model, *window);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ASSERT_TRUE(
            waitFor([this] { return model->phase() == model::Phase::connected() && !model->isLoading(); }));
    }

    void clickSidebarRow(const QString &text)
    {
        auto *list = window->sidebar()->findChild<QListWidget *>(QStringLiteral("sidebar"));
        ASSERT_TRUE(list);
        const QList<QListWidgetItem *> rows = list->findItems(text, Qt::MatchExactly);
        ASSERT_EQ(rows.size(), 1) << "no sidebar row " << text.toStdString();
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                          list->viewport()->mapTo(window.get(), list->visualItemRect(rows[0]).center()));
    }

    ui::MediaGridView *grid() const
    {
        return static_cast<ui::BrowserView *>(window->browserView())->mediaGrid()->grid();
    }

    // The month at the top of the grid.
    int topMonth() const
    {
        return grid()->layout().sectionAt(grid()->verticalScrollBar()->value()).value_or(-1);
    }

    // A run of pixel rows of the scroll bar, in its coordinates.
    struct Run
    {
        int top = 0;
        int bottom = -1;
        int centre() const { return (top + bottom) / 2; }
    };

    // The track of the grid's scroll bar, between its arrows.
    Run track() const
    {
        QScrollBar *bar = grid()->verticalScrollBar();
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.pageStep = bar->pageStep();
        option.sliderPosition = option.sliderValue = bar->value();
        option.subControls = QStyle::SC_All;
        const QRect groove =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar);
        return {groove.top(), groove.bottom()};
    }

    // What a user takes for the slider, as the X server shows it: along the middle of the track,
    // of the stretches of one colour (lines of a pixel or two are edges, not stretches), the one
    // that stands out most from the grid's background beside it.
    Run seenSlider() const
    {
        QScrollBar *bar = grid()->verticalScrollBar();
        window->repaint(); // drawn and sent to the server now
        const QPoint at = bar->mapTo(window.get(), QPoint(bar->width() / 2, 0));
        const QImage column =
            window->screen()->grabWindow(window->winId(), at.x(), at.y(), 1, bar->height()).toImage();
        const QColor background = grid()->viewport()->palette().color(QPalette::Base);
        auto contrast = [&](int y) {
            const QColor c = column.pixelColor(0, y);
            return std::max({std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                             std::abs(c.blue() - background.blue())});
        };
        const Run rows = track();
        Run seen;
        int seenContrast = -1;
        for (int top = rows.top; top <= rows.bottom;) {
            int bottom = top;
            while (bottom < rows.bottom && std::abs(contrast(bottom + 1) - contrast(top)) <= 3)
                ++bottom;
            if (bottom - top >= 3 && contrast(top) > seenContrast) {
                seen = {top, bottom};
                seenContrast = contrast(top);
            }
            top = bottom + 1;
        }
        return seen;
    }

    // Where the slider belongs for what the grid shows: its share of the track is the shown
    // share of the content, its place the scrolled share.
    Run sliderForContent() const
    {
        QScrollBar *bar = grid()->verticalScrollBar();
        const Run rows = track();
        const int length = rows.bottom - rows.top + 1;
        const int content = bar->maximum() + bar->pageStep();
        const int slider = length * bar->pageStep() / content;
        const int top = rows.top + (length - slider) * bar->value() / bar->maximum();
        return {top, top + slider - 1};
    }

    void expectSliderShowsContent(const char *where)
    {
        SCOPED_TRACE(where);
        const Run seen = seenSlider(), expected = sliderForContent();
        EXPECT_NEAR(seen.top, expected.top, 4) << "seen " << seen.top << "-" << seen.bottom << ", expected "
                                               << expected.top << "-" << expected.bottom;
        EXPECT_NEAR(seen.bottom, expected.bottom, 4)
            << "seen " << seen.top << "-" << seen.bottom << ", expected " << expected.top << "-"
            << expected.bottom;
    }

    // The wheel turned one notch towards the user (down the content) over the grid.
    void wheelDown()
    {
        QWidget *viewport = grid()->viewport();
        const QPoint local = viewport->mapTo(window.get(), viewport->rect().center());
        QWindowSystemInterface::handleWheelEvent(window->windowHandle(), local, window->mapToGlobal(local),
                                                 QPoint(), QPoint(0, -QWheelEvent::DefaultDeltasPerStep));
        testing_support::drainEvents();
    }

    // ---- The file table, the sheet and the alerts, as a user works them -------------------

    static QString downloads() { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); }
    static void write(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    ui::FileTable *table() const
    {
        return static_cast<ui::BrowserView *>(window->browserView())->fileTable();
    }
    ui::TransferSheet *sheet() const { return window->transferSheet(); }

    QPoint rowCentre(const QString &name) const
    {
        for (int row = 0; row < table()->tableModel()->rowCount(); ++row)
            if (table()->tableModel()->itemAt(row).name == name)
                return table()->visualRect(table()->tableModel()->index(row, 0)).center();
        ADD_FAILURE() << name.toStdString() << " is not shown";
        return {};
    }
    void clickRow(const QString &name, Qt::KeyboardModifiers modifiers = {})
    {
        click(table()->viewport(), rowCentre(name), Qt::LeftButton, modifiers);
    }
    // The selected rows (`name` among them) copied to Downloads from the menu of `name`'s row.
    void copyToDownloads(const QString &name)
    {
        click(table()->viewport(), rowCentre(name), Qt::RightButton);
        QMenu *menu = nullptr;
        waitFor([&] { return (menu = table()->openMenu()) && menu->isVisible(); });
        choose(choose(menu, QStringLiteral("Copy To")), QStringLiteral("Downloads"));
    }
    bool sheetAsks() const
    {
        return sheet()->isVisible() && sheet()->optionButton(transfer::ConflictPolicy::skip)->isVisible();
    }

    // What a dialog shows as the user sees it: its frame within the screen, its buttons inside
    // it, and each text whole within its label and the dialog; their texts, break chances taken
    // out.
    static QString expectShownWhole(QWidget *dialog)
    {
        EXPECT_TRUE(testing_support::waitUntilSized(dialog))
            << "the window system never gave the dialog its size";
        const QRect screen = dialog->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(dialog->frameGeometry()))
            << "frame " << dialog->frameGeometry().x() << "," << dialog->frameGeometry().y() << " "
            << dialog->frameGeometry().width() << "x" << dialog->frameGeometry().height()
            << " on a screen of " << screen.width() << "x" << screen.height();
        for (QAbstractButton *button : dialog->findChildren<QAbstractButton *>()) {
            if (!button->isVisible())
                continue;
            const QRect place(button->mapToGlobal(QPoint(0, 0)), button->size());
            EXPECT_TRUE(screen.contains(place)) << "off the screen: " << button->text().toStdString();
            EXPECT_TRUE(dialog->rect().contains(QRect(button->mapTo(dialog, QPoint(0, 0)), button->size())))
                << "outside the dialog: " << button->text().toStdString();
        }
        QStringList texts;
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            if (!label->isVisible() || label->text().isEmpty())
                continue;
            const QRect area = label->contentsRect();
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, area.width(), 100'000), label->wordWrap() ? int(Qt::TextWordWrap) : 0,
                label->text());
            const QString text = label->text().remove(QChar(0x200B));
            EXPECT_LE(needed.width(), area.width()) << "cut: " << text.toStdString();
            EXPECT_LE(needed.height(), area.height()) << "cut: " << text.toStdString();
            EXPECT_TRUE(dialog->rect().contains(QRect(label->mapTo(dialog, QPoint(0, 0)), label->size())))
                << "outside the dialog: " << text.toStdString();
            texts << text;
        }
        return texts.join(QLatin1Char('\n'));
    }

    QTemporaryDir phone;
    std::unique_ptr<ui::MainWindow> window;
    std::unique_ptr<ui::Application> app;
};

TEST_F(WindowOnX, TheMediaScrollBarShowsWhereTheGridIsAndMovesIt)
{
    const int months = 6;
    for (int i = 0; i < 12 * months; ++i)
        putPhoto(i, 12 - i % months);
    open();
    clickSidebarRow(QStringLiteral("Photos & Videos"));
    ASSERT_TRUE(waitFor([&] {
        return grid()->isVisible() && !model->isScanningMedia() && model->mediaSections().size() == months &&
               grid()->verticalScrollBar()->isVisible();
    })) << "months shown: "
        << model->mediaSections().size() << ", media view: " << model->location().isMedia;
    QScrollBar *bar = grid()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), bar->pageStep()) << "the months fit: nothing to scroll";

    // At the top, the newest month shown: the slider at the top of its track.
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(topMonth(), 0);
    expectSliderShowsContent("at the top");

    // The wheel down to the oldest month: the slider follows it down.
    for (int notch = 0; notch < 100 && bar->value() < bar->maximum(); ++notch) {
        const int before = bar->value();
        wheelDown();
        ASSERT_GT(bar->value(), before) << "the wheel did not scroll";
        if (notch == 0)
            expectSliderShowsContent("one notch down");
    }
    ASSERT_EQ(bar->value(), bar->maximum());
    // The oldest month's last photo is in view.
    EXPECT_TRUE(grid()->viewport()->rect().contains(grid()->tileViewportRect({months - 1, 11})));
    expectSliderShowsContent("at the end");

    // The slider the user sees dragged up to the top of its track: the newest month again.
    const Run seen = seenSlider();
    const QPoint from = bar->mapTo(window.get(), QPoint(bar->width() / 2, seen.centre()));
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(window->windowHandle(), from - QPoint(0, (seen.top - track().top + 10) * step / 4));
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {},
                        from - QPoint(0, seen.top - track().top + 10));
    testing_support::drainEvents();
    EXPECT_EQ(bar->value(), 0) << "dragged up, the slider did not bring the top back";
    EXPECT_EQ(topMonth(), 0);
    expectSliderShowsContent("dragged to the top");
}

TEST_F(WindowOnX, DialogsThatNameAnItemShowItsWholeNameWithinTheScreen)
{
    // Names of one word, as long as the file system takes: 244 letters, and 255 bytes of
    // two-byte letters. Each has a twin for the question about several items.
    const struct Name
    {
        const char *what;
        QString name, twin;
        qsizetype bytes;
    } names[] = {
        {"letters", QString(244, QLatin1Char('W')), QLatin1Char('V') + QString(243, QLatin1Char('W')), 244},
        {"two-byte letters", QString(127, QChar(0x0416)) + QLatin1Char('W'),
         QChar(0x0414) + QString(126, QChar(0x0416)) + QLatin1Char('W'), 255},
    };
    for (const Name &n : names) {
        ASSERT_EQ(n.name.toUtf8().size(), n.bytes);
        ASSERT_EQ(n.twin.toUtf8().size(), n.bytes);
        for (const QString &name : {n.name, n.twin}) {
            write(QDir(phone.path()).filePath(name), "on the phone");
            write(QDir(downloads()).filePath(name), "here already");
        }
    }
    open();

    enum class Dialog
    {
        questionAboutOne,
        questionAboutSeveral,
        rename,
        confirmDelete
    };
    for (const Name &n : names) {
        for (Dialog dialog : {Dialog::questionAboutOne, Dialog::questionAboutSeveral, Dialog::rename,
                              Dialog::confirmDelete}) {
            SCOPED_TRACE(std::string(n.what) + ", dialog " + std::to_string(int(dialog)));
            clickRow(n.name);
            switch (dialog) {
            case Dialog::questionAboutOne:
            case Dialog::questionAboutSeveral: {
                if (dialog == Dialog::questionAboutSeveral)
                    clickRow(n.twin, Qt::ControlModifier);
                copyToDownloads(n.name);
                ASSERT_TRUE(waitFor([this] { return sheetAsks(); })) << "no question";
                const QString shown = expectShownWhole(sheet());
                const transfer::ConflictQuestion &question = *sheet()->job()->conflict();
                EXPECT_EQ(question.count, dialog == Dialog::questionAboutOne ? 1 : 2);
                EXPECT_TRUE(question.example == n.name || question.example == n.twin);
                EXPECT_TRUE(shown.contains(question.example)) << shown.toStdString();
                click(sheet()->optionButton(transfer::ConflictPolicy::skip));
                EXPECT_TRUE(waitFor([this] { return !sheet()->isVisible(); })) << "Skip was not clicked";
                break;
            }
            case Dialog::rename: {
                click(static_cast<ui::BrowserView *>(window->browserView())->commandBar()->renameButton());
                ui::NameDialog *alert = window->renameDialog();
                ASSERT_TRUE(waitFor([alert] { return alert->isVisible(); })) << "no Rename alert";
                EXPECT_TRUE(expectShownWhole(alert).contains(n.name));
                EXPECT_EQ(alert->field()->text(), n.name);
                QPushButton *cancel = nullptr;
                for (QPushButton *button : alert->findChildren<QPushButton *>())
                    if (button != alert->confirmButton())
                        cancel = button;
                ASSERT_TRUE(cancel);
                click(cancel);
                EXPECT_TRUE(waitFor([alert] { return !alert->isVisible(); })) << "Cancel was not clicked";
                break;
            }
            case Dialog::confirmDelete: {
                click(static_cast<ui::BrowserView *>(window->browserView())->commandBar()->deleteButton());
                QMessageBox *alert = window->deleteDialog();
                ASSERT_TRUE(waitFor([alert] { return alert->isVisible(); })) << "no confirmation";
                EXPECT_TRUE(expectShownWhole(alert).contains(n.name));
                click(alert->button(QMessageBox::Cancel));
                EXPECT_TRUE(waitFor([alert] { return !alert->isVisible(); })) << "Cancel was not clicked";
                break;
            }
            }
        }
    }
    EXPECT_EQ(QDir(phone.path()).entryList(QDir::Files).size(), 4) << "every alert was cancelled";
}

TEST_F(WindowOnX, TheSheetTakesTheHeightOfTheViewItShows)
{
    // A file the phone can't read (a link to nothing), and one that already exists here.
    ASSERT_TRUE(
        QFile::link(QStringLiteral("nowhere"), QDir(phone.path()).filePath(QStringLiteral("broken.txt"))));
    write(QDir(phone.path()).filePath(QStringLiteral("Notes.txt")), "notes");
    write(QDir(downloads()).filePath(QStringLiteral("Notes.txt")), "the user's notes");
    open();

    // The done view with its one failure: the sheet's height, and the gap between the failure's
    // name and its reason.
    struct Seen
    {
        int height = 0, gap = 0;
    };
    const auto failedCopy = [this]() -> Seen {
        clickRow(QStringLiteral("broken.txt"));
        copyToDownloads(QStringLiteral("broken.txt"));
        QPushButton *close = sheet()->closeButton();
        EXPECT_TRUE(waitFor([&] { return sheet()->isVisible() && close->isVisible(); }))
            << "no failure shown";
        testing_support::drainEvents();
        Seen seen;
        seen.height = sheet()->height();
        for (ui::ElidedLabel *name : sheet()->findChildren<ui::ElidedLabel *>()) {
            if (!name->isVisible() || name->text() != QStringLiteral("broken.txt"))
                continue;
            const QWidget *entry = name->parentWidget();
            const QLabel *reason = entry->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
            EXPECT_TRUE(reason);
            if (!reason)
                continue;
            // The reason's text where the label draws it (a label centres it in its height).
            const QRect area = reason->contentsRect();
            const QSize text =
                reason->fontMetrics().boundingRect(area, Qt::TextWordWrap, reason->text()).size();
            const QRect drawn = QStyle::alignedRect(Qt::LeftToRight, reason->alignment(), text, area);
            seen.gap = reason->y() + drawn.top() - name->geometry().bottom() - 1;
        }
        click(close);
        EXPECT_TRUE(waitFor([this] { return !sheet()->isVisible(); }));
        return seen;
    };
    const Seen before = failedCopy();
    EXPECT_GT(before.height, 0);
    EXPECT_LE(before.gap, 2);

    clickRow(QStringLiteral("Notes.txt"));
    copyToDownloads(QStringLiteral("Notes.txt"));
    ASSERT_TRUE(waitFor([this] { return sheetAsks(); })) << "no question";
    const int asking = sheet()->height();
    click(sheet()->optionButton(transfer::ConflictPolicy::skip));
    ASSERT_TRUE(waitFor([this] { return !sheet()->isVisible(); }));

    const Seen after = failedCopy();
    EXPECT_EQ(after.height, before.height) << "the question was " << asking << " high";
    EXPECT_EQ(after.gap, before.gap);
}

} // namespace
