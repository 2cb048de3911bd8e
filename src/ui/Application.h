#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace model {
class AppModel;
}

namespace ui {

class AppCommands;
class MainWindow;

// The running application: the one model and its window. Starts the model when the window is
// first shown and quits through one path, whether the window was closed, Quit was chosen or the
// session ended (SIGTERM, SIGINT): the model shuts down, then the transfer queue runs out on the
// event loop before anything is destroyed.
class Application : public QObject
{
    Q_OBJECT

public:
    Application();
    ~Application() override;

    model::AppModel &model() const { return *m_model; }
    MainWindow &window() const { return *m_window; }

    void show();
    // Brings the window forward (a second start asked for it).
    void raise();
    // Shuts down and quits the event loop once the transfer queue is done. Idempotent.
    void quit();

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void watchSignals();

    std::unique_ptr<model::AppModel> m_model;
    std::unique_ptr<MainWindow> m_window;
    AppCommands *m_commands = nullptr;
    QSocketNotifier *m_signals = nullptr;
    bool m_quitting = false;
};

} // namespace ui
