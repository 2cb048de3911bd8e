/*
 * Builds and winds down the model's services and holds the setters through which its observed
 * state changes. Each setter stores the value first and emits its signal last, so a directly
 * connected slot already reads the new value; setters of what the displayed list depends on
 * rebuild that list in between. The displayed list is either held flat or, while a flag is set,
 * made from the month sections when first read.
 */
#include "AppModel.h"

#include "MediaOrder.h"
#include "ModelEnvironment.h"
#include "ThumbnailStore.h"
#include "apple/UsbmuxWatcher.h"
#include "apple/camera/AppleDeviceBrowser.h"
#include "device/AppSettings.h"
#include "device/USBMonitor.h"
#include "transfer/TransferManager.h"

#include <QFileInfo>

namespace model {

// The environment is declared before the services in the class, so it is initialised first and
// their initialisers can use it. They go through m_environment because the parameter has been
// moved from by then. The browser's factory holds its own shared reference, so the environment
// lives as long as the factory does.
AppModel::AppModel(std::shared_ptr<ModelEnvironment> environment, QObject *parent)
    : QObject(parent),
      m_environment(environment ? std::move(environment) : std::make_shared<ModelEnvironment>()),
      m_transfers(std::make_unique<transfer::TransferManager>()),
      m_thumbnails(std::make_unique<ThumbnailStore>()),
      m_usb(std::make_unique<device::USBMonitor>(m_environment->usbEvents())),
      m_appleDevices(std::make_unique<apple::AppleDeviceBrowser>(
          [environment = m_environment] { return environment->makeDeviceBrowser(); },
          m_environment->camerasHaveSystemBacking()))
{
    // No hook here: the setting is read, not written back.
    m_showHidden = device::AppSettings().value(QStringLiteral("ShowHidden"), false).toBool();
    // Month titles need the locale's date patterns, slow to load: loaded now, not in the turn
    // that shows the first photos.
    monthTitle(2000, 1);
    // Without a program for a file the desktop only writes to the terminal; the user is told here.
    connect(m_transfers.get(), &transfer::TransferManager::cannotOpen, this, [this](const QString &path) {
        // Only the last part of the path is shown: /tmp/a/report.pdf gives “report.pdf”.
        setNotice(QStringLiteral("No app on this computer can open “%1”.").arg(QFileInfo(path).fileName()));
    });
}

AppModel::~AppModel()
{
    // A timer left scheduled would fire into a destroyed model.
    if (m_pollTimer)
        runtime::Clock::current().unschedule(*m_pollTimer);
    // Nothing may call back into a model that is gone.
    m_transfers->onPhoneChanged = nullptr;
    // The hooks are cleared in the destructor's body because the services themselves are destroyed
    // only after it, member by member, and could still call back while they end.
    m_transfers->onDisconnect = nullptr;
    m_usb->onChange = nullptr;
    m_appleDevices->onChange = nullptr;
    m_usbmux.reset();
}

// A handle stays in its optional after its task ends, so an absent task and a finished one both
// count as settled. With the connect task done, no storage task and the catalogue task still
// running, the answer is false. Folder loading, media scans and source tasks are not looked at
// here; choresDone() is for those.
bool AppModel::isSettled() const
{
    const auto running = [](const std::optional<runtime::TaskHandle<void>> &task) {
        return task && !task->isDone();
    };
    return !running(m_connectTask) && !running(m_storageTask) && !running(m_catalogueTask);
}

// Every assignment notifies, equal value or not; hooks run after the value is stored.
void AppModel::setPhase(Phase value)
{
    m_phase = std::move(value);
    emit phaseChanged();
}

// Only swaps the shared reference. The previous backend is not closed here, so a caller that has
// to close it must keep its own reference first.
void AppModel::setDevice(DevicePtr value)
{
    m_device = std::move(value);
    emit deviceChanged();
}

void AppModel::setDeviceName(QString value)
{
    m_deviceName = std::move(value);
    emit deviceNameChanged();
}

void AppModel::setDeviceKind(device::DeviceKind value)
{
    m_deviceKind = value;
    emit deviceKindChanged();
}

void AppModel::setDeviceSymbol(QString value)
{
    m_deviceSymbol = std::move(value);
    emit deviceSymbolChanged();
}

void AppModel::setConnectProgress(std::optional<int> value)
{
    m_connectProgress = std::move(value);
    emit connectProgressChanged();
}

void AppModel::setOtherDevice(std::optional<QString> value)
{
    m_otherDevice = std::move(value);
    emit otherDeviceChanged();
}

void AppModel::setStorages(QList<device::StorageInfo> value)
{
    m_storages = std::move(value);
    emit storagesChanged();
}

void AppModel::setQuickPlaces(QList<QuickPlace> value)
{
    m_quickPlaces = std::move(value);
    emit quickPlacesChanged();
}

void AppModel::setLocation(Location value)
{
    m_location = std::move(value);
    emit locationChanged();
}

void AppModel::setBackStack(QList<Location> value)
{
    m_backStack = std::move(value);
    emit backStackChanged();
}

void AppModel::setForwardStack(QList<Location> value)
{
    m_forwardStack = std::move(value);
    emit forwardStackChanged();
}

void AppModel::setItems(QList<device::RemoteItem> value)
{
    m_items = std::move(value);
    updateDisplayedItems();
    emit itemsChanged();
}

// Const for callers, yet it may fill the mutable cache, without a lock, so it belongs on the main
// thread. Months of 3 and 2 items become one list of 5, in section order.
const QList<device::RemoteItem> &AppModel::displayedItems() const
{
    if (m_displayedFromSections) {
        QList<device::RemoteItem> list;
        // A capacity hint only: a count that differs from the sections' total costs time or
        // memory, not items.
        list.reserve(m_displayedCount);
        for (const MediaSection &section : m_mediaSections)
            list.append(section.items);
        // The list is kept and the flag cleared, so later calls return it without walking the
        // months again.
        m_displayedItems = std::move(list);
        m_displayedFromSections = false;
    }
    return m_displayedItems;
}

void AppModel::setDisplayedItems(QList<device::RemoteItem> value)
{
    m_displayedItems = std::move(value);
    // Were the flag left set, the next read would replace this list with one made from the
    // sections.
    m_displayedFromSections = false;
    m_displayedCount = m_displayedItems.size();
    // Counted once per assignment, so displayedVideoCount() needs neither a walk nor the list
    // itself.
    m_displayedVideoCount =
        std::count_if(m_displayedItems.cbegin(), m_displayedItems.cend(),
                      [](const auto &item) { return item.mediaKind == device::MediaKind::video; });
    emit displayedItemsChanged();
}

void AppModel::setIsLoading(bool value)
{
    m_isLoading = value;
    emit isLoadingChanged();
}

void AppModel::setLoadError(std::optional<QString> value)
{
    m_loadError = std::move(value);
    emit loadErrorChanged();
}

// Takes the ids as given: they are not checked against the displayed list, and the selection
// anchor stays where it was.
void AppModel::setSelection(QSet<quint32> value)
{
    m_selection = std::move(value);
    emit selectionChanged();
}

void AppModel::setSortOrder(SortOrder value)
{
    m_sortOrder = std::move(value);
    updateDisplayedItems();
    emit sortOrderChanged();
}

void AppModel::setSearchText(QString value)
{
    m_searchText = std::move(value);
    updateDisplayedItems();
    emit searchTextChanged();
}

void AppModel::setShowHidden(bool value)
{
    m_showHidden = value;
    // The same key the constructor reads at the next start; it is written on every call, even when
    // the value is unchanged.
    device::AppSettings().setValue(QStringLiteral("ShowHidden"), value);
    updateDisplayedItems();
    emit showHiddenChanged();
}

void AppModel::setMediaFilter(MediaFilter value)
{
    m_mediaFilter = value;
    updateDisplayedItems();
    emit mediaFilterChanged();
}

void AppModel::setMediaSource(device::MediaSource value)
{
    m_mediaSource = value;
    updateDisplayedItems();
    emit mediaSourceChanged();
}

void AppModel::setSourceCounts(QHash<device::MediaSource, int> value)
{
    m_sourceCounts = std::move(value);
    emit sourceCountsChanged();
}

void AppModel::setSourceProgress(std::optional<int> value)
{
    m_sourceProgress = std::move(value);
    emit sourceProgressChanged();
}

// Leaves the counts and m_displayedFromSections alone. While that flag is set, the next
// displayedItems() is made from whatever sections are stored then, so a caller that changes the
// months must keep m_displayedCount and m_displayedVideoCount in step with them.
void AppModel::setMediaSections(QList<MediaSection> value)
{
    m_mediaSections = std::move(value);
    emit mediaSectionsChanged();
}

void AppModel::setIsScanningMedia(bool value)
{
    m_isScanningMedia = value;
    emit isScanningMediaChanged();
}

void AppModel::setMediaScanFolder(QString value)
{
    m_mediaScanFolder = std::move(value);
    emit mediaScanFolderChanged();
}

void AppModel::setNameDraft(QString value)
{
    m_nameDraft = std::move(value);
    emit nameDraftChanged();
}

void AppModel::setIsCreatingFolder(bool value)
{
    m_isCreatingFolder = value;
    emit isCreatingFolderChanged();
}

void AppModel::setRenameTarget(std::optional<device::RemoteItem> value)
{
    m_renameTarget = std::move(value);
    emit renameTargetChanged();
}

void AppModel::setPendingDelete(QList<device::RemoteItem> value)
{
    m_pendingDelete = std::move(value);
    emit pendingDeleteChanged();
}

// Since an equal value notifies too, failing to open the same file twice announces the same text
// twice.
void AppModel::setNotice(std::optional<QString> value)
{
    m_notice = std::move(value);
    emit noticeChanged();
}

} // namespace model
