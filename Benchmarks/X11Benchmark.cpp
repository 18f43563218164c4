// One frame's write to two outputs on a private Xorg, until the server has processed it.
#include "Gamma.hpp"
#include "X11Displays.hpp"
#include "XorgServer.hpp"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <thread>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

void BM_GammaApplyOnXorg(benchmark::State& state) {
    XorgServer server;
    X11Displays displays(server.display().c_str());
    if (server.display().empty() || !server.plugSecondOutput()) {
        state.SkipWithError("the private Xorg did not start");
        return;
    }
    for (int i = 0; i < 200 && displays.onlineDisplays().size() < 2; ++i) {
        displays.handleEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Display* sync = XOpenDisplay(server.display().c_str());
    Gamma gamma(displays);
    RGB factors = Look{2700, 0.85}.channels();
    for (auto _ : state) {
        gamma.apply(factors, [](DisplayID) { return 0.9; });
        XSync(sync, False); // the server handles requests in order: ours are done by now
    }
    state.counters["displays"] = double(displays.onlineDisplays().size());
    state.counters["entries"] = double(displays.gammaCapacity(displays.onlineDisplays()[0]));
    XCloseDisplay(sync);
}
BENCHMARK(BM_GammaApplyOnXorg)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
