// A busy program under monitoring, on the simulated GPU
// (tests/simgpu/run-on-simgpu.sh <builddir> bench/workload/workload_bench [flags]):
// worker threads, each in nested scopes, launch kernels on their own stream
// with pinned asynchronous copies both ways, asynchronous sets, event and
// stream synchronisations, external correlation and allocations, at a paced
// rate of ring records per second. Modes: stacks (call stacks, memory tracking
// and 10 ms sampling on), nostacks (the same without call stacks) and off (the
// same program without a session, the baseline).
//
// Per run it reports the records offered and written per second, the ring's and
// CUPTI's drops, the ring's peak fill, the collector thread's CPU share and,
// from a wall-clock sampling profiler on the monitor's threads, where the
// collector spends its time.
//
// Flags (besides Google Benchmark's): --load_seconds=N (default 5),
// --load_rates=a,b,... records/s (default 25000,50000,100000,150000),
// --load_threads=N (default 8), --load_modes=stacks,nostacks,off,
// --load_phases=0 turns the profiler off, --load_burst=1 runs only the burst
// then calm case: the threads launch as fast as they can for --load_seconds,
// then one thread launches 3000 kernels at a modest pace inside a scope
// "calm"; it reports how many calm launches were written with that scope.

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor.h"
#include "core/ring_buffer.h"
#include "mervo/mervo.h"
#include "simgpu_control.h"

namespace {

int g_seconds = 5;
int g_threads = 8;
bool g_phases = true;
bool g_burst = false;

// ---- workload ---------------------------------------------------------------

void KernelA() {}
void KernelB() {}
void KernelC() {}
void KernelD() {}
const void* const kKernels[] = {reinterpret_cast<const void*>(&KernelA), reinterpret_cast<const void*>(&KernelB),
                                reinterpret_cast<const void*>(&KernelC), reinterpret_cast<const void*>(&KernelD)};

void PrepareSim() {
    simgpu_reset();
    simgpu_register_kernel(kKernels[0], "_Z9gemm_tileILi128EEvPKfS1_Pfiii");
    simgpu_register_kernel(kKernels[1], "_Z14layernorm_fwdPKfPfS1_S1_ii");
    simgpu_register_kernel(kKernels[2], "_Z12softmax_bwdPKfS0_Pfii");
    simgpu_register_kernel(kKernels[3], "_Z10adam_stepPfS_S_PKfffffi");
    // Short kernels and fast copies: the device keeps up, the client is measured.
    simgpu_set_kernel_duration(nullptr, 2000, 0);
    simgpu_set_copy_model(1000, 50.0);
    (void)cudaFree(nullptr);
}

// Ring records one iteration offers: 4 kernels, 2 copies, 1 set, 2 syncs, and
// an allocation and release every kAllocEvery iterations.
constexpr int kAllocEvery = 8;
constexpr double kRecordsPerIteration = 4 + 2 + 1 + 2 + 2.0 / kAllocEvery;

struct Worker {
    cudaStream_t stream = nullptr;
    cudaEvent_t event = nullptr;
    void* host = nullptr;
    void* dev = nullptr;
    uint64_t iterations = 0;
};

void Launch(const void* fn, cudaStream_t s, void* arg) {
    void* args[] = {&arg};
    (void)cudaLaunchKernel(fn, dim3(64), dim3(256), args, 0, s);
}

// Some depth, as a training step has, so that call stacks are realistic.
__attribute__((noinline)) void Forward(Worker& w) {
    mervo::ScopedMonitor fwd("forward");
    (void)cudaMemcpyAsync(w.dev, w.host, 4096, cudaMemcpyHostToDevice, w.stream);
    Launch(kKernels[0], w.stream, w.dev);
    Launch(kKernels[1], w.stream, w.dev);
    (void)cudaMemsetAsync(w.dev, 0, 4096, w.stream);
}

__attribute__((noinline)) void Backward(Worker& w) {
    mervo::ScopedMonitor bwd("backward");
    Launch(kKernels[2], w.stream, w.dev);
    Launch(kKernels[3], w.stream, w.dev);
    (void)cudaEventRecord(w.event, w.stream);
    (void)cudaEventSynchronize(w.event);
    (void)cudaMemcpyAsync(w.host, w.dev, 4096, cudaMemcpyDeviceToHost, w.stream);
}

__attribute__((noinline)) void TrainStep(Worker& w, uint64_t id) {
    mervo::ScopedMonitor step("train_step");
    mervo::pushExternalCorrelation(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, id);
    Forward(w);
    Backward(w);
    (void)cudaStreamSynchronize(w.stream);
    mervo::popExternalCorrelation(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0);
    if (id % kAllocEvery == 0) {
        void* scratch = nullptr;
        if (cudaMalloc(&scratch, 1 << 20) == cudaSuccess) (void)cudaFree(scratch);
    }
}

void RunWorker(int index, double iterationsPerSecond, std::chrono::steady_clock::time_point end, Worker& w) {
    (void)cudaStreamCreate(&w.stream);
    (void)cudaEventCreate(&w.event);
    (void)cudaMallocHost(&w.host, 4096);
    (void)cudaMalloc(&w.dev, 4096);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t base = static_cast<uint64_t>(index) << 40;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
        const auto due =
            start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(w.iterations) * 1e9 /
                                                                  iterationsPerSecond));
        if (now < due) {
            std::this_thread::sleep_until(std::min(due, end));
            continue;
        }
        TrainStep(w, base + ++w.iterations);
    }
    (void)cudaStreamSynchronize(w.stream);
    (void)cudaFree(w.dev);
    (void)cudaFreeHost(w.host);
    (void)cudaEventDestroy(w.event);
    (void)cudaStreamDestroy(w.stream);
}

// ---- what reached the files -------------------------------------------------

struct Written {
    uint64_t kernels = 0, copies = 0, sets = 0, syncs = 0, allocs = 0;
    uint64_t total() const { return kernels + copies + sets + syncs + allocs; }
};

// Rows of a batch line: the arrays inside its "rows" member (cells are numbers).
uint64_t RowsOf(const std::string& line) {
    const size_t at = line.find("\"rows\":[");
    if (at == std::string::npos) return 0;
    uint64_t n = 0;
    for (size_t i = at + 8; i < line.size() && line[i] != ']'; ++i) {
        if (line[i] == '[') {
            ++n;
            const size_t close = line.find(']', i);
            if (close == std::string::npos) break;
            i = close;
        }
    }
    return n;
}

// Reads plain and gzip files alike (rotated files are compressed).
void CountFile(const std::string& path, Written& w) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return;
    std::string line;
    std::vector<char> buf(1 << 16);
    for (;;) {
        line.clear();
        bool any = false;
        while (gzgets(f, buf.data(), static_cast<int>(buf.size())) != nullptr) {
            any = true;
            line += buf.data();
            if (!line.empty() && line.back() == '\n') break;
        }
        if (!any) break;
        const auto is = [&](const char* type) { return line.compare(0, std::strlen(type), type) == 0; };
        if (is("{\"type\":\"memset_event\"") || line.find("\"type\":\"memset_event\"") < 32) {
            ++w.sets;
        } else if (line.find("\"type\":\"kernel_event_batch\"") < 32) {
            w.kernels += RowsOf(line);
        } else if (line.find("\"type\":\"memcpy_event_batch\"") < 32) {
            w.copies += RowsOf(line);
        } else if (line.find("\"type\":\"synchronization_event_batch\"") < 32) {
            w.syncs += RowsOf(line);
        } else if (line.find("\"type\":\"memory_alloc_event_batch\"") < 32) {
            w.allocs += RowsOf(line);
        }
    }
    gzclose(f);
}

Written CountWritten(const std::filesystem::path& dir) {
    Written w;
    for (const auto& e : std::filesystem::directory_iterator(dir)) CountFile(e.path().string(), w);
    return w;
}

// ---- wall-clock sampling profiler on the monitor's threads -----------------

constexpr int kMaxFrames = 40;
constexpr size_t kMaxSamples = 1 << 17;
struct Sample {
    pid_t tid;
    int depth;
    void* frames[kMaxFrames];
};
Sample* g_samples = nullptr;
std::atomic<size_t> g_sampleCount{0};

void OnProfileSignal(int, siginfo_t*, void*) {
    const int saved = errno;
    const size_t i = g_sampleCount.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxSamples) {
        Sample& s = g_samples[i];
        s.tid = static_cast<pid_t>(syscall(SYS_gettid));
        s.depth = backtrace(s.frames, kMaxFrames);
    }
    errno = saved;
}

std::set<pid_t> Tasks() {
    std::set<pid_t> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(d);
    }
    return out;
}

// CPU seconds a thread has used.
double TaskCpuSeconds(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Profiler {
public:
    // Samples every thread in `tids` every `period_us` of wall-clock time.
    void start(const std::set<pid_t>& tids, long period_us) {
        if (!g_samples) g_samples = new Sample[kMaxSamples];
        g_sampleCount = 0;
        void* warm[4];
        (void)backtrace(warm, 4);  // loads the unwinder outside the handler
        struct sigaction sa{};
        sa.sa_sigaction = &OnProfileSignal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPROF, &sa, &old_);
        for (pid_t tid : tids) {
            sigevent ev{};
            ev.sigev_notify = SIGEV_THREAD_ID;
            ev.sigev_signo = SIGPROF;
            ev._sigev_un._tid = tid;
            timer_t t{};
            if (timer_create(CLOCK_MONOTONIC, &ev, &t) != 0) continue;
            itimerspec its{};
            its.it_interval.tv_nsec = period_us * 1000;
            its.it_value.tv_nsec = period_us * 1000;
            timer_settime(t, 0, &its, nullptr);
            timers_.push_back(t);
        }
    }
    void stop() {
        for (timer_t t : timers_) timer_delete(t);
        timers_.clear();
        // A signal already queued still finds the handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sigaction(SIGPROF, &old_, nullptr);
    }

private:
    std::vector<timer_t> timers_;
    struct sigaction old_{};
};

// Function names of an address, innermost inlined first, from the debug info.
std::map<void*, std::vector<std::string>> Symbolize(const std::set<void*>& addrs) {
    std::map<std::string, std::vector<std::pair<void*, uintptr_t>>> byModule;
    for (void* a : addrs) {
        Dl_info info{};
        if (dladdr(a, &info) == 0 || info.dli_fname == nullptr) continue;
        const uintptr_t off = reinterpret_cast<uintptr_t>(a) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
        byModule[info.dli_fname].push_back({a, off});
    }
    std::map<void*, std::vector<std::string>> out;
    for (auto& [module, list] : byModule) {
        std::string path = module;
        if (path.find('/') == std::string::npos) path = "/proc/self/exe";
        const std::string in = "/tmp/mervo_workload_addrs_" + std::to_string(getpid());
        {
            std::ofstream f(in);
            for (auto& [a, off] : list) f << "0x" << std::hex << off << "\n";
        }
        // -a starts each address's block with the address; then name and place
        // pairs, innermost inlined function first.
        const std::string cmd = "addr2line -a -f -i -C -e '" + path + "' < " + in + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) continue;
        std::map<uintptr_t, void*> byOffset;
        for (auto& [a, off] : list) byOffset[off] = a;
        char buf[8192];
        void* current = nullptr;
        bool name_line = true;
        while (fgets(buf, sizeof buf, p)) {
            std::string s(buf);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            if (s.rfind("0x", 0) == 0 && s.find(' ') == std::string::npos) {
                auto it = byOffset.find(static_cast<uintptr_t>(std::stoull(s, nullptr, 16)));
                current = it == byOffset.end() ? nullptr : it->second;
                name_line = true;
                continue;
            }
            if (current && name_line) {
                out[current].push_back(s == "??" ? std::filesystem::path(module).filename().string() : s);
            }
            name_line = !name_line;
        }
        pclose(p);
        std::filesystem::remove(in);
    }
    return out;
}

// Where a collector sample was: the outer phase (which collector step) and the
// work under it (what the time went to).
struct Phase {
    const char* pattern;
    const char* label;
};
const Phase kOuter[] = {
    {"FlushAllBatches", "flush"},
    {"drainProfilingData", "profiling drain"},
    {"FinalDrain", "final drain"},
    {"RouteKernel", "route kernel"},
    {"RouteMemcpy", "route memcpy"},
    {"RouteMemset", "route memset"},
    {"RouteSynchronization", "route sync"},
    {"RouteMemoryAlloc", "route alloc"},
    {"RouteRange", "route range"},
    {"RouteProfileSample", "route sample"},
    {"SleepOneMs", "idle (1 ms sleep)"},
    {"tryPop", "ring pop"},
    {"nanosleep", "idle (1 ms sleep)"},
};
const Phase kWork[] = {
    {"buildJson", "render line"},
    {"FileChannel::write", "file write"},
    {"FileLogSink", "file write"},
    {"rotate", "rotation"},
    {"compress", "gzip"},
    {"flushDictionary", "dictionary"},
    {"flushSourceContent", "source files"},
    {"flushDisassembly", "disassembly"},
    {"StackRegistry", "stack text"},
    {"intern", "interning"},
    {"lll_lock_wait", "lock wait"},
    {"pthread_mutex_lock", "lock wait"},
    {"futex", "lock wait"},
    {"nanosleep", "sleep"},
    {"clock_nanosleep", "sleep"},
    {"malloc", "allocation"},
    {"operator new", "allocation"},
    {"free", "allocation"},
    {"memcpy", "copy"},
    {"memmove", "copy"},
};

std::string Classify(const std::vector<std::string>& chain, const Phase* table, size_t n, bool outermost) {
    const auto match = [&](const std::string& name) -> const char* {
        for (size_t i = 0; i < n; ++i)
            if (name.find(table[i].pattern) != std::string::npos) return table[i].label;
        return nullptr;
    };
    if (outermost) {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (const char* l = match(*it)) return l;
    } else {
        for (const auto& name : chain)
            if (const char* l = match(name)) return l;
    }
    return "other";
}

struct PhaseReport {
    pid_t collector = 0;
    size_t samples = 0;
    std::vector<std::pair<size_t, std::string>> rows;  // count, "phase / work"
};

PhaseReport AnalyzeSamples() {
    const size_t n = std::min(g_sampleCount.load(), kMaxSamples);
    std::set<void*> addrs;
    for (size_t i = 0; i < n; ++i)
        for (int f = 0; f < g_samples[i].depth; ++f) addrs.insert(g_samples[i].frames[f]);
    const auto names = Symbolize(addrs);
    PhaseReport r;
    std::vector<std::vector<std::string>> chains(n);
    for (size_t i = 0; i < n; ++i) {
        for (int f = 1; f < g_samples[i].depth; ++f) {  // frame 0 is the handler
            auto it = names.find(g_samples[i].frames[f]);
            if (it != names.end()) chains[i].insert(chains[i].end(), it->second.begin(), it->second.end());
        }
        const bool collector = std::any_of(chains[i].begin(), chains[i].end(), [](const std::string& s) {
            return s.find("mervo::CollectorLoop") != std::string::npos;
        });
        if (collector) r.collector = g_samples[i].tid;
    }
    std::map<std::string, size_t> counts;
    static const bool dump = std::getenv("LOAD_BENCH_DUMP") != nullptr;
    for (size_t i = 0; i < n; ++i) {
        if (g_samples[i].tid != r.collector) continue;
        const auto& chain = chains[i];
        ++r.samples;
        const std::string outer = Classify(chain, kOuter, std::size(kOuter), true);
        const std::string work = Classify(chain, kWork, std::size(kWork), false);
        // LOAD_BENCH_DUMP=<work>: print the stacks of the samples of that work.
        if (dump && work == std::getenv("LOAD_BENCH_DUMP")) {
            std::fprintf(stderr, "sample %zu:", i);
            for (const auto& s : chain) std::fprintf(stderr, " | %.120s", s.c_str());
            std::fprintf(stderr, "\n");
        }
        ++counts[outer + " / " + work];
    }
    for (auto& [k, v] : counts) r.rows.push_back({v, k});
    std::sort(r.rows.rbegin(), r.rows.rend());
    return r;
}

// ---- one run ----------------------------------------------------------------

enum Mode { kStacks = 0, kNoStacks = 1, kOff = 2 };
const char* ModeName(int m) { return m == kStacks ? "stacks" : m == kNoStacks ? "nostacks" : "off"; }

// No profiling engine: memory tracking, sampling every 10 ms and, if asked, stacks; the log is dir/<app>.log.
bool InitHostSession(const std::string& app, const std::filesystem::path& dir, bool stacks) {
    mervo::InitOptions o;
    o.app_name = app;
    o.log_path = (dir / (app + ".log")).string();
    o.profiling_engine = mervo::ProfilingEngine::None;
    o.enable_stack_trace = stacks;
    o.enable_memory_tracking = true;
    o.system_sample_rate_ms = 10;
    o.sampling_auto_start = true;
    return mervo::init(o);
}

void BM_Load(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    PrepareSim();
    const auto dir =
        std::filesystem::temp_directory_path() / ("mervo_workload_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    uint64_t iterations = 0;
    uint64_t ringDrops = 0;
    double collectorCpu = 0;
    size_t maxFill = 0;
    PhaseReport phases;
    Written written;
    double elapsed = 0;
    for (auto _ : state) {
        const std::set<pid_t> before = Tasks();
        if (mode != kOff) {
            if (!InitHostSession("load", dir, mode == kStacks)) {
                state.SkipWithError("init failed");
                return;
            }
        }
        std::set<pid_t> monitorThreads;
        for (pid_t t : Tasks())
            if (!before.count(t)) monitorThreads.insert(t);
        Profiler profiler;
        if (g_phases && mode != kOff) profiler.start(monitorThreads, 1000);
        std::map<pid_t, double> cpuBefore;
        for (pid_t t : monitorThreads) cpuBefore[t] = TaskCpuSeconds(t);

        const uint64_t dropsBefore = mervo::Monitor::DroppedRecordCount();
        const double perThread = rate / kRecordsPerIteration / g_threads;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(g_seconds);
        std::vector<Worker> workers(static_cast<size_t>(g_threads));
        std::vector<std::thread> threads;
        std::atomic<bool> running{true};
        std::thread watcher([&] {
            while (running.load()) {
                maxFill = std::max<size_t>(maxFill, mervo::g_monitorBuffer.pending());
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        for (int t = 0; t < g_threads; ++t)
            threads.emplace_back(RunWorker, t, perThread, end, std::ref(workers[static_cast<size_t>(t)]));
        for (auto& th : threads) th.join();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        if (g_phases && mode != kOff) profiler.stop();
        phases = g_phases && mode != kOff ? AnalyzeSamples() : PhaseReport{};
        if (phases.collector != 0 && cpuBefore.count(phases.collector))
            collectorCpu = (TaskCpuSeconds(phases.collector) - cpuBefore[phases.collector]) / elapsed;
        if (mode != kOff) mervo::shutdown();
        running = false;
        watcher.join();
        ringDrops = mervo::Monitor::DroppedRecordCount() - dropsBefore;
        for (auto& w : workers) iterations += w.iterations;
        if (mode != kOff) written = CountWritten(dir);
    }
    std::filesystem::remove_all(dir);

    const double offered = static_cast<double>(iterations) * kRecordsPerIteration;
    state.counters["offered_per_s"] = offered / elapsed;
    if (mode != kOff) {
        state.counters["written_per_s"] = static_cast<double>(written.total()) / elapsed;
        state.counters["ring_drops"] = static_cast<double>(ringDrops);
        state.counters["lost"] = std::max(0.0, offered - static_cast<double>(written.total()));
        state.counters["peak_ring_fill"] = static_cast<double>(maxFill);
        if (phases.collector != 0) state.counters["collector_cpu_pct"] = 100.0 * collectorCpu;
    }
    state.SetLabel(ModeName(mode));
    if (phases.samples > 0) {
        std::fprintf(stderr, "  collector time, %s at %.0f records/s (%zu samples of 1 ms):\n", ModeName(mode),
                     rate, phases.samples);
        size_t shown = 0;
        for (const auto& [count, what] : phases.rows) {
            if (++shown > 12) break;
            std::fprintf(stderr, "    %5.1f%%  %s\n", 100.0 * static_cast<double>(count) / phases.samples,
                         what.c_str());
        }
    }
}

// Every line of the session's files, plain or compressed, to `each`.
template <typename Each>
void ForEachLine(const std::filesystem::path& dir, Each&& each) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        gzFile f = gzopen(e.path().c_str(), "rb");
        if (!f) continue;
        std::string line;
        std::vector<char> buf(1 << 16);
        while (gzgets(f, buf.data(), static_cast<int>(buf.size())) != nullptr) {
            line += buf.data();
            if (line.empty() || line.back() != '\n') continue;
            each(line);
            line.clear();
        }
        gzclose(f);
    }
}

void CalmKernel() {}

// The burst: every worker's training step back to back, with no pause.
void RunBurst(std::chrono::steady_clock::time_point end, Worker& w) {
    RunWorker(0, 1e12, end, w);
}

void BM_BurstThenCalm(benchmark::State& state) {
    constexpr int kCalm = 3000;
    PrepareSim();
    simgpu_register_kernel(reinterpret_cast<const void*>(&CalmKernel), "_Z9calm_stepv");
    const auto dir = std::filesystem::temp_directory_path() / ("mervo_burst_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    uint64_t withScope = 0, details = 0, rows = 0, ringDrops = 0;
    std::string dropped;
    double calmSeconds = 0;
    for (auto _ : state) {
        if (!InitHostSession("burst", dir, true)) {
            state.SkipWithError("init failed");
            return;
        }
        const uint64_t dropsBefore = mervo::Monitor::DroppedRecordCount();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_seconds);
        std::vector<Worker> workers(static_cast<size_t>(g_threads));
        std::vector<std::thread> threads;
        for (int t = 0; t < g_threads; ++t) threads.emplace_back(RunBurst, end, std::ref(workers[static_cast<size_t>(t)]));
        for (auto& th : threads) th.join();
        const auto calmStart = std::chrono::steady_clock::now();
        {
            mervo::ScopedMonitor calm("calm");
            for (int i = 0; i < kCalm; ++i) {
                Launch(reinterpret_cast<const void*>(&CalmKernel), nullptr, nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            (void)cudaDeviceSynchronize();
        }
        calmSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - calmStart).count();
        mervo::shutdown();
        ringDrops = mervo::Monitor::DroppedRecordCount() - dropsBefore;
        // The calm kernel's id, then its rows (kernel_id is the second cell).
        std::string calmId;
        ForEachLine(dir, [&](const std::string& line) {
            const size_t at = line.find("\":\"calm_step()\"");
            if (calmId.empty() && at != std::string::npos && line.find("\"type\":\"dictionary_update\"") < 32)
                calmId = line.substr(line.rfind('"', at - 1) + 1, at - line.rfind('"', at - 1) - 1);
        });
        const std::regex calmRow("\\[-?[0-9]+," + (calmId.empty() ? std::string("x") : calmId) + ",");
        ForEachLine(dir, [&](const std::string& line) {
            if (line.find("\"type\":\"kernel_event_batch\"") < 32)
                rows += static_cast<uint64_t>(std::distance(
                    std::sregex_iterator(line.begin(), line.end(), calmRow), std::sregex_iterator()));
            if (line.find("\"type\":\"kernel_detail\"") != std::string::npos &&
                line.find("calm_step()") != std::string::npos) {
                ++details;
                if (line.find("\"user_scope\":\"calm|calm_step()\"") != std::string::npos) ++withScope;
            }
            const size_t at = line.find("\"dropped\":{");
            if (at != std::string::npos && line.find("\"type\":\"shutdown\"") != std::string::npos)
                dropped = line.substr(at, line.find('}', at) - at + 1);
        });
    }
    std::filesystem::remove_all(dir);
    state.counters["calm_launches"] = kCalm;
    state.counters["calm_with_scope"] = static_cast<double>(withScope);
    state.counters["calm_rows"] = static_cast<double>(rows);
    state.counters["calm_details"] = static_cast<double>(details);
    state.counters["ring_drops"] = static_cast<double>(ringDrops);
    state.counters["calm_s"] = calmSeconds;
    state.SetLabel(dropped.empty() ? "no loss line" : dropped);
}

std::vector<int64_t> ParseList(const std::string& text) {
    std::vector<int64_t> out;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty()) out.push_back(std::stoll(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int64_t> rates = {25000, 50000, 100000, 150000};
    std::vector<int64_t> modes = {kStacks, kNoStacks, kOff};
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](const char* flag) -> const char* {
            const size_t n = std::strlen(flag);
            return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
        };
        if (const char* v = value("--load_seconds=")) {
            g_seconds = std::max(1, std::atoi(v));
        } else if (const char* v = value("--load_rates=")) {
            rates = ParseList(v);
        } else if (const char* v = value("--load_threads=")) {
            g_threads = std::max(1, std::atoi(v));
        } else if (const char* v = value("--load_burst=")) {
            g_burst = std::atoi(v) != 0;
        } else if (const char* v = value("--load_phases=")) {
            g_phases = std::atoi(v) != 0;
        } else if (const char* v = value("--load_modes=")) {
            modes.clear();
            std::stringstream ss(v);
            for (std::string m; std::getline(ss, m, ',');)
                modes.push_back(m == "stacks" ? kStacks : m == "nostacks" ? kNoStacks : kOff);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (g_burst) {
        benchmark::RegisterBenchmark("BM_BurstThenCalm", BM_BurstThenCalm)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        rates.clear();
    }
    for (int64_t rate : rates)
        for (int64_t mode : modes)
            benchmark::RegisterBenchmark("BM_Load", BM_Load)
                ->Args({rate, mode})
                ->ArgNames({"rate", "mode"})
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
