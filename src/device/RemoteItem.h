#pragma once

#include "MediaKind.h"

#include <QDateTime>
#include <QMimeType>
#include <QString>
#include <optional>

namespace device {

// The root folder as a folder argument, in every backend.
inline constexpr quint32 rootFolderID = 0xFFFFFFFF;

// The earliest date there is: the sort date of items the phone gives no date for.
QDateTime distantPast();

// One file or folder on the phone. A value: made once by its constructor, which derives
// `kind`, `type` and `mediaKind` from the name; compared and hashed over every field.
struct RemoteItem
{
    RemoteItem(quint32 id, quint32 storageID, quint32 parentID, QString name, quint64 size,
               std::optional<QDateTime> modified, bool isFolder);

    quint32 id;
    quint32 storageID;
    // 0xFFFFFFFF (and, from MTP phones, 0) stands for the storage's root.
    quint32 parentID;
    QString name;
    // Always 0 for a folder.
    quint64 size;
    std::optional<QDateTime> modified;
    bool isFolder;
    // Display text of the type: "File folder", the type's description, "XYZ file" or "File".
    QString kind;
    QMimeType type;
    std::optional<MediaKind> mediaKind;

    QDateTime sortDate() const { return modified ? *modified : distantPast(); }

    bool operator==(const RemoteItem &) const = default;
};

size_t qHash(const RemoteItem &item, size_t seed = 0);

// The text after the last "." of the name, as found; empty when there is none.
QString pathExtension(const QString &name);

// How many extensions the file-type facts are remembered for now. Bounded: a phone's names are
// outside input, and a million odd extensions must not stay in memory.
qsizetype rememberedFileTypes();
constexpr qsizetype fileTypeMemoryLimit = 512;

} // namespace device

// Lists of items grow by moving their bytes (a large list by remapping its pages) instead of
// by moving each item: that holds while every member may be moved so.
static_assert(QTypeInfo<QString>::isRelocatable && QTypeInfo<QDateTime>::isRelocatable &&
              QTypeInfo<QMimeType>::isRelocatable);
Q_DECLARE_TYPEINFO(device::RemoteItem, Q_RELOCATABLE_TYPE);
