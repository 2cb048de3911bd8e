/*
 * Runs the model against a simulated iPhone to check that each item of the camera roll gets the
 * right source and that progress is published on the way. The files are written into the
 * simulator's media folder before the backend is made and attached. The model then lists the media
 * and classifies it as the event loop turns, while the test moves the model's clock by hand.
 */
#include "AppleTestSupport.h"
#include "BrowsingFixture.h"
#include "IPhoneSimulator.h"
#include "LogMark.h"
#include "PhotoFixtures.h"
#include "apple/IOSBackend.h"

using namespace testing_support;
using device::MediaSource;
using device::RemoteItem;

namespace {

// An iPhone's camera roll read over its file service: every photo is looked at, one at a time.
class SourcesTest : public BrowsingFixture
{
protected:
    void TearDown() override
    {
        BrowsingFixture::TearDown();
        // The backend is still null if a test ended before making it.
        if (backend)
            backend->close();
    }

    void put(const QString &path, const QByteArray &data) const
    {
        QDir().mkpath(QFileInfo(sim.mediaPath() + path).path());
        writeFile(sim.mediaPath() + path, data);
    }

    IPhoneSimulator sim;
    std::shared_ptr<apple::IOSBackend> backend;
};

TEST_F(SourcesTest, AnIPhoneIsAskedPhotoByPhotoWithItsProgress)
{
    using namespace apple_testing;
    using namespace photo_fixtures;
    const QByteArray thumb = encode(filled(16, 16), "JPEG");
    const struct
    {
        const char *name;
        QByteArray bytes;
        // The expected source. A JPEG whose EXIF names an Apple device counts as camera, one
        // without EXIF as saved, and a PNG as a screenshot.
        MediaSource source;
    } cases[] = {
        {"IMG_0001.JPG", jpegWithExif(filled(32, 32), exifBlock("iPhone 15 Pro", 1, thumb)),
         MediaSource::camera},
        {"IMG_0002.PNG", encode(filled(32, 32), "PNG"), MediaSource::screenshots},
        {"IMG_0003.JPG", encode(filled(32, 32), "JPEG"), MediaSource::saved},
        {"IMG_0004.MOV", QByteArray("not really a film"), MediaSource::camera}, // videos are not read
        {"IMG_0005.JPG", jpegWithExif(filled(32, 32), exifBlock("iPad Air", 1, thumb)), MediaSource::camera},
        {"IMG_0006.PNG", encode(filled(32, 32), "PNG"), MediaSource::screenshots},
    };
    for (const auto &c : cases)
        put(QStringLiteral("/DCIM/100APPLE/") + c.name, c.bytes);
    backend = apple::IOSBackend::make(openDevice());
    QList<std::optional<int>> progress;
    // Connected before the phone is attached, so that the first value, 0, is recorded too.
    QObject::connect(model.get(), &model::AppModel::sourceProgressChanged, model.get(),
                     [&] { progress << model->sourceProgress(); });
    LogMark log;

    attach(backend, model::Location::media());
    // Each turn of the event loop takes 0.3 s of the model's clock, so progress is published.
    ASSERT_TRUE(processUntil([&] {
        clock.advance(std::chrono::milliseconds(300));
        return model->mediaComplete() && model->choresDone();
    }));

    ASSERT_EQ(model->media().size(), 6);
    // Items are matched to their cases by name, so the order of the media does not matter.
    for (const RemoteItem &item : model->media()) {
        const auto c = std::find_if(std::begin(cases), std::end(cases),
                                    [&](const auto &c) { return item.name == QLatin1String(c.name); });
        EXPECT_EQ(model->sources().value(item.id), c->source) << c->name;
    }
    ASSERT_GE(progress.size(), 3);
    EXPECT_EQ(progress.first(), 0);
    EXPECT_EQ(progress.last(), std::nullopt);
    // Leaves out the first value and the closing empty one. Those between must be set, never fall
    // and stay below 100, since the end is told by the empty value and not by 100.
    for (qsizetype i = 1; i + 1 < progress.size(); ++i) {
        EXPECT_GE(*progress[i], *progress[i - 1]);
        EXPECT_LT(*progress[i], 100);
    }
    // The two JPEGs with EXIF and the film.
    EXPECT_EQ(model->sourceCounts().value(MediaSource::camera), 3);
    const QStringList lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("Sorted 6 of 6 by source in "));
    }));

    // Nothing is pending the second time.
    model->classifySources();
    EXPECT_FALSE(model->sourceProgress());
}

} // namespace
