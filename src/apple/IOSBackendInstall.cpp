// The iPhone backend's app installs: the package is staged on the device, then installed there.
#include "IOSBackend.h"
#include "device/DeviceError.h"
#include "device/FileNames.h"
#include "device/Log.h"
#include "device/Printable.h"

namespace apple {

using device::DeviceError;

void IOSBackend::install(const IPAPackage &package, const device::ProgressFunction &progress,
                         const std::function<void(int)> &onPercent)
{
    m_worker.assertCurrent("IOSBackend::install");
    if (m_connection->isLost())
        throw DeviceError::disconnected();
    // The staging name comes from the package: it must name one file in the staging folder.
    if (!device::isSafeFileName(package.stagingName))
        throw DeviceError::failed(QStringLiteral("The .ipa file looks damaged, or isn't an app."));

    const std::shared_ptr<AFCClient> media = m_connection->media();
    try {
        media->makeFolder(stagingFolder);
    } catch (const DeviceError &) {
        // there already is fine; a closed connection fails in the upload
    }
    const QString staged = joinPath(stagingFolder, package.stagingName);
    uploadThroughPartial(*media, PartialUploads::mediaStorage, package.url, staged, package.size, progress);

    if (onPercent)
        onPercent(0);
    device::log(QStringLiteral("Installing %1 %2 on %3")
                    .arg(device::printable(package.bundleID),
                         device::printable(package.version.value_or(QString())), device::printable(m_name)));
    const quint64 size = package.size;
    // Asked once a second while the device works: the progress function says whether to go on.
    const auto isCancelled = [&progress, size] { return progress && !progress(size, size); };
    try {
        m_connection->install(QStringLiteral("PublicStaging/") + package.stagingName, package.installOptions,
                              isCancelled, onPercent);
    } catch (...) {
        removeStaged(staged);
        throw;
    }
    m_appsAreCurrent = false;
    device::log(QStringLiteral("Installed ") + device::printable(package.bundleID));
    removeStaged(staged);
}

void IOSBackend::removeStaged(const QString &path) const
{
    const std::shared_ptr<AFCClient> media = m_connection->media();
    try {
        media->remove(path);
    } catch (const DeviceError &) {
        // a failure leaves it; nothing to do
    }
}

} // namespace apple
