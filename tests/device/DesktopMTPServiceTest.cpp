/*
 * Checks two lookups against made-up state: which mount locations in a text listing belong to one
 * phone, and which processes hold its USB device node open. The first test hands listing text
 * straight to the lookup. The second builds a small process tree out of folders and links in
 * temporary directories and passes its path in. Both identify the phone by bus and device number,
 * and the mount lookup by serial number as well.
 */
#include "device/DesktopMTPService.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using device::DesktopMTPService;

TEST(DesktopMTPService, FindsTheMountsOfThatPhoneOnly)
{
    const QString listing = QStringLiteral("Volume(0): Pixel 7\n"
                                           "  Type: GProxyVolume (GProxyVolumeMonitorMTP)\n"
                                           "  Mount(0): Pixel 7 -> mtp://Google_Pixel_7_1A2B3C/\n"
                                           "Mount(0): Pixel 7 -> mtp://Google_Pixel_7_1A2B3C/\n"
                                           "Mount(1): Pixel 7 -> mtp://Google_Pixel_7_9Z9Z9Z/\n"
                                           "Mount(2): Galaxy -> mtp://usb:001,007/\n"
                                           "Mount(3): Camera -> gphoto2://Canon_1A2B3C/\n"
                                           "Mount(4): Pixel 7 -> mtp://Google_Pixel_7_X1A2B3C/\n");
    // Place 1,9 occurs nowhere in the listing, so only the serial can match. The mount is listed
    // twice but expected once, and X1A2B3C must not pass for 1A2B3C although it ends the same way.
    EXPECT_EQ(DesktopMTPService::mountsOf(listing, QStringLiteral("1A2B3C"), 1, 9),
              QStringList{QStringLiteral("mtp://Google_Pixel_7_1A2B3C/")});
    // With no serial the place decides, written with three digits each: 1 and 7 become 001,007.
    EXPECT_EQ(DesktopMTPService::mountsOf(listing, QString(), 1, 7),
              QStringList{QStringLiteral("mtp://usb:001,007/")});
    EXPECT_TRUE(DesktopMTPService::mountsOf(listing, QString(), 2, 7).isEmpty());
    EXPECT_EQ(DesktopMTPService::deviceNode(1, 7), QStringLiteral("/dev/bus/usb/001/007"));

    // The camera volume service's locations, by serial number or bus place (older gvfs writes it
    // in brackets); its mtp:// neighbours are not its own.
    const QString cameras =
        QStringLiteral("Mount(0): iPhone -> gphoto2://Apple_Inc._iPhone_00008110000A11C2/\n"
                       "Mount(1): iPad -> gphoto2://[usb:001,012]/\n"
                       "Mount(2): Pixel 7 -> mtp://Google_Pixel_7_00008110000A11C2/\n");
    const auto camera = DesktopMTPService::Volume::camera;
    EXPECT_EQ(DesktopMTPService::mountsOf(cameras, QStringLiteral("00008110000A11C2"), 1, 9, camera),
              QStringList{QStringLiteral("gphoto2://Apple_Inc._iPhone_00008110000A11C2/")});
    EXPECT_EQ(DesktopMTPService::mountsOf(cameras, QString(), 1, 12, camera),
              QStringList{QStringLiteral("gphoto2://[usb:001,012]/")});
    EXPECT_EQ(DesktopMTPService::mountsOf(listing, QStringLiteral("1A2B3C"), 1, 9, camera),
              QStringList{QStringLiteral("gphoto2://Canon_1A2B3C/")});
}

TEST(DesktopMTPService, StopsOnlyTheServiceThatHoldsThePhone)
{
    QTemporaryDir proc;
    QTemporaryDir bin;
    // Creates an empty file, so that the process's exe link has a target that exists.
    const auto program = [&](const QString &name) {
        QFile file(bin.filePath(name));
        file.open(QIODevice::WriteOnly);
        return file.fileName();
    };
    // Lays out a process as Linux's /proc does: an exe link, and one numbered link in fd for each
    // open file. The USB node itself need not exist, as a link may dangle.
    const auto process = [&](int id, const QString &exe, const QStringList &open) {
        const QString folder = proc.filePath(QString::number(id));
        QDir().mkpath(folder + QStringLiteral("/fd"));
        QFile::link(exe, folder + QStringLiteral("/exe"));
        for (int fd = 0; fd < open.size(); ++fd)
            QFile::link(open[fd], folder + QStringLiteral("/fd/") + QString::number(fd));
    };
    const QString node = DesktopMTPService::deviceNode(1, 7);
    // The node is the second open file here, so looking at the first descriptor alone would miss
    // this process.
    process(40, program(QStringLiteral("gvfsd-mtp")), {QStringLiteral("/dev/null"), node});
    process(12, program(QStringLiteral("gvfsd-mtp")), {DesktopMTPService::deviceNode(1, 8)});
    process(30, program(QStringLiteral("gmtp")), {node});
    // Added after 40 but expected before it: the result is in numeric order, where text order
    // would put 40 first.
    process(7, program(QStringLiteral("gvfsd-mtp")), {node});
    // Like /proc/self, a folder whose name is no process number.
    QDir().mkpath(proc.filePath(QStringLiteral("self")));

    EXPECT_EQ(DesktopMTPService::holders(QStringLiteral("gvfsd-mtp"), node, proc.path()),
              (QList<int>{7, 40}));
    EXPECT_EQ(DesktopMTPService::holders(QStringLiteral("gmtp"), node, proc.path()), QList<int>{30});
    EXPECT_TRUE(DesktopMTPService::holders(QStringLiteral("gvfsd-mtp"), DesktopMTPService::deviceNode(2, 1),
                                           proc.path())
                    .isEmpty());
}
