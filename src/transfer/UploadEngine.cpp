// The upload engine: files and folders of this computer into a folder of the phone.
#include "Engine.h"
#include "PhoneFolderTree.h"
#include "UniqueName.h"
#include "device/DeviceError.h"
#include "device/FileError.h"
#include "device/FileNames.h"
#include "device/PartName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace transfer::detail {

using device::DeviceError;
using device::RemoteItem;

namespace {

struct UploadFile
{
    QString source;
    QStringList path; // from the phone destination down
    quint64 size;
    int origin; // index of the source it came from
};

struct UploadFolder
{
    QStringList path;
    int origin;
};

struct Walk
{
    QList<UploadFile> files;
    QList<UploadFolder> folders;
};

// Appends what a folder holds, depth first, a folder before its contents, by name. Hidden
// entries (a leading ".") are left out with everything inside; links and special files are
// skipped, never followed.
void walkFolder(const QString &folder, const QStringList &path, int origin, Walk &walk)
{
    const int fd =
        ::open(device::encodedFileName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    struct Entry
    {
        QString name;     // every byte kept, to reach the file
        QString safeName; // for the phone: a byte that isn't UTF-8 becomes a replacement character
        struct stat info;
    };
    QList<Entry> entries;
    while (dirent *found = ::readdir(dir)) {
        if (found->d_name[0] == '.')
            continue;
        const QString name = device::decodedFileName(found->d_name);
        Entry entry{name, device::readableFileName(name), {}};
        if (::fstatat(fd, found->d_name, &entry.info, AT_SYMLINK_NOFOLLOW) == 0)
            entries << entry;
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    // Two names that differ only in bytes that aren't UTF-8 would meet on the phone: a later
    // one keeps both.
    QSet<QString> taken;
    for (const Entry &entry : std::as_const(entries))
        taken.insert(PhoneFolderTree::folded(entry.safeName));
    QSet<QString> seen;
    for (Entry &entry : entries) {
        if (entry.safeName != entry.name && seen.contains(PhoneFolderTree::folded(entry.safeName))) {
            const auto isTaken = [&taken](const QString &candidate) {
                return taken.contains(PhoneFolderTree::folded(candidate));
            };
            entry.safeName = uniqueName(entry.safeName, S_ISDIR(entry.info.st_mode), isTaken);
            taken.insert(PhoneFolderTree::folded(entry.safeName));
        }
        seen.insert(PhoneFolderTree::folded(entry.safeName));
    }
    for (const Entry &entry : std::as_const(entries)) {
        const QStringList childPath = path + QStringList{entry.safeName};
        const QString child = folder + QLatin1Char('/') + entry.name;
        if (S_ISDIR(entry.info.st_mode)) {
            walk.folders << UploadFolder{childPath, origin};
            walkFolder(child, childPath, origin, walk);
        } else if (S_ISREG(entry.info.st_mode)) {
            walk.files << UploadFile{child, childPath, quint64(entry.info.st_size), origin};
        }
    }
}

// Sources are taken as given: a hidden source is copied; one that is not a real folder is
// sent as a file.
Walk walkSources(const QStringList &sources)
{
    Walk walk;
    for (int i = 0; i < sources.size(); ++i) {
        const QString source = QDir::cleanPath(sources[i]);
        const QString name = QFileInfo(source).fileName();
        struct stat info
        {};
        const QByteArray encoded = device::encodedFileName(source);
        if (::lstat(encoded.constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
            walk.folders << UploadFolder{{name}, i};
            walkFolder(source, {name}, i, walk);
        } else {
            const quint64 size = ::stat(encoded.constData(), &info) == 0 ? quint64(info.st_size) : 0;
            walk.files << UploadFile{source, {name}, size, i};
        }
    }
    return walk;
}

// A hidden name for a new copy while the phone's item of its name stays: unused in the folder
// as far as it is known.
QString temporaryName(const QString &name, const PhoneFolderTree &tree, quint32 folder)
{
    for (;;) {
        const QString candidate = device::partName(name);
        if (!tree.child(candidate, folder))
            return candidate;
    }
}

// Removes what a failed upload may have left under `name`; failures change nothing.
runtime::Task<void> removeLeftover(QString name, quint32 storage, quint32 folder, DevicePtr device)
{
    QList<RemoteItem> listed;
    try {
        listed = co_await device->list(storage, folder);
    } catch (...) {
        co_return;
    }
    for (const RemoteItem &item : std::as_const(listed)) {
        if (item.name != name || item.isFolder)
            continue;
        try {
            co_await device->delete_(item);
        } catch (...) {
        }
    }
}

// Replaces the phone's file `existing` by `source` without a moment in which the phone holds no
// whole copy: the new copy is sent under a temporary name, and only once it is complete does the
// old item go and the new one take its name. A failed copy is removed and leaves the old item
// as it was; a failed final rename leaves the new copy under its temporary name and says so.
runtime::Task<void> replaceOnPhone(QString source, QString name, quint64 size, quint32 storage,
                                   quint32 folder, RemoteItem existing, DevicePtr device, JobPtr job,
                                   quint64 base, PhoneFolderTree *tree)
{
    const QString temporary = temporaryName(name, *tree, folder);
    std::optional<RemoteItem> made;
    std::exception_ptr error;
    try {
        made = co_await device->upload(source, temporary, size, storage, folder,
                                       Engine::progressFunction(job, base, size));
    } catch (const device::FileError &e) {
        // Told under the item's own name, not its temporary one's.
        error = QFileInfo(e.path()).fileName() == temporary
                    ? std::make_exception_ptr(device::FileError(
                          e.action(), QFileInfo(e.path()).path() + QLatin1Char('/') + name, e.errorNumber()))
                    : std::current_exception();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (!device::isDisconnection(error))
            co_await removeLeftover(temporary, storage, folder, device);
        std::rethrow_exception(error);
    }
    // Where a lost phone leaves the new copy, which no listing shows.
    const auto whereItIs = [&temporary] {
        return QStringLiteral("The new copy is on the phone as “%1”.").arg(temporary);
    };
    tree->add(*made, folder);

    try {
        co_await device->delete_(existing);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (device::isDisconnection(error))
            throw DeviceError::disconnected(whereItIs());
        // The old item stays; the new copy goes again.
        try {
            co_await device->delete_(*made);
            tree->remove(*made, folder);
        } catch (...) {
        }
        std::rethrow_exception(error);
    }
    tree->remove(existing, folder);

    try {
        co_await device->rename(*made, name);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Still a lost phone, which stops the job, but one that says where the copy is.
        if (device::isDisconnection(error))
            throw DeviceError::disconnected(whereItIs());
        if (device::isCancellation(error))
            std::rethrow_exception(error);
        throw DeviceError::failed(
            QStringLiteral("The new copy is on the phone as “%1”: %2")
                .arg(temporary, DeviceError::userMessage(error, QStringLiteral("it couldn't be renamed."))));
    }
    tree->remove(*made, folder);
    tree->add(RemoteItem(made->id, made->storageID, made->parentID, name, made->size, made->modified, false),
              folder);
}

} // namespace

runtime::Task<void> Engine::upload(QStringList sources, DevicePtr device, quint32 storage, quint32 parent,
                                   QString place, std::optional<QList<RemoteItem>> listing, JobPtr job)
{
    Walk walk = walkSources(sources);
    const auto setTotals = [&walk, &job] {
        quint64 bytes = 0;
        for (const UploadFile &file : std::as_const(walk.files))
            bytes += file.size;
        job->setTotalFiles(walk.files.size());
        job->setTotalBytes(bytes);
    };
    setTotals();

    QList<RemoteItem> contents;
    if (listing) {
        contents = *listing;
    } else {
        std::exception_ptr error;
        try {
            contents = co_await device->list(storage, parent);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            record(error, place, job);
            co_return;
        }
    }
    PhoneFolderTree tree(device, storage, parent, contents);

    // Top-level names, unique within the job: a later source whose name an earlier one has
    // gets a kept-both name, so that none is ever written over another, whatever the answer
    // about the phone's own items.
    QStringList names;
    QSet<QString> chosen; // every top-level name of the job, folded
    for (const QString &source : std::as_const(sources)) {
        names << QFileInfo(QDir::cleanPath(source)).fileName();
        chosen.insert(PhoneFolderTree::folded(names.last()));
    }
    const auto isTaken = [&tree, &chosen, parent](const QString &candidate) {
        return tree.child(candidate, parent).has_value() ||
               chosen.contains(PhoneFolderTree::folded(candidate));
    };
    const auto rename = [&walk, &names, &chosen, &isTaken](int origin) {
        const bool isFolder =
            std::any_of(walk.folders.cbegin(), walk.folders.cend(),
                        [origin](const UploadFolder &f) { return f.origin == origin && f.path.size() == 1; });
        const QString fresh = uniqueName(names[origin], isFolder, isTaken);
        chosen.insert(PhoneFolderTree::folded(fresh));
        names[origin] = fresh;
        for (UploadFile &file : walk.files) {
            if (file.origin == origin)
                file.path.first() = fresh;
        }
        for (UploadFolder &folder : walk.folders) {
            if (folder.origin == origin)
                folder.path.first() = fresh;
        }
    };
    {
        QSet<QString> earlier;
        for (int i = 0; i < names.size(); ++i) {
            const QString key = PhoneFolderTree::folded(names[i]);
            if (earlier.contains(key))
                rename(i);
            earlier.insert(key);
        }
    }

    // One question about the top-level names that the phone folder already holds.
    QList<int> clashing;
    QSet<int> clashingSet;
    for (int i = 0; i < names.size(); ++i) {
        if (tree.child(names[i], parent)) {
            clashing << i;
            clashingSet.insert(i);
        }
    }
    if (!clashing.isEmpty()) {
        const std::optional<ConflictPolicy> policy =
            co_await ask(job, clashing.size(), names[clashing.first()], place);
        if (!policy) {
            job->token()->cancel();
            co_return;
        }
        if (*policy == ConflictPolicy::skip) {
            const auto dropped = [&clashingSet](int origin) { return clashingSet.contains(origin); };
            walk.files.removeIf([&](const UploadFile &f) { return dropped(f.origin); });
            walk.folders.removeIf([&](const UploadFolder &f) { return dropped(f.origin); });
        } else if (*policy == ConflictPolicy::keepBoth) {
            // Each clashing source gets a name free on the phone and among this job's names.
            for (int origin : std::as_const(clashing))
                rename(origin);
        }
        setTotals();
    }

    job->setStage(TransferJob::Stage::working);
    job->setStartedAt(runtime::Clock::current().now());

    for (const UploadFile &file : std::as_const(walk.files)) {
        if (job->isCancelled())
            break;
        const quint64 base = job->doneBytes();
        const QString name = file.path.last();
        job->setCurrentName(name);
        std::exception_ptr error;
        try {
            const quint32 folder = co_await tree.folderID(file.path.mid(0, file.path.size() - 1));
            // A reused folder is listed once, so a same-named file in it is seen and replaced.
            co_await tree.learn(folder);
            const std::optional<RemoteItem> existing = tree.child(name, folder);
            if (existing && !existing->isFolder) {
                // The phone's copy goes only once the new one is complete under another name.
                co_await replaceOnPhone(file.source, name, file.size, storage, folder, *existing, device, job,
                                        base, &tree);
            } else {
                const RemoteItem made = co_await device->upload(file.source, name, file.size, storage, folder,
                                                                progressFunction(job, base, file.size));
                tree.add(made, folder);
            }
            job->setDoneFiles(job->doneFiles() + 1);
        } catch (...) {
            error = std::current_exception();
        }
        if (error && record(error, name, job))
            break;
        job->setDoneBytes(base + file.size);
    }

    // Folders not made for a file yet: empty ones, or those whose files were left out or failed.
    for (const UploadFolder &folder : std::as_const(walk.folders)) {
        if (job->isCancelled())
            continue;
        std::exception_ptr error;
        try {
            co_await tree.folderID(folder.path);
        } catch (...) {
            error = std::current_exception();
        }
        if (error && record(error, folder.path.last(), job))
            break;
    }
}

runtime::Task<void> Engine::copyToPhoneJob(QStringList sources, DevicePtr device, quint32 storage,
                                           quint32 parent, QString place,
                                           std::optional<QList<RemoteItem>> listing, JobPtr job)
{
    co_await upload(sources, device, storage, parent, place, listing, job);
    finish(job,
           QStringLiteral("Copied %1 to “%2” on the phone")
               .arg(countOf(job->doneFiles(), QStringLiteral("item")), place),
           {});
    phoneChanged(job, PhoneChange{PhoneChange::Kind::added, {}});
}

} // namespace transfer::detail
