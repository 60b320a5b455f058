// Cost the backend adds to every traced CUDA API call (the subscriber callback's
// dispatch to four handlers) and to every stop (the pending-kernel flush), each
// next to a baseline doing the bare work in the same run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/ring/name_table.h"
#include "backend/test_handler.h"
#include "backends/nvidia/cupti_backend.h"
#include "core/ring/ring_buffer.h"

namespace mervo {
namespace {

using testing_support::TestHandler;

std::vector<std::shared_ptr<TestHandler>> MakeHandlers() {
    std::vector<std::shared_ptr<TestHandler>> hs;
    for (int i = 0; i < 4; ++i) {
        auto h = std::make_shared<TestHandler>();
        for (uint32_t cb = 0; cb < 20; ++cb) h->callbacks.push_back({CUPTI_CB_DOMAIN_RUNTIME_API, 1000 + 20 * i + cb});
        hs.push_back(h);
    }
    return hs;
}

// The callback as CUPTI calls it: snapshot, ask each handler, hand to the taker.
void BM_Dispatch(benchmark::State& state) {
    CuptiBackend backend;
    auto hs = MakeHandlers();
    for (auto& h : hs) backend.RegisterHandler(h);
    g_activeBackend.store(&backend);
    const int cbdata = 0;
    for (auto _ : state) CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, 1065, &cbdata);
    g_activeBackend.store(nullptr);
}
BENCHMARK(BM_Dispatch);

// Baseline: the same handler walk without the backend's snapshot and guards.
void BM_DispatchBaseline(benchmark::State& state) {
    auto hs = MakeHandlers();
    const int cbdata = 0;
    for (auto _ : state) {
        for (auto& h : hs) {
            if (h->shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 1065)) {
                h->handle(CUPTI_CB_DOMAIN_RUNTIME_API, 1065, &cbdata);
                break;
            }
        }
    }
}
BENCHMARK(BM_DispatchBaseline);

void FillPending(CuptiBackend& b, int n) {
    for (int i = 0; i < n; ++i) {
        LaunchMeta m;
        m.apiEnterNs = 1000 + (i * 7919) % n;
        m.hasDims = true;
        m.blockX = 256, m.blockY = 1, m.blockZ = 1;
        m.nameId = KernelNames().intern("kernel");
        b.launches_.begin(static_cast<uint32_t>(i), m);
    }
}

void DrainRing() {
    ActivityRecord rec;
    while (g_monitorBuffer.tryPop(rec)) {
    }
}

// Stop-time flush of n launches whose records never came.
void BM_FlushPending(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        CuptiBackend b;
        FillPending(b, n);
        state.ResumeTiming();
        b.FlushPendingKernels();
        state.PauseTiming();
        DrainRing();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FlushPending)->Arg(1000);

// Baseline: pushing the same number of zeroed records.
void BM_FlushPendingBaseline(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            ActivityRecord rec{};
            rec.corr_id = static_cast<uint32_t>(i);
            benchmark::DoNotOptimize(g_monitorBuffer.tryPush(rec));
        }
        state.PauseTiming();
        DrainRing();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FlushPendingBaseline)->Arg(1000);

}  // namespace
}  // namespace mervo

BENCHMARK_MAIN();
