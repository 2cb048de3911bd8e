#pragma once

#include <QIcon>
#include <QString>

namespace device {
struct RemoteItem;
}

namespace ui {

// The icon for a symbol name of the window's design ("arrow.clockwise", "folder.badge.plus", …):
// one table maps each to freedesktop theme icon names, tried in order, with the project's own
// painted pictures where no theme has one. An unknown name gives a plain painted square.
QIcon symbolIcon(const QString &symbol);

// The freedesktop names tried for a symbol, in order; empty for symbols that are always painted.
QStringList themeNamesFor(const QString &symbol);

// True when the symbol resolves to an icon of an installed theme (not a painted fallback).
bool hasThemeIcon(const QString &symbol);

// The icon of an item's type from the theme (the type's own icon, its generic icon, the folder
// icon), one per type for the life of the process.
QIcon fileIcon(const device::RemoteItem &item);

// Makes sure theme lookups can succeed where the desktop names no theme (the offscreen platform,
// a bare window manager): an installed theme (breeze, else Adwaita) becomes the fallback.
void ensureIconTheme();

} // namespace ui
