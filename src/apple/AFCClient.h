#pragma once

#include "device/DeviceBackend.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// libimobiledevice's handles, as its headers declare them.
struct afc_client_private;
struct service_client_private;

namespace apple {

class IOSConnection;

// One AFC conversation with an iPhone or iPad: the media partition, or one app's documents
// reached through house_arrest. Every operation blocks on the device; callers run them on the
// "iOS" worker, one at a time (the class has no lock).
//
// The handles belong to the IOSConnection that made the client: its close() frees them (or the
// client's end, should that come first). Afterwards every throwing operation fails with
// DeviceError::disconnected without touching the library, so a client held past the
// connection's end is harmless.
class AFCClient
{
public:
    // One file or folder on the device.
    struct Entry
    {
        QString name; // last component of the path asked for
        bool isFolder = false;
        bool isLink = false;
        quint64 size = 0;                  // 0 when the device does not say
        std::optional<QDateTime> modified; // UTC; absent when the device does not say

        bool operator==(const Entry &) const = default;
    };

    // Takes the AFC handle, and the house_arrest connection it runs on when it came from one (freed
    // after it). `noun` names the device in messages: its class, "iPhone" or "iPad".
    AFCClient(afc_client_private *client, service_client_private *houseArrest, QString noun);
    ~AFCClient();
    AFCClient(const AFCClient &) = delete;
    AFCClient &operator=(const AFCClient &) = delete;

    QString noun() const { return m_noun; }
    bool isOpen() const { return m_client != nullptr; }

    // The children of `folder` in the device's order, without "." and "..". A child that
    // vanishes between the listing and its query is left out; a name that is no single path
    // component is kept as sent, with no other details.
    QList<Entry> list(const QString &folder) const;
    // Only the names of the children of `folder`, in the device's order.
    QStringList names(const QString &folder) const;

    // The file or folder at `path`; none when the device has nothing there.
    std::optional<Entry> entry(const QString &path) const;

    // Copies the device file `path` to the local file `to` (created or emptied; a symbolic link
    // there is refused). `size` is the total given to `progress`, which is called after each
    // chunk; a false answer fails with DeviceError::cancelled. A copy that ends short of `size`
    // fails, and so does one that goes past it (nothing past `size` is written). On failure the partial local
    // file is left for the caller to remove.
    void download(const QString &path, const QString &to, quint64 size,
                  const device::ProgressFunction &progress) const;

    // Copies the local file `from` to the device path `to` (created or emptied). A failed or
    // cancelled upload removes the partial device file.
    void upload(const QString &from, const QString &to, quint64 size,
                const device::ProgressFunction &progress) const;

    // At most the first `limit` bytes of the device file `path`; empty for a limit of 0 or less.
    QByteArray read(const QString &path, qint64 limit) const;

    // Makes the folder `path`, renames `from` to `to`, removes the file or empty folder `path`;
    // each throws the DeviceError for the device's answer.
    void makeFolder(const QString &path) const;
    void rename(const QString &from, const QString &to) const;
    void remove(const QString &path) const;

    // Nothing for AFC_E_SUCCESS (0), else throws the DeviceError for the AFC error `code` (see
    // AFCClient.cpp).
    void check(int code) const;

    // One number of the AFC service's device information ("FSTotalBytes", "FSFreeBytes"); 0
    // when it cannot be had or the client is closed. Never throws.
    quint64 deviceInfo(const QString &key) const;

private:
    friend class IOSConnection;
    struct Release
    {
        void operator()(afc_client_private *client) const;
        void operator()(service_client_private *client) const;
    };

    // The AFC handle; throws DeviceError::disconnected once closed.
    afc_client_private *handle() const;
    // Frees both handles (AFC first) and forgets them. Called only by the owning connection.
    void release();

    std::unique_ptr<afc_client_private, Release> m_client;
    std::unique_ptr<service_client_private, Release> m_houseArrest;
    QString m_noun;
};

} // namespace apple
