// libmtp itself, unmodified, against the simulated phone: what it sees must be what a phone shows.

#include "PtpCodes.h"
#include "SimulatedPhoneFixture.h"

#include <cstring>
#include <libmtp.h>
#include <map>
#include <mutex>
#include <ptp.h>
#include <sys/stat.h>
#include <vector>

namespace sim {
namespace {

// Runs libmtp against the phone that the base fixture provides. A test opens the device after
// arranging whatever libmtp reads on opening, and TearDown() releases it.
class LibmtpTest : public SimulatedPhoneTest
{
protected:
    void SetUp() override
    {
        // libmtp's initialisation is global to the process, while SetUp() runs for each test.
        static std::once_flag once;
        std::call_once(once, [] { LIBMTP_Init(); });
        SimulatedPhoneTest::SetUp();
    }

    void TearDown() override
    {
        // A test may fail before it opens the device, or expect opening to fail, so there may be
        // nothing to release. The release comes before the base teardown so that libmtp closes its
        // session first.
        if (device)
            LIBMTP_Release_Device(device);
        SimulatedPhoneTest::TearDown();
    }

    // Expects exactly one phone on the bus. The result is null when the phone cannot be opened,
    // and it is kept in `device`, which the helpers and TearDown() use.
    LIBMTP_mtpdevice_t *open()
    {
        LIBMTP_raw_device_t *raw = nullptr;
        int count = 0;
        EXPECT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &count), LIBMTP_ERROR_NONE);
        EXPECT_EQ(count, 1);
        if (count >= 1)
            device = LIBMTP_Open_Raw_Device_Uncached(&raw[0]);
        // The array of detected devices belongs to the caller, whether or not opening succeeded.
        free(raw);
        return device;
    }

    // Errors on libmtp's stack, as (number, text) pairs; clears the stack.
    std::vector<std::pair<int, std::string>> errors()
    {
        std::vector<std::pair<int, std::string>> result;
        // The texts are copied because clearing the stack below frees its entries.
        for (auto *e = LIBMTP_Get_Errorstack(device); e; e = e->next)
            result.emplace_back(e->errornumber, e->error_text ? e->error_text : "");
        LIBMTP_Clear_Errorstack(device);
        return result;
    }

    // The items of one folder by name. Two items of the same name would leave only the later one,
    // so tests compare the size of the map with the count they expect.
    std::map<std::string, LIBMTP_file_t> listing(std::uint32_t parent)
    {
        std::map<std::string, LIBMTP_file_t> result;
        auto *files = LIBMTP_Get_Files_And_Folders(device, storage, parent);
        while (files) {
            // Taken before the entry is destroyed, as the link goes with it.
            auto *next = files->next;
            result[files->filename] = *files;
            // The copy is shallow, and libmtp frees the name with its own entry; clearing both
            // pointers keeps the map from holding dangling ones. The name survives as the key.
            result[files->filename].filename = nullptr;
            result[files->filename].next = nullptr;
            LIBMTP_destroy_file_t(files);
            files = next;
        }
        return result;
    }

    // Looks a name up by listing its folder; the default parent is the value libmtp uses for the
    // root. Gives 0 when there is no such item, so a lookup that failed shows up as a handle of 0.
    // Each call sends requests to the phone.
    std::uint32_t handleOf(const std::string &name, std::uint32_t parent = 0xFFFFFFFF)
    {
        auto items = listing(parent);
        return items.count(name) ? items[name].item_id : 0;
    }

    LIBMTP_mtpdevice_t *device = nullptr;
};

TEST_F(LibmtpTest, DetectsAndOpensThePhoneWithItsNamesAndStorages)
{
    auto sd = root / "card";
    std::filesystem::create_directories(sd);
    // Added before opening, so that the device is opened with both storages; type 4 marks
    // removable memory.
    auto card = phone->addStorage(sd, "SD card", 4);
    phone->setStorageSpace(card, 128'000'000'000, 5'000'000);

    LIBMTP_raw_device_t *raw = nullptr;
    int count = 0;
    ASSERT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &count), LIBMTP_ERROR_NONE);
    ASSERT_EQ(count, 1);
    // These identify the phone by its USB descriptors alone, before a session is opened.
    EXPECT_EQ(raw[0].device_entry.vendor_id, 0x18d1);
    EXPECT_EQ(raw[0].device_entry.product_id, 0x4ee1);
    EXPECT_STREQ(raw[0].device_entry.vendor, "Google Inc");
    device = LIBMTP_Open_Raw_Device_Uncached(&raw[0]);
    free(raw);
    ASSERT_NE(device, nullptr);

    // libmtp hands over strings that the caller must free, so each is copied and freed here; a
    // null shows up as "(null)" in a failure message.
    auto text = [](char *s) {
        std::string r = s ? s : "(null)";
        free(s);
        return r;
    };
    EXPECT_EQ(text(LIBMTP_Get_Friendlyname(device)), "Test Pixel");
    EXPECT_EQ(text(LIBMTP_Get_Manufacturername(device)), "Google");
    EXPECT_EQ(text(LIBMTP_Get_Modelname(device)), "Pixel 7");

    ASSERT_EQ(LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED), 0);
    std::vector<LIBMTP_devicestorage_t> storages;
    // Copies of the structs, whose description strings still belong to the device. They hold only
    // until the storages are read again.
    for (auto *s = device->storage; s; s = s->next)
        storages.push_back(*s);
    ASSERT_EQ(storages.size(), 2u);
    EXPECT_EQ(storages[0].id, storage);
    EXPECT_STREQ(storages[0].StorageDescription, "Internal shared storage");
    EXPECT_EQ(storages[1].id, card);
    EXPECT_EQ(storages[1].StorageType, 4);
    EXPECT_EQ(storages[1].MaxCapacity, 128'000'000'000u);
    EXPECT_EQ(storages[1].FreeSpaceInBytes, 5'000'000u);
}

TEST_F(LibmtpTest, NoPhoneNoDeviceAndABusyPhoneDoesNotOpen)
{
    phone->setBusy(true);
    // open() itself expects detection to succeed, so a busy phone is still seen on the bus and
    // only opening it fails.
    EXPECT_EQ(open(), nullptr);
    // Destroying the phone takes it off the bus, and detection then reports its own error for an
    // empty bus.
    phone.reset();
    LIBMTP_raw_device_t *raw = nullptr;
    int count = 0;
    EXPECT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &count), LIBMTP_ERROR_NO_DEVICE_ATTACHED);
    EXPECT_EQ(count, 0);
    free(raw);
}

TEST_F(LibmtpTest, ListsFoldersItemByItem)
{
    // put() takes a size, or the content itself as its last argument: "hello" is checked as 5
    // bytes below.
    put("DCIM/Camera/IMG_0001.jpg", 4000);
    put("notes.txt", 0, "hello");
    // A name with characters inside and outside the 16-bit range has to survive the UTF-16 strings
    // of PTP.
    put("Ünïcödé 🎉.bin", 70000);
    ASSERT_TRUE(open());

    // Hides the fixture's `root` folder for the rest of this test.
    auto root = listing(0xFFFFFFFF);
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root["DCIM"].filetype, LIBMTP_FILETYPE_FOLDER);
    EXPECT_EQ(root["notes.txt"].filesize, 5u);
    EXPECT_EQ(root["notes.txt"].filetype, LIBMTP_FILETYPE_TEXT);
    // Items of the root name 0 as their parent, although the listing asks for the root as
    // 0xFFFFFFFF.
    EXPECT_EQ(root["notes.txt"].parent_id, 0u);
    EXPECT_EQ(root["notes.txt"].storage_id, storage);
    EXPECT_GT(root["notes.txt"].modificationdate, 0);
    EXPECT_EQ(root["Ünïcödé 🎉.bin"].filesize, 70000u);

    // Goes down one folder at a time: the handle of DCIM is needed to look up Camera.
    auto camera = listing(handleOf("Camera", root["DCIM"].item_id));
    ASSERT_EQ(camera.size(), 1u);
    EXPECT_EQ(camera["IMG_0001.jpg"].filetype, LIBMTP_FILETYPE_JPEG);
    EXPECT_EQ(camera["IMG_0001.jpg"].filesize, 4000u);
}

TEST_F(LibmtpTest, ListsAFolderFastThroughThePtpLayer)
{
    put("Music/a.mp3", 1234);
    put("Music/b.txt", 0, "b");
    std::filesystem::create_directories(root / "internal/Music/Albums");
    ASSERT_TRUE(open());
    // Looked up before the reset below, as the lookup sends requests of its own.
    auto music = handleOf("Music");
    ASSERT_NE(music, 0u);
    // From here on the phone's record of requests holds only what this test sends, which the last
    // check compares exactly.
    phone->reset();
    auto *params = static_cast<PTPParams *>(device->params);

    // Asks for the direct children of the folder in any format: two files and one folder.
    PTPObjectHandles handles{};
    ASSERT_EQ(ptp_getobjecthandles(params, storage, 0, music, &handles), PTP_RC_OK);
    EXPECT_EQ(handles.n, 3u);
    free(handles.Handler);

    // Gathers what the four property lists tell about one object.
    struct Seen
    {
        std::string name, date;
        std::uint16_t format = 0;
        std::uint64_t size = 0;
    };
    std::map<std::uint32_t, Seen> seen;
    // Name, format, size and modification date, one request for each. Handles tie the answers
    // together, as each list names its objects by handle only.
    for (std::uint32_t code : {0xDC07u, 0xDC02u, 0xDC04u, 0xDC09u}) {
        MTPProperties *props = nullptr;
        int count = 0;
        // A depth of 1 with the folder's handle means its children, without the folder itself.
        ASSERT_EQ(ptp_mtp_getobjectproplist_generic(params, music, 0, code, 0, 1, &props, &count), PTP_RC_OK);
        EXPECT_EQ(count, 3);
        for (int i = 0; i < count; ++i) {
            auto &p = props[i];
            EXPECT_EQ(p.property, code);
            auto &s = seen[p.ObjectHandle];
            // The value is a union, so its type is checked before a member is read; a wrong type
            // leaves the field empty and fails the checks below.
            if (code == 0xDC07 && p.datatype == PTP_DTC_STR)
                s.name = p.propval.str;
            if (code == 0xDC02 && p.datatype == PTP_DTC_UINT16)
                s.format = p.propval.u16;
            if (code == 0xDC04 && p.datatype == PTP_DTC_UINT64)
                s.size = p.propval.u64;
            if (code == 0xDC09 && p.datatype == PTP_DTC_STR)
                s.date = p.propval.str;
        }
        // Frees the strings inside the list too, which is why the names and dates were copied.
        ptp_destroy_object_prop_list(props, count);
    }
    std::map<std::string, Seen> byName;
    for (auto &[h, s] : seen)
        byName[s.name] = s;
    EXPECT_EQ(byName["a.mp3"].size, 1234u);
    EXPECT_EQ(byName["a.mp3"].format, ptp::format::MP3);
    EXPECT_EQ(byName["Albums"].format, ptp::format::Association);
    EXPECT_EQ(byName["b.txt"].date.size(), 15u); // yyyyMMddTHHmmss
    // One request for the handles and one for each property. The number does not depend on how
    // many files the folder holds, unlike a listing item by item.
    EXPECT_EQ(phone->requests(), (std::vector<std::uint16_t>{0x1007, 0x9805, 0x9805, 0x9805, 0x9805}));
}

TEST_F(LibmtpTest, ObjectSizeComesAsTheTypeThePhoneDeclares)
{
    // Set before opening, so that libmtp sees the declared type from its first question on.
    phone->setObjectSizeType(ptp::type::UINT32);
    put("Folder/x.bin", 777);
    ASSERT_TRUE(open());
    MTPProperties *props = nullptr;
    int count = 0;
    ASSERT_EQ(ptp_mtp_getobjectproplist_generic(static_cast<PTPParams *>(device->params), handleOf("Folder"),
                                                0, 0xDC04, 0, 1, &props, &count),
              PTP_RC_OK);
    ASSERT_EQ(count, 1);
    // The size arrives in the 32-bit member of the union; a reader that expects 64 bits without
    // looking at the type would miss it.
    EXPECT_EQ(props[0].datatype, PTP_DTC_UINT32);
    EXPECT_EQ(props[0].propval.u32, 777u);
    ptp_destroy_object_prop_list(props, count);
}

TEST_F(LibmtpTest, PropertyListsReachAsDeepAsAndroidLetsThem)
{
    put("a.txt", 1);
    put("Folder/b.txt", 1);
    put("Folder/Inner/c.txt", 1);
    ASSERT_TRUE(open());
    auto *params = static_cast<PTPParams *>(device->params);
    const uint32_t folder = handleOf("Folder");
    // One combination of handle and depth, with the response and the number of names it must give.
    struct Case
    {
        const char *what;
        uint32_t handle, depth;
        uint16_t result;
        int names;
    };
    // The tree has five objects: a.txt, Folder, b.txt, Inner and c.txt. The root's children are
    // a.txt and Folder; those of Folder are b.txt and Inner, while c.txt lies one level too deep.
    const Case cases[] = {
        {"every object, from the root", 0, 0xFFFFFFFF, PTP_RC_OK, 5},
        {"every object, all handles", 0xFFFFFFFF, 0, PTP_RC_OK, 5},
        {"the root's children", 0, 0, PTP_RC_OK, 2},
        {"one folder's children", folder, 1, PTP_RC_OK, 2},
        {"one folder itself", folder, 0, PTP_RC_OK, 1},
        // Refused (Specification_By_Depth_Unsupported); libmtp meets the response where it expects
        // data and reports "data expected".
        {"all below one folder", folder, 0xFFFFFFFF, PTP_ERROR_DATA_EXPECTED, 0},
    };
    for (const Case &c : cases) {
        MTPProperties *props = nullptr;
        int count = 0;
        EXPECT_EQ(ptp_mtp_getobjectproplist_generic(params, c.handle, 0, 0xDC07, 0, c.depth, &props, &count),
                  c.result)
            << c.what;
        EXPECT_EQ(count, c.names) << c.what;
        // A refused request leaves the pointer null, so there is no list to free.
        if (props)
            ptp_destroy_object_prop_list(props, count);
    }
}

// A progress function that counts its calls in the int behind `data`. libmtp passes the pointer as
// const, hence the cast; returning 0 lets the transfer go on.
int countProgress(uint64_t, uint64_t, void const *const data)
{
    ++*static_cast<int *>(const_cast<void *>(data));
    return 0;
}

// Stops once data has flowed. (Stopping at the very first call, which libmtp makes while it sends the
// request, returns before the phone's answer is read and without a cancel request: libmtp 1.1.20 then
// reads that stale answer in the next transaction, with a real phone as with this one.)
int stopMidway(uint64_t sent, uint64_t, void const *const)
{
    // Any value other than 0 makes libmtp stop the transfer.
    return sent >= 65536 ? 1 : 0;
}

TEST_F(LibmtpTest, CopiesFilesBothWaysWithProgress)
{
    // Large enough to need several steps, so that more than one progress call can be expected.
    auto original = put("DCIM/big.jpg", 300'000);
    ASSERT_TRUE(open());
    auto id = handleOf("big.jpg", handleOf("DCIM"));
    auto copy = root / "copy.jpg";
    int calls = 0;
    ASSERT_EQ(LIBMTP_Get_File_To_File(device, id, copy.c_str(), countProgress, &calls), 0);
    // Compares the contents and not just the sizes.
    EXPECT_EQ(read(copy), read(original));
    EXPECT_GT(calls, 1);

    auto source = root / "upload.mp4";
    {
        std::ofstream out(source, std::ios::binary);
        out << std::string(100'000, 'u');
    }
    auto *file = LIBMTP_new_file_t();
    // Duplicated because LIBMTP_destroy_file_t frees the name with the struct.
    file->filename = strdup("clip.mp4");
    file->filesize = 100'000;
    file->filetype = LIBMTP_FILETYPE_MP4;
    file->parent_id = handleOf("DCIM");
    file->storage_id = storage;
    // Starts from 0 again, so that calls made during the download do not count for the upload.
    calls = 0;
    ASSERT_EQ(LIBMTP_Send_File_From_File(device, source.c_str(), file, countProgress, &calls), 0);
    // libmtp fills in the handle that the phone gave the new object.
    EXPECT_NE(file->item_id, 0u);
    EXPECT_GT(calls, 1);
    LIBMTP_destroy_file_t(file);
    // Checked on both sides: in the folder the phone serves and in the listing it gives.
    EXPECT_EQ(read(root / "internal/DCIM/clip.mp4"), read(source));
    EXPECT_EQ(listing(handleOf("DCIM")).count("clip.mp4"), 1u);
}

TEST_F(LibmtpTest, AStoppedDownloadIsReportedAsCancelledAndThePhoneStaysUsable)
{
    put("big.bin", 200'000);
    ASSERT_TRUE(open());
    auto copy = root / "copy.bin";
    // The file is about three times the 65,536 bytes at which stopMidway() stops, so the transfer
    // really ends in the middle.
    EXPECT_NE(LIBMTP_Get_File_To_File(device, handleOf("big.bin"), copy.c_str(), stopMidway, nullptr), 0);
    auto stack = errors();
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.back().first, LIBMTP_ERROR_CANCELLED);
    // Another request after the cancelled one shows that host and phone still agree on where one
    // transaction ends and the next begins.
    EXPECT_EQ(listing(0xFFFFFFFF).size(), 1u);
}

TEST_F(LibmtpTest, CreatesRenamesAndDeletesItems)
{
    put("old name.txt", 0, "x");
    ASSERT_TRUE(open());

    // An array and not a literal, as LIBMTP_Create_Folder takes a pointer to changeable text.
    char folderName[] = "New folder";
    auto folder = LIBMTP_Create_Folder(device, folderName, 0xFFFFFFFF, storage);
    ASSERT_NE(folder, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(root / "internal/New folder"));

    auto *file = LIBMTP_new_file_t();
    // Renaming goes by the handle in this struct, so an item built by hand will do and need not
    // come from a listing.
    file->item_id = handleOf("old name.txt");
    file->filename = strdup("old name.txt");
    file->filetype = LIBMTP_FILETYPE_TEXT;
    EXPECT_EQ(LIBMTP_Set_File_Name(device, file, "new name.txt"), 0);
    LIBMTP_destroy_file_t(file);
    EXPECT_TRUE(std::filesystem::exists(root / "internal/new name.txt"));
    EXPECT_FALSE(std::filesystem::exists(root / "internal/old name.txt"));

    // Looked up under the new name, which also shows that the phone lists the renamed file.
    EXPECT_EQ(LIBMTP_Delete_Object(device, handleOf("new name.txt")), 0);
    EXPECT_EQ(LIBMTP_Delete_Object(device, folder), 0);
    EXPECT_TRUE(std::filesystem::is_empty(root / "internal"));
}

TEST_F(LibmtpTest, AFolderWithChildrenCanBeRefused)
{
    put("Full/a.txt", 0, "a");
    // Makes the phone refuse to delete a folder that still holds something, instead of deleting
    // its content with it.
    phone->refuseNonEmptyFolderDelete(true);
    ASSERT_TRUE(open());
    EXPECT_NE(LIBMTP_Delete_Object(device, handleOf("Full")), 0);
    // The refusal must leave the child in place as well.
    EXPECT_TRUE(std::filesystem::exists(root / "internal/Full/a.txt"));
}

TEST_F(LibmtpTest, ThumbnailsAreTheOnesPhotosCarry)
{
    // As Android gives them: the EXIF thumbnail of a photo of several megabytes, not the photo.
    put("pic.jpg", 0, jpeg(6 << 20, "the embedded thumbnail"));
    put("bare.jpg", 0, jpeg(5000, ""));
    put("doc.txt", 0, "text");
    ASSERT_TRUE(open());
    unsigned char *data = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(LIBMTP_Get_Thumbnail(device, handleOf("pic.jpg"), &data, &size), 0);
    // The text stands in for thumbnail data: the bytes are passed on as they are, so a mix-up with
    // the photo itself would show.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "the embedded thumbnail");
    free(data);
    for (const char *none : {"bare.jpg", "doc.txt"}) {
        // Set to null so that the free() below is harmless when libmtp fails without giving a
        // buffer.
        data = nullptr;
        EXPECT_NE(LIBMTP_Get_Thumbnail(device, handleOf(none), &data, &size), 0) << none;
        free(data);
    }
    auto *params = static_cast<PTPParams *>(device->params);
    data = nullptr;
    // The same request one layer down, where the error code can be seen; LIBMTP_Get_Thumbnail
    // above only tells that it failed.
    EXPECT_EQ(ptp_getthumb(params, handleOf("bare.jpg"), &data, &size), PTP_ERROR_DATA_EXPECTED)
        << "a photo without one: General_Error where data was expected";
    free(data);
}

TEST_F(LibmtpTest, AFullPhoneRefusesUploads)
{
    auto source = root / "upload.bin";
    {
        std::ofstream out(source, std::ios::binary);
        out << std::string(10'000, 'f');
    }
    ASSERT_TRUE(open());
    // A way to make the phone full, with the error number and the piece of text that libmtp's
    // stack must then contain.
    struct Case
    {
        const char *what;
        std::function<void()> arrange;
        int number;
        const char *text;
    };
    // The first case fails a single SendObjectInfo and so does not reach into the second, which
    // takes the space away for real. Both must show response code 0x200C, Store_Full.
    const Case cases[] = {
        {"phone answers Store_Full", [&] { phone->failNext(ptp::op::SendObjectInfo, ptp::rc::StoreFull); },
         LIBMTP_ERROR_PTP_LAYER, "200c"},
        {"phone has too little space", [&] { phone->setStorageSpace(storage, 1'000'000, 100); },
         LIBMTP_ERROR_PTP_LAYER, "200c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Lets libmtp read the storages again after the change, so that it works with the phone's
        // present figures.
        LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED);
        // Empties the stack, so that an entry from an earlier step cannot pass for the expected
        // error.
        errors();
        auto *file = LIBMTP_new_file_t();
        file->filename = strdup("upload.bin");
        file->filesize = 10'000;
        file->filetype = LIBMTP_FILETYPE_UNKNOWN;
        file->parent_id = 0xFFFFFFFF;
        file->storage_id = storage;
        EXPECT_NE(LIBMTP_Send_File_From_File(device, source.c_str(), file, nullptr, nullptr), 0);
        LIBMTP_destroy_file_t(file);
        auto stack = errors();
        ASSERT_FALSE(stack.empty());
        bool found = false;
        // The match may be any entry, as libmtp can push more than one error for a single failure.
        for (const auto &[number, text] : stack)
            found |= number == c.number && text.find(c.text) != std::string::npos;
        EXPECT_TRUE(found) << stack.front().second;
        // Either no file or an empty one is accepted; what must not remain is content.
        EXPECT_FALSE(std::filesystem::exists(root / "internal/upload.bin") &&
                     std::filesystem::file_size(root / "internal/upload.bin") > 0);
    }
}

TEST_F(LibmtpTest, UnpluggedInTheMiddleOfADownload)
{
    put("big.bin", 500'000);
    ASSERT_TRUE(open());
    auto id = handleOf("big.bin");
    // Arranged after the lookup, so that the phone is still there for the listing. The limit is a
    // fifth of the file, which puts the unplugging inside the data.
    phone->unplugAfter(100'000);
    auto copy = root / "copy.bin";
    EXPECT_NE(LIBMTP_Get_File_To_File(device, id, copy.c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(phone->plugged());
    auto stack = errors();
    ASSERT_FALSE(stack.empty());
    // The failure must appear as an error of the PTP layer, with some text to show for it.
    EXPECT_NE(stack.front().second.find("PTP"), std::string::npos);
    LIBMTP_raw_device_t *raw = nullptr;
    int count = 0;
    // An unplugged phone has to vanish from detection too, although its object still exists.
    EXPECT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &count), LIBMTP_ERROR_NO_DEVICE_ATTACHED);
    free(raw);
}

TEST_F(LibmtpTest, ALockedPhoneShowsItsStoragesOnceUnlockedAndReportsChanges)
{
    phone->setLocked(true);
    // A locked phone can still be opened; it merely has no storage to show.
    ASSERT_TRUE(open());
    EXPECT_EQ(device->storage, nullptr) << "a locked phone lists no storage";

    phone->setLocked(false);
    LIBMTP_event_t event = LIBMTP_EVENT_NONE;
    uint32_t param = 0;
    // The event was queued by the unlocking, so there is one to read; its parameter is the storage
    // that appeared.
    ASSERT_EQ(LIBMTP_Read_Event(device, &event, &param), 0);
    EXPECT_EQ(event, LIBMTP_EVENT_STORE_ADDED);
    EXPECT_EQ(param, storage);
    // libmtp keeps the storage list it read on opening, which was empty, so it has to be read
    // again.
    ASSERT_EQ(LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED), 0);
    ASSERT_NE(device->storage, nullptr);
    // The reference for the two comparisons below, taken before anything is sent.
    const uint64_t freeBefore = device->storage->FreeSpaceInBytes;

    // The leading ".." puts the file beside the served folder, so that it is a local source and
    // not an object on the phone.
    auto source = put("../local.bin", 100'000);
    auto *file = LIBMTP_new_file_t();
    file->filename = strdup("sent.bin");
    file->filesize = 100'000;
    file->filetype = LIBMTP_FILETYPE_UNKNOWN;
    file->parent_id = 0;
    file->storage_id = storage;
    ASSERT_EQ(LIBMTP_Send_File_From_File(device, source.c_str(), file, nullptr, nullptr), 0);
    // Saved because the struct is freed before the events that name this handle are compared.
    const uint32_t sent = file->item_id;
    LIBMTP_destroy_file_t(file);
    // The events are read in the order in which they happened; one left unread here would turn up
    // in place of the removal below.
    ASSERT_EQ(LIBMTP_Read_Event(device, &event, &param), 0);
    EXPECT_EQ(event, LIBMTP_EVENT_OBJECT_ADDED);
    EXPECT_EQ(param, sent);
    ASSERT_EQ(LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED), 0);
    EXPECT_EQ(device->storage->FreeSpaceInBytes, freeBefore - 100'000) << "free space goes down";

    ASSERT_EQ(LIBMTP_Delete_Object(device, sent), 0);
    ASSERT_EQ(LIBMTP_Read_Event(device, &event, &param), 0);
    EXPECT_EQ(event, LIBMTP_EVENT_OBJECT_REMOVED);
    EXPECT_EQ(param, sent);
    ASSERT_EQ(LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED), 0);
    EXPECT_EQ(device->storage->FreeSpaceInBytes, freeBefore) << "a delete gives the space back";
}

// Lowers the phone's free space to 10,000 bytes once 30,000 have gone, as when the phone fills up
// with something else during the copy.
struct FillUp
{
    AndroidPhone *phone;
    std::uint32_t storage;
    // The space is lowered a single time, though progress is reported again and again; the test
    // also reads this to be sure that the moment came.
    bool done = false;
};

int fillUpMidway(uint64_t sent, uint64_t, void const *const data)
{
    auto *fill = static_cast<FillUp *>(const_cast<void *>(data));
    // Acts at the first report of 30,000 bytes or more. By then the phone has accepted the
    // announced size, so the shortage is met while data is flowing.
    if (sent >= 30'000 && !fill->done) {
        fill->phone->setStorageSpace(fill->storage, 1'000'000'000, 10'000);
        fill->done = true;
    }
    return 0;
}

TEST_F(LibmtpTest, FreeSpaceIsAnAccountOfWhatIsStoredAndTheLimitsHoldForEveryObject)
{
    put("Folder/a.bin", 40'000);
    put("Folder/Inner/b.bin", 2'000);
    // Set after the two files are stored, so the account starts at exactly 500,000,000 with them
    // already in place.
    phone->setStorageSpace(storage, 1'000'000'000, 500'000'000);
    ASSERT_TRUE(open());
    // Reads the storages afresh each time, since libmtp otherwise answers from its copy. Tests
    // below also rely on this side effect to set what libmtp believes.
    auto freeSpace = [&] {
        LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED);
        return device->storage ? device->storage->FreeSpaceInBytes : 0;
    };
    // Sends a file as "sent.bin" to the root and gives libmtp's result, which is 0 on success. The
    // size is what libmtp announces.
    auto send = [&](const std::filesystem::path &source, std::uint64_t size, LIBMTP_progressfunc_t progress,
                    void const *data) {
        auto *file = LIBMTP_new_file_t();
        file->filename = strdup("sent.bin");
        file->filesize = size;
        file->filetype = LIBMTP_FILETYPE_UNKNOWN;
        file->parent_id = 0;
        file->storage_id = storage;
        const int result = LIBMTP_Send_File_From_File(device, source.c_str(), file, progress, data);
        LIBMTP_destroy_file_t(file);
        return result;
    };
    // Looks for the text in all errors and empties the stack by doing so, so it can be asked once
    // for each failure.
    auto stackHas = [&](const std::string &text) {
        bool found = false;
        for (const auto &[number, message] : errors())
            found |= message.find(text) != std::string::npos;
        return found;
    };

    // Received zeros are stored as a hole but counted at their size.
    const auto zeros = root / "zeros.bin";
    // Growing an empty file with resize_file fills it with zeros without writing them.
    std::filesystem::resize_file(put("../zeros.bin", 0), 3'000'000);
    ASSERT_EQ(send(zeros, 3'000'000, nullptr, nullptr), 0);
    struct stat st
    {};
    ASSERT_EQ(::stat((root / "internal/sent.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3'000'000);
    // Blocks are counted in units of 512 bytes, so 64 of them are 32 KiB, far below the 3 MB that
    // the file claims.
    EXPECT_LT(st.st_blocks, 64) << "a hole, not 3 MB of disk";
    EXPECT_EQ(freeSpace(), 500'000'000u - 3'000'000u);
    ASSERT_EQ(LIBMTP_Delete_Object(device, handleOf("sent.bin")), 0);
    ASSERT_EQ(LIBMTP_Delete_Object(device, handleOf("Folder")), 0);
    // The folder gives back 40,000 + 2,000 bytes, which includes the file in its inner folder, so
    // the result is above the starting figure.
    EXPECT_EQ(freeSpace(), 500'000'000u + 42'000u) << "deletes give back what was stored, folders' too";

    // An object over 4 GiB is announced as 0xFFFFFFFF: checked against what libmtp last read of the
    // storage, then by the phone, which needs 4 GiB free and a file system that holds it.
    const auto huge = put("../huge.bin", 0);
    // Also a hole, so a source of 5 GiB takes hardly any disk.
    std::filesystem::resize_file(huge, 5ull << 30);
    phone->setStorageSpace(storage, 64ull << 30, 32ull << 30);
    // More than a check: it makes libmtp remember 32 GiB free. The next line lowers the figure on
    // the phone alone, so the refusal comes from the phone.
    ASSERT_GT(freeSpace(), 5ull << 30);
    phone->setStorageSpace(storage, 64ull << 30, 3ull << 30);
    EXPECT_NE(send(huge, 5ull << 30, nullptr, nullptr), 0);
    EXPECT_TRUE(stackHas("200c")) << "Store_Full";
    phone->setStorageSpace(storage, 64ull << 30, 32ull << 30);
    // There is room again, but a single file may now have at most 4 GiB less one byte, so the
    // refusal has another reason and another code.
    phone->setLargestFile(storage, 0xFFFFFFFF);
    EXPECT_NE(send(huge, 5ull << 30, nullptr, nullptr), 0);
    EXPECT_TRUE(stackHas("a809")) << "Object_Too_Large";
    EXPECT_FALSE(std::filesystem::exists(root / "internal/sent.bin"));

    // A phone that fills up during the data phase answers General_Error, as Android's failed write
    // does, and keeps nothing.
    phone->setLargestFile(storage, UINT64_MAX);
    const auto source = put("../upload.bin", 100'000);
    FillUp fill{phone.get(), storage};
    // 100,000 bytes are announced while there is room, and the space drops to 10,000 after 30,000
    // have gone.
    EXPECT_NE(send(source, 100'000, fillUpMidway, &fill), 0);
    EXPECT_TRUE(fill.done);
    EXPECT_TRUE(stackHas("2002")) << "General_Error";
    EXPECT_FALSE(std::filesystem::exists(root / "internal/sent.bin"));
    // All of the 10,000 bytes are free, so the part that had arrived was not kept or charged.
    EXPECT_EQ(freeSpace(), 10'000u);
}

TEST_F(LibmtpTest, CountsObjectsAndReadsTheBattery)
{
    put("a.txt", 1);
    put("b.txt", 1);
    put("Folder/c.txt", 1);
    phone->setBatteryLevel(35);
    ASSERT_TRUE(open());
    uint8_t maximum = 0, current = 0;
    ASSERT_EQ(LIBMTP_Get_Batterylevel(device, &maximum, &current), 0);
    // libmtp gives the level together with its maximum, so 35 here reads as 35 of 100.
    EXPECT_EQ(maximum, 100);
    EXPECT_EQ(current, 35);

    auto *params = static_cast<PTPParams *>(device->params);
    uint32_t count = 0;
    // The last handle chooses the range: 0xFFFFFFFF counts a.txt, b.txt and Folder, while 0 counts
    // c.txt inside the folder as well.
    ASSERT_EQ(ptp_getnumobjects(params, storage, 0, 0xFFFFFFFF, &count), PTP_RC_OK);
    EXPECT_EQ(count, 3u) << "the root's children";
    ASSERT_EQ(ptp_getnumobjects(params, storage, 0, 0, &count), PTP_RC_OK);
    EXPECT_EQ(count, 4u) << "everything on the storage";
}

} // namespace
} // namespace sim
