#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <optional>

namespace testing_support {

// A simulated iPhone (iphone_sim.py) for one test: its own usbmux socket in a fresh temporary
// folder, a media partition folder and app containers beside it. The constructor starts the
// simulator, waits until it listens and points libusbmuxd at it (USBMUXD_SOCKET_ADDRESS); the
// destructor ends it. Every control call waits for the simulator's answer and throws
// std::runtime_error when it refuses, so a setting is in force once the call returns.
class IPhoneSimulator
{
public:
    struct Options
    {
        QString name = QStringLiteral("Simulated iPhone");
        QString deviceClass = QStringLiteral("iPhone");
        QString productType = QStringLiteral("iPhone14,2");
        QString version = QStringLiteral("17.4.1");
        QString udid = QStringLiteral("00008110-000A11C21E38801E");
    };

    IPhoneSimulator() : IPhoneSimulator(Options{}) {}
    explicit IPhoneSimulator(const Options &options);
    ~IPhoneSimulator();
    IPhoneSimulator(const IPhoneSimulator &) = delete;
    IPhoneSimulator &operator=(const IPhoneSimulator &) = delete;

    QString udid() const { return m_udid; }
    // The simulator's process, for a benchmark that counts what it costs.
    qint64 processId() const { return m_process.processId(); }
    // The folder served as the media partition; device path "/a" is mediaPath() + "/a".
    QString mediaPath() const;

    // A lockdown value (DeviceName, DeviceClass, ProductType, ProductVersion, …); none removes it.
    void setValue(const QString &key, const std::optional<QString> &value);
    // Paired (the default): usbmux holds the record of a host the phone trusts, with its
    // certificates. Unpaired: neither knows the other, so the host pairs and the Trust question
    // opens.
    void setPaired(bool paired);
    // The phone forgets every host it trusted (as after "Reset Location & Privacy"); usbmux keeps
    // the host's record.
    void forgetHosts();
    // The user's answer to the open Trust question (throws when none is open).
    void answerTrust(bool trust);
    enum class Lock
    {
        unlocked,
        locked,    // passcode lock: known hosts still open sessions
        restarted, // locked and not unlocked since it started: no session at all
    };
    void setLock(Lock lock);
    struct State
    {
        QString trust; // the Trust question: "idle", "asking", "allowed" or "denied"
        QString lock;  // "unlocked", "locked" or "restarted"
        int hosts = 0; // hosts the phone trusts
        bool usbmuxRecord = false;
    };
    State state();
    // Whether lockdown sessions and services switch to TLS (both do by default).
    void setTLS(bool sessions, bool services);
    // The TLS handshake of sessions ("session") or of services ("service") fails: the phone
    // answers the host's hello with a fatal alert. Empty for none.
    void breakHandshake(const QString &where);
    // The lockdown error name that Pair and StartSession answer whatever the states; empty for none.
    void setPairingError(const QString &error);
    // StartService of `service` answers `error`; empty for none.
    void refuseService(const QString &service, const QString &error);
    // The app is no longer installed; its container folder stays.
    void removeApp(const QString &bundleID);
    // AFC operation `op` ("read_dir", "file_info", "open", "read", "write", "close", "make_dir",
    // "remove", "rename", "device_info") answers status `code` (0 clears it), for every path or
    // only for `path`.
    void setAFCError(const QString &op, int code, const QString &path = {});
    // Installs an app with its installation_proxy dictionary. Its container folder is made and
    // returned (with an empty "Documents" folder); `vendError` makes VendDocuments fail.
    QString addApp(const QString &bundleID, const QJsonObject &info, const QString &vendError = {});
    // Extra usbmux entries before and after the simulated device: {"udid", "type": USB|Network}.
    void setOtherDevices(const QJsonArray &before, const QJsonArray &after);
    // What an installation reports: the percentages, then completion, or the error name (with
    // `description` when not empty); `hang` sends neither.
    void setInstall(const QJsonArray &percents, const QString &error, const QString &description = {},
                    bool hang = false);
    // The last Install request: {"path": P, "options": {key: python type name}}.
    QJsonObject lastInstall();
    // Cuts every connection to the device and reports it detached; plug() brings it back.
    void unplug();
    void plug();
    // How many requests of one kind arrived, e.g. "house_arrest:VendDocuments",
    // "lockdown:StartSession", "afc:15".
    int count(const QString &what);

    // The answer to `where` ("lockdown:GetValue:DeviceName", "lockdown:QueryType",
    // "house_arrest:VendDocuments", "installation_proxy:Browse", …) becomes the raw property list
    // `reply` in its frame, or silence when there is none; clearFault() restores it.
    void setFault(const QString &where, const std::optional<QByteArray> &reply);
    // As setFault(), the reply sent `times` times (0: until the host hangs up), `every` apart.
    void repeatFault(const QString &where, const QByteArray &reply, int times,
                     std::chrono::milliseconds every);
    void clearFault(const QString &where);
    // Reads of the device file `path` answer as many bytes as asked for, whatever its size.
    void floodReads(const QString &path);
    // Every AFC conversation is closed unanswered at its first request: the service accepted the
    // connection but is dead.
    void hangUpAFC(bool hangUp);
    // Listings of the device folder `path` also hold these raw names.
    void addRawNames(const QString &path, const QStringList &names);
    // Answers to AFC operation `op` (as setAFCError names them) take a hostile `shape` until an
    // empty shape clears it: "silent", "claims_more" (the header counts a GiB that never comes),
    // "own_past_entire" (the packet's own length beyond its entire length), "bad_magic",
    // "wrong_number" (another packet number), "more_than_asked" (a MiB more data than asked for).
    void shapeAFCAnswers(const QString &op, const QString &shape);
    // Answers to AFC operation `op` (as setAFCError names them) become a data answer of `unit`
    // repeated `times` times, whatever the request; an empty unit clears it.
    void setRawAFCAnswer(const QString &op, const QByteArray &unit, qint64 times = 1);
    // The next request `where` ("afc:write", "afc:read_dir", any AFC operation of setAFCError,
    // "house_arrest:VendDocuments", "installation_proxy:Browse", …) shuts its connection down as
    // it arrives, so a host still sending it writes into a closed socket; with `afterAnswer`, just
    // after its answer went out. Once only.
    void cutConnection(const QString &where, bool afterAnswer = false);

    QJsonObject command(const QJsonObject &command);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_udid;
    int m_apps = 0;
};

} // namespace testing_support
