#pragma once

#include "AFCChannel.h"
#include "device/DeviceBackend.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace apple {

class IOSConnection;

// One AFC conversation with an iPhone or iPad: the media partition, or one app's documents
// reached through house_arrest. Every operation blocks on the device; callers run them on the
// "iOS" worker, one at a time (the class has no lock).
//
// AFC is spoken over the service connection itself (AFCChannel), not through the library's afc_*
// calls, which size their buffers from the device's answer and wait up to 30 seconds for each:
// every operation ends within AFCChannel::silenceLimit of silence and holds no more memory than it
// asked for. A device that falls silent fails the operation with DeviceError::disconnected and
// leaves the client lost; one that answers out of step fails it with a message and leaves the
// client broken. A file or device information answer may hold 64 KiB, a listing 32 MiB and
// 200,000 names: a longer listing is refused whole, never cut short.
//
// The connection belongs to the IOSConnection that made the client: its close() frees it (or the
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

    // Takes the connection AFC runs on: the AFC service's own, or house_arrest's after
    // VendDocuments. `noun` names the device in messages: its class, "iPhone" or "iPad".
    AFCClient(service_client_private *connection, QString noun);
    ~AFCClient();
    AFCClient(const AFCClient &) = delete;
    AFCClient &operator=(const AFCClient &) = delete;

    QString noun() const { return m_noun; }
    bool isOpen() const;
    // The connection failed, or the device fell silent past the limit (AFCChannel::isLost()).
    bool isLost() const;

    // The children of `folder` in the device's order, without "." and "..". A child that
    // vanishes between the listing and its query is left out; a name that is no single path
    // component is kept as sent, with no other details.
    QList<Entry> list(const QString &folder) const;
    // Only the names of the children of `folder`, in the device's order. More than
    // `largestFolder` of them fail the listing before any name is read.
    QStringList names(const QString &folder) const;

    // The most names a listing may hold ("." and ".." aside).
    static constexpr qsizetype largestFolder = 200000;

    // The file or folder at `path`; none when the device has nothing there.
    std::optional<Entry> entry(const QString &path) const;

    // Copies the device file `path` to the local file `to` (created or emptied; a symbolic link
    // there is refused). `size` is the total given to `progress`, which is called after each
    // chunk; a false answer fails with DeviceError::cancelled. A copy that ends short of `size`
    // fails, and so does one that goes past it (nothing past `size` is written). On failure the partial local
    // file is left for the caller to remove.
    void download(const QString &path, const QString &to, quint64 size,
                  const device::ProgressFunction &progress) const;
    // The same into a file the caller opened (and still owns), from its current offset; a
    // failure to write names `to.path`.
    void download(const QString &path, const device::WritableFile &to, quint64 size,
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
    void check(qint64 code) const;

    // The status code of the last answer: 0 after a success, else the AFC error the device gave.
    qint64 lastStatus() const { return m_lastStatus; }

    // Whether the device answers a request at all: any answer, even a refusal, proves the
    // connection. Never throws.
    bool answers() const;

    // One number of the AFC service's device information ("FSTotalBytes", "FSFreeBytes"); 0
    // when it cannot be had or the client is closed. Never throws.
    quint64 deviceInfo(const QString &key) const;

private:
    friend class IOSConnection;

    // One request and its answer's data; a status answer throws unless it is a success (then the
    // data is empty), and so does an answer of another kind than `expected`.
    QByteArray ask(quint64 operation, const QByteArray &data, quint64 largestAnswer, quint64 expected,
                   const char *payload = nullptr, quint32 payloadLength = 0) const;
    QByteArray dataOf(AFCChannel::Answer answer, quint64 expected) const;
    // Throws unless `answer` is of the kind `expected`: a status answer's refusal as its error.
    void checkKind(const AFCChannel::Answer &answer, quint64 expected) const;
    // Reads at most `length` bytes of the open device `file` into `answer`, whose memory is
    // reused, and gives them; none at the file's end.
    const QByteArray &readInto(AFCChannel::Answer &answer, quint64 file, quint64 length) const;
    // The NUL-ended texts of an information answer.
    QList<QByteArray> information(quint64 operation, const QByteArray &data) const;
    quint64 openFile(const QByteArray &path, quint64 mode) const;
    // Reads the open device `file` into `to` and closes it, whatever the outcome.
    void receive(quint64 file, const device::WritableFile &to, quint64 size,
                 const device::ProgressFunction &progress) const;
    void closeFile(quint64 file) const;
    // Closes `file` and removes `path` when given, for a copy that already failed; never throws.
    void abandon(quint64 file, const QByteArray &path = {}) const noexcept;
    // Frees the connection. Called only by the owning connection.
    void release();

    std::unique_ptr<AFCChannel> m_channel;
    QString m_noun;
    mutable qint64 m_lastStatus = 0;
};

} // namespace apple
