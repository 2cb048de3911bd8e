/*
 * Keeps a tree of folders and files in two maps, one from id to node and one from parent id to the
 * ids of its children, and answers device calls from it. add() and erase() keep both maps in step.
 * A test builds the tree with addFolder() and addFile(), sets the public switches, runs the code
 * under test, then reads calls and the tree. Both download() overloads end in write(), which
 * applies the switches for holding, losing and damaging downloads in a fixed order.
 */
#pragma once

#include "device/DeviceBackend.h"
#include "device/DeviceError.h"
#include "runtime/Continuation.h"

#include <QFile>
#include <QMap>
#include <QStringList>
#include <vector>

namespace testing_support {

// A phone in memory for what the demo backend can't show: a phone that refuses to delete
// non-empty folders, one that goes away mid-job, downloads held until the test lets them go.
// Works inline on the main thread and writes down every call.
class FakePhone final : public device::DeviceBackend
{
public:
    static constexpr quint32 storage = 1;

    quint32 addFolder(const QString &name, quint32 parent = device::rootFolderID)
    {
        return add(name, parent, true, {});
    }
    quint32 addFile(const QString &name, const QByteArray &data, quint32 parent = device::rootFolderID)
    {
        return add(name, parent, false, data);
    }
    // An unknown id gives the item of a default Node, with id 0 and no name, so ask contains()
    // first when the difference matters.
    device::RemoteItem item(quint32 id) const { return m_nodes.value(id).item; }
    bool contains(quint32 id) const { return m_nodes.contains(id); }
    QStringList childNames(quint32 parent) const
    {
        QStringList names;
        for (quint32 id : m_children.value(parent))
            names << m_nodes.value(id).item.name;
        return names;
    }
    void erase(quint32 id)
    {
        // take() hands the loop a list of its own, so the removeAll() in each nested call can't
        // change the list being walked.
        for (quint32 child : m_children.take(id))
            erase(child);
        // The parent's id is read from the node, so the node has to go last.
        m_children[m_nodes.value(id).item.parentID].removeAll(id);
        m_nodes.remove(id);
    }

    // Calls, one line each: "list 7", "download 3", "upload a.jpg", "create A", "delete 4".
    QStringList calls;
    bool refuseNonEmptyFolders = false;
    QSet<quint32> refuseDelete;        // always refused
    QSet<quint32> failDownload;        // fails with "The file is damaged."
    QSet<quint32> vanishOnDownload;    // deleted on the phone just before it is read
    // Set to 2, it counts 2, 1, 0 and the third download throws disconnected, as does each later
    // one. A download that then fails as damaged uses up a turn too.
    int disconnectAfterDownloads = -1; // that many downloads succeed, then the phone is gone
    bool holdDownloads = false;        // each download waits for release()

    // Lets the oldest held download go on.
    void release()
    {
        Q_ASSERT(!m_held.empty());
        auto continuation = m_held.front();
        // Taken out before resuming, since the resumed code may start another download that
        // appends to m_held.
        m_held.erase(m_held.begin());
        continuation.resume();
    }
    std::size_t heldDownloads() const { return m_held.size(); }

    QString name() const override { return QStringLiteral("Fake"); }
    int vendorID() const override { return 0; }
    int productID() const override { return 0; }
    device::DeviceKind kind() const override { return device::DeviceKind::android; }

    runtime::Task<QList<device::StorageInfo>> storages() override { co_return QList<device::StorageInfo>(); }

    runtime::Task<QList<device::RemoteItem>> list(quint32, quint32 parent) override
    {
        calls << QStringLiteral("list %1").arg(parent);
        // The root has no node, only a list of children, so it is exempt from the check.
        if (parent != device::rootFolderID && !m_nodes.contains(parent))
            throw device::DeviceError::failed(QStringLiteral("That folder is gone."));
        QList<device::RemoteItem> items;
        for (quint32 id : m_children.value(parent))
            items << m_nodes.value(id).item;
        co_return items;
    }

    runtime::Task<void> download(device::RemoteItem item, QString to,
                                 device::ProgressFunction progress) override
    {
        co_await write(item, to, -1, progress);
    }
    bool writesIntoFiles(const device::RemoteItem &) const override { return true; }
    runtime::Task<void> download(device::RemoteItem item, device::WritableFile file,
                                 device::ProgressFunction progress) override
    {
        co_await write(item, file.path, file.descriptor, progress);
    }

    runtime::Task<device::RemoteItem> upload(QString source, QString name, quint64, quint32, quint32 parent,
                                             device::ProgressFunction progress) override
    {
        calls << QStringLiteral("upload %1").arg(name);
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly))
            throw device::DeviceError::failed(QStringLiteral("Can't read."));
        const QByteArray data = file.readAll();
        // Asked before add(), so a cancelled upload leaves no node behind.
        if (!progress(quint64(data.size()), quint64(data.size())))
            throw device::DeviceError::cancelled();
        co_return item(add(name, parent, false, data));
    }

    runtime::Task<device::RemoteItem> createFolder(QString name, quint32, quint32 parent) override
    {
        calls << QStringLiteral("create %1").arg(name);
        co_return item(add(name, parent, true, {}));
    }

    runtime::Task<void> rename(device::RemoteItem, QString) override { co_return; }

    runtime::Task<void> delete_(device::RemoteItem target) override
    {
        calls << QStringLiteral("delete %1").arg(target.id);
        if (!m_nodes.contains(target.id))
            throw device::DeviceError::failed(QStringLiteral("That item no longer exists."));
        // With refuseNonEmptyFolders set, a folder 100 holding file 101 goes only after 101 has
        // been deleted; without it, erase() takes the whole subtree.
        if (refuseDelete.contains(target.id) ||
            (refuseNonEmptyFolders && !m_children.value(target.id).isEmpty()))
            throw device::DeviceError::failed(QStringLiteral("The phone refused."));
        erase(target.id);
        co_return;
    }

    runtime::Task<std::optional<QByteArray>> thumbnail(device::RemoteItem) override
    {
        co_return std::nullopt;
    }
    void close() override {}

private:
    // Writes by name, or into `descriptor` when it is open.
    runtime::Task<void> write(device::RemoteItem item, QString to, int descriptor,
                              device::ProgressFunction progress)
    {
        calls << QStringLiteral("download %1").arg(item.id);
        if (holdDownloads) {
            auto start = [this](runtime::Continuation<void> continuation) { m_held.push_back(continuation); };
            co_await runtime::withContinuation<void>(std::move(start));
        }
        // The switches from here on are read after the wait, so a test can change them while a
        // download is held and still affect it.
        if (disconnectAfterDownloads == 0)
            throw device::DeviceError::disconnected();
        if (disconnectAfterDownloads > 0)
            --disconnectAfterDownloads;
        // Falls through to the missing-node check below, so a vanished file and a damaged one
        // throw the same error.
        if (vanishOnDownload.contains(item.id))
            erase(item.id);
        if (!m_nodes.contains(item.id) || failDownload.contains(item.id))
            throw device::DeviceError::failed(QStringLiteral("The file is damaged."));
        const QByteArray data = m_nodes.value(item.id).data;
        QFile file(to);
        // DontCloseHandle leaves the descriptor open when file is destroyed; closing it stays with
        // the caller.
        if (descriptor >= 0 ? !file.open(descriptor, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)
                            : !file.open(QIODevice::WriteOnly))
            throw device::DeviceError::failed(QStringLiteral("Can't write."));
        const qsizetype half = data.size() / 2;
        file.write(data.left(half));
        // Flushed so that the first half is in the file when progress runs, and stays there if it
        // cancels. With 5 bytes the halves are 2 and 3.
        file.flush();
        if (!progress(quint64(half), quint64(data.size())))
            throw device::DeviceError::cancelled(); // leaves the partial file, as phones may
        file.write(data.mid(half));
        // The answer is ignored here: only the halfway report can cancel.
        progress(quint64(data.size()), quint64(data.size()));
    }

    struct Node
    {
        device::RemoteItem item{0, 0, 0, {}, 0, std::nullopt, false};
        QByteArray data;
    };

    quint32 add(const QString &name, quint32 parent, bool isFolder, const QByteArray &data)
    {
        // Ids start at 100 and aren't reused after erase(), so an old id can't come to mean a new
        // item. Names aren't checked: the same name twice in one folder gives two items.
        const quint32 id = m_nextID++;
        m_nodes.insert(id,
                       Node{device::RemoteItem(id, storage, parent, name, quint64(data.size()),
                                               QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC), isFolder),
                            data});
        m_children[parent] << id;
        return id;
    }

    QMap<quint32, Node> m_nodes;
    QMap<quint32, QList<quint32>> m_children;
    quint32 m_nextID = 100;
    std::vector<runtime::Continuation<void>> m_held;
};

} // namespace testing_support
