// A busy program under monitoring, on the simulated GPU
// (tests/simgpu/run-on-simgpu.sh <builddir> bench/workload/workload_bench [flags]):
// worker threads, each in nested scopes, launch kernels on their own stream
// with pinned asynchronous copies both ways, asynchronous sets, event and
// stream synchronisations, external correlation and allocations, at a paced
// rate of ring records per second. Modes: stacks (call stacks, memory tracking
// and 10 ms sampling on), nostacks (the same without call stacks) and off (the
// same program without a session, the baseline).
//
// Per run it reports the records offered and written per second, the ring's
// peak fill, the collector thread's CPU share, the 1-minute load average and,
// from a wall-clock sampling profiler on the monitor's threads, where the
// collector spends its time; and every loss, exactly: drops of the ring, of
// CUPTI and of the launch table, rows missing (or extra) of each kind against
// what the program made, and kernels and sets written without their call side
// (details, scope, external correlation, API times).
//
// Flags (besides Google Benchmark's): --load_seconds=N (default 5),
// --load_rates=a,b,... records/s (default 25000,50000,100000,150000),
// --load_threads=N (default 8), --load_modes=stacks,nostacks,off,
// --load_phases=0 turns the profiler off, --load_burst=1 runs the burst then
// calm case instead of the paced runs: the threads launch as fast as they can
// for --load_seconds, then one thread launches 3000 kernels at a modest pace
// inside a scope "calm"; it reports how many calm launches were written with
// that scope. --load_search=1, instead of the paced runs, finds per mode
// (default nostacks,stacks), the highest rate with nothing lost: trials of
// --load_seconds (default 3 here) from the first of --load_rates, doubling
// until one loses something, then bisection to 5 %, and the best pace run again
// to confirm it; it prints each trial, the best rate offered and the first
// losing one with what it lost. When the workers cannot keep their pace
// (offered under 95 % of it) before any loss, the search stops there: the rate
// is then bound by how fast the workers launch (mode off shows it unmonitored),
// not by a loss. --load_busy=N runs N processes beside the bench for the whole
// run, each spinning on a CPU (a busy machine); with any of the above.

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor.h"
#include "core/ring/ring_buffer.h"
#include "mervo/mervo.h"
#include "simgpu_control.h"

namespace {

int g_seconds = 5;
int g_threads = 8;
bool g_phases = true;
bool g_burst = false;
bool g_search = false;
int g_busy = 0;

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

// Rows of each kind: the ring records, and the scope rows, which come another way.
struct Counts {
    uint64_t kernels = 0, copies = 0, sets = 0, syncs = 0, allocs = 0, scopes = 0;
    uint64_t records() const { return kernels + copies + sets + syncs + allocs; }
};

// What the workers' program offered, exactly: per training step 4 kernels, 2
// copies, a set, 2 syncs and 3 scopes (a begin and an end row each), and an
// allocation and release at every kAllocEvery-th step id (ids count from 1 in
// each worker); per worker also its closing stream sync and its two buffers'
// allocations and releases.
Counts Expected(const std::vector<Worker>& workers) {
    Counts c;
    for (const Worker& w : workers) {
        const uint64_t n = w.iterations;
        c.kernels += 4 * n;
        c.copies += 2 * n;
        c.sets += n;
        c.syncs += 2 * n + 1;
        c.allocs += 2 * (n / kAllocEvery) + 4;
        c.scopes += 6 * n;
    }
    return c;
}

// What the files hold, and the rows that came without their call side.
struct Written {
    Counts rows;
    uint64_t details = 0;                 // kernel_detail lines
    uint64_t kernelsWithoutDetail = 0;    // rows whose launch left no geometry, scope or stack
    uint64_t kernelsWithoutExternal = 0;  // rows without the step's external correlation
    uint64_t detailsWithoutScope = 0;     // details whose scope is not the step's
    uint64_t setsWithoutCallSide = 0;     // sets without the step's scope or the call's times
    uint64_t writeFailed = 0;             // lines the files could not take, from the shutdown line
    uint64_t shutdownLines = 0;
};

// Every line of the session's files, plain or compressed (rotated files are), to `each`.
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

bool IsType(const std::string& line, const char* type) {
    return line.find("\"type\":\"" + std::string(type) + "\"") < 32;
}

// A string field's text up to its closing quote (the bench's names need no escapes).
std::string_view StringField(const std::string& line, const char* key) {
    const std::string open = "\"" + std::string(key) + "\":\"";
    const size_t at = line.find(open);
    if (at == std::string::npos) return {};
    const size_t from = at + open.size();
    return std::string_view(line).substr(from, line.find('"', from) - from);
}

uint64_t NumberField(const std::string& line, const char* key) {
    const std::string open = "\"" + std::string(key) + "\":";
    const size_t at = line.find(open);
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + open.size(), nullptr, 10);
}

// Calls each(cells, n) for every row of a batch line; the cells are integers.
template <typename Each>
void ForEachRow(const std::string& line, Each&& each) {
    const size_t at = line.find("\"rows\":[");
    if (at == std::string::npos) return;
    constexpr size_t kMaxCells = 16;
    int64_t cells[kMaxCells];
    for (const char* p = line.c_str() + at + 8; *p == '[' || *p == ',';) {
        if (*p++ == ',') continue;
        size_t n = 0;
        while (*p != ']' && *p != '\0') {
            char* end = nullptr;
            const long long v = std::strtoll(p, &end, 10);
            if (end == p) return;  // not a row of integers
            if (n < kMaxCells) cells[n++] = v;
            p = *end == ',' ? end + 1 : end;
        }
        if (*p != ']') return;
        ++p;
        each(cells, n);
    }
}

uint64_t RowCount(const std::string& line) {
    uint64_t n = 0;
    ForEachRow(line, [&](const int64_t*, size_t) { ++n; });
    return n;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Written CountWritten(const std::filesystem::path& dir) {
    Written w;
    ForEachLine(dir, [&](const std::string& line) {
        if (IsType(line, "kernel_event_batch")) {
            // Cells: ..., has_details (7), external_kind (8), external_id.
            ForEachRow(line, [&](const int64_t* c, size_t n) {
                ++w.rows.kernels;
                if (n < 10 || c[7] == 0) ++w.kernelsWithoutDetail;
                if (n < 10 || c[8] == 0) ++w.kernelsWithoutExternal;
            });
        } else if (IsType(line, "kernel_detail")) {
            ++w.details;
            const std::string_view scope = StringField(line, "user_scope");
            if (!StartsWith(scope, "train_step|forward|") && !StartsWith(scope, "train_step|backward|"))
                ++w.detailsWithoutScope;
        } else if (IsType(line, "memset_event")) {
            ++w.rows.sets;
            if (!StartsWith(StringField(line, "user_scope"), "train_step|forward|") ||
                NumberField(line, "api_start_ns") == 0 || NumberField(line, "api_exit_ns") == 0)
                ++w.setsWithoutCallSide;
        } else if (IsType(line, "memcpy_event_batch")) {
            w.rows.copies += RowCount(line);
        } else if (IsType(line, "synchronization_event_batch")) {
            w.rows.syncs += RowCount(line);
        } else if (IsType(line, "memory_alloc_event_batch")) {
            w.rows.allocs += RowCount(line);
        } else if (IsType(line, "scope_event_batch")) {
            w.rows.scopes += RowCount(line);
        } else if (IsType(line, "shutdown")) {
            ++w.shutdownLines;
            w.writeFailed = std::max(w.writeFailed, NumberField(line, "write_failed"));
        }
    });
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

// The 1-minute load average (the bench's own threads are in it too).
double LoadAverage() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

struct Trial {
    double asked = 0;    // ring records/s the workers were paced at
    double offered = 0;  // ring records/s they offered
    double seconds = 0;
    double load = 0;  // at the end of the run
    size_t peakFill = 0;
    double collectorCpu = 0;
    PhaseReport phases;
    bool monitored = false;
    Counts expected;
    Written written;
    mervo::DropCounts drops;
    std::string error;

    // Everything lost or written without its call side, "" when nothing was.
    std::string losses() const;
    uint64_t missingRecords() const;
    uint64_t withoutCallSide() const {
        return written.kernelsWithoutDetail + written.kernelsWithoutExternal + written.detailsWithoutScope +
               written.setsWithoutCallSide;
    }
};

uint64_t Missing(uint64_t want, uint64_t got) { return want > got ? want - got : 0; }

uint64_t Trial::missingRecords() const {
    const Counts& e = expected;
    const Counts& w = written.rows;
    return Missing(e.kernels, w.kernels) + Missing(e.copies, w.copies) + Missing(e.sets, w.sets) +
           Missing(e.syncs, w.syncs) + Missing(e.allocs, w.allocs);
}

std::string Trial::losses() const {
    if (!monitored) return {};
    std::string out;
    const auto add = [&](const std::string& what, uint64_t n) {
        if (n == 0) return;
        out += (out.empty() ? "" : ", ") + what + " " + std::to_string(n);
    };
    // Rows missing, or more than the program made.
    const auto rows = [&](const char* what, uint64_t want, uint64_t got) {
        add(std::string(what) + " missing", Missing(want, got));
        add(std::string(what) + " extra", Missing(got, want));
    };
    add("ring full", drops.ring);
    add("dropped by CUPTI", drops.cupti);
    add("launch table gave up", drops.pending_launches);
    add("kernels estimated", drops.synthetic_kernels);
    add("graph launches", drops.graph_launches);
    add("late records", drops.late_records);
    add("lines not written", written.writeFailed);
    rows("kernel rows", expected.kernels, written.rows.kernels);
    rows("copy rows", expected.copies, written.rows.copies);
    rows("sets", expected.sets, written.rows.sets);
    rows("sync rows", expected.syncs, written.rows.syncs);
    rows("alloc rows", expected.allocs, written.rows.allocs);
    rows("scope rows", expected.scopes, written.rows.scopes);
    rows("kernel details", written.rows.kernels - written.kernelsWithoutDetail, written.details);
    add("kernels without details", written.kernelsWithoutDetail);
    add("kernels without external id", written.kernelsWithoutExternal);
    add("details without scope", written.detailsWithoutScope);
    add("sets without call side", written.setsWithoutCallSide);
    if (written.shutdownLines == 0) out += (out.empty() ? "" : ", ") + std::string("no shutdown line");
    return out;
}

// One run of the program at `rate` ring records/s for g_seconds, with its files counted.
Trial RunTrial(double rate, int mode, bool profile) {
    Trial t;
    t.asked = rate;
    t.monitored = mode != kOff;
    profile = profile && t.monitored;
    PrepareSim();
    const auto dir =
        std::filesystem::temp_directory_path() / ("mervo_workload_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    const std::set<pid_t> before = Tasks();
    if (t.monitored && !InitHostSession("load", dir, mode == kStacks)) {
        t.error = "init failed";
        std::filesystem::remove_all(dir);
        return t;
    }
    std::set<pid_t> monitorThreads;
    for (pid_t tid : Tasks())
        if (!before.count(tid)) monitorThreads.insert(tid);
    Profiler profiler;
    if (profile) profiler.start(monitorThreads, 1000);
    std::map<pid_t, double> cpuBefore;
    for (pid_t tid : monitorThreads) cpuBefore[tid] = TaskCpuSeconds(tid);

    const double perThread = rate / kRecordsPerIteration / g_threads;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(g_seconds);
    std::vector<Worker> workers(static_cast<size_t>(g_threads));
    std::vector<std::thread> threads;
    std::atomic<bool> running{true};
    std::thread watcher([&] {
        while (running.load()) {
            t.peakFill = std::max<size_t>(t.peakFill, mervo::g_monitorBuffer.pending());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    for (int i = 0; i < g_threads; ++i)
        threads.emplace_back(RunWorker, i, perThread, end, std::ref(workers[static_cast<size_t>(i)]));
    for (auto& th : threads) th.join();
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (profile) {
        profiler.stop();
        t.phases = AnalyzeSamples();
        if (t.phases.collector != 0 && cpuBefore.count(t.phases.collector))
            t.collectorCpu =
                (TaskCpuSeconds(t.phases.collector) - cpuBefore[t.phases.collector]) / t.seconds;
    }
    if (t.monitored) mervo::shutdown();
    running = false;
    watcher.join();
    t.load = LoadAverage();
    t.expected = Expected(workers);
    t.offered = static_cast<double>(t.expected.records()) / t.seconds;
    if (t.monitored) {
        t.drops = mervo::Monitor::LastCycleDrops();
        t.written = CountWritten(dir);
    }
    std::filesystem::remove_all(dir);
    return t;
}

void BM_Load(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    Trial t;
    for (auto _ : state) t = RunTrial(rate, mode, g_phases);
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    state.counters["offered_per_s"] = t.offered;
    state.counters["load_avg"] = t.load;
    state.counters["busy"] = g_busy;
    if (t.monitored) {
        state.counters["written_per_s"] = static_cast<double>(t.written.rows.records()) / t.seconds;
        state.counters["ring_drops"] = static_cast<double>(t.drops.ring);
        state.counters["cupti_drops"] = static_cast<double>(t.drops.cupti);
        state.counters["table_given_up"] = static_cast<double>(t.drops.pending_launches);
        state.counters["lost"] = static_cast<double>(t.missingRecords());
        state.counters["no_call_side"] = static_cast<double>(t.withoutCallSide());
        state.counters["peak_ring_fill"] = static_cast<double>(t.peakFill);
        if (t.phases.collector != 0) state.counters["collector_cpu_pct"] = 100.0 * t.collectorCpu;
    }
    const std::string losses = t.losses();
    state.SetLabel(std::string(ModeName(mode)) + (losses.empty() ? "" : "; lost: " + losses));
    if (t.phases.samples > 0) {
        std::fprintf(stderr, "  collector time, %s at %.0f records/s (%zu samples of 1 ms):\n", ModeName(mode),
                     rate, t.phases.samples);
        size_t shown = 0;
        for (const auto& [count, what] : t.phases.rows) {
            if (++shown > 12) break;
            std::fprintf(stderr, "    %5.1f%%  %s\n", 100.0 * static_cast<double>(count) / t.phases.samples,
                         what.c_str());
        }
    }
}

// ---- the highest rate with nothing lost -------------------------------------

double g_searchFrom = 25000;
constexpr double kResolution = 1.05;  // bisection stops when the bounds are this close
constexpr double kSaturated = 0.95;   // a trial offering less than this share of its pace: the workers' limit
constexpr double kLowest = 1000;      // below this the halving gives up
constexpr int kMaxTrials = 24;
constexpr double kBudgetSeconds = 180;
constexpr int kConfirmations = 2;

struct Search {
    Trial best;   // the fastest pace with nothing lost (asked 0: none)
    Trial lost;   // the slowest pace above it that lost something (asked 0: none)
    bool saturated = false;  // nothing lost, and the workers offered no more than best's rate
    bool confirmed = false;  // best's pace ran clean a second time
    int trials = 0;
    double seconds = 0, loadMin = 0, loadMax = 0;
};

void PrintTrial(int mode, const Trial& t) {
    const std::string losses = t.losses();
    std::fprintf(stderr, "  search %s: asked %.0f/s, offered %.0f/s, load %.2f: %s%s\n", ModeName(mode), t.asked,
                 t.offered, t.load, t.error.empty() ? "" : t.error.c_str(),
                 !t.error.empty() ? "" : losses.empty() ? "nothing lost" : ("lost " + losses).c_str());
}

// Up by doubling from g_searchFrom until a trial loses something (down by
// halving when the first one does), then bisection between the fastest clean
// pace and the slowest losing one to kResolution, and the clean one run again:
// when it loses this time, the search goes on below it.
Search SearchHighestClean(int mode) {
    Search s;
    const auto began = std::chrono::steady_clock::now();
    const auto timeLeft = [&] {
        return s.trials < kMaxTrials &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() < kBudgetSeconds;
    };
    std::vector<Trial> clean;
    const auto run = [&](double rate) {
        Trial t = RunTrial(rate, mode, false);
        PrintTrial(mode, t);
        s.loadMin = s.trials == 0 ? t.load : std::min(s.loadMin, t.load);
        s.loadMax = std::max(s.loadMax, t.load);
        ++s.trials;
        const bool ok = t.error.empty() && t.losses().empty();
        if (!ok && (s.lost.asked == 0 || rate <= s.lost.asked)) s.lost = t;
        if (ok) clean.push_back(t);
        // The fastest clean pace below the slowest losing one.
        s.best = Trial{};
        for (const Trial& c : clean)
            if ((s.lost.asked == 0 || c.asked < s.lost.asked) && c.asked > s.best.asked) s.best = c;
        // Only while nothing lost: near a loss a busy machine's workers lag now and then.
        s.saturated = s.lost.asked == 0 && s.best.asked > 0 && s.best.offered < kSaturated * s.best.asked;
        return ok;
    };
    for (double rate = g_searchFrom; s.lost.asked == 0 && !s.saturated && timeLeft(); rate *= 2) run(rate);
    for (int confirmations = 0; timeLeft();) {
        for (double rate = s.lost.asked / 2; s.best.asked == 0 && rate >= kLowest && timeLeft(); rate /= 2)
            run(rate);
        while (!s.saturated && s.best.asked > 0 && s.lost.asked > s.best.asked * kResolution && timeLeft())
            run((s.best.asked + s.lost.asked) / 2);
        if (s.best.asked == 0 || confirmations++ == kConfirmations || !timeLeft()) break;
        const double pace = s.best.asked;
        if (run(pace) && s.best.asked == pace) {
            s.confirmed = true;
            break;
        }
    }
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return s;
}

void BM_Search(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    Search s;
    for (auto _ : state) s = SearchHighestClean(mode);
    state.counters["best_offered_per_s"] = s.best.offered;
    state.counters["best_asked_per_s"] = s.best.asked;
    state.counters["lost_asked_per_s"] = s.lost.asked;
    state.counters["lost_offered_per_s"] = s.lost.offered;
    state.counters["trials"] = s.trials;
    state.counters["load_min"] = s.loadMin;
    state.counters["load_max"] = s.loadMax;
    state.counters["busy"] = g_busy;
    std::string label = ModeName(mode);
    if (s.best.asked == 0) label += "; nothing clean down to " + std::to_string(static_cast<int>(kLowest)) + "/s";
    if (s.saturated) label += "; the workers could launch no faster";
    if (s.best.asked > 0 && !s.saturated && !s.confirmed) label += "; unconfirmed";
    if (s.lost.asked > 0) label += "; first loss at " + std::to_string(static_cast<int64_t>(s.lost.asked)) + "/s: " +
                                   (s.lost.error.empty() ? s.lost.losses() : s.lost.error);
    state.SetLabel(label);
    std::fprintf(stderr,
                 "search %s: highest with nothing lost %.0f records/s offered (paced at %.0f/s%s), load %.2f; %s; "
                 "%d trials of %d s in %.0f s, load %.2f..%.2f\n",
                 ModeName(mode), s.best.offered, s.best.asked,
                 s.saturated ? ", the workers' limit" : s.confirmed ? ", confirmed" : ", unconfirmed", s.best.load,
                 s.lost.asked == 0 ? "no loss up to there"
                                   : ("first loss at " + std::to_string(static_cast<int64_t>(s.lost.asked)) +
                                      "/s (offered " + std::to_string(static_cast<int64_t>(s.lost.offered)) +
                                      "/s): " + (s.lost.error.empty() ? s.lost.losses() : s.lost.error))
                                         .c_str(),
                 s.trials, g_seconds, s.seconds, s.loadMin, s.loadMax);
}

void CalmKernel() {}

// The clock of the session's timestamps.
int64_t WallNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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
    uint64_t withScope = 0, details = 0, rows = 0, ringDrops = 0, ringDropsAfterBurst = 0;
    std::string dropped;
    double calmSeconds = 0, firstRowMs = 0, longestGapMs = 0, longestGapAtMs = 0;
    int64_t calmStartNs = 0;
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
        calmStartNs = WallNs();
        const uint64_t dropsAtCalm = mervo::Monitor::DroppedRecordCount();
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
        ringDropsAfterBurst = mervo::Monitor::DroppedRecordCount() - dropsAtCalm;
        // The calm kernel's id, then its rows (kernel_id is the second cell).
        std::string calmId;
        ForEachLine(dir, [&](const std::string& line) {
            const size_t at = line.find("\":\"calm_step()\"");
            if (calmId.empty() && at != std::string::npos && line.find("\"type\":\"dictionary_update\"") < 32)
                calmId = line.substr(line.rfind('"', at - 1) + 1, at - line.rfind('"', at - 1) - 1);
        });
        const int64_t calmKernelId = calmId.empty() ? -1 : std::atoll(calmId.c_str());
        std::vector<int64_t> calmRowStarts;
        ForEachLine(dir, [&](const std::string& line) {
            if (IsType(line, "kernel_event_batch")) {
                const auto base = static_cast<int64_t>(NumberField(line, "base_time_ns"));
                ForEachRow(line, [&](const int64_t* c, size_t n) {
                    if (n > 1 && c[1] == calmKernelId) calmRowStarts.push_back(base + c[0]);
                });
            }
            if (line.find("\"type\":\"kernel_detail\"") != std::string::npos &&
                line.find("calm_step()") != std::string::npos) {
                ++details;
                if (line.find("\"user_scope\":\"calm|calm_step()\"") != std::string::npos) ++withScope;
            }
            const size_t at = line.find("\"dropped\":{");
            if (at != std::string::npos && line.find("\"type\":\"shutdown\"") != std::string::npos)
                dropped = line.substr(at, line.find('}', at) - at + 1);
        });
        // Where calm rows are missing, if any: the first one's start after the
        // calm began, and the longest gap between two (launches are ~0.3 ms apart).
        rows = calmRowStarts.size();
        std::sort(calmRowStarts.begin(), calmRowStarts.end());
        if (!calmRowStarts.empty()) firstRowMs = static_cast<double>(calmRowStarts.front() - calmStartNs) / 1e6;
        for (size_t i = 1; i < calmRowStarts.size(); ++i) {
            const double gap = static_cast<double>(calmRowStarts[i] - calmRowStarts[i - 1]) / 1e6;
            if (gap > longestGapMs) {
                longestGapMs = gap;
                longestGapAtMs = static_cast<double>(calmRowStarts[i - 1] - calmStartNs) / 1e6;
            }
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["calm_launches"] = kCalm;
    state.counters["calm_with_scope"] = static_cast<double>(withScope);
    state.counters["calm_rows"] = static_cast<double>(rows);
    state.counters["calm_details"] = static_cast<double>(details);
    state.counters["ring_drops"] = static_cast<double>(ringDrops);
    state.counters["ring_drops_after_burst"] = static_cast<double>(ringDropsAfterBurst);
    state.counters["calm_s"] = calmSeconds;
    state.counters["calm_first_row_ms"] = firstRowMs;
    state.counters["calm_longest_gap_ms"] = longestGapMs;
    state.counters["calm_longest_gap_at_ms"] = longestGapAtMs;
    state.counters["load_avg"] = LoadAverage();
    state.counters["busy"] = g_busy;
    state.SetLabel(dropped.empty() ? "no loss line" : dropped);
}

// ---- a busy machine ---------------------------------------------------------

// Processes beside the bench, each spinning on a CPU, as on a shared training
// node. Each dies with the bench (parent-death signal), so none outlives a
// crash; the normal end kills and reaps them.
class BusyProcesses {
public:
    explicit BusyProcesses(int n) {
        const pid_t parent = getpid();
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) Spin(parent);
            if (pid < 0) {
                std::fprintf(stderr, "--load_busy: fork failed: %s\n", std::strerror(errno));
                break;
            }
            pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    size_t count() const { return pids_.size(); }

private:
    // Only system calls in the child: the parent may have threads already.
    [[noreturn]] static void Spin(pid_t parent) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);  // the bench ended before the signal was set
        volatile uint64_t spins = 0;
        for (;;) spins = spins + 1;
    }

    std::vector<pid_t> pids_;
};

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
    bool secondsGiven = false, modesGiven = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](const char* flag) -> const char* {
            const size_t n = std::strlen(flag);
            return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
        };
        if (const char* v = value("--load_seconds=")) {
            g_seconds = std::max(1, std::atoi(v));
            secondsGiven = true;
        } else if (const char* v = value("--load_rates=")) {
            rates = ParseList(v);
        } else if (const char* v = value("--load_threads=")) {
            g_threads = std::max(1, std::atoi(v));
        } else if (const char* v = value("--load_burst=")) {
            g_burst = std::atoi(v) != 0;
        } else if (const char* v = value("--load_search=")) {
            g_search = std::atoi(v) != 0;
        } else if (const char* v = value("--load_busy=")) {
            g_busy = std::max(0, std::atoi(v));
        } else if (const char* v = value("--load_phases=")) {
            g_phases = std::atoi(v) != 0;
        } else if (const char* v = value("--load_modes=")) {
            modes.clear();
            modesGiven = true;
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
    }
    if (g_search) {
        if (!rates.empty()) g_searchFrom = static_cast<double>(std::max<int64_t>(1, rates.front()));
        if (!secondsGiven) g_seconds = 3;
        if (!modesGiven) modes = {kNoStacks, kStacks};
        for (int64_t mode : modes)
            benchmark::RegisterBenchmark("BM_Search", BM_Search)
                ->Arg(mode)
                ->ArgName("mode")
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kSecond);
    }
    if (g_burst || g_search) rates.clear();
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
    // After the flags are read: a bad flag or --help ends the bench before any child exists.
    BusyProcesses busy(g_busy);
    g_busy = static_cast<int>(busy.count());
    if (g_busy > 0) std::fprintf(stderr, "%d busy processes beside the bench\n", g_busy);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
