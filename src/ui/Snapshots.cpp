/*
 * Paints the visible main window and its open dialogs into one PNG in the configured folder, on
 * demand or from a repeating timer. The timer's ticks call the same function as a direct request.
 * The folder is read again for each picture, while the interval is read only when the timer
 * starts.
 */
#include "Snapshots.h"

#include "device/AppSettings.h"
#include "device/Log.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QMainWindow>
#include <QPainter>
#include <QTimer>

namespace ui {

namespace {

std::optional<QString> snapshotFolder()
{
    const QVariant value = device::AppSettings().value(QStringLiteral("SnapshotFolder"));
    if (!value.isValid() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

QWidget *mainWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && qobject_cast<QMainWindow *>(widget))
            return widget;
    return nullptr;
}

} // namespace

void scheduleSnapshots()
{
    static bool scheduled = false;
    if (scheduled || !snapshotFolder())
        return;
    bool ok = false;
    const double every = device::AppSettings().value(QStringLiteral("SnapshotEvery")).toDouble(&ok);
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!ok || !(every > 0))
        return;
    // Set only once the settings proved usable, so a call made before they exist leaves later
    // calls free to start the timer.
    scheduled = true;
    auto *timer = new QTimer(qApp);
    // Capped before the multiplication: a day is 86,400,000 ms, which still fits an int. A setting
    // of 0.2 gives 200 and is raised to 500.
    timer->setInterval(std::max(500, int(std::min(every, 86400.0) * 1000)));
    QObject::connect(timer, &QTimer::timeout, qApp, [] { saveWindowSnapshot(); });
    timer->start();
}

QString saveWindowSnapshot()
{
    const std::optional<QString> folder = snapshotFolder();
    QWidget *window = mainWindow();
    if (!folder || !window)
        return {};
    QImage picture = window->grab().toImage();
    if (picture.isNull())
        return {};
    // grab() draws the window's own widgets only: a window-modal dialog is a window of its own.
    QPainter painter(&picture);
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<QDialog *>(widget);
        if (!dialog || !dialog->isVisible() || dialog->parentWidget() != window)
            continue;
        // A dialog at (300, 200) over a window at (100, 50) is painted at (200, 150).
        const QPoint at = dialog->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0));
        painter.drawImage(QPointF(at), dialog->grab().toImage());
    }
    painter.end();

    QDir().mkpath(*folder);
    const qint64 tenths = QDateTime::currentMSecsSinceEpoch() / 100;
    const QString name = QStringLiteral("Tovarindo-%1.png").arg(tenths);
    const QString path = QDir(*folder).filePath(name);
    if (!picture.save(path, "PNG"))
        return {};
    device::log(QStringLiteral("Saved ") + name);
    return path;
}

} // namespace ui
