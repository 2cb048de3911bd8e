#pragma once

#include "PlistValue.h"

#include <QByteArray>
#include <optional>

namespace apple {

// Reads property lists that come from outside (a device's answers, a package's Info.plist), binary
// or XML, into PlistValues without libplist: libplist asserts on texts holding U+0000, and expands
// shared references of a few hundred bytes into gigabytes. Everything is bounded: nesting depth,
// the number of values made (a shared value counts each time it is used) and their bytes. Input
// past any limit, or malformed, gives none.
class PlistParser
{
public:
    struct Limits
    {
        int depth = 64;             // real property lists nest a few levels deep
        qsizetype values = 250'000; // every value made, shared ones each time they are used
        qsizetype bytes = 64 << 20; // of texts and data, counted the same way
    };

    // What one reading took of its limits, so that several readings can share one allowance.
    struct Spent
    {
        qsizetype values = 0;
        qsizetype bytes = 0;
    };

    static std::optional<PlistValue> parse(const QByteArray &bytes) { return parse(bytes, Limits()); }
    static std::optional<PlistValue> parse(const QByteArray &bytes, const Limits &limits,
                                           Spent *spent = nullptr);
};

} // namespace apple
