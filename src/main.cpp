/*
 * Starts the program: process settings come before the Qt application object, a second copy ends
 * once its claim fails, and otherwise the event loop runs and its exit code becomes the process's.
 */
#include "device/Log.h"
#include "runtime/ProcessSettings.h"
#include "ui/Application.h"
#include "ui/Icons.h"
#include "ui/MainWindow.h"
#include "ui/SingleInstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    runtime::applyProcessSettings();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tovarindo"));
    QApplication::setApplicationName(QStringLiteral("Tovarindo"));
    QApplication::setDesktopFileName(QStringLiteral("tovarindo"));

    ui::SingleInstance instance;
    if (!instance.claim())
        return 0; // the running copy comes forward instead

    ui::ensureIconTheme();
    // Declared outside the block so that the application object is destroyed before the log is
    // flushed.
    int status = 0;
    {
        ui::Application application;
        QObject::connect(&instance, &ui::SingleInstance::activationRequested, &application,
                         &ui::Application::raise);
        application.show();
        status = app.exec();
    }
    device::flushLog();
    return status;
}
