#pragma once

#include "TestLoop.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <optional>

namespace testing_support {

// Makes `window` the active window, as a press there makes it (the window system gives the
// keyboard to the window clicked; events handed to Qt directly skip that), and waits until the
// window system has done it. Until then a focus change still on its way, from a dialog that just
// closed, may arrive after the press and close the menu the press opened.
inline void activate(QWidget *window)
{
    if (QGuiApplication::focusWindow() == window->windowHandle())
        return;
    window->activateWindow();
    EXPECT_TRUE(processUntil([window] { return QGuiApplication::focusWindow() == window->windowHandle(); }))
        << "the window never became active";
}

// A click at a widget's position through the window that holds it: a window a modal dialog
// blocks gets nothing, as on a real screen.
inline void click(QWidget *widget, std::optional<QPoint> at = std::nullopt,
                  Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
{
    ASSERT_TRUE(widget->isVisible());
    QWidget *top = widget->window();
    const QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal == top)
        activate(top);
    QTest::mouseClick(top->windowHandle(), button, modifiers,
                      widget->mapTo(top, at.value_or(widget->rect().center())));
    drainEvents();
}

// Waits until `window` has the size its layout gives it. A window laid out anew asks the window
// system for that size, which an X server gives later; until then its labels are laid out in the
// size it had.
inline bool waitUntilSized(QWidget *window)
{
    drainEvents(); // the layout requests already posted run first
    return processUntil([window] {
        const QSize size = window->size();
        return size == size.expandedTo(window->minimumSize()).boundedTo(window->maximumSize());
    });
}

// Chooses the entry `text` of `menu` with the mouse; an entry with a submenu opens it, which is
// returned.
inline QMenu *choose(QMenu *menu, const QString &text)
{
    EXPECT_TRUE(menu);
    if (!menu)
        return nullptr;
    for (QAction *action : menu->actions()) {
        if (action->text() != text)
            continue;
        // The menu deletes itself once an entry is chosen.
        const QPointer<QMenu> sub = action->menu();
        QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {}, menu->actionGeometry(action).center());
        drainEvents();
        if (sub)
            processUntil([sub] { return !sub || sub->isVisible(); });
        return sub;
    }
    ADD_FAILURE() << "no menu entry " << text.toStdString();
    return nullptr;
}

} // namespace testing_support
