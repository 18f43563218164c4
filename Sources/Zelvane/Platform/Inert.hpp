#pragma once

#include "AppearanceDriver.hpp"
#include "DisplayDriver.hpp"
#include "LocationManager.hpp"
#include "RunLoop.hpp"
#include "SystemEvents.hpp"

namespace zelvane {

// Platform services that do nothing, for an engine that is never started (the report) and for
// platforms without the facility.

class InertDisplays : public DisplayDriver {
  public:
    std::vector<DisplayID> onlineDisplays() override { return {}; }
    // Zero marks the tables as unusable, in keeping with readTables answering absent.
    std::uint32_t gammaCapacity(DisplayID) override { return 0; }
    std::optional<GammaTables> readTables(DisplayID, std::uint32_t) override { return {}; }
    void writeTables(DisplayID, const GammaTables&) override {}
    void restoreDefaults() override {}
    bool isBuiltin(DisplayID) override { return false; }
    std::optional<std::string> uuid(DisplayID) override { return {}; }
    std::optional<std::string> name(DisplayID) override { return {}; }
    void onReconfiguration(std::function<void(DisplayID)>) override {}
};

class InertLocationManager : public LocationManager {
  public:
    void observe(Callbacks) override {}
    LocationPermission permission() override { return LocationPermission::absent; }
    void requestLocation() override {}
    void openLocationSettings() override {}
};

class InertSystemEvents : public SystemEvents {
  public:
    void observe(Handlers) override {}
};

// Answers before the call returns, so a caller waiting for `done` is not left hanging. Both
// functions come back empty, which sends the caller to the preference (not dark) and the fallback
// (not succeeded).
class InertAppearance : public AppearanceDriver {
  public:
    void lookUpFunctions(std::function<void(Functions)> done) override { done({}); }
    void preferenceSaysDark(Answer done) override { done(false); }
    void runFallback(bool, Answer done) override { done(false); }
};

// The wall clock and nothing else: no timer ever fires.
class ClockOnlyRunLoop : public RunLoop {
  public:
    Instant now() const override { return systemNow(); }
    Handle repeat(double, double, std::function<void()>) override { return nothing(); }
    Handle after(double, std::function<void()>) override { return nothing(); }
    Handle post(std::function<void()>) override { return nothing(); }
    // Neither the work nor the follow-up it would return is run, so nothing may wait on its
    // result.
    Handle background(std::function<std::function<void()>()>) override { return nothing(); }
    Handle watch(int, std::function<void()>) override { return nothing(); }

  private:
    struct Nothing : Scheduled {
        void cancel() override {}
    };
    // A real object and not an empty handle, so callers can cancel it as they would any other.
    static Handle nothing() { return std::make_unique<Nothing>(); }
};

} // namespace zelvane
