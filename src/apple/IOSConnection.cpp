/*
 * Opens the first iOS device found over USB and keeps what was learned of it, together with the
 * file clients that run over it. Opening pairs through lockdown, reads the device's name, class
 * and version, then starts AFC, and yields a connection only after AFC has answered. Later
 * requests go through startChannel, which starts a named service and turns lost, silent and
 * insecure connections into errors; the lock watch, the app list and the clients for app documents
 * build on it. Document clients are cached by bundle ID, and one lost client marks the whole
 * connection as lost. Closing releases the clients before the device handle.
 */
#include "IOSConnection.h"

#include "AnswerDeadline.h"
#include "DeviceHandles.h"
#include "LockStateWatch.h"
#include "ServiceChannel.h"
#include "ThreadTLSErrors.h"
#include "device/DeviceError.h"
#include "device/FileManagerOrder.h"
#include "device/Log.h"
#include "device/Printable.h"
#include "runtime/Clock.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>
#include <usbmuxd.h>

using device::DeviceError;
using device::log;

namespace apple {

namespace {

// A text value of lockdown; none when it is missing or not a text. Read with its length:
// libplist's own text reader asserts on a text that holds U+0000, and its copies end there.
std::optional<QString> lockdownValue(lockdownd_client_t client, const char *key)
{
    PlistHandle node;
    clearThreadTLSErrors();
    const lockdownd_error_t code = lockdownd_get_value(client, nullptr, key, out(node));
    if (code != LOCKDOWN_E_SUCCESS || !node)
        return std::nullopt;
    // The library copies the answer's value with strdup, which ends a text at U+0000 but keeps
    // its whole length: only the bytes before the first NUL are there to read.
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(node.get(), &length);
    if (!text)
        return std::nullopt;
    // A value "ab", NUL, "cd" reports a length of 5, yet strnlen stops at 2 and the result is
    // "ab". The cap of 1,048,576 bytes bounds the scan whatever length is reported.
    return QString::fromUtf8(text, qsizetype(::strnlen(text, std::min<uint64_t>(length, 1u << 20))));
}

// Uses a plain lockdown client without the pairing handshake, so the class can be asked for even
// after pairing failed. A failure gives "iPhone", which keeps the messages built from it readable.
QString readDeviceClass(idevice_t device)
{
    LockdownHandle client;
    clearThreadTLSErrors();
    if (lockdownd_client_new(device, out(client), IOSConnection::clientLabel) != LOCKDOWN_E_SUCCESS)
        return QStringLiteral("iPhone");
    return lockdownValue(client.get(), "DeviceClass").value_or(QStringLiteral("iPhone"));
}

QString stoppedAnswering(const QString &deviceClass)
{
    return QStringLiteral("The %1 stopped answering. Unplug it, plug it back in, and try again.")
        .arg(deviceClass);
}

QString secureConnectionFailed(const QString &deviceClass)
{
    return QStringLiteral(
               "Couldn't make a secure connection to the %1. Unplug it, plug it back in, and try again.")
        .arg(deviceClass);
}

} // namespace

void IOSConnection::DeviceRelease::operator()(idevice_private *device) const
{
    idevice_free(device);
}

// Takes the first match in the order of the list. A failed listing and a list without USB devices
// both give none; usbmuxReachable tells the two apart.
std::optional<QString> IOSConnection::firstUSBDeviceUDID()
{
    DeviceListHandle devices;
    int count = 0;
    const idevice_error_t code = idevice_get_device_list_extended(out(devices), &count);
    if (code != IDEVICE_E_SUCCESS || !devices)
        return std::nullopt;
    for (int i = 0; i < count; ++i) {
        const idevice_info_t info = devices.get()[i];
        // Devices known only over the network are never opened.
        if (info && info->conn_type == CONNECTION_USBMUXD && info->udid)
            return QString::fromUtf8(info->udid);
    }
    return std::nullopt;
}

bool IOSConnection::usbmuxReachable()
{
    // The device list fails only when the service cannot be reached; no devices is a success.
    DeviceListHandle devices;
    int count = 0;
    return idevice_get_device_list_extended(out(devices), &count) == IDEVICE_E_SUCCESS;
}

// Without a USB device the result is a default Opening with no text. openDevice gives the same
// when the device is gone by the time it is looked up.
IOSConnection::Opening IOSConnection::open()
{
    const std::optional<QString> udid = firstUSBDeviceUDID();
    if (!udid)
        return {};
    return openDevice(*udid);
}

IOSConnection::Opening IOSConnection::openDevice(const QString &udid)
{
    // Declared before the other handles, so on each early return the clients made below are
    // destroyed first and the device last.
    DeviceHandle device;
    const idevice_error_t made =
        idevice_new_with_options(out(device), udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX);
    if (made != IDEVICE_E_SUCCESS || !device)
        return {};

    // A device that stops answering is let go within the limit, not after the library's own
    // waits of up to 30 seconds per request.
    const AnswerDeadline deadline(openingLimit);
    // Used wherever the deadline has passed, in place of the error code at hand, since a call that
    // was cut short can report a misleading one.
    const auto silent = [&deadline](const QString &deviceClass) {
        log(QStringLiteral("%1 stopped answering while it was opened").arg(device::printable(deviceClass)));
        return Opening{Opening::Kind::failed, nullptr, deviceClass, stoppedAnswering(deviceClass)};
    };

    LockdownHandle lockdown;
    clearThreadTLSErrors();
    lockdownd_error_t paired = lockdownd_client_new_with_handshake(device.get(), out(lockdown), clientLabel);
    // This is tried once: a second refusal falls through to the error handling below. After the
    // deadline the record is left alone.
    if (paired == LOCKDOWN_E_INVALID_HOST_ID && !deadline.passed()) {
        // The device no longer knows this computer (it was reset, or its trusted computers were
        // cleared): the kept pair record can never open a session again. Without it the library
        // pairs anew, which shows the Trust question instead of a dead end.
        log(QStringLiteral("The device no longer knows this computer; its pair record is deleted and it "
                           "is asked to trust it again"));
        lockdown.reset();
        // A failed deletion is logged but does not stop the second handshake, whose own result
        // decides what happens.
        const int deleted = usbmuxd_delete_pair_record(udid.toUtf8().constData());
        if (deleted != 0)
            log(QStringLiteral("Deleting the pair record failed: %1").arg(deleted));
        clearThreadTLSErrors();
        paired = lockdownd_client_new_with_handshake(device.get(), out(lockdown), clientLabel);
    }
    if (paired != LOCKDOWN_E_SUCCESS || !lockdown) {
        // Lets go of a client left by the failed handshake before readDeviceClass opens its own.
        lockdown.reset();
        // The class has not been read yet, so the message falls back to "iPhone".
        if (deadline.passed())
            return silent(QStringLiteral("iPhone"));
        const QString deviceClass = readDeviceClass(device.get());
        // Reading the class also talks to the device and may use up the time that was left.
        if (deadline.passed())
            return silent(deviceClass);
        const int code = paired;
        const QString shownClass = device::printable(deviceClass);
        // Both states end when the user unlocks the device or answers its question, so they are
        // reported as locked, without an error text.
        if (paired == LOCKDOWN_E_PASSWORD_PROTECTED || paired == LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING) {
            log(QStringLiteral("%1 is locked or waiting for Trust (%2)").arg(shownClass).arg(code));
            return {Opening::Kind::locked, nullptr, deviceClass, {}};
        }
        if (paired == LOCKDOWN_E_USER_DENIED_PAIRING) {
            return {Opening::Kind::failed, nullptr, deviceClass,
                    QStringLiteral(
                        "“Don't Trust” was chosen on the %1. To allow this computer, unplug it, plug it "
                        "back in, and tap Trust.")
                        .arg(deviceClass)};
        }
        log(QStringLiteral("Lockdown handshake with %1 failed: %2").arg(shownClass).arg(code));
        if (paired == LOCKDOWN_E_SSL_ERROR)
            return {Opening::Kind::failed, nullptr, deviceClass, secureConnectionFailed(deviceClass)};
        return {
            Opening::Kind::failed, nullptr, deviceClass,
            QStringLiteral("The %1 didn't let this computer connect (error %2).").arg(deviceClass).arg(code)};
    }

    // The name through the value request: the library's own name call asserts on U+0000.
    const std::optional<QString> deviceName = lockdownValue(lockdown.get(), "DeviceName");
    const QString deviceClass =
        lockdownValue(lockdown.get(), "DeviceClass").value_or(QStringLiteral("iPhone"));
    // A missing or empty name is replaced by the class, so the name shown is not blank.
    const QString name = deviceName && !deviceName->isEmpty() ? *deviceName : deviceClass;
    const QString productType = lockdownValue(lockdown.get(), "ProductType").value_or(QString());
    const QString version = lockdownValue(lockdown.get(), "ProductVersion").value_or(QString());
    lockdown.reset();
    // Past the deadline, a missing value above may mean silence and not a true absence. Checking
    // here keeps the fallbacks from being taken for what the device said.
    if (deadline.passed())
        return silent(deviceClass);

    int code = 0;
    const ServiceDescriptorHandle service = startService(device.get(), AFC_SERVICE_NAME, code);
    ServiceHandle afcConnection;
    std::shared_ptr<AFCClient> afc;
    bool secure = true;
    if (!service) {
        log(QStringLiteral("AFC did not start on %1: %2").arg(device::printable(name)).arg(code));
        // The refusal has just been logged with its own code; from here on the user's message
        // shows this one.
        code = AFC_E_UNKNOWN_ERROR; // as the library's own start reports a refusal
    } else if (const service_error_t connected = connectService(device.get(), service, afcConnection);
               connected != SERVICE_E_SUCCESS) {
        log(QStringLiteral("Couldn't connect to AFC on %1: %2").arg(device::printable(name)).arg(connected));
        // Remembered apart from the code, because a failed TLS connection gets its own advice to
        // replug, without an error number.
        secure = connected != SERVICE_E_SSL_ERROR;
        code = AFC_E_MUX_ERROR;
    } else {
        // Ownership of the connection passes from the handle to the client here, so the handle no
        // longer frees it.
        afc = std::make_shared<AFCClient>(afcConnection.release(), deviceClass);
        // The client counts as open only once the device has answered through it.
        if (!afc->answers()) {
            afc.reset();
            code = AFC_E_MUX_ERROR;
        }
    }
    // Comes before the checks for specific errors, because a timeout in any of the three AFC steps
    // would otherwise be reported as a refusal or a mux error.
    if (deadline.passed())
        return silent(deviceClass);
    if (!secure)
        return {Opening::Kind::failed, nullptr, name, secureConnectionFailed(deviceClass)};
    if (!afc) {
        log(QStringLiteral("Couldn't start AFC on %1: %2").arg(device::printable(name)).arg(code));
        return {Opening::Kind::failed, nullptr, name,
                QStringLiteral("Couldn't open the %1's files (error %2).").arg(deviceClass).arg(code)};
    }

    log(QStringLiteral("Connected to %1 (%2, iOS %3) over USB")
            .arg(device::printable(name), device::printable(productType), device::printable(version)));

    // Made only after every step has succeeded, so no caller gets a half-opened connection.
    std::shared_ptr<IOSConnection> connection(new IOSConnection);
    connection->m_udid = udid;
    connection->m_name = name;
    connection->m_deviceClass = deviceClass;
    connection->m_productType = productType;
    connection->m_version = version;
    connection->m_media = std::move(afc);
    // The local handle gives up the device, and from now on DeviceRelease frees it. Without the
    // release both would free it.
    connection->m_device.reset(device.release());
    return {Opening::Kind::opened, std::move(connection), name, {}};
}

// Runs the blocking open on the worker, ahead of less urgent jobs. The job captures nothing, so it
// depends on no object's lifetime.
runtime::Task<IOSConnection::Opening> IOSConnection::openOn(device::DeviceWorker &worker)
{
    auto job = [] { return open(); };
    co_return co_await worker.run(device::Priority::urgent, job);
}

IOSConnection::~IOSConnection()
{
    close();
}

// Can be called again without effect, which the destructor relies on after an explicit close. The
// flag is set first, so isLost reports true from then on.
void IOSConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_lockWatch.reset();
    // documentsClient hands out shared pointers, so callers may still hold these clients. Emptying
    // the map alone would leave them in use; each is therefore released explicitly.
    for (auto &[bundleID, client] : m_documents)
        client->release();
    m_documents.clear();
    if (m_media)
        m_media->release();
    // Goes last, because the lock watch and the clients above run over this device.
    m_device.reset();
}

// One lost client is enough to count the whole connection as lost. startChannel and
// documentsClient then throw instead of trying the device again.
bool IOSConnection::isLost() const
{
    if (m_closed || (m_media && m_media->isLost()))
        return true;
    return std::any_of(m_documents.begin(), m_documents.end(),
                       [](const auto &documents) { return documents.second->isLost(); });
}

std::optional<int> IOSConnection::majorVersion() const
{
    return majorVersion(m_version);
}

// Reads the first non-empty piece between dots: "17.5.1" gives 17, while "17b" and an empty text
// give none.
std::optional<int> IOSConnection::majorVersion(const QString &version)
{
    const QStringList pieces = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    const QString &first = pieces.first();
    const qsizetype digitsFrom =
        (first.startsWith(QLatin1Char('+')) || first.startsWith(QLatin1Char('-'))) ? 1 : 0;
    // A sign with no digits after it is not a number.
    if (first.size() == digitsFrom)
        return std::nullopt;
    // Allows ASCII digits only, which is stricter than toInt, since that would also accept
    // surrounding spaces.
    for (qsizetype i = digitsFrom; i < first.size(); ++i) {
        if (first.at(i) < QLatin1Char('0') || first.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const int number = first.toInt(&ok);
    // A number too large for int makes ok false and gives none.
    return ok ? std::optional(number) : std::nullopt;
}

// Gives the channel, or none when the service refuses or the connection to it fails without a TLS
// error. It throws when the connection is lost, the device stays silent or the secure session
// fails. The code from starting the service goes to refusal, so a caller can word its own message.
std::optional<ServiceChannel> IOSConnection::startChannel(const char *serviceName, int &refusal) const
{
    if (isLost())
        throw DeviceError::disconnected();
    const AnswerDeadline deadline(answerLimit);
    int code = 0;
    const ServiceDescriptorHandle service = startService(m_device.get(), serviceName, code);
    refusal = code;
    if (!service) {
        // Checked before the code, because a start that ran out of time should read as silence and
        // not as a refusal.
        if (deadline.passed())
            throw DeviceError::failed(stoppedAnswering(m_deviceClass));
        if (code == LOCKDOWN_E_SSL_ERROR) {
            log(QStringLiteral("The secure session for %1 failed").arg(QString::fromLatin1(serviceName)));
            throw DeviceError::failed(secureConnectionFailed(m_deviceClass));
        }
        log(QStringLiteral("%1 refused to start: %2").arg(QString::fromLatin1(serviceName)).arg(code));
        return std::nullopt;
    }
    service_error_t connected = SERVICE_E_SUCCESS;
    std::optional<ServiceChannel> channel = ServiceChannel::open(m_device.get(), service, connected);
    if (connected == SERVICE_E_SSL_ERROR) {
        log(QStringLiteral("The secure connection to %1 failed").arg(QString::fromLatin1(serviceName)));
        throw DeviceError::failed(secureConnectionFailed(m_deviceClass));
    }
    return channel;
}

// True means that this call began the watch. If one is already running the result is false and the
// new callback is dropped. Errors thrown by startChannel pass through to the caller.
bool IOSConnection::watchLockState(std::function<void()> onSwitch)
{
    if (m_lockWatch)
        return false;
    int refusal = 0;
    std::optional<ServiceChannel> channel = startChannel(LockStateWatch::service, refusal);
    if (!channel)
        return false;
    if (!channel->send(LockStateWatch::observeRequest())) {
        log(QStringLiteral("Couldn't ask %1 to tell of its lock").arg(device::printable(m_name)));
        return false;
    }
    // Set only once the request was sent, so a failed attempt leaves the way open for another. The
    // watch takes over the channel.
    m_lockWatch = std::make_unique<LockStateWatch>(std::move(*channel), std::move(onSwitch));
    return true;
}

// The caller's text becomes the start of the sentence, so it must come without a full stop. A
// locked device gets advice to unlock it; another refusal shows its code, as in "Couldn't open
// “Notes”'s files: the iPhone refused (error 5)."
QString IOSConnection::refusedService(const QString &couldNot, int refusal) const
{
    if (refusal == LOCKDOWN_E_PASSWORD_PROTECTED)
        return QStringLiteral("%1. The %2 is locked: unlock it and try again.").arg(couldNot, m_deviceClass);
    return QStringLiteral("%1: the %2 refused (error %3).").arg(couldNot, m_deviceClass).arg(refusal);
}

QList<SharedApp> IOSConnection::sharedApps()
{
    const QString refusal = QStringLiteral("Couldn't read the list of apps on the %1.").arg(m_deviceClass);
    int refused = 0;
    std::optional<ServiceChannel> channel = startChannel(INSTPROXY_SERVICE_NAME, refused);
    if (!channel)
        throw DeviceError::failed(refusal);

    const PlistValue request(PlistValue::Dictionary{
        {QStringLiteral("Command"), PlistValue("Browse")},
        {QStringLiteral("ClientOptions"),
         PlistValue(PlistValue::Dictionary{
             {QStringLiteral("ApplicationType"), PlistValue("User")},
             {QStringLiteral("ReturnAttributes"),
              PlistValue(PlistValue::Array{"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                                           "UIFileSharingEnabled"})},
         })},
    });
    if (!channel->send(request))
        throw DeviceError::failed(refusal);

    // The list comes in parts ("CurrentList"), then "Complete". A part that is not a list of
    // dictionaries makes the whole list unreadable: no apps. Each part is turned into apps as it
    // comes, so what the parts held is not kept.
    runtime::Clock &clock = runtime::Clock::current();
    // One end for the whole list: without it, a device that kept sending small parts could hold
    // the loop forever, as each part restarts the wait for an answer.
    const runtime::Clock::TimePoint end = clock.now() + appListLimit;
    // Shared by all parts: what each reply used is subtracted below, so many small parts cannot
    // exceed what one large part may hold.
    PlistParser::Limits allowance;
    quint32 received = 0;
    std::size_t listed = 0;
    QList<SharedApp> apps;
    bool wellFormed = true;
    for (;;) {
        // Rounded up, so 0.4 ms left becomes a wait of 1 ms; zero or less means that the time is
        // truly over.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(end - clock.now());
        if (remaining.count() <= 0) {
            log(QStringLiteral("The app list did not end within %1 s").arg(appListLimit.count()));
            throw DeviceError::failed(refusal);
        }
        const std::chrono::milliseconds wait = std::min<std::chrono::milliseconds>(answerLimit, remaining);
        ServiceChannel::Reply reply = channel->receive(wait, largestAppListBytes - received, allowance);
        // If the wait was shortened by the end of the whole list, silence means the list ran out
        // of time. Only after a full answerLimit is the device said to have stopped answering.
        if (reply.kind == ServiceChannel::Reply::Kind::silence)
            throw DeviceError::failed(wait < answerLimit ? refusal : stoppedAnswering(m_deviceClass));
        // The next receive may take only what is left of largestAppListBytes.
        received += reply.size;
        allowance.values -= reply.spent.values;
        allowance.bytes -= reply.spent.bytes;
        if (reply.kind != ServiceChannel::Reply::Kind::message || !reply.value.dictionary())
            throw DeviceError::failed(refusal);
        if (reply.value.value(QStringLiteral("Error"))) {
            log(QStringLiteral("Browsing apps failed: %1").arg(reply.value.description()));
            throw DeviceError::failed(refusal);
        }
        if (const PlistValue *part = reply.value.value(QStringLiteral("CurrentList"))) {
            const PlistValue::Array *list = part->array();
            listed += list ? list->size() : 0;
            // Once false, this stays false. The loop still reads on until "Complete", but no
            // further apps are added.
            wellFormed =
                wellFormed && list && listed <= largestAppList &&
                std::all_of(list->begin(), list->end(), [](const PlistValue &v) { return v.dictionary(); });
            // The list pointer is read only while wellFormed holds, which implies that it is not
            // null. Entries that fromInfo turns down are skipped without spoiling the list.
            for (std::size_t i = 0; wellFormed && i < list->size(); ++i) {
                if (std::optional<SharedApp> app = SharedApp::fromInfo((*list)[i]))
                    apps << *app;
            }
        }
        // Looked at after the list, so apps that arrive in the same message as "Complete" are
        // kept.
        const PlistValue *status = reply.value.value(QStringLiteral("Status"));
        if (status && status->string() && *status->string() == QLatin1String("Complete"))
            break;
    }
    // Also drops apps from earlier, readable parts, so a partial list is not shown as if it were
    // complete.
    if (!wellFormed)
        apps.clear();

    const QCollator collator = device::fileManagerCollator();
    // The stable sort leaves apps whose names compare equal in the order in which the device sent
    // them.
    std::stable_sort(apps.begin(), apps.end(), [&](const SharedApp &a, const SharedApp &b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return apps;
}

std::shared_ptr<AFCClient> IOSConnection::documentsClient(const QString &bundleID, const QString &name)
{
    if (isLost())
        throw DeviceError::disconnected();
    // Looked up after the check for a lost connection, so a client is not handed out from one that
    // is gone. A hit needs no new service.
    if (auto cached = m_documents.find(bundleID); cached != m_documents.end())
        return cached->second;

    const QString refusal = QStringLiteral("“%1” doesn't share its files with computers.").arg(name);
    int refused = 0;
    std::optional<ServiceChannel> channel = startChannel(HOUSE_ARREST_SERVICE_NAME, refused);
    if (!channel)
        throw DeviceError::failed(
            refusedService(QStringLiteral("Couldn't open “%1”'s files").arg(name), refused));

    const PlistValue request(PlistValue::Dictionary{{QStringLiteral("Command"), PlistValue("VendDocuments")},
                                                    {QStringLiteral("Identifier"), PlistValue(bundleID)}});
    if (!channel->send(request))
        throw DeviceError::failed(refusal);
    const ServiceChannel::Reply reply = channel->receive(answerLimit);
    if (reply.kind == ServiceChannel::Reply::Kind::silence)
        throw DeviceError::failed(stoppedAnswering(m_deviceClass));
    // Only a dictionary without an error grants the documents; anything else is a refusal.
    if (reply.kind != ServiceChannel::Reply::Kind::message || !reply.value.dictionary() ||
        reply.value.value(QStringLiteral("Error"))) {
        log(QStringLiteral("VendDocuments for %1 failed: %2")
                .arg(device::printable(bundleID), reply.kind == ServiceChannel::Reply::Kind::message
                                                      ? reply.value.description()
                                                      : QStringLiteral("no readable answer")));
        throw DeviceError::failed(refusal);
    }

    // After the grant, AFC runs over the very connection that carried the request. Ownership
    // therefore moves out of the channel into the client, and the connection must not be closed in
    // between.
    auto client = std::make_shared<AFCClient>(channel->release().release(), m_deviceClass);
    // Kept only after success, so a refused app is asked for again next time. Being in the map
    // also brings the client under isLost and close.
    m_documents.emplace(bundleID, client);
    return client;
}

} // namespace apple
