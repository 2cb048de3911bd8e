/*
 * Writes small .ipa archives and checks what IPAPackage takes from them, or that it refuses them
 * with a message naming the file. The fixture's package() builds an archive from a list of
 * entries, infoPlist() supplies the property list inside, and failure() turns a refusal into text
 * that can be compared. Several archives hold decoys, such as a nested Info.plist or a sibling
 * whose name fits as a wildcard, so that reading the wrong entry or file gives a visibly different
 * value.
 */
#include "apple/IPAPackage.h"

#include "TestLoop.h"
#include "ZipWriter.h"
#include "device/DeviceError.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using apple::IPAPackage;
using testing_support::ZipWriter;

namespace {

// Callers pass only the key and value elements, which take the place of %1 inside the dict.
QByteArray infoPlist(const QString &body)
{
    return (QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>%1</dict></plist>)")
                .arg(body))
        .toUtf8();
}

// GoogleTest makes a new fixture for each test, so each has its own folder, deleted with the
// fixture.
class IPAPackageTest : public ::testing::Test
{
protected:
    // Adds the entries in the order given, which the tests with decoys rely on.
    QString package(const QString &name, const QList<std::pair<QString, QByteArray>> &entries)
    {
        ZipWriter zip;
        for (const auto &[entry, data] : entries)
            zip.add(entry, data);
        const QString path = dir.filePath(name);
        // An EXPECT, since a GoogleTest ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(zip.write(path));
        return path;
    }

    // Catches only DeviceError, so an exception of another type fails the test. A package that
    // reads well gives “no error”, which matches none of the expected messages.
    QString failure(const QString &path)
    {
        try {
            IPAPackage::read(path);
        } catch (const device::DeviceError &e) {
            return e.errorDescription();
        }
        return QStringLiteral("no error");
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(IPAPackageTest, ReadsAFullPackage)
{
    // The framework's Info.plist comes first, so taking the first one found would give “kit” as
    // the identifier. The device families mix an integer, a numeric string, a boolean and a word.
    const QString path =
        package(QStringLiteral("Notes.ipa"),
                {{"Payload/Notes.app/Frameworks/Kit.framework/Info.plist",
                  infoPlist("<key>CFBundleIdentifier</key><string>kit</string>")},
                 {"Payload/Notes.app/Info.plist",
                  infoPlist("<key>CFBundleIdentifier</key><string>com.example.my-notes</string>"
                            "<key>CFBundleDisplayName</key><string>My Notes</string>"
                            "<key>CFBundleExecutable</key><string>Notes</string>"
                            "<key>CFBundleShortVersionString</key><string>2.1</string>"
                            "<key>CFBundleVersion</key><string>210</string>"
                            "<key>MinimumOSVersion</key><string>15.0</string>"
                            "<key>UIDeviceFamily</key><array><integer>1</integer><string>2</string><true/"
                            "><string>x</string></array>")},
                 {"Payload/Notes.app/SC_Info/Notes.sinf", "SINF"},
                 {"iTunesMetadata.plist", "META"}});
    // The one test that reads through load() and waits for it; the others call read() directly.
    const IPAPackage p = testing_support::blockOn(IPAPackage::load(path));
    EXPECT_EQ(p.name, QStringLiteral("My Notes"));
    EXPECT_EQ(p.bundleID, QStringLiteral("com.example.my-notes"));
    // The short version wins over the build number 210, which serves only when there is no short
    // one.
    EXPECT_EQ(p.version, QStringLiteral("2.1"));
    EXPECT_EQ(p.minimumOS, QStringLiteral("15.0"));
    // The string “2” counts as a number, while the boolean and “x” are dropped without spoiling
    // the rest.
    EXPECT_EQ(p.deviceFamilies, (QList<int>{1, 2}));
    // Built from the identifier, not the file name, with the hyphen turned into an underscore.
    EXPECT_EQ(p.stagingName, QStringLiteral("com.example.my_notes.ipa"));
    EXPECT_EQ(p.size, quint64(QFileInfo(path).size()));
    EXPECT_EQ(p.installOptions.value("CFBundleIdentifier").toString(), p.bundleID);
    EXPECT_EQ(p.installOptions.value("ApplicationSINF").toByteArray(), QByteArray("SINF"));
    EXPECT_EQ(p.installOptions.value("iTunesMetadata").toByteArray(), QByteArray("META"));
}

TEST_F(IPAPackageTest, OptionalPartsAreSimplyMissing)
{
    const QString path = package(
        QStringLiteral("Bare.App.ipa"),
        {{"Payload/Bare.app/Info.plist", infoPlist("<key>CFBundleIdentifier</key><string>bare</string>"
                                                   "<key>CFBundleName</key><string></string>"
                                                   "<key>CFBundleVersion</key><string>7</string>")}});
    const IPAPackage p = IPAPackage::read(path);
    // An empty CFBundleName counts as missing, so the file name steps in. Only its last suffix
    // goes: “Bare.App.ipa” gives “Bare.App”, not “Bare”.
    EXPECT_EQ(p.name, QStringLiteral("Bare.App"));
    EXPECT_EQ(p.version, QStringLiteral("7"));
    EXPECT_FALSE(p.minimumOS);
    EXPECT_TRUE(p.deviceFamilies.isEmpty());
    // A missing SINF or iTunesMetadata adds no key at all, not one with an empty value.
    EXPECT_EQ(p.installOptions.keys(), QStringList{"CFBundleIdentifier"});
}

TEST_F(IPAPackageTest, WhatIsNotAnAppIsRefusedByName)
{
    const QString expected = QStringLiteral("“%1” isn't an iPhone or iPad app (.ipa file).");
    const QByteArray noID = infoPlist("<key>CFBundleName</key><string>x</string>");
    const QByteArray ok = infoPlist("<key>CFBundleIdentifier</key><string>x</string>");
    struct Case
    {
        const char *file;
        QList<std::pair<QString, QByteArray>> entries;
    };
    // An Info.plist one level too high, one a level too deep, one without an identifier, and one
    // that can't be parsed. The first two hold a good property list, so only their place in the
    // archive rules them out.
    const Case cases[] = {
        {"flat.ipa", {{"Payload/Info.plist", ok}}},
        {"deep.ipa", {{"Payload/A.app/Sub/Info.plist", ok}}},
        {"noid.ipa", {{"Payload/A.app/Info.plist", noID}}},
        {"garbage.ipa", {{"Payload/A.app/Info.plist", "not a plist"}}},
    };
    for (const Case &c : cases) {
        const QString path = package(QString::fromUtf8(c.file), c.entries);
        EXPECT_EQ(failure(path), expected.arg(QString::fromUtf8(c.file))) << c.file;
    }
    QFile text(dir.filePath(QStringLiteral("text.ipa")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a zip");
    // Closed first, so that the text has left the buffer and is on disk when the package is read.
    text.close();
    EXPECT_EQ(failure(text.fileName()), expected.arg(QStringLiteral("text.ipa")));
}

TEST_F(IPAPackageTest, NeitherAPasswordNorAFIFOMakesTheReadingWait)
{
    const QString expected = QStringLiteral("“%1” isn't an iPhone or iPad app (.ipa file).");
    ZipWriter zip;
    // The last argument locks the entry with a password. The property list itself is good, so the
    // refusal comes from the lock alone.
    zip.add("Payload/A.app/Info.plist", infoPlist("<key>CFBundleIdentifier</key><string>x</string>"), true);
    ASSERT_TRUE(zip.write(dir.filePath("locked.ipa")));
    EXPECT_EQ(failure(dir.filePath("locked.ipa")), expected.arg("locked.ipa"));

    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A reader that tried would hang the test, not fail it.
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.filePath("x.ipa")).constData(), 0600), 0);
    EXPECT_EQ(failure(dir.filePath("x.ipa")), expected.arg("x.ipa"));
    // A folder is refused in the same way, under its own name.
    EXPECT_EQ(failure(dir.path()), expected.arg(QFileInfo(dir.path()).fileName()));
}

TEST_F(IPAPackageTest, EntryNamesAreNeverReadAsPatterns)
{
    // Unescaped, "a[1].app" would match the entry "a1.app" that unzip lists first.
    const QString path = package(
        QStringLiteral("tricky.ipa"),
        {{"Payload/a1.app/Other.plist", "x"},
         {"Payload/a[1].app/Info.plist", infoPlist("<key>CFBundleIdentifier</key><string>right</string>")},
         {"Payload/a1.app/Info.plist.bak", "x"}});
    EXPECT_EQ(IPAPackage::read(path).bundleID, QStringLiteral("right"));
    EXPECT_EQ(IPAPackage::literalEntry(QStringLiteral("a*b?[c]\\")), QStringLiteral("a\\*b\\?\\[c\\]\\\\"));
}

TEST_F(IPAPackageTest, PackageNamesAreNeverReadAsPatterns)
{
    // Each package lies beside a sibling that its name would match as a pattern.
    const std::pair<const char *, const char *> cases[] = {
        {"Game [v2].ipa", "Game v.ipa"},
        {"App?.ipa", "AppA.ipa"},
        {"*.ipa", "a.ipa"},
        {"Back\\slash.ipa", "Backslash.ipa"},
    };
    for (const auto &[name, sibling] : cases) {
        SCOPED_TRACE(name);
        QTemporaryDir folder;
        // Writes the identifier into all three entries, so that each value read back tells which
        // of the two packages it came from.
        const auto make = [&folder](const QString &file, const QString &bundleID) {
            ZipWriter zip;
            zip.add(QStringLiteral("Payload/Game.app/Info.plist"),
                    infoPlist(QStringLiteral("<key>CFBundleIdentifier</key><string>%1</string>"
                                             "<key>CFBundleExecutable</key><string>Game</string>")
                                  .arg(bundleID)));
            zip.add(QStringLiteral("iTunesMetadata.plist"), bundleID.toUtf8());
            zip.add(QStringLiteral("Payload/Game.app/SC_Info/Game.sinf"), bundleID.toUtf8());
            EXPECT_TRUE(zip.write(folder.filePath(file)));
        };
        make(QString::fromUtf8(sibling), QStringLiteral("com.example.other"));
        make(QString::fromUtf8(name), QStringLiteral("com.example.chosen"));
        const IPAPackage p = IPAPackage::read(folder.filePath(QString::fromUtf8(name)));
        EXPECT_EQ(p.bundleID, QStringLiteral("com.example.chosen"));
        EXPECT_EQ(p.installOptions.value("iTunesMetadata").toByteArray(), QByteArray("com.example.chosen"));
        EXPECT_EQ(p.installOptions.value("ApplicationSINF").toByteArray(), QByteArray("com.example.chosen"));
        // The path keeps the name as it was given, with no escaping left in it.
        EXPECT_EQ(p.url, folder.filePath(QString::fromUtf8(name)));
    }
}
