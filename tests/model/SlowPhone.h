#pragma once

#include "DemoWrapper.h"
#include "device/DeviceError.h"
#include "device/DeviceWorker.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace model_test {

// The demo backend over a folder, each of whose downloads takes about two seconds unless its job
// is cancelled first.
class SlowPhone final : public DemoWrapper
{
public:
    using DemoWrapper::DemoWrapper;

    runtime::Task<void> download(device::RemoteItem item, QString to,
                                 device::ProgressFunction progress) override
    {
        ++downloads;
        auto wait = [progress] {
            for (int step = 0; step < 200; ++step) {
                if (!progress(0, 1))
                    throw device::DeviceError::cancelled();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        co_await worker.run(device::Priority::urgent, std::move(wait));
        co_await demo.download(std::move(item), std::move(to), std::move(progress));
    }

    std::atomic<int> downloads{0};
    device::DeviceWorker worker{QStringLiteral("slow phone")};
};

} // namespace model_test
