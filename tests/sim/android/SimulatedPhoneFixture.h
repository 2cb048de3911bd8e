#pragma once

#include "AndroidPhone.h"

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
