// Cost of one host CPU reading and of one scope, each beside a baseline.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mervo/mervo.h"
#include "sampling/host_collector.h"

namespace {

// Baseline: read the first line of /proc/stat and parse its counters with sscanf.
void BM_ProcStatSscanfBaseline(benchmark::State& state) {
    for (auto _ : state) {
        std::FILE* f = std::fopen("/proc/stat", "r");
        char buf[512] = {};
        unsigned long long v[8] = {};
        if (f && std::fgets(buf, sizeof(buf), f))
            std::sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5], &v[6], &v[7]);
        if (f) std::fclose(f);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ProcStatSscanfBaseline);

void BM_HostCollectorSampleCpu(benchmark::State& state) {
    mervo::HostCollector c;
    for (auto _ : state) benchmark::DoNotOptimize(c.sampleCpu());
}
BENCHMARK(BM_HostCollectorSampleCpu);

void BM_HostCollectorParseLine(benchmark::State& state) {
    mervo::HostCollector c;
    const std::string line = "cpu  4705 356 584 3699176 23 23 0 0 0 0";
    for (auto _ : state) benchmark::DoNotOptimize(c.sampleCpuLine(line));
}
BENCHMARK(BM_HostCollectorParseLine);

// Baseline: a scope with no session does only its id and clock reads.
void BM_ScopeWithoutSession(benchmark::State& state) {
    for (auto _ : state) {
        mervo::ScopedMonitor s("bench_scope");
        benchmark::DoNotOptimize(&s);
    }
}
BENCHMARK(BM_ScopeWithoutSession);

void BM_ScopeInSession(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "mervo_scope_bench";
    std::filesystem::create_directories(dir);
    mervo::InitOptions o;
    o.log_path = (dir / "bench.log").string();
    o.backend = mervo::BackendKind::None;
    o.profiling_engine = mervo::ProfilingEngine::None;
    mervo::init(o);
    for (auto _ : state) {
        mervo::ScopedMonitor s("bench_scope");
        benchmark::DoNotOptimize(&s);
    }
    mervo::shutdown();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ScopeInSession);

}  // namespace

BENCHMARK_MAIN();
