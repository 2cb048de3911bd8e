/*
 * Asks the desktop's file manager over the session bus to select the files, and falls back to
 * opening the first one's folder. The fallback runs at once without a bus, or from the reply
 * handler when the call fails, so `failed` may run before or after showInFileManager() returns.
 */
#include "FileManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QObject>
#include <QUrl>

namespace ui {
namespace {

void openFolderOf(const QString &path, const std::function<void(const QString &)> &failed)
{
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath())) && failed)
        failed(
            QObject::tr("No file manager on this computer can show “%1”.").arg(QFileInfo(path).fileName()));
}

} // namespace

void showInFileManager(const QStringList &paths, std::function<void(const QString &message)> failed)
{
    if (paths.isEmpty())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolderOf(paths.front(), failed);
        return;
    }
    QStringList uris;
    for (const QString &path : paths)
        uris.append(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();
    // A call unanswered after 5000 ms counts as an error and takes the fallback too. The watcher
    // has no parent, so the handler must delete it.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // Copied because the handler runs after this function has returned, when the caller's list may
    // be gone.
    const QString first = paths.front();
    auto answered = [first, failed = std::move(failed)](QDBusPendingCallWatcher *w) {
        if (w->isError())
            openFolderOf(first, failed);
        w->deleteLater();
    };
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, std::move(answered));
}

} // namespace ui
