// Minimal stand-ins until navigation lands: the connection needs show() to place a new phone.
#include "AppModel.h"

namespace model {

void AppModel::show(Location location)
{
    setLocation(std::move(location));
    setSelection({});
}

runtime::Task<void> AppModel::loadQuickPlaces()
{
    co_return;
}

void AppModel::updateDisplayedItems()
{
    setDisplayedItems(m_items);
}

void AppModel::resetMedia()
{
    if (m_mediaTask)
        m_mediaTask->cancel();
    if (m_sourceTask)
        m_sourceTask->cancel();
    m_media.clear();
    m_mediaComplete = false;
    m_mediaFolders.clear();
    m_sources.clear();
}

void AppModel::handlePhoneChange(const transfer::PhoneChange &) {}

} // namespace model
