#include "device/Log.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tovarindo"));
    QApplication::setApplicationName(QStringLiteral("Tovarindo"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tovarindo"));
    window.resize(1120, 720);
    window.setMinimumSize(820, 500);
    window.show();

    device::log(QStringLiteral("App started"));
    const int status = app.exec();
    device::flushLog();
    return status;
}
