// The whole program with a stand-in panel on a private session bus: the tray registered at
// start or when the panel appears later, its menu read and clicked, and the window opened by
// a second start where no panel exists, its widgets showing the menu and reaching the engine.
#include "AdoptedProcesses.hpp"
#include "Contrast.hpp"
#include "MenuWindow.hpp"
#include "PrivateBus.hpp"
#include "PrivateNetwork.hpp"
#include "SliderItemView.hpp"
#include "TempDir.hpp"
#include "WholeProgram.hpp"
#include "XorgServer.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnectionInterface>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/wait.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

class TrayApplicationTest : public ::testing::Test {
  protected:
    AdoptedProcesses adopted; // the window processes the program starts
    TempDir temp;
    std::unique_ptr<PrivateSessionBus> bus;
    std::string display;                // the X display the program runs on; none when empty
    std::string platform = "offscreen"; // the Qt platform of the windows it opens

    void SetUp() override { ZELVANE_REQUIRE_PRIVATE_NETWORK(); }
    void TearDown() override { bus.reset(); }

    bool startBus(bool withWatcher) {
        bus = std::make_unique<PrivateSessionBus>(
            ZELVANE_DBUS_DIR "/bus.conf", ZELVANE_DBUS_DIR "/fake_tray.py",
            withWatcher ? "--watcher" : "", "org.zelvane.TrayTest");
        if (bus->ready()) return true;
        if (std::getenv("CI"))
            ADD_FAILURE() << "the private bus with its stand-in panel did not start";
        return false;
    }
    // Noon in Madrid, the clock running on from there: the menu's lines hold for minutes.
    std::string environment() const {
        return std::string("env -u WAYLAND_DISPLAY ") +
               (display.empty() ? "-u DISPLAY" : "DISPLAY=" + display) +
               " QT_QPA_PLATFORM=" + platform +
               " TZ=Europe/Madrid DBUS_SESSION_BUS_ADDRESS=" + quoted(bus->address()) + " " +
               ownDirectories(temp) + fakeClock("@2026-10-17 12:00:00");
    }
    std::unique_ptr<ChildProcess> launch() {
        return std::make_unique<ChildProcess>(environment() + quoted(program),
                                              (temp / "output.txt").string());
    }
    // The item the program registered, once it has.
    QString item() {
        QString found;
        pumpUntil(
            [&] {
                QStringList items = bus->value<QStringList>("Items");
                if (!items.isEmpty()) found = items.first();
                return !found.isEmpty();
            },
            20000);
        return found;
    }
    std::string settings() { return readText(temp / "data/Zelvane/settings.json"); }
    std::string dumpMenu() {
        return runProgram(environment() + quoted(program) + " --dump-menu 2>/dev/null").output;
    }
    // The window processes running now (not the ones that have ended and wait to be reaped),
    // with their arguments after "--menu-window".
    static std::vector<std::string> windows() {
        std::vector<std::string> found;
        for (pid_t pid : AdoptedProcesses::children()) {
            std::string line = readText("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            size_t at = line.find("--menu-window");
            if (at != std::string::npos) found.push_back(line.substr(at + 14));
        }
        return found;
    }
};

// The dump as a panel shows the menu: each slider as an item labelled with its value.
std::string shownByPanels(const std::string& dump) {
    return std::regex_replace(dump, std::regex(R"(\[slider\] (.*) (\d+)%)"), "$1 \u2014 $2 %");
}

} // namespace

TEST_F(TrayApplicationTest, APanelThatAppearsLaterShowsTheMenuAndItsClicksReachTheEngine) {
    if (!startBus(false)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    ASSERT_TRUE(pumpUntil(
        [&] { return readText(temp / "output.txt").find("no panel") != std::string::npos; }, 20000))
        << readText(temp / "output.txt");
    EXPECT_TRUE(app->running());
    bus->control("StartWatcher"); // the panel starts after the program, as at login
    QString service = item();
    ASSERT_TRUE(service.startsWith("org.kde.StatusNotifierItem-")) << service.toStdString();
    // The panel draws the tray, over sd-bus: the resident program holds no Qt at all (nor
    // Qt Core's ICU).
    std::string maps = readText("/proc/" + std::to_string(app->pid()) + "/maps");
    EXPECT_NE(maps.find("libsystemd"), std::string::npos);
    EXPECT_EQ(maps.find("libQt6"), std::string::npos);
    EXPECT_EQ(maps.find("libicu"), std::string::npos);

    EXPECT_EQ(bus->value<QString>("Layout", {service}).toStdString(), shownByPanels(dumpMenu()));

    ASSERT_TRUE(bus->value<bool>("Click", {service, QString("Strong (night 1500K)")}));
    ASSERT_TRUE(bus->value<bool>("Click", {service, QString("Dark mode after sunset")}));
    ASSERT_TRUE(bus->value<bool>("Click", {service, QString("Turn off for an hour")}));
    std::string saved = settings();
    EXPECT_NE(saved.find("\"warmth\": \"strong\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"darkModeAtNight\": false"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"pausedUntil\""), std::string::npos) << saved;
    EXPECT_NE(bus->value<QString>("Layout", {service}).toStdString().find("Turn back on\n"),
              std::string::npos);

    ASSERT_TRUE(bus->value<bool>("Click", {service, QString("Quit Zelvane")}));
    EXPECT_EQ(app->wait(20000), 0);
    EXPECT_TRUE(pumpUntil([&] { return bus->value<QStringList>("Items").isEmpty(); }, 20000));
}

TEST_F(TrayApplicationTest, WithoutAPanelASecondStartOpensTheWindow) {
    if (!startBus(false)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    ASSERT_TRUE(pumpUntil([&] { return bus->hasOwner("org.zelvane.Zelvane"); }, 20000))
        << readText(temp / "output.txt");
    EXPECT_FALSE(bus->hasOwner("org.zelvane.ZelvaneWindow"));
    ChildProcess second(environment() + quoted(program));
    EXPECT_EQ(second.wait(20000), 0);
    auto windowProcess = [&] {
        if (!pumpUntil([&] { return bus->hasOwner("org.zelvane.ZelvaneWindow"); }, 20000))
            return pid_t(0);
        return pid_t(bus->bus().interface()->servicePid("org.zelvane.ZelvaneWindow").value());
    };
    pid_t window = windowProcess();
    ASSERT_GT(window, 0);
    // Once more: the window that is open gives way to the new one, never a second beside it.
    ChildProcess third(environment() + quoted(program));
    EXPECT_EQ(third.wait(20000), 0);
    EXPECT_TRUE(AdoptedProcesses::waitForEnd(window, 20000));
    window = windowProcess();
    ASSERT_GT(window, 0);
    EXPECT_EQ(windows().size(), 1u);
    // A session's end reaches the window (the program blocks those signals for itself).
    ::kill(window, SIGTERM);
    EXPECT_TRUE(AdoptedProcesses::waitForEnd(window, 20000));
    EXPECT_TRUE(pumpUntil([&] { return !bus->hasOwner("org.zelvane.ZelvaneWindow"); }, 20000));
    EXPECT_TRUE(app->running());
    ChildProcess fourth(environment() + quoted(program));
    EXPECT_EQ(fourth.wait(20000), 0);
    window = windowProcess();
    ASSERT_GT(window, 0);
    // The window goes with the program: its process ends, not only its name, and cleanly.
    EXPECT_EQ(app->endWith(SIGTERM), 0);
    int status = -1;
    EXPECT_TRUE(pumpUntil([&] { return ::waitpid(window, &status, WNOHANG) == window; }, 20000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string output = readText(temp / "output.txt");
    std::string line = "Zelvane: no panel shows tray icons here";
    EXPECT_NE(output.find(line), std::string::npos) << output;
    EXPECT_EQ(output.find(line), output.rfind(line)) << output; // said once
}

TEST_F(TrayApplicationTest, HelpAndVersionNeverReachTheRunningCopy) {
    if (!startBus(false)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    ASSERT_TRUE(pumpUntil([&] { return bus->hasOwner("org.zelvane.Zelvane"); }, 20000))
        << readText(temp / "output.txt");
    // What reaches the running copy, as the bus carries it, with a marker sent last.
    std::string calls = (temp / "calls.txt").string();
    ChildProcess monitor("dbus-monitor --address " + quoted(bus->address()) +
                             " \"interface='org.zelvane.Zelvane',member='Activate'\""
                             " \"interface='org.zelvane.Test',member='Marker'\"",
                         calls);
    ASSERT_TRUE(pumpUntil([&] { return readText(calls).find("NameAcquired") != std::string::npos; },
                          20000));
    for (const char* word : {"--help", "-h", "--version", "-V", "--verbose --help"}) {
        auto result = runProgram(environment() + quoted(program) + " " + word);
        EXPECT_EQ(result.status, 0) << word;
        EXPECT_TRUE(result.output.starts_with("Usage: zelvane") ||
                    result.output.starts_with("zelvane "))
            << word << ": " << result.output;
    }
    EXPECT_EQ(runProgram(environment() + quoted(program) + " --bogus 2>/dev/null").status, 2);
    // A plain start does reach it, after all of those.
    ChildProcess plain(environment() + quoted(program));
    EXPECT_EQ(plain.wait(20000), 0);
    runProgram("dbus-send --bus=" + quoted(bus->address()) +
               " --type=signal / org.zelvane.Test.Marker");
    ASSERT_TRUE(pumpUntil(
        [&] { return readText(calls).find("member=Marker") != std::string::npos; }, 20000));
    std::string seen = readText(calls);
    size_t first = seen.find("member=Activate");
    ASSERT_NE(first, std::string::npos) << seen;
    EXPECT_EQ(first, seen.rfind("member=Activate")) << seen; // the plain start's alone
    EXPECT_TRUE(app->running());
}

namespace {

std::string plain(const QString& title) {
    return QString(title).replace("&&", "&").toStdString();
}

std::string grey(bool enabled) {
    return enabled ? "" : "  (grey)";
}

void showMenu(const QMenu& menu, const std::string& indent, std::string& out) {
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            out += indent + "-----\n";
            continue;
        }
        out += indent + (action->isChecked() ? "[x] " : "") + plain(action->text()) +
               grey(action->isEnabled()) + "\n";
        if (action->menu()) showMenu(*action->menu(), indent + "    ", out);
    }
}

// The window's widgets, top to bottom, in the form of the menu dump: the titles, "[x] " where
// a box is checked, "  (grey)" where a widget is disabled, a button's menu indented, and each
// slider (under the line that names their submenu) with the percentage it stands at.
void showLayout(const QLayout& layout, std::string& out) {
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* entry = layout.itemAt(i);
        if (entry->layout()) showLayout(*entry->layout(), out);
        QWidget* widget = entry->widget();
        if (!widget) continue;
        if (auto* slider = dynamic_cast<SliderItemView*>(widget))
            out += "    [slider] " + slider->title().toStdString() + " " +
                   std::to_string(std::lround(slider->slider()->value() / 10.0)) + "%\n";
        else if (auto* box = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < box->count(); ++i)
                out += box->itemText(i).isEmpty()
                           ? std::string("    -----\n")
                           : "    " + std::string(i == box->currentIndex() ? "[x] " : "") +
                                 box->itemText(i).toStdString() + "\n";
        else if (auto* area = qobject_cast<QScrollArea*>(widget)) {
            if (area->widget() && area->widget()->layout())
                showLayout(*area->widget()->layout(), out);
        } else if (auto* box = qobject_cast<QCheckBox*>(widget))
            out += (box->isChecked() ? "[x] " : "") + plain(box->text()) + grey(box->isEnabled()) +
                   "\n";
        else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            out += plain(button->text()) + grey(button->isEnabled()) + "\n";
            if (button->menu()) showMenu(*button->menu(), "    ", out);
        } else if (auto* label = qobject_cast<QLabel*>(widget))
            // The menu's information lines, greyed there, are what the window is read for.
            out += label->text().toStdString() +
                   grey(label->objectName() != MenuWindow::informationLine) + "\n";
        else if (auto* frame = qobject_cast<QFrame*>(widget);
                 frame && frame->frameShape() == QFrame::HLine)
            out += "-----\n";
        else if (widget->layout())
            showLayout(*widget->layout(), out);
    }
}

std::string shown(const QWidget& window) {
    std::string out;
    if (window.layout()) showLayout(*window.layout(), out);
    return out;
}

// The window's slider views (no meta-object of their own, so not found by Qt's casts).
std::vector<SliderItemView*> sliders(QWidget& window) {
    std::vector<SliderItemView*> found;
    for (QWidget* widget : window.findChildren<QWidget*>())
        if (auto* slider = dynamic_cast<SliderItemView*>(widget)) found.push_back(slider);
    return found;
}

template <class Widget> Widget* titled(QWidget& window, const std::string& title) {
    for (Widget* widget : window.findChildren<Widget*>())
        if (plain(widget->text()) == title) return widget;
    return nullptr;
}

// Chooses an entry of the drop-down that holds it, as the user does; false when none holds it.
bool choose(QWidget& window, const std::string& title) {
    for (QComboBox* box : window.findChildren<QComboBox*>()) {
        int index = box->findText(QString::fromStdString(title));
        if (index < 0) continue;
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
        return true;
    }
    return false;
}

void press(QWidget* widget, int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// The contrast of a widget's text with its background, as drawn.
double drawnContrast(QWidget& widget) {
    QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::vector<Colour> pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QRgb rgb = image.pixel(x, y);
            pixels.push_back({double(qRed(rgb)), double(qGreen(rgb)), double(qBlue(rgb))});
        }
    return textContrast(pixels);
}

// The program on the private Xorg, whose display gives the Brightness submenu a slider.
class MenuWindowTest : public TrayApplicationTest {
  protected:
    XorgServer server;
    void SetUp() override {
        TrayApplicationTest::SetUp();
        ZELVANE_REQUIRE_XORG(server);
        display = server.display();
    }
    // "Absolute upper-left X", "Width"... of an X window as xwininfo gives them ("-root",
    // "-name Zelvane"); empty while there is no such window or it is not shown.
    std::map<std::string, int> geometry(const std::string& window) {
        std::map<std::string, int> values;
        std::istringstream lines(
            runProgram("DISPLAY=" + display + " xwininfo " + window + " 2>/dev/null").output);
        bool viewable = false;
        for (std::string line; std::getline(lines, line);) {
            viewable = viewable || line.find("IsViewable") != std::string::npos;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            key.erase(0, key.find_first_not_of(' '));
            try {
                values[key] = std::stoi(line.substr(colon + 1));
            } catch (const std::exception&) {
            }
        }
        if (!viewable) values.clear();
        return values;
    }
    // The window of the program's window process, as xwininfo names it ("-id 0x…"): the one
    // of class zelvane (its hidden client leader has the same name and no class).
    std::string zelvaneWindow() {
        std::istringstream lines(
            runProgram("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null").output);
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"Zelvane\": (\"zelvane\"") != std::string::npos) {
                size_t at = line.find("0x");
                return "-id " + line.substr(at, line.find(' ', at) - at);
            }
        return "-name none";
    }
    // The menu the program exports now, as the panel stand-in reads it.
    std::string exported() {
        return bus->value<QString>("Layout", {QString("org.zelvane.Zelvane")}).toStdString();
    }
};

} // namespace

// The window the program opens where no panel exists, in this process on the offscreen
// platform so that its widgets can be read: it shows the menu as the dump has it, and each
// kind of widget sends its command to the running program, whose new menu the window follows.
TEST_F(MenuWindowTest, TheWindowShowsTheMenuAndItsWidgetsReachTheProgram) {
    if (!startBus(false)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    ASSERT_TRUE(pumpUntil([&] { return bus->hasOwner("org.zelvane.Zelvane"); }, 20000))
        << readText(temp / "output.txt");
    MenuWindow window(bus->bus());
    QWidget& widget = window.widget();
    widget.show();
    std::string dumped = dumpMenu();
    ASSERT_NE(dumped.find("\n    [slider] "), std::string::npos) << dumped;
    EXPECT_EQ(shown(widget), dumped);

    struct Case {
        const char* widget;
        std::function<bool()> operate; // false when the widget is not there
        const char* saved;             // in the settings file afterwards
        const char* line;              // in the menu afterwards
    };
    const Case cases[] = {
        {"a command",
         [&] {
             auto* button = titled<QPushButton>(widget, "Turn off for an hour");
             return button && (button->click(), true);
         },
         "\"pausedUntil\"", "\nTurn back on\n"},
        {"a toggle",
         [&] {
             auto* box = titled<QCheckBox>(widget, "Dark mode after sunset");
             return box && (box->click(), true);
         },
         "\"darkModeAtNight\": false", "\nDark mode after sunset\n"},
        {"a drop-down's choice", [&] { return choose(widget, "Strong (night 1500K)"); },
         "\"warmth\": \"strong\"", "\n    [x] Strong (night 1500K)\n"},
        {"a slider",
         [&] {
             auto found = sliders(widget);
             return !found.empty() && (found[0]->slider()->setValue(500), true);
         },
         ": 0.5", " 50%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widget);
        ASSERT_TRUE(c.operate()) << shown(widget);
        EXPECT_TRUE(pumpUntil([&] { return settings().find(c.saved) != std::string::npos; }))
            << settings();
        std::string menu = dumpMenu();
        EXPECT_NE(menu.find(c.line), std::string::npos) << menu;
        EXPECT_EQ(exported(), shownByPanels(menu));
        // The window follows the program's new menu.
        EXPECT_TRUE(pumpUntil([&] { return shown(widget) == menu; }))
            << shown(widget) << "\nand the program's menu:\n"
            << menu;
    }
    ASSERT_EQ(sliders(widget).size(), 1u);
    EXPECT_EQ(sliders(widget)[0]->percentText(), "50%");
}

// On X11, where a window may place itself, a left click on the icon opens the window next to
// the click and on the screen, wherever the panel is.
TEST_F(MenuWindowTest, ALeftClickOpensTheWindowNextToTheClickAndOnTheScreen) {
    platform = "xcb";
    if (!startBus(false)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    ASSERT_TRUE(pumpUntil([&] { return bus->hasOwner("org.zelvane.Zelvane"); }, 20000))
        << readText(temp / "output.txt");
    auto screen = geometry("-root");
    int width = screen["Width"], height = screen["Height"];
    ASSERT_GT(width, 0);
    struct Case {
        const char* panel;
        int x, y; // from the screen's right or bottom edge where negative
    };
    const Case cases[] = {{"at the top", 40, 2},
                          {"at the bottom", 40, -2},
                          {"at the right", -2, 300},
                          {"in the bottom right corner", -30, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panel);
        int x = c.x < 0 ? width + c.x : c.x, y = c.y < 0 ? height + c.y : c.y;
        bus->control("Activate", {QString("org.zelvane.Zelvane"), x, y});
        std::map<std::string, int> shown;
        ASSERT_TRUE(pumpUntil([&] { return !(shown = geometry(zelvaneWindow())).empty(); }))
            << readText(temp / "output.txt");
        int left = shown["Absolute upper-left X"], top = shown["Absolute upper-left Y"];
        int right = left + shown["Width"], bottom = top + shown["Height"];
        EXPECT_GT(shown["Width"], 0);
        // A corner of the window at the click, the whole window on the screen.
        EXPECT_TRUE(left == x || right == x) << left << "-" << right << " for " << x;
        EXPECT_TRUE(top == y || bottom == y) << top << "-" << bottom << " for " << y;
        EXPECT_TRUE(left >= 0 && top >= 0 && right <= width && bottom <= height)
            << left << "," << top << " " << right << "," << bottom;
        // A popup, as a panel's menu is: no window manager frame, no taskbar entry, transient
        // for no window; and it has the program's icon.
        std::string shownWindow = zelvaneWindow();
        EXPECT_NE(runProgram("DISPLAY=" + display + " xwininfo " + shownWindow)
                      .output.find("Override Redirect State: yes"),
                  std::string::npos);
        std::string properties = runProgram("DISPLAY=" + display + " xprop " + shownWindow).output;
        EXPECT_EQ(properties.find("WM_TRANSIENT_FOR"), std::string::npos) << properties;
        EXPECT_NE(properties.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << properties;
        // Closed before the next click: another click would only raise it.
        pid_t window =
            pid_t(bus->bus().interface()->servicePid("org.zelvane.ZelvaneWindow").value());
        ASSERT_GT(window, 0);
        ::kill(window, SIGTERM);
        ASSERT_TRUE(AdoptedProcesses::waitForEnd(window, 20000));
        ASSERT_TRUE(pumpUntil([&] { return !bus->hasOwner("org.zelvane.ZelvaneWindow"); }, 20000));
    }
}

// The window as a panel's menu, on the offscreen platform of a 1280 x 800 screen at a device
// pixel ratio of 2: it fits and scrolls, shows the current choices, moves its sliders by 1 %
// and 10 %, follows the desktop's dark and light preference with readable text, and closes on
// Escape and when another window takes the focus.
TEST_F(MenuWindowTest, TheWindowBehavesAsAPanelMenu) {
    if (!startBus(false)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    ASSERT_TRUE(pumpUntil([&] { return bus->hasOwner("org.zelvane.Zelvane"); }, 20000))
        << readText(temp / "output.txt");
    bus->control("SetColorScheme", {1u}); // the desktop prefers dark
    auto window = std::make_unique<MenuWindow>(bus->bus());
    QWidget& widget = window->widget();
    widget.show();

    QScreen* screen = widget.screen();
    ASSERT_EQ(screen->devicePixelRatio(), 2.0);
    QRect room = screen->availableGeometry();
    EXPECT_TRUE(room.contains(widget.frameGeometry())) << room.width() << "x" << room.height();
    auto* area = widget.findChild<QScrollArea*>();
    ASSERT_TRUE(area);
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0); // taller than the screen: it scrolls

    auto combos = widget.findChildren<QComboBox*>();
    ASSERT_EQ(combos.size(), 2);
    EXPECT_EQ(combos[0]->currentText().toStdString(), "Medium (night 1900K)");
    EXPECT_EQ(combos[1]->currentText().left(12).toStdString(), "Automatic - ");

    auto found = sliders(widget);
    ASSERT_EQ(found.size(), 1u);
    QSlider* slider = found[0]->slider();
    press(slider, Qt::Key_Left);
    EXPECT_EQ(found[0]->percentText(), "99%");
    press(slider, Qt::Key_PageDown);
    EXPECT_EQ(found[0]->percentText(), "89%");
    EXPECT_TRUE(pumpUntil([&] { return settings().find(": 0.89") != std::string::npos; }))
        << settings();

    // Readable in the dark and in the light palette: the information lines and the names.
    auto isDark = [&] {
        return luminance(Colour{double(widget.palette().window().color().red()),
                                double(widget.palette().window().color().green()),
                                double(widget.palette().window().color().blue())}) < 0.2;
    };
    for (unsigned scheme : {1u, 2u}) {
        SCOPED_TRACE(scheme == 1 ? "dark" : "light");
        bus->control("SetColorScheme", {scheme}); // changed while the window is open
        ASSERT_TRUE(pumpUntil([&] { return isDark() == (scheme == 1); }, 20000));
        // The information lines (two, and in a build tree the login item's note), the
        // display's name, and a command as it is drawn now.
        std::vector<std::pair<QWidget*, QString>> texts;
        for (QLabel* label : widget.findChildren<QLabel*>())
            if (label->objectName() == MenuWindow::informationLine)
                texts.push_back({label, label->text()});
        for (QLabel* label : found[0]->findChildren<QLabel*>())
            if (label->text() != found[0]->percentText()) texts.push_back({label, label->text()});
        if (auto* command = titled<QPushButton>(widget, "Preview tonight"))
            texts.push_back({command, command->text()});
        ASSERT_GE(texts.size(), 4u);
        for (auto& [text, title] : texts)
            EXPECT_GE(drawnContrast(*text), 4.5) << title.toStdString();
    }

    // Escape, from the widget that has the focus, closes the window.
    slider->setFocus();
    press(slider, Qt::Key_Escape);
    EXPECT_FALSE(widget.isVisible());
    // So does another window taking the focus.
    widget.show();
    widget.activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return widget.isActiveWindow(); }, 20000));
    QWidget other;
    other.show();
    other.activateWindow();
    EXPECT_TRUE(pumpUntil([&] { return !widget.isVisible(); }, 20000));
    bus->control("SetColorScheme", {0u});
    window.reset();
    pumpUntil([] { return false; }, 0);
}

// A burst of requests over the bus (a panel's ContextMenu calls, clicks on a Brightness item)
// never runs more than one popup and one slider window: each gives way to the next, and the
// last one asked for stays.
TEST_F(MenuWindowTest, ABurstOfRequestsRunsOneWindowOfEachKind) {
    if (!startBus(true)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    QString service = item();
    ASSERT_FALSE(service.isEmpty()) << readText(temp / "output.txt");
    std::string slider;
    std::istringstream ids(bus->value<QString>("Ids", {service}).toStdString());
    for (std::string line; std::getline(ids, line);)
        if (line.find(" \u2014 ") != std::string::npos) slider = line.substr(line.find(' ') + 1);
    ASSERT_FALSE(slider.empty());
    size_t most = 0;
    auto count = [](const std::vector<std::string>& running, const std::string& kind) {
        return size_t(std::count_if(running.begin(), running.end(),
                                    [&](const std::string& w) { return w.rfind(kind, 0) == 0; }));
    };
    for (int i = 0; i < 20; ++i) {
        bus->control("ContextMenu", {service, 100 + i, 5});
        ASSERT_TRUE(bus->value<bool>("Click", {service, QString::fromStdString(slider)}));
        std::vector<std::string> running = windows();
        most = std::max({most, count(running, "--popup"), count(running, "--slider")});
    }
    std::vector<std::string> running;
    EXPECT_TRUE(pumpUntil(
        [&] {
            running = windows();
            most = std::max({most, count(running, "--popup"), count(running, "--slider")});
            return running.size() == 2 && count(running, "--popup 119 5") == 1;
        },
        20000))
        << ::testing::PrintToString(running);
    EXPECT_EQ(most, 1u);
    EXPECT_EQ(count(running, "--slider"), 1u);
}
