// A locked iPhone in the real window, on the simulated iPhone (real libimobiledevice): one that
// asks whether to trust this computer waits as a locked phone, and "Don't Trust" makes it one that
// could not be opened; Photos & Videos says the phone is locked, and the phone's own news that it
// was unlocked brings the photos, with no click or key.
#include "IPhoneSimulator.h"
#include "ModelFixture.h"
#include "ui/BrowserView.h"
#include "ui/ConnectView.h"
#include "ui/MainWindow.h"
#include "ui/MediaGrid.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

namespace {

using testing_support::IPhoneSimulator;
using namespace std::chrono_literals;

class LockedIPhoneWindow : public model_test::ModelTest
{
protected:
    void TearDown() override
    {
        window.reset();
        ModelTest::TearDown();
        iphone.reset();
    }

    // The model and its window, shown, and the model started on the plugged phone.
    void startWindow()
    {
        makeModel();
        window = std::make_unique<ui::MainWindow>(*model);
        window->resize(1000, 700);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        model->start();
    }

    // The texts the window shows now.
    QStringList shownTexts() const
    {
        QStringList texts;
        for (const QLabel *label : window->findChildren<QLabel *>())
            if (label->isVisible() && !label->text().isEmpty())
                texts << label->text();
        return texts;
    }

    // The rows of the sidebar.
    QStringList sidebarTexts() const
    {
        QStringList texts;
        if (const auto *list = window->sidebar()->findChild<QListWidget *>(QStringLiteral("sidebar")))
            for (int row = 0; row < list->count(); ++row)
                texts << list->item(row)->text();
        return texts;
    }

    std::unique_ptr<IPhoneSimulator> iphone;
    std::unique_ptr<ui::MainWindow> window;
};

TEST_F(LockedIPhoneWindow, TheTrustQuestionWaitsAsALockedPhoneAndDontTrustCannotBeOpened)
{
    iphone = std::make_unique<IPhoneSimulator>();
    iphone->setPaired(false); // this computer pairs, and the unlocked phone asks whether to trust it
    plug(QStringLiteral("1-3"), 0x05AC, 0x12A8, "iPhone", "00008110000A11C21E38801E", {6, 0xFF});
    ASSERT_NO_FATAL_FAILURE(startWindow());
    ASSERT_TRUE(settle());
    ASSERT_EQ(iphone->state().trust, "asking");

    ui::ConnectView *screen = window->connectView();
    ASSERT_TRUE(screen->isVisible());
    QStringList texts = shownTexts();
    for (const char *text :
         {"Unlock iPhone",
          "Unlock it to see its files. If it asks “Trust This Computer?”, tap Trust and enter your passcode.",
          "Looking for your phone…"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text)))
            << text << ": " << texts.join(" | ").toStdString();
    EXPECT_TRUE(sidebarTexts().contains("Waiting for unlock")) << sidebarTexts().join(" | ").toStdString();
    EXPECT_FALSE(screen->tryAgainButton()->isVisible());

    // "Don't Trust": the next poll finds a phone that can't be opened.
    iphone->answerTrust(false);
    advance(4000ms);
    ASSERT_TRUE(settle());
    ASSERT_EQ(model->phase().kind, model::Phase::Kind::failed);
    texts = shownTexts();
    for (const char *text : {"Couldn't open iPhone", "“Don't Trust” was chosen on the iPhone. To allow this "
                                                     "computer, unplug it, plug it back in, and tap "
                                                     "Trust.\nUnplug it, plug it back in, and unlock it."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text)))
            << text << ": " << texts.join(" | ").toStdString();
    EXPECT_FALSE(texts.contains("Looking for your phone…")) << "no progress line";
    EXPECT_TRUE(sidebarTexts().contains("Couldn't open")) << sidebarTexts().join(" | ").toStdString();
    EXPECT_TRUE(screen->tryAgainButton()->isVisible());
}

TEST_F(LockedIPhoneWindow, PhotosAndVideosComeBackByThemselvesWhenThePhoneIsUnlocked)
{
    // Real time, as a user has it.
    runtime::Clock::setCurrent(nullptr);
    IPhoneSimulator::Options options;
    options.version = QStringLiteral("6.1.3"); // the camera roll is read directly at once
    iphone = std::make_unique<IPhoneSimulator>(options);
    ASSERT_TRUE(QDir(iphone->mediaPath()).mkpath(QStringLiteral("DCIM/100APPLE")));
    QFile photo(iphone->mediaPath() + QStringLiteral("/DCIM/100APPLE/IMG_0001.JPG"));
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.write("jpeg");
    photo.close();
    iphone->setLock(IPhoneSimulator::Lock::locked);
    plug(QStringLiteral("1-3"), 0x05AC, 0x12A8, "iPhone", "00008110000A11C21E38801E", {6, 0xFF});

    ASSERT_NO_FATAL_FAILURE(startWindow());

    auto *browser = static_cast<ui::BrowserView *>(window->browserView());
    const QString locked = QStringLiteral("The iPhone is locked. Unlock it and try again.");
    ASSERT_TRUE(testing_support::processUntil(
        [&] { return browser->isVisible() && shownTexts().contains(locked); }, 30000))
        << shownTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(browser->shownContent(), ui::BrowserView::Content::loadError);
    // The window has asked the phone to tell of its lock, and looked once more in case it was
    // unlocked before it asked: it still says the phone is locked.
    ASSERT_TRUE(testing_support::processUntil(
        [&] {
            return iphone->count(QStringLiteral("notification_proxy:ObserveNotification")) == 1 &&
                   log.lines().contains(
                       QStringLiteral("Reading the photos and videos of a locked phone again")) &&
                   model->isSettled() && model->mediaComplete();
        },
        20000));
    ASSERT_TRUE(shownTexts().contains(locked)) << shownTexts().join(QStringLiteral(" | ")).toStdString();

    iphone->setLock(IPhoneSimulator::Lock::unlocked);
    ui::MediaGrid *media = browser->mediaGrid();
    EXPECT_TRUE(testing_support::processUntil(
        [&] {
            return browser->shownContent() == ui::BrowserView::Content::media && media->isVisible() &&
                   media->content() == ui::MediaGrid::Content::grid && model->media().size() == 1;
        },
        20000))
        << shownTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(shownTexts().contains(locked));
}

} // namespace
