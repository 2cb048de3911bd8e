/*
 * Checks the list of file-sharing apps and the opening of one app's documents against a simulated
 * iPhone, which each test builds afresh. Apps are added before openDevice(), and the tests then
 * compare both the answers and the number of requests the simulator counted. Refusals and locks
 * are switched on later, on the same connection. close() comes last, because from then on the
 * calls fail with the disconnected message.
 */
#include "AppleTestSupport.h"
#include "IPhoneSimulator.h"

#include <gtest/gtest.h>

using apple::SharedApp;
using namespace apple_testing;
using testing_support::IPhoneSimulator;

// The order ignores case and compares digits as numbers: "app 9" comes before "App 10", though a
// plain character comparison would put "App 10" first, and "Bundle" follows both.
TEST(SharedAppsTest, ListsTheAppsThatShareOrderedByName)
{
    IPhoneSimulator sim;
    sim.addApp("com.example.ten", {{"CFBundleIdentifier", "com.example.ten"},
                                   {"CFBundleDisplayName", "App 10"},
                                   {"UIFileSharingEnabled", true}});
    // Has no UIFileSharingEnabled key at all, which counts as not sharing.
    sim.addApp("com.example.private",
               {{"CFBundleIdentifier", "com.example.private"}, {"CFBundleName", "Private"}});
    // The flag may be text instead of a boolean: "YES" shares, while "no" further down does not.
    sim.addApp("com.example.nine", {{"CFBundleIdentifier", "com.example.nine"},
                                    {"CFBundleDisplayName", "app 9"},
                                    {"UIFileSharingEnabled", "YES"}});
    // An empty display name counts as missing, so the listed name comes from CFBundleName.
    sim.addApp("com.example.bundle", {{"CFBundleIdentifier", "com.example.bundle"},
                                      {"CFBundleDisplayName", ""},
                                      {"CFBundleName", "Bundle"},
                                      {"UIFileSharingEnabled", true}});
    sim.addApp("com.example.noname",
               {{"CFBundleIdentifier", "com.example.noname"}, {"UIFileSharingEnabled", "no"}});
    const std::shared_ptr<apple::IOSConnection> connection = openDevice();

    EXPECT_EQ(connection->sharedApps(), (QList<SharedApp>{{"com.example.nine", "app 9"},
                                                          {"com.example.ten", "App 10"},
                                                          {"com.example.bundle", "Bundle"}}));
    EXPECT_EQ(sim.count("installation_proxy:Browse"), 1);

    // The refusal starts after a successful listing, so the error also shows that the earlier list
    // isn't served again.
    sim.refuseService("com.apple.mobile.installation_proxy", "InvalidService");
    EXPECT_EQ(errorOf([&] { connection->sharedApps(); }), "Couldn't read the list of apps on the iPhone.");
    connection->close();
    EXPECT_EQ(errorOf([&] { connection->sharedApps(); }), disconnected);
}

TEST(SharedAppsTest, OpensAnAppsDocumentsOnceAndExplainsRefusals)
{
    IPhoneSimulator sim;
    // addApp() returns the app's folder on disk, where the test puts the file that the client
    // later reads.
    const QString notes = sim.addApp(
        "com.example.notes", {{"CFBundleIdentifier", "com.example.notes"}, {"UIFileSharingEnabled", true}});
    writeFile(notes + "/Documents/todo.txt", "milk");
    sim.addApp("com.example.closed", {{"CFBundleIdentifier", "com.example.closed"}}); // shares nothing
    const std::shared_ptr<apple::IOSConnection> connection = openDevice();

    const std::shared_ptr<apple::AFCClient> documents =
        connection->documentsClient("com.example.notes", "Notes");
    EXPECT_EQ(documents->noun(), "iPhone");
    ASSERT_EQ(documents->list("/Documents").size(), 1);
    EXPECT_EQ(documents->read("/Documents/todo.txt", 100), "milk");
    EXPECT_EQ(connection->documentsClient("com.example.notes", "Notes"), documents)
        << "kept, not asked again";
    EXPECT_EQ(sim.count("house_arrest:VendDocuments"), 1);

    const QString refused = "“Closed” doesn't share its files with computers.";
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.closed", "Closed"); }), refused);
    EXPECT_TRUE(logText().contains(
        "VendDocuments for com.example.closed failed: [\"Error\": \"InstallationLookupFailed\"]"));
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.closed", "Closed"); }), refused);
    // One request for the Notes app and two for the closed one: asking again after a refusal
    // reaches the phone again.
    EXPECT_EQ(sim.count("house_arrest:VendDocuments"), 3) << "a refusal is not kept";

    // Each refusal is told as the phone gave it: only a locked phone is asked to be unlocked.
    sim.setLock(IPhoneSimulator::Lock::locked);
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.other", "Other"); }),
              "Couldn't open “Other”'s files. The iPhone is locked: unlock it and try again.")
        << "no app data while locked";
    // Unlocked first, so that the next error can only come from the refused service.
    sim.setLock(IPhoneSimulator::Lock::unlocked);
    sim.refuseService("com.apple.mobile.house_arrest", "InvalidService");
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.other", "Other"); }),
              "Couldn't open “Other”'s files: the iPhone refused (error -27).");

    connection->close();
    // Closing the connection also ends a client handed out earlier, and the kept client isn't
    // returned any more.
    EXPECT_EQ(errorOf([&] { documents->list("/Documents"); }), disconnected);
    EXPECT_EQ(errorOf([&] { connection->documentsClient("com.example.notes", "Notes"); }), disconnected);
}
