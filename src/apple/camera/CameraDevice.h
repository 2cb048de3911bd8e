#pragma once

#include "CameraItem.h"
#include "CaptureDevice.h"

#include <QList>
#include <functional>
#include <memory>

namespace apple {

class CameraDevice;

// What a camera tells the object it reports to. The camera calls these on a thread of its
// choosing; implementations hand any change of state to the main thread and return.
class CameraDeviceDelegate
{
public:
    virtual ~CameraDeviceDelegate() = default;

    // The camera has catalogued all of its content.
    virtual void cameraDidBecomeReadyWithCompleteContentCatalog() = 0;
    // These items are no longer on the camera (the same objects its listings gave).
    virtual void cameraDidRemoveItems(QList<std::shared_ptr<CameraItem>> items) = 0;
    // The device was unlocked and trusts this computer / was locked again.
    virtual void cameraDidRemoveAccessRestriction() = 0;
    virtual void cameraDidEnableAccessRestriction() = 0;
};

// What a camera allows a computer to do beyond copying.
enum class CameraCapability
{
    deleteOneFile
};

// A camera device (here: the camera roll of an iPhone or iPad) as the camera-device layer
// shows it. Properties may be read from any thread; requests return at once and call their
// completion once, on the camera's thread (which may be the calling one).
class CameraDevice : public CaptureDevice
{
public:
    using SessionCompletion = std::function<void(CameraError error)>;
    using DeleteFailed = std::function<void(std::shared_ptr<CameraItem> item, QString error)>;
    using DeleteCompletion = std::function<void(CameraError error)>;

    // The kind of product, for example "iPhone 15" or "iPad Pro"; empty when unknown.
    virtual QString productKind() const = 0;
    // 0 to 100: how much of its content the camera has catalogued.
    virtual int contentCatalogPercentCompleted() const = 0;
    // True while the device is locked or does not yet trust this computer.
    virtual bool isAccessRestrictedAppleDevice() const = 0;
    virtual QList<CameraCapability> capabilities() const = 0;
    // The items at the top of the camera, in the camera's order; empty when it gives none.
    virtual QList<std::shared_ptr<CameraItem>> contents() const = 0;
    virtual bool hasOpenSession() const = 0;

    // Who is told of the camera's events; an empty pointer tells no one. The camera holds it
    // weakly and never calls an object that is gone.
    virtual void setDelegate(std::weak_ptr<CameraDeviceDelegate> delegate) = 0;

    // `completion` gets none once the session is open, else the reason it is not.
    virtual void requestOpenSession(SessionCompletion completion) = 0;
    virtual void requestCloseSession() = 0;

    // Deletes `items` from the camera. `deleteFailed` is called for each item that was not
    // deleted, with the reason, before `completion` runs; `completion` gets an error when the
    // request as a whole failed. Deleted items are then reported as removed to the delegate.
    virtual void requestDeleteFiles(QList<std::shared_ptr<CameraItem>> items, DeleteFailed deleteFailed,
                                    DeleteCompletion completion) = 0;
};

} // namespace apple
