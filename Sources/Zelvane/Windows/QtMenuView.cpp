/*
 * Draws a menu model as Qt menus and small slider windows. fillMenu makes one action for each
 * model item, recursing into submenus, and retitle relies on that matching order to change titles
 * without a rebuild. Choosing a slider's action calls openSliderWindow, which fixes the window's
 * size before placeNear reads it to find a position by the pointer.
 */
#include "QtMenuView.hpp"

#include "PanelWindow.hpp"
#include "SliderItemView.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLayout>
#include <QScreen>
#include <QWidgetAction>
#include <algorithm>

namespace zelvane {

QString menuTitle(const std::string& text) {
    return QString::fromStdString(text).replace("&", "&&");
}

void placeNear(QWidget& window, QPoint point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (window.layout()) window.layout()->activate(); // its size, before it is shown
    QSize size = window.size();
    QRect area = screen ? screen->availableGeometry() : QRect(point, size);
    // One axis at a time. With the area from 0 to 1920, a length of 300 at 1900 would end at 2200,
    // so it flips to start at 1600. The std::max keeps the upper bound from falling below the
    // lower, which std::clamp requires; a window longer than the area then starts at its first
    // edge.
    auto along = [](int at, int length, int first, int end) {
        int start = at + length <= end ? at : at - length;
        return std::clamp(start, first, std::max(first, end - length));
    };
    // The ends are left plus width and top plus height, because QRect::right() and bottom() are
    // one less.
    window.move(along(point.x(), size.width(), area.left(), area.left() + area.width()),
                along(point.y(), size.height(), area.top(), area.top() + area.height()));
}

QWidget* openSliderWindow(const QString& name, double value, std::function<void(double)> onChange) {
    auto* window = new QWidget;
    makePanelWindow(*window);
    // The window has no parent to delete it, so closing frees it, and the returned pointer must
    // not be used after that.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(name);
    auto* slider = new SliderItemView(name, value, std::move(onChange), window);
    fitToScreen(*window, slider->size(), 0);
    placeNear(*window, QCursor::pos());
    showPanelWindow(*window);
    slider->slider()->setFocus(); // the arrows and Page keys move it at once
    return window;
}

void fillMenu(QMenu& menu, const Menu& model) {
    // `clear` deletes the actions the menu owns, not the submenus parented to it.
    for (QMenu* submenu : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        delete submenu;
    menu.clear();
    for (const MenuItem& item : model) {
        switch (item.kind) {
        case MenuItem::Kind::separator:
            menu.addSeparator();
            break;
        case MenuItem::Kind::slider: {
            QString name = QString::fromStdString(item.title);
            auto* action = new QWidgetAction(&menu);
            action->setText(menuTitle(item.title));
            // The action takes ownership of the widget, and the menu owns the action, so clearing
            // the menu frees both.
            action->setDefaultWidget(new SliderItemView(name, item.value, item.onValueChange));
            QObject::connect(action, &QAction::triggered,
                             [name, value = item.value, onChange = item.onValueChange] {
                                 openSliderWindow(name, value, onChange);
                             });
            menu.addAction(action);
            break;
        }
        case MenuItem::Kind::item: {
            if (item.hasSubmenu) {
                auto* submenu = new QMenu(&menu);
                submenu->setTitle(menuTitle(item.title));
                // The submenu is a direct child of this menu, which is how the next fill finds and
                // deletes it.
                fillMenu(*submenu, item.submenu);
                QAction* action = menu.addMenu(submenu);
                action->setEnabled(item.enabled);
                break;
            }
            QAction* action = menu.addAction(menuTitle(item.title));
            action->setEnabled(item.enabled);
            action->setCheckable(item.checkable);
            action->setChecked(item.checked);
            if (item.shortcut == "q")
                action->setShortcut(QKeySequence::Quit);
            else if (!item.shortcut.empty())
                action->setShortcut(QKeySequence(QString::fromStdString("Ctrl+" + item.shortcut)));
            if (item.action)
                // A copy: the model may be rebuilt before the action runs.
                QObject::connect(action, &QAction::triggered, [item] { item.action(item); });
            break;
        }
        }
    }
}

void retitle(QMenu& menu, const Menu& model, int count) {
    auto actions = menu.actions();
    // The smallest of the three lengths ends the loop: with a count of 4, 6 actions and 2 model
    // items, two titles change.
    for (int i = 0; i < count && i < actions.size() && i < int(model.size()); ++i)
        actions[i]->setText(menuTitle(model[size_t(i)].title));
}

} // namespace zelvane
