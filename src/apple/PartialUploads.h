#pragma once

#include <QList>
#include <QString>
#include <sys/stat.h>
#include <sys/types.h>

namespace apple {

// The hidden partial files (device::partName) that uploads to one iPhone or iPad started and did
// not see renamed or removed, kept between runs so that the next opening of the device can remove
// what an unplug or a silent phone left there. One small JSON file per device in the app's state
// folder, "partial-uploads/UDID.json", written whole: first into a file of a unique name created
// exclusively beside it and put in its place, then in place through that file's own descriptor
// while the record's path still names it (see write()).
//
// The record lives in memory for the open device: the file is read once, at the first use, and
// written only where that matters: before a partial file is made (add), and at the end of the
// round that removes the leftovers (save). A partial renamed or removed is forgotten in memory
// only, so the next write carries the shorter list; a cut session leaves at most those names
// recorded, which the next opening finds gone.
//
// The file and what lies at its path are outside input: it is read only when it is a regular file
// (opened without blocking and without following a link), at most largestFile bytes (a larger or
// unreadable file counts as empty), at most mostEntries entries, and an entry counts only when it
// has the shape of one this class writes (isWellFormed). A record path that holds anything but a
// regular file (a link, a folder, a FIFO) is neither read, written through, nor replaced. Nothing
// here ever throws: a record that can't be written is logged, and only means a leftover the next
// opening won't know of.
//
// Used by jobs of the "iOS" worker only, so that reading, changing and writing one device's record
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
    // The bundle id of an app's storage; empty for the media partition.
    static QString bundleID(const QString &storage);

    // Where records are kept: "partial-uploads" in the state folder the environment names now.
    static QString defaultFolder();

    // The record of the device `udid` in `folder`; an empty folder keeps it nowhere (in memory
    // only, as a device that nothing is recorded for).
    explicit PartialUploads(const QString &udid, const QString &folder = defaultFolder());
    ~PartialUploads();
    PartialUploads(const PartialUploads &) = delete;
    PartialUploads &operator=(const PartialUploads &) = delete;

    // Empty when kept nowhere.
    QString filePath() const { return m_path; }

    // The well-formed entries, oldest first.
    QList<Entry> entries();
    // Records `entry` (a malformed one is not recorded) and writes the record before returning;
    // past mostEntries the oldest goes.
    void add(const Entry &entry);
    // Forgets `entry` in memory; the next write carries it no longer.
    void remove(const Entry &entry);
    // Writes the record when something was forgotten since the last write.
    void save();

    // Whether `name` has the shape of device::partName's names: "." + a name + "." + 8 lower-case
    // letters or digits + ".part", and is one path component.
    static bool isPartName(const QString &name);
    // A known storage (media, or an app with a bundle id of letters, digits, ".", "-" and "_",
    // but not "." or ".."), a path of at most longestPath characters in valid UTF-8, absolute, of
    // safe components only (in an app, below "/Documents"), whose last is a part name.
    static bool isWellFormed(const Entry &entry);

private:
    void load();
    QList<Entry> read() const;
    // A file made here, open, known by its identity on the disk.
    struct OwnFile
    {
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;

        OwnFile() = default;
        OwnFile(OwnFile &&other) noexcept;
        OwnFile &operator=(OwnFile &&other) noexcept;
        ~OwnFile();

        bool isOpen() const { return fd >= 0; }
        // Takes `descriptor` over (closed when it can't be examined).
        bool adopt(int descriptor);
        void close();
        bool is(const struct stat &status) const;
        // Makes `bytes` the content, padded with blanks to the length the file had.
        bool fill(const QByteArray &bytes);
    };

    bool write();

    QString m_path;
    // The file made here and put at the record's path, written again in place while it is there.
    OwnFile m_record;
    QList<Entry> m_entries;
    bool m_loaded = false;
    bool m_unsaved = false;    // the file holds entries that memory dropped, or lacks some
    bool m_complained = false; // a failed write was logged once
};

} // namespace apple
