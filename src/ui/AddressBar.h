#pragma once

#include <QList>
#include <QWidget>

class QHBoxLayout;
class QScrollArea;
class QToolButton;

namespace model {
class AppModel;
}

namespace ui {

// Where the user is: a trail of crumbs from the phone down to the shown folder, each of which
// navigates there, and Refresh at the right end. After every change of location the trail
// scrolls to its end, so the deepest crumb is always in view.
class AddressBar : public QWidget
{
    Q_OBJECT

public:
    explicit AddressBar(model::AppModel &model, QWidget *parent = nullptr);

    // The crumbs in order, for tests; their texts have "&" doubled.
    QList<QToolButton *> crumbs() const { return m_crumbs; }
    QToolButton *refreshButton() const { return m_refresh; }
    QScrollArea *trail() const { return m_scroll; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    QToolButton *addCrumb(const QString &title, const QString &symbol);
    void addSeparator();

    model::AppModel &m_model;
    QScrollArea *m_scroll;
    QWidget *m_content;
    QHBoxLayout *m_row;
    QToolButton *m_refresh;
    QList<QToolButton *> m_crumbs;
    QList<QWidget *> m_parts;
    bool m_scrollPending = false; // set by the first change of location
};

} // namespace ui
