#pragma once

#include <QLockFile>
#include <QObject>
#include <memory>

class QLocalServer;

namespace ui {

// One application per user: the first start holds a lock in the runtime folder and listens on a
// local socket; a later start finds the lock taken, asks the first to come forward and leaves.
// A second copy would empty the first one's temporary folder under its open files.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // `name` keys the lock and the socket; tests pass their own.
    explicit SingleInstance(const QString &name = QStringLiteral("Tovarindo"), QObject *parent = nullptr);
    ~SingleInstance() override;

    // This user's socket for `name`, in Qt's runtime folder; empty when there is none.
    static QString socketPath(const QString &name);

    // True for the first start; false when another copy runs (it was asked to come forward).
    bool claim();

signals:
    // A later start asked this one to come forward.
    void activationRequested();

private:
    QString m_name;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};

} // namespace ui
