// The menu model shown in a QMenu, and the slider item.
#include "EngineFixture.hpp"
#include "MenuController.hpp"
#include "QtMenuView.hpp"
#include "SliderItemView.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QWidgetAction>
#include <sstream>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// The QMenu printed the way the model's dump prints the model.
void dumpQt(QMenu* menu, const std::string& indent, std::string& out) {
    for (QAction* item : menu->actions()) {
        if (item->isSeparator()) {
            out += indent + "-----\n";
            continue;
        }
        if (auto* widget = qobject_cast<QWidgetAction*>(item)) {
            if (auto* slider = dynamic_cast<SliderItemView*>(widget->defaultWidget())) {
                out += indent + "[slider] " + slider->title().toStdString() + " " +
                       slider->percentText().toStdString() + "\n";
                continue;
            }
        }
        out += indent + (item->isChecked() ? "[x] " : "") +
               item->text().replace("&&", "&").toStdString() +
               (item->isEnabled() ? "" : "  (grey)") + "\n";
        if (QMenu* submenu = item->menu()) dumpQt(submenu, indent + "    ", out);
    }
}

QAction* find(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) return action;
        if (action->menu())
            if (QAction* found = find(action->menu(), text)) return found;
    }
    return nullptr;
}

class QtMenuViewTest : public EngineFixture {
  protected:
    std::shared_ptr<MenuController> controller;
    void SetUp() override { displays.add(1).name = "Q&A display"; }
    void TearDown() override {
        controller.reset();
        EngineFixture::TearDown();
    }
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
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    open();
    qsizetype objects = menu.findChildren<QObject*>().size();
    qsizetype widgets = QApplication::allWidgets().size();
    ASSERT_GT(objects, 30); // the items and the three submenus are its children
    for (int i = 0; i < 300; ++i)
        open();
    EXPECT_EQ(menu.findChildren<QObject*>().size(), objects);
    EXPECT_EQ(QApplication::allWidgets().size(), widgets);
    std::ostringstream model;
    dump(controller->menu(), "", model);
    std::string shown;
    dumpQt(&menu, "", shown);
    EXPECT_EQ(shown, model.str());
    EXPECT_EQ(menu.findChildren<QMenu*>().size(), 3); // Warmth, Bedtime, Brightness
    EXPECT_EQ(find(&menu, "Quit Zelvane")->shortcut(), QKeySequence(QKeySequence::Quit));

    find(&menu, "Strong (night 1500K)")->trigger();
    EXPECT_EQ(store->settings().warmth, Warmth::strong);
    find(&menu, "Turn off for an hour")->trigger();
    EXPECT_TRUE(store->settings().pausedUntil);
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
    slider->slider()->setValue(755);
    EXPECT_EQ(slider->percentText(), "76%");
    EXPECT_EQ(store->settings().displayBrightness.at("uuid-1"), 0.76);
    slider->slider()->setValue(300);
    EXPECT_EQ(slider->percentText(), "30%");
}

TEST(SliderItemView, LabelComesBeforeTheCallback) {
    std::vector<std::string> seen;
    SliderItemView* view = nullptr;
    SliderItemView item("A very long display name that will not fit in its label", 0.3,
                        [&](double value) {
                            seen.push_back(view->percentText().toStdString() + "@" +
                                           std::to_string(int(std::lround(value * 100))));
                        });
    view = &item;
    EXPECT_EQ(item.percentText(), "30%");
    EXPECT_EQ(item.slider()->value(), item.slider()->minimum());
    item.slider()->setValue(1000);
    item.slider()->setValue(800);
    EXPECT_EQ(seen, (std::vector<std::string>{"100%@100", "80%@80"}));
}

TEST(SliderItemView, AValueThatIsNotANumberShowsAsFull) {
    for (double value : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        std::vector<double> sent;
        SliderItemView item("DELL U2720Q", value, [&](double moved) { sent.push_back(moved); });
        EXPECT_EQ(item.percentText(), "100%") << value;
        EXPECT_EQ(item.slider()->value(), item.slider()->maximum()) << value;
        item.slider()->setValue(item.slider()->minimum());
        EXPECT_EQ(sent, std::vector<double>{0.3}) << value;
    }
}

TEST(MenuIcons, EverySymbolHasADrawableIcon) {
    for (const char* name : {"sun.max", "sunset", "moon.stars", "sunrise", "pause.circle"}) {
        QIcon icon(QString(ZELVANE_RESOURCES "/icons/%1.svg").arg(name));
        EXPECT_FALSE(icon.pixmap(22, 22).isNull()) << name; // needs Qt's SVG support
    }
}
