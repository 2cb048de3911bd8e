// The real window under a real X server (the xcb platform), where what the user sees is read back
// from the server: the application's own style, window and model, on the demo phone, driven by
// the window system's mouse and wheel events.
#include "ModelFixture.h"
#include "device/DeviceWorker.h"
#include "ui/Application.h"
#include "ui/BrowserView.h"
#include "ui/MainWindow.h"
#include "ui/MediaGrid.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <qpa/qwindowsysteminterface.h>

namespace {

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

} // namespace
