// Records lost in a session on the simulated GPU are told to the user without
// debug output: one line on standard error at shutdown, a "dropped" member in
// the "shutdown" line of every channel file, and the report's session summary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cuda_runtime_api.h>
#include <cupti_activity.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "child_run.h"
#include "core/logger/logger.h"
#include "core/monitor.h"
#include "core/ring/ring_buffer.h"
#include "core/runtime.h"
#include "runtime/session_fixture.h"
#include "simgpu_control.h"
#include "runtime/stderr_capture.h"

namespace mervo {
namespace {

void LostKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&LostKernel); }

// A sink whose first write after arm() blocks until release(): the collector
// stops inside a flush, as it does behind a slow disk, and the ring fills.
class GateSink : public ILogSink {
public:
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool armed = false, entered = false, released = false;
    };
    explicit GateSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    void write(Channel, std::string_view) override {
        std::unique_lock<std::mutex> lock(gate_->mu);
        if (!gate_->armed || gate_->released) return;
        gate_->entered = true;
        gate_->cv.notify_all();
        // Only a test that failed before its release leaves the wait to this bound.
        gate_->cv.wait_for(lock, std::chrono::minutes(5), [&] { return gate_->released; });
    }
    void close() override {}

private:
    std::shared_ptr<Gate> gate_;
};


class LostRecords : public testing::SessionDir {
protected:
    void SetUp() override {
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_register_kernel(Fn(), "_Z10lostKernelv");
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_reset();
    }
    InitOptions GpuOptions() const {
        InitOptions o = Options();
        o.backend = BackendKind::Auto;
        o.profiling_engine = ProfilingEngine::None;
        return o;
    }
    static void Launch(int n) {
        for (int i = 0; i < n; ++i) (void)cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr);
        (void)cudaDeviceSynchronize();
    }
    // CUPTI loses `lost` records of synchronisations (no launch waits for them);
    // a kernel's record arrives after, so a buffer carries the count.
    static void LoseCuptiRecords(size_t lost) {
        simgpu_lose_next_records(lost);
        for (size_t i = 0; i < lost; ++i) (void)cudaDeviceSynchronize();
        Launch(1);
        simgpu_deliver_now();
    }
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 20000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Stops the collector inside a write, until Release.
    std::shared_ptr<GateSink::Gate> StallCollector() {
        auto gate = std::make_shared<GateSink::Gate>();
        runtime()->logger->addSink(std::make_unique<GateSink>(gate));
        EXPECT_TRUE(WaitFor([] { return g_monitorBuffer.pending() == 0; }));
        {
            std::lock_guard<std::mutex> lock(gate->mu);
            gate->armed = true;
        }
        Monitor::PushRange("warm_up");  // its flush is where the collector stops
        Monitor::PopRange();
        std::unique_lock<std::mutex> lock(gate->mu);
        EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::minutes(2), [&] { return gate->entered; }));
        return gate;
    }
    static void Release(GateSink::Gate& gate) {
        std::lock_guard<std::mutex> lock(gate.mu);
        gate.released = true;
        gate.cv.notify_all();
    }
    // Stalls the collector in a write and pushes `extra` ranges more than the ring has
    // room for; returns how many found room. The collector may stop in a write before
    // it took the warm-up range, which then holds a slot. A push into the full ring
    // waits its bounded time before it drops, which on a busy machine lasts many other
    // processes' time slices: one is enough to count.
    uint64_t OverfillRing(uint64_t extra) {
        const auto gate = StallCollector();
        const uint64_t room = MonitorRingBuffer::kCapacity - g_monitorBuffer.pending();
        for (uint64_t i = 0; i < room + extra; ++i) {
            Monitor::PushRange("burst");
            Monitor::PopRange();
        }
        Release(*gate);
        return room;
    }
    // Kernel records no call's entry waits for (as when the launch table gave
    // the entries up): rows without their call details. Each takes a fresh
    // id, of a call the client keeps nothing for.
    static void InjectKernelsWithoutCalls(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            CUpti_ActivityKernel10 k{};
            k.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
            k.correlationId = simgpu_fire_api_callback(CUPTI_CB_DOMAIN_RUNTIME_API,
                                                       CUPTI_RUNTIME_TRACE_CBID_cudaDriverGetVersion_v3020,
                                                       "cudaDriverGetVersion", nullptr, nullptr, 0, 2);
            k.name = simgpu_intern("_Z10lostKernelv");
            k.start = simgpu_now();
            k.end = k.start + 1000;
            ASSERT_EQ(simgpu_inject_record(&k, sizeof k, 1), 0);
        }
    }
    static void HoldKernelRecords(int policy) {
        simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_KERNEL, policy);
        simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, policy);
    }
    size_t KernelRows(const std::string& session = "") {
        size_t n = 0;
        for (const auto& b : Lines("run", "device", "kernel_event_batch"))
            if (session.empty() || b["session_id"].get_string() == session) n += b["rows"].size();
        return n;
    }
    std::string ReportText() {
        const std::string out = dir_ + "/report.txt";
        EXPECT_TRUE(generateReportFromBase(dir_ + "/run.log", out));
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(LostRecords, CountsReachStandardErrorTheShutdownLinesAndTheReport) {
    ASSERT_TRUE(init(GpuOptions()));
    LoseCuptiRecords(3);
    InjectKernelsWithoutCalls(2);
    constexpr int kOverfill = 1;
    const uint64_t room = OverfillRing(kOverfill);

    StderrCapture err(dir_ + "/stderr.txt");
    shutdown();
    const std::string text = err.text();
    // Kernels whose calls left no entry lost only their call details: named apart, not as lost.
    EXPECT_NE(text.find("[MERVO] records lost in this session: 1 ring buffer full, 3 dropped by CUPTI; "
                        "2 launches without their call details (in the files, scope unknown)\n"),
              std::string::npos)
        << text;

    for (const char* channel : {"device", "scope", "system"}) {
        SCOPED_TRACE(channel);
        const auto lines = Lines("run", channel, "shutdown");
        ASSERT_EQ(lines.size(), 1u);
        const auto& d = lines[0]["dropped"];
        EXPECT_EQ(d["ring_buffer"].as_int(-1), kOverfill);
        EXPECT_EQ(d["cupti"].as_int(-1), 3);
        EXPECT_EQ(d["pending_launches"].as_int(-1), 2);
    }
    // Everything that got a slot was written: the ring's count is the whole loss.
    size_t bursts = 0;
    for (const auto& b : Lines("run", "scope", "scope_event_batch")) bursts += b["rows"].size();
    EXPECT_EQ(bursts, 2 * (room + 1));  // the warm-up range's two rows too

    const std::string report = ReportText();
    EXPECT_NE(report.find("  Launches Without Call Details: 2 (scope unknown)\n"
                          "  Records Lost:         4\n"
                          "    Ring Buffer Full:   1\n"
                          "    Dropped by CUPTI:   3\n"),
              std::string::npos)
        << report;
}

TEST_F(LostRecords, ASessionWithoutLossSaysNothingAndTheNextStartsFromZero) {
    ASSERT_TRUE(init(GpuOptions()));
    LoseCuptiRecords(2);
    shutdown();  // a lossy session first: its counts must not carry over

    ASSERT_TRUE(init(GpuOptions()));
    Launch(3);
    StderrCapture err(dir_ + "/stderr.txt");
    shutdown();
    EXPECT_EQ(err.text().find("records lost"), std::string::npos);
    const auto lines = Lines("run", "device", "shutdown");
    ASSERT_EQ(lines.size(), 2u);  // both sessions appended to the same files
    EXPECT_EQ(lines[0]["dropped"]["cupti"].as_int(-1), 2);
    EXPECT_FALSE(lines[1].contains("dropped"));
    EXPECT_EQ(Monitor::LastCycleDrops().any(), false);
    EXPECT_EQ(ReportText().find("Records Lost"), std::string::npos);
}

// Launches without records become rows at stop, more of them than the ring
// holds, while the collector is held up in a write: stop waits for room.
TEST_F(LostRecords, StopWaitsForRingRoomForItsSyntheticKernels) {
    constexpr int kLaunches = static_cast<int>(MonitorRingBuffer::kCapacity) + 4000;
    ASSERT_TRUE(init(GpuOptions()));
    HoldKernelRecords(SIMGPU_DELIVER_NEVER);
    Launch(kLaunches);
    const auto gate = StallCollector();
    std::thread release([gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Release(*gate);
    });
    StderrCapture err(dir_ + "/stderr.txt");
    shutdown();
    release.join();
    EXPECT_NE(err.text().find(": 0 ring buffer full"), std::string::npos) << err.text();
    EXPECT_EQ(KernelRows(), static_cast<size_t>(kLaunches));
    const auto d = Lines("run", "device", "shutdown")[0]["dropped"];
    EXPECT_EQ(d["ring_buffer"].as_int(-1), 0);
    EXPECT_EQ(d["synthetic_kernels"].as_int(-1), kLaunches);
}

// More launches than the table's first segment holds while records wait
// keep their call details; kernels whose calls left no entry lose only
// theirs: every kernel is in the files, nothing is called lost, and the
// report's scope rows add up to all of them.
TEST_F(LostRecords, LaunchesPastOneSegmentOfTheTableKeepTheirDetails) {
    ASSERT_TRUE(init(GpuOptions()));
    constexpr size_t kLaunches = LaunchTable::kSegmentSlots + 4464;
    constexpr size_t kWithout = 100;
    simgpu_set_delivery_interval_ms(0);  // the records wait for stop's flush
    simgpu_set_kernel_duration("lostKernel", 1000, 0);
    {
        ScopedMonitor loop("loop");
        for (size_t i = 0; i < kLaunches; ++i) (void)cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr);
    }
    InjectKernelsWithoutCalls(kWithout);
    StderrCapture err(dir_ + "/stderr.txt");
    shutdown();
    const std::string text = err.text();
    // On a slow machine the ring may fill too: that loss, and only that, is called lost.
    const auto d = Lines("run", "device", "shutdown")[0]["dropped"];
    const uint64_t ring = d["ring_buffer"].as_uint64(0);
    const uint64_t without = d["pending_launches"].as_uint64(0);
    EXPECT_LE(without, kWithout);
    EXPECT_GE(without + ring, kWithout);
    EXPECT_EQ(d["synthetic_kernels"].as_uint64(0), 0u);
    const size_t rows = KernelRows();
    // The ring's count takes in whatever else it turned away meanwhile (the
    // synchronisation's record, say): every kernel is a row or among them.
    EXPECT_LE(rows, kLaunches + kWithout);
    EXPECT_GE(rows + ring, kLaunches + kWithout);
    const std::string named =
        std::to_string(without) + " launches without their call details (in the files, scope unknown)\n";
    if (ring == 0)
        EXPECT_NE(text.find("[MERVO] no records lost in this session; " + named), std::string::npos) << text;
    else
        EXPECT_NE(text.find("[MERVO] records lost in this session: " + std::to_string(ring) +
                            " ring buffer full, 0 dropped by CUPTI; " + named),
                  std::string::npos)
            << text;

    const std::string report = ReportText();
    EXPECT_NE(report.find("  Total Kernels:        " + std::to_string(rows) + "\n"), std::string::npos);
    EXPECT_NE(report.find("  Launches Without Call Details: " + std::to_string(without) + " (scope unknown)\n"),
              std::string::npos)
        << report;
    // The scope rows: "loop" and the rest, together every kernel.
    const size_t table = report.find("GPU Time by Scope");
    ASSERT_NE(table, std::string::npos) << report;
    auto kernelsOf = [&](const std::string& row) -> long {
        const size_t at = report.find("\n  " + row + " ", table);
        if (at == std::string::npos) return -1;
        return std::stol(report.substr(at + 3 + 30, 8));
    };
    const long loop = kernelsOf("loop"), rest = kernelsOf("(no scope recorded)");
    EXPECT_EQ(rest, static_cast<long>(without)) << report;  // the kernels whose launch left no scope
    EXPECT_EQ(loop + rest, static_cast<long>(rows)) << report;
    if (ring == 0) {
        EXPECT_EQ(loop, static_cast<long>(kLaunches)) << report;  // every launch kept its scope
    }
}

// Launches whose records never come are written at stop with a duration of
// 0: counted as estimates on their own, and the report keeps them out of
// every time it gives.
TEST_F(LostRecords, EstimatedKernelsAreMarkedCountedAndLeftOutOfGpuTime) {
    simgpu_set_kernel_duration(nullptr, 1000000, 0);  // 1 ms each
    ASSERT_TRUE(init(GpuOptions()));
    Launch(3);
    simgpu_deliver_now();
    HoldKernelRecords(SIMGPU_DELIVER_NEVER);
    Launch(5);
    StderrCapture err(dir_ + "/stderr.txt");
    shutdown();
    const std::string text = err.text();
    EXPECT_NE(text.find("0 dropped by CUPTI, 5 kernel records never came (rows estimated)\n"),
              std::string::npos)
        << text;
    std::vector<int64_t> durations;
    for (const auto& b : Lines("run", "device", "kernel_event_batch")) {
        const auto& cols = b["columns"].get_array();
        size_t at = 0;
        while (at < cols.size() && cols[at].get_string() != "duration_ns") ++at;
        ASSERT_LT(at, cols.size());
        for (const auto& row : b["rows"].get_array()) durations.push_back(row[at].as_int());
    }
    std::sort(durations.begin(), durations.end());
    EXPECT_EQ(durations, (std::vector<int64_t>{0, 0, 0, 0, 0, 1000000, 1000000, 1000000}));
    const auto d = Lines("run", "device", "shutdown")[0]["dropped"];
    EXPECT_EQ(d["synthetic_kernels"].as_int(-1), 5);
    EXPECT_EQ(d["cupti"].as_int(-1), 0);

    const std::string report = ReportText();
    for (const char* line : {"  Total Kernels:        8\n",
                             "  Estimated Kernels:    5 (no record came; not in the times below)\n",
                             "  Total GPU Time:       3.00 ms\n", "  Avg Duration:         1.00 ms\n",
                             "  Min Duration:         1.00 ms\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line << report;
    EXPECT_EQ(report.find("Records Lost"), std::string::npos) << report;  // estimates are rows, not losses
}

// Copies and sets seen called whose records never came have no row (their
// size and direction come with the record): each is counted once, in the
// "shutdown" line, on standard error and in the report's figures, also when
// CUPTI says it dropped them.
TEST_F(LostRecords, CopiesAndSetsWhoseRecordsNeverCameAreCountedOnce) {
    struct Case {
        const char* name;
        bool cuptiLosesThem;  // else produced but never delivered
    };
    bool first = true;
    for (const Case& c : {Case{"held", false}, Case{"dropped_by_cupti", true}}) {
        SCOPED_TRACE(c.name);
        if (!first) SetUp();  // a directory and simulator of its own
        first = false;
        ASSERT_TRUE(init(GpuOptions()));
        void* dev = nullptr;
        ASSERT_EQ(cudaMalloc(&dev, 4096), cudaSuccess);
        char host[4096] = {};
        auto copyAndSet = [&](int copies, int sets) {
            for (int i = 0; i < copies; ++i) (void)cudaMemcpy(dev, host, sizeof host, cudaMemcpyHostToDevice);
            for (int i = 0; i < sets; ++i) (void)cudaMemset(dev, 0, sizeof host);
        };
        copyAndSet(1, 1);  // their records come
        Launch(1);
        simgpu_deliver_now();
        if (c.cuptiLosesThem) {
            simgpu_lose_next_records(1000000);  // the syncs' records at stop too
        } else {
            simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_MEMCPY, SIMGPU_DELIVER_NEVER);
            simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_MEMSET, SIMGPU_DELIVER_NEVER);
        }
        copyAndSet(3, 2);
        StderrCapture err(dir_ + "/stderr.txt");
        shutdown();
        const std::string text = err.text();
        EXPECT_NE(text.find(", 3 copy records never came (no rows), 2 set records never came (no lines)"),
                  std::string::npos)
            << text;
        const auto d = Lines("run", "device", "shutdown")[0]["dropped"];
        EXPECT_EQ(d["copies"].as_int(-1), 3);
        EXPECT_EQ(d["sets"].as_int(-1), 2);
        // CUPTI's own count keeps only what no other figure has.
        const int64_t cupti = c.cuptiLosesThem ? static_cast<int64_t>(simgpu_dropped_record_count()) - 5 : 0;
        EXPECT_EQ(d["cupti"].as_int(-1), cupti);
        size_t rows = 0;
        for (const auto& b : Lines("run", "device", "memcpy_event_batch")) rows += b["rows"].size();
        EXPECT_EQ(rows, 1u);
        EXPECT_EQ(Lines("run", "device", "memset_event").size(), 1u);
        const std::string report = ReportText();
        for (const char* line :
             {"  Total Transfers:      1\n",
              "  Copies Without Record: 3 (seen called, no record came; not in these figures)\n",
              "    Copies:             3 (no record came)\n", "    Sets:               2 (no record came)\n"})
            EXPECT_NE(report.find(line), std::string::npos) << line << report;
        TearDown();
    }
}

// A graph's launches with node-level tracking: counted when none of a
// launch's node records came, as a plain launch without its record is.
TEST_F(LostRecords, GraphLaunchesWhoseNodeRecordsNeverCameAreCounted) {
    constexpr int kLaunches = 7;
    for (const bool recordsCome : {true, false}) {
        SCOPED_TRACE(recordsCome ? "records come" : "records never come");
        ASSERT_TRUE(init(GpuOptions()));
        cudaStream_t s = nullptr;
        ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
        ASSERT_EQ(cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, s), cudaSuccess);
        cudaGraph_t graph = nullptr;
        ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
        if (!recordsCome) HoldKernelRecords(SIMGPU_DELIVER_NEVER);
        for (int i = 0; i < kLaunches; ++i) ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        StderrCapture err(dir_ + "/stderr.txt");
        shutdown();
        const std::string text = err.text();
        (void)cudaGraphExecDestroy(exec);
        (void)cudaGraphDestroy(graph);
        (void)cudaStreamDestroy(s);
        HoldKernelRecords(SIMGPU_DELIVER_NORMAL);

        const auto line = Lines("run", "device", "shutdown").back();
        if (recordsCome) {
            EXPECT_EQ(line["dropped"]["graph_launches"].as_int(0), 0);
            EXPECT_EQ(text.find("graph launches"), std::string::npos) << text;
        } else {
            EXPECT_EQ(line["dropped"]["graph_launches"].as_int(-1), kLaunches);
            EXPECT_NE(text.find(", 7 graph launches whose records never came"), std::string::npos) << text;
            const std::string report = ReportText();
            EXPECT_NE(report.find("    Graph Launches:     7 (no node record came)\n"), std::string::npos) << report;
        }
    }
}

// Another CUPTI tool of our own, as tracers go: it registers its buffer
// callbacks and enables its kinds when its trace starts, pushes an external
// correlation id around each operation while it traces, and at the end
// flushes and switches its kinds off.
struct PeerTool {
    static inline std::atomic<size_t> kernels{0}, copies{0};
    static inline bool tracing = false;
    static inline uint64_t op = 0;
    static void CUPTIAPI Requested(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
        *size = 1 << 16;
        *buffer = static_cast<uint8_t*>(aligned_alloc(8, *size));
        *maxNumRecords = 0;
    }
    static void CUPTIAPI Completed(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
        CUpti_Activity* rec = nullptr;
        while (cuptiActivityGetNextRecord(buffer, validSize, &rec) == CUPTI_SUCCESS) {
            if (rec->kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) ++kernels;
            if (rec->kind == CUPTI_ACTIVITY_KIND_MEMCPY) ++copies;
        }
        free(buffer);
    }
    static void Start() {
        ASSERT_EQ(cuptiActivityRegisterCallbacks(Requested, Completed), CUPTI_SUCCESS);
        for (auto k : {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY})
            ASSERT_EQ(cuptiActivityEnable(k), CUPTI_SUCCESS);
        tracing = true;
    }
    static void Stop() {
        tracing = false;
        ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
        for (auto k : {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY})
            ASSERT_EQ(cuptiActivityDisable(k), CUPTI_SUCCESS);
    }
    // One operation of the program; the tool tags it while it traces.
    template <typename Work>
    static void Op(Work&& work) {
        const bool tag = tracing;
        if (tag) {
            ASSERT_EQ(cuptiActivityPushExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, ++op),
                      CUPTI_SUCCESS);
        }
        work();
        uint64_t last = 0;
        if (tag) {
            ASSERT_EQ(cuptiActivityPopExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, &last),
                      CUPTI_SUCCESS);
        }
    }
};

// Beside another tool, each side keeps its records: the tool those of its
// trace, the session its own before and after it (measured); the session's
// launches and copies inside the trace are estimated rows and a counted copy.
// Both orders, each in a fresh process (the first registration of a process
// is the one that sees another tool's).
TEST_F(LostRecords, BesideAnotherToolEachSideKeepsItsRecords) {
    struct Case {
        const char* name;
        bool sessionFirst;
        size_t toolKernels, toolCopies, measured, copyRows;
    };
    const Case cases[] = {{"session_first", true, 2, 1, 3 + 6, 1 + 3}, {"tool_first", false, 5, 2, 6, 3}};
    if (const char* which = testing::ChildCase()) {
        for (const Case& c : cases) {
            if (std::string(c.name) != which) continue;
            InitOptions o = GpuOptions();
            o.log_path = std::getenv("MERVO_TEST_LOG");
            void* dev = nullptr;
            char host[256] = {};
            ASSERT_EQ(cudaMalloc(&dev, sizeof host), cudaSuccess);
            auto work = [&](int kernels, int copies) {
                for (int i = 0; i < kernels; ++i) PeerTool::Op([] { Launch(1); });
                for (int i = 0; i < copies; ++i)
                    PeerTool::Op([&] { (void)cudaMemcpy(host, dev, sizeof host, cudaMemcpyDeviceToHost); });
            };
            if (c.sessionFirst) {
                ASSERT_TRUE(init(o));
            } else {
                PeerTool::Start();
            }
            work(3, 1);
            if (c.sessionFirst) {
                PeerTool::Start();
            } else {
                ASSERT_TRUE(init(o));
            }
            // A trace lasts: the session checks at a launch inside it.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            work(2, 1);
            PeerTool::Stop();
            work(6, 3);
            shutdown();
            generateReportFromBase(o.log_path, o.log_path + ".report");
            std::ofstream(o.log_path + ".tool") << PeerTool::kernels << " " << PeerTool::copies;
        }
        return;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir_ + "/" + c.name + ".log";
        const testing::ChildOutcome child = testing::RunTestInChild(c.name, dir_ + "/err.txt", {{"MERVO_TEST_LOG", base}});
        ASSERT_TRUE(child.exited && child.code == 0) << child.err;
        size_t toolKernels = 0, toolCopies = 0;
        std::ifstream(base + ".tool") >> toolKernels >> toolCopies;
        EXPECT_EQ(toolKernels, c.toolKernels);
        EXPECT_EQ(toolCopies, c.toolCopies);
        std::vector<int64_t> durations;
        size_t copyRows = 0;
        for (const auto& line : json::loadJsonLines(dir_ + "/" + c.name + ".device.log")) {
            const std::string type = line["type"].get_string();
            if (type == "memcpy_event_batch") copyRows += line["rows"].size();
            if (type != "kernel_event_batch") continue;
            const auto& cols = line["columns"].get_array();
            size_t at = 0;
            while (at < cols.size() && cols[at].get_string() != "duration_ns") ++at;
            for (const auto& row : line["rows"].get_array()) durations.push_back(row[at].as_int());
        }
        const auto measured = static_cast<size_t>(std::count_if(durations.begin(), durations.end(),
                                                                [](int64_t d) { return d > 0; }));
        EXPECT_EQ(measured, c.measured);
        EXPECT_EQ(durations.size() - measured, 2u);  // the trace's two, estimated
        EXPECT_EQ(copyRows, c.copyRows);
        EXPECT_NE(child.err.find("2 kernel records never came (rows estimated), 1 copy records never came (no rows)"),
                  std::string::npos)
            << child.err;
    }
}

void HostWork(void*) {}

// Graphs whose nodes give no record, or whose records all came, lose nothing:
// no loss line on standard error (debug output off, in a child process), no
// "dropped" count, no "Records Lost" in the report.
TEST_F(LostRecords, GraphsWithoutRecordsToComeAreNeverCountedLost) {
    constexpr int kLaunches = 3;
    struct Case {
        const char* name;
        bool memory_tracking;
        size_t memory_rows;  // the allocation and free rows the launches give
    };
    const Case cases[] = {
        {"alloc_free", true, 2 * kLaunches},
        {"alloc_free_untracked", false, 0},
        {"host", false, 0},
        {"empty", false, 0},
        {"child_host", false, 0},
    };
    if (const char* which = testing::ChildCase()) {
        for (const Case& c : cases) {
            if (std::string(c.name) != which) continue;
            InitOptions o = GpuOptions();
            o.log_path = std::getenv("MERVO_TEST_LOG");
            o.enable_memory_tracking = c.memory_tracking;
            ASSERT_TRUE(init(o));
            cudaGraph_t graph = nullptr;
            ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
            cudaGraphNode_t node = nullptr, freed = nullptr;
            const std::string name = c.name;
            if (name.rfind("alloc_free", 0) == 0) {
                cudaMemAllocNodeParams p{};
                p.poolProps.allocType = cudaMemAllocationTypePinned;
                p.poolProps.location.type = cudaMemLocationTypeDevice;
                p.poolProps.location.id = 0;
                p.bytesize = 4096;
                ASSERT_EQ(cudaGraphAddMemAllocNode(&node, graph, nullptr, 0, &p), cudaSuccess);
                ASSERT_EQ(cudaGraphAddMemFreeNode(&freed, graph, &node, 1, p.dptr), cudaSuccess);
            } else if (name == "host" || name == "child_host") {
                cudaHostNodeParams h{&HostWork, nullptr};
                cudaGraph_t inner = graph;
                if (name == "child_host") {
                    ASSERT_EQ(cudaGraphCreate(&inner, 0), cudaSuccess);
                }
                ASSERT_EQ(cudaGraphAddHostNode(&node, inner, nullptr, 0, &h), cudaSuccess);
                if (name == "child_host") {
                    ASSERT_EQ(cudaGraphAddChildGraphNode(&node, graph, nullptr, 0, inner), cudaSuccess);
                    ASSERT_EQ(cudaGraphDestroy(inner), cudaSuccess);
                }
            }
            cudaGraphExec_t exec = nullptr;
            ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
            for (int i = 0; i < kLaunches; ++i) ASSERT_EQ(cudaGraphLaunch(exec, nullptr), cudaSuccess);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            shutdown();
            generateReportFromBase(o.log_path, std::string(std::getenv("MERVO_TEST_LOG")) + ".report");
            (void)cudaGraphExecDestroy(exec);
            (void)cudaGraphDestroy(graph);
        }
        return;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir_ + "/" + c.name + ".log";
        const testing::ChildOutcome child = testing::RunTestInChild(c.name, dir_ + "/err.txt", {{"MERVO_TEST_LOG", base}});
        ASSERT_TRUE(child.exited && child.code == 0) << child.err;
        EXPECT_EQ(child.err, "");
        const auto downs = Lines(c.name, "device", "shutdown");
        ASSERT_EQ(downs.size(), 1u);
        EXPECT_FALSE(downs[0].contains("dropped")) << c.name;
        size_t rows = 0;
        for (const auto& b : Lines(c.name, "scope", "memory_alloc_event_batch")) rows += b["rows"].size();
        EXPECT_EQ(rows, c.memory_rows);
        std::ifstream in(base + ".report");
        const std::string report((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(report.find("Session Summary"), std::string::npos);
        EXPECT_EQ(report.find("Records Lost"), std::string::npos) << report;
    }
}

// Records held back past a session's stop arrive during the next session:
// they belong to the first (which wrote its estimates for them) and are
// dropped and counted, never written into the second.
TEST_F(LostRecords, LateRecordsOfAnEndedSessionStayOutOfTheNextOne) {
    constexpr int kLate = 300;
    constexpr int kSecond = 10;
    simgpu_set_delivery_interval_ms(0);  // records come only when asked for: none between the sessions
    ASSERT_TRUE(init(GpuOptions()));
    const std::string first = runtime()->session_id;
    HoldKernelRecords(SIMGPU_DELIVER_LATE);
    Launch(kLate);
    shutdown();
    HoldKernelRecords(SIMGPU_DELIVER_NORMAL);

    ASSERT_TRUE(init(GpuOptions()));
    const std::string second = runtime()->session_id;
    ASSERT_NE(first, second);
    Launch(kSecond);
    ASSERT_GE(simgpu_deliver_now(), static_cast<size_t>(kLate));  // the held-back records come now
    StderrCapture err(dir_ + "/stderr.txt");
    shutdown();
    const std::string text = err.text();

    EXPECT_EQ(KernelRows(first), static_cast<size_t>(kLate));
    EXPECT_EQ(KernelRows(second), static_cast<size_t>(kSecond));
    const auto lines = Lines("run", "device", "shutdown");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["dropped"]["synthetic_kernels"].as_int(-1), kLate);
    EXPECT_EQ(lines[1]["dropped"]["late_records"].as_int(-1), kLate);
    EXPECT_EQ(lines[1]["dropped"]["synthetic_kernels"].as_int(0), 0);
    EXPECT_NE(text.find(", 300 late records of an ended session"), std::string::npos) << text;
    const std::string report = ReportText();  // the newest session's
    EXPECT_NE(report.find("  Total Kernels:        10\n"), std::string::npos) << report;
    EXPECT_NE(report.find("    Ended Session's:    300 (came after it ended)\n"), std::string::npos) << report;
}

// Many more ids between an ended session and its late records than any table
// of ids would keep: 8 threads launching 8,000 kernels in each of four
// sessions, the records of the first three held back until the fourth runs.
// The fourth has exactly its own rows; every late one is counted in it.
TEST_F(LostRecords, LateRecordsOfManyEndedSessionsNeverReachALaterOne) {
    constexpr int kThreads = 8;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kPerThread = 2000;  // the same path at a pace the sanitizers keep within the test's time
#else
    constexpr int kPerThread = 8000;  // more ids between the sessions than any table of them kept
#endif
    constexpr int64_t kPerSession = int64_t{kThreads} * kPerThread;
    simgpu_set_delivery_interval_ms(0);
    const auto launch_on_threads = [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < kPerThread; ++i)
                    (void)cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr);
            });
        for (auto& t : threads) t.join();
        (void)cudaDeviceSynchronize();
    };
    // A log of its own per session.
    const auto start = [&](int s) {
        InitOptions o = GpuOptions();
        o.log_path = dir_ + "/s" + std::to_string(s) + ".log";
        return init(o);
    };
    HoldKernelRecords(SIMGPU_DELIVER_LATE);
    for (int s = 0; s < 3; ++s) {
        ASSERT_TRUE(start(s));
        launch_on_threads();
        shutdown();
    }
    HoldKernelRecords(SIMGPU_DELIVER_NORMAL);
    ASSERT_TRUE(start(3));
    ASSERT_GE(simgpu_deliver_now(), static_cast<size_t>(3 * kPerSession));  // the held-back records come now
    launch_on_threads();
    simgpu_deliver_now();
    shutdown();

    for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE("session " + std::to_string(s + 1));
        const std::string name = "s" + std::to_string(s);
        int64_t rows = 0;
        for (const auto& b : Lines(name, "device", "kernel_event_batch")) rows += static_cast<int64_t>(b["rows"].size());
        const auto lines = Lines(name, "device", "shutdown");
        ASSERT_EQ(lines.size(), 1u);
        const auto& d = lines[0]["dropped"];
        // A slow collector may make the ring drop some, counted: never a row
        // more. The count takes in other records it turned away too.
        const int64_t ring = d["ring_buffer"].as_int(0);
        EXPECT_LE(rows, kPerSession);
        EXPECT_GE(rows + ring, kPerSession);
        EXPECT_EQ(d["synthetic_kernels"].as_int(0), s < 3 ? kPerSession : 0);
        EXPECT_EQ(d["late_records"].as_int(0), s < 3 ? 0 : 3 * kPerSession);
    }
}

// Records lost after the last buffer has no buffer to carry their count: the
// read at stop must still find them.
TEST_F(LostRecords, CuptiDropsAfterTheLastBufferAreCounted) {
    ASSERT_TRUE(init(GpuOptions()));
    Launch(2);
    simgpu_deliver_now();
    // Every record from here on is lost (the syncs at stop too): no buffer follows.
    simgpu_lose_next_records(1000000);
    Launch(4);
    StderrCapture err(dir_ + "/stderr.txt");
    shutdown();
    const size_t lost = simgpu_dropped_record_count();
    ASSERT_GE(lost, 4u);
    // The four kernels' records are among them: those are written as estimates
    // and counted as such, the rest as CUPTI's loss.
    const std::string text = err.text();
    EXPECT_NE(text.find(" " + std::to_string(lost - 4) + " dropped by CUPTI"), std::string::npos) << text;
    EXPECT_NE(text.find(", 4 kernel records never came (rows estimated)"), std::string::npos) << text;
    const auto lines = Lines("run", "device", "shutdown");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["dropped"]["cupti"].as_int(-1), static_cast<int64_t>(lost - 4));
    EXPECT_EQ(lines[0]["dropped"]["synthetic_kernels"].as_int(-1), 4);
}

// CUPTI keeps a launching thread's records in buffers asked for on that
// thread. With the buffer thread stalled (the simulator's thread makes no
// passes) every full buffer stays with CUPTI, so many launching threads reach
// the client's bound on the buffers CUPTI holds; the requests past it are
// declined and the records CUPTI then drops are all counted, once.
TEST_F(LostRecords, LaunchingThreadsPastTheBufferBoundHaveTheirDropsCounted) {
    ASSERT_TRUE(init(GpuOptions()));
    simgpu_set_delivery_interval_ms(0);
    simgpu_set_max_records_per_buffer(2);  // the bound in a few thousand records, not millions
    const uint64_t declinedBefore = CuptiBackend::ActivityBuffersDeclined();
    StderrCapture err(dir_ + "/stderr.txt");
    constexpr int kThreads = 8, kPerThread = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            cudaStream_t stream = nullptr;
            (void)cudaStreamCreate(&stream);
            for (int i = 0; i < kPerThread; ++i)
                (void)cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, stream);
            (void)cudaStreamSynchronize(stream);
            (void)cudaStreamDestroy(stream);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(CuptiBackend::ActivityBuffersOut(), CuptiBackend::kMaxActivityBuffers);
    EXPECT_GT(CuptiBackend::ActivityBuffersDeclined(), declinedBefore);
    shutdown();
    const size_t lost = simgpu_dropped_record_count();
    ASSERT_GT(lost, 0u);
    const std::string text = err.text();
    if (declinedBefore == 0) {  // said once in a process
        EXPECT_NE(text.find("CUPTI holds 1024 activity buffers"), std::string::npos) << text;
    }
    const auto lines = Lines("run", "device", "shutdown");
    ASSERT_EQ(lines.size(), 1u);
    const auto& d = lines[0]["dropped"];
    // Each record CUPTI dropped is counted once: as CUPTI's loss, or as a
    // kernel written as an estimate.
    EXPECT_EQ(static_cast<size_t>(d["cupti"].as_int(0) + d["synthetic_kernels"].as_int(0)), lost);
    EXPECT_EQ(KernelRows(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(CuptiBackend::ActivityBuffersOut(), 0u);
}

TEST_F(LostRecords, StandardErrorOnAClosedPipeRaisesNoSigpipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads: a write gets EPIPE and, unguarded, SIGPIPE kills the process
    ASSERT_TRUE(init(GpuOptions()));
    LoseCuptiRecords(1);
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    shutdown();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[1]);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(Lines("run", "device", "shutdown")[0]["dropped"]["cupti"].as_int(-1), 1);
}

}  // namespace
}  // namespace mervo
