/*
 * Checks that the address bar mirrors the model's location and writes back to it. Setting a
 * location rebuilds the crumbs, and clicking a crumb shortens the model's location, after which
 * the crumbs follow again. Crumb 0 is the device, crumb 1 the storage or the media view, and
 * folders start at crumb 2.
 */
#include "ui/AddressBar.h"

#include "ViewFixture.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

using testing_support::ViewFixture;
using ui::AddressBar;

namespace {

// Gives the raw button texts, in which a literal "&" is doubled because Qt takes a single one as
// the mark of a shortcut key.
QStringList titles(const AddressBar &bar)
{
    QStringList list;
    for (QToolButton *crumb : bar.crumbs())
        list << crumb->text();
    return list;
}

} // namespace

TEST_F(ViewFixture, AddressBarShowsTheTrailAndCutsItWhereClicked)
{
    showFolder({});
    model.setDeviceName("Q&A phone");
    AddressBar bar(model);
    present(bar, {700, 30});

    model.setLocation(model::Location::root());
    EXPECT_EQ(titles(bar), QStringList{"Q&&A phone"}); // "&" stays text

    model.setLocation(model::Location::media());
    EXPECT_EQ(titles(bar), (QStringList{"Q&&A phone", "Photos && Videos"}));
    bar.crumbs()[1]->click(); // does nothing
    EXPECT_EQ(model.location(), model::Location::media());

    const model::Location deep{
        1, "Internal shared storage", {{10, "DCIM"}, {11, "Camera"}, {12, "2024"}}, false};
    model.setLocation(deep);
    EXPECT_EQ(titles(bar), (QStringList{"Q&&A phone", "Internal shared storage", "DCIM", "Camera", "2024"}));

    // With two crumbs before the folders, index 3 is the second folder. The path is cut after it,
    // so 2024 goes and Camera stays.
    bar.crumbs()[3]->click(); // "Camera": the crumbs after it go
    EXPECT_EQ(model.location(),
              (model::Location{1, "Internal shared storage", {{10, "DCIM"}, {11, "Camera"}}, false}));
    EXPECT_EQ(titles(bar), (QStringList{"Q&&A phone", "Internal shared storage", "DCIM", "Camera"}));

    bar.crumbs()[1]->click(); // the storage crumb: its root
    EXPECT_EQ(model.location(), (model::Location{1, "Internal shared storage", {}, false}));
    bar.crumbs()[0]->click();
    EXPECT_EQ(model.location(), model::Location::root());

    // A storage that is no longer listed shows no storage or folder crumbs.
    model.setLocation(model::Location{7, "Gone", {{10, "DCIM"}}, false});
    EXPECT_EQ(titles(bar), QStringList{"Q&&A phone"});
}

TEST_F(ViewFixture, AddressBarScrollsToTheDeepestCrumb)
{
    showFolder({});
    AddressBar bar(model);
    present(bar, {300, 30});
    QList<model::Crumb> path;
    // Twelve long names cannot fit into 300 pixels, so the trail has to scroll.
    for (quint32 i = 0; i < 12; ++i)
        path.append({100 + i, QStringLiteral("Folder number %1").arg(i)});
    model.setLocation(model::Location{1, "Internal shared storage", path, false});
    QScrollBar *scroll = bar.trail()->horizontalScrollBar();
    // The scroll range is known only after the layout has run, so the check waits for it.
    // Requiring a maximum above 0 keeps the state before the layout, where value and maximum are
    // both 0, from passing.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return scroll->maximum() > 0 && scroll->value() == scroll->maximum();
    })) << scroll->value()
        << " of " << scroll->maximum();
    EXPECT_EQ(bar.crumbs().back()->text(), "Folder number 11");
    picture(bar, "address-bar");
}
