#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Little-endian PTP datasets: integers, arrays and the length-prefixed UTF-16 strings.
namespace sim::ptp {

class DataWriter
{
public:
    void u8(std::uint8_t v) { bytes.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void u16Array(const std::vector<std::uint16_t> &values)
    {
        u32(static_cast<std::uint32_t>(values.size()));
        for (auto v : values)
            u16(v);
    }
    void u32Array(const std::vector<std::uint32_t> &values)
    {
        u32(static_cast<std::uint32_t>(values.size()));
        for (auto v : values)
            u32(v);
    }
    // A PTP string: a count of UTF-16 units including the terminator, then the units; "" is one 0 byte.
    void string(std::string_view utf8);

    std::string bytes;

private:
    void put(std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
};

// Reads a dataset sent by the host; every read past the end yields nothing and marks the reader bad.
class DataReader
{
public:
    explicit DataReader(std::string_view data) : data_(data) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
    std::uint64_t u64() { return get(8); }
    std::optional<std::string> string();
    bool ok() const { return ok_; }

private:
    std::uint64_t get(int width)
    {
        if (pos_ + width > data_.size()) {
            ok_ = false;
            pos_ = data_.size();
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v |= std::uint64_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
        pos_ += width;
        return v;
    }
    std::string_view data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// UTF-8 <-> UTF-16 for PTP strings; invalid input becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

} // namespace sim::ptp
