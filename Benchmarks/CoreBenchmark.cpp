#include "Calendar.hpp"
#include "Curve.hpp"
#include "Look.hpp"
#include "SunCalc.hpp"

#include <benchmark/benchmark.h>

using namespace zelvane;

namespace {

const Calendar madrid = *Calendar::named("Europe/Madrid");
constexpr double latitude = 40.4168, longitude = -3.7038;
const Instant evening = madrid.at(date::local_days{date::year(2026) / 10 / 17}, 21, 40);

// One instant of the night model as a tick or a schedule row evaluates it.
void BM_FullEvaluation(benchmark::State& state) {
    Curve::SunTimesSource sun = [](Instant day) {
        return SunCalc::sunTimesOrDefault(day, latitude, longitude, madrid);
    };
    double step = 0;
    for (auto _ : state) {
        Instant at = evening + step;
        step = step > 86400 ? 0 : step + 37;
        NightPlan plan = Curve::plan(at, madrid, 1410, sun);
        double level = Curve::level(at, plan, std::nullopt);
        Look look = Warmth(Warmth::medium).look(level);
        Phase phase = Curve::phase(at, plan, std::nullopt, level);
        RGB channels = look.channels();
        benchmark::DoNotOptimize(channels);
        benchmark::DoNotOptimize(phase);
    }
}
BENCHMARK(BM_FullEvaluation);

void BM_SunTimes(benchmark::State& state) {
    for (auto _ : state) {
        auto times = SunCalc::sunTimes(evening, latitude, longitude, madrid);
        benchmark::DoNotOptimize(times);
    }
}
BENCHMARK(BM_SunTimes);

} // namespace

BENCHMARK_MAIN();
