#pragma once

#include <QMainWindow>

class QAction;
class QLineEdit;
class QMessageBox;
class QSplitter;
class QStackedWidget;

namespace model {
class AppModel;
}

namespace ui {

class ConnectView;
class NameDialog;
class TransferSheet;
class ViewModeSetting;

// The application's one window: the sidebar and, beside it, the browser pane while a phone is
// connected or the connect screen otherwise; the toolbar with Back, Forward, Up and the search
// field; the transfer sheet and the alerts. Every state shown is the model's.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(model::AppModel &model, QWidget *parent = nullptr);
    ~MainWindow() override;

    model::AppModel &model() const { return m_model; }
    ViewModeSetting &viewMode() const { return *m_viewMode; }

    // The title of the delete confirmation for the items awaiting it.
    static QString deleteTitle(const model::AppModel &model);
    static QString deleteMessage(const model::AppModel &model);

    QLineEdit *searchField() const { return m_search; }
    QStackedWidget *detail() const { return m_detail; }
    ConnectView *connectView() const { return m_connect; }
    QWidget *browserView() const { return m_browser; }
    QWidget *sidebar() const { return m_sidebar; }
    NameDialog *newFolderDialog() const { return m_newFolder; }
    NameDialog *renameDialog() const { return m_rename; }
    QMessageBox *deleteDialog() const { return m_delete; }
    QMessageBox *noticeDialog() const { return m_notice; }
    TransferSheet *transferSheet() const { return m_sheet; }
    QAction *backAction() const { return m_back; }
    QAction *forwardAction() const { return m_forward; }
    QAction *upAction() const { return m_up; }

signals:
    // The window's content was shown for the first time.
    void firstShown();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildToolbar();
    void buildSearchKeys();
    void buildAlerts();
    void updateTitle();
    void updateDetail();
    void updateNavigation();
    void updateNewFolder();
    void updateRename();
    void updateDelete();
    void updateNotice();
    void updateSheet();

    model::AppModel &m_model;
    ViewModeSetting *m_viewMode;
    QSplitter *m_splitter;
    QWidget *m_sidebar;
    QStackedWidget *m_detail;
    ConnectView *m_connect;
    QWidget *m_browser;
    QLineEdit *m_search;
    QAction *m_back;
    QAction *m_forward;
    QAction *m_up;
    NameDialog *m_newFolder;
    NameDialog *m_rename;
    QMessageBox *m_delete;
    QMessageBox *m_notice;
    TransferSheet *m_sheet;
    QMetaObject::Connection m_jobVisibility;
    bool m_shown = false;
};

} // namespace ui
