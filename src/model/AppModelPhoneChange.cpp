// Bringing the model up to date after a job or the model itself changed the phone.
#include "AppModel.h"
#include "transfer/PhoneChange.h"

namespace model {

using device::RemoteItem;
using transfer::PhoneChange;

void AppModel::handlePhoneChange(const PhoneChange &change)
{
    // Any folder may have changed, so no cached listing is kept.
    m_listings.clear();
    if (m_device)
        keepTask(runtime::spawn(refreshStorages(m_device, false)));
    switch (change.kind) {
    case PhoneChange::Kind::added:
        resetMedia();
        break;
    case PhoneChange::Kind::outOfDate:
        rescanMedia();
        break;
    // Changed apps affect only the storages, already being refreshed above; the items shown stay.
    case PhoneChange::Kind::apps:
        return;
    case PhoneChange::Kind::deleted: {
        QList<RemoteItem> media = m_media;
        media.removeIf([&change](const RemoteItem &item) { return change.ids.contains(item.id); });
        m_media = std::move(media);
        noteMediaRemoved(change.ids);
        // Deleted ids must leave the selection too, or later actions would still count them.
        setSelection(m_selection - change.ids);
        break;
    }
    }
    if (m_location.isMedia) {
        setItems(m_media);
        if (!m_mediaComplete && !m_mediaTask)
            startMediaScan();
    } else if (m_location.storageID) {
        // Forced, so that the folder is read from the phone again.
        loadFolder(true);
    }
}

} // namespace model
