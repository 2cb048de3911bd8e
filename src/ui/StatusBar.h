#pragma once

#include <QWidget>

class QLabel;
class QToolButton;
class QPushButton;

namespace model {
class AppModel;
}

namespace ui {

class ElidedLabel;

// The line under the browser: the banner of the last transfer that finished without failures,
// or what the pane shows and what is selected; at the right the free space of the storage.
class StatusBar : public QWidget
{
    Q_OBJECT

public:
    explicit StatusBar(model::AppModel &model, QWidget *parent = nullptr);

    // The texts, pure functions of the model's state.
    static QString statusText(const model::AppModel &model);
    // Empty when there is none to show.
    static QString freeSpaceText(const model::AppModel &model);

    ElidedLabel *statusLabel() const { return m_status; }
    ElidedLabel *bannerLabel() const { return m_bannerText; }
    ElidedLabel *freeSpaceLabel() const { return m_free; }
    QPushButton *revealButton() const { return m_reveal; }
    QToolButton *closeBannerButton() const { return m_close; }

private:
    void refresh();

    model::AppModel &m_model;
    ElidedLabel *m_status;
    QLabel *m_bannerIcon;
    ElidedLabel *m_bannerText;
    QPushButton *m_reveal;
    QToolButton *m_close;
    ElidedLabel *m_free;
};

} // namespace ui
