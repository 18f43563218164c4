/*
 * Times how colour tables reach two displays, with in-memory fakes in place of the screens. One
 * benchmark calls Gamma directly with fixed factors; the other runs a whole Engine whose time
 * passes as the benchmark advances a virtual loop. Both write through the same display fake, which
 * counts the tables it is given.
 */
#include "Engine.hpp"
#include "Fakes.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "VirtualRunLoop.hpp"

#include <benchmark/benchmark.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// Two displays of 1024 entries that keep only the last table written.
class TwoDisplays : public FakeDisplays {
  public:
    TwoDisplays() {
        add(1, 1024);
        add(2, 1024);
    }
    void writeTables(DisplayID id, const GammaTables& tables) override {
        ++count;
        find(id)->current = tables;
    }
    long count = 0;
};

void BM_GammaApplyTwoDisplays(benchmark::State& state) {
    TwoDisplays displays;
    Gamma gamma(displays);
    RGB factors = Look{2700, 0.85}.channels();
    for (auto _ : state)
        gamma.apply(factors, [](DisplayID) { return 0.9; });
    benchmark::DoNotOptimize(displays.count);
}
BENCHMARK(BM_GammaApplyTwoDisplays);

// One frame of a transition: the clock moves by a frame interval and the engine writes the
// interpolated look to both displays.
void BM_TransitionFrame(benchmark::State& state) {
    Calendar madrid = zone("Europe/Madrid");
    TempDir temp;
    SettingsStore store(temp / "Zelvane");
    VirtualRunLoop loop(local(madrid, "2026-10-17 22:00"));
    TwoDisplays displays;
    FakeAppearance appearance;
    FakeLocationManager location;
    FakeSystemEvents events;
    auto engine = Engine::create(store, {loop, displays, nullptr, appearance, location, events,
                                         [madrid] { return madrid; },
                                         "/usr/share/zoneinfo/zone.tab", temp / "none"});
    engine->start();
    bool warm = false;
    for (auto _ : state) {
        // Once a transition has ended, the next is started with the timer paused, so that the loop
        // times frames and not the change of setting. The flag flips so that each new target
        // differs from the last.
        if (!engine->isAnimating()) {
            state.PauseTiming();
            warm = !warm;
            engine->setWarmth(warm ? Warmth::strong : Warmth::gentle);
            state.ResumeTiming();
        }
        loop.advance(Engine::frameInterval);
    }
    // A total for the whole run, not a figure per frame.
    state.counters["writes"] = double(displays.count);
}
BENCHMARK(BM_TransitionFrame);

} // namespace

BENCHMARK_MAIN();
