#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

#include "model/ViewMode.h"

namespace model {
class AppModel;
}

namespace ui {

class AddressBar;
class CommandBar;
class StatusBar;
class FileTable;
class IconGrid;
class MediaGrid;
class StoragesView;
class ViewModeSetting;

// The right-hand pane while a phone is open: address bar, command bar, the content the model's
// state chooses, and the status bar. Files dropped from outside the application are copied to
// the folder shown, where it can be changed.
class BrowserView : public QWidget
{
    Q_OBJECT

public:
    enum class Content
    {
        media,
        storages,
        loading,
        loadError,
        emptyFolder,
        noResults,
        table,
        icons
    };

    BrowserView(model::AppModel &model, ViewModeSetting &viewMode, QWidget *parent = nullptr);

    // Which content the model's state and the view mode choose, first rule first.
    static Content content(const model::AppModel &model, model::ViewMode mode);
    Content shownContent() const { return m_content; }
    bool isDropTarget() const { return m_dropTarget; }

    FileTable *fileTable() const { return m_table; }
    IconGrid *iconGrid() const { return m_icons; }
    MediaGrid *mediaGrid() const { return m_media; }
    StoragesView *storagesView() const { return m_storages; }
    CommandBar *commandBar() const { return m_commandBar; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update();
    void setDropTarget(bool on);

    model::AppModel &m_model;
    ViewModeSetting &m_viewMode;
    Content m_content = Content::storages;
    bool m_dropTarget = false;
    AddressBar *m_addressBar;
    CommandBar *m_commandBar;
    StatusBar *m_statusBar;
    QStackedWidget *m_contents;
    MediaGrid *m_media;
    StoragesView *m_storages;
    QWidget *m_loading;
    QWidget *m_loadError;
    QLabel *m_loadErrorText;
    QWidget *m_empty;
    QLabel *m_emptyText;
    QWidget *m_noResults;
    QLabel *m_noResultsText;
    FileTable *m_table;
    IconGrid *m_icons;
    QWidget *m_highlight;
    QLabel *m_highlightText;
};

} // namespace ui
