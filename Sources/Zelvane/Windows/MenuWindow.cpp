#include "MenuWindow.hpp"

#include "ExtensionSetup.hpp"
#include "Log.hpp"
#include "PanelWindow.hpp"
#include "QtDBusMenu.hpp"
#include "QtMenuView.hpp"
#include "RemoteControl.hpp"
#include "SliderItemView.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace zelvane {

namespace {

constexpr const char* windowName = "org.zelvane.ZelvaneWindow";
constexpr const char* windowPath = "/org/zelvane/ZelvaneWindow";

// The running copy's exported menu, and the choices sent back to it.
class RemoteMenu {
  public:
    explicit RemoteMenu(QDBusConnection bus) : bus_(bus) {}

    // AboutToShow, then the whole layout, as a model whose actions send events back.
    Menu fetch() {
        call("AboutToShow", {0});
        QDBusMessage reply = call("GetLayout", {0, -1, windowMenuPropertyNames()});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
        auto layout = qdbus_cast<DBusMenuLayout>(reply.arguments()[1].value<QDBusArgument>());
        Menu menu = menuOfLayout(layout);
        connect(menu);
        return menu;
    }

    void send(int id, const QString& event, const QVariant& data) {
        QDBusMessage message = QDBusMessage::createMethodCall(RemoteControl::busName, dbusMenuPath,
                                                              "com.canonical.dbusmenu", "Event");
        message << id << event << QVariant::fromValue(QDBusVariant(data)) << uint(0);
        bus_.call(message);
    }

  private:
    QDBusMessage call(const char* method, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(RemoteControl::busName, dbusMenuPath,
                                                              "com.canonical.dbusmenu", method);
        message.setArguments(arguments);
        return bus_.call(message);
    }

    void connect(Menu& menu) {
        for (MenuItem& item : menu) {
            int id = std::stoi(item.identifier);
            if (item.kind == MenuItem::Kind::slider)
                item.onValueChange = [this, id](double value) { send(id, sliderEvent, value); };
            else if (item.enabled && !item.hasSubmenu)
                item.action = [this, id](const MenuItem&) { send(id, "clicked", 0); };
            connect(item.submenu);
        }
    }

    QDBusConnection bus_;
};

// Whether a submenu is a list of choices with one marked (Warmth, Bedtime): a drop-down.
bool isChoice(const MenuItem& item) {
    return item.hasSubmenu && std::any_of(item.submenu.begin(), item.submenu.end(),
                                          [](const MenuItem& entry) { return entry.checkable; });
}

// The whole menu laid out in a small window that behaves as a panel's menu: the information
// lines as text, commands as buttons, toggles as check boxes, lists of choices as drop-downs
// showing the current choice, sliders in place; within the screen, scrolling when taller.
class MenuWindowView : public QWidget {
  public:
    MenuWindowView(RemoteMenu& remote) : remote_(remote), area_(new QScrollArea(this)) {
        makePanelWindow(*this);
        setWindowTitle("Zelvane");
        setAttribute(Qt::WA_QuitOnClose);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(area_);
        area_->setFrameShape(QFrame::NoFrame);
        area_->setWidgetResizable(true);
        area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        rebuild();
    }

    void rebuild() {
        // Built afresh: the old widgets (and their menus) go with the content they are in.
        lines_.clear();
        sliders_.clear();
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        model_ = remote_.fetch();
        for (const MenuItem& item : model_) {
            if (item.kind == MenuItem::Kind::separator) {
                auto* line = new QFrame(content);
                line->setFrameShape(QFrame::HLine);
                column->addWidget(line);
            } else if (item.hasSubmenu && !item.submenu.empty() &&
                       item.submenu.front().kind == MenuItem::Kind::slider) {
                column->addWidget(new QLabel(plainText(item.title), content));
                for (const MenuItem& slider : item.submenu) {
                    sliders_.insert(std::stoi(slider.identifier));
                    column->addWidget(new SliderItemView(QString::fromStdString(slider.title),
                                                         slider.value, slider.onValueChange,
                                                         content));
                }
            } else if (isChoice(item)) {
                auto* row = new QHBoxLayout;
                row->addWidget(new QLabel(plainText(item.title), content));
                row->addWidget(choices(item, content), 1);
                column->addLayout(row);
            } else if (item.hasSubmenu) {
                auto* button = new QPushButton(menuTitle(item.title), content);
                auto* menu = new QMenu(button);
                fillMenu(*menu, item.submenu);
                button->setMenu(menu);
                column->addWidget(button);
            } else if (!item.action) {
                // In the normal text colour: these lines are what the window is read for.
                auto* label = new QLabel(plainText(item.title), content);
                label->setObjectName(MenuWindow::informationLine);
                lines_[std::stoi(item.identifier)] = label;
                column->addWidget(label);
            } else if (item.checkable) {
                auto* box = new QCheckBox(menuTitle(item.title), content);
                box->setChecked(item.checked);
                QObject::connect(box, &QCheckBox::clicked, [item] { item.action(item); });
                column->addWidget(box);
            } else {
                auto* button = new QPushButton(menuTitle(item.title), content);
                button->setEnabled(item.enabled);
                button->setFlat(true);
                button->setStyleSheet(commandStyle);
                QObject::connect(button, &QPushButton::clicked, [item] { item.action(item); });
                column->addWidget(button);
            }
        }
        area_->setWidget(content); // deletes the previous content
        content->adjustSize();
        fitToScreen(*this, content->sizeHint(), area_->verticalScrollBar()->sizeHint().width());
    }

    // Sets an information line's text; true also for a slider, whose label only repeats its
    // value (moved here, or to be seen at the next opening). False when the id is neither.
    bool setLine(int id, const QString& label) {
        if (sliders_.count(id)) return true;
        auto found = lines_.find(id);
        if (found == lines_.end()) return false;
        found->second->setText(
            QString::fromStdString(menuOfLayout({0, {}, {{id, {{"label", label}}, {}}}})[0].title));
        return true;
    }

  protected:
    void changeEvent(QEvent* event) override {
        // A widget with a style sheet keeps the colours it was polished with: the commands
        // are polished again in the new palette (dark or light).
        if (event->type() == QEvent::PaletteChange)
            for (QPushButton* button : findChildren<QPushButton*>())
                if (button->styleSheet() == commandStyle) {
                    button->setStyleSheet(QString());
                    button->setStyleSheet(commandStyle);
                }
        QWidget::changeEvent(event);
    }

  private:
    static constexpr const char* commandStyle = "text-align: left";

    static QString plainText(const std::string& text) { return QString::fromStdString(text); }

    // A drop-down of a submenu's choices, showing the marked one; choosing sends its click.
    QComboBox* choices(const MenuItem& item, QWidget* parent) {
        auto* box = new QComboBox(parent);
        box->setPlaceholderText(plainText(item.title)); // when no choice is marked
        auto entries = std::make_shared<std::vector<MenuItem>>();
        for (const MenuItem& entry : item.submenu) {
            if (entry.kind == MenuItem::Kind::separator) {
                box->insertSeparator(box->count());
            } else {
                box->addItem(plainText(entry.title));
                if (entry.checked) box->setCurrentIndex(box->count() - 1);
            }
            entries->push_back(entry); // at the drop-down's index
        }
        QObject::connect(box, &QComboBox::activated, [entries](int index) {
            if (index < 0 || size_t(index) >= entries->size()) return;
            const MenuItem& chosen = (*entries)[size_t(index)];
            if (chosen.action) chosen.action(chosen);
        });
        return box;
    }

    RemoteMenu& remote_;
    QScrollArea* area_;
    Menu model_;
    std::map<int, QLabel*> lines_;
    std::set<int> sliders_;
};

// Raises the window of the process that holds the window's name.
class WindowObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zelvane.ZelvaneWindow")
  public:
    explicit WindowObject(QWidget& window) : window_(window) {}
  public Q_SLOTS:
    void Raise() {
        showPanelWindow(window_);
        window_.raise();
        window_.activateWindow();
    }

  private:
    QWidget& window_;
};

// Follows the exported menu: a new layout is built again; new properties too, unless they are
// only the labels of the information lines (set in place) or of sliders (moved here).
class MenuListener : public QObject {
    Q_OBJECT
  public:
    explicit MenuListener(MenuWindowView& window) : window_(window) {}
  public Q_SLOTS:
    void changed(const QDBusMessage& message) {
        if (message.member() != "ItemsPropertiesUpdated" || message.arguments().isEmpty())
            return window_.rebuild();
        auto updated = qdbus_cast<QList<DBusMenuItemProperties>>(
            message.arguments()[0].value<QDBusArgument>());
        bool rebuild = false;
        for (const DBusMenuItemProperties& item : updated) {
            QStringList keys = item.properties.keys();
            if (keys == QStringList{"label"} &&
                window_.setLine(item.id, item.properties["label"].toString()))
                continue;
            rebuild = true;
        }
        if (rebuild) window_.rebuild();
    }

  private:
    MenuWindowView& window_;
};

// Qt aborts when no platform plugin starts (a Wayland session without Qt's Wayland plugin
// and no X display, say). So the plugins it tries end with offscreen, and what the failing
// ones say is held back until it is known whether one of them started.
class PlatformStart {
  public:
    explicit PlatformStart(bool session) {
        if (!session) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            return;
        }
        const char* chosen = std::getenv("QT_QPA_PLATFORM");
        const char* sessionType = std::getenv("XDG_SESSION_TYPE");
        // Qt's own choice on Debian when nothing is set: xcb in an X11 session, else Wayland
        // first.
        std::string plugins = chosen && *chosen                                  ? chosen
                              : sessionType && std::string(sessionType) == "x11" ? "xcb"
                                                                                 : "wayland;xcb";
        firstIsOffscreen_ = plugins.rfind("offscreen", 0) == 0;
        if (plugins.find("offscreen") == std::string::npos) plugins += ";offscreen";
        ::setenv("QT_QPA_PLATFORM", plugins.c_str(), 1);
        held().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                held().push_back(qFormatLogMessage(type, context, message).toStdString());
            });
        holding_ = true;
    }
    // Once the application object exists: true when only the last resort started.
    bool fellBack() {
        if (holding_) {
            qInstallMessageHandler(previous_);
            holding_ = false;
            fellBack_ = !firstIsOffscreen_ && QGuiApplication::platformName() == "offscreen";
            if (!fellBack_)
                for (const std::string& line : held())
                    std::cerr << line << "\n";
            held().clear();
        }
        return fellBack_;
    }

  private:
    static std::vector<std::string>& held() {
        static std::vector<std::string> lines;
        return lines;
    }
    QtMessageHandler previous_ = nullptr;
    bool holding_ = false, firstIsOffscreen_ = false, fellBack_ = false;
};

// A Wayland session, or an X display: else the offscreen platform (a window nobody sees, but
// no abort).
bool hasDisplay() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

const MenuItem* findById(const Menu& menu, const std::string& id) {
    return findItem(menu, id);
}

} // namespace

struct MenuWindow::Parts {
    explicit Parts(QDBusConnection bus)
        : colorScheme(bus), remote(bus), view(remote), listener(view) {
        for (const char* signal : {"LayoutUpdated", "ItemsPropertiesUpdated"})
            // From any sender on that path: whoever shows the window follows the name.
            bus.connect(QString(), dbusMenuPath, "com.canonical.dbusmenu", signal, &listener,
                        SLOT(changed(QDBusMessage)));
    }
    ColorScheme colorScheme; // before the view: it may turn the palette as the view is built
    RemoteMenu remote;
    MenuWindowView view;
    MenuListener listener;
};

MenuWindow::MenuWindow(QDBusConnection bus) : parts_(std::make_unique<Parts>(bus)) {}

MenuWindow::~MenuWindow() = default;

QWidget& MenuWindow::widget() {
    return parts_->view;
}

int runMenuWindow(int argc, char** argv) {
    PlatformStart start(hasDisplay());
    QApplication application(argc, argv);
    if (start.fellBack()) {
        Log::say("no Qt platform plugin can start here; no window can open");
        return 0;
    }
    QApplication::setApplicationName("Zelvane");
    // The desktop entry's name: the compositor's icon and grouping for these windows.
    QGuiApplication::setDesktopFileName("org.zelvane.Zelvane");
    QApplication::setWindowIcon(applicationIcon());
    registerDBusMenuTypes();
    QStringList arguments = application.arguments();
    qsizetype at = arguments.indexOf("--menu-window");
    QStringList rest = at < 0 ? QStringList() : arguments.mid(at + 1);
    bool setup = rest.size() >= 2 && rest[0] == "--extension-setup";
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return 0;
    // The menu's windows close when the running copy quits (the extension's setup stays).
    // Watched before asking whether it still runs, so that a quit in between cannot leave a
    // window behind.
    QDBusServiceWatcher owner(RemoteControl::busName, bus,
                              QDBusServiceWatcher::WatchForUnregistration);
    if (!setup)
        QObject::connect(&owner, &QDBusServiceWatcher::serviceUnregistered, &application,
                         [] { QApplication::quit(); });
    // The running copy asked for this window; if it has gone meanwhile, there is nothing to show.
    if (!bus.interface()->isServiceRegistered(RemoteControl::busName)) return 0;
    if (setup) {
        ExtensionSetup::showSetup(rest[1].toStdString());
        return 0;
    }
    RemoteMenu remote(bus);

    if (rest.size() >= 3 && rest[0] == "--popup") {
        ColorScheme colorScheme(bus);
        Menu model = remote.fetch();
        QMenu menu;
        fillMenu(menu, model);
        QObject::connect(
            &menu, &QMenu::aboutToHide, &application, [] { QApplication::quit(); },
            Qt::QueuedConnection);
        menu.popup(QPoint(rest[1].toInt(), rest[2].toInt()));
        return application.exec();
    }
    if (rest.size() >= 2 && rest[0] == "--slider") {
        Menu model = remote.fetch();
        const MenuItem* slider = findById(model, rest[1].toStdString());
        if (!slider || slider->kind != MenuItem::Kind::slider) return 0;
        QApplication::setQuitOnLastWindowClosed(true);
        ColorScheme colorScheme(bus);
        openSliderWindow(QString::fromStdString(slider->title), slider->value,
                         slider->onValueChange);
        return application.exec();
    }

    // One window: a second request raises the first.
    if (!bus.registerService(windowName)) {
        QDBusMessage raise =
            QDBusMessage::createMethodCall(windowName, windowPath, windowName, "Raise");
        bus.call(raise);
        return 0;
    }
    MenuWindow menuWindow(bus);
    QWidget& window = menuWindow.widget();
    WindowObject object(window);
    bus.registerObject(windowPath, &object, QDBusConnection::ExportAllSlots);
    // Next to the icon that was clicked, else (a second start) next to the pointer.
    placeNear(window, rest.size() >= 3 && rest[0] == "--at"
                          ? QPoint(rest[1].toInt(), rest[2].toInt())
                          : QCursor::pos());
    showPanelWindow(window);
    int status = application.exec();
    bus.unregisterService(windowName);
    return status;
}

} // namespace zelvane

#include "MenuWindow.moc"
