#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>

class QAction;
class QMenu;
class QMenuBar;

namespace ui {

class MainWindow;

// The menu bar: File, Edit, View, Develop (with a snapshot folder set) and Go, with their keys.
// Every action reads the model at the moment it is chosen.
class AppCommands : public QObject
{
    Q_OBJECT

public:
    explicit AppCommands(MainWindow &window);

    QAction *action(const QString &name) const;

private:
    QAction *add(QMenu *menu, const QString &name, const QString &title, QList<QKeySequence> keys);
    void buildFile(QMenuBar *bar);
    void buildEdit(QMenuBar *bar);
    void buildView(QMenuBar *bar);
    void buildDevelop(QMenuBar *bar);
    void buildGo(QMenuBar *bar);
    void selectAll();
    void updateInstall();

    MainWindow &m_window;
};

} // namespace ui
