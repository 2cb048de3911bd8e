// The download engine: phone items, with their folders, into a folder of this computer.
#include "Engine.h"
#include "LocalFiles.h"
#include "UniqueName.h"
#include "UnnamedFile.h"
#include "device/DeviceError.h"
#include "device/FileError.h"
#include "device/FileNames.h"
#include "runtime/MainThread.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace transfer::detail {

using device::DeviceError;
using device::RemoteItem;

namespace {

// Files up to this size go to the phone's worker several at a time, up to so many files and
// bytes in one batch: the hand-off and the turn of the event loop are paid once per batch.
constexpr quint64 smallFile = 256 * 1024;
constexpr size_t batchFiles = 64;
constexpr quint64 batchBytesMost = 4 * 1024 * 1024;

struct FileEntry
{
    RemoteItem item;
    QStringList path; // from the destination down; the first name is the top-level name
};

// What the plan found: entries in discovery order (a folder before its contents) and the
// names that can't become a path here.
struct DownloadPlan
{
    QList<FileEntry> files;
    QList<QStringList> folders;
    QStringList unsafeNames;
};

// What the worker tells of a batch as it goes (the file being fetched, the files written, the
// bytes), for the job to show. Reports pass to the main thread through the job's progress gate,
// at most one per interval; between them a ticker on the main thread shows what the gate held
// back, so a file the phone is slow to send is named while it comes.
class BatchReport : public std::enable_shared_from_this<BatchReport>
{
public:
    // Main thread: the job as the batch starts, and each file's name, bytes before it and size.
    BatchReport(const JobPtr &job, QStringList names, std::vector<quint64> bases, std::vector<quint64> sizes)
        : m_job(job), m_gate(job->progressGate()), m_token(job->token()), m_names(std::move(names)),
          m_bases(std::move(bases)), m_sizes(std::move(sizes)), m_doneFiles(job->doneFiles()),
          m_doneBytes(job->doneBytes()), m_name(job->currentName())
    {}

    // -- On the worker. --

    // Bytes of file `index`: false once the job is cancelled.
    bool progress(qsizetype index, quint64 done)
    {
        if (m_token->isCancelled())
            return false;
        {
            std::lock_guard guard(m_lock);
            // A backend may count its protocol's own bytes: a file adds its size at most.
            m_doneBytes =
                std::max(m_doneBytes, m_bases[size_t(index)] + std::min(done, m_sizes[size_t(index)]));
            m_name = m_names[index];
            m_fresh = true;
        }
        post();
        return true;
    }
    // File `index` ended with `error` (null: written); `goOn` when the next one follows.
    void told(qsizetype index, const std::exception_ptr &error, bool goOn)
    {
        {
            std::lock_guard guard(m_lock);
            if (!error)
                ++m_doneFiles;
            if (!error || !stopsTransfer(error))
                m_doneBytes = std::max(m_doneBytes, m_bases[size_t(index)] + m_sizes[size_t(index)]);
            if (goOn && index + 1 < m_names.size())
                m_name = m_names[index + 1];
            m_fresh = true;
        }
        post();
    }

    // -- On the main thread. --

    void start() { schedule(ProgressGate::interval); }
    // Nothing told is shown after this: the engine takes over the counts.
    void end()
    {
        {
            std::lock_guard guard(m_lock);
            m_ended = true;
        }
        if (m_timer)
            runtime::Clock::current().unschedule(*m_timer);
        m_timer.reset();
    }

private:
    void post()
    {
        if (!m_gate->pass(runtime::Clock::current().now()))
            return;
        runtime::postToMain([weak = weak_from_this()] {
            if (const std::shared_ptr<BatchReport> self = weak.lock())
                self->show();
        });
    }

    // Shows the latest on the job; the counts never go down.
    void show()
    {
        const JobPtr job = m_job.lock();
        if (!job || job->hasEnded())
            return;
        qint64 files = 0;
        quint64 bytes = 0;
        QString name;
        {
            std::lock_guard guard(m_lock);
            if (m_ended)
                return;
            files = m_doneFiles;
            bytes = m_doneBytes;
            name = m_name;
            m_fresh = false;
        }
        if (job->currentName() != name)
            job->setCurrentName(name);
        if (files > job->doneFiles())
            job->setDoneFiles(files);
        if (bytes > job->doneBytes())
            job->setDoneBytes(bytes);
    }

    void tick()
    {
        m_timer.reset();
        const JobPtr job = m_job.lock();
        if (!job || job->hasEnded())
            return;
        bool fresh = false;
        {
            std::lock_guard guard(m_lock);
            if (m_ended)
                return;
            fresh = m_fresh;
        }
        runtime::Clock::Duration wait = ProgressGate::interval;
        if (fresh) {
            const runtime::Clock::TimePoint now = runtime::Clock::current().now();
            if (m_gate->pass(now))
                show();
            else
                wait = std::max(m_gate->closedFor(now), runtime::Clock::Duration(1));
        }
        schedule(wait);
    }

    void schedule(runtime::Clock::Duration wait)
    {
        m_timer = runtime::Clock::current().schedule(wait, [weak = weak_from_this()] {
            if (const std::shared_ptr<BatchReport> self = weak.lock())
                self->tick();
        });
    }

    const std::weak_ptr<WorkingJob> m_job;
    const std::shared_ptr<ProgressGate> m_gate;
    const std::shared_ptr<device::CancelToken> m_token;
    const QStringList m_names;
    const std::vector<quint64> m_bases;
    const std::vector<quint64> m_sizes;
    std::mutex m_lock;
    qint64 m_doneFiles;
    quint64 m_doneBytes;
    QString m_name;
    bool m_fresh = false; // told since last shown
    bool m_ended = false;
    std::optional<runtime::Clock::TimerId> m_timer; // main thread only
};

QString joined(const QString &folder, const QStringList &path)
{
    return folder + QLatin1Char('/') + path.join(QLatin1Char('/'));
}

QString unsafeNameText(const QString &name)
{
    return QStringLiteral("The name “%1” can't be used on this computer.").arg(name);
}

// Lists a folder and appends its children depth first; a child whose name can't be a path
// here is noted and not entered. MTP lets one folder hold two items of one name: the later
// ones get the unique-name rule, as at the top, so none replaces another here.
runtime::Task<void> collect(RemoteItem folder, QStringList path, DevicePtr device, JobPtr job,
                            std::shared_ptr<DownloadPlan> plan)
{
    if (job->isCancelled())
        throw DeviceError::cancelled();
    job->setCurrentName(folder.name);
    const QList<RemoteItem> children = co_await device->list(folder.storageID, folder.id);
    QSet<QString> listed;
    for (const RemoteItem &child : children)
        listed.insert(device::readableFileName(child.name).toLower());
    QSet<QString> taken;
    const auto isTaken = [&listed, &taken](const QString &candidate) {
        const QString lower = candidate.toLower();
        return listed.contains(lower) || taken.contains(lower);
    };
    for (const RemoteItem &child : children) {
        if (!device::isSafeFileName(child.name)) {
            plan->unsafeNames << child.name;
            continue;
        }
        // A name that isn't UTF-8 is copied under a readable one.
        QString name = device::readableFileName(child.name);
        if (taken.contains(name.toLower()))
            name = uniqueName(name, child.isFolder, isTaken);
        taken.insert(name.toLower());
        const QStringList childPath = path + QStringList{name};
        if (child.isFolder) {
            plan->folders << childPath;
            co_await collect(child, childPath, device, job, plan);
        } else {
            plan->files << FileEntry{child, childPath};
            job->setTotalFiles(job->totalFiles() + 1);
            job->setTotalBytes(job->totalBytes() + child.size);
        }
    }
}

} // namespace

runtime::Task<QStringList> Engine::download(QList<RemoteItem> items, DevicePtr device, QString into,
                                            JobPtr job, bool askAboutConflicts)
{
    into = QDir::cleanPath(QDir(into).absolutePath());
    const QString place = local::folderName(into);
    auto plan = std::make_shared<DownloadPlan>();

    // Names at the top: unique (ignoring case) within the selection.
    struct Selected
    {
        RemoteItem item;
        QString name;
    };
    QList<Selected> selected;
    QSet<QString> taken;
    for (const RemoteItem &item : std::as_const(items)) {
        if (!device::isSafeFileName(item.name)) {
            plan->unsafeNames << item.name;
            continue;
        }
        QString name = device::readableFileName(item.name);
        if (taken.contains(name.toLower()))
            name = uniqueName(name, item.isFolder, taken);
        taken.insert(name.toLower());
        selected << Selected{item, name};
    }

    // Plan: every folder listed before anything is written.
    std::exception_ptr planError;
    try {
        for (const Selected &s : std::as_const(selected)) {
            if (s.item.isFolder) {
                const QStringList path{s.name};
                plan->folders << path;
                co_await collect(s.item, path, device, job, plan);
            } else {
                plan->files << FileEntry{s.item, {s.name}};
                job->setTotalFiles(job->totalFiles() + 1);
                job->setTotalBytes(job->totalBytes() + s.item.size);
            }
        }
    } catch (...) {
        planError = std::current_exception();
    }
    if (planError) {
        record(planError, job->currentName(), job);
        co_return QStringList();
    }

    // Top-level names whose existing items the user let go; nothing else is ever replaced.
    QSet<QString> replaced;
    // One question about the top-level names that already exist here.
    if (askAboutConflicts) {
        QList<Selected> clashing;
        for (const Selected &s : std::as_const(selected)) {
            if (local::exists(into + QLatin1Char('/') + s.name))
                clashing << s;
        }
        if (!clashing.isEmpty()) {
            const std::optional<ConflictPolicy> policy =
                co_await ask(job, clashing.size(), clashing.first().name, place);
            if (!policy) {
                job->token()->cancel();
                co_return QStringList();
            }
            QSet<QString> skipped;
            QHash<QString, QString> renamed;
            if (*policy == ConflictPolicy::replace) {
                for (const Selected &s : std::as_const(clashing))
                    replaced.insert(s.name);
            } else if (*policy == ConflictPolicy::skip) {
                for (const Selected &s : std::as_const(clashing))
                    skipped.insert(s.name);
            } else if (*policy == ConflictPolicy::keepBoth) {
                // New names are free here and among every name this job writes at the top.
                const auto isTaken = [&taken, &into](const QString &candidate) {
                    return taken.contains(candidate.toLower()) ||
                           local::exists(into + QLatin1Char('/') + candidate);
                };
                for (const Selected &s : std::as_const(clashing)) {
                    const QString fresh = uniqueName(s.name, s.item.isFolder, isTaken);
                    taken.insert(fresh.toLower());
                    renamed.insert(s.name, fresh);
                }
            }
            const auto rewrite = [&skipped, &renamed](QStringList &path) {
                if (skipped.contains(path.first()))
                    return false;
                if (auto it = renamed.constFind(path.first()); it != renamed.constEnd())
                    path.first() = *it;
                return true;
            };
            QList<FileEntry> files;
            for (FileEntry entry : std::as_const(plan->files)) {
                if (rewrite(entry.path))
                    files << entry;
            }
            QList<QStringList> folders;
            for (QStringList path : std::as_const(plan->folders)) {
                if (rewrite(path))
                    folders << path;
            }
            plan->files = files;
            plan->folders = folders;
        }
    }

    for (const QString &name : std::as_const(plan->unsafeNames))
        recordText(job, name, unsafeNameText(name));

    quint64 totalBytes = 0;
    for (const FileEntry &entry : std::as_const(plan->files))
        totalBytes += entry.item.size;
    job->setTotalFiles(plan->files.size());
    job->setTotalBytes(totalBytes);
    job->setStage(TransferJob::Stage::working);
    job->setStartedAt(runtime::Clock::current().now());

    QStringList reveal;
    QSet<QString> revealed;
    const auto revealTop = [&reveal, &revealed, &into](const QString &top) {
        if (!revealed.contains(top)) {
            revealed.insert(top);
            reveal << top;
        }
    };

    try {
        local::makeFolders(into);
    } catch (...) {
        record(std::current_exception(), place, job);
        co_return QStringList();
    }
    // A folder whose place a file (or a link to one) holds is copied into a private sibling
    // first; the user's item goes only once that copy has succeeded, so a failed or cancelled
    // copy removes only what it made itself.
    struct StagedFolder
    {
        QStringList path;
        QString staging;
        QString real;
    };
    QList<StagedFolder> staged;
    const auto located = [&staged, &into](const QStringList &path) {
        for (const StagedFolder &folder : std::as_const(staged)) {
            if (path.mid(0, folder.path.size()) != folder.path)
                continue;
            QString result = folder.staging;
            for (qsizetype i = folder.path.size(); i < path.size(); ++i)
                result += QLatin1Char('/') + path[i];
            return result;
        }
        return joined(into, path);
    };
    const auto dropStaged = [&staged] {
        for (const StagedFolder &folder : std::as_const(staged))
            local::removeQuietly(folder.staging);
    };
    // Folders this job made where none stood, in the order made.
    QStringList made;
    for (const QStringList &path : std::as_const(plan->folders)) {
        try {
            const QString real = located(path);
            if (local::exists(real) && !local::isFolderToMergeInto(real)) {
                staged << StagedFolder{path, local::makeStagingFolder(real), real};
            } else {
                const bool isNew = !local::isFolderToMergeInto(real);
                local::makeFolderReplacing(real);
                if (isNew)
                    made << real;
            }
        } catch (...) {
            dropStaged();
            record(std::current_exception(), place, job);
            co_return reveal;
        }
        revealTop(into + QLatin1Char('/') + path.first());
    }

    QList<FailedItem> failed;
    QList<QStringList> failedPaths;
    bool stopped = false;
    // Files go into unnamed files while the file system allows them; once it refuses, through
    // hidden part files for the rest of the job.
    bool unnamedFiles = true;
    // A failure to write the copy's file is told under the copy's own name.
    const auto underTarget = [](std::exception_ptr error, const QString &written, const QString &target) {
        try {
            std::rethrow_exception(error);
        } catch (const device::FileError &e) {
            if (e.path() == written)
                return std::make_exception_ptr(device::FileError(e.action(), target, e.errorNumber()));
        } catch (...) {
        }
        return error;
    };
    // Ends one file: a failure is recorded (false when it stops the job), a copy counted.
    const auto conclude = [&](const FileEntry &entry, quint64 base, std::exception_ptr error,
                              const QString &written) {
        if (error) {
            if (stopsTransfer(error)) {
                record(error, entry.item.name, job);
                stopped = true;
                return false;
            }
            failed << FailedItem{entry.item, error};
            failedPaths << entry.path;
        } else {
            job->setDoneFiles(job->doneFiles() + 1);
            revealTop(entry.path.size() == 1 ? written : into + QLatin1Char('/') + entry.path.first());
        }
        job->setDoneBytes(base + entry.item.size);
        return true;
    };
    for (qsizetype next = 0; next < plan->files.size();) {
        if (job->isCancelled()) {
            stopped = true;
            break;
        }
        // The files that follow, small ones several at a time, each into an unnamed file, as
        // one batch for the phone: one hand-off to its worker for all of them.
        struct Pending
        {
            FileEntry entry;
            QString target;
            local::UnnamedFile file;
            quint64 base = 0;
        };
        std::vector<Pending> batch;
        quint64 batchBytes = 0;
        for (qsizetype i = next; unnamedFiles && i < plan->files.size() && batch.size() < batchFiles; ++i) {
            const FileEntry &entry = plan->files[i];
            if (!device->writesIntoFiles(entry.item) || (!batch.empty() && entry.item.size > smallFile))
                break;
            const QString target = located(entry.path);
            std::optional<local::UnnamedFile> file = local::UnnamedFile::open(target);
            if (!file) {
                unnamedFiles = false;
                break;
            }
            batch.push_back(Pending{entry, target, std::move(*file), job->doneBytes() + batchBytes});
            batchBytes += entry.item.size;
            if (entry.item.size > smallFile || batchBytes >= batchBytesMost)
                break;
        }

        if (batch.empty()) {
            // One file through a hidden part file of this job's own: only it is ever removed
            // after a failure.
            const FileEntry &entry = plan->files[next++];
            const QString target = located(entry.path);
            job->setCurrentName(entry.item.name);
            const quint64 base = job->doneBytes();
            QString part;
            QString written;
            std::exception_ptr error;
            try {
                part = local::makePartFile(target);
                co_await device->download(entry.item, part, progressFunction(job, base, entry.item.size));
                // Atomic: the finished copy takes its place in one step.
                written = local::moveIntoPlace(part, target, replaced.contains(entry.path.first()));
            } catch (...) {
                error = underTarget(std::current_exception(), part, target);
            }
            if (error && !part.isEmpty())
                local::removeQuietly(part);
            if (!error)
                local::setCopyAttributes(written, entry.item.modified);
            if (!conclude(entry, base, error, written))
                break;
            continue;
        }

        // Told on the worker, read here once the batch has ended.
        struct Outcomes
        {
            std::vector<std::optional<std::exception_ptr>> errors;
        };
        auto outcomes = std::make_shared<Outcomes>();
        outcomes->errors.resize(batch.size());
        QList<device::DownloadRequest> requests;
        QStringList names;
        std::vector<quint64> bases;
        std::vector<quint64> sizes;
        for (const Pending &pending : batch) {
            requests << device::DownloadRequest{
                pending.entry.item, device::WritableFile{pending.file.descriptor(), pending.target}};
            names << pending.entry.item.name;
            bases.push_back(pending.base);
            sizes.push_back(pending.entry.item.size);
        }
        // While the batch runs, the job names each file as it is fetched and counts each one
        // written; once it has ended, the files are counted again as they are moved into place.
        const qint64 filesBefore = job->doneFiles();
        job->setCurrentName(batch.front().entry.item.name);
        auto report =
            std::make_shared<BatchReport>(job, std::move(names), std::move(bases), std::move(sizes));
        auto fileProgress = [report](qsizetype index, quint64 done, quint64) {
            return report->progress(index, done);
        };
        auto outcome = [outcomes, report, token = job->token()](qsizetype index, std::exception_ptr error) {
            outcomes->errors[size_t(index)] = error;
            const bool goOn = !token->isCancelled() && !(error && stopsTransfer(error));
            report->told(index, error, goOn);
            return goOn;
        };
        report->start();
        std::exception_ptr batchError;
        try {
            co_await device->downloadBatch(requests, std::move(fileProgress), std::move(outcome));
        } catch (...) {
            batchError = std::current_exception();
        }
        report->end();
        if (job->doneFiles() != filesBefore)
            job->setDoneFiles(filesBefore);
        next += qsizetype(batch.size());
        bool goOn = true;
        for (size_t i = 0; goOn && i < batch.size(); ++i) {
            Pending &pending = batch[i];
            const bool told = outcomes->errors[i].has_value();
            std::exception_ptr error = told ? *outcomes->errors[i] : batchError;
            if (!told && !error) {
                // Stopped before this file: the job was cancelled.
                stopped = true;
                break;
            }
            QString written;
            if (!error) {
                const bool replacing = replaced.contains(pending.entry.path.first());
                try {
                    pending.file.setAttributes(pending.entry.item.modified);
                    if (const std::optional<QString> linked = pending.file.link(pending.target, replacing)) {
                        written = *linked;
                    } else {
                        // Naming through /proc is refused here: as a part file, for the rest too.
                        unnamedFiles = false;
                        const QString part = pending.file.intoPartFile(pending.target);
                        try {
                            written = local::moveIntoPlace(part, pending.target, replacing);
                        } catch (...) {
                            local::removeQuietly(part);
                            throw;
                        }
                        local::setCopyAttributes(written, pending.entry.item.modified);
                    }
                    pending.file.close(pending.target);
                } catch (...) {
                    error = std::current_exception();
                    // A file the system failed to write late is not left as a copy; one that
                    // took an old file's place stays, as the old file is gone.
                    if (!written.isEmpty() && !replacing)
                        local::removeQuietly(written);
                }
            }
            goOn = conclude(pending.entry, pending.base, error, written);
        }
        if (stopped)
            break;
    }

    // A job stopped midway takes back the folders it made that are still empty, the deepest first.
    if (stopped || job->isCancelled()) {
        for (qsizetype i = made.size() - 1; i >= 0; --i)
            local::removeEmptyFolder(made[i]);
    }

    const QSet<quint32> gone = co_await settle(failed, device, job, false);
    for (const StagedFolder &folder : std::as_const(staged)) {
        bool whole = !stopped && !job->isCancelled();
        for (qsizetype i = 0; whole && i < failed.size(); ++i) {
            if (!gone.contains(failed[i].item.id) && failedPaths[i].mid(0, folder.path.size()) == folder.path)
                whole = false;
        }
        if (!whole) {
            local::removeQuietly(folder.staging);
            continue;
        }
        try {
            local::replaceWithFolder(folder.staging, folder.real);
        } catch (...) {
            local::removeQuietly(folder.staging);
            record(std::current_exception(), folder.path.last(), job);
        }
    }
    if (!gone.isEmpty()) {
        phoneChanged(job, PhoneChange{PhoneChange::Kind::deleted, gone});
        phoneChanged(job, PhoneChange{PhoneChange::Kind::outOfDate, {}});
    }
    co_return reveal;
}

runtime::Task<void> Engine::copyJob(QList<RemoteItem> items, DevicePtr device, QString destination,
                                    JobPtr job)
{
    job->setDestination(destination);
    const QStringList reveal = co_await download(items, device, destination, job, true);
    finish(job,
           QStringLiteral("Copied %1 to “%2”")
               .arg(countOf(job->doneFiles(), QStringLiteral("item")), local::folderName(destination)),
           reveal);
}

} // namespace transfer::detail
