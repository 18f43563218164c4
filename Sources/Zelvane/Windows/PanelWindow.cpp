#include "PanelWindow.hpp"

#include "Installation.hpp"
#include "Xcb.hpp"

#include <QApplication>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace zelvane {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";

// Escape closes the window; so does the focus going to another window once it had it.
class PanelBehaviour : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
                window->close();
                return true;
            }
            break;
        case QEvent::WindowActivate:
            hadFocus_ = true;
            break;
        case QEvent::WindowDeactivate:
            // A popup closes by itself at a click elsewhere (it holds the pointer), and is
            // told of focus changes that are not the user's (Plasma's tooltip); a tool window
            // keeps the focus while a popup of its own (a drop-down's list) is open.
            if (hadFocus_ && window->windowType() != Qt::Popup &&
                !QApplication::activePopupWidget())
                window->close();
            break;
        default:
            break;
        }
        return false;
    }

  private:
    bool hadFocus_ = false;
};

// The value of a portal setting, wrapped in one or two variants.
uint schemeOf(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.toUInt();
}

} // namespace

void makePanelWindow(QWidget& window) {
    // X11 lets a popup place itself and hold the input, and its taskbars list no popup.
    // Wayland gives a popup only to a window of the same program, so there the compositor
    // places a tool window without decoration.
    bool popup = QGuiApplication::platformName() == "xcb";
    window.setWindowFlags(popup ? Qt::Popup : Qt::Tool | Qt::FramelessWindowHint);
    window.setWindowIcon(applicationIcon());
    window.installEventFilter(new PanelBehaviour(&window));
}

void showPanelWindow(QWidget& window) {
    window.show();
    // Qt names the popup transient for its hidden client-leader window, which window managers
    // reject (mutter: "Invalid WM_TRANSIENT_FOR"); a panel's menu is transient for nothing.
    if (QGuiApplication::platformName() != "xcb") return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const xcb::Core* xcb = xcb::core();
    if (!x11 || !x11->connection() || !xcb || !window.windowHandle()) return;
    xcb->xcb_delete_property(x11->connection(), xcb_window_t(window.winId()),
                             XCB_ATOM_WM_TRANSIENT_FOR);
    xcb->xcb_flush(x11->connection());
}

QIcon applicationIcon() {
    QIcon shipped(QString::fromStdString((resourcesDirectory() / "icons/org.zelvane.Zelvane.svg").string()));
    return QIcon::fromTheme("org.zelvane.Zelvane", QIcon::fromTheme("zelvane", shipped));
}

void fitToScreen(QWidget& window, QSize contents, int scrollBarWidth) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    QSize room = screen ? screen->availableGeometry().size() : contents;
    int height = std::min(contents.height(), room.height());
    int width = contents.width() + (height < contents.height() ? scrollBarWidth : 0);
    // Fixed: a tiling compositor floats a window whose least and greatest sizes are equal.
    window.setFixedSize(std::min(width, room.width()), height);
}

ColorScheme::ColorScheme(QDBusConnection bus) : bus_(bus), platform_(QApplication::palette()) {
    if (!bus_.isConnected()) return;
    bus_.connect(portalName, portalPath, settingsInterface, "SettingChanged", this,
                 SLOT(changed(QDBusMessage)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalName, portalPath, settingsInterface, "Read");
    read << QString("org.freedesktop.appearance") << QString("color-scheme");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                QDBusPendingReply<QDBusVariant> reply = *finished;
                if (!reply.isError()) apply(schemeOf(QVariant::fromValue(reply.value())));
            });
}

void ColorScheme::changed(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() == 3 && arguments[0].toString() == "org.freedesktop.appearance" &&
        arguments[1].toString() == "color-scheme")
        apply(schemeOf(arguments[2]));
}

void ColorScheme::apply(uint scheme) {
    QApplication::setPalette(scheme == 1 ? dark() : scheme == 2 ? light() : platform_);
}

QPalette ColorScheme::dark() {
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2b), base(0x1f, 0x1f, 0x1f), text(0xee, 0xee, 0xee);
    const QColor button(0x38, 0x38, 0x38), dimmed(0x9a, 0x9a, 0x9a);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, dimmed);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, button.lighter(150));
    palette.setColor(QPalette::Midlight, button.lighter(125));
    palette.setColor(QPalette::Mid, button.darker(130));
    palette.setColor(QPalette::Dark, button.darker(160));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x8a, 0xb4, 0xf8));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, dimmed);
    return palette;
}

QPalette ColorScheme::light() {
    return QApplication::style()->standardPalette();
}

} // namespace zelvane
