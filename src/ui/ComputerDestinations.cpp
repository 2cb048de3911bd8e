/*
 * Builds the list of destinations on the first call and hands out the same list from then on.
 * Titles are translated and folders looked up at that moment, so a translator installed later does
 * not change them.
 */
#include "ComputerDestinations.h"

#include <QObject>
#include <QStandardPaths>

namespace ui {

const QList<ComputerDestination> &computerDestinations()
{
    static const QList<ComputerDestination> list{
        {QObject::tr("Desktop"), QStringLiteral("menubar.dock.rectangle"),
         QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)},
        {QObject::tr("Downloads"), QStringLiteral("arrow.down.circle"),
         QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)},
        {QObject::tr("Pictures"), QStringLiteral("photo"),
         QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)},
        {QObject::tr("Videos"), QStringLiteral("film"),
         QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)},
    };
    return list;
}

} // namespace ui
