#include "Calendar.hpp"
#include "Curve.hpp"
#include "Look.hpp"
#include "SleepLog.hpp"
#include "SunCalc.hpp"

#include <cstdio>
#include <string>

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

// A month of a laptop's power log: 1,000,000 lines, one in fifty a display event.
const std::string& syntheticLog() {
    static const std::string log = [] {
        std::string text;
        text.reserve(110'000'000);
        char line[160];
        for (long i = 0; i < 1'000'000; ++i) {
            long second = 1'790'000'000 + i * 3;
            date::sys_seconds at{std::chrono::seconds(second)};
            std::string stamp = date::format("%Y-%m-%d %H:%M:%S +0000", at);
            if (i % 50 == 0)
                std::snprintf(line, sizeof line, "%s Notification        \tDisplay is turned %s\n",
                              stamp.c_str(), (i / 50) % 2 ? "on" : "off");
            else
                std::snprintf(line, sizeof line,
                              "%s Assertions          \tPID 412(powerd) Released "
                              "PreventUserIdleSystemSleep %ld\n",
                              stamp.c_str(), i);
            text += line;
        }
        return text;
    }();
    return log;
}

void BM_ParsePowerLog(benchmark::State& state) {
    const std::string& log = syntheticLog();
    for (auto _ : state) {
        auto nights = SleepLog::parse(log, madrid);
        benchmark::DoNotOptimize(nights);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(BM_ParsePowerLog)->Unit(benchmark::kMillisecond);

// The same log as it arrives from the tool's pipe, in pieces of the given size.
void BM_ReadPowerLogInPieces(benchmark::State& state) {
    const std::string& log = syntheticLog();
    const size_t piece = size_t(state.range(0));
    for (auto _ : state) {
        SleepLog::EventReader reader;
        for (size_t at = 0; at < log.size(); at += piece)
            reader.read(std::string_view(log).substr(at, piece));
        reader.finish();
        auto nights = SleepLog::nights(reader.takeEvents(), madrid);
        benchmark::DoNotOptimize(nights);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(BM_ReadPowerLogInPieces)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Display-off lines without a matching display-on, all in one night: each used to search
// the rest of the list for its wake-up.
void BM_UnansweredDisplayOffs(benchmark::State& state) {
    std::string log;
    for (long i = 0; i < state.range(0); ++i) {
        date::sys_seconds at{std::chrono::seconds(1'790'100'000 + i / 10)};
        log += date::format("%Y-%m-%d %H:%M:%S +0000", at) + " Display is turned off\n";
    }
    for (auto _ : state) {
        auto nights = SleepLog::parse(log, madrid);
        benchmark::DoNotOptimize(nights);
    }
}
BENCHMARK(BM_UnansweredDisplayOffs)->Arg(50'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // `--write-log PATH` writes the synthetic log, so other tools can be timed on the same text.
    if (argc == 3 && std::string(argv[1]) == "--write-log") {
        std::FILE* file = std::fopen(argv[2], "wb");
        if (!file) return 1;
        std::fwrite(syntheticLog().data(), 1, syntheticLog().size(), file);
        return std::fclose(file) == 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
