// The menu model shown in a QMenu, and the slider item.
#include "EngineFixture.hpp"
#include "ExtensionSetup.hpp"
#include "MenuController.hpp"
#include "PrivateBus.hpp"
#include "QtMenuView.hpp"
#include "SliderItemView.hpp"
#include "TempDir.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWidgetAction>
#include <sstream>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// The QMenu printed the way the model's dump prints the model.
void dumpQt(QMenu* menu, const std::string& indent, std::string& out) {
    // Separators are actions too, so they are sorted out first; otherwise they would be printed as
    // items with an empty title.
    for (QAction* item : menu->actions()) {
        if (item->isSeparator()) {
            out += indent + "-----\n";
            continue;
        }
        // A widget action counts as a slider only if its widget is a SliderItemView. One with
        // another widget falls through and is printed by its text.
        if (auto* widget = qobject_cast<QWidgetAction*>(item)) {
            if (auto* slider = dynamic_cast<SliderItemView*>(widget->defaultWidget())) {
                out += indent + "[slider] " + slider->title().toStdString() + " " +
                       slider->percentText().toStdString() + "\n";
                continue;
            }
        }
        // QMenu takes a single & as the mark of a shortcut letter, so titles hold it doubled.
        // "Q&&A display" is turned back into "Q&A display" to match the model's plain text.
        out += indent + (item->isChecked() ? "[x] " : "") +
               item->text().replace("&&", "&").toStdString() +
               (item->isEnabled() ? "" : "  (grey)") + "\n";
        if (QMenu* submenu = item->menu()) dumpQt(submenu, indent + "    ", out);
    }
}

// Searches depth first in menu order and returns the first match, or null. The text is compared as
// Qt holds it, so an & has to be given doubled.
QAction* find(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) return action;
        if (action->menu())
            if (QAction* found = find(action->menu(), text)) return found;
    }
    return nullptr;
}

// Shares one display and a controller built on demand. The display's name contains an & on
// purpose, so each test also covers the escaping of titles.
class QtMenuViewTest : public EngineFixture {
  protected:
    std::shared_ptr<MenuController> controller;
    void SetUp() override { displays.add(1).name = "Q&A display"; }
    void TearDown() override {
        // The controller was made from the engine, so it goes before the base class tears its own
        // things down.
        controller.reset();
        EngineFixture::TearDown();
    }
    // The order matters: the clock is set first so that the engine begins at 21:40, and the
    // controller is updated last so that tests can read its menu straight away.
    void build() {
        loop.advanceTo(at("2026-10-17 21:40"));
        makeEngine();
        controller = MenuController::create(engine, MenuServices{});
        controller->menuNeedsUpdate();
    }
};

} // namespace

TEST_F(QtMenuViewTest, TheQMenuShowsTheModelAndDoesNotGrowOnRefills) {
    build();
    QMenu menu;
    auto open = [&] {
        fillMenu(menu, controller->menu()); // what every opening does
        // Objects given to deleteLater go only when their DeferredDelete event is handled, and no
        // event loop is running here to do it. Without this line, old items could still be counted
        // as children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    open();
    // Counted after the first filling, so the 300 refills are compared with a full menu and not
    // with an empty one.
    qsizetype objects = menu.findChildren<QObject*>().size();
    qsizetype widgets = QApplication::allWidgets().size();
    ASSERT_GT(objects, 30); // the items and the three submenus are its children
    for (int i = 0; i < 300; ++i)
        open();
    EXPECT_EQ(menu.findChildren<QObject*>().size(), objects);
    EXPECT_EQ(QApplication::allWidgets().size(), widgets);
    // Both sides are printed to text in the same layout, so one comparison covers order, nesting,
    // ticks and greyed items.
    std::ostringstream model;
    dump(controller->menu(), "", model);
    std::string shown;
    dumpQt(&menu, "", shown);
    EXPECT_EQ(shown, model.str());
    EXPECT_EQ(menu.findChildren<QMenu*>().size(), 3); // Warmth, Bedtime, Brightness
    EXPECT_EQ(find(&menu, "Quit Zelvane")->shortcut(), QKeySequence(QKeySequence::Quit));

    // Triggering the action does what a click would, so this checks the way from the Qt item
    // through the controller to the store.
    find(&menu, "Strong (night 1500K)")->trigger();
    EXPECT_EQ(store->settings().warmth, Warmth::strong);
    find(&menu, "Turn off for an hour")->trigger();
    EXPECT_TRUE(store->settings().pausedUntil);
    // The pause has changed the model, while the QMenu still holds its earlier items. Retitling
    // must bring the first item's text up to date without filling the menu again.
    retitle(menu, controller->menu(), 2);
    EXPECT_EQ(menu.actions()[0]->text().toStdString(), controller->menu()[0].title);
}

TEST_F(QtMenuViewTest, TheSliderInsideTheMenuStoresTheDisplaysBrightness) {
    build();
    QMenu menu;
    fillMenu(menu, controller->menu());
    QAction* brightness = find(&menu, "Brightness");
    ASSERT_TRUE(brightness);
    auto* slider = dynamic_cast<SliderItemView*>(
        qobject_cast<QWidgetAction*>(brightness->menu()->actions()[0])->defaultWidget());
    ASSERT_TRUE(slider);
    EXPECT_EQ(brightness->menu()->actions()[0]->text(), "Q&&A display");
    // The slider counts in tenths of a percent. 755 is 75.5 %, shown as 76 %, and the rounded 0.76
    // is what gets stored, so label and setting agree.
    slider->slider()->setValue(755);
    EXPECT_EQ(slider->percentText(), "76%");
    EXPECT_EQ(store->settings().displayBrightness.at("uuid-1"), 0.76);
    slider->slider()->setValue(300);
    EXPECT_EQ(slider->percentText(), "30%");
}

TEST(SliderItemView, LabelComesBeforeTheCallback) {
    std::vector<std::string> seen;
    // Stays null until the item is built, so the callback may run only after construction; it
    // reads the label through this pointer.
    SliderItemView* view = nullptr;
    SliderItemView item("A very long display name that will not fit in its label", 0.3,
                        [&](double value) {
                            // Joins the label as it reads during the call with the value passed
                            // in. Were the label updated afterwards, the first entry would be
                            // "30%@100".
                            seen.push_back(view->percentText().toStdString() + "@" +
                                           std::to_string(int(std::lround(value * 100))));
                        });
    view = &item;
    EXPECT_EQ(item.percentText(), "30%");
    // A value of 0.3 sits at the slider's lowest position, so the brightness cannot be dragged
    // below 30 %.
    EXPECT_EQ(item.slider()->value(), item.slider()->minimum());
    item.slider()->setValue(1000);
    item.slider()->setValue(800);
    EXPECT_EQ(seen, (std::vector<std::string>{"100%@100", "80%@80"}));
}

// Negative infinity also shows as 100 %, so such values are replaced and not clamped to the nearer
// end.
TEST(SliderItemView, AValueThatIsNotANumberShowsAsFull) {
    for (double value : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        std::vector<double> sent;
        SliderItemView item("DELL U2720Q", value, [&](double moved) { sent.push_back(moved); });
        EXPECT_EQ(item.percentText(), "100%") << value;
        EXPECT_EQ(item.slider()->value(), item.slider()->maximum()) << value;
        item.slider()->setValue(item.slider()->minimum());
        // Exactly one value was sent, and it came from the move. Building the item with a replaced
        // value must not report that value as if the user had chosen it.
        EXPECT_EQ(sent, std::vector<double>{0.3}) << value;
    }
}

TEST(MenuIcons, EverySymbolHasADrawableIcon) {
    for (const char* name : {"sun.max", "sunset", "moon.stars", "sunrise", "pause.circle"}) {
        QIcon icon(QString(ZELVANE_RESOURCES "/icons/%1.svg").arg(name));
        // A QIcon can be made from a path that does not exist; only asking for a pixmap shows
        // whether the file can be loaded and drawn.
        EXPECT_FALSE(icon.pixmap(22, 22).isNull()) << name; // needs Qt's SVG support
    }
}

// The slider window behaves as a panel's menu: its slider moves 1 % per arrow key and 10 %
// per Page key, Escape closes it, and so does another window taking the focus.
TEST(SliderWindow, MovesByPercentsAndClosesAsAPanelMenu) {
    std::vector<double> values;
    // A QPointer turns null when its object is destroyed, so the waits below can tell a deleted
    // window from one that is only hidden.
    QPointer<QWidget> window =
        openSliderWindow("DELL U2720Q", 0.5, [&](double value) { values.push_back(value); });
    ASSERT_TRUE(window);
    auto* slider = window->findChild<QSlider*>();
    ASSERT_TRUE(slider);
    // Hands the key straight to the widget, so the first part of the test does not depend on the
    // window having the focus.
    auto press = [](QWidget* widget, int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    };
    press(slider, Qt::Key_Right);
    press(slider, Qt::Key_PageUp);
    ASSERT_EQ(values.size(), 2u);
    // The steps add up: 0.50 plus 1 % is 0.51, and a Page key adds 10 % to reach 0.61. The
    // tolerance allows for binary rounding.
    EXPECT_NEAR(values[0], 0.51, 1e-9);
    EXPECT_NEAR(values[1], 0.61, 1e-9);
    press(slider, Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil([&] { return window.isNull(); }, 20000)); // closed, and gone

    window = openSliderWindow("DELL U2720Q", 0.5, nullptr);
    window->activateWindow();
    // The window must really have been active first, or another one coming forward would take
    // nothing from it.
    ASSERT_TRUE(pumpUntil([&] { return window && window->isActiveWindow(); }, 20000));
    QWidget other;
    other.show();
    other.activateWindow();
    EXPECT_TRUE(pumpUntil([&] { return window.isNull(); }, 20000));
}

// The extension's set-up on Linux: the address every Chromium-based browser opens, and the
// file manager window that shows the folder; "Copy address" puts that address on the clipboard.
TEST(ExtensionSetupDialog, NamesChromeExtensionsAndTheFileManagerAndCopiesTheAddress) {
    PrivateSessionBus bus(ZELVANE_DBUS_DIR "/bus.conf", ZELVANE_DBUS_DIR "/fake_tray.py", "",
                          "org.zelvane.TrayTest");
    if (!bus.ready()) {
        if (std::getenv("CI")) FAIL() << "the private bus with its stand-ins did not start";
        GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    }
    // The dialog's process reaches the file manager on its session bus: the private one.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    EXPECT_EQ(ExtensionSetup::setupText().toStdString(),
              "1. Open chrome://extensions and turn on Developer mode.\n"
              "2. Click Load unpacked, drag the Comet Extension folder from the file manager "
              "window that opened with it selected into that window and click Select.");
    TempDir settings;
    // Puts a known text on the clipboard, so the address found there later can only have come from
    // the click.
    QApplication::clipboard()->setText("something else");
    bool clicked = false;
    // showSetup does not return while the dialog is open, so the click is queued beforehand. The
    // timer fires once the dialog's own event loop runs.
    QTimer::singleShot(0, [&] {
        pumpUntil(
            [&] {
                // The test gets no pointer to the dialog, so it looks through the top-level
                // windows for it. The button must belong to a visible box, as the search may start
                // before the dialog is on screen.
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(widget))
                        for (QAbstractButton* button : box->buttons())
                            if (button->text() == "Copy address" && box->isVisible()) {
                                button->click();
                                return clicked = true;
                            }
                return false;
            },
            20000);
    });
    ExtensionSetup::showSetup(settings.path());
    EXPECT_TRUE(clicked);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "chrome://extensions");
    // The folder the second step names, shown selected in the file manager.
    QString folder =
        QUrl::fromLocalFile(QString::fromStdString((settings.path() / "Comet Extension").string()))
            .toString();
    // The list is asked for again on each pass, because the request to the file manager travels
    // over the bus and may arrive after the dialog has closed.
    EXPECT_TRUE(
        pumpUntil([&] { return bus.value<QStringList>("ShownItems").contains(folder); }, 20000))
        << bus.value<QStringList>("ShownItems").join(", ").toStdString();
}
