#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace model {

// A well-known phone folder offered under "Quick Access"; identified by `id`.
struct QuickPlace
{
    QString id;               // stable, lower case; the payload of SidebarItem::place
    QString title;            // shown to the user
    QString symbol;           // icon name in the app's symbol vocabulary
    QList<QStringList> paths; // candidate folder paths from a storage's root, tried in order

    bool operator==(const QuickPlace &other) const { return id == other.id; }

    // The built-in list, in the order the sidebar shows it.
    static const QList<QuickPlace> &all();
};

} // namespace model
