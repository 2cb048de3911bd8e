#include "RemoteItem.h"

#include "MimeTypes.h"

#include <QHash>
#include <QTextBoundaryFinder>
#include <mutex>
#include <shared_mutex>

namespace device {

namespace {

QString capitalizeFirst(const QString &text)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = graphemes.toNextBoundary();
    if (end <= 0)
        return text;
    return text.left(end).toUpper() + text.mid(end);
}

// What a file's extension decides, worked out once per extension: a listing of thousands of
// photos would otherwise ask the type database (and its descriptions) for every one of them.
struct FileTypeFacts
{
    QMimeType type;
    QString kind;
    std::optional<MediaKind> mediaKind;
};

// Real extensions are short; longer ones are worked out each time and never remembered.
constexpr qsizetype longestRememberedExtension = 16;

std::shared_mutex mutex;
QHash<QString, FileTypeFacts> known;

FileTypeFacts factsFor(const QString &extension)
{
    {
        std::shared_lock lock(mutex);
        auto it = known.constFind(extension);
        if (it != known.constEnd())
            return *it;
    }
    FileTypeFacts facts;
    const std::optional<QMimeType> found = MimeTypes::forExtension(extension);
    facts.type = found ? *found : MimeTypes::data();
    facts.mediaKind = mediaKindForExtension(extension);
    if (found)
        facts.kind = capitalizeFirst(found->comment());
    else if (!extension.isEmpty())
        facts.kind = extension.toUpper() + QStringLiteral(" file");
    else
        facts.kind = QStringLiteral("File");
    if (extension.size() > longestRememberedExtension)
        return facts;
    std::unique_lock lock(mutex);
    // Full: start over rather than track use; the common extensions come back at once.
    if (known.size() >= fileTypeMemoryLimit)
        known.clear();
    known.insert(extension, facts);
    return facts;
}

FileTypeFacts factsFor(QStringView view)
{
    // A folder's files mostly share one extension: the last one's facts are kept per thread,
    // so that most items need neither a lock nor a string of their own for it.
    thread_local bool remembered = false;
    thread_local QString lastExtension;
    thread_local FileTypeFacts lastFacts;
    if (remembered && view == lastExtension)
        return lastFacts;
    lastExtension = view.toString();
    lastFacts = factsFor(lastExtension);
    remembered = true;
    return lastFacts;
}

} // namespace

qsizetype rememberedFileTypes()
{
    std::shared_lock lock(mutex);
    return known.size();
}

QDateTime distantPast()
{
    static const QDateTime past(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    return past;
}

namespace {

// The extension as a view of `name`.
QStringView extensionOf(const QString &name)
{
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= slash + 1 || dot == name.size() - 1)
        return {};
    return QStringView(name).mid(dot + 1);
}

} // namespace

QString pathExtension(const QString &name)
{
    return extensionOf(name).toString();
}

RemoteItem::RemoteItem(quint32 id, quint32 storageID, quint32 parentID, QString name, quint64 size,
                       std::optional<QDateTime> modified, bool isFolder)
    : id(id), storageID(storageID), parentID(parentID), name(std::move(name)), size(isFolder ? 0 : size),
      modified(std::move(modified)), isFolder(isFolder)
{
    if (isFolder) {
        type = MimeTypes::folder();
        kind = QStringLiteral("File folder");
        return;
    }
    FileTypeFacts facts = factsFor(extensionOf(this->name));
    type = std::move(facts.type);
    kind = std::move(facts.kind);
    mediaKind = facts.mediaKind;
}

size_t qHash(const RemoteItem &item, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, item.id);
    seed = combine(seed, item.storageID);
    seed = combine(seed, item.parentID);
    seed = combine(seed, item.name);
    seed = combine(seed, item.size);
    seed = combine(seed, item.modified ? item.modified->toMSecsSinceEpoch() : qint64(-1));
    seed = combine(seed, item.isFolder);
    seed = combine(seed, item.kind);
    seed = combine(seed, item.type.name());
    seed = combine(seed, item.mediaKind ? int(*item.mediaKind) : -1);
    return seed;
}

} // namespace device
