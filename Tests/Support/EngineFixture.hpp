#pragma once

#include "Engine.hpp"
#include "Fakes.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "VirtualRunLoop.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace zelvane::testing {

// An engine in Madrid on the virtual run loop and fake devices, with its store in a
// temporary directory. The clock starts on 2026-10-17 at 15:00; the power tool does not exist.
// Whatever the engine is given must outlive it: a test that hands it another driver makes it
// with `own`, and TearDown (which runs before any fixture member goes) drops the engine first.
class EngineFixture : public ::testing::Test {
  protected:
    Calendar calendar = zone("Europe/Madrid");
    TempDir temp;
    std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(temp / "Zelvane");
    VirtualRunLoop loop{local(calendar, "2026-10-17 15:00")};
    FakeDisplays displays;
    FakeKeyboard keyboardClient;
    FakeAppearance appearance;
    FakeLocationManager locationManager;
    FakeSystemEvents systemEvents;
    std::filesystem::path zoneTable = "/usr/share/zoneinfo/zone.tab";
    std::filesystem::path powerTool = temp / "no-such-tool";
    bool withKeyboard = true;
    LookOutput* output = nullptr; // a desktop night light in place of the displays' tables
    std::vector<std::shared_ptr<void>> owned; // drivers made by `own`, dropped after the engine
    std::shared_ptr<Engine> engine;

    void TearDown() override {
        engine.reset();
        owned.clear();
    }

    // A driver that lives until the engine has gone.
    template <class Driver, class... Arguments> Driver& own(Arguments&&... arguments) {
        auto driver = std::make_shared<Driver>(std::forward<Arguments>(arguments)...);
        owned.push_back(driver);
        return *driver;
    }

    Instant at(const std::string& wall) const { return local(calendar, wall); }

    void settle(std::function<void(Settings&)> change) { store->update(std::move(change)); }

    std::shared_ptr<Engine>& makeEngine() {
        engine =
            Engine::create(*store, {loop, displays, withKeyboard ? &keyboardClient : nullptr,
                                    appearance, locationManager, systemEvents,
                                    [this] { return calendar; }, zoneTable, powerTool, output});
        return engine;
    }

    // Moves the clock to a wall-clock time and takes a snapshot there.
    Snapshot snapshotAt(const std::string& wall) { return engine->makeSnapshot(at(wall)); }
};

} // namespace zelvane::testing
