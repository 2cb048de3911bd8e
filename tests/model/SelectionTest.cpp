/*
 * Checks how clicks, toggles and opening act on the model's selection and location. Most tests put
 * five made-up items into the model without a phone, so the ids 10 to 14 in list order are all
 * that matters. The last test attaches the demo phone instead, because opening needs real files to
 * fetch and folders to enter.
 */
#include "BrowsingFixture.h"

using namespace testing_support;
using device::RemoteItem;

namespace {

// Clicks and toggles take whole items, so this builds one whose name follows from its id: 10
// becomes f10.jpg.
RemoteItem file(quint32 id)
{
    return RemoteItem(id, 1, device::rootFolderID, QStringLiteral("f%1.jpg").arg(id), 1, std::nullopt, false);
}

class SelectionTest : public BrowsingFixture
{
protected:
    void SetUp() override
    {
        BrowsingFixture::SetUp();
        model->setLocation(model::Location{1, QStringLiteral("Internal"), {}, false});
        model->setItems({file(10), file(11), file(12), file(13), file(14)});
    }
};

TEST_F(SelectionTest, ClicksSelectTogglesAndRanges)
{
    using Mods = Qt::KeyboardModifiers;
    // The steps build on each other: each one starts from the selection and the anchor that the
    // previous one left. Removing 11 with Ctrl also moves the anchor there, so the Shift click on
    // 14 selects 11 to 14 and drops 10.
    const struct
    {
        quint32 id;
        Mods modifiers;
        QSet<quint32> selection;
    } steps[] = {
        {11, Qt::NoModifier, {11}},
        {13, Qt::ShiftModifier, {11, 12, 13}},
        {10, Qt::ShiftModifier, {10, 11}},                                 // the anchor stays at 11
        {12, Qt::ControlModifier, {10, 11, 12}},                           // Ctrl adds and moves the anchor
        {11, Qt::ControlModifier, {10, 12}},                               // Ctrl removes
        {14, Qt::ShiftModifier, {11, 12, 13, 14}},                         // from the anchor 11
        {13, Mods(Qt::ControlModifier | Qt::ShiftModifier), {11, 12, 14}}, // Ctrl wins over Shift
        {12, Qt::NoModifier, {12}},
    };
    for (const auto &step : steps) {
        model->click(file(step.id), 1, step.modifiers);
        EXPECT_EQ(model->selection(), step.selection) << step.id;
    }
}

TEST_F(SelectionTest, AShiftClickFromAnAnchorNoLongerShownActsAsAPlainClick)
{
    model->click(file(14), 1, Qt::NoModifier);
    model->setItems({file(10), file(11), file(12)});
    // The anchor 14 has left the list, so there is no range to span. The click selects 11 alone
    // and makes it the new anchor, which the next Shift click uses to reach 10.
    model->click(file(11), 1, Qt::ShiftModifier);
    EXPECT_EQ(model->selection(), QSet<quint32>{11});
    model->click(file(10), 1, Qt::ShiftModifier);
    EXPECT_EQ(model->selection(), (QSet<quint32>{10, 11}));
}

TEST_F(SelectionTest, SelectAllAndMonthHeadersToggle)
{
    model->toggleSelection({file(10), file(11), file(12), file(13)});
    EXPECT_EQ(model->selection(), (QSet<quint32>{10, 11, 12, 13}));
    // Only 13 of the group is unselected, and a partly selected group is completed rather than
    // cleared. Once whole, the next toggle removes it and leaves 14, which is outside the group.
    model->setSelection({10, 11, 12, 14});
    model->toggleSelection({file(10), file(11), file(12), file(13)});
    EXPECT_EQ(model->selection(), (QSet<quint32>{10, 11, 12, 13, 14}));
    EXPECT_TRUE(model->allSelected());
    model->toggleSelection({file(10), file(11), file(12), file(13)});
    EXPECT_EQ(model->selection(), QSet<quint32>{14});

    model->toggleSelectAll();
    EXPECT_EQ(model->selection().size(), 5);
    model->toggleSelectAll();
    EXPECT_TRUE(model->selection().isEmpty());

    model->setItems({});
    // An empty list does not count as fully selected.
    EXPECT_FALSE(model->allSelected());
    model->toggleSelectAll();
    EXPECT_TRUE(model->selection().isEmpty());
}

TEST_F(SelectionTest, OpeningEntersOneFolderAndOpensOnlyFiles)
{
    write(onPhone(QStringLiteral("Folder/inside.txt")));
    write(onPhone(QStringLiteral("Other/x.txt")));
    write(onPhone(QStringLiteral("a.txt")), "alpha");
    attach(demo());
    waitForListing();
    const quint32 folderID = shown(QStringLiteral("Folder"))->id;
    const quint32 otherID = shown(QStringLiteral("Other"))->id;
    const quint32 fileID = shown(QStringLiteral("a.txt"))->id;

    // Neither call may change the location, which is checked once for both.
    model->open({folderID, otherID}); // two folders: nothing
    model->open({999});               // not shown: nothing
    EXPECT_EQ(model->location().path.size(), 0);

    model->open({folderID, fileID}); // opens the file only
    settle();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(readFile(opened.first()), QByteArray("alpha"));

    model->click(*shown(QStringLiteral("a.txt")), 1, Qt::NoModifier);
    model->click(*shown(QStringLiteral("a.txt")), 2, Qt::NoModifier); // double click: opened, selection kept
    settle();
    EXPECT_EQ(opened.size(), 2);
    EXPECT_EQ(model->selection(), QSet<quint32>{fileID});

    // A double click on a folder enters it instead of opening a file.
    model->click(*shown(QStringLiteral("Folder")), 2, Qt::NoModifier);
    EXPECT_EQ(model->location().path.last().name, QStringLiteral("Folder"));
    waitForListing();
    EXPECT_EQ(displayedNames(), QStringList{QStringLiteral("inside.txt")});
}

} // namespace
