#pragma once

#include "AndroidPhone.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace sim {

// A test with one simulated phone plugged in, serving a fresh temporary folder as its one storage.
class SimulatedPhoneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AndroidPhone::unplugAll();
        root = std::filesystem::temp_directory_path() /
               ("tovarindo-phone-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "internal");
        phone = std::make_unique<AndroidPhone>();
        storage = phone->addStorage(root / "internal", "Internal shared storage");
    }

    // Swaps the phone for one with another identity, serving the same folder.
    void replug(AndroidPhone::Identity identity)
    {
        phone.reset();
        phone = std::make_unique<AndroidPhone>(std::move(identity));
        storage = phone->addStorage(root / "internal", "Internal shared storage");
    }

    void TearDown() override
    {
        phone.reset();
        std::filesystem::remove_all(root);
    }

    // Writes a file of size pseudo-random bytes (or the given text) below the storage folder.
    std::filesystem::path put(const std::string &relative, std::size_t size = 0, const std::string &text = {})
    {
        auto path = root / "internal" / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        if (!text.empty()) {
            out << text;
        } else {
            std::mt19937 random(static_cast<unsigned>(size));
            for (std::size_t i = 0; i < size; ++i)
                out.put(static_cast<char>(random()));
        }
        return path;
    }

    // The bytes of a JPEG file of `size` bytes as a camera writes one: an EXIF block whose IFD1
    // points at `thumbnail` (none when empty), then the image data (filler here).
    static std::string jpeg(std::size_t size, const std::string &thumbnail)
    {
        auto le16 = [](std::string &out, unsigned v) {
            out += static_cast<char>(v & 0xFF);
            out += static_cast<char>(v >> 8 & 0xFF);
        };
        auto le32 = [&](std::string &out, unsigned v) {
            le16(out, v & 0xFFFF);
            le16(out, v >> 16);
        };
        std::string tiff = "II*";
        tiff += '\0';
        le32(tiff, 8); // IFD0 at 8: no entries, IFD1 next
        le16(tiff, 0);
        le32(tiff, thumbnail.empty() ? 0 : 14);
        if (!thumbnail.empty()) {
            le16(tiff, 2); // IFD1 at 14: JPEGInterchangeFormat and its length
            for (unsigned tag : {0x0201u, 0x0202u}) {
                le16(tiff, tag);
                le16(tiff, 4); // LONG
                le32(tiff, 1);
                le32(tiff, tag == 0x0201 ? 14 + 2 + 2 * 12 + 4 : static_cast<unsigned>(thumbnail.size()));
            }
            le32(tiff, 0);
            tiff += thumbnail;
        }
        const std::string exif = std::string("Exif\0\0", 6) + tiff;
        std::string out = "\xFF\xD8\xFF\xE1";
        out += static_cast<char>((exif.size() + 2) >> 8);
        out += static_cast<char>((exif.size() + 2) & 0xFF);
        out += exif + "\xFF\xDA";
        out.resize(std::max(size, out.size() + 2), '\x55');
        out.replace(out.size() - 2, 2, "\xFF\xD9");
        return out;
    }

    static std::string read(const std::filesystem::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path root;
    std::unique_ptr<AndroidPhone> phone;
    std::uint32_t storage = 0;

private:
    static int &counter()
    {
        static int n = 0;
        return n;
    }
};

} // namespace sim
