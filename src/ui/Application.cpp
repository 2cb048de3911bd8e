#include "Application.h"

#include "AppCommands.h"
#include "CloseRequests.h"
#include "FileDialogPanels.h"
#include "FocusStyle.h"
#include "MainWindow.h"
#include "Snapshots.h"
#include "device/Log.h"
#include "model/AppModel.h"
#include "runtime/Connect.h"
#include "transfer/TransferManager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace ui {

namespace {

// A signal handler may only write to a descriptor; the event loop reads the other end.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// How long quitting waits for a cancelled copy to let go of its files and the phone.
constexpr std::chrono::milliseconds shutdownLimit{5000};

} // namespace

// The model lives as long as the process: a connection attempt or a listing that was cancelled
// may still be waiting for its worker, and it must find the model when it comes back. The window
// goes with it.
Application::Application() : Application(new model::AppModel) {}

Application::Application(model::AppModel *model) : Application(*model, *new MainWindow(*model)) {}

Application::Application(model::AppModel &model, MainWindow &window) : m_model(&model), m_window(&window)
{
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(new FocusStyle(QStyleFactory::create(QApplication::style()->name())));
    m_commands = new AppCommands(*m_window);
    m_model->setFilePanels(std::make_shared<FileDialogPanels>(m_window));
    m_window->installEventFilter(this);
    // Closing the window quits even while a sheet blocks it, which Qt's close handling ignores.
    m_closeRequests = std::make_unique<CloseRequests>(*m_window, [this] { quit(); });
    connect(m_window, &MainWindow::firstShown, this, [this] {
        m_model->start();
        scheduleSnapshots();
    });
    watchSignals();
}

Application::~Application()
{
    m_window->removeEventFilter(this);
    if (signalPipe[0] >= 0) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
    }
}

void Application::show()
{
    m_window->show();
}

void Application::raise()
{
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

void Application::quit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    m_window->hide();
    // The job is cancelled, the queue drains (partial files are cleaned up), then the phone closes.
    m_model->shutdown(shutdownLimit);
    auto done = [](bool idle) {
        if (!idle)
            device::log(QStringLiteral("Quit with a transfer still running"));
        QCoreApplication::quit();
    };
    auto failed = [](const std::exception_ptr &) { QCoreApplication::quit(); };
    auto finished = [](runtime::TaskHandle<bool> shutdown) -> runtime::Task<bool> {
        co_return co_await shutdown;
    };
    runtime::connect(finished(m_model->shutdownDone()), this, done, failed);
}

bool Application::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close) {
        // Closing the window quits, through the same path as every other way out.
        event->ignore();
        quit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void Application::watchSignals()
{
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    m_signals = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signals, &QSocketNotifier::activated, this, [this] {
        char byte;
        [[maybe_unused]] ssize_t got = ::read(signalPipe[0], &byte, 1);
        quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace ui
