/*
 * Builds the main window and keeps it in step with the model. User actions go to the model as
 * calls, the model answers with change signals, and the update methods read its state again and
 * set the widgets and dialogs from it. Handlers that write back first compare with the present
 * state, which keeps the two directions from chasing each other. The constructor creates the
 * pages, toolbar and alerts before it connects the window-wide signals whose handlers use them,
 * then runs the first updates itself.
 */
#include "MainWindow.h"

#include "BrowserView.h"
#include "ConnectView.h"
#include "Icons.h"
#include "NameDialog.h"
#include "SidebarView.h"
#include "Texts.h"
#include "TransferSheet.h"
#include "ViewModeSetting.h"
#include "model/AppModel.h"
#include "transfer/TransferManager.h"

#include <QAction>
#include <QCloseEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>

namespace ui {

using model::AppModel;

// The model is held by reference and must outlive the window. The view mode setting is created in
// the initializer list because BrowserView takes a reference to it below.
MainWindow::MainWindow(AppModel &model, QWidget *parent)
    : QMainWindow(parent), m_model(model), m_viewMode(new ViewModeSetting(this))
{
    setObjectName(QStringLiteral("main"));
    resize(1120, 720);
    setMinimumSize(820, 500);

    m_splitter = new QSplitter(Qt::Horizontal);
    // The sidebar can't be dragged out of sight: nothing would bring it back.
    m_splitter->setChildrenCollapsible(false);
    m_sidebar = new SidebarView(m_model);
    m_sidebar->setMinimumWidth(190);
    m_sidebar->setMaximumWidth(320);
    m_splitter->addWidget(m_sidebar);
    m_detail = new QStackedWidget;
    m_connect = new ConnectView(m_model);
    m_browser = new BrowserView(m_model, *m_viewMode);
    m_detail->addWidget(m_connect);
    m_detail->addWidget(m_browser);
    m_splitter->addWidget(m_detail);
    // Extra width goes to the detail pane at index 1; the sidebar keeps its width when the window
    // grows.
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({220, 900});
    setCentralWidget(m_splitter);

    buildToolbar();
    buildAlerts();

    connect(&m_model, &AppModel::phaseChanged, this, [this] {
        updateDetail();
        updateTitle();
    });
    // The list compiles only while these signals share one signature; a signal with other
    // parameters needs its own connect.
    for (auto signal : {&AppModel::locationChanged, &AppModel::storagesChanged, &AppModel::deviceNameChanged})
        connect(&m_model, signal, this, &MainWindow::updateTitle);
    for (auto signal : {&AppModel::backStackChanged, &AppModel::forwardStackChanged,
                        &AppModel::locationChanged, &AppModel::phaseChanged})
        connect(&m_model, signal, this, &MainWindow::updateNavigation);
    // The signals report later changes, so the state the model already has is fetched here.
    updateDetail();
    updateTitle();
    updateNavigation();
}

// The widgets, dialogs and view mode setting are deleted by their Qt parents.
MainWindow::~MainWindow() = default;

void MainWindow::buildToolbar()
{
    auto *toolbar = addToolBar(tr("Navigation"));
    toolbar->setObjectName(QStringLiteral("navigation"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // Back, Forward and the search field are the only way to them besides the keyboard: the
    // toolbar offers no menu that could hide it.
    toolbar->toggleViewAction()->setVisible(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);

    m_back = toolbar->addAction(symbolIcon(QStringLiteral("chevron.left")), tr("Back"));
    m_back->setToolTip(tr("Back"));
    connect(m_back, &QAction::triggered, &m_model, &AppModel::goBack);
    m_forward = toolbar->addAction(symbolIcon(QStringLiteral("chevron.right")), tr("Forward"));
    m_forward->setToolTip(tr("Forward"));
    connect(m_forward, &QAction::triggered, &m_model, &AppModel::goForward);
    m_up = toolbar->addAction(symbolIcon(QStringLiteral("arrow.up")), tr("Up"));
    m_up->setToolTip(tr("Up to the enclosing folder"));
    // The enclosing location is asked for at the moment of the click, and the test covers a
    // location that has none.
    connect(m_up, &QAction::triggered, this, [this] {
        if (auto parent = m_model.parentLocation())
            m_model.navigate(*parent);
    });

    // An empty widget that takes all free width and so pushes the search field to the far end.
    auto *spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(tr("Search this folder"));
    m_search->setClearButtonEnabled(true);
    m_search->addAction(symbolIcon(QStringLiteral("magnifyingglass")), QLineEdit::LeadingPosition);
    m_search->setMaximumWidth(260);
    toolbar->addWidget(m_search);
    // textEdited reports typing but not setText(), so a text written from the model doesn't return
    // this way.
    connect(m_search, &QLineEdit::textEdited, &m_model, &AppModel::setSearchText);
    // The clear button changes the text without an edit signal.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        // When the model itself clears the search, the field is emptied by the handler below and
        // arrives here with both texts empty; the second test then stops it.
        if (text.isEmpty() && !m_model.searchText().isEmpty())
            m_model.setSearchText(QString());
    });
    // Written without blocking the field's signals: its clear button follows its text through
    // them. The model's text equals the field's by then, so nothing is written back.
    connect(&m_model, &AppModel::searchTextChanged, this, [this] {
        // While the user types, both texts are equal and setText() is skipped; it would move the
        // cursor to the end of the text.
        if (m_search->text() != m_model.searchText())
            m_search->setText(m_model.searchText());
    });
    buildSearchKeys();
}

// The shortcut belongs to the field and has widget scope, so Escape keeps its usual meaning
// wherever else the focus is.
void MainWindow::buildSearchKeys()
{
    // Escape in the search field ends the search, as in the desktop's file managers.
    auto *clear = new QShortcut(QKeySequence(Qt::Key_Escape), m_search, nullptr, nullptr, Qt::WidgetShortcut);
    connect(clear, &QShortcut::activated, this, [this] {
        // Clearing a filled field already empties the model's text through textChanged; the call
        // after it covers a field that was empty while the model still had a text.
        m_search->clear();
        m_model.setSearchText(QString());
    });
}

// Creates each dialog once, hidden, for reuse. A model property decides whether it is open: its
// change signal runs the matching update method, and a cancelled or finished dialog resets the
// property.
void MainWindow::buildAlerts()
{
    m_newFolder = new NameDialog(tr("New Folder"), tr("Folder name"), tr("Create"), this);
    connect(m_newFolder, &NameDialog::draftEdited, &m_model, &AppModel::setNameDraft);
    connect(m_newFolder, &NameDialog::confirmed, &m_model, &AppModel::commitNewFolder);
    // Resetting the flag brings updateNewFolder, which hides the dialog if it is still visible.
    connect(m_newFolder, &NameDialog::cancelled, this, [this] { m_model.setIsCreatingFolder(false); });
    connect(&m_model, &AppModel::isCreatingFolderChanged, this, &MainWindow::updateNewFolder);

    m_rename = new NameDialog(tr("Rename"), tr("Name"), tr("Rename"), this);
    connect(m_rename, &NameDialog::draftEdited, &m_model, &AppModel::setNameDraft);
    connect(m_rename, &NameDialog::confirmed, &m_model, &AppModel::commitRename);
    connect(m_rename, &NameDialog::cancelled, this, [this] { m_model.setRenameTarget(std::nullopt); });
    connect(&m_model, &AppModel::renameTargetChanged, this, &MainWindow::updateRename);

    // The model has one draft for both dialogs, so a change is written to both, shown or hidden.
    // Text typed into one of them also comes back to it here.
    connect(&m_model, &AppModel::nameDraftChanged, this, [this] {
        m_newFolder->setDraft(m_model.nameDraft());
        m_rename->setDraft(m_model.nameDraft());
    });

    m_delete = new QMessageBox(this);
    m_delete->setWindowModality(Qt::WindowModal);
    m_delete->setIcon(QMessageBox::Warning);
    m_delete->setTextFormat(Qt::PlainText);
    auto *remove = m_delete->addButton(tr("Delete"), QMessageBox::DestructiveRole);
    auto *cancel = m_delete->addButton(QMessageBox::Cancel);
    // Return never means Delete.
    m_delete->setDefaultButton(cancel);
    m_delete->setEscapeButton(cancel);
    // The answer is the button clicked: the dialog reports it before `finished`, whose handler
    // drops whatever is still pending (Escape, Cancel, a closed dialog).
    connect(m_delete, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton *button) {
        if (button == remove)
            m_model.confirmDelete();
    });
    // Runs after the click handler. The test skips the write when nothing is pending any more.
    connect(m_delete, &QMessageBox::finished, this, [this] {
        if (!m_model.pendingDelete().isEmpty())
            m_model.setPendingDelete({});
    });
    connect(&m_model, &AppModel::pendingDeleteChanged, this, &MainWindow::updateDelete);

    m_notice = new QMessageBox(this);
    m_notice->setWindowModality(Qt::WindowModal);
    m_notice->setWindowTitle(QStringLiteral("Tovarindo"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->addButton(tr("OK"), QMessageBox::AcceptRole);
    // Dismissing the box by any route clears the notice, so the model doesn't keep one that is no
    // longer on screen.
    connect(m_notice, &QMessageBox::finished, this, [this] {
        if (m_model.notice())
            m_model.setNotice(std::nullopt);
    });
    connect(&m_model, &AppModel::noticeChanged, this, &MainWindow::updateNotice);

    m_sheet = new TransferSheet(m_model.transfers(), this);
    // The sheet's text takes the same path as the model's own notices: setNotice, noticeChanged,
    // updateNotice.
    connect(m_sheet, &TransferSheet::cannotReveal, &m_model,
            [this](const QString &text) { m_model.setNotice(text); });
    connect(&m_model.transfers(), &transfer::TransferManager::jobChanged, this, [this] {
        // The window follows one job at a time. Without this, a former job that is still alive
        // could go on triggering updates of the sheet.
        QObject::disconnect(m_jobVisibility);
        if (const auto &job = m_model.transfers().job())
            m_jobVisibility =
                connect(job.get(), &transfer::TransferJob::isVisibleChanged, this, &MainWindow::updateSheet);
        // A new job may already be visible, and its signal reports just later changes.
        updateSheet();
    });
}

// Shows the sheet while there is a job and it wants to be visible; otherwise hides the sheet and
// lets go of the job.
void MainWindow::updateSheet()
{
    const auto &job = m_model.transfers().job();
    if (job && job->isVisible()) {
        // Visibility can change several times for one job, so the same job is not set again. It is
        // set before open(), so the sheet appears with its content.
        if (m_sheet->job() != job)
            m_sheet->setJob(job);
        if (!m_sheet->isVisible())
            m_sheet->open();
    } else {
        // Hidden first, emptied after, so the sheet isn't seen losing its content.
        if (m_sheet->isVisible())
            m_sheet->hide();
        m_sheet->setJob(nullptr);
    }
}

// One item is named, several are counted: “a.jpg” alone gives Delete “a.jpg”?, three items give
// Delete 3 items? The caller here asks only when something is pending.
QString MainWindow::deleteTitle(const AppModel &model)
{
    const auto &items = model.pendingDelete();
    if (items.size() == 1)
        return tr("Delete “%1”?").arg(items.first().name);
    return tr("Delete %1 items?").arg(items.size());
}

QString MainWindow::deleteMessage(const AppModel &model)
{
    if (model.deviceKind() == device::DeviceKind::android)
        return tr(
            "This can't be undone here. Some phones, like OPPO, keep deleted photos and videos in the Photos "
            "app's “Recently deleted” album for 30 days. Empty it on the phone to free up the space.");
    return tr("This can't be undone here.");
}

void MainWindow::updateTitle()
{
    setWindowTitle(m_model.title());
}

// Both pages live as long as the window, so switching leaves the hidden one's widgets in place.
void MainWindow::updateDetail()
{
    const bool connected = m_model.phase().kind == model::Phase::Kind::connected;
    m_detail->setCurrentWidget(connected ? m_browser : static_cast<QWidget *>(m_connect));
}

// Up depends on the location and not on the two stacks, which is why this also runs on
// locationChanged.
void MainWindow::updateNavigation()
{
    m_back->setEnabled(!m_model.backStack().isEmpty());
    m_forward->setEnabled(!m_model.forwardStack().isEmpty());
    m_up->setEnabled(m_model.parentLocation().has_value());
}

void MainWindow::updateNewFolder()
{
    if (m_model.isCreatingFolder()) {
        m_newFolder->setMessage(tr("Create a folder in “%1”.").arg(m_model.title()));
        m_newFolder->setDraft(m_model.nameDraft());
        // Opening and selecting happen only on the step from hidden to shown. A further signal
        // while the dialog is open updates the texts without taking the focus again.
        if (!m_newFolder->isVisible()) {
            m_newFolder->open();
            // With the whole draft selected, the first key typed replaces it.
            m_newFolder->field()->selectAll();
            m_newFolder->field()->setFocus();
        }
    } else if (m_newFolder->isVisible()) {
        m_newFolder->hide();
    }
}

void MainWindow::updateRename()
{
    const auto &target = m_model.renameTarget();
    if (target) {
        m_rename->setMessage(tr("Enter a new name for “%1”.").arg(target->name));
        // The draft has to be in the field before selectBaseName() can select a part of it.
        m_rename->setDraft(m_model.nameDraft());
        if (!m_rename->isVisible()) {
            m_rename->open();
            m_rename->selectBaseName();
        }
    } else if (m_rename->isVisible()) {
        m_rename->hide();
    }
}

// Texts are set before the box opens and refreshed in place if the pending items change while it
// is open.
void MainWindow::updateDelete()
{
    if (!m_model.pendingDelete().isEmpty()) {
        m_delete->setText(wrappableText(deleteTitle(m_model)));
        m_delete->setInformativeText(deleteMessage(m_model));
        if (!m_delete->isVisible()) {
            m_delete->open();
            // Shown again, the dialog gives focus back to the button that last had it, and a
            // focused button takes Return: after a Delete clicked once, Return would delete.
            m_delete->defaultButton()->setFocus(Qt::OtherFocusReason);
        }
    } else if (m_delete->isVisible()) {
        // hide() doesn't emit finished, so a close that comes from the model doesn't run the
        // handler that drops the pending items.
        m_delete->hide();
    }
}

void MainWindow::updateNotice()
{
    if (const auto &notice = m_model.notice()) {
        // Names from the phone or typed by the user may be one long word.
        m_notice->setText(wrappableText(*notice));
        // A second notice that arrives while the box is open replaces its text; no second box
        // appears.
        if (!m_notice->isVisible())
            m_notice->open();
    } else if (m_notice->isVisible()) {
        m_notice->hide();
    }
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        // Set before the signal, so a slot that hides and shows the window again can't cause a
        // second emission.
        m_shown = true;
        emit firstShown();
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closing the window quits the application; the application's quit path shuts the model down.
    QMainWindow::closeEvent(event);
}

} // namespace ui
