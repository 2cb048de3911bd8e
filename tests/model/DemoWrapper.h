/*
 * Passes the operations of a device backend on to a DemoBackend member and returns that member's
 * tasks as they are, with no coroutine of its own. A test subclass overrides the operation it
 * wants to bend and can still ask the demo backend for the real answer. The USB ids and closing
 * are answered here instead of being passed on.
 */
#pragma once

#include "device/DemoBackend.h"

#include <memory>

namespace model_test {

// The demo backend over a folder, behind a backend whose operations a test may override.
class DemoWrapper : public device::DeviceBackend
{
public:
    explicit DemoWrapper(const QString &root) : demo(root) {}

    QString name() const override { return demo.name(); }
    // With both ids 0 the phone does not pass for one on the USB bus, so EventsTest.cpp can plug
    // in another while this one stays open.
    int vendorID() const override { return 0; }
    int productID() const override { return 0; }
    device::DeviceKind kind() const override { return demo.kind(); }
    runtime::Task<QList<device::StorageInfo>> storages() override { return demo.storages(); }
    runtime::Task<QList<device::RemoteItem>> list(quint32 storage, quint32 parent) override
    {
        return demo.list(storage, parent);
    }
    runtime::Task<void> download(device::RemoteItem item, QString to,
                                 device::ProgressFunction progress) override
    {
        return demo.download(std::move(item), std::move(to), std::move(progress));
    }
    runtime::Task<device::RemoteItem> upload(QString source, QString name, quint64 size, quint32 storage,
                                             quint32 parent, device::ProgressFunction progress) override
    {
        return demo.upload(std::move(source), std::move(name), size, storage, parent, std::move(progress));
    }
    runtime::Task<device::RemoteItem> createFolder(QString name, quint32 storage, quint32 parent) override
    {
        return demo.createFolder(std::move(name), storage, parent);
    }
    runtime::Task<void> rename(device::RemoteItem item, QString to) override
    {
        return demo.rename(std::move(item), std::move(to));
    }
    runtime::Task<void> delete_(device::RemoteItem item) override { return demo.delete_(std::move(item)); }
    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem item) override
    {
        return demo.thumbnail(std::move(item));
    }
    bool makesThumbnailsHere() const override { return demo.makesThumbnailsHere(); }
    // Not passed on to demo: after a close the wrapper goes on forwarding as before.
    void close() override {}

    // Within reach of subclasses, so that an override such as LockedPhone::storages() can await
    // the demo's own answer.
    device::DemoBackend demo;
};

} // namespace model_test
