#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace model {
class AppModel;
}

namespace ui {

class AppCommands;
class CloseRequests;
class MainWindow;

// The running application: the one model and its window. Starts the model when the window is
// first shown and quits through one path, whether the window was closed, Quit was chosen or the
// session ended (SIGTERM, SIGINT): the model shuts down, then the transfer queue runs out on the
// event loop before anything is destroyed.
class Application : public QObject
{
    Q_OBJECT

public:
    // The process's model and window, which live as long as the process.
    Application();
    // Around a model and window that the caller keeps beyond this object (tests).
    Application(model::AppModel &model, MainWindow &window);
    ~Application() override;

    model::AppModel &model() const { return *m_model; }
    MainWindow &window() const { return *m_window; }

    void show();
    // Brings the window forward (a second start asked for it).
    void raise();
    // Shuts down and quits the event loop once the transfer queue is done. Idempotent.
    void quit();

private:
    explicit Application(model::AppModel *model);
    bool eventFilter(QObject *watched, QEvent *event) override;
    void watchSignals();

    model::AppModel *m_model;
    MainWindow *m_window;
    std::unique_ptr<CloseRequests> m_closeRequests;
    AppCommands *m_commands = nullptr;
    QSocketNotifier *m_signals = nullptr;
    bool m_quitting = false;
};

} // namespace ui
