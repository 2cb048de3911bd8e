#pragma once

#include "device/DeviceBackend.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <optional>

namespace apple {

class IOSConnection;

// One AFC conversation with an iPhone or iPad: the media partition, or one app's documents
// reached through house_arrest. Every operation blocks on the device; callers run them on the
// "iOS" worker, one at a time (the class has no lock).
//
// The handles belong to the IOSConnection that made the client: only its close() frees them.
// Afterwards every throwing operation fails with DeviceError::disconnected without touching
// the library, so a client held past the connection's end is harmless.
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

    // Takes the handles without owning them (see above). `noun` names the device in messages:
    // its class, "iPhone" or "iPad".
    AFCClient(afc_client_t client, house_arrest_client_t houseArrest, QString noun);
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

    // Nothing for AFC_E_SUCCESS, else throws the DeviceError for `code` (see AFCClient.cpp).
    void check(afc_error_t code) const;

    // One number of the AFC service's device information ("FSTotalBytes", "FSFreeBytes"); 0
    // when it cannot be had or the client is closed. Never throws.
    quint64 deviceInfo(const QString &key) const;

    // The raw handle for the AFC calls the backend makes itself (folders, renames, removals);
    // throws DeviceError::disconnected once closed.
    afc_client_t handle() const;

private:
    friend class IOSConnection;
    // Frees both handles (AFC first) and forgets them. Called only by the owning connection.
    void release();

    afc_client_t m_client;
    house_arrest_client_t m_houseArrest;
    QString m_noun;
};

} // namespace apple
