/*
 * Fills a list widget with the rows for the phone, its storages, apps and quick places, and keeps
 * its highlight in step with the model. Rows that lead somewhere carry a tag, a packed
 * SidebarItem; titles, the status line and button rows carry none. A click or key move reads the
 * tag and hands it to the model, and a change of location brings the highlight back from there.
 * Changes to the phone, its storages or the quick places throw all rows away and build them anew,
 * so no row pointer or index may be kept across a rebuild.
 */
#include "SidebarView.h"

#include "CapacityBar.h"
#include "ElidedLabel.h"
#include "FocusRing.h"
#include "Icons.h"
#include "Texts.h"
#include "apple/IOSBackend.h"
#include "model/AppModel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace ui {

using model::AppModel;
using model::SidebarItem;
using Kind = model::Phase::Kind;

namespace {

constexpr int tagRole = Qt::UserRole;

// Compares the exact dynamic type, so a class derived from IOSBackend would not count. The null
// check must stay ahead of the typeid, which dereferences the device.
bool iosBackendConnected(const AppModel &model)
{
    const auto &device = model.device();
    return model.phase().kind == Kind::connected && device && typeid(*device) == typeid(apple::IOSBackend);
}

QVariant tagValue(const SidebarItem &item)
{
    // The order is a contract with tagOf, which reads kind, storage and place back by index;
    // change both together.
    return QVariantList{int(item.kind), item.storage, item.place};
}

// Accepts null, as the list reports no current row that way, and gives nullopt for it just as for
// a row without a tag.
std::optional<SidebarItem> tagOf(const QListWidgetItem *row)
{
    const QVariant value = row ? row->data(tagRole) : QVariant();
    if (!value.isValid())
        return std::nullopt;
    const QVariantList parts = value.toList();
    return SidebarItem{SidebarItem::Kind(parts[0].toInt()), parts[1].toUInt(), parts[2].toString()};
}

} // namespace

SidebarView::SidebarView(AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_list = new QListWidget;
    new FocusRing(m_list);
    m_list->setObjectName(QStringLiteral("sidebar"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setIconSize(QSize(16, 16));
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(m_list);

    // The user's choice only; a row that can't be selected leaves the selection as it was.
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *row) {
        if (auto tag = tagOf(row))
            m_model.select(tag);
        else
            showSelection();
    });
    connect(m_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem *row, QListWidgetItem *previous) {
                // Without a tag the row is a title, the status line or a button, none of which can
                // be the current place.
                if (row && !tagOf(row)) {
                    stepOver(row, previous);
                    return;
                }
                // Keyboard moves between rows.
                if (auto tag = tagOf(row); tag && tag != m_model.sidebarSelection())
                    m_model.select(tag);
            });

    // The loop needs one common type for the listed signals; one with other parameters needs its
    // own connect.
    for (auto signal : {&AppModel::phaseChanged, &AppModel::deviceChanged, &AppModel::deviceNameChanged,
                        &AppModel::deviceSymbolChanged, &AppModel::otherDeviceChanged,
                        &AppModel::storagesChanged, &AppModel::quickPlacesChanged})
        connect(&m_model, signal, this, &SidebarView::rebuild);
    // Moving about changes no rows, so the highlight alone is refreshed.
    connect(&m_model, &AppModel::locationChanged, this, &SidebarView::showSelection);
    rebuild();
}

QString SidebarView::phaseText(const AppModel &model)
{
    switch (model.phase().kind) {
    case Kind::searching:
        return tr("No phone connected");
    case Kind::connecting:
        return tr("Connecting…");
    case Kind::chargingOnly:
        return tr("Charging only");
    case Kind::busy:
        return tr("In use by another app");
    case Kind::locked:
        return tr("Waiting for unlock");
    case Kind::failed:
        return tr("Couldn't open");
    case Kind::connected:
        // Empty because rebuild shows the phone and its storages instead of a status line in this
        // phase.
        return {};
    }
    return {};
}

QString SidebarView::storageSymbol(const device::StorageInfo &storage)
{
    switch (storage.role) {
    case device::StorageInfo::Role::drive:
        return storage.isRemovable ? QStringLiteral("sdcard") : QStringLiteral("internaldrive");
    case device::StorageInfo::Role::cameraRoll:
        return QStringLiteral("photo.on.rectangle");
    case device::StorageInfo::Role::app:
        return QStringLiteral("app");
    }
    return {};
}

QListWidgetItem *SidebarView::addSection(const QString &title)
{
    // Passing the list to the constructor appends the row, so the order of the add calls is the
    // order on screen.
    auto *row = new QListWidgetItem(title, m_list);
    row->setFlags(Qt::ItemIsEnabled);
    QFont font = styledFont(TextStyle::caption);
    font.setBold(true);
    row->setFont(font);
    row->setForeground(palette().color(QPalette::PlaceholderText));
    return row;
}

// With `below` the row is drawn by a cell widget, which takes `below` over through its layout; the
// list in turn owns the cell. Without it the item's own icon and text do.
QListWidgetItem *SidebarView::addRow(const QString &symbol, const QString &text,
                                     std::optional<SidebarItem> tag, QWidget *below)
{
    auto *row = new QListWidgetItem(m_list);
    if (tag) {
        row->setData(tagRole, tagValue(*tag));
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    } else {
        row->setFlags(Qt::ItemIsEnabled);
    }
    if (!below) {
        row->setIcon(symbolIcon(symbol));
        row->setText(text);
        return row;
    }
    // A storage with a known capacity: its label, then the bar under the label's text.
    auto *cell = new QWidget;
    auto *layout = new QVBoxLayout(cell);
    layout->setContentsMargins(4, 2, 8, 2);
    layout->setSpacing(3);
    auto *line = new QHBoxLayout;
    line->setSpacing(6);
    auto *icon = new QLabel;
    icon->setPixmap(symbolIcon(symbol).pixmap(16, 16));
    line->addWidget(icon);
    auto *name = new ElidedLabel(Qt::ElideRight);
    name->setText(text);
    line->addWidget(name, 1);
    layout->addLayout(line);
    auto *indented = new QHBoxLayout;
    // 22 is the icon's 16 plus the spacing of 6, which puts the bar's left edge under the name.
    indented->setContentsMargins(22, 0, 0, 0);
    indented->addWidget(below);
    layout->addLayout(indented);
    // Clicks pass through the cell to the list, which would otherwise not report the row as
    // clicked.
    cell->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The list doesn't size a row by its widget, so the height has to be handed over.
    row->setSizeHint(cell->sizeHint());
    m_list->setItemWidget(row, cell);
    return row;
}

QListWidgetItem *SidebarView::addButton(const QString &name, const QString &symbol, const QString &text,
                                        const QString &help, std::function<void()> action)
{
    auto *row = new QListWidgetItem(m_list);
    row->setFlags(Qt::ItemIsEnabled);
    // The text can hold a phone's name, and a push button takes an "&" in it for a shortcut mark.
    auto *button = new QPushButton(symbolIcon(symbol), mnemonicSafe(text));
    button->setObjectName(name);
    button->setFlat(true);
    button->setToolTip(help);
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: palette(highlight); text-align: left; padding: 2px 4px; }"));
    connect(button, &QPushButton::clicked, this, std::move(action));
    row->setSizeHint(button->sizeHint());
    m_list->setItemWidget(row, button);
    return row;
}

void SidebarView::rebuild()
{
    // Voids any move stepOver has deferred, since its target index belongs to the old rows.
    ++m_builds;
    // Clearing and filling can change the current row, which must not reach the model as the
    // user's choice.
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    const bool connected = m_model.phase().kind == Kind::connected;

    addSection(tr("This Phone"));
    if (connected) {
        addRow(m_model.deviceSymbol(), m_model.deviceName(), SidebarItem::phone());
        for (const auto &storage : m_model.mainStorages()) {
            // A capacity of 0 counts as unknown and gives a plain row without a bar.
            CapacityBar *bar = storage.capacity != 0 ? new CapacityBar(storage) : nullptr;
            addRow(storageSymbol(storage), storage.name, SidebarItem::storageRoot(storage.id), bar);
        }
    } else {
        QListWidgetItem *status = addRow(QStringLiteral("cable.connector"), phaseText(m_model), std::nullopt);
        status->setForeground(palette().color(QPalette::PlaceholderText));
    }
    // Independent of the phase: the offer to switch also stands while no phone is connected.
    if (const auto &other = m_model.otherDevice())
        addButton(QStringLiteral("switchPhone"), QStringLiteral("arrow.left.arrow.right"),
                  tr("Switch to %1").arg(*other), tr("Only one phone can be open at a time"),
                  [this] { m_model.switchBackend(); });

    if (iosBackendConnected(m_model)) {
        addSection(tr("Apps"));
        for (const auto &storage : m_model.appStorages())
            addRow(storageSymbol(storage), storage.name, SidebarItem::storageRoot(storage.id));
        addButton(QStringLiteral("installApp"), QStringLiteral("plus.app"), tr("Install App…"),
                  plainToolTip(tr("Install an app (.ipa file) on %1").arg(m_model.deviceName())),
                  [this] { m_model.installApp(); });
    }

    if (connected) {
        addSection(tr("Quick Access"));
        addRow(QStringLiteral("photo.on.rectangle.angled"), tr("Photos & Videos"), SidebarItem::media());
        for (const auto &place : m_model.quickPlaces())
            addRow(place.symbol, place.title, SidebarItem::quickPlace(place.id));
    }
    // Clearing the list dropped the highlight too. The blocker here nests with the one above, so
    // signals stay off until both are gone.
    showSelection();
}

void SidebarView::stepOver(QListWidgetItem *row, QListWidgetItem *previous)
{
    // Titles and button rows take no highlight: the arrow keys pass over them to the next row
    // that does, and a press on one leaves the highlight where it was.
    // The move happens once the view has finished the key's own, which would clear it again.
    int target = -1;
    // Focus entering a button row's own button (Tab, or focus handed on as the page that held it
    // hides) makes that row current: no move between rows, so the highlight stays where it was.
    const QWidget *cell = m_list->itemWidget(row);
    const bool focusIntoButton =
        cell && QApplication::focusWidget() &&
        (cell == QApplication::focusWidget() || cell->isAncestorOf(QApplication::focusWidget()));
    if (QApplication::mouseButtons() == Qt::NoButton && !focusIntoButton) {
        const int from = previous ? m_list->row(previous) : -1;
        const int at = m_list->row(row);
        // The direction follows the key. With a title at row 3, Down from row 2 gives step 1 and
        // tries row 4; Up from row 4 gives -1 and tries row 2. Up from row 1 to a title at 0 finds
        // nothing, so target stays -1 and the highlight returns. Without a previous row, from is
        // -1 and the search runs down.
        const int step = at >= from ? 1 : -1;
        for (int i = at + step; i >= 0 && i < m_list->count() && target < 0; i += step) {
            if (tagOf(m_list->item(i)))
                target = i;
        }
    }
    const int built = m_builds;
    QTimer::singleShot(0, this, [this, target, built] {
        // The rows were rebuilt in between, and rebuild has already set the highlight.
        if (built != m_builds)
            return;
        // Signals are on here, so the new current row goes through currentItemChanged and its
        // place is selected in the model.
        if (target >= 0)
            m_list->setCurrentRow(target);
        else
            showSelection();
    });
}

void SidebarView::showSelection()
{
    // Otherwise setting the current row would come back as a key move and select in the model
    // again.
    const QSignalBlocker blocker(m_list);
    const std::optional<SidebarItem> selected = m_model.sidebarSelection();
    m_list->clearSelection();
    m_list->setCurrentItem(nullptr);
    // Needed before the loop as well: an empty selection would equal the missing tag of the first
    // title and highlight it.
    if (!selected)
        return;
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem *row = m_list->item(i);
        // If no row has the selected tag, the list is left without a highlight.
        if (tagOf(row) == selected) {
            m_list->setCurrentItem(row);
            row->setSelected(true);
            break;
        }
    }
    m_list->viewport()->update();
}

} // namespace ui
