// One frame's write to two outputs through wlroots gamma control on the compositor stand-in,
// until the compositor has seen it: the counterpart of X11Benchmark's Xorg figure.
#include "Gamma.hpp"
#include "WaylandGamma.hpp"
#include "WaylandStandIn.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

void BM_GammaApplyOnWayland(benchmark::State& state) {
    WaylandStandIn compositor;
    compositor.addOutput("HDMI-A-1", 256);
    compositor.addOutput("DP-1", 256);
    WaylandGamma displays(compositor.socket().c_str());
    if (displays.onlineDisplays().size() != 2) {
        state.SkipWithError("the stand-in compositor did not offer two outputs");
        return;
    }
    Gamma gamma(displays);
    RGB factors = Look{2700, 0.85}.channels();
    for (auto _ : state) {
        gamma.apply(factors, [](DisplayID) { return 0.9; });
        // The frame is done once the compositor has answered both outputs' sync requests.
        while (!displays.idle()) {
            pollfd readable{displays.fileDescriptor(), POLLIN, 0};
            ::poll(&readable, 1, 1000);
            displays.handleEvents(true);
        }
    }
    state.counters["displays"] = double(displays.onlineDisplays().size());
    state.counters["entries"] = double(displays.gammaCapacity(displays.onlineDisplays()[0]));
    state.counters["tables"] = double(compositor.record("DP-1").tables.size());
}
BENCHMARK(BM_GammaApplyOnWayland)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
