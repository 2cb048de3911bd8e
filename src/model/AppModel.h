#pragma once

#include "Location.h"
#include "MediaFilter.h"
#include "MediaFolders.h"
#include "MediaSection.h"
#include "Phase.h"
#include "QuickPlace.h"
#include "SidebarItem.h"
#include "SortKey.h"
#include "device/DeviceBackend.h"
#include "device/DeviceKind.h"
#include "device/MediaSource.h"
#include "device/RemoteItem.h"
#include "device/StorageInfo.h"
#include "device/USBMonitor.h"
#include "runtime/Clock.h"
#include "runtime/Spawn.h"
#include "runtime/Task.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

class QMimeData;

namespace apple {
class AppleBackend;
class CameraDevice;
class AppleDeviceBrowser;
class IOSBackend;
class IOSConnection;
class UsbmuxWatcher;
} // namespace apple
namespace transfer {
class TransferManager;
struct PhoneChange;
} // namespace transfer

namespace model {

class ThumbnailStore;
class ModelEnvironment;
class FilePanels;
class DragExport;
struct DragExportState;

using DevicePtr = std::shared_ptr<device::DeviceBackend>;

// The application's one model: the phone it has open, where the browser stands, what it shows and
// every action the user can take. Lives on the main thread for the life of the process.
//
// Observed members have a getter, a setter and a change signal. Every assignment notifies, equal
// value or not, and a member's hook (the displayed list, the "ShowHidden" setting) runs inside the
// setter after the value is stored. Views connect only to their own user-action signals and write
// model values into widgets under a QSignalBlocker, so no write comes back.
class AppModel : public QObject
{
    Q_OBJECT

public:
    // The key of the folder listing cache: (storage id, folder id; 0xFFFFFFFF for the root).
    struct FolderKey
    {
        quint32 storage = 0;
        quint32 folder = 0;
        bool operator==(const FolderKey &) const = default;
    };

    // Every seam a test replaces (USB queries, processes, clock, detection, settings, the camera
    // browser) comes through `environment`; none given means the real system.
    explicit AppModel(std::shared_ptr<ModelEnvironment> environment = nullptr, QObject *parent = nullptr);
    ~AppModel() override;

    ModelEnvironment &environment() const { return *m_environment; }

    // ---- Observed members -------------------------------------------------------------------
    const Phase &phase() const { return m_phase; }
    void setPhase(Phase value);
    const DevicePtr &device() const { return m_device; }
    void setDevice(DevicePtr value);
    const QString &deviceName() const { return m_deviceName; }
    void setDeviceName(QString value);
    device::DeviceKind deviceKind() const { return m_deviceKind; }
    void setDeviceKind(device::DeviceKind value);
    const QString &deviceSymbol() const { return m_deviceSymbol; }
    void setDeviceSymbol(QString value);
    std::optional<int> connectProgress() const { return m_connectProgress; }
    void setConnectProgress(std::optional<int> value);
    const std::optional<QString> &otherDevice() const { return m_otherDevice; }
    void setOtherDevice(std::optional<QString> value);
    const QList<device::StorageInfo> &storages() const { return m_storages; }
    void setStorages(QList<device::StorageInfo> value);
    const QList<QuickPlace> &quickPlaces() const { return m_quickPlaces; }
    void setQuickPlaces(QList<QuickPlace> value);
    const Location &location() const { return m_location; }
    void setLocation(Location value);
    const QList<Location> &backStack() const { return m_backStack; }
    void setBackStack(QList<Location> value);
    const QList<Location> &forwardStack() const { return m_forwardStack; }
    void setForwardStack(QList<Location> value);
    const QList<device::RemoteItem> &items() const { return m_items; }
    void setItems(QList<device::RemoteItem> value); // hook: updateDisplayedItems()
    // In the media view while a scan adds slices, the list is made from the month sections when
    // first asked for: keeping a long flat list merged as well would move all of it every slice.
    const QList<device::RemoteItem> &displayedItems() const;
    void setDisplayedItems(QList<device::RemoteItem> value);
    // The length of displayedItems() and how many of them are videos, without making the list.
    qsizetype displayedCount() const { return m_displayedCount; }
    qsizetype displayedVideoCount() const { return m_displayedVideoCount; }
    bool isLoading() const { return m_isLoading; }
    void setIsLoading(bool value);
    const std::optional<QString> &loadError() const { return m_loadError; }
    void setLoadError(std::optional<QString> value);
    const QSet<quint32> &selection() const { return m_selection; }
    void setSelection(QSet<quint32> value);
    const SortOrder &sortOrder() const { return m_sortOrder; }
    void setSortOrder(SortOrder value); // hook: updateDisplayedItems()
    const QString &searchText() const { return m_searchText; }
    void setSearchText(QString value); // hook: updateDisplayedItems()
    bool showHidden() const { return m_showHidden; }
    void setShowHidden(bool value); // hook: writes "ShowHidden", then updateDisplayedItems()
    MediaFilter mediaFilter() const { return m_mediaFilter; }
    void setMediaFilter(MediaFilter value); // hook: updateDisplayedItems()
    device::MediaSource mediaSource() const { return m_mediaSource; }
    void setMediaSource(device::MediaSource value); // hook: updateDisplayedItems()
    const QHash<device::MediaSource, int> &sourceCounts() const { return m_sourceCounts; }
    void setSourceCounts(QHash<device::MediaSource, int> value);
    std::optional<int> sourceProgress() const { return m_sourceProgress; }
    void setSourceProgress(std::optional<int> value);
    const QList<MediaSection> &mediaSections() const { return m_mediaSections; }
    void setMediaSections(QList<MediaSection> value);
    bool isScanningMedia() const { return m_isScanningMedia; }
    void setIsScanningMedia(bool value);
    const QString &mediaScanFolder() const { return m_mediaScanFolder; }
    void setMediaScanFolder(QString value);
    const QString &nameDraft() const { return m_nameDraft; }
    void setNameDraft(QString value);
    bool isCreatingFolder() const { return m_isCreatingFolder; }
    void setIsCreatingFolder(bool value);
    const std::optional<device::RemoteItem> &renameTarget() const { return m_renameTarget; }
    void setRenameTarget(std::optional<device::RemoteItem> value);
    const QList<device::RemoteItem> &pendingDelete() const { return m_pendingDelete; }
    void setPendingDelete(QList<device::RemoteItem> value);
    const std::optional<QString> &notice() const { return m_notice; }
    void setNotice(std::optional<QString> value);

    // ---- Owned services (never replaced) ------------------------------------------------------
    transfer::TransferManager &transfers() const { return *m_transfers; }
    ThumbnailStore &thumbnails() const { return *m_thumbnails; }
    device::USBMonitor &usb() const { return *m_usb; }
    apple::AppleDeviceBrowser &appleDevices() const { return *m_appleDevices; }

    // ---- Plain state, read by tests and by the model's own parts ------------------------------
    bool preferApple() const { return m_preferApple; }
    bool androidRequested() const { return m_androidRequested; }
    bool isStarted() const { return m_started; }
    const QHash<FolderKey, QList<device::RemoteItem>> &listings() const { return m_listings; }
    const QList<device::RemoteItem> &media() const { return m_media; }
    bool mediaComplete() const { return m_mediaComplete; }
    // Why the last scan found nothing where photos and videos are kept (the phone refused its
    // camera roll, as a locked iPhone does); none when the scan could read it.
    const std::optional<QString> &mediaProblem() const { return m_mediaProblem; }
    const MediaFolders &mediaFolders() const { return m_mediaFolders; }
    const QHash<quint32, device::MediaSource> &sources() const { return m_sources; }
    std::optional<quint32> selectionAnchor() const { return m_selectionAnchor; }

    // ---- Connection attempt (AppModelConnection.cpp) -------------------------------------------
    // Who asks for an attempt. After an attempt that ended `failed` only a change of the devices
    // or the user's own request starts another; a poll or a camera-list event does not.
    enum class Asker
    {
        change,
        poll,
    };
    // Named connectAfter, not connect, so that it does not hide QObject::connect. A call that
    // comes while an attempt runs is remembered and runs after it, at its own due time at the
    // earliest.
    void connectAfter(std::chrono::milliseconds delay, Asker asker = Asker::change);
    // The user asks for an attempt ("Try Again", "Reconnect Phone"): the desktop may be asked
    // once more to let go of the phone, then connectAfter(0).
    void reconnect();
    // No connection attempt, storage retry or catalogue watch is under way (tests and shutdown
    // wait for it before the model goes).
    bool isSettled() const;

    // ---- Start-up, device events, disconnection (AppModelEvents.cpp) ---------------------------
    void start();
    void poll();
    void usbChanged();
    // usbmuxd saw an iPhone or iPad come or go over USB.
    void usbmuxChanged(bool attached, const QString &udid);
    void appleDevicesChanged();
    runtime::Task<void> adopt(DevicePtr backend);
    runtime::Task<void> attach();
    void updateOtherDevice();
    void switchBackend();
    void disconnect();
    void handleDisconnect();
    void present(std::exception_ptr error);
    // Quitting: stops every attempt, retry and poll and cancels the file operations. The phone
    // closes once the transfer queue has run out (the cancelled job's clean-up of its partial file
    // still needs it), at the latest after `queueLimit`, on a thread of its own: MTP's close may
    // wait seconds for its worker. shutdownDone() tells when that is over.
    void shutdown(std::chrono::milliseconds queueLimit = std::chrono::seconds(5));
    // The end of shutdown(): true when the queue ran out in time. Invalid before shutdown().
    runtime::TaskHandle<bool> shutdownDone() const { return m_shutdownDone; }

    // ---- Navigation, history, listing cache (AppModelNavigation.cpp) ---------------------------
    void show(Location location);
    void navigate(Location location);
    void goBack();
    void goForward();
    void reload();
    void loadFolder(bool force);
    runtime::Task<QList<device::RemoteItem>> listing(quint32 storage, quint32 folder, bool force);
    std::optional<Location> parentLocation() const;
    QString title() const;
    bool canModify() const;
    device::StorageInfo::Access currentAccess() const;
    QList<device::StorageInfo> mainStorages() const;
    QList<device::StorageInfo> appStorages() const;
    std::optional<device::StorageInfo> primaryStorage() const;

    // ---- Quick places and sidebar selection (AppModelQuickPlaces.cpp) --------------------------
    runtime::Task<void> loadQuickPlaces();
    runtime::Task<void> openQuickPlace(QuickPlace place, device::StorageInfo storage);
    runtime::Task<std::optional<Location>> resolve(QStringList path, device::StorageInfo storage);
    std::optional<SidebarItem> sidebarSelection() const;
    void select(std::optional<SidebarItem> item);

    // ---- Displayed list (AppModelDisplay.cpp) --------------------------------------------------
    void updateDisplayedItems();
    // What updateDisplayedItems() would show after `added` joined the end of the media list, made
    // from the months as they are: the new items are filtered, ordered and merged into them, so
    // its cost follows the slice and the months' lengths, not a sort of everything.
    void appendDisplayedMedia(const QList<device::RemoteItem> &added);
    void sortForDisplay(QList<device::RemoteItem> &list) const;
    void pruneSelection();

    // ---- Selection and opening (AppModelSelection.cpp) -----------------------------------------
    // A click on a tile; the view passes the click count and modifiers of its mouse event
    // (Ctrl is the Command key here).
    void click(const device::RemoteItem &item, int clickCount, Qt::KeyboardModifiers modifiers);
    void toggleSelection(const QList<device::RemoteItem> &items);
    bool allSelected() const;
    void toggleSelectAll();
    void open(const QSet<quint32> &ids);
    void showInFolder(quint32 id);
    static QList<device::RemoteItem> itemsWithIDs(const QList<device::RemoteItem> &list,
                                                  const QSet<quint32> &ids);

    // ---- File actions (AppModelActions.cpp) ----------------------------------------------------
    // The quick destinations of "Copy to Computer": title, icon symbol, folder of this computer.
    struct Destination
    {
        QString title;
        QString symbol;
        QString folder;
    };
    static const QList<Destination> &macDestinations();
    // "LastDestination", else the Downloads folder.
    QString lastDestination() const;
    // The open panels are window things; the window hands the model its implementation.
    void setFilePanels(std::shared_ptr<FilePanels> panels);
    // No destination asks with a panel.
    void copyToComputer(const QSet<quint32> &ids, std::optional<QString> destination);
    void copyToPhone();
    bool upload(const QStringList &paths);
    void beginNewFolder();
    void commitNewFolder();
    std::optional<QString> validatedName(const QString &draft,
                                         const std::optional<device::RemoteItem> &renaming);
    void beginRename(const QSet<quint32> &ids);
    void commitRename();
    void requestDelete(const QSet<quint32> &ids);
    void confirmDelete();
    void installApp();
    // Dragging shown items out to a file manager: the data of a copy-only drag (its file URLs are
    // made when the drop asks for them, see docs/ARCHITECTURE.md), or null when the drag is
    // refused (nothing to drag, no phone, or a transfer running, which `notice` then explains).
    // The caller owns the result (QDrag takes it).
    QMimeData *dragData(const QSet<quint32> &ids);

    // ---- Media scan, order, sources, phone changes ----------------------------------------------
    void resetMedia();
    void startMediaScan();
    void rescanMedia();
    // Shows the scan's problem as the load error of Photos & Videos when it found nothing.
    void showMediaProblem();
    // While the scan's problem stands on an iPhone (it refuses its camera roll while locked),
    // listens for the phone's news that its lock switched, and reads the photos again then.
    void watchForUnlock();
    runtime::Task<void> watchLockOf(std::shared_ptr<apple::IOSBackend> iPhone);
    void lockSwitched(const std::shared_ptr<apple::IOSBackend> &iPhone);
    runtime::Task<bool> walkMedia(bool initial);
    // Makes what a walk found the media list, keeping deletes and renames made since it started.
    void publishMedia(QList<device::RemoteItem> found, MediaFolders folders);
    // A first scan's publication: appends what the walk found since the last one to the media list
    // and to what is shown, a slice of items per turn of the event loop.
    runtime::Task<void> publishFound(QList<device::RemoteItem> found, MediaFolders folders);
    void appendMedia(QList<device::RemoteItem> slice, const MediaFolders &folders);
    // Records the user's own changes to the media list, for a walk that is running.
    void noteMediaRemoved(const QSet<quint32> &ids);
    void noteMediaRenamed(const device::RemoteItem &item);
    static void orderMediaFolders(QList<Location> &folders);
    void classifySources();
    // Phones other than iPhones: where a photo came from follows from its folder alone.
    bool sourcesByFolder() const;
    // Sources of every scanned item by its folder, without refreshing the displayed list.
    void classifyByFolder();
    void classifyByFolder(const QList<device::RemoteItem> &items);
    void handlePhoneChange(const transfer::PhoneChange &change);

    // Whether every task of navigation, media and the file actions has ended (tests and
    // shutdown wait for it before the model goes).
    bool choresDone() const;

signals:
    void phaseChanged();
    void deviceChanged();
    void deviceNameChanged();
    void deviceKindChanged();
    void deviceSymbolChanged();
    void connectProgressChanged();
    void otherDeviceChanged();
    void storagesChanged();
    void quickPlacesChanged();
    void locationChanged();
    void backStackChanged();
    void forwardStackChanged();
    void itemsChanged();
    void displayedItemsChanged();
    void isLoadingChanged();
    void loadErrorChanged();
    void selectionChanged();
    void sortOrderChanged();
    void searchTextChanged();
    void showHiddenChanged();
    void mediaFilterChanged();
    void mediaSourceChanged();
    void sourceCountsChanged();
    void sourceProgressChanged();
    void mediaSectionsChanged();
    void isScanningMediaChanged();
    void mediaScanFolderChanged();
    void nameDraftChanged();
    void isCreatingFolderChanged();
    void renameTargetChanged();
    void pendingDeleteChanged();
    void noticeChanged();

private:
    // Observed members, in declaration order.
    Phase m_phase;
    DevicePtr m_device;
    QString m_deviceName;
    device::DeviceKind m_deviceKind = device::DeviceKind::android;
    QString m_deviceSymbol = QStringLiteral("smartphone");
    std::optional<int> m_connectProgress;
    std::optional<QString> m_otherDevice;
    QList<device::StorageInfo> m_storages;
    QList<QuickPlace> m_quickPlaces;
    Location m_location = Location::root();
    QList<Location> m_backStack;
    QList<Location> m_forwardStack;
    QList<device::RemoteItem> m_items;
    mutable QList<device::RemoteItem> m_displayedItems;
    mutable bool m_displayedFromSections = false; // m_displayedItems is to be made from the sections
    qsizetype m_displayedCount = 0;
    qsizetype m_displayedVideoCount = 0;
    bool m_isLoading = false;
    std::optional<QString> m_loadError;
    QSet<quint32> m_selection;
    SortOrder m_sortOrder{SortKey{SortKey::Field::name, true}};
    QString m_searchText;
    bool m_showHidden = false;
    MediaFilter m_mediaFilter = MediaFilter::all;
    device::MediaSource m_mediaSource = device::MediaSource::all;
    QHash<device::MediaSource, int> m_sourceCounts;
    std::optional<int> m_sourceProgress;
    QList<MediaSection> m_mediaSections;
    bool m_isScanningMedia = false;
    QString m_mediaScanFolder;
    QString m_nameDraft;
    bool m_isCreatingFolder = false;
    std::optional<device::RemoteItem> m_renameTarget;
    QList<device::RemoteItem> m_pendingDelete;
    std::optional<QString> m_notice;

    // Owned services.
    std::shared_ptr<ModelEnvironment> m_environment;
    std::unique_ptr<transfer::TransferManager> m_transfers;
    std::unique_ptr<ThumbnailStore> m_thumbnails;
    std::unique_ptr<device::USBMonitor> m_usb;
    std::unique_ptr<apple::AppleDeviceBrowser> m_appleDevices;
    std::unique_ptr<apple::UsbmuxWatcher> m_usbmux;
    std::shared_ptr<FilePanels> m_panels;

    // Plain state.
    bool m_preferApple = false;
    bool m_androidRequested = false;
    QHash<FolderKey, QList<device::RemoteItem>> m_listings;
    std::optional<runtime::TaskHandle<void>> m_loadTask;
    std::optional<runtime::TaskHandle<void>> m_connectTask;
    std::optional<runtime::TaskHandle<void>> m_storageTask;
    std::optional<runtime::Clock::TimerId> m_pollTimer;
    bool m_started = false;
    std::optional<quint32> m_selectionAnchor;
    QList<device::RemoteItem> m_media;
    bool m_mediaComplete = false;
    std::optional<QString> m_mediaProblem;
    MediaFolders m_mediaFolders;
    std::optional<runtime::TaskHandle<void>> m_mediaTask;
    // Deletes and renames made while a walk runs; its listings may predate them.
    QSet<quint32> m_mediaRemovedSinceWalk;
    QHash<quint32, device::RemoteItem> m_mediaRenamedSinceWalk;
    QHash<quint32, device::MediaSource> m_sources;
    std::optional<runtime::TaskHandle<void>> m_sourceTask;

    // ---- Private parts of the connection and events (model1 adds below) ----
    // What the camera-roll step found for an iPhone or iPad.
    struct CameraRoll
    {
        enum class Access
        {
            imageCapture, // `backend` serves the camera roll
            direct,       // the iPhone backend reads it over the file service
            locked,       // a camera of the device showed up, always restricted
            cancelled     // the attempt was cancelled (the model is shutting down)
        };
        Access access;
        std::shared_ptr<apple::AppleBackend> backend;
    };

    static constexpr std::chrono::milliseconds pollInterval{4000};
    static constexpr std::chrono::milliseconds storageRetryDelay{1500};
    static constexpr std::chrono::milliseconds catalogueProgressInterval{400};
    static constexpr std::chrono::milliseconds cameraRollWait{5000};
    static constexpr std::chrono::milliseconds cameraRollLook{250};

    // Whether a USB serial and a UDID name the same device (dashes and case aside).
    static bool sameSerial(const QString &usbSerial, const QString &udid);
    // Whether a camera of the device browser is the camera roll of this connection.
    static bool isCameraOf(const apple::CameraDevice &camera, const apple::IOSConnection &connection);
    // The camera of the device browser that is this connection's camera roll; none when none is.
    std::shared_ptr<apple::CameraDevice> cameraOf(const apple::IOSConnection &connection) const;
    // A still-image interface of Apple's vendor id is attached.
    bool appleInterfacePresent();
    // The camera browser has reported every device on the bus at least once since an Apple device
    // last appeared: a camera it does not list will not come.
    bool cameraListSettled() const;
    runtime::Task<void> runConnection(runtime::Clock::TimePoint due);
    runtime::Task<void> attemptConnect();
    runtime::Task<CameraRoll> attachCameraRoll(std::shared_ptr<apple::IOSConnection> connection);
    runtime::Task<void> retryStorages(DevicePtr current);
    runtime::Task<void> watchCatalogue(DevicePtr current);
    void schedulePoll();
    static void closeInBackground(DevicePtr backend);
    runtime::Task<bool> closeAfterQueue(DevicePtr backend, std::chrono::milliseconds queueLimit);
    runtime::TaskHandle<bool> m_shutdownDone;

    bool m_isShutDown = false;
    // When the next attempt is due, asked for while one ran.
    std::optional<runtime::Clock::TimePoint> m_wakeUp;
    // The wake-up was asked for by a change or the user, so it follows even a failed attempt.
    bool m_wakeUpAfterFailure = false;
    std::optional<runtime::TaskHandle<void>> m_catalogueTask;
    // The desktop was asked to let go of the phone since the last plug-in or the user's request.
    bool m_takeOverSpent = false;
    // The USB devices at the last change, to tell a plug-in.
    QList<device::USBMonitor::Device> m_lastDevices;
    // When an Apple device last appeared on the bus (or the model started).
    runtime::Clock::TimePoint m_appleAppearedAt{};

    // ---- Private parts of navigation, display, actions and media (model2 adds below) ----
    friend class DragExport;
    // Keeps the handle of a task the model started and nothing else tracks (choresDone()).
    void keepTask(runtime::TaskHandle<void> task);
    runtime::Task<void> listFolder(Location captured, FolderKey key);
    runtime::Task<void> refreshStorages(DevicePtr backend, bool forgetApps);
    // Opens a place for the user who stood at `from` on the phone `backend`.
    runtime::Task<void> openQuickPlaceFrom(QuickPlace place, device::StorageInfo storage, Location from,
                                           DevicePtr backend);
    runtime::Task<void> createFolderOnPhone(DevicePtr backend, QString name, quint32 storage, quint32 parent);
    runtime::Task<void> renameOnPhone(DevicePtr backend, device::RemoteItem item, QString name);
    runtime::Task<void> installFrom(QString path, DevicePtr backend);
    void startDragExport(QList<device::RemoteItem> items, DevicePtr backend,
                         std::shared_ptr<DragExportState> state);
    runtime::Task<void> exportForDrag(QList<device::RemoteItem> items, DevicePtr backend,
                                      std::shared_ptr<DragExportState> state);
    runtime::Task<void> runMediaScan(bool initial, std::chrono::steady_clock::time_point start);
    runtime::Task<void> runRescan(std::chrono::steady_clock::time_point start);
    runtime::Task<void> classifyEach(QList<device::RemoteItem> pending, DevicePtr backend,
                                     std::chrono::steady_clock::time_point start);

    std::vector<runtime::TaskHandle<void>> m_chores;
};

inline size_t qHash(const AppModel::FolderKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.storage, key.folder);
}

} // namespace model
