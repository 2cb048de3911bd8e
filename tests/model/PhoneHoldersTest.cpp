#include "model/PhoneHolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using model::PhoneHolders;

TEST(PhoneHolders, NamesEachHolderOnceInTheOrderOfTheProcesses)
{
    EXPECT_EQ(PhoneHolders::shownNames({"bash", "shotwell", "gvfsd-mtp", "kiod5", "gvfsd-gphoto2", "kiod6",
                                        "rapid-photo-downloader", "gmtp"}),
              (QStringList{"Shotwell", "Files", "Dolphin", "Rapid Photo Downloader", "gMTP"}));
    EXPECT_TRUE(PhoneHolders::shownNames({"gvfsd-mtpx", "Gmtp", "digikam5"}).isEmpty());
    EXPECT_EQ(PhoneHolders::table().size(), 12);
}

TEST(PhoneHolders, ReadsProgramNamesOfThisUsersProcesses)
{
    QTemporaryDir proc;
    const auto process = [&](const QString &id, const QString &exe, const QByteArray &commandLine) {
        const QString folder = proc.filePath(id);
        QDir().mkpath(folder);
        if (!exe.isEmpty())
            QFile::link(exe, folder + QStringLiteral("/exe"));
        QFile file(folder + QStringLiteral("/cmdline"));
        file.open(QIODevice::WriteOnly);
        file.write(commandLine);
    };
    // A name longer than the kernel's 15-character `comm` comes whole from the executable.
    process("310", "/usr/bin/android-file-transfer", QByteArray("android-file-transfer\0", 22));
    process("42", "/usr/libexec/gvfsd-mtp (deleted)", QByteArray("/usr/libexec/gvfsd-mtp\0--spawner\0", 33));
    // Without a readable executable, the command line's first word.
    process("77", {}, QByteArray("/usr/bin/kiod6\0", 15));
    // A Python program is known by its script.
    process("1000", "/usr/bin/python3.11",
            QByteArray("/usr/bin/python3\0/usr/bin/rapid-photo-downloader\0", 49));
    process("5", {}, {}); // a kernel thread: no name
    QDir().mkpath(proc.filePath("self"));

    EXPECT_EQ(
        PhoneHolders::runningPrograms(proc.path()),
        (QStringList{"gvfsd-mtp", "kiod6", "android-file-transfer", "python3.11", "rapid-photo-downloader"}));

    // The real /proc lists this test itself.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    EXPECT_TRUE(PhoneHolders::runningPrograms().contains(self));
}
