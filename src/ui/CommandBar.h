#pragma once

#include "model/ViewMode.h"

#include <QWidget>

class QButtonGroup;
class QComboBox;
class QFrame;
class QLabel;
class QToolButton;

namespace model {
class AppModel;
}

namespace ui {

// The buttons that act on the selection and the shown folder, and at the right either the view
// picker or, in the media view, the source and kind pickers. Enablement follows the model;
// pickers are written from the model under a QSignalBlocker and write back only on the user's
// own choice.
class CommandBar : public QWidget
{
    Q_OBJECT

public:
    explicit CommandBar(model::AppModel &model, QWidget *parent = nullptr);

    // The view mode is the main window's; it shows here and the user's choice is signalled.
    void setViewMode(model::ViewMode mode);

    QToolButton *selectAllButton() const { return m_selectAll; }
    QToolButton *copyButton() const { return m_copy; }
    QToolButton *addButton() const { return m_add; }
    QFrame *divider() const { return m_divider; }
    QToolButton *newFolderButton() const { return m_newFolder; }
    QToolButton *renameButton() const { return m_rename; }
    QToolButton *deleteButton() const { return m_delete; }
    QLabel *progressLabel() const { return m_progress; }
    QComboBox *sourcePicker() const { return m_source; }
    QButtonGroup *kindPicker() const { return m_kinds; }
    QButtonGroup *viewPicker() const { return m_views; }
    QWidget *mediaControls() const { return m_media; }
    QWidget *viewControls() const { return m_viewBox; }

signals:
    void viewModeChosen(model::ViewMode mode);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void refreshMedia();
    // Labels beside the icons where the bar has room for all of them; icons alone (their names
    // in the tooltips) where it has not, never a label cut short.
    void fitButtons();

    model::AppModel &m_model;
    QToolButton *m_selectAll;
    QToolButton *m_copy;
    QToolButton *m_add;
    QFrame *m_divider;
    QToolButton *m_newFolder;
    QToolButton *m_rename;
    QToolButton *m_delete;
    QWidget *m_media;
    QLabel *m_progress;
    QComboBox *m_source;
    QButtonGroup *m_kinds;
    QWidget *m_viewBox;
    QButtonGroup *m_views;
};

} // namespace ui
