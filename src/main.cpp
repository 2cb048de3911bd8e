#include "device/Log.h"
#include "runtime/Connect.h"
#include "transfer/TransferManager.h"

#include <QApplication>
#include <QMainWindow>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

// How long quitting waits for a cancelled job to stop at its next safe point.
constexpr auto shutdownLimit = 10s;

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tovarindo"));
    QApplication::setApplicationName(QStringLiteral("Tovarindo"));

    auto transfers = std::make_unique<transfer::TransferManager>();

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tovarindo"));
    window.resize(1120, 720);
    window.setMinimumSize(820, 500);
    window.show();

    // Closing the window stops the file operations first; the loop ends once they have.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, [&transfers] {
        auto quit = [](bool) { QCoreApplication::quit(); };
        runtime::connect(transfers->shutdown(shutdownLimit), qApp, quit);
    });

    device::log(QStringLiteral("App started"));
    const int status = app.exec();
    if (!transfers->isIdle()) {
        // A job that did not stop in time still owns the manager; the process ends around it.
        device::log(QStringLiteral("Quit with a file operation still running"));
        (void)transfers.release();
    }
    transfers.reset();
    device::flushLog();
    return status;
}
