/*
 * Covers the way from a sysfs file to a usable value: a bounded read returns the raw bytes, line
 * feed included, and two separate functions turn such bytes into a number or a displayable text.
 * The parsing tests feed bytes in directly, and the reading test uses ordinary files in a
 * temporary folder, so no device is needed.
 */
#include "device/SysfsAttribute.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace device;

TEST(SysfsAttribute, ParsesOnlyWhatSysfsWritesAsHex)
{
    struct Case
    {
        QByteArray text;
        // An upper bound, not an exact width: with 2, "6" is read as 6 but "006" is refused,
        // although its value would fit.
        int maxDigits;
        std::optional<int> value;
    };
    // One trailing line feed is accepted, a second is not. "0x18" has no more than four
    // characters, so it is the "x" that rules it out. The explicit length of 5 keeps the zero byte
    // inside the array.
    const Case cases[] = {
        {"18d1\n", 4, 0x18D1},
        {"18D1", 4, 0x18D1},
        {"0000\n", 4, 0},
        {"06\n", 2, 6},
        {"6\n", 2, 6},
        {"", 4, std::nullopt},
        {"\n", 4, std::nullopt},
        {"12345\n", 4, std::nullopt},
        {"006\n", 2, std::nullopt},
        {"0x18\n", 4, std::nullopt},
        {" 18d1\n", 4, std::nullopt},
        {"18d1\n\n", 4, std::nullopt},
        {"-1\n", 4, std::nullopt},
        {"zz\n", 2, std::nullopt},
        {QByteArray("18\0d1", 5), 4, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseSysfsHex(c.text, c.maxDigits), c.value) << c.text.toStdString();
}

TEST(SysfsAttribute, TextsLoseTheLineFeedAndControlCharacters)
{
    struct Case
    {
        QByteArray text;
        QString shown;
    };
    // Control characters are removed, not replaced by spaces, hence "twolines". Of an escape
    // sequence only the control byte goes, so "[31m" stays. A byte that is not UTF-8 becomes the
    // replacement character.
    const Case cases[] = {
        {"Pixel 7\n", QStringLiteral("Pixel 7")},
        {"SAMSUNG_Android", QStringLiteral("SAMSUNG_Android")},
        {"two\nlines\n", QStringLiteral("twolines")},
        {"a\tb\x1b[31m\x7f\n", QStringLiteral("ab[31m")},
        {"\xc2\x85next\n", QStringLiteral("next")}, // a C1 control
        {"Caf\xc3\xa9 \xe2\x80\x9cX\xe2\x80\x9d\n", QStringLiteral(u"Café “X”")},
        {"\xff\n", QString(QChar::ReplacementCharacter)},
        {"", QString()},
        {"\n", QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sysfsText(c.text), c.shown) << c.text.toStdString();
}

TEST(SysfsAttribute, ReadsOnlySmallRegularFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file is closed as the lambda returns, so its bytes are on disk before anything reads
    // them.
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write(QStringLiteral("idVendor"), "18d1\n");
    write(QStringLiteral("empty"), "");
    write(QStringLiteral("full"), QByteArray(sysfsAttributeLimit, 'x'));
    // One byte past the limit refuses the whole file; it is not cut to fit.
    write(QStringLiteral("over"), QByteArray(sysfsAttributeLimit + 1, 'x'));
    // Points at a readable file, so a refusal can only be due to the link.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("idVendor")), dir.filePath(QStringLiteral("link"))));
    // Nobody writes to this pipe: a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));

    EXPECT_EQ(readSysfsAttribute(dir.filePath(QStringLiteral("idVendor"))), QByteArray("18d1\n"));
    // An empty file is a successful read of no bytes, distinct from the nullopt of a refusal.
    EXPECT_EQ(readSysfsAttribute(dir.filePath(QStringLiteral("empty"))), QByteArray());
    EXPECT_EQ(readSysfsAttribute(dir.filePath(QStringLiteral("full")))->size(), sysfsAttributeLimit);
    for (const char *name : {"over", "link", "fifo", "folder", "missing"})
        EXPECT_EQ(readSysfsAttribute(dir.filePath(QString::fromLatin1(name))), std::nullopt) << name;
}
