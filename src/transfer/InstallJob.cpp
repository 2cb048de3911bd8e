// Install jobs: an app package copied to an iPhone or iPad and installed there.
#include "Engine.h"
#include "apple/IOSBackend.h"
#include "runtime/MainThread.h"

namespace transfer {

void TransferManager::install(apple::IPAPackage package, std::shared_ptr<apple::IOSBackend> device)
{
    const QString title = QStringLiteral("Installing “%1”").arg(package.name);
    auto make = [title, device] {
        return std::make_shared<detail::WorkingJob>(TransferJob::Kind::install, title, device);
    };
    auto work = [this, package, device](WorkingPtr job) {
        return m_engine->installJob(package, device, std::move(job));
    };
    enqueue(std::move(make), std::move(work));
}

} // namespace transfer

namespace transfer::detail {

runtime::Task<void> Engine::installJob(apple::IPAPackage package, std::shared_ptr<apple::IOSBackend> device,
                                       JobPtr job)
{
    const QString deviceName = device->name();
    job->setTotalFiles(1);
    job->setTotalBytes(package.size);
    job->setStage(TransferJob::Stage::working);
    job->setStartedAt(runtime::Clock::current().now());
    job->setCurrentName(QStringLiteral("Copying to ") + deviceName + QStringLiteral("…"));

    device::ProgressFunction progress = progressFunction(job, 0, package.size);
    // Called on the worker, then on the installation service's thread: it only hands the value
    // to the main thread, where a percentage that arrives after the job ended changes nothing.
    std::weak_ptr<WorkingJob> weakJob = job;
    std::function<void(int)> onPercent = [weakJob, deviceName](int percent) {
        runtime::postToMain([weakJob, deviceName, percent] {
            const JobPtr target = weakJob.lock();
            if (!target || target->hasEnded())
                return;
            target->setInstallPercent(percent);
            target->setCurrentName(
                QStringLiteral("Installing on %1… %2%").arg(deviceName, QString::number(percent)));
        });
    };
    auto work = [device, package, progress, onPercent] { device->install(package, progress, onPercent); };

    std::exception_ptr error;
    try {
        co_await device->worker().run(device::Priority::urgent, std::move(work));
    } catch (...) {
        error = std::current_exception();
    }
    if (!error)
        job->setDoneFiles(1);
    else
        record(error, package.name, job);
    finish(job, QStringLiteral("Installed “%1” on %2").arg(package.name, deviceName), {});
    phoneChanged(job, PhoneChange{PhoneChange::Kind::apps, {}});
}

} // namespace transfer::detail
