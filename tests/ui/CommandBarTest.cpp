/*
 * Checks that the command bar follows the model and that only the user's own choices go the other
 * way. Most tests set up the model, show a bar built on it, change selection, access or location
 * and read the buttons' state. The pickers are tested in both directions: a value set by the
 * program must show without being sent back, while a click must reach the model or the bar's
 * signal once.
 */
#include "ui/CommandBar.h"

#include "ViewFixture.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using testing_support::ViewFixture;
using ui::CommandBar;

class CommandBarTest : public ViewFixture
{
protected:
    // Which commands are enabled: Select All, Copy, Add, New Folder, Rename, Delete, view picker.
    static QString enabled(const CommandBar &bar)
    {
        // One digit for each widget in the order of the list below, so a single comparison covers
        // the whole bar and a failure shows which command differs.
        QString flags;
        const QList<const QWidget *> widgets{bar.selectAllButton(), bar.copyButton(),   bar.addButton(),
                                             bar.newFolderButton(), bar.renameButton(), bar.deleteButton(),
                                             bar.viewControls()};
        for (const QWidget *w : widgets)
            flags += w->isEnabled() ? '1' : '0';
        return flags;
    }
};

TEST_F(CommandBarTest, EnabledCommandsFollowSelectionAndAccess)
{
    showFolder({file(1, "a.txt", 10), file(2, "b.txt", 20)});
    CommandBar bar(model);
    present(bar, {900, 40});
    // With nothing selected, Copy, Rename and Delete are off.
    EXPECT_EQ(enabled(bar), "1011001");
    model.setSelection({1});
    EXPECT_EQ(enabled(bar), "1111111");
    model.setSelection({1, 2});
    EXPECT_EQ(enabled(bar), "1111011"); // Rename wants exactly one item
    // Both of the folder's items are selected now, and the button offers the way back.
    EXPECT_EQ(bar.selectAllButton()->text(), "Deselect All");
    model.setSelection({});
    EXPECT_EQ(bar.selectAllButton()->text(), "Select All");

    showFolder(model.displayedItems(), device::StorageInfo::Access::copyAndDelete);
    model.setSelection({1});
    // Without full access Add, New Folder and Rename go off even with one item selected. Delete
    // stays here and goes off under copyOnly below.
    EXPECT_EQ(enabled(bar), "1100010");
    showFolder(model.displayedItems(), device::StorageInfo::Access::copyOnly);
    model.setSelection({1});
    EXPECT_EQ(enabled(bar), "1100000");

    // The storages list: nothing to select, nothing to add to.
    model.setLocation(model::Location::root());
    model.setDisplayedItems({});
    model.setSelection({});
    EXPECT_EQ(enabled(bar), "0000000");
    picture(bar, "command-bar");
}

TEST_F(CommandBarTest, TheMediaViewShowsItsPickersWithoutWritingBack)
{
    model.setPhase(model::Phase::connected());
    model.setLocation(model::Location::media());
    model.setDisplayedItems({file(1, "a.jpg")});
    // Screenshots has no entry here, and its picker row must show 0 rather than be missing.
    model.setSourceCounts({{device::MediaSource::all, 130}, {device::MediaSource::camera, 128}});
    CommandBar bar(model);
    present(bar, {900, 40});
    EXPECT_FALSE(bar.addButton()->isVisible());
    EXPECT_FALSE(bar.divider()->isVisible());
    EXPECT_FALSE(bar.newFolderButton()->isVisible());
    EXPECT_FALSE(bar.renameButton()->isVisible());
    EXPECT_TRUE(bar.deleteButton()->isVisible());
    EXPECT_FALSE(bar.viewControls()->isVisible());
    EXPECT_TRUE(bar.mediaControls()->isVisible());
    EXPECT_EQ(bar.sourcePicker()->itemText(0), "All sources (130)");
    EXPECT_EQ(bar.sourcePicker()->itemText(1), "Camera (128)");
    EXPECT_EQ(bar.sourcePicker()->itemText(2), "Screenshots (0)");
    EXPECT_FALSE(bar.progressLabel()->isVisible());
    // The bar already exists at this point, so the label can only appear by following the model's
    // signal.
    model.setSourceProgress(40);
    EXPECT_EQ(bar.progressLabel()->text(), "Sorting by source… 40%");
    EXPECT_TRUE(bar.progressLabel()->isVisible());

    // The spies count changes of the model. They are created before the first change, so the sizes
    // below are totals from here on.
    QSignalSpy sources(&model, &model::AppModel::mediaSourceChanged);
    QSignalSpy filters(&model, &model::AppModel::mediaFilterChanged);
    // Model to picker: shown, not written back.
    model.setMediaSource(device::MediaSource::screenshots);
    model.setMediaFilter(model::MediaFilter::videos);
    EXPECT_EQ(bar.sourcePicker()->currentIndex(), 2);
    EXPECT_TRUE(bar.kindPicker()->button(2)->isChecked());
    // One signal each, from the two setters above. A picker that wrote a different value back
    // would add another.
    EXPECT_EQ(sources.size(), 1);
    EXPECT_EQ(filters.size(), 1);

    // The user's choice: written once.
    QTest::mouseClick(bar.kindPicker()->button(1), Qt::LeftButton);
    EXPECT_EQ(model.mediaFilter(), model::MediaFilter::photos);
    EXPECT_EQ(filters.size(), 2);
    // QComboBox emits activated for a choice made by the user and not for an index set by code.
    // Emitting it by hand plays the user's choice of row 1 without opening the popup.
    emit bar.sourcePicker()->activated(1);
    EXPECT_EQ(model.mediaSource(), device::MediaSource::camera);
    EXPECT_EQ(sources.size(), 2);
    picture(bar, "command-bar-media");
}

TEST_F(CommandBarTest, TheViewPickerSignalsTheUsersChoiceOnly)
{
    showFolder({file(1, "a.txt")});
    CommandBar bar(model);
    present(bar, {900, 40});
    QSignalSpy chosen(&bar, &CommandBar::viewModeChosen);
    bar.setViewMode(model::ViewMode::icons);
    EXPECT_TRUE(bar.viewPicker()->button(1)->isChecked());
    // Setting the mode from code checks the button silently, so the caller does not get its own
    // change back as a choice.
    EXPECT_EQ(chosen.size(), 0);
    QTest::mouseClick(bar.viewPicker()->button(0), Qt::LeftButton);
    ASSERT_EQ(chosen.size(), 1);
    // The spy keeps each signal's arguments as variants, hence the conversion.
    EXPECT_EQ(chosen[0][0].value<model::ViewMode>(), model::ViewMode::details);
}
