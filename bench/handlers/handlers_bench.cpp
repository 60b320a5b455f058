// Cost of the handlers, each figure next to its baseline in the same run; run on
// the simulated GPU (tests/simgpu/run-on-simgpu.sh <builddir> <this program>):
// - time a kernel launch takes on the application thread (median, p99), with no
//   subscriber, with monitoring, and with monitoring plus call stacks;
// - kernel records per second through BufferCompleted, with and without handlers;
// - kernels per second that reach the device file at a few offered launch rates,
//   and how many were dropped, next to the same launches unmonitored;
// - what the end of a session adds to resident memory when a full launch table
//   (1,000,000 entries) is taken out: gathered whole, and one entry at a time.

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/handlers/launch_table.h"
#include "core/monitor.h"
#include "core/ring/ring_buffer.h"
#include "json/json.h"
#include "mervo/mervo.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void BenchKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&BenchKernel); }

void PrepareSim() {
    simgpu_reset();
    simgpu_register_kernel(Fn(), "_Z11benchKernelv");
    (void)cudaFree(nullptr);
}

// Pops the ring as the collector does: at once while records wait, a
// millisecond's sleep once it is empty (a consumer spinning on an empty ring
// would take a core, or half of one, from the threads measured).
class RingDrainer {
public:
    RingDrainer()
        : thread_([this] {
              ActivityRecord rec;
              while (!stop_.load(std::memory_order_relaxed))
                  if (!g_monitorBuffer.tryPop(rec)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }) {}
    ~RingDrainer() {
        stop_.store(true);
        thread_.join();
        ActivityRecord rec;
        while (g_monitorBuffer.tryPop(rec)) {
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the client switches on in CUPTI, in its order: callback domains and
// ids, and activity kinds (each with the enable flag it passed).
struct ClientEnables {
    std::vector<std::pair<uint32_t, int>> domains;
    std::vector<std::tuple<uint32_t, int, uint32_t>> callbacks;
    std::vector<std::pair<bool, int>> kinds;
    size_t unknown = 0;  // other switching calls, which are not replayed
};

// Read from the calls a monitoring backend makes as it starts.
ClientEnables EnablesOfClient(const MonitorOptions& options) {
    ClientEnables e;
    CuptiBackend client;
    simgpu_call_log_clear();
    client.initialize(options);
    client.start();
    char entry[256];
    for (size_t i = 0; simgpu_call_log_get(i, entry, sizeof entry) >= 0; ++i) {
        unsigned enable = 0, cbid = 0;
        int domain = 0, kind = 0;
        if (std::sscanf(entry, "cuptiEnableCallback(%u,%d,%u)", &enable, &domain, &cbid) == 3)
            e.callbacks.emplace_back(enable, domain, cbid);
        else if (std::sscanf(entry, "cuptiEnableDomain(%u,%d)", &enable, &domain) == 2)
            e.domains.emplace_back(enable, domain);
        else if (std::sscanf(entry, "cuptiActivityEnable(%d)", &kind) == 1)
            e.kinds.emplace_back(true, kind);
        else if (std::sscanf(entry, "cuptiActivityDisable(%d)", &kind) == 1)
            e.kinds.emplace_back(false, kind);
        else if (std::strncmp(entry, "cuptiEnable", 11) == 0 || std::strncmp(entry, "cuptiActivityEnable", 19) == 0 ||
                 std::strncmp(entry, "cuptiActivityDisable", 20) == 0)
            ++e.unknown;
    }
    client.stop();
    client.shutdown();
    return e;
}

void CUPTIAPI IgnoreCallback(void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}

void CUPTIAPI GiveBuffer(uint8_t** buffer, size_t* size, size_t* maxRecords) {
    constexpr size_t kSize = 8u << 20;
    *buffer = static_cast<uint8_t*>(std::aligned_alloc(8, kSize));
    *size = *buffer ? kSize : 0;
    *maxRecords = 0;
}

void CUPTIAPI DropBuffer(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t) { std::free(buffer); }

// The platform's own work for what the client enables: a subscriber with the
// client's callbacks and activity kinds, whose callback and buffers do nothing.
class PlatformOnly {
public:
    explicit PlatformOnly(const MonitorOptions& options) : enables_(EnablesOfClient(options)) {
        if (cuptiSubscribe(&sub_, &IgnoreCallback, nullptr) != CUPTI_SUCCESS) {
            sub_ = nullptr;
            return;
        }
        for (const auto& [enable, domain] : enables_.domains)
            (void)cuptiEnableDomain(enable, sub_, static_cast<CUpti_CallbackDomain>(domain));
        for (const auto& [enable, domain, cbid] : enables_.callbacks)
            (void)cuptiEnableCallback(enable, sub_, static_cast<CUpti_CallbackDomain>(domain), cbid);
        (void)cuptiActivityRegisterCallbacks(&GiveBuffer, &DropBuffer);
        for (const auto& [enable, kind] : enables_.kinds)
            (void)(enable ? cuptiActivityEnable(static_cast<CUpti_ActivityKind>(kind))
                          : cuptiActivityDisable(static_cast<CUpti_ActivityKind>(kind)));
    }
    ~PlatformOnly() {
        (void)cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
        for (const auto& [enable, kind] : enables_.kinds)
            if (enable) (void)cuptiActivityDisable(static_cast<CUpti_ActivityKind>(kind));
        if (sub_) (void)cuptiUnsubscribe(sub_);
    }
    PlatformOnly(const PlatformOnly&) = delete;
    PlatformOnly& operator=(const PlatformOnly&) = delete;
    bool ok() const {
        return sub_ != nullptr && !enables_.callbacks.empty() && !enables_.kinds.empty() && enables_.unknown == 0;
    }

private:
    ClientEnables enables_;
    CUpti_SubscriberHandle sub_ = nullptr;
};

// mode 0: no subscriber; 1: monitoring; 2: monitoring with call stacks;
// 3: monitoring once the program has captured a stream (every launch then
// asks whether its stream is being captured); 4: platform only, the simulated
// CUPTI's own work for what monitoring enables (monitoring - platform only is
// what the client adds).
void BM_LaunchLatency(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int perThread = mode == 2 ? 2000 : 20000;
    PrepareSim();
    std::unique_ptr<PlatformOnly> platform;
    if (mode == 4) {
        platform = std::make_unique<PlatformOnly>(MonitorOptions{});
        if (!platform->ok()) {
            state.SkipWithError("the client's enables were not found or not all replayed");
            return;
        }
    }
    std::unique_ptr<CuptiBackend> backend;
    if (mode > 0 && mode < 4) {
        MonitorOptions options;
        options.enable_stack_trace = mode == 2;
        backend = std::make_unique<CuptiBackend>();
        backend->initialize(options);
        backend->start();
    }
    if (mode == 3) {
        cudaStream_t s = nullptr;
        cudaGraph_t g = nullptr;
        (void)cudaStreamCreate(&s);
        (void)cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed);
        (void)cudaStreamEndCapture(s, &g);
        (void)cudaGraphDestroy(g);
        (void)cudaStreamDestroy(s);
    }
    RingDrainer drainer;
    std::vector<int64_t> all;
    for (auto _ : state) {
        std::vector<std::vector<int64_t>> lat(static_cast<size_t>(threads));
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&, t] {
                (void)cudaFree(nullptr);
                auto& mine = lat[static_cast<size_t>(t)];
                mine.reserve(static_cast<size_t>(perThread));
                for (int i = 0; i < perThread; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    (void)cudaLaunchKernel(Fn(), dim3(4), dim3(128), nullptr, 0, nullptr);
                    const auto t1 = std::chrono::steady_clock::now();
                    mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
                }
            });
        }
        for (auto& th : ts) th.join();
        for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    }
    if (backend) {
        backend->stop();
        backend->shutdown();
    }
    std::sort(all.begin(), all.end());
    state.counters["median_ns"] = static_cast<double>(all[all.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(all[all.size() * 99 / 100]);
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
    state.SetLabel(mode == 0   ? "no subscriber"
                   : mode == 1 ? "monitoring"
                   : mode == 2 ? "monitoring+stacks"
                   : mode == 3 ? "monitoring, after a capture"
                               : "platform only");
}
BENCHMARK(BM_LaunchLatency)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 4, 8}})
    ->ArgNames({"mode", "threads"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Kernel records through the backend's buffer callback: handlers 0 = none
// (every record falls through), 1 = the built-in handlers joining each record
// with a pending launch.
void BM_BufferCompleted(benchmark::State& state) {
    const bool withHandlers = state.range(0) != 0;
    constexpr uint32_t kRecords = 4096;
    PrepareSim();
    simgpu_set_delivery_interval_ms(0);
    CuptiBackend backend;
    if (withHandlers)
        for (auto& h : CreateBuiltinHandlers(&backend)) backend.RegisterHandler(h);
    g_activeBackend.store(&backend);
    (void)cuptiActivityRegisterCallbacks(&CuptiBackend::BufferRequested, &CuptiBackend::BufferCompleted);
    (void)cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    const char* name = simgpu_intern("_Z11benchKernelv");
    uint32_t corr = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t i = 0; i < kRecords; ++i, ++corr) {
            CUpti_ActivityKernel10 k{};
            k.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
            k.correlationId = corr;
            k.name = name;
            k.start = 1000;
            k.end = 2000;
            k.registersPerThread = 32;
            (void)simgpu_inject_record(&k, sizeof k, 1);
            LaunchMeta m{};
            m.hasDims = true;
            m.gridX = m.gridY = m.gridZ = 1;
            m.blockX = 128, m.blockY = m.blockZ = 1;
            backend.launches_.begin(corr, m);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(simgpu_deliver_now());
        state.PauseTiming();
        ActivityRecord rec;
        while (g_monitorBuffer.tryPop(rec)) {
        }
        state.ResumeTiming();
    }
    (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    g_activeBackend.store(nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
    state.SetLabel(withHandlers ? "handlers" : "no handlers (baseline)");
}
BENCHMARK(BM_BufferCompleted)->Arg(0)->Arg(1)->ArgName("handlers")->UseRealTime();

size_t KernelRowsIn(const std::string& path) {
    size_t rows = 0;
    for (const auto& line : json::loadJsonLines(path))
        if (line["type"].get_string() == "kernel_event_batch") rows += line["rows"].get_array().size();
    return rows;
}

// Launches at `rate` per second (0 = as fast as possible) for a fixed time;
// monitored = 0 is the same loop without a session.
void BM_EndToEnd(benchmark::State& state) {
    const int64_t rate = state.range(0);
    const bool monitored = state.range(1) != 0;
    constexpr auto kRun = std::chrono::milliseconds(500);
    PrepareSim();
    simgpu_set_kernel_duration(nullptr, 1000, 0);  // the device keeps up: the client is what is measured
    const auto dir = std::filesystem::temp_directory_path() / ("mervo_handlers_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    uint64_t launched = 0;
    size_t written = 0;
    uint64_t ringDrops = 0;
    for (auto _ : state) {
        if (monitored) {
            InitOptions opts;
            opts.app_name = "bench";
            opts.log_path = (dir / "bench.log").string();
            opts.profiling_engine = ProfilingEngine::None;
            if (!init(opts)) {
                state.SkipWithError("init failed");
                return;
            }
        }
        const uint64_t dropsBefore = Monitor::DroppedRecordCount();
        const auto start = std::chrono::steady_clock::now();
        for (auto now = start; now - start < kRun; now = std::chrono::steady_clock::now()) {
            if (rate > 0) {
                const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(launched) * 1'000'000'000 / rate);
                if (now < due) {
                    std::this_thread::sleep_until(due);
                    continue;
                }
            }
            (void)cudaLaunchKernel(Fn(), dim3(4), dim3(128), nullptr, 0, nullptr);
            ++launched;
        }
        if (monitored) {
            shutdown();  // the stop-time flush may still fill the ring
            ringDrops = Monitor::DroppedRecordCount() - dropsBefore;
            written = KernelRowsIn((dir / "bench.device.log").string());
        }
    }
    std::filesystem::remove_all(dir);
    const double seconds = std::chrono::duration<double>(kRun).count();
    state.counters["launched_per_s"] = static_cast<double>(launched) / seconds;
    if (monitored) {
        state.counters["written_per_s"] = static_cast<double>(written) / seconds;
        state.counters["lost"] = static_cast<double>(launched - std::min<uint64_t>(launched, written));
        state.counters["ring_drops"] = static_cast<double>(ringDrops);
    }
    state.SetLabel(monitored ? "monitored" : "unmonitored (baseline)");
}
BENCHMARK(BM_EndToEnd)
    ->ArgsProduct({{10000, 100000, 0}, {0, 1}})
    ->ArgNames({"rate", "monitored"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Peak resident memory (VmHWM) in KiB, and its reset to the current size.
long PeakRssKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}
void ResetPeakRss() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Arg 0: the entries gathered into one vector (how the end of a session took
// them before); 1: taken one at a time, as the end of a session takes them now.
// One at a time runs first: glibc keeps what the gathered run frees, which
// would then count as resident already.
void BM_TakeAtStop(benchmark::State& state) {
    constexpr uint32_t kEntries = 1000000;
    const bool eachAtATime = state.range(0) == 1;
    double addedMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto table = std::make_unique<LaunchTable>();
        table->startSession();
        LaunchMeta meta{};
        meta.kind = LaunchMeta::Kind::Kernel;
        for (uint32_t i = 1; i <= kEntries; ++i) {
            meta.apiEnterNs = static_cast<int64_t>(kEntries - i);  // the reverse of id order
            (void)table->begin(i, meta);
        }
        ResetPeakRss();
        const long before = PeakRssKiB();
        state.ResumeTiming();
        size_t taken = 0;
        if (eachAtATime) {
            table->takeAllAtStopEach([&](uint32_t, const LaunchMeta&) { ++taken; });
        } else {
            taken = table->takeAllAtStop().size();
        }
        state.PauseTiming();
        addedMiB = static_cast<double>(PeakRssKiB() - before) / 1024.0;
        if (taken != kEntries) state.SkipWithError("not every entry was taken");
        table.reset();
        state.ResumeTiming();
    }
    state.counters["peak_added_MiB"] = addedMiB;
}
BENCHMARK(BM_TakeAtStop)->Arg(1)->Arg(0)->ArgName("one_at_a_time")->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mervo

BENCHMARK_MAIN();
