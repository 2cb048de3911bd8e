#pragma once

#include <QList>
#include <QString>

namespace apple {

// The hidden partial files (device::partName) that uploads to one iPhone or iPad started and did
// not see renamed or removed, kept between runs so that the next opening of the device can remove
// what an unplug or a silent phone left there. One small JSON file per device in the app's state
// folder, "partial-uploads/UDID.json", written whole (a temporary file renamed over it).
//
// Read back, the file is outside input: at most largestFile bytes are read (a larger or unreadable
// file counts as empty), at most mostEntries entries are kept, and an entry counts only when it has
// the shape of one this class writes (isWellFormed). Nothing here ever throws: a record that can't
// be written is logged, and only means a leftover the next opening won't know of.
//
// Used by jobs of the "iOS" worker only, so that reading, changing and writing one device's file
// never interleave.
class PartialUploads
{
public:
    struct Entry
    {
        QString storage; // mediaStorage, or appStorage(bundle id)
        QString path;    // the absolute device path of the partial file

        bool operator==(const Entry &) const = default;
    };

    static constexpr qint64 largestFile = 1 << 20;
    static constexpr qsizetype mostEntries = 1000;
    static constexpr qsizetype longestPath = 4096;
    static inline const QString mediaStorage = QStringLiteral("media");
    static QString appStorage(const QString &bundleID) { return QStringLiteral("app:") + bundleID; }

    // The record of the device `udid`, in the state folder the environment names now.
    explicit PartialUploads(const QString &udid);

    QString filePath() const { return m_path; }

    // The well-formed entries, oldest first.
    QList<Entry> entries() const;
    // Records `entry` (a malformed one is not recorded); past mostEntries the oldest goes.
    void add(const Entry &entry);
    // Forgets `entry`; the file is not touched when it doesn't hold it.
    void remove(const Entry &entry);

    // Whether `name` has the shape of device::partName's names: "." + a name + "." + 8 lower-case
    // letters or digits + ".part", and is one path component.
    static bool isPartName(const QString &name);
    // A known storage (media, or an app with a bundle id of letters, digits, ".", "-" and "_"), a
    // path of at most longestPath characters in valid UTF-8, absolute, of safe components only
    // (in an app, below "/Documents"), whose last is a part name.
    static bool isWellFormed(const Entry &entry);

private:
    void write(const QList<Entry> &entries) const;

    QString m_path;
};

} // namespace apple
