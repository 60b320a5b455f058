// Engine read paths against bare baselines, on the simulated GPU (run through
// tests/simgpu/run-on-simgpu.sh). Each pair reads the same scripted data:
//  - PcDrain: drainData turning N PC records (2 stall entries each) into ring
//    records, beside a bare loop doing the same CUPTI read and pushing
//    pre-built records;
//  - SassCollect: one scope's SASS collection of N records x 4 instances into
//    profile samples, beside the bare properties + flush calls.

#include <benchmark/benchmark.h>
#include <cupti_pcsampling.h>
#include <cupti_sass_metrics.h>

#include <vector>

#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/engine/pc_sampling_engine.h"
#include "backends/nvidia/engine/sass_metrics_engine.h"
#include "core/ring/activity_record.h"
#include "core/ring/ring_buffer.h"
#include "simgpu_control.h"
#include "simgpu_profiling_control.h"

namespace {

using namespace mervo;

// Each call makes sure a CUDA context exists and stores it, with a fixed chip name, in a fresh
// EngineContext.
EngineContext Context() {
    EngineContext c;
    EnsureCudaContext(&c.ctx);
    c.chipName = "GH100";
    return c;
}

void QueuePc(size_t n) {
    // Each queued record carries two stall entries, with indices 2 and 5 and sample counts 3 and
    // 1; record i has pc i * 16.
    const uint32_t idx[] = {2, 5};
    const uint32_t samples[] = {3, 1};
    for (size_t i = 0; i < n; ++i) simgpu_prof_add_pc_record(1, i * 16, "_Z6kernelPfi", 1, 2, idx, samples);
}

// Empties the global ring and counts what it popped, so each iteration starts with an empty ring
// and the count reflects records the engine actually pushed.
size_t DrainRing() {
    size_t n = 0;
    ActivityRecord rec;
    while (g_monitorBuffer.tryPop(rec)) ++n;
    return n;
}

void BM_PcDrain(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    simgpu_prof_reset();
    PcSamplingEngine engine;
    engine.initialize(MonitorOptions{}, Context());
    engine.start();
    engine.onScopeStart("bench");
    size_t pushed = 0;
    for (auto _ : state) {
        // Only drainData is timed; queuing the scripted records and emptying the ring are paused.
        state.PauseTiming();
        QueuePc(n);
        state.ResumeTiming();
        engine.drainData();
        state.PauseTiming();
        pushed += DrainRing();
        state.ResumeTiming();
    }
    engine.shutdown();
    // Items are ring records, not PC records: with two stall entries each, n PCs may give up to 2n
    // items.
    state.SetItemsProcessed(static_cast<int64_t>(pushed));
}

void BM_PcDrainBaseline(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    simgpu_prof_reset();
    const EngineContext ctx = Context();
    CUpti_PCSamplingEnableParams en{};
    en.size = CUpti_PCSamplingEnableParamsSize;
    en.ctx = ctx.ctx;
    cuptiPCSamplingEnable(&en);
    // Room for three stall entries per PC, more than the two each scripted record carries.
    std::vector<CUpti_PCSamplingStallReason> stalls(n * 3);
    std::vector<CUpti_PCSamplingPCData> pcs(n);
    CUpti_PCSamplingData data{};
    data.size = sizeof data;
    // collectNumPcs is n, so a single read can take all n queued records.
    data.collectNumPcs = n;
    data.pPcData = pcs.data();
    ActivityRecord prebuilt{};
    prebuilt.type = static_cast<uint8_t>(TraceType::ProfileSample);
    size_t pushed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QueuePc(n);
        for (size_t i = 0; i < n; ++i) {
            // Pointers and a capacity of three are set again before every read, outside the timed
            // part; the push loop below uses whatever count the read leaves in each entry.
            pcs[i].stallReason = &stalls[i * 3];
            pcs[i].stallReasonCount = 3;
        }
        state.ResumeTiming();
        CUpti_PCSamplingGetDataParams get{};
        get.size = CUpti_PCSamplingGetDataParamsSize;
        get.ctx = ctx.ctx;
        get.pcSamplingData = &data;
        cuptiPCSamplingGetData(&get);
        // One prebuilt record is pushed per stall entry of each PC the read returned, standing in
        // for the engine's own record building.
        for (size_t i = 0; i < data.totalNumPcs; ++i)
            for (size_t j = 0; j < pcs[i].stallReasonCount; ++j) g_monitorBuffer.tryPush(prebuilt);
        state.PauseTiming();
        pushed += DrainRing();
        state.ResumeTiming();
    }
    CUpti_PCSamplingDisableParams dis{};
    dis.size = CUpti_PCSamplingDisableParamsSize;
    dis.ctx = ctx.ctx;
    cuptiPCSamplingDisable(&dis);
    state.SetItemsProcessed(static_cast<int64_t>(pushed));
}

void QueueSass(size_t n) {
    const uint64_t ids[] = {1001, 1002, 1003, 1004};
    // Four metric ids, each with a value, per record; together with four instances per record this
    // sets the work per record.
    const uint64_t values[] = {1, 2, 3, 4};
    for (size_t i = 0; i < n; ++i)
        simgpu_prof_sass_add_record(1, "_Z6kernelPfi", static_cast<uint32_t>(i * 16), ids, values, 4);
}

void BM_SassCollect(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    simgpu_prof_reset();
    simgpu_prof_sass_set_instances(4);
    SassMetricsEngine engine;
    engine.initialize(MonitorOptions{}, Context());
    engine.start();
    size_t samples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QueueSass(n);
        state.ResumeTiming();
        // The count per iteration is the number of samples CollectSamples returned for that scope.
        samples += engine.CollectSamples().size();
    }
    engine.shutdown();
    state.SetItemsProcessed(static_cast<int64_t>(samples));
}

void BM_SassCollectBaseline(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    simgpu_prof_reset();
    simgpu_prof_sass_set_instances(4);
    SassMetricsEngine engine;  // only to configure and enable the simulated device
    const EngineContext ctx = Context();
    engine.initialize(MonitorOptions{}, ctx);
    engine.start();
    std::vector<CUpti_SassMetrics_Data> records(n);
    std::vector<CUpti_SassMetrics_InstanceValue> values(n * 4);
    size_t samples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QueueSass(n);
        state.ResumeTiming();
        CUpti_SassMetricsGetDataProperties_Params props{};
        props.structSize = CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE;
        props.ctx = ctx.ctx;
        cuptiSassMetricsGetDataProperties(&props);
        // Each record gets its own four-instance slice of values, reset every iteration before the
        // flush writes into it.
        for (size_t i = 0; i < n; ++i) records[i].pInstanceValues = &values[i * 4];
        CUpti_SassMetricsFlushData_Params flush{};
        flush.structSize = CUpti_SassMetricsFlushData_Params_STRUCT_SIZE;
        flush.ctx = ctx.ctx;
        // The flush is sized from the properties just read, not from n.
        flush.numOfPatchedInstructionRecords = props.numOfPatchedInstructionRecords;
        flush.numOfInstances = props.numOfInstances;
        flush.pMetricsData = records.data();
        cuptiSassMetricsFlushData(&flush);
        // For example, 256 records with 4 instances give 1024 samples per iteration.
        samples += flush.numOfPatchedInstructionRecords * flush.numOfInstances;
        benchmark::DoNotOptimize(values.data());
    }
    engine.shutdown();
    state.SetItemsProcessed(static_cast<int64_t>(samples));
}

// Each benchmark runs at a small and a larger record count, and each pair uses the same counts, so
// engine and baseline can be compared side by side.
BENCHMARK(BM_PcDrain)->Arg(256)->Arg(2048);
BENCHMARK(BM_PcDrainBaseline)->Arg(256)->Arg(2048);
BENCHMARK(BM_SassCollect)->Arg(256)->Arg(4096);
BENCHMARK(BM_SassCollectBaseline)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
