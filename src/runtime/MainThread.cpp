#include "MainThread.h"

#include <QCoreApplication>
#include <QThread>

namespace runtime {

void postToMain(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    Q_ASSERT_X(app, "postToMain", "a QCoreApplication must exist");
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace runtime
