#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace transfer::local {

// A copy's file before it has a name: made with O_TMPFILE in the folder it goes to, so that a
// copy that fails or is cancelled, or whose process dies, leaves nothing behind, and a small
// file costs one name lookup in a large folder: its link. Where the file system refuses either
// step, the engine writes through a hidden part file instead (makePartFile, moveIntoPlace).
class UnnamedFile
{
public:
    // Which step a test makes the file system refuse, so that the part-file path runs too.
    enum class Refusal
    {
        none,
        open, // O_TMPFILE, as vfat, exFAT, NTFS through FUSE and NFS refuse it
        link  // naming it through /proc, as where /proc is not mounted
    };
    static void setRefusalForTests(Refusal refusal);

    // An unnamed file in the folder of `target`, or none where it can't be made there (the
    // part file then meets the same folder and says why, naming the user's file).
    static std::optional<UnnamedFile> open(const QString &target);

    UnnamedFile(UnnamedFile &&other) noexcept;
    UnnamedFile &operator=(UnnamedFile &&other) noexcept;
    UnnamedFile(const UnnamedFile &) = delete;
    UnnamedFile &operator=(const UnnamedFile &) = delete;
    // Closes it; unnamed, it is gone.
    ~UnnamedFile();

    // Open for reading too, so that it can be copied into a part file.
    int descriptor() const { return m_fd; }

    // Permissions 0644 and, when given, `modified` as the modification time, set on the
    // descriptor. Failures are ignored.
    void setAttributes(const std::optional<QDateTime> &modified) const;

    // Gives the finished file a name, as moveIntoPlace does a part file: with `replacing` it
    // takes the place of a file or link at `target` atomically (a real folder in the way is
    // removed first); without it nothing is replaced and a taken name gets the first free
    // "NAME (n).ext". Gives the path written, or none where naming it this way is refused: the
    // caller then copies it into a part file (intoPartFile). Other failures throw FileError
    // naming `target`.
    std::optional<QString> link(const QString &target, bool replacing);

    // Writes what the file holds into a fresh part file beside `target` and gives that file's path.
    QString intoPartFile(const QString &target) const;

    // Closes the descriptor, reporting a write the file system failed late (NFS, quotas) as a
    // FileError naming `target`.
    void close(const QString &target);

private:
    explicit UnnamedFile(int fd) : m_fd(fd) {}

    int m_fd = -1;
};

} // namespace transfer::local
