// Stand-ins for the parts of the model that the connection work brings (start-up, events,
// thumbnails), so the navigation, display and file actions can be built and tested before it
// lands. Remove this file when AppModelEvents.cpp and ThumbnailStore.cpp are in.
#include "AppModel.h"
#include "ThumbnailStore.h"
#include "device/DeviceError.h"
#include "device/ErrorText.h"

namespace model {

ThumbnailStore::ThumbnailStore() = default;
ThumbnailStore::~ThumbnailStore() = default;
void ThumbnailStore::clear() {}

void AppModel::handleDisconnect()
{
    if (!m_device)
        return;
    m_device = nullptr;
    emit deviceChanged();
    resetMedia();
    m_listings.clear();
    setStorages({});
    setItems({});
    setLocation(Location::root());
    setPhase(Phase::searching());
}

void AppModel::present(std::exception_ptr error)
{
    if (device::isCancellation(error))
        return;
    if (device::isDisconnection(error)) {
        handleDisconnect();
        return;
    }
    setNotice(device::localizedDescription(error));
}

} // namespace model
