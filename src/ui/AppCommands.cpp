/*
 * Fills the window's menu bar and passes each choice on to the model, the view mode setting, the
 * window or the focused text field. The constructor builds the menus in the order they have on the
 * bar. Each entry is made by add, which gives it a name that action() can find it by and attaches
 * it to the window. Check marks and the state of the install entry follow signals from the model
 * and the setting, so a change made elsewhere shows up here as well.
 */
#include "AppCommands.h"

#include "MainWindow.h"
#include "NameDialog.h"
#include "Snapshots.h"
#include "TransferSheet.h"
#include "ViewModeSetting.h"
#include "apple/IOSBackend.h"
#include "device/AppSettings.h"
#include "model/AppModel.h"

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

namespace ui {

using model::AppModel;

namespace {

// Installing is offered for an iPhone or iPad opened through its USB services only: the exact
// backend class, not an Apple-kind demo phone.
bool iosBackendConnected(const AppModel &model)
{
    const auto &device = model.device();
    // The null test has to come before typeid, which throws std::bad_typeid for a dereferenced
    // null pointer to a polymorphic class. typeid compares the exact dynamic type, where a
    // dynamic_cast would let subclasses through.
    return model.phase().kind == model::Phase::Kind::connected && device &&
           typeid(*device) == typeid(apple::IOSBackend);
}

// Null when nothing has the focus or something other than a line edit has it. The callers test for
// that, and Cut, Copy and Paste then do nothing.
QLineEdit *focusedField()
{
    return qobject_cast<QLineEdit *>(QApplication::focusWidget());
}

} // namespace

// The window becomes the parent and so deletes this object. Its sheet and dialogs must exist
// before this runs, because buildFile adds the Quit action to each of them.
AppCommands::AppCommands(MainWindow &window) : QObject(&window), m_window(window)
{
    QMenuBar *bar = window.menuBar();
    buildFile(bar);
    buildEdit(bar);
    buildView(bar);
    // Read once, at construction: setting the folder later doesn't add the menu to a bar already
    // built.
    if (device::AppSettings().value(QStringLiteral("SnapshotFolder")).isValid())
        buildDevelop(bar);
    buildGo(bar);
}

QAction *AppCommands::action(const QString &name) const
{
    // The actions are children of their menus, not of the window, and are found because findChild
    // searches the whole tree below it. The result is null for a name that was not added, such as
    // saveSnapshot without the Develop menu.
    return m_window.findChild<QAction *>(name);
}

QAction *AppCommands::add(QMenu *menu, const QString &name, const QString &title, QList<QKeySequence> keys)
{
    QAction *action = menu->addAction(title);
    action->setObjectName(name);
    // The first key is the one the menu displays, the others work silently: Delete shows
    // Ctrl+Backspace and also answers to the Delete key. An empty list leaves the entry without a
    // shortcut.
    action->setShortcuts(keys);
    // Menu shortcuts work wherever the window has focus; a focused text field keeps the keys it
    // uses itself (Ctrl+A, Ctrl+Backspace, Delete…), since it claims them first.
    action->setShortcutContext(Qt::WindowShortcut);
    // Qt matches a shortcut through the widgets that hold its action. With the window among them,
    // the keys don't depend on the menu bar being visible.
    m_window.addAction(action);
    return action;
}

void AppCommands::buildFile(QMenuBar *bar)
{
    AppModel &model = m_window.model();
    QMenu *menu = bar->addMenu(tr("&File"));
    connect(add(menu, "newFolder", tr("New Folder"), {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N)}),
            &QAction::triggered, &model, &AppModel::beginNewFolder);
    menu->addSeparator();
    connect(add(menu, "copyToComputer", tr("Copy to Computer…"),
                {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D)}),
            &QAction::triggered, &model, [&model] { model.copyToComputer(model.selection(), std::nullopt); });
    connect(add(menu, "addFromComputer", tr("Add from Computer…"), {QKeySequence(Qt::CTRL | Qt::Key_O)}),
            &QAction::triggered, &model, &AppModel::copyToPhone);
    QAction *install = add(menu, "installApp", tr("Install App on iPhone or iPad…"), {});
    connect(install, &QAction::triggered, &model, &AppModel::installApp);
    // iosBackendConnected reads both the phase and the device, so a change of either has to run
    // the check again.
    connect(&model, &AppModel::phaseChanged, this, &AppCommands::updateInstall);
    connect(&model, &AppModel::deviceChanged, this, &AppCommands::updateInstall);
    // The signals report later changes only, so the first state is set here. This must come after
    // the entry was added, since updateInstall looks it up by name and uses the result untested.
    updateInstall();
    menu->addSeparator();
    QAction *quit = add(menu, "quit", tr("Quit"), {QKeySequence(Qt::CTRL | Qt::Key_Q)});
    quit->setMenuRole(QAction::QuitRole);
    // The close event that this sends is caught by Application's event filter, which ignores it
    // and runs its own quit.
    connect(quit, &QAction::triggered, &m_window, &QWidget::close);
    // A window shortcut works in its own window only: Quit works in the window's sheet and
    // alerts too, which hold the keyboard while they are open (a copy's sheet, for one).
    for (QWidget *dialog : std::initializer_list<QWidget *>{
             m_window.transferSheet(), m_window.deleteDialog(), m_window.noticeDialog(),
             m_window.newFolderDialog(), m_window.renameDialog()})
        dialog->addAction(quit);
}

void AppCommands::updateInstall()
{
    action("installApp")->setEnabled(iosBackendConnected(m_window.model()));
}

void AppCommands::buildEdit(QMenuBar *bar)
{
    AppModel &model = m_window.model();
    QMenu *menu = bar->addMenu(tr("&Edit"));
    // Cut, Copy and Paste serve text fields only: no phone item goes through the clipboard.
    connect(add(menu, "cut", tr("Cut"), {QKeySequence::Cut}), &QAction::triggered, this, [] {
        if (QLineEdit *field = focusedField())
            field->cut();
    });
    connect(add(menu, "copy", tr("Copy"), {QKeySequence::Copy}), &QAction::triggered, this, [] {
        if (QLineEdit *field = focusedField())
            field->copy();
    });
    connect(add(menu, "paste", tr("Paste"), {QKeySequence::Paste}), &QAction::triggered, this, [] {
        if (QLineEdit *field = focusedField())
            field->paste();
    });
    connect(add(menu, "selectAll", tr("Select All"), {QKeySequence::SelectAll}), &QAction::triggered, this,
            &AppCommands::selectAll);
    menu->addSeparator();
    connect(add(menu, "rename", tr("Rename…"), {QKeySequence(Qt::Key_F2)}), &QAction::triggered, &model,
            [&model] { model.beginRename(model.selection()); });
    connect(add(menu, "delete", tr("Delete…"),
                {QKeySequence(Qt::CTRL | Qt::Key_Backspace), QKeySequence(Qt::Key_Delete)}),
            &QAction::triggered, &model, [&model] { model.requestDelete(model.selection()); });
}

// A focused text field comes first, and the early return leaves the selection of phone items as it
// was. Without a field the displayed items are selected, by id; an empty list gives an empty
// selection.
void AppCommands::selectAll()
{
    if (QLineEdit *field = focusedField()) {
        field->selectAll();
        return;
    }
    AppModel &model = m_window.model();
    QSet<quint32> ids;
    for (const auto &item : model.displayedItems())
        ids.insert(item.id);
    model.setSelection(std::move(ids));
}

void AppCommands::buildView(QMenuBar *bar)
{
    AppModel &model = m_window.model();
    ViewModeSetting &viewMode = m_window.viewMode();
    QMenu *menu = bar->addMenu(tr("&View"));
    // A QActionGroup is exclusive by default, so checking one of the two entries unchecks the
    // other.
    auto *group = new QActionGroup(this);
    QAction *list = add(menu, "asList", tr("as List"), {QKeySequence(Qt::CTRL | Qt::Key_1)});
    QAction *icons = add(menu, "asIcons", tr("as Icons"), {QKeySequence(Qt::CTRL | Qt::Key_2)});
    for (QAction *choice : {list, icons}) {
        choice->setCheckable(true);
        group->addAction(choice);
    }
    // triggered fires when the user chooses the entry, not on setChecked. That is why showMode can
    // move the check mark without writing the setting again.
    connect(list, &QAction::triggered, &viewMode,
            [&viewMode] { viewMode.setValue(model::ViewMode::details); });
    connect(icons, &QAction::triggered, &viewMode,
            [&viewMode] { viewMode.setValue(model::ViewMode::icons); });
    // Kept by the connection below after this method returns. The captured reference stays good
    // because the setting is also the sender, and the connection ends with it.
    auto showMode = [list, icons, &viewMode] {
        (viewMode.value() == model::ViewMode::icons ? icons : list)->setChecked(true);
    };
    connect(&viewMode, &ViewModeSetting::changed, this, showMode);
    showMode();

    QAction *hidden =
        add(menu, "showHidden", tr("Show Hidden Files"),
            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Period), QKeySequence(Qt::CTRL | Qt::Key_H)});
    hidden->setCheckable(true);
    hidden->setChecked(model.showHidden());
    // Qt has already flipped the check mark when triggered arrives. The new value is taken from
    // the model all the same, and the handler below brings the mark in line with it.
    connect(hidden, &QAction::triggered, &model, [&model] { model.setShowHidden(!model.showHidden()); });
    connect(&model, &AppModel::showHiddenChanged, hidden, [hidden, &model] {
        // Blocking the signals lets the mark follow the model without a toggled signal going out.
        const QSignalBlocker blocker(hidden);
        hidden->setChecked(model.showHidden());
    });
    menu->addSeparator();
}

void AppCommands::buildDevelop(QMenuBar *bar)
{
    QMenu *menu = bar->addMenu(tr("Develop"));
    // Meta belongs to the desktop on Linux; Ctrl+Alt+Shift stands for Command+Option+Control.
    connect(add(menu, "saveSnapshot", tr("Save Window Snapshot"),
                {QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_S)}),
            &QAction::triggered, this, [] { saveWindowSnapshot(); });
}

void AppCommands::buildGo(QMenuBar *bar)
{
    AppModel &model = m_window.model();
    QMenu *menu = bar->addMenu(tr("&Go"));
    connect(add(menu, "back", tr("Back"), {QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), QKeySequence::Back}),
            &QAction::triggered, &model, &AppModel::goBack);
    connect(add(menu, "forward", tr("Forward"),
                {QKeySequence(Qt::CTRL | Qt::Key_BracketRight), QKeySequence::Forward}),
            &QAction::triggered, &model, &AppModel::goForward);
    connect(add(menu, "enclosingFolder", tr("Enclosing Folder"),
                {QKeySequence(Qt::CTRL | Qt::Key_Up), QKeySequence(Qt::ALT | Qt::Key_Up)}),
            &QAction::triggered, &model, [&model] {
                // No parent location means there is nothing to go up to, and the choice does
                // nothing.
                if (auto parent = model.parentLocation())
                    model.navigate(*parent);
            });
    // The entry isn't disabled while nothing is selected, so the model can be asked to open an
    // empty selection. The same goes for Rename and Delete.
    connect(add(menu, "open", tr("Open"), {QKeySequence(Qt::CTRL | Qt::Key_Down)}), &QAction::triggered,
            &model, [&model] { model.open(model.selection()); });
    menu->addSeparator();
    connect(add(menu, "refresh", tr("Refresh"), {QKeySequence(Qt::CTRL | Qt::Key_R)}), &QAction::triggered,
            &model, &AppModel::reload);
    connect(add(menu, "reconnect", tr("Reconnect Phone"), {}), &QAction::triggered, &model,
            &AppModel::reconnect);
}

} // namespace ui
