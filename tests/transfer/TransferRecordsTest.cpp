/*
 * Tests the small building blocks under the transfers without a manager or a phone: a new job's
 * values and signals, the choice of a free file name, and counts with their noun. These are plain
 * tests without the fixture, so each sets the clock or locale it depends on.
 */
#include "TransferFixture.h"
#include "transfer/UniqueName.h"

using namespace transfer;

TEST(TransferJobTest, StartsEmptyAndSignalsEveryAssignment)
{
    runtime::ManualClock clock;
    // Has to come before the job is made, because the job takes its start time from the current
    // clock. The 5 s step moves that time off the clock's starting value.
    runtime::Clock::setCurrent(&clock);
    clock.advance(std::chrono::seconds(5));
    detail::WorkingJob job(TransferJob::Kind::toComputer, QStringLiteral("Copying"));
    EXPECT_EQ(job.stage(), TransferJob::Stage::preparing);
    EXPECT_EQ(job.currentName(), QString());
    EXPECT_EQ(job.totalFiles() + job.doneFiles(), 0);
    EXPECT_EQ(job.totalBytes() + job.doneBytes(), 0u);
    EXPECT_EQ(job.startedAt(), clock.now());
    EXPECT_TRUE(job.failures().isEmpty());
    EXPECT_EQ(job.vanished(), 0);
    EXPECT_FALSE(job.destination() || job.installPercent() || job.conflict() || job.isVisible());
    EXPECT_FALSE(job.isCancelled());

    int announced = 0;
    QObject::connect(&job, &TransferJob::doneBytesChanged, [&] { ++announced; });
    QObject::connect(&job, &TransferJob::isVisibleChanged, [&] { ++announced; });
    job.setDoneBytes(0); // equal values are still announced
    job.setDoneBytes(0);
    job.setVisible(false);
    EXPECT_EQ(announced, 3);
    // The clock is a local variable, so the global pointer must not outlive it.
    runtime::Clock::setCurrent(nullptr);
}

TEST(UniqueNameTest, AddsTheFirstFreeNumberBeforeTheExtension)
{
    struct Case
    {
        QString name;
        bool isFolder;
        // Names in lower case. “Photo.JPG” skips (1) because “photo (1).jpg” is taken, and keeps
        // its own capitals in “Photo (2).JPG”.
        QSet<QString> taken;
        QString expected;
    };
    const QList<Case> cases = {
        {"photo.jpg", false, {}, "photo (1).jpg"},
        {"photo.jpg", false, {"photo (1).jpg"}, "photo (2).jpg"},
        {"Photo.JPG", false, {"photo (1).jpg"}, "Photo (2).JPG"},
        {"archive.tar.gz", false, {}, "archive.tar (1).gz"},
        {"README", false, {}, "README (1)"},
        {"my.photos", true, {}, "my.photos (1)"},
        {"DCIM", true, {"dcim (1)"}, "DCIM (2)"},
        {".profile", false, {}, ".profile (1)"},
        {"notes.", false, {}, "notes. (1)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(uniqueName(c.name, c.isFolder, c.taken), c.expected) << c.name.toStdString();
}

TEST(CountTest, GroupsDigitsInTheUsersLocale)
{
    // Fixes the comma as the group separator, whatever the machine's locale is.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(countOf(1, QStringLiteral("item")), QStringLiteral("1 item"));
    EXPECT_EQ(countOf(0, QStringLiteral("item")), QStringLiteral("0 items"));
    EXPECT_EQ(countOf(1234, QStringLiteral("item")), QStringLiteral("1,234 items"));
}
