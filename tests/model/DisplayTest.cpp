/*
 * Checks how the model turns the items it is given into the list it shows: hidden names, search,
 * sort order, pruning of the selection and, in the media view, the filter and the month sections.
 * The tests put made-up items straight into the model with setItems() and read the result back, so
 * no phone and no scan is involved. One test leaves the model out and checks the file manager
 * collator on its own.
 */
#include "BrowsingFixture.h"
#include "device/FileManagerOrder.h"

using namespace testing_support;
using device::MediaSource;
using device::RemoteItem;
using model::SortKey;
using model::SortOrder;

namespace {

// Files made with the defaults tie on both size and date, which leaves the name or the listing
// order to decide between them.
RemoteItem file(quint32 id, const QString &name, quint64 size = 1, qint64 seconds = 1700000000)
{
    return RemoteItem(id, 1, device::rootFolderID, name, size,
                      QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC), false);
}

// A folder has size 0 and no date, so sorting by either leaves folders tied among themselves.
RemoteItem folder(quint32 id, const QString &name)
{
    return RemoteItem(id, 1, device::rootFolderID, name, 0, std::nullopt, true);
}

class DisplayTest : public BrowsingFixture
{
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the next lines already use the model.
        BrowsingFixture::SetUp();
        model->setShowHidden(false);
        model->setLocation(model::Location{1, QStringLiteral("Internal"), {}, false});
    }
};

// One listing is set once and then shown under each case's settings, so the setters themselves
// must rebuild the list. Names with a leading dot count as hidden, folders and files alike.
TEST_F(DisplayTest, HiddenSearchAndSortMakeTheDisplayedList)
{
    const struct
    {
        bool showHidden;
        QString search;
        SortOrder order;
        QStringList shown;
    } cases[] = {
        // Files in the file manager's order, folders first.
        {false, {}, {SortKey{}}, {"DCIM", "Img1.jpg", "IMG2.jpg", "img10.jpg", "notes.txt"}},
        {true,
         {},
         {SortKey{}},
         {".thumbnails", "DCIM", ".hidden.jpg", "Img1.jpg", "IMG2.jpg", "img10.jpg", "notes.txt"}},
        // Reversed: folders still first.
        {false,
         {},
         {SortKey{SortKey::Field::name, false}},
         {"DCIM", "notes.txt", "img10.jpg", "IMG2.jpg", "Img1.jpg"}},
        {false, QStringLiteral("img"), {SortKey{}}, {"Img1.jpg", "IMG2.jpg", "img10.jpg"}},
        {false, QStringLiteral(" img"), {SortKey{}}, {}},
        // By size, then name; an empty order keeps the listing order.
        {false,
         {},
         {SortKey{SortKey::Field::size, true}, SortKey{}},
         {"DCIM", "IMG2.jpg", "img10.jpg", "notes.txt", "Img1.jpg"}},
        {false, {}, {}, {"DCIM", "img10.jpg", "IMG2.jpg", "notes.txt", "Img1.jpg"}},
        {false,
         {},
         {SortKey{SortKey::Field::modified, false}},
         {"DCIM", "notes.txt", "Img1.jpg", "img10.jpg", "IMG2.jpg"}},
    };
    model->setItems({file(1, "img10.jpg", 5, 100), folder(2, ".thumbnails"), file(3, "IMG2.jpg", 2, 100),
                     folder(4, "DCIM"), file(5, "notes.txt", 5, 300), file(6, ".hidden.jpg"),
                     file(7, "Img1.jpg", 9, 200)});
    for (const auto &c : cases) {
        model->setShowHidden(c.showHidden);
        model->setSearchText(c.search);
        model->setSortOrder(c.order);
        EXPECT_EQ(displayedNames(), c.shown) << c.search.toStdString() << " " << c.order.size();
    }
}

// The second half lists "second" before "first" and "y" before "x", against the alphabet, so a
// hidden fallback to the name would show up.
TEST_F(DisplayTest, FoldersFirstInReverseAndEqualItemsKeepTheirOrder)
{
    model->setSortOrder({SortKey{SortKey::Field::name, false}});
    model->setItems({file(1, "b.txt"), folder(2, "A folder"), file(3, "a.txt"), folder(4, "Z folder")});
    EXPECT_EQ(displayedNames(), (QStringList{"Z folder", "A folder", "b.txt", "a.txt"}));

    model->setSortOrder({SortKey{SortKey::Field::size, true}});
    model->setItems({file(1, "second"), file(2, "first"), folder(3, "y"), folder(4, "x")});
    EXPECT_EQ(displayedNames(), (QStringList{"y", "x", "second", "first"}));
}

TEST_F(DisplayTest, TheSharedFileOrderComparesAsAFileManagerDoes)
{
    const QCollator collator = device::fileManagerCollator(QLocale(QLocale::C));
    EXPECT_LT(collator.compare(QStringLiteral("Img1"), QStringLiteral("IMG2")), 0);
    EXPECT_LT(collator.compare(QStringLiteral("IMG2"), QStringLiteral("img10")), 0);
    EXPECT_EQ(collator.compare(QStringLiteral("photo"), QStringLiteral("PHOTO")), 0);
}

// A search drops item 2 from the selection, and clearing the search does not bring it back. The
// later listing loses item 2 as well, but that is no longer selected, so selectionChanged must
// stay silent.
TEST_F(DisplayTest, PruningNarrowsTheSelectionOnlyWhenSomethingIsHidden)
{
    model->setItems({file(1, "one.jpg"), file(2, "two.jpg")});
    model->setSelection({1, 2});
    model->setSearchText(QStringLiteral("one"));
    EXPECT_EQ(model->selection(), QSet<quint32>{1});
    model->setSearchText(QString());
    EXPECT_EQ(model->selection(), QSet<quint32>{1});

    const auto selections = countOf(&model::AppModel::selectionChanged);
    model->setItems({file(1, "one.jpg"), file(3, "three.jpg")});
    EXPECT_EQ(*selections, 0);
}

TEST_F(DisplayTest, TheMediaViewFiltersCountsAndGroupsByMonth)
{
    model->setLocation(model::Location::media());
    // Noon UTC on the first of a month falls in that same month in every time zone, so the
    // sections do not depend on where the test runs.
    auto photo = [](quint32 id, int day) {
        return RemoteItem(id, 1, 1, QStringLiteral("p%1.jpg").arg(id), 1,
                          QDateTime(QDate(2024, 3, day), QTime(12, 0), Qt::UTC), false);
    };
    auto video = [](quint32 id, int month) {
        return RemoteItem(id, 1, 1, QStringLiteral("v%1.mp4").arg(id), 1,
                          QDateTime(QDate(2024, month, 1), QTime(12, 0), Qt::UTC), false);
    };
    model->setItems({});
    EXPECT_TRUE(model->displayedItems().isEmpty());
    EXPECT_EQ(model->sourceCounts(), (QHash<MediaSource, int>{{MediaSource::all, 0}}));
    EXPECT_TRUE(model->mediaSections().isEmpty());

    model->setMediaFilter(model::MediaFilter::photos);
    model->setItems({photo(1, 1), video(2, 2), photo(3, 9), video(4, 1), photo(5, 5)});
    EXPECT_EQ(displayedNames(), (QStringList{"p3.jpg", "p5.jpg", "p1.jpg"}));
    // The counts follow the filter: of five items the three photos are counted, and the two videos
    // are not.
    EXPECT_EQ(model->sourceCounts(), (QHash<MediaSource, int>{{MediaSource::all, 3}}));

    model->setMediaFilter(model::MediaFilter::all);
    EXPECT_EQ(displayedNames(), (QStringList{"p3.jpg", "p5.jpg", "p1.jpg", "v2.mp4", "v4.mp4"}));
    ASSERT_EQ(model->mediaSections().size(), 3);
    // The month in the id has no leading zero.
    EXPECT_EQ(model->mediaSections()[0].id, QStringLiteral("2024-3"));
    EXPECT_EQ(model->mediaSections()[0].title, QStringLiteral("March 2024"));
    EXPECT_EQ(model->mediaSections()[1].id, QStringLiteral("2024-2"));
    EXPECT_EQ(model->mediaSections()[2].id, QStringLiteral("2024-1"));
}

} // namespace
