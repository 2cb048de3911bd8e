/*
 * Builds the row of command buttons and pickers and keeps it in step with the model. Clicks go
 * straight to the model, except for the view mode, which is only signalled. In the other
 * direction, model signals lead to refresh() for the buttons and to refreshMedia() for the media
 * pickers; both read the current state afresh, so it does not matter which signal came. A change
 * of the bar's width, or of what it shows in refresh(), ends in fitButtons(), which chooses
 * between labels and bare icons for all buttons together.
 */
#include "CommandBar.h"

#include "Icons.h"
#include "Texts.h"
#include "model/AppModel.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>

namespace ui {
namespace {

// The button starts with its label beside the icon; fitButtons() decides later whether the label
// stays.
QToolButton *commandButton(const QString &title, const QString &symbol, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setText(title);
    button->setIcon(symbolIcon(symbol));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    return button;
}

// Checkable buttons side by side, one checked at a time: a segmented picker.
QButtonGroup *segments(QWidget *box, const QList<QToolButton *> &buttons)
{
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *group = new QButtonGroup(box);
    group->setExclusive(true);
    for (int i = 0; i < buttons.size(); ++i) {
        buttons[i]->setCheckable(true);
        buttons[i]->setAutoRaise(false);
        // The position in the list becomes the button's id. The click handlers and the code that
        // checks a button rely on this, so the order of the buttons must match the order of the
        // values they stand for.
        group->addButton(buttons[i], i);
        layout->addWidget(buttons[i]);
    }
    return group;
}

} // namespace

CommandBar::CommandBar(model::AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // The lambdas below copy this pointer, and the model is also the context object of their
    // connections, so they are cut when the model goes away.
    model::AppModel *m = &m_model;

    m_selectAll = commandButton(tr("Select All"), QStringLiteral("checkmark.circle"), this);
    m_selectAll->setToolTip(tr("Select everything shown here (%1). %2+click adds or removes one item; "
                               "%3+click selects a range.")
                                .arg(QKeySequence(QKeySequence::SelectAll).toString(QKeySequence::NativeText),
                                     QStringLiteral("Ctrl"), QStringLiteral("Shift")));
    connect(m_selectAll, &QToolButton::clicked, m, [m] { m->toggleSelectAll(); });

    m_copy = commandButton(tr("Copy to Computer"), QStringLiteral("arrow.down.doc"), this);
    m_copy->setToolTip(tr("Copy the selected items to a folder on your computer"));
    // The button has two parts: the arrow opens the menu, while a click on the rest passes no
    // folder, just as the menu's last entry does.
    m_copy->setPopupMode(QToolButton::MenuButtonPopup);
    auto *copyMenu = new QMenu(m_copy);
    for (const model::AppModel::Destination &destination : model::AppModel::macDestinations()) {
        // The lambda keeps its own copy of the folder, because it runs long after the loop
        // variable has gone.
        const QString folder = destination.folder;
        copyMenu->addAction(symbolIcon(destination.symbol), tr("Copy to %1").arg(destination.title), m,
                            [m, folder] { m->copyToComputer(m->selection(), folder); });
    }
    copyMenu->addSeparator();
    copyMenu->addAction(tr("Choose Folder…"), m, [m] { m->copyToComputer(m->selection(), std::nullopt); });
    m_copy->setMenu(copyMenu);
    connect(m_copy, &QToolButton::clicked, m, [m] { m->copyToComputer(m->selection(), std::nullopt); });

    m_add = commandButton(tr("Add from Computer"), QStringLiteral("arrow.up.doc"), this);
    m_add->setToolTip(tr("Copy files from your computer into this folder"));
    connect(m_add, &QToolButton::clicked, m, [m] { m->copyToPhone(); });

    m_divider = new QFrame(this);
    m_divider->setFrameShape(QFrame::VLine);
    m_divider->setFrameShadow(QFrame::Sunken);
    m_divider->setFixedHeight(18);

    m_newFolder = commandButton(tr("New Folder"), QStringLiteral("folder.badge.plus"), this);
    connect(m_newFolder, &QToolButton::clicked, m, [m] { m->beginNewFolder(); });
    m_rename = commandButton(tr("Rename"), QStringLiteral("pencil"), this);
    connect(m_rename, &QToolButton::clicked, m, [m] { m->beginRename(m->selection()); });
    m_delete = commandButton(tr("Delete"), QStringLiteral("trash"), this);
    connect(m_delete, &QToolButton::clicked, m, [m] { m->requestDelete(m->selection()); });

    for (QWidget *w :
         {static_cast<QWidget *>(m_selectAll), static_cast<QWidget *>(m_copy), static_cast<QWidget *>(m_add),
          static_cast<QWidget *>(m_divider), static_cast<QWidget *>(m_newFolder),
          static_cast<QWidget *>(m_rename), static_cast<QWidget *>(m_delete)})
        layout->addWidget(w);
    layout->addSpacing(8);
    layout->addStretch(1);

    // The media view's pickers.
    m_media = new QWidget(this);
    auto *mediaRow = new QHBoxLayout(m_media);
    mediaRow->setContentsMargins(0, 0, 0, 0);
    mediaRow->setSpacing(8);
    m_progress = new QLabel(m_media);
    m_progress->setTextFormat(Qt::PlainText);
    m_progress->setFont(tabularDigits(styledFont(TextStyle::caption, font())));
    m_progress->setForegroundRole(QPalette::PlaceholderText);
    m_source = new QComboBox(m_media);
    m_source->setAccessibleName(tr("Source"));
    m_source->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_source->setToolTip(tr("Camera: shot on the phone's camera. Saved: downloaded, saved from apps, or "
                            "received from other devices."));
    // The entries start without text; refreshMedia() fills in name and count. They follow the
    // order of allMediaSources(), so that an index is enough to find the source again.
    for (device::MediaSource source : device::allMediaSources())
        m_source->addItem(QString(), QVariant::fromValue(int(source)));
    // This signal comes only from a choice by the user, not from setCurrentIndex(), so writing the
    // model's source into the picker does not call back into the model. An index outside the list
    // falls back to all sources.
    connect(m_source, &QComboBox::activated, m, [m](int index) {
        m->setMediaSource(device::allMediaSources().value(index, device::MediaSource::all));
    });
    auto *kindBox = new QWidget(m_media);
    kindBox->setAccessibleName(tr("Show"));
    QList<QToolButton *> kindButtons;
    for (model::MediaFilter filter : model::allMediaFilters()) {
        auto *button = new QToolButton(kindBox);
        button->setText(model::rawValue(filter));
        kindButtons.append(button);
    }
    m_kinds = segments(kindBox, kindButtons);
    // The id is the filter's position in allMediaFilters(), as the buttons were made in that
    // order. Checking a button from code does not send this signal.
    connect(m_kinds, &QButtonGroup::idClicked, m,
            [m](int id) { m->setMediaFilter(model::allMediaFilters().value(id, model::MediaFilter::all)); });
    mediaRow->addWidget(m_progress);
    mediaRow->addWidget(m_source);
    mediaRow->addWidget(kindBox);
    layout->addWidget(m_media);

    // The view picker.
    m_viewBox = new QWidget(this);
    m_viewBox->setAccessibleName(tr("View"));
    auto *list = new QToolButton(m_viewBox);
    list->setIcon(symbolIcon(QStringLiteral("list.bullet")));
    list->setToolTip(tr("List"));
    auto *icons = new QToolButton(m_viewBox);
    icons->setIcon(symbolIcon(QStringLiteral("square.grid.2x2")));
    icons->setToolTip(tr("Icons with previews"));
    m_views = segments(m_viewBox, {list, icons});
    // The choice is passed on and not stored here. Id 1 is the second button of the list given to
    // segments(), the icons.
    connect(m_views, &QButtonGroup::idClicked, this, [this](int id) {
        emit viewModeChosen(id == 1 ? model::ViewMode::icons : model::ViewMode::details);
    });
    layout->addWidget(m_viewBox);
    // Checks one button from the start, since an exclusive group begins with none checked.
    setViewMode(model::ViewMode::details);

    // The signals in such a list must all have the same member function type, or the type of the
    // loop variable cannot be deduced. A signal with other parameters needs a connect of its own.
    for (auto signal : {&model::AppModel::selectionChanged, &model::AppModel::displayedItemsChanged,
                        &model::AppModel::phaseChanged, &model::AppModel::locationChanged,
                        &model::AppModel::storagesChanged, &model::AppModel::deviceKindChanged})
        connect(&m_model, signal, this, &CommandBar::refresh);
    for (auto signal : {&model::AppModel::sourceCountsChanged, &model::AppModel::sourceProgressChanged,
                        &model::AppModel::mediaSourceChanged, &model::AppModel::mediaFilterChanged})
        connect(&m_model, signal, this, &CommandBar::refreshMedia);
    // Keeps each original tooltip before fitButtons() replaces it. This must come before
    // refresh(), which calls fitButtons(): with the property still empty, the help texts would be
    // overwritten by the plain names.
    for (QToolButton *button : {m_selectAll, m_copy, m_add, m_newFolder, m_rename, m_delete})
        button->setProperty("help", button->toolTip());
    refresh();
    refreshMedia();
}

void CommandBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitButtons();
}

// Adds up the width the bar would need with all labels showing and compares it with the real
// width. The buttons' widths are worked out from icon and text, not from their size hints, which
// change with the style. The sum is therefore the same in either style, and the bar cannot flip
// back and forth between them.
void CommandBar::fitButtons()
{
    const QList<QToolButton *> buttons{m_selectAll, m_copy, m_add, m_newFolder, m_rename, m_delete};
    auto *row = static_cast<QHBoxLayout *>(layout());
    // Starts with the fixed spacing that the constructor puts after the last button.
    int wanted = 8;
    int shown = 0;
    for (QToolButton *button : buttons) {
        // Tests whether the button itself was hidden. isVisible() would be false for all of them
        // until the bar is on screen, and nothing would be counted.
        if (button->isHidden())
            continue;
        ++shown;
        // The width the button takes with its label, whatever it shows now.
        QString text = button->text();
        // A single ampersand marks a shortcut key and is not drawn, so it must not count towards
        // the width.
        text.remove(QLatin1Char('&'));
        int width = button->iconSize().width() + 4 + button->fontMetrics().horizontalAdvance(text) + 12;
        // The arrow part of the copy button needs room of its own.
        if (button->popupMode() == QToolButton::MenuButtonPopup)
            width += style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, button);
        wanted += width;
    }
    for (QWidget *other : {static_cast<QWidget *>(m_divider), m_media, m_viewBox}) {
        if (!other->isHidden()) {
            wanted += other->sizeHint().width();
            ++shown;
        }
    }
    // One gap is counted for each item shown. With the media pickers hidden, six buttons, the
    // divider and the view picker make 8 items, so 8 gaps of 8 add 64.
    wanted += row->spacing() * shown;
    const bool labelled = wanted <= width();
    for (QToolButton *button : buttons) {
        QString name = button->text();
        name.remove(QLatin1Char('&'));
        const QString help = button->property("help").toString();
        button->setToolButtonStyle(labelled ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
        // With labels, the tooltip is the help text alone. With bare icons it begins with the
        // name, as in "Copy to Computer: Copy the selected items…", or is just the name for a
        // button without help, such as Delete.
        button->setToolTip(labelled || help.isEmpty() ? (labelled ? help : name)
                                                      : name + QStringLiteral(": ") + help);
    }
}

// Shows the mode without announcing it as a choice. The ids come from segments(): 1 for icons, and
// 0 for the list, which also stands for any mode other than icons.
void CommandBar::setViewMode(model::ViewMode mode)
{
    const QSignalBlocker blocker(m_views);
    m_views->button(mode == model::ViewMode::icons ? 1 : 0)->setChecked(true);
}

// Sets texts, enablement and visibility from the model's current state. fitButtons() has to come
// last, because the changed Select All text and the buttons hidden here alter the width needed.
void CommandBar::refresh()
{
    const QSet<quint32> &selection = m_model.selection();
    const bool canModify = m_model.canModify();
    const bool connected = m_model.phase().kind == model::Phase::Kind::connected;
    const auto access = m_model.currentAccess();
    const bool media = m_model.location().isMedia;

    const bool all = m_model.allSelected();
    m_selectAll->setText(all ? tr("Deselect All") : tr("Select All"));
    m_selectAll->setIcon(
        symbolIcon(all ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("checkmark.circle")));
    m_selectAll->setEnabled(m_model.displayedCount() > 0);
    m_copy->setEnabled(!selection.isEmpty());
    m_add->setEnabled(canModify);
    m_newFolder->setEnabled(canModify);
    // Rename needs exactly one item and full access, while Delete is refused only for copyOnly. An
    // access that is neither of the two therefore allows Delete but not Rename.
    m_rename->setEnabled(selection.size() == 1 && connected && access == device::StorageInfo::Access::full);
    m_delete->setEnabled(!selection.isEmpty() && connected &&
                         access != device::StorageInfo::Access::copyOnly);
    for (QWidget *w : {static_cast<QWidget *>(m_add), static_cast<QWidget *>(m_divider),
                       static_cast<QWidget *>(m_newFolder), static_cast<QWidget *>(m_rename)})
        w->setVisible(!media);
    m_media->setVisible(media);
    m_viewBox->setVisible(!media);
    m_viewBox->setEnabled(canModify);
    fitButtons();
}

// Writes progress, counts and both choices from the model into the media controls. The label keeps
// its old text while there is no progress, as it is hidden then.
void CommandBar::refreshMedia()
{
    const auto progress = m_model.sourceProgress();
    m_progress->setVisible(progress.has_value());
    if (progress)
        m_progress->setText(tr("Sorting by source… %1%").arg(*progress));

    const auto &counts = m_model.sourceCounts();
    const auto &sources = device::allMediaSources();
    {
        const QSignalBlocker blocker(m_source);
        for (int i = 0; i < sources.size(); ++i) {
            const QString text =
                QStringLiteral("%1 (%2)").arg(device::rawValue(sources[i])).arg(counts.value(sources[i], 0));
            // An unchanged text is left alone, which spares the picker an update for each entry
            // whenever a single count changes.
            if (m_source->itemText(i) != text)
                m_source->setItemText(i, text);
        }
        // A source that is not in the list gives -1, which leaves no entry chosen.
        m_source->setCurrentIndex(int(sources.indexOf(m_model.mediaSource())));
    }
    const QSignalBlocker blocker(m_kinds);
    // A filter that is not in the list gives -1, for which the group has no button; the checked
    // button then stays as it was.
    if (QAbstractButton *button =
            m_kinds->button(int(model::allMediaFilters().indexOf(m_model.mediaFilter()))))
        button->setChecked(true);
}

} // namespace ui
