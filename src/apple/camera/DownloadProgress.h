#pragma once

#include <functional>
#include <mutex>

namespace apple {

// The observable progress of one download, shared by whoever asks for the download (which
// observes it and may cancel it) and the camera (which moves it and stops once it is
// cancelled). Thread-safe.
class DownloadProgress
{
public:
    // Called on the thread that changes the fraction, once per change, never for the starting
    // value 0. It may call cancel(); it must not call stopObserving().
    using Observer = std::function<void(DownloadProgress &progress, double fractionCompleted)>;

    explicit DownloadProgress(Observer observer = {});
    DownloadProgress(const DownloadProgress &) = delete;
    DownloadProgress &operator=(const DownloadProgress &) = delete;

    double fractionCompleted() const;
    // The camera's side: records the fraction done and tells the observer when it changed.
    void setFractionCompleted(double fraction);

    void cancel();
    bool isCancelled() const;

    // Ends the observation: once this returns, the observer is neither running nor called again.
    void stopObserving();

private:
    mutable std::mutex m_mutex;
    double m_fraction = 0;
    bool m_cancelled = false;
    // Held while the observer runs, so stopObserving() waits for a call in flight.
    std::mutex m_observerMutex;
    Observer m_observer;
};

} // namespace apple
