// Runs one job per item from a few threads at once (each thread takes the
// next item not yet taken) and returns every result in the items' order:
// for sweeps whose runs are whole processes of their own.  At least
// `at_least` threads, one per processor, and never more than the
// VORNAK_SWEEP_THREADS that ctest is told the sweep's tests take
// (tests/CMakeLists.txt).
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#ifndef VORNAK_SWEEP_THREADS
#error "a sweep's executable is made one in tests/CMakeLists.txt (vornak_sweep)"
#endif

namespace testsupport {

template <typename Item, typename Job>
auto Parallel(const std::vector<Item>& items, unsigned at_least, Job job) {
    std::vector<decltype(job(items.front()))> results(items.size());
    std::atomic<size_t> next{0};
    const unsigned n =
        std::min<unsigned>(VORNAK_SWEEP_THREADS, std::max(at_least, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < items.size();) results[i] = job(items[i]);
        });
    for (auto& t : threads) t.join();
    return results;
}

}  // namespace testsupport
