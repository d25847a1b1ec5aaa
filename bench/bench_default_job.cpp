// The whole default job (write, verify, reload, node-ID advance) run
// in-process on a simulated PC with one blank 93C46 or 93C56, reporting the
// wall time per run and the hardware time the simulated run stands for.
//
//   cmake -S . -B build-bench -G Ninja -DVORNAK_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target vornak_bench && build-bench/bench/vornak_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/default_job.h"
#include "driver/vornak.h"
#include "platform/host/host.h"
#include "platform/sim/simulator.h"

namespace fs = std::filesystem;

namespace {

void DefaultJob(benchmark::State& state, const char* part) {
    fs::path dir = fs::temp_directory_path() / ("vornak-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path old = fs::current_path();
    fs::current_path(dir);
    std::FILE* sink = std::fopen("/dev/null", "w");
    host::SetConsoleStreams(sink, stdin);
    const std::string json = bench::Machine(part);

    double elapsed_us = 0;
    int failures = 0;
    double wall_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(dir / "5823.cfg", std::ios::trunc) << bench::kConfig;
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        {
            sim::Session session(json);
            char arg0[] = "vornak";
            char* argv[] = {arg0, nullptr};
            if (VornakMain(1, argv) != 0) ++failures;
            elapsed_us = static_cast<double>(session.NowNs()) / 1000.0;
        }
        wall_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    }
    host::SetConsoleStreams(stdout, stdin);
    std::fclose(sink);
    fs::current_path(old);
    fs::remove_all(dir);

    state.counters["elapsed_us"] = elapsed_us;
    // Seconds of simulated hardware time per second of wall time: must stay above 50.
    state.counters["speedup"] =
        benchmark::Counter(elapsed_us / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (failures)
        state.SkipWithError("the default job failed");
    else if (elapsed_us * static_cast<double>(state.iterations()) < 50.0 * wall_us)
        state.SkipWithError("the simulated PC ran less than 50 times faster than the hardware it simulates");
}

BENCHMARK_CAPTURE(DefaultJob, 93C46, "93C46")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DefaultJob, 93C56, "93C56")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
