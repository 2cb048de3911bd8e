#include "ui/IconGrid.h"

#include "DemoPhone.h"
#include "DemoWrapper.h"
#include "ViewFixture.h"
#include "model/ThumbnailStore.h"

#include <QScrollBar>
#include <QTest>
#include <atomic>
#include <semaphore>

using testing_support::DemoPhone;
using testing_support::ViewFixture;
using ui::IconGrid;

namespace {

int indexOf(const model::AppModel &model, const QString &name)
{
    const auto &items = model.displayedItems();
    for (int i = 0; i < items.size(); ++i)
        if (items[i].name == name)
            return i;
    return -1;
}

// Previews come back as JPEG: red within its losses.
bool isRed(const QColor &colour)
{
    return colour.red() > 220 && colour.green() < 40 && colour.blue() < 40;
}

// A phone whose thumbnails come from jobs on its worker that end only when the test lets them
// (or after ten seconds, so that nothing hangs): a fetch cancelled while its job runs still gets
// its answer, later.
class HeldThumbnails final : public model_test::DemoWrapper
{
public:
    using DemoWrapper::DemoWrapper;

    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem) override
    {
        auto held = [permits = m_permits, started = m_started] {
            ++*started;
            permits->try_acquire_for(std::chrono::seconds(10));
            return std::optional<QByteArray>();
        };
        co_return co_await device::DeviceWorker::mtp().run(device::Priority::background, held);
    }
    void letGo(int count) { m_permits->release(count); }
    int started() const { return *m_started; }

private:
    std::shared_ptr<std::counting_semaphore<>> m_permits = std::make_shared<std::counting_semaphore<>>(0);
    std::shared_ptr<std::atomic<int>> m_started = std::make_shared<std::atomic<int>>(0);
};

} // namespace

TEST_F(ViewFixture, IconGridTilesShowThumbnailsAndThePlayBadge)
{
    DemoPhone phone;
    phone.addPicture("red.png", Qt::red, {96, 96});
    phone.addPicture("clip.mp4", Qt::red, {96, 96}); // a movie whose preview is red
    phone.addFile("notes.txt");
    phone.attach(model);
    IconGrid grid(model);
    present(grid, {700, 400});
    ASSERT_EQ(model.displayedItems().size(), 3);

    // Only the pictures are asked for; the text file keeps its type icon.
    const quint32 notes = model.displayedItems()[indexOf(model, "notes.txt")].id;
    EXPECT_FALSE(grid.pendingThumbnails().contains(notes));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        grid.viewport()->repaint();
        return grid.pendingThumbnails().isEmpty() && model.thumbnails().cached(model.displayedItems()[0].id);
    }));
    EXPECT_FALSE(model.thumbnails().cached(notes));

    const QImage shot = grid.viewport()->grab().toImage();
    auto at = [&](int index, QPointF offset) {
        const QRect tile = grid.tileViewportRect({0, index});
        return shot.pixelColor(tile.topLeft() +
                               QPoint(int(tile.width() / 2 + offset.x()), int(6 + 48 + offset.y())));
    };
    const int photo = indexOf(model, "red.png"), movie = indexOf(model, "clip.mp4");
    EXPECT_TRUE(isRed(at(photo, {0, 0})));
    EXPECT_TRUE(isRed(at(photo, {40, 40}))); // no badge on a photo
    EXPECT_TRUE(isRed(at(movie, {0, 0})));
    EXPECT_FALSE(isRed(at(movie, {38, 38}))); // the badge in the corner
    picture(grid, "icon-grid");

    // A click on a tile selects it; a click on the background clears the selection.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.tileViewportRect({0, photo}).center());
    EXPECT_EQ(model.selection(), QSet<quint32>{model.displayedItems()[photo].id});
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, QPoint(690, 390));
    EXPECT_TRUE(model.selection().isEmpty());
}

TEST_F(ViewFixture, IconGridDrawsFolderAndFileIconsAtTheTilesSize)
{
    showFolder({folder(1, "DCIM"), file(2, "notes.txt", 10)});
    IconGrid grid(model);
    present(grid, {700, 400});
    ASSERT_EQ(model.displayedItems().size(), 2);
    const QImage shot = grid.viewport()->grab().toImage();
    const QColor base = grid.viewport()->palette().color(QPalette::Base);

    // The icon area is the tile's top 96 px less a margin: what is drawn there fills most of it,
    // not a small symbol in its middle.
    for (int index = 0; index < 2; ++index) {
        const QString name = model.displayedItems()[index].name;
        const QRect tile = grid.tileViewportRect({0, index});
        const QRect area(tile.center().x() - 48, tile.top() + 6, 96, 96);
        QRect drawn;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (shot.pixelColor(x, y) != base)
                    drawn |= QRect(x, y, 1, 1);
        EXPECT_GE(std::max(drawn.width(), drawn.height()), 56)
            << name.toStdString() << " " << drawn.width() << "x" << drawn.height();
    }
    picture(grid, "icon-grid-type-icons");
}

TEST_F(ViewFixture, AThumbnailScrolledAwayAndBackIsStillAwaitedWhenTheFirstRequestAnswers)
{
    auto phone = std::make_shared<HeldThumbnails>(phoneFolder.path());
    QList<device::RemoteItem> items;
    for (quint32 id = 1; id <= 60; ++id)
        items.append(file(id, QStringLiteral("IMG_%1.jpg").arg(id, 2, 10, QLatin1Char('0')), 100));
    showFolder(items);
    model.setDevice(phone);
    IconGrid grid(model);
    present(grid, {700, 300});
    grid.viewport()->repaint();
    auto pending = [&] {
        const QList<quint32> ids = grid.pendingThumbnails();
        return QSet<quint32>(ids.begin(), ids.end());
    };
    const QSet<quint32> top = pending();
    ASSERT_FALSE(top.isEmpty());
    ASSERT_TRUE(testing_support::processUntil([&] { return phone->started() == 1; }));

    // Away (the top's requests are cancelled, one of them already on the worker) and back.
    grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
    grid.viewport()->repaint();
    ASSERT_FALSE(pending().intersects(top));
    grid.verticalScrollBar()->setValue(0);
    grid.viewport()->repaint();
    ASSERT_EQ(pending(), top);

    // The first request's running job answers: the tile's new request is still awaited.
    phone->letGo(1);
    auto answered = [&] {
        return std::any_of(top.begin(), top.end(),
                           [&](quint32 id) { return model.thumbnails().isMissing(id); });
    };
    ASSERT_TRUE(testing_support::processUntil(answered));
    testing_support::drainEvents();
    EXPECT_EQ(pending(), top) << "a cancelled request's answer dropped the new request";

    phone->letGo(1000);
    EXPECT_TRUE(testing_support::processUntil([&] {
        grid.viewport()->repaint();
        return grid.pendingThumbnails().isEmpty();
    }));
}

namespace {

// A phone whose thumbnails fail while `failing`, as a busy phone or a killed helper fails them.
class FailingThumbnails final : public model_test::DemoWrapper
{
public:
    using DemoWrapper::DemoWrapper;
    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem item) override
    {
        ++calls;
        ++asked[item.id];
        if (failing)
            throw device::ThumbnailFailure();
        co_return co_await demo.thumbnail(std::move(item));
    }
    bool makesThumbnailsHere() const override { return true; }
    int calls = 0;
    QHash<quint32, int> asked;
    bool failing = true;
};

} // namespace

TEST_F(ViewFixture, ATileWhoseThumbnailFailedAsksAgainWhenShownAgainNotAtEveryRepaint)
{
    QImage red(96, 96, QImage::Format_RGB32);
    red.fill(Qt::red);
    for (int i = 1; i <= 60; ++i)
        red.save(phoneFolder.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 2, 10, QLatin1Char('0'))), "JPEG");
    auto phone = std::make_shared<FailingThumbnails>(phoneFolder.path());
    showFolder(testing_support::blockOn(phone->list(device::DemoBackend::storageID, device::rootFolderID)));
    model.setDevice(phone);
    IconGrid grid(model);
    present(grid, {700, 300});
    auto settled = [&] {
        grid.viewport()->repaint();
        return grid.pendingThumbnails().isEmpty();
    };
    ASSERT_TRUE(testing_support::processUntil(settled));
    const int shown = phone->calls;
    ASSERT_GT(shown, 0);
    ASSERT_LT(shown, 60);

    // Repainted on screen, the failed tiles do not ask again.
    for (int i = 0; i < 5; ++i) {
        grid.viewport()->repaint();
        testing_support::drainEvents();
    }
    EXPECT_EQ(phone->calls, shown);
    EXPECT_TRUE(grid.pendingThumbnails().isEmpty());

    auto awayAndBack = [&] {
        grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
        grid.viewport()->repaint();
        ASSERT_TRUE(testing_support::processUntil(settled));
        grid.verticalScrollBar()->setValue(0);
        grid.viewport()->repaint();
        ASSERT_TRUE(testing_support::processUntil(settled));
    };
    // Shown again: asked again (and failed again).
    const QList<quint32> top = phone->asked.keys();
    awayAndBack();
    const int withBottom = phone->calls;
    EXPECT_GT(withBottom - shown, top.size()) << "the bottom tiles asked once, the top ones again";
    for (const quint32 id : top)
        EXPECT_EQ(phone->asked.value(id), 2) << id;

    // Shown again with the phone well again: asked, and drawn.
    phone->failing = false;
    awayAndBack();
    EXPECT_GT(phone->calls, withBottom);
    EXPECT_TRUE(model.thumbnails().cached(model.displayedItems()[0].id));
}
