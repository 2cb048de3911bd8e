#include "SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace ui {

SingleInstance::SingleInstance(const QString &name, QObject *parent) : QObject(parent), m_name(name) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath(const QString &name)
{
    // Qt's runtime folder is this user's alone (XDG_RUNTIME_DIR, else one it makes with mode 0700):
    // in the shared temporary folder another user could take the socket's name first.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(name + QStringLiteral(".socket"));
}

bool SingleInstance::claim()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Without a folder of this user's own there is no safe place for the lock or the socket.
    if (folder.isEmpty())
        return true;
    m_lock = std::make_unique<QLockFile>(QDir(folder).filePath(m_name + QStringLiteral(".lock")));
    // A lock left by a crashed copy is stale once its process is gone; QLockFile checks that.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(100)) {
        QLocalSocket socket;
        socket.connectToServer(socketPath(m_name));
        if (socket.waitForConnected(500)) {
            socket.write("activate\n");
            socket.waitForBytesWritten(500);
        }
        return false;
    }
    // We hold the lock: any socket of that name is a leftover.
    const QString path = socketPath(m_name);
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->listen(path);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Nothing is read from the socket: a connection alone is the request.
            emit activationRequested();
            socket->disconnectFromServer();
        }
    });
    return true;
}

} // namespace ui
