/*
 * Turns text into the counted UTF-16 strings of PTP datasets and back. Writing converts UTF-8 to
 * units, cuts them to what the count byte can hold and adds the terminator; reading gathers the
 * counted units, drops trailing zeros and converts to UTF-8. Both build on the integer methods of
 * their class, which settle byte order and the check for the end of the data.
 */
#include "PtpData.h"

namespace sim::ptp {

std::u16string toUtf16(std::string_view s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // These defaults serve a byte that starts no sequence, or whose sequence would run past
        // the end: it yields one U+FFFD and decoding resumes at the very next byte.
        char32_t cp = 0xFFFD;
        int len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            len = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
            cp =
                ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits give
        // 0xD83D and lower ten bits 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate joins the low one after it, which ++i then skips; a surrogate without
        // its partner falls to the next branch.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

void DataWriter::string(std::string_view utf8)
{
    if (utf8.empty()) {
        u8(0);
        return;
    }
    auto units = toUtf16(utf8);
    if (units.size() > 254) // the count is one byte and includes the terminator
        units.resize(254);
    // "ab" is written as 03, 61 00, 62 00, 00 00.
    u8(static_cast<std::uint8_t>(units.size() + 1));
    for (auto u : units)
        u16(u);
    u16(0);
}

std::optional<std::string> DataReader::string()
{
    auto count = u8();
    if (!ok_)
        return std::nullopt;
    std::u16string units;
    // The loop needs no check of its own: after a failed read the later ones return 0 and ok_
    // stays false, so a count larger than the data left ends in nullopt. A count of 0 gives an
    // empty string instead.
    for (int i = 0; i < count; ++i)
        units.push_back(static_cast<char16_t>(u16()));
    if (!ok_)
        return std::nullopt;
    while (!units.empty() && units.back() == 0)
        units.pop_back();
    return toUtf8(units);
}

} // namespace sim::ptp
