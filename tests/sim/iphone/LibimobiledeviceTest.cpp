// The real libimobiledevice against the simulated iPhone, without our code in between: what the
// simulator answers must be what the library expects from a device.
#include "IPhoneSimulator.h"
#include "TestFiles.h"
#include "TestLoop.h"
#include "ZipWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <mutex>
#include <vector>

using testing_support::IPhoneSimulator;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Passed as the client label wherever a helper or test below opens a lockdown, AFC, house_arrest
// or installation_proxy client.
const char *label = "Tovarindo";

// Copies the null-terminated list that AFC calls return, stopping at the terminator; a null list
// gives an empty vector. The list still belongs to the caller, who frees it with
// afc_dictionary_free() afterwards, and the copies outlive it.
std::vector<std::string> strings(char **list)
{
    std::vector<std::string> out;
    for (char **s = list; s && *s; ++s)
        out.emplace_back(*s);
    return out;
}

// A device handle for the simulated device, freed at the end of the test.
struct Device
{
    idevice_t handle = nullptr;
    // Looks the device up by its udid among the USB entries of usbmux. A constructor cannot hold a
    // fatal gtest assertion, so a failed lookup is recorded with EXPECT and the test goes on.
    explicit Device(const QString &udid)
    {
        EXPECT_EQ(idevice_new_with_options(&handle, udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX),
                  IDEVICE_E_SUCCESS);
    }
    ~Device() { idevice_free(handle); }
};

// An AFC client on the media partition. Starting the service makes the library open a lockdown
// session of its own first, which the tests that count sessions have to include. Declare it after
// its Device: locals are destroyed in reverse order, so the client goes before the device handle
// it was made from.
struct Afc
{
    afc_client_t client = nullptr;
    explicit Afc(idevice_t device)
    {
        EXPECT_EQ(afc_client_start_service(device, &client, label), AFC_E_SUCCESS);
    }
    ~Afc() { afc_client_free(client); }
};

// One VendDocuments exchange with house_arrest: the reply's text under `key`, and the client,
// which an AFC client over the vended documents may be made from.
struct Vended
{
    house_arrest_client_t client = nullptr;
    // The text found under the key the caller chose, "Status" for a success or "Error" for a
    // refusal. It stays empty when the reply has no such key, so asking for the wrong one shows up
    // as a mismatch.
    std::string value;

    // Runs the whole exchange in the constructor: start the service, send the command, read the
    // single reply. The text is copied into value before it and the reply are freed.
    Vended(idevice_t device, const char *bundleID, const char *key)
    {
        EXPECT_EQ(house_arrest_client_start_service(device, &client, label), HOUSE_ARREST_E_SUCCESS);
        EXPECT_EQ(house_arrest_send_command(client, "VendDocuments", bundleID), HOUSE_ARREST_E_SUCCESS);
        plist_t reply = nullptr;
        EXPECT_EQ(house_arrest_get_result(client, &reply), HOUSE_ARREST_E_SUCCESS);
        char *text = nullptr;
        plist_get_string_val(plist_dict_get_item(reply, key), &text);
        value = text ? text : "";
        free(text);
        plist_free(reply);
    }
    // The client stays open for the lifetime of the object, because an AFC client made from it
    // talks over the same connection. Free that AFC client first. Copying is deleted since two
    // copies would free one client twice.
    ~Vended() { house_arrest_client_free(client); }
    Vended(const Vended &) = delete;
    Vended &operator=(const Vended &) = delete;
};

// Waits until the library's status thread of the last command has let go of the client. That
// thread outlives the callback's last call: until it ends, the next command is refused
// (INSTPROXY_E_OP_IN_PROGRESS), and freeing the client raced with it.
bool released(instproxy_client_t client)
{
    // Uses a browse as the probe: while the status thread still holds the client, the library
    // refuses it with INSTPROXY_E_OP_IN_PROGRESS, and processUntil() tries again. Any other result
    // ends the wait, even a failed browse, because it shows that the client accepts commands
    // again. The list itself is thrown away.
    return testing_support::processUntil([&] {
        plist_t apps = nullptr;
        const instproxy_error_t browsed = instproxy_browse(client, nullptr, &apps);
        plist_free(apps);
        return browsed != INSTPROXY_E_OP_IN_PROGRESS;
    });
}

} // namespace

TEST(IPhoneSimulatorTest, ListsUSBAndNetworkEntriesAndFindsTheUSBDevice)
{
    IPhoneSimulator sim;
    // The network entry goes before the simulated device on purpose: the lookup further down must
    // step over it, which it would not need to do if the USB device came first.
    sim.setOtherDevices({QJsonObject{{"udid", "NETWORK-ONLY"}, {"type", "Network"}}}, {});
    idevice_info_t *list = nullptr;
    int count = 0;
    ASSERT_EQ(idevice_get_device_list_extended(&list, &count), IDEVICE_E_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0]->udid, "NETWORK-ONLY");
    EXPECT_EQ(list[0]->conn_type, CONNECTION_NETWORK);
    EXPECT_EQ(QString::fromUtf8(list[1]->udid), sim.udid());
    EXPECT_EQ(list[1]->conn_type, CONNECTION_USBMUXD);
    idevice_device_list_extended_free(list);

    idevice_t device = nullptr;
    // With no udid the library takes the first entry that the lookup options admit.
    // IDEVICE_LOOKUP_USBMUX admits only USB entries, so the network one at the head of the list
    // must not be chosen.
    ASSERT_EQ(idevice_new_with_options(&device, nullptr, IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    char *udid = nullptr;
    idevice_get_udid(device, &udid);
    EXPECT_EQ(QString::fromUtf8(udid), sim.udid());
    free(udid);
    idevice_free(device);
}

namespace {

// The handshake as lockdownd_client_new_with_handshake runs it; the client is freed at once.
lockdownd_error_t handshake(const IPhoneSimulator &sim)
{
    Device device(sim.udid());
    lockdownd_client_t client = nullptr;
    const lockdownd_error_t result = lockdownd_client_new_with_handshake(device.handle, &client, label);
    if (client)
        lockdownd_client_free(client);
    return result;
}

} // namespace

TEST(IPhoneSimulatorTest, PairsThroughTheTrustQuestionThenTalksTLS)
{
    IPhoneSimulator sim;
    // Removes the trust that a new simulator starts with, on both the phone and the usbmux side,
    // so that the library has to send Pair.
    sim.setPaired(false);
    EXPECT_EQ(handshake(sim), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    EXPECT_EQ(sim.state().trust, "asking");
    EXPECT_EQ(handshake(sim), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING) << "asks until answered";
    // The record is saved only once a Pair succeeds; two pending answers must leave usbmux without
    // one.
    EXPECT_FALSE(sim.state().usbmuxRecord);

    sim.answerTrust(true);
    // The third Pair finds the question answered and succeeds. The same call then saves the record
    // and starts a session with it, which is why the counts below are already 1.
    EXPECT_EQ(handshake(sim), LOCKDOWN_E_SUCCESS);
    const IPhoneSimulator::State paired = sim.state();
    EXPECT_EQ(paired.trust, "idle");
    EXPECT_EQ(paired.hosts, 1);
    EXPECT_TRUE(paired.usbmuxRecord);
    EXPECT_EQ(sim.count("usbmux:SavePairRecord"), 1);
    EXPECT_EQ(sim.count("tls:session"), 1) << "the session ran over TLS with the new record";

    // The record is kept: the next handshake starts a session without pairing again, and every
    // service runs over TLS too.
    Device device(sim.udid());
    lockdownd_client_t client = nullptr;
    ASSERT_EQ(lockdownd_client_new_with_handshake(device.handle, &client, label), LOCKDOWN_E_SUCCESS);
    char *name = nullptr;
    EXPECT_EQ(lockdownd_get_device_name(client, &name), LOCKDOWN_E_SUCCESS) << "read inside the session";
    EXPECT_STREQ(name, "Simulated iPhone");
    free(name);
    lockdownd_client_free(client);
    // Two Pair requests while the question was open and one after the answer make 3. The handshake
    // just above found the stored record and added none.
    EXPECT_EQ(sim.count("lockdown:Pair"), 3);
    {
        // Starting the service runs another lockdown handshake, then one TLS handshake on the
        // service connection. That gives three sessions in all (the accepted pairing, the client
        // above, this start) but a single service handshake.
        Afc afc(device.handle);
        char **list = nullptr;
        ASSERT_EQ(afc_read_directory(afc.client, "/", &list), AFC_E_SUCCESS);
        afc_dictionary_free(list);
    }
    EXPECT_EQ(sim.count("tls:service"), 1);
    EXPECT_EQ(sim.count("tls:session"), 3);
}

TEST(IPhoneSimulatorTest, HandshakeAnswersAsADeviceInEachState)
{
    struct Case
    {
        const char *what;
        // Brings a new simulator, which starts paired and unlocked, into the state under test. It
        // may run handshakes itself; only the one made after it is compared with expected.
        std::function<void(IPhoneSimulator &)> arrange;
        lockdownd_error_t expected;
    };
    const Case cases[] = {
        {"trusted", [](IPhoneSimulator &) {}, LOCKDOWN_E_SUCCESS},
        {"locked, this computer trusted",
         [](IPhoneSimulator &sim) { sim.setLock(IPhoneSimulator::Lock::locked); }, LOCKDOWN_E_SUCCESS},
        {"restarted and not unlocked since",
         [](IPhoneSimulator &sim) { sim.setLock(IPhoneSimulator::Lock::restarted); },
         LOCKDOWN_E_PASSWORD_PROTECTED},
        {"locked before pairing",
         [](IPhoneSimulator &sim) {
             // Locked alone still succeeds, as the second case shows, because the host is known.
             // Without a pairing the phone would have to ask its question, and behind a passcode
             // it answers with the password error instead.
             sim.setPaired(false);
             sim.setLock(IPhoneSimulator::Lock::locked);
         },
         LOCKDOWN_E_PASSWORD_PROTECTED},
        {"Don't Trust",
         [](IPhoneSimulator &sim) {
             sim.setPaired(false);
             // This handshake is here for its side effect: it opens the Trust question.
             // answerTrust() throws when no question is open, so the order of these calls matters.
             handshake(sim);
             sim.answerTrust(false);
         },
         LOCKDOWN_E_USER_DENIED_PAIRING},
        {"asked again once plugged in again",
         [](IPhoneSimulator &sim) {
             sim.setPaired(false);
             handshake(sim);
             sim.answerTrust(false);
             // Detaching and attaching again drops the refusal, so the next handshake opens a new
             // question and gets "pending" rather than the "denied" of the case before.
             sim.unplug();
             sim.plug();
         },
         LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING},
        {"this computer forgotten by the phone", [](IPhoneSimulator &sim) { sim.forgetHosts(); },
         LOCKDOWN_E_INVALID_HOST_ID},
        {"session handshake broken", [](IPhoneSimulator &sim) { sim.breakHandshake("session"); },
         LOCKDOWN_E_SSL_ERROR},
        {"pairing error forced", [](IPhoneSimulator &sim) { sim.setPairingError("InvalidHostID"); },
         LOCKDOWN_E_INVALID_HOST_ID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new simulator for each case, so that a lock, a refusal or a forced error from one row
        // cannot reach the next. The trace above names the row when an expectation fails.
        IPhoneSimulator sim;
        c.arrange(sim);
        EXPECT_EQ(handshake(sim), c.expected);
    }
}

TEST(IPhoneSimulatorTest, ServicesRunInTheClearWhenTheDeviceSaysSo)
{
    IPhoneSimulator sim;
    // Set before the AFC client connects, since starting it opens both a lockdown session and a
    // service connection. Either one switching to TLS would raise the sum checked at the end above
    // zero.
    sim.setTLS(false, false);
    Device device(sim.udid());
    Afc afc(device.handle);
    char **list = nullptr;
    ASSERT_EQ(afc_read_directory(afc.client, "/", &list), AFC_E_SUCCESS);
    afc_dictionary_free(list);
    EXPECT_EQ(sim.count("tls:session") + sim.count("tls:service"), 0);
}

TEST(IPhoneSimulatorTest, ABrokenServiceHandshakeSurfacesAtTheFirstRequest)
{
    // libimobiledevice 1.3.0 ignores a failed service handshake and hands out the client; the
    // phone has closed the connection, so the first request fails.
    IPhoneSimulator sim;
    sim.breakHandshake("service");
    Device device(sim.udid());
    Afc afc(device.handle);
    char **list = nullptr;
    // Only the failure is required, not a particular error code. The list must stay null, so there
    // is nothing to free afterwards.
    EXPECT_NE(afc_read_directory(afc.client, "/", &list), AFC_E_SUCCESS);
    EXPECT_EQ(list, nullptr);
    // The counter rises for completed handshakes, so the broken attempt leaves it at 0.
    EXPECT_EQ(sim.count("tls:service"), 0);
}

TEST(IPhoneSimulatorTest, ValuesReadWithoutHandshakeAndMissingValuesFail)
{
    IPhoneSimulator sim;
    sim.setValue("DeviceClass", QStringLiteral("iPad"));
    // An empty optional removes the key, which is different from setting it to an empty text:
    // lockdown then answers that the value is missing.
    sim.setValue("ProductType", std::nullopt);
    Device device(sim.udid());
    lockdownd_client_t client = nullptr;
    // lockdownd_client_new() connects without pairing or starting a session, unlike the variant
    // with a handshake. DeviceClass must be readable even so.
    ASSERT_EQ(lockdownd_client_new(device.handle, &client, label), LOCKDOWN_E_SUCCESS);
    plist_t value = nullptr;
    ASSERT_EQ(lockdownd_get_value(client, nullptr, "DeviceClass", &value), LOCKDOWN_E_SUCCESS);
    char *text = nullptr;
    plist_get_string_val(value, &text);
    EXPECT_STREQ(text, "iPad");
    free(text);
    plist_free(value);
    // Cleared after the free, so that the null check below shows that the failed call handed out
    // no node, and not a leftover pointer from the first read.
    value = nullptr;
    EXPECT_EQ(lockdownd_get_value(client, nullptr, "ProductType", &value), LOCKDOWN_E_MISSING_VALUE);
    EXPECT_EQ(value, nullptr);
    lockdownd_client_free(client);
}

TEST(IPhoneSimulatorTest, ValuesFollowTheirDomainAndTheSession)
{
    IPhoneSimulator sim;
    Device device(sim.udid());
    // What one lockdown client answers: the text or number, else the lockdown error.
    const auto valueOf = [](lockdownd_client_t client, const char *domain, const char *key) {
        plist_t value = nullptr;
        const lockdownd_error_t code = lockdownd_get_value(client, domain, key, &value);
        std::string shown = std::to_string(code);
        if (code == LOCKDOWN_E_SUCCESS && plist_get_node_type(value) == PLIST_STRING) {
            char *text = nullptr;
            plist_get_string_val(value, &text);
            shown = text ? text : "";
            free(text);
        } else if (code == LOCKDOWN_E_SUCCESS && plist_get_node_type(value) == PLIST_UINT) {
            uint64_t number = 0;
            plist_get_uint_val(value, &number);
            shown = std::to_string(number);
        }
        plist_free(value);
        return shown;
    };
    const std::string missing = std::to_string(LOCKDOWN_E_MISSING_VALUE);

    lockdownd_client_t before = nullptr;
    ASSERT_EQ(lockdownd_client_new(device.handle, &before, label), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(valueOf(before, nullptr, "ProductVersion"), "17.4.1") << "read before any session";
    EXPECT_EQ(valueOf(before, nullptr, "DeviceName"), missing) << "only a few keys before a session";
    // The battery domain is closed before a session as well; the same request succeeds further
    // down, once the client has made its handshake.
    EXPECT_EQ(valueOf(before, "com.apple.mobile.battery", "BatteryCurrentCapacity"), missing);
    lockdownd_client_free(before);

    lockdownd_client_t session = nullptr;
    // A second client on the same device, this time with a session. Comparing its answers with
    // those of the first client shows that the session, and not a setting of the simulator, opens
    // the other keys.
    ASSERT_EQ(lockdownd_client_new_with_handshake(device.handle, &session, label), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(valueOf(session, nullptr, "DeviceName"), "Simulated iPhone");
    EXPECT_EQ(valueOf(session, "com.apple.mobile.battery", "BatteryCurrentCapacity"), "80");
    EXPECT_EQ(valueOf(session, "com.apple.mobile.battery", "DeviceName"), missing)
        << "a key of the global domain is not in another";
    EXPECT_EQ(valueOf(session, "com.example.nothing", "DeviceName"), missing);
    lockdownd_client_free(session);
}

TEST(IPhoneSimulatorTest, AFCServesTheMediaFolder)
{
    IPhoneSimulator sim;
    const QString media = sim.mediaPath();
    QDir(media).mkpath("DCIM/100APPLE");
    writeFile(media + "/DCIM/100APPLE/IMG_0001.JPG", QByteArray(1000, 'x'));
    Device device(sim.udid());
    Afc afc(device.handle);
    ASSERT_NE(afc.client, nullptr);

    char **list = nullptr;
    ASSERT_EQ(afc_read_directory(afc.client, "/DCIM/100APPLE", &list), AFC_E_SUCCESS);
    EXPECT_EQ(strings(list), (std::vector<std::string>{".", "..", "IMG_0001.JPG"}));
    afc_dictionary_free(list);

    char **info = nullptr;
    ASSERT_EQ(afc_get_file_info(afc.client, "/DCIM/100APPLE/IMG_0001.JPG", &info), AFC_E_SUCCESS);
    const std::vector<std::string> fields = strings(info);
    afc_dictionary_free(info);
    // The list alternates keys and values, so odd indexes hold values: 1 belongs to st_size, 7 to
    // the fourth key and 9 to the fifth. This fatal check keeps the reads up to index 9 inside the
    // vector.
    ASSERT_GE(fields.size(), 10u);
    EXPECT_EQ(fields[0], "st_size");
    EXPECT_EQ(fields[1], "1000");
    EXPECT_EQ(fields[7], "S_IFREG");
    // A present-day time has 10 digits in seconds and 13 in milliseconds, but 19 in nanoseconds,
    // so more than 15 digits rules out the two coarser units.
    EXPECT_GT(fields[9].size(), 15u) << "st_mtime counts nanoseconds";
    // The pointer still refers to the list freed above, so it is cleared before it is passed on
    // again.
    info = nullptr;
    EXPECT_EQ(afc_get_file_info(afc.client, "/nothing", &info), AFC_E_OBJECT_NOT_FOUND);

    uint64_t file = 0;
    ASSERT_EQ(afc_file_open(afc.client, "/DCIM/100APPLE/IMG_0001.JPG", AFC_FOPEN_RDONLY, &file),
              AFC_E_SUCCESS);
    EXPECT_NE(file, 0u);
    // Smaller than the 1,000-byte file, so reading takes several calls and the file position must
    // advance between them: 600 bytes, then the remaining 400, then 0. The last read still reports
    // success, so a reader has to stop on the count and not on an error.
    char buffer[600];
    uint32_t got = 0;
    EXPECT_EQ(afc_file_read(afc.client, file, buffer, 600, &got), AFC_E_SUCCESS);
    EXPECT_EQ(got, 600u);
    EXPECT_EQ(afc_file_read(afc.client, file, buffer, 600, &got), AFC_E_SUCCESS);
    EXPECT_EQ(got, 400u);
    EXPECT_EQ(afc_file_read(afc.client, file, buffer, 600, &got), AFC_E_SUCCESS);
    EXPECT_EQ(got, 0u) << "the end of a file is an empty read";
    EXPECT_EQ(afc_file_close(afc.client, file), AFC_E_SUCCESS);

    // Succeeds although this test has not made /Books itself.
    ASSERT_EQ(afc_make_directory(afc.client, "/Books/New"), AFC_E_SUCCESS);
    ASSERT_EQ(afc_file_open(afc.client, "/Books/New/a.txt", AFC_FOPEN_WRONLY, &file), AFC_E_SUCCESS);
    uint32_t written = 0;
    EXPECT_EQ(afc_file_write(afc.client, file, "hello", 5, &written), AFC_E_SUCCESS);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(afc_file_close(afc.client, file), AFC_E_SUCCESS);
    // Reads the file through the host's own file system, so the check does not depend on AFC's
    // view of what it wrote.
    EXPECT_EQ(readFile(media + "/Books/New/a.txt"), "hello");

    EXPECT_EQ(afc_rename_path(afc.client, "/Books/New/a.txt", "/Books/b.txt"), AFC_E_SUCCESS);
    EXPECT_EQ(readFile(media + "/Books/b.txt"), "hello");
    // Books still holds b.txt and the folder New here, so the plain remove is refused. Both are
    // then removed one at a time, and removing New again reports it as not found.
    EXPECT_EQ(afc_remove_path(afc.client, "/Books"), AFC_E_DIR_NOT_EMPTY);
    EXPECT_EQ(afc_remove_path(afc.client, "/Books/b.txt"), AFC_E_SUCCESS);
    EXPECT_EQ(afc_remove_path(afc.client, "/Books/New"), AFC_E_SUCCESS);
    EXPECT_EQ(afc_remove_path(afc.client, "/Books/New"), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_FALSE(QFile::exists(media + "/Books/b.txt"));

    // The device information of the one device lockdown describes: its model and its data
    // partition, 110 GB of which 50 GB are free less the media folder's 1,000 bytes.
    const auto deviceInfo = [&](const char *key) {
        char *value = nullptr;
        EXPECT_EQ(afc_get_device_info_key(afc.client, key, &value), AFC_E_SUCCESS) << key;
        const std::string text = value ? value : "";
        free(value);
        return text;
    };
    EXPECT_EQ(deviceInfo("Model"), "iPhone14,2");
    EXPECT_EQ(deviceInfo("FSTotalBytes"), "110000000000");
    // 50,000,000,000 less the 1,000 bytes of IMG_0001.JPG. This relies on b.txt having been
    // removed above; its 5 bytes would otherwise count too. Adding a file to this test before this
    // line changes the number.
    EXPECT_EQ(deviceInfo("FSFreeBytes"), "49999999000");

    list = nullptr;
    EXPECT_EQ(afc_read_directory(afc.client, "/../..", &list), AFC_E_PERM_DENIED)
        << "never leaves its folder";
}

TEST(IPhoneSimulatorTest, FaultHooksReachTheLibrary)
{
    IPhoneSimulator sim;
    writeFile(sim.mediaPath() + "/a.txt", "abc");
    Device device(sim.udid());
    {
        Afc afc(device.handle);
        // Both errors are set after the client has connected, so they must take effect on a
        // connection that is already open. A plain read has no reason to report a full disk, so
        // seeing that code proves it came from the hook.
        sim.setAFCError("read", AFC_E_NO_SPACE_LEFT);
        sim.setAFCError("file_info", AFC_E_PERM_DENIED, "/a.txt");
        uint64_t file = 0;
        // Opening still works: the file_info error set for this path touches no other operation.
        ASSERT_EQ(afc_file_open(afc.client, "/a.txt", AFC_FOPEN_RDONLY, &file), AFC_E_SUCCESS);
        char buffer[8];
        uint32_t got = 0;
        EXPECT_EQ(afc_file_read(afc.client, file, buffer, 8, &got), AFC_E_NO_SPACE_LEFT);
        afc_file_close(afc.client, file);
        char **info = nullptr;
        EXPECT_EQ(afc_get_file_info(afc.client, "/a.txt", &info), AFC_E_PERM_DENIED);
        // The file_info error was given for /a.txt only, so the root must still answer.
        EXPECT_EQ(afc_get_file_info(afc.client, "/", &info), AFC_E_SUCCESS);
        afc_dictionary_free(info);
    }

    // Applies to the next StartService. The AFC client above worked and is closed by now, so the
    // failure that follows comes from this refusal alone.
    sim.refuseService("com.apple.afc", "InvalidService");
    afc_client_t refused = nullptr;
    EXPECT_NE(afc_client_start_service(device.handle, &refused, label), AFC_E_SUCCESS);
    EXPECT_EQ(refused, nullptr);
}

TEST(IPhoneSimulatorTest, UnplugCutsConnectionsAndIsReportedToListeners)
{
    IPhoneSimulator sim;
    struct Events
    {
        // The library calls back on a thread of its own while the test reads the events, so both
        // sides take this mutex.
        std::mutex mutex;
        std::vector<int> seen;
    } events;
    // Has no captures, so that it converts to the plain function pointer the library wants; the
    // events arrive through the data pointer instead.
    auto callback = [](const idevice_event_t *event, void *data) {
        auto *e = static_cast<Events *>(data);
        std::lock_guard lock(e->mutex);
        e->seen.push_back(event->event);
    };
    // Returns a copy made under the lock, so callers can compare it without holding the mutex.
    auto seen = [&] {
        std::lock_guard lock(events.mutex);
        return events.seen;
    };
    ASSERT_EQ(idevice_event_subscribe(callback, &events), IDEVICE_E_SUCCESS);
    // Subscribing also reports a device that is already attached. Waiting for that first event
    // before unplugging fixes the order of the three events compared at the end.
    EXPECT_TRUE(testing_support::processUntil([&] { return seen().size() == 1; }));

    Device device(sim.udid());
    // Opened before the unplug on purpose: the request below must fail on a connection that
    // existed and was cut.
    Afc afc(device.handle);
    sim.unplug();
    char **list = nullptr;
    EXPECT_EQ(afc_read_directory(afc.client, "/", &list), AFC_E_MUX_ERROR);
    EXPECT_TRUE(testing_support::processUntil([&] { return seen().size() == 2; }));
    idevice_info_t *devices = nullptr;
    // Starts at -1 so that the 0 expected below can only have been written by the library.
    int count = -1;
    idevice_get_device_list_extended(&devices, &count);
    EXPECT_EQ(count, 0);
    idevice_device_list_extended_free(devices);

    sim.plug();
    EXPECT_TRUE(testing_support::processUntil([&] { return seen().size() == 3; }));
    // The subscription holds a pointer to the local events, so it has to end before they go out of
    // scope.
    idevice_event_unsubscribe();
    EXPECT_EQ(seen(), (std::vector<int>{IDEVICE_DEVICE_ADD, IDEVICE_DEVICE_REMOVE, IDEVICE_DEVICE_ADD}));
}

TEST(IPhoneSimulatorTest, HouseArrestVendsAppDocumentsOverAFC)
{
    IPhoneSimulator sim;
    const QString container = sim.addApp(
        "com.example.notes", {{"CFBundleIdentifier", "com.example.notes"}, {"UIFileSharingEnabled", true}});
    writeFile(container + "/Documents/note.txt", "n");
    // The app is installed and shares files, but its third argument makes VendDocuments fail, so
    // the reply carries an "Error" instead of a "Status".
    sim.addApp("com.example.closed",
               {{"CFBundleIdentifier", "com.example.closed"}, {"UIFileSharingEnabled", true}},
               "InstallationLookupFailed");
    Device device(sim.udid());

    {
        const Vended notes(device.handle, "com.example.notes", "Status");
        EXPECT_EQ(notes.value, "Complete");
        afc_client_t afc = nullptr;
        // Turns the house_arrest connection into an AFC one. From here on the client in notes only
        // keeps the connection alive, and the AFC client is freed before the block ends and notes
        // is destroyed.
        ASSERT_EQ(afc_client_new_from_house_arrest_client(notes.client, &afc), AFC_E_SUCCESS);
        char **list = nullptr;
        ASSERT_EQ(afc_read_directory(afc, "/Documents", &list), AFC_E_SUCCESS);
        EXPECT_EQ(strings(list), (std::vector<std::string>{".", "..", "note.txt"}));
        afc_dictionary_free(list);
        list = nullptr;
        ASSERT_EQ(afc_read_directory(afc, "/", &list), AFC_E_SUCCESS);
        // The root can be listed but shows only Documents, and another folder of the container is
        // refused, even though the paths start at the container.
        EXPECT_EQ(strings(list), (std::vector<std::string>{".", "..", "Documents"})) << "the documents only";
        afc_dictionary_free(list);
        list = nullptr;
        EXPECT_EQ(afc_read_directory(afc, "/Library", &list), AFC_E_PERM_DENIED);
        afc_client_free(afc);
    }
    // A temporary does here, because only the text of the reply is needed; its client is freed at
    // the end of the statement. It is also the second VendDocuments request of the count below.
    EXPECT_EQ(Vended(device.handle, "com.example.closed", "Error").value, "InstallationLookupFailed");
    EXPECT_EQ(sim.count("house_arrest:VendDocuments"), 2);
}

TEST(IPhoneSimulatorTest, InstallationProxyBrowsesAndInstalls)
{
    IPhoneSimulator sim;
    // Each app gets three keys, so that the browse, which asks for one, has something to leave
    // out.
    for (const char *bundle : {"com.example.a", "com.example.b", "com.example.c"})
        sim.addApp(bundle, {{"CFBundleIdentifier", bundle}, {"UIFileSharingEnabled", true}, {"Extra", "x"}});
    Device device(sim.udid());
    instproxy_client_t client = nullptr;
    ASSERT_EQ(instproxy_client_start_service(device.handle, &client, label), INSTPROXY_E_SUCCESS);

    plist_t options = plist_new_dict();
    plist_t attributes = plist_new_array();
    plist_array_append_item(attributes, plist_new_string("CFBundleIdentifier"));
    // The dictionary takes over the array, as the array took over its string, so freeing options
    // releases all of them.
    plist_dict_set_item(options, "ReturnAttributes", attributes);
    plist_t apps = nullptr;
    ASSERT_EQ(instproxy_browse(client, options, &apps), INSTPROXY_E_SUCCESS);
    plist_free(options);
    ASSERT_EQ(plist_array_get_size(apps), 3u) << "gathered from several CurrentList messages";
    // Borrowed from apps: it must not be freed itself and is valid only until apps is.
    plist_t last = plist_array_get_item(apps, 2);
    EXPECT_EQ(plist_dict_get_size(last), 1u) << "only the attributes asked for";
    plist_free(apps);

    struct Progress
    {
        std::mutex mutex;
        std::vector<int> percents;
        std::string error;
        bool done = false;
    } progress;
    // Runs on the library's status thread for each message. A message without a percentage leaves
    // percent at -1 and is not recorded. An error ends the command just as "Complete" does, so the
    // wait below finishes either way.
    auto status = [](plist_t, plist_t message, void *data) {
        auto *p = static_cast<Progress *>(data);
        std::lock_guard lock(p->mutex);
        int percent = -1;
        instproxy_status_get_percent_complete(message, &percent);
        if (percent >= 0)
            p->percents.push_back(percent);
        char *name = nullptr, *description = nullptr;
        uint64_t code = 0;
        if (instproxy_status_get_error(message, &name, &description, &code) != INSTPROXY_E_SUCCESS) {
            p->error = name ? name : "";
            p->done = true;
        }
        free(name);
        free(description);
        char *statusName = nullptr;
        instproxy_status_get_name(message, &statusName);
        if (statusName && std::string(statusName) == "Complete")
            p->done = true;
        free(statusName);
    };
    // Scripts the answer to the install: three progress messages, then the error in place of a
    // completion. The test puts no file at the package path, so the outcome comes from this
    // script.
    sim.setInstall({30, 60, 90}, "APIInternalError");
    // With a callback given, success only means that the command was sent. Its outcome reaches
    // progress later, on the status thread.
    ASSERT_EQ(instproxy_install(client, "PublicStaging/app.ipa", nullptr, status, &progress),
              INSTPROXY_E_SUCCESS);
    EXPECT_TRUE(testing_support::processUntil([&] {
        std::lock_guard lock(progress.mutex);
        return progress.done;
    }));
    // Once the status thread has let go, nothing writes to progress any more. That is why the
    // client can be freed and the fields read below without the lock.
    EXPECT_TRUE(released(client));
    instproxy_client_free(client);
    EXPECT_EQ(progress.percents, (std::vector<int>{30, 60, 90}));
    EXPECT_EQ(progress.error, "APIInternalError");
}

namespace {

// house_arrest's answer to one command for one app: "Complete" or the error name.
std::string vend(idevice_t device, const char *command, const char *bundle)
{
    house_arrest_client_t client = nullptr;
    if (house_arrest_client_start_service(device, &client, label) != HOUSE_ARREST_E_SUCCESS)
        return "no service";
    house_arrest_send_command(client, command, bundle);
    plist_t reply = nullptr;
    house_arrest_get_result(client, &reply);
    std::string answer;
    for (const char *key : {"Status", "Error"}) {
        char *text = nullptr;
        if (plist_t node = plist_dict_get_item(reply, key))
            plist_get_string_val(node, &text);
        if (text)
            answer = text;
        free(text);
    }
    plist_free(reply);
    house_arrest_client_free(client);
    return answer;
}

} // namespace

TEST(IPhoneSimulatorTest, HouseArrestVendsOnlyWhatADeviceVends)
{
    IPhoneSimulator sim;
    // The flag is the text "YES" here and a boolean in the earlier test; both must count as
    // sharing.
    sim.addApp("com.example.sharing",
               {{"CFBundleIdentifier", "com.example.sharing"}, {"UIFileSharingEnabled", "YES"}});
    sim.addApp("com.example.private", {{"CFBundleIdentifier", "com.example.private"}});
    sim.addApp("com.example.dev", {{"CFBundleIdentifier", "com.example.dev"},
                                   {"Entitlements", QJsonObject{{"get-task-allow", true}}}});
    Device device(sim.udid());
    struct Case
    {
        const char *command;
        const char *bundle;
        std::string answer;
    };
    // The two commands follow different rules: VendDocuments needs an app that shares files,
    // VendContainer one whose entitlements hold get-task-allow. Sharing alone does not open the
    // whole container, and a missing app gets the same error as a private one.
    const Case cases[] = {
        {"VendDocuments", "com.example.sharing", "Complete"},
        {"VendDocuments", "com.example.private", "InstallationLookupFailed"},
        {"VendDocuments", "com.example.missing", "InstallationLookupFailed"},
        {"VendContainer", "com.example.sharing", "InstallationLookupFailed"},
        {"VendContainer", "com.example.dev", "Complete"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vend(device.handle, c.command, c.bundle), c.answer) << c.command << " " << c.bundle;

    // The host is paired, so lockdown sessions still open while locked. The refusal comes when
    // house_arrest is started, hence "no service" and not an error name in a reply.
    sim.setLock(IPhoneSimulator::Lock::locked);
    EXPECT_EQ(vend(device.handle, "VendDocuments", "com.example.sharing"), "no service")
        << "no app data while locked on iOS 17";
    // The phone stays locked and only its version changes, from the default 17.4.1 to 16.7. That
    // the same request now succeeds ties the refusal to the version.
    sim.setValue("ProductVersion", QStringLiteral("16.7"));
    EXPECT_EQ(vend(device.handle, "VendDocuments", "com.example.sharing"), "Complete");
}

TEST(IPhoneSimulatorTest, TheCameraRollIsClosedWhileLocked)
{
    IPhoneSimulator sim;
    QDir(sim.mediaPath()).mkpath("DCIM/100APPLE");
    QDir(sim.mediaPath()).mkpath("Books");
    // Locked before the client connects: AFC itself still starts, and only the camera folder is
    // refused while Books can be listed.
    sim.setLock(IPhoneSimulator::Lock::locked);
    Device device(sim.udid());
    Afc afc(device.handle);
    char **list = nullptr;
    EXPECT_EQ(afc_read_directory(afc.client, "/DCIM/100APPLE", &list), AFC_E_PERM_DENIED);
    ASSERT_EQ(afc_read_directory(afc.client, "/Books", &list), AFC_E_SUCCESS);
    afc_dictionary_free(list);
    list = nullptr;
    // The AFC client is kept across the unlock, so the lock must be looked up at each request and
    // not once when the connection opens.
    sim.setLock(IPhoneSimulator::Lock::unlocked);
    ASSERT_EQ(afc_read_directory(afc.client, "/DCIM/100APPLE", &list), AFC_E_SUCCESS);
    afc_dictionary_free(list);
}

namespace {

// The status messages of one installation_proxy command, gathered until it ends.
struct Outcome
{
    // Guards error and done, which the library's status thread writes while the test thread polls
    // them.
    std::mutex mutex;
    std::string error;
    bool done = false;
};

// The callback for install and uninstall commands; percentages are ignored. An error without a
// name is stored as "?", because install() reports an empty error as success.
void collect(plist_t, plist_t message, void *data)
{
    auto *o = static_cast<Outcome *>(data);
    std::lock_guard lock(o->mutex);
    char *name = nullptr, *description = nullptr;
    uint64_t code = 0;
    if (instproxy_status_get_error(message, &name, &description, &code) != INSTPROXY_E_SUCCESS) {
        o->error = name ? name : "?";
        o->done = true;
    }
    free(name);
    free(description);
    char *status = nullptr;
    instproxy_status_get_name(message, &status);
    if (status && std::string(status) == "Complete")
        o->done = true;
    free(status);
}

// Installs the package already on the media partition; "" on success, else the error name.
std::string install(instproxy_client_t client, const char *path)
{
    Outcome outcome;
    if (instproxy_install(client, path, nullptr, collect, &outcome) != INSTPROXY_E_SUCCESS)
        return "not started";
    testing_support::processUntil([&] {
        std::lock_guard lock(outcome.mutex);
        return outcome.done;
    });
    if (!released(client))
        return "the status thread did not end";
    std::lock_guard lock(outcome.mutex);
    return outcome.done ? outcome.error : "no end";
}

// Lists the identifiers of the installed apps of one ApplicationType; a null type sends no filter.
// They are sorted so that tests need not know the order in which the device lists them. A failed
// browse gives an empty list, and an app without an identifier an empty entry.
std::vector<std::string> bundleIDs(instproxy_client_t client, const char *type)
{
    plist_t options = instproxy_client_options_new();
    if (type)
        instproxy_client_options_add(options, "ApplicationType", type, nullptr);
    plist_t apps = nullptr;
    instproxy_browse(client, options, &apps);
    instproxy_client_options_free(options);
    std::vector<std::string> ids;
    for (uint32_t i = 0; apps && i < plist_array_get_size(apps); ++i) {
        char *id = nullptr;
        plist_get_string_val(plist_dict_get_item(plist_array_get_item(apps, i), "CFBundleIdentifier"), &id);
        ids.emplace_back(id ? id : "");
        free(id);
    }
    plist_free(apps);
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

TEST(IPhoneSimulatorTest, InstallationProxyChecksPackagesAndKnowsItsApps)
{
    IPhoneSimulator sim;
    sim.addApp("com.apple.mobilesafari",
               {{"CFBundleIdentifier", "com.apple.mobilesafari"}, {"ApplicationType", "System"}});
    sim.addApp("com.example.user", {{"CFBundleIdentifier", "com.example.user"}, {"ApplicationType", "User"}});
    // The identifier is the only key the packages declare, and it is the name under which the app
    // must appear in the listings afterwards.
    const QByteArray info =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
        "<string>com.example.new</string></dict></plist>";
    QDir(sim.mediaPath()).mkpath("PublicStaging");
    {
        // The packages fail at successive stages: garbage.ipa is no archive at all, noapp.ipa is
        // one without an app folder, and unsigned.ipa has the app but no _CodeSignature. Only
        // signed.ipa passes. Each therefore produces its own error name below.
        testing_support::ZipWriter signedPackage;
        signedPackage.add("Payload/New.app/Info.plist", info);
        signedPackage.add("Payload/New.app/_CodeSignature/CodeResources", "signature");
        ASSERT_TRUE(signedPackage.write(sim.mediaPath() + "/PublicStaging/signed.ipa"));
        testing_support::ZipWriter unsignedPackage;
        unsignedPackage.add("Payload/New.app/Info.plist", info);
        ASSERT_TRUE(unsignedPackage.write(sim.mediaPath() + "/PublicStaging/unsigned.ipa"));
        testing_support::ZipWriter noApp;
        noApp.add("Payload/readme.txt", "x");
        ASSERT_TRUE(noApp.write(sim.mediaPath() + "/PublicStaging/noapp.ipa"));
        writeFile(sim.mediaPath() + "/PublicStaging/garbage.ipa", QByteArray(5000, 'g'));
    }
    Device device(sim.udid());
    instproxy_client_t client = nullptr;
    ASSERT_EQ(instproxy_client_start_service(device.handle, &client, label), INSTPROXY_E_SUCCESS);

    using Ids = std::vector<std::string>;
    EXPECT_EQ(bundleIDs(client, "User"), Ids{"com.example.user"});
    EXPECT_EQ(bundleIDs(client, "System"), Ids{"com.apple.mobilesafari"});
    EXPECT_EQ(bundleIDs(client, "Any"), (Ids{"com.apple.mobilesafari", "com.example.user"}));

    EXPECT_EQ(install(client, "PublicStaging/garbage.ipa"), "PackageExtractionFailed");
    EXPECT_EQ(install(client, "PublicStaging/noapp.ipa"), "PackageInspectionFailed");
    EXPECT_EQ(install(client, "PublicStaging/unsigned.ipa"), "ApplicationVerificationFailed");
    // Checked before the valid install, so that an app left behind by one of the three refused
    // packages cannot be mistaken for the one installed next.
    EXPECT_EQ(bundleIDs(client, "User"), Ids{"com.example.user"}) << "nothing installed";
    EXPECT_EQ(install(client, "PublicStaging/signed.ipa"), "");
    EXPECT_EQ(bundleIDs(client, "User"), (Ids{"com.example.new", "com.example.user"}));

    plist_t lookup = nullptr;
    // The library reads the identifiers up to the null at the end. The result is a dictionary
    // keyed by identifier, so one wanted app gives exactly one entry.
    const char *wanted[] = {"com.example.new", nullptr};
    plist_t options = instproxy_client_options_new();
    instproxy_client_options_add(options, "ApplicationType", "Any", nullptr);
    ASSERT_EQ(instproxy_lookup(client, wanted, options, &lookup), INSTPROXY_E_SUCCESS);
    instproxy_client_options_free(options);
    EXPECT_EQ(plist_dict_get_size(lookup), 1u);
    EXPECT_NE(plist_dict_get_item(lookup, "com.example.new"), nullptr);
    plist_free(lookup);

    // Must outlive the uninstall, since collect() writes to it from the status thread.
    Outcome removed;
    ASSERT_EQ(instproxy_uninstall(client, "com.example.new", nullptr, collect, &removed),
              INSTPROXY_E_SUCCESS);
    testing_support::processUntil([&] {
        std::lock_guard lock(removed.mutex);
        return removed.done;
    });
    // Fatal because the listing that follows is a browse on the same client; while the uninstall
    // still held it, that browse would be refused and the list would come back empty.
    ASSERT_TRUE(released(client));
    EXPECT_EQ(bundleIDs(client, "User"), Ids{"com.example.user"});
    instproxy_client_free(client);
}

TEST(IPhoneSimulatorTest, AFCSeeksTruncatesDatesAndNamesItsErrors)
{
    IPhoneSimulator sim;
    const QString media = sim.mediaPath();
    QDir(media).mkpath("Full/Inside");
    QDir(media).mkpath("Empty");
    Device device(sim.udid());
    Afc afc(device.handle);

    uint64_t file = 0;
    ASSERT_EQ(afc_file_open(afc.client, "/new.txt", AFC_FOPEN_RW, &file), AFC_E_SUCCESS)
        << "r+ makes a missing file";
    uint32_t written = 0;
    ASSERT_EQ(afc_file_write(afc.client, file, "0123456789", 10, &written), AFC_E_SUCCESS);
    // Writing left the position at 10. Going to 2 and reading three bytes must give "234", the
    // characters at offsets 2 to 4 of "0123456789".
    ASSERT_EQ(afc_file_seek(afc.client, file, 2, SEEK_SET), AFC_E_SUCCESS);
    uint64_t position = 0;
    ASSERT_EQ(afc_file_tell(afc.client, file, &position), AFC_E_SUCCESS);
    EXPECT_EQ(position, 2u);
    char buffer[4] = {};
    uint32_t got = 0;
    ASSERT_EQ(afc_file_read(afc.client, file, buffer, 3, &got), AFC_E_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "234");
    // Counts from the end of the ten bytes, so -1 lands on 9.
    ASSERT_EQ(afc_file_seek(afc.client, file, -1, SEEK_END), AFC_E_SUCCESS);
    ASSERT_EQ(afc_file_tell(afc.client, file, &position), AFC_E_SUCCESS);
    EXPECT_EQ(position, 9u);
    // Cuts through the open handle, leaving "012345"; the later call cuts by path, without a
    // handle, and leaves "01".
    ASSERT_EQ(afc_file_truncate(afc.client, file, 6), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_close(afc.client, file), AFC_E_SUCCESS);
    EXPECT_EQ(readFile(media + "/new.txt"), "012345");
    ASSERT_EQ(afc_truncate(afc.client, "/new.txt", 2), AFC_E_SUCCESS);
    EXPECT_EQ(readFile(media + "/new.txt"), "01");

    const uint64_t noon = 1'700'000'000'000'000'000ull; // nanoseconds since 1970
    ASSERT_EQ(afc_set_file_time(afc.client, "/new.txt", noon), AFC_E_SUCCESS);
    // The same moment in milliseconds: 1,700,000,000,000,000,000 divided by 1,000,000 is
    // 1,700,000,000,000.
    EXPECT_EQ(QFileInfo(media + "/new.txt").lastModified().toMSecsSinceEpoch(), 1'700'000'000'000);

    struct Case
    {
        const char *what;
        afc_error_t result;
        afc_error_t expected;
    };
    // The AFC calls run while this array is being filled, in the order written, and the loop below
    // only compares their results. The second row needs /Empty to be still in place, which holds
    // because the rename in the first row is refused.
    const Case cases[] = {
        {"a folder onto a full folder", afc_rename_path(afc.client, "/Empty", "/Full"), AFC_E_DIR_NOT_EMPTY},
        {"a file onto a folder", afc_rename_path(afc.client, "/new.txt", "/Empty"), AFC_E_OBJECT_IS_DIR},
        {"a missing file", afc_truncate(afc.client, "/missing.txt", 0), AFC_E_OBJECT_NOT_FOUND},
        {"a time for a missing file", afc_set_file_time(afc.client, "/missing", noon),
         AFC_E_OBJECT_NOT_FOUND},
        {"outside the partition", afc_truncate(afc.client, "/../x", 0), AFC_E_PERM_DENIED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    // Full still contains Inside, so a plain remove would be refused as not empty; this call
    // deletes the contents along with the folder.
    EXPECT_EQ(afc_remove_path_and_contents(afc.client, "/Full"), AFC_E_SUCCESS);
    EXPECT_FALSE(QFileInfo::exists(media + "/Full"));
}
