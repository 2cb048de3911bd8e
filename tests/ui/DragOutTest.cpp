#include "SlowPhone.h"
#include "TestFiles.h"
#include "TestLoop.h"
#include "model/AppModel.h"
#include "transfer/TransferManager.h"
#include "ui/MainWindow.h"
#include "ui/TransferSheet.h"

#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>

namespace {

// Clicks `widget` as the platform does: the press and the release are queued as window-system
// events and delivered by whichever event loop runs then, so a loop that shuts out the user's
// input holds them back. QTest's clicks are delivered at once and get through any loop.
void clickAsThePlatformDoes(QWidget *widget)
{
    QWindow *window = widget->window()->windowHandle();
    const QPointF local = widget->mapTo(widget->window(), widget->rect().center());
    const QPointF global = window->mapToGlobal(local);
    using Queued = QWindowSystemInterface::AsynchronousDelivery;
    QWindowSystemInterface::handleMouseEvent<Queued>(window, local, global, Qt::LeftButton, Qt::LeftButton,
                                                     QEvent::MouseButtonPress);
    QWindowSystemInterface::handleMouseEvent<Queued>(window, local, global, Qt::NoButton, Qt::LeftButton,
                                                     QEvent::MouseButtonRelease);
}

} // namespace

TEST(DragOut, TheWindowStaysUsableWhileADraggedFileIsFetchedAndCancelEndsIt)
{
    QTemporaryDir folder;
    testing_support::writeFile(folder.filePath(QStringLiteral("clip.mov")), "movie");
    auto phone = std::make_shared<model_test::SlowPhone>(folder.path());
    model::AppModel model;
    ui::MainWindow window(model);
    window.resize(1000, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    model.setDevice(phone);
    model.setDeviceName(phone->name());
    model.setPhase(model::Phase::connected());
    const auto storages = testing_support::blockOn(phone->storages());
    model.setStorages(storages);
    model.setLocation(model::Location{storages[0].id, storages[0].name, {}, false});
    const auto items = testing_support::blockOn(phone->list(storages[0].id, device::rootFolderID));
    model.setItems(items);
    ASSERT_EQ(items.size(), 1);

    // The data a drag of the file carries; the file manager asks for its files when the drop lands.
    std::unique_ptr<QMimeData> data(model.dragData({items.first().id}));
    ASSERT_TRUE(data);

    // Meanwhile the user clicks the transfer sheet's Cancel, through the window system.
    QPushButton *cancel = window.transferSheet()->cancelButton();
    bool clicked = false;
    QTimer user;
    user.setInterval(20);
    QObject::connect(&user, &QTimer::timeout, &window, [&] {
        if (clicked || !cancel->isVisible())
            return;
        clicked = true;
        clickAsThePlatformDoes(cancel);
    });
    user.start();
    const QList<QUrl> urls = data->urls();
    user.stop();

    EXPECT_TRUE(clicked);
    EXPECT_TRUE(urls.isEmpty()) << "Cancel stopped the copy";
    EXPECT_EQ(phone->downloads, 1);
    data.reset();
    EXPECT_TRUE(
        testing_support::processUntil([&] { return model.choresDone() && model.transfers().isIdle(); }));
}
