#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QIcon>
#include <QObject>
#include <QPalette>

class QWidget;

namespace zelvane {

// Makes a top-level window behave as a panel's menu does: no taskbar entry, no decoration,
// closed by Escape and by losing focus, with the application's icon. On X11 it is a popup
// (placed where it is put, holding the pointer and the keyboard until a click elsewhere);
// elsewhere a frameless tool window that the compositor places and that closes when another
// window takes the focus. Before the window is shown.
void makePanelWindow(QWidget& window);

// Shows a panel window (and raises it).
void showPanelWindow(QWidget& window);

// The program's icon from the icon theme, else the one among the resources.
QIcon applicationIcon();

// Gives the window the size of its contents within the available part of its screen, so that
// a window taller than the screen scrolls instead of being cut off.
void fitToScreen(QWidget& window, QSize contents, int scrollBarWidth);

// The desktop's light or dark preference (the portal's org.freedesktop.appearance
// color-scheme: 1 dark, 2 light, 0 none), followed while it lives: the application's palette
// turns dark or light with it, and goes back to the platform's own with no preference.
class ColorScheme : public QObject {
    Q_OBJECT
  public:
    explicit ColorScheme(QDBusConnection bus);

    static QPalette dark();
    static QPalette light();

  public Q_SLOTS:
    void changed(const QDBusMessage& message); // SettingChanged (namespace, key, value)

  private:
    void apply(uint scheme);

    QDBusConnection bus_;
    QPalette platform_; // the palette the application started with
};

} // namespace zelvane
