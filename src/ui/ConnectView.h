#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QProgressBar;

namespace model {
class AppModel;
}

namespace ui {

// What to do in the current connection phase: an icon, a title and a message chosen by the
// phase, numbered steps while nothing is found or the phone only charges, and "Try Again" or a
// small progress line.
class ConnectView : public QWidget
{
    Q_OBJECT

public:
    explicit ConnectView(model::AppModel &model, QWidget *parent = nullptr);

    // The texts, as pure functions of the model's state.
    static QString symbol(const model::AppModel &model);
    static QString title(const model::AppModel &model);
    static QString message(const model::AppModel &model);
    static QString progressText(const model::AppModel &model);

    QPushButton *tryAgainButton() const { return m_tryAgain; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void update();
    void focusTryAgain();

    model::AppModel &m_model;
    QLabel *m_icon;
    QLabel *m_title;
    QLabel *m_message;
    QWidget *m_steps;
    QPushButton *m_tryAgain;
    QWidget *m_progressRow;
    QProgressBar *m_spinner;
    QLabel *m_progress;
};

} // namespace ui
