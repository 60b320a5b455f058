// The backend against a scripted CUPTI: set-up, start/stop/shutdown order,
// activity-buffer handling and shutdown with calls in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <map>
#include <set>
#include <vector>

#include "backend/fake_cupti.h"
#include "backend/test_handler.h"
#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/cupti_backend.h"
#include "core/ring/name_table.h"
#include "core/util/debug_logger.h"
#include "core/ring/ring_buffer.h"

namespace mervo {
namespace {

using testing_support::TestHandler;
using Strings = std::vector<std::string>;

// Pops everything on the global ring; SetUp calls it to discard records left by earlier tests.
std::vector<ActivityRecord> DrainRing() {
    std::vector<ActivityRecord> out;
    ActivityRecord rec;
    while (g_monitorBuffer.tryPop(rec)) out.push_back(rec);
    return out;
}

struct Output {
    std::string out, err;
};

// Runs fn with debug output on, capturing both streams.
template <typename Fn>
Output Capture(Fn fn) {
    // Debug output is on only while fn runs and is switched off again afterwards.
    DebugLogger::setEnabled(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    Output o{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    DebugLogger::setEnabled(false);
    return o;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Records its calls in the stand-in's call log.
class TestEngine : public IProfilingEngine {
public:
    const char* name() const override { return "TestEngine"; }
    // Keeps the context it receives, so tests can check the ctx, device id, chip name and cubin
    // pointers the backend passes in.
    bool initialize(const MonitorOptions&, const EngineContext& context) override {
        fake::Note("engine initialize");
        this->context = context;
        return true;
    }
    void start() override { fake::Note("engine start"); }
    void stop() override { fake::Note("engine stop"); }
    void shutdown() override { fake::Note("engine shutdown"); }
    // A fixed run id, which the backend hands back to onScopeStop.
    uint64_t onScopeStart(const char*) override {
        fake::Note("engine scope start");
        return 1;
    }
    void onScopeStop(const char*, uint64_t) override { fake::Note("engine scope stop"); }
    bool hasInsufficientPrivileges() const override { return false; }
    bool isOperational() const override { return true; }
    EngineContext context;
};

// A fresh fake state and backend for each test. Both handlers declare runtime callback 211 and the
// kernel kind, so set-up tests can check that the backend merges overlapping declarations.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first, so calls made while the previous test tore down stay out of this
        // test's log.
        fake::Reset();
        DrainRing();
        handler->domains = {CUPTI_CB_DOMAIN_RESOURCE};
        handler->callbacks = {{CUPTI_CB_DOMAIN_RUNTIME_API, 211}, {CUPTI_CB_DOMAIN_DRIVER_API, 307},
                              {CUPTI_CB_DOMAIN_RESOURCE, 6}};
        handler->kinds = {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_KERNEL};
        other->callbacks = {{CUPTI_CB_DOMAIN_RUNTIME_API, 211}, {CUPTI_CB_DOMAIN_RUNTIME_API, 13}};
        other->kinds = {CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_KERNEL};
    }
    void TearDown() override {
        // The backend is destroyed here, and its destructor detaches it from the fake (see
        // DestructionWithoutShutdownDetachesTheBackend).
        backend.reset();
        DebugLogger::setEnabled(false);
    }

    void Init(const MonitorOptions& o = MonitorOptions{}) {
        // Both handlers are registered before initialize, so their declarations take part in
        // set-up.
        backend->RegisterHandler(handler);
        backend->RegisterHandler(other);
        backend->initialize(o);
    }

    std::unique_ptr<CuptiBackend> backend = std::make_unique<CuptiBackend>();
    std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
    std::shared_ptr<TestHandler> other = std::make_shared<TestHandler>();
};

TEST_F(BackendTest, SetUpEnablesTheUnionOfDeclaredDomainsAndCallbacksOnce) {
    // Before its first registration the process asks (a flush) whether another tool holds the buffers.
    const bool first = !OwnBuffersEverRegistered();
    Init();
    ASSERT_TRUE(backend->initialized_);
    EXPECT_EQ(g_activeBackend.load(), backend.get());
    ASSERT_GE(backend->handlers_.size(), 2u);
    EXPECT_EQ(backend->handlers_[0], handler);
    EXPECT_EQ(backend->handlers_[1], other);

    std::set<CUpti_CallbackDomain> domains;
    std::set<std::pair<CUpti_CallbackDomain, uint32_t>> pairs;
    for (auto& h : backend->handlers_) {
        for (auto d : h->requiredDomains()) domains.insert(d);
        for (auto p : h->requiredCallbacks()) pairs.insert(p);
    }
    // Expected order: subscribe, one line per distinct domain, one per distinct pair, the optional
    // flush, then register. std::set supplies the sorted, de-duplicated order.
    Strings expected = {"subscribe"};
    for (auto d : domains) expected.push_back("domain " + std::to_string(d));
    for (auto [d, c] : pairs) expected.push_back("callback " + std::to_string(d) + " " + std::to_string(c));
    if (first) expected.push_back("flush");
    expected.push_back("register");
    EXPECT_EQ(fake::Calls(), expected);
    // Ours among them, sorted by domain then id, (2, 211) once although both declare it.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), "callback 2 211"), 1);
    // (1, 307) sorts before (2, 13) because pairs order by domain first.
    EXPECT_LT(std::find(expected.begin(), expected.end(), "callback 1 307"),
              std::find(expected.begin(), expected.end(), "callback 2 13"));
}

// For both refusal codes, start, stop and shutdown afterwards make no CUPTI call at all, so the
// log still holds only the subscribe.
TEST_F(BackendTest, RefusedSubscriptionSetsNothingUp) {
    for (CUptiResult code : {CUPTI_ERROR_UNKNOWN, CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED}) {
        SCOPED_TRACE(code);
        fake::Reset();
        backend = std::make_unique<CuptiBackend>();
        fake::Get().subscribeResult = code;
        Init();
        EXPECT_FALSE(backend->initialized_);
        EXPECT_EQ(backend->subscriber_, nullptr);
        EXPECT_EQ(fake::Calls(), Strings{"subscribe"});
        backend->start();
        backend->stop();
        backend->shutdown();
        EXPECT_EQ(fake::Calls(), Strings{"subscribe"});
        EXPECT_FALSE(backend->active_.load());
    }
}

TEST_F(BackendTest, RefusedBufferRegistrationLeavesNoSubscription) {
    // Registration fails after subscribing has succeeded, so the backend has to undo the
    // subscription.
    fake::Get().registerResult = CUPTI_ERROR_INVALID_PARAMETER;
    MonitorOptions opts;
    opts.enable_debug_output = true;
    const Output o = Capture([&] { Init(opts); });
    EXPECT_FALSE(backend->initialized_);
    EXPECT_EQ(backend->subscriber_, nullptr);
    EXPECT_FALSE(fake::Get().subscribed);
    EXPECT_EQ(fake::Calls().back(), "unsubscribe");
    EXPECT_TRUE(Contains(o.err, "FATAL: Failed to register activity callbacks.")) << o.err;
    EXPECT_TRUE(Contains(o.err, "[CUPTI] cuptiActivityRegisterCallbacks failed: ")) << o.err;
}

TEST_F(BackendTest, DestructionWithoutShutdownDetachesTheBackend) {
    // The destructor alone has to unsubscribe and clear g_activeBackend.
    Init();
    ASSERT_TRUE(fake::Get().subscribed);
    backend.reset();
    EXPECT_FALSE(fake::Get().subscribed);
    EXPECT_EQ(g_activeBackend.load(), nullptr);
}

TEST_F(BackendTest, StartEnablesKindsByOption) {
    struct Case {
        bool sync, memory, graphs, external;
        Strings kinds;
    };
    // Fixed kinds, option kinds, handler kinds (1, 3, 10), the handler kinds again
    // after the engine step, then the option kinds again.
    const Case cases[] = {
        {false, false, false, false, {"14", "26", "12", "1", "3", "10", "1", "3", "10"}},
        {true, false, false, false, {"14", "26", "12", "38", "1", "3", "10", "1", "3", "10", "38"}},
        {true, true, true, true,
         {"14", "26", "12", "38", "49", "51", "39", "5", "4", "1", "3", "10", "1", "3", "10", "39", "5", "4", "38",
          "49", "51"}},
    };
    for (const Case& c : cases) {
        fake::Reset();
        backend = std::make_unique<CuptiBackend>();
        MonitorOptions o;
        o.enable_synchronization = c.sync;
        o.enable_memory_tracking = c.memory;
        o.enable_cuda_graphs_tracking = c.graphs;
        o.enable_external_correlation = c.external;
        Init(o);
        backend->start();
        EXPECT_TRUE(backend->active_.load());
        Strings expected;
        for (auto& k : c.kinds) expected.push_back("enable " + k);
        // Only enable lines are compared, so subscribe, domain and callback lines play no part
        // here.
        EXPECT_EQ(fake::CallsStartingWith("enable "), expected);
    }
}

TEST_F(BackendTest, StartAcceptsExpectedRefusalsAndReportsOthers) {
    MonitorOptions o;
    o.enable_memory_tracking = true;
    o.enable_cuda_graphs_tracking = true;
    // Four kinds are scripted to fail. SYNCHRONIZATION and MEMORY2 get codes that start accepts
    // without a message, while GRAPH_TRACE and FUNCTION get invalid-parameter, which is reported.
    fake::Get().enableResult = {{CUPTI_ACTIVITY_KIND_SYNCHRONIZATION, CUPTI_ERROR_NOT_INITIALIZED},
                                {CUPTI_ACTIVITY_KIND_MEMORY2, CUPTI_ERROR_INSUFFICIENT_PRIVILEGES},
                                {CUPTI_ACTIVITY_KIND_GRAPH_TRACE, CUPTI_ERROR_INVALID_PARAMETER},
                                {CUPTI_ACTIVITY_KIND_FUNCTION, CUPTI_ERROR_INVALID_PARAMETER}};
    Init(o);
    const Output out = Capture([&] { backend->start(); });
    const char* invalid = nullptr;
    // Asks the library for the code's text instead of hard-coding it, so the expectation follows
    // whatever cuptiGetResultString returns.
    cuptiGetResultString(CUPTI_ERROR_INVALID_PARAMETER, &invalid);
    EXPECT_TRUE(Contains(out.err, std::string("[MERVO Monitor] ") + invalid + "\n")) << out.err;  // FUNCTION
    EXPECT_TRUE(Contains(out.err, "[CudaGraphsTracking] cuptiActivityEnable(GRAPH_TRACE) failed: ")) << out.err;
    EXPECT_FALSE(Contains(out.err, "cuptiActivityEnable(SYNCHRONIZATION)")) << out.err;
    EXPECT_FALSE(Contains(out.err, "cuptiActivityEnable(MEMORY2)")) << out.err;
    // After the engine step only 0 counts as OK.
    EXPECT_TRUE(Contains(out.out, "[MERVO] [CuptiBackend] re-enable SYNCHRONIZATION post-engine: FAILED (CUptiResult=15)\n"));
    EXPECT_TRUE(Contains(out.out, "[MERVO] [CuptiBackend] re-enable MEMORY2 post-engine: FAILED (CUptiResult=35)\n"));
    EXPECT_TRUE(Contains(out.out,
                         "[MERVO] [CuptiBackend] re-enable EXTERNAL_CORRELATION post-engine: OK (CUptiResult=0); "
                         "RUNTIME: OK (CUptiResult=0); DRIVER: OK (CUptiResult=0)\n"))
        << out.out;
    EXPECT_TRUE(Contains(out.out, "[MERVO] Backend started.\n"));
    EXPECT_TRUE(backend->active_.load());
}

TEST_F(BackendTest, EngineStartsOnlyWithAContext) {
    MonitorOptions o;
    // External correlation and synchronization are off, which keeps the enable sequence short.
    o.enable_external_correlation = false;
    o.enable_synchronization = false;
    for (bool context : {false, true}) {
        SCOPED_TRACE(context);
        fake::Reset();
        backend = std::make_unique<CuptiBackend>();
        Init(o);
        auto engine = std::make_unique<TestEngine>();
        TestEngine* e = engine.get();
        backend->engine_ = std::move(engine);
        fake::Get().haveContext = context;
        fake::Get().deviceId = 2;
        const Output out = Capture([&] { backend->start(); });
        Strings calls = fake::Calls();
        // Drops everything before the first "enable 10", leaving the part of start around the
        // engine step.
        calls.erase(calls.begin(), std::find(calls.begin(), calls.end(), "enable 10"));
        if (!context) {
            // No context of its own: the engine waits for the program's.
            EXPECT_EQ(calls, (Strings{"enable 10", "enable 1", "enable 3", "enable 10"}));
            EXPECT_EQ(backend->deviceId_.load(), 0u);
            EXPECT_FALSE(backend->engineRunning_.load());
            // The log is cleared so only what OfferContext triggers is seen. deviceId is set again
            // because Reset put it back to 0.
            fake::Reset();
            fake::Get().deviceId = 2;
            // A null context is ignored without any call.
            backend->OfferContext(nullptr);
            EXPECT_TRUE(fake::Calls().empty());
            backend->OfferContext(reinterpret_cast<CUcontext>(0x5678));  // the program made one
            backend->OfferContext(reinterpret_cast<CUcontext>(0x9abc));  // started already
            calls = fake::Calls();
            ASSERT_GE(calls.size(), 3u);
            EXPECT_EQ(Strings(calls.begin(), calls.begin() + 3),
                      (Strings{"deviceId", "engine initialize", "engine start"}));
            // The second offer must not start the engine again.
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "engine start"), 1);
            EXPECT_EQ(e->context.ctx, reinterpret_cast<CUcontext>(0x5678));
            EXPECT_EQ(e->context.deviceId, 2u);
            EXPECT_TRUE(backend->engineRunning_.load());
        } else {
            EXPECT_EQ(calls, (Strings{"enable 10", "deviceId", "engine initialize", "engine start", "enable 1",
                                      "enable 3", "enable 10"}));
            EXPECT_EQ(e->context.ctx, reinterpret_cast<CUcontext>(0x1234));
            EXPECT_EQ(e->context.deviceId, 2u);
            EXPECT_EQ(e->context.chipName, "GA100");
            EXPECT_EQ(e->context.cubinMutex, &backend->cubinMutex_);
            EXPECT_EQ(e->context.cubinsByCrc, &backend->cubinsByCrc_);
        }
        EXPECT_TRUE(Contains(out.out, "enable_external_correlation = false; no F1 attribution will be captured"));
        EXPECT_TRUE(backend->active_.load());
    }
}

// A zero-filled kernel record carrying only its kind and correlation id.
CUpti_ActivityKernel10 KernelRecord(uint32_t corr) {
    CUpti_ActivityKernel10 k{};
    k.kind = CUPTI_ACTIVITY_KIND_KERNEL;
    k.correlationId = corr;
    return k;
}

// A pending-launch entry with an API entry time and the interned name "k".
LaunchMeta Pending(int64_t enter) {
    LaunchMeta m;
    m.apiEnterNs = enter;
    m.nameId = KernelNames().intern("k");
    return m;
}

TEST_F(BackendTest, StopDrainsBeforeFlushingPendingLaunchesAndDisablesInOrder) {
    MonitorOptions o;
    o.enable_memory_tracking = true;
    o.enable_cuda_graphs_tracking = true;
    Init(o);
    backend->engine_ = std::make_unique<TestEngine>();
    backend->start();
    // The handler joins kernel records with their pending launch, as the kernel handler does.
    handler->consumes = {CUPTI_ACTIVITY_KIND_KERNEL};
    handler->onRecord = [this](const CUpti_Activity* r) {
        const auto* k = reinterpret_cast<const CUpti_ActivityKernel10*>(r);
        backend->launches_.drop(k->correlationId);
    };
    // Two launches are pending, and only correlation 1 gets a kernel record, through the flush
    // that stop forces.
    backend->launches_.begin(1, Pending(100));
    backend->launches_.begin(2, Pending(200));
    fake::Buffer().add(KernelRecord(1)).queue();  // arrives with the forced flush
    // Cleared so that only stop's calls are compared.
    fake::Get().calls.clear();

    const Output out = Capture([&] { backend->stop(); });
    EXPECT_FALSE(backend->active_.load());
    // A second flush after the kinds are off brings the records of launches made meanwhile.
    // Every kind start enabled goes off, the source, function and marker kinds too.
    EXPECT_EQ(fake::Calls(), (Strings{"engine stop", "sync", "flush", "disable 1", "disable 3", "disable 10",
                                      "disable 14", "disable 26", "disable 12", "disable 39", "disable 5",
                                      "disable 4", "disable 38", "disable 49", "disable 51", "flush"}));
    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 1u);  // the launch whose record came in the flush is not synthesised
    EXPECT_EQ(recs[0].corr_id, 2u);
    EXPECT_TRUE(Contains(out.out, "[FlushPendingKernels] draining 1 synthetic kernel(s)"));
    EXPECT_TRUE(Contains(out.out, "[MERVO] [KernelLaunchHandler] activity summary seen=1 emitted=1 throttled=0\n"));

    // A second stop runs every step again and finds nothing pending.
    const Output again = Capture([&] { backend->stop(); });
    // A second stop finds nothing pending and leaves the activity summary unchanged.
    EXPECT_TRUE(Contains(again.out, "[FlushPendingKernels] draining 0 synthetic kernel(s)"));
    EXPECT_TRUE(Contains(again.out, "activity summary seen=1 emitted=1 throttled=0"));
    EXPECT_TRUE(DrainRing().empty());
}

TEST_F(BackendTest, ShutdownStopsATracingBackendFirst) {
    Init();
    backend->engine_ = std::make_unique<TestEngine>();
    backend->start();
    // Cleared so the log shows only what shutdown does.
    fake::Get().calls.clear();
    backend->shutdown();
    const Strings calls = fake::Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "engine stop");  // the backend's own stop
    EXPECT_NE(std::find(calls.begin(), calls.end(), "flush"), calls.end());
    // The sequence ends with the engine stopped again by shutdown itself, then shut down, then the
    // subscription released.
    EXPECT_EQ(Strings(calls.end() - 3, calls.end()), (Strings{"engine stop", "engine shutdown", "unsubscribe"}));
    EXPECT_EQ(backend->engine_, nullptr);
    EXPECT_FALSE(backend->initialized_);
    EXPECT_EQ(g_activeBackend.load(), nullptr);
    backend->shutdown();  // nothing left to do
    EXPECT_EQ(fake::Calls().size(), calls.size());
}

// A scope reaches an engine that started; PC sampling then waits for the
// device, only on a thread with a context (the runtime would make one otherwise).
TEST_F(BackendTest, ScopeStopSynchronisesOnlyForPcSampling) {
    // Each engine option paired with whether its scope stop should synchronise the device.
    const std::pair<ProfilingEngine, bool> cases[] = {{ProfilingEngine::None, false},
                                                      {ProfilingEngine::PcSampling, true},
                                                      {ProfilingEngine::SassMetrics, false},
                                                      {ProfilingEngine::PcSamplingWithSass, true}};
    for (auto [engine, syncs] : cases) {
        for (bool running : {false, true}) {
            for (bool context : {false, true}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(engine)) + (running ? " running" : " waiting") +
                             (context ? " with a context" : " without a context"));
                fake::Reset();
                fake::Get().haveContext = context;
                CuptiBackend b;  // the option alone decides, initialised or not
                b.options_.profiling_engine = engine;
                b.engine_ = std::make_unique<TestEngine>();
                // Set directly, so the engine is reached without start having run.
                b.engineRunning_ = running;
                const uint64_t run = b.OnScopeStart("s");
                b.OnScopeStop("s", run);
                Strings want;
                if (running) want = {"engine scope start", "engine scope stop"};
                // A sync is expected only when all three hold: the engine runs, the option
                // includes PC sampling, and a context is current.
                if (running && syncs && context) want.push_back("sync");
                EXPECT_EQ(fake::Calls(), want);
                b.engineRunning_ = false;
            }
        }
    }
}

// name and domain default to null, which the end markers rely on.
CUpti_ActivityMarker2 Marker(uint32_t id, uint32_t flags, uint64_t ts, const char* name = nullptr,
                             const char* domain = nullptr) {
    CUpti_ActivityMarker2 m{};
    m.kind = CUPTI_ACTIVITY_KIND_MARKER;
    m.flags = static_cast<CUpti_ActivityFlag>(flags);
    m.id = id;
    m.timestamp = ts;
    m.name = name;
    m.domain = domain;
    return m;
}

// Fixed stream 4, event 8 and context 1, which the assertions check.
CUpti_ActivitySynchronization2 Sync(uint32_t corr, uint64_t start, uint64_t end) {
    CUpti_ActivitySynchronization2 s{};
    s.kind = CUPTI_ACTIVITY_KIND_SYNCHRONIZATION;
    s.type = CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE;
    s.correlationId = corr;
    s.start = start;
    s.end = end;
    s.streamId = 4;
    s.cudaEventId = 8;
    s.contextId = 1;
    return s;
}

// Fixed device 1, graph 12 and stream 3, which the assertions check.
CUpti_ActivityGraphTrace2 Graph(uint32_t corr, uint64_t start, uint64_t end) {
    CUpti_ActivityGraphTrace2 g{};
    g.kind = CUPTI_ACTIVITY_KIND_GRAPH_TRACE;
    g.correlationId = corr;
    g.start = start;
    g.end = end;
    g.deviceId = 1;
    g.graphId = 12;
    g.streamId = 3;
    return g;
}

CUpti_ActivityExternalCorrelation External(uint32_t corr, uint32_t kind, uint64_t id) {
    CUpti_ActivityExternalCorrelation e{};
    e.kind = CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION;
    e.correlationId = corr;
    e.externalKind = static_cast<CUpti_ExternalCorrelationKind>(kind);
    e.externalId = id;
    return e;
}

// A started backend whose first handler sees every record first.
class BufferTest : public BackendTest {
protected:
    // Memory and graph tracking are on so those kinds get enabled. The ring is drained after start
    // so that only records from each test's buffers remain.
    void SetUp() override {
        BackendTest::SetUp();
        MonitorOptions o;
        o.enable_memory_tracking = true;
        o.enable_cuda_graphs_tracking = true;
        Init(o);
        backend->start();
        DrainRing();
    }
    // ts - cuptiBase + hostBase, computed in uint64_t, so a ts below the CUPTI base wraps and the
    // cast back still gives the right value. Bases (1000, 5000) and ts 6000 give 2000.
    int64_t Host(uint64_t ts) const {
        auto [host, cupti] = handler->bases();
        return static_cast<int64_t>(ts - cupti + static_cast<uint64_t>(host));
    }
};

TEST_F(BufferTest, PairsMarkerStartsWithTheirEnds) {
    // Marker 8's end has no start and yields nothing, and the instantaneous marker yields no
    // record. Marker 9 starts at 7000 here and ends in a later buffer at 6900, so open starts
    // survive from one buffer to the next.
    fake::Buffer()
        .add(Marker(7, CUPTI_ACTIVITY_FLAG_MARKER_START, 6000, "step", "train"))
        .add(Marker(8, CUPTI_ACTIVITY_FLAG_MARKER_END, 6100))  // no start: nothing
        .add(Marker(7, CUPTI_ACTIVITY_FLAG_MARKER_END, 6500))
        .add(Marker(9, CUPTI_ACTIVITY_FLAG_MARKER_START | CUPTI_ACTIVITY_FLAG_MARKER_END, 7000, "both"))
        .add(Marker(10, CUPTI_ACTIVITY_FLAG_MARKER_INSTANTANEOUS, 7100, "instant"))
        .deliver();
    fake::Buffer().add(Marker(9, CUPTI_ACTIVITY_FLAG_MARKER_END, 6900)).deliver();  // a later buffer
    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, static_cast<uint8_t>(TraceType::NvtxMarker));
    EXPECT_STREQ(recs[0].name, "step");
    EXPECT_STREQ(recs[0].user_scope, "train");
    EXPECT_EQ(recs[0].start_ns, Host(6000));
    // 6500 - 6000.
    EXPECT_EQ(recs[0].duration_ns, 500);
    EXPECT_EQ(recs[0].corr_id, 7u);
    // Both flags count as a start; a null domain is empty; the duration is not clamped.
    EXPECT_STREQ(recs[1].name, "both");
    EXPECT_STREQ(recs[1].user_scope, "");
    EXPECT_EQ(recs[1].duration_ns, -100);
}

TEST_F(BufferTest, SynchronisationsTakeTheirStackAndShortOnesAreDropped) {
    // Correlations 5 and 6 have pending sync entries with stacks 11 and 12.
    for (const auto& [corr, stack] : {std::pair<uint32_t, uint64_t>{5, 11}, {6, 12}}) {
        LaunchMeta call;
        call.kind = LaunchMeta::Kind::Sync;
        call.stackId = stack;
        backend->launches_.begin(corr, call);
    }
    // Sync 5 lasts 99 ns and sync 8 ends before it starts, so both are dropped. Sync 6 lasts 100
    // ns and keeps stack 12, and sync 7 has no entry, so it gets stack 0.
    fake::Buffer().add(Sync(5, 1000, 1099)).add(Sync(6, 2000, 2100)).add(Sync(7, 3000, 3500)).add(Sync(8, 500, 400)).deliver();
    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, static_cast<uint8_t>(TraceType::Synchronization));
    EXPECT_EQ(recs[0].corr_id, 6u);
    EXPECT_EQ(recs[0].stack_id, 12u);
    EXPECT_EQ(recs[0].start_ns, Host(2000));
    EXPECT_EQ(recs[0].duration_ns, 100);
    EXPECT_EQ(recs[0].stream_id, 4u);
    EXPECT_EQ(recs[0].sync_type, CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE);
    EXPECT_EQ(recs[0].event_id, 8u);
    EXPECT_EQ(recs[0].context_id, 1u);
    EXPECT_EQ(recs[1].corr_id, 7u);
    EXPECT_EQ(recs[1].stack_id, 0u);
    EXPECT_FALSE(backend->launches_.holds(5));  // dropped record: its entry goes too
    EXPECT_FALSE(backend->launches_.holds(6));
}

TEST_F(BufferTest, MemoryAndGraphRecords) {
    CUpti_ActivityMemory4 m{};
    m.kind = CUPTI_ACTIVITY_KIND_MEMORY2;
    m.memoryOperationType = CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION;
    m.memoryKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    m.correlationId = 21;
    m.address = 0xdead0000;
    m.bytes = 1 << 20;
    m.timestamp = 8000;
    m.deviceId = 2;
    m.streamId = 6;
    // One allocation and three graph launches. A zero start stays 0 instead of being converted,
    // and an end before its start gives duration 0.
    fake::Buffer().add(m).add(Graph(31, 9000, 9400)).add(Graph(32, 0, 0)).add(Graph(33, 9500, 9000)).deliver();
    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].type, static_cast<uint8_t>(TraceType::MemoryAlloc));
    EXPECT_EQ(recs[0].start_ns, Host(8000));
    EXPECT_EQ(recs[0].duration_ns, 0);
    EXPECT_EQ(recs[0].bytes, 1u << 20);
    EXPECT_EQ(recs[0].address, 0xdead0000u);
    EXPECT_EQ(recs[0].memory_op, CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION);
    EXPECT_EQ(recs[0].memory_kind, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    EXPECT_EQ(recs[0].device_id, 2u);
    EXPECT_EQ(recs[0].stream_id, 6u);
    EXPECT_EQ(recs[0].corr_id, 21u);
    struct Want {
        uint32_t corr;
        int64_t start, duration;
    };
    const Want graphs[] = {{31, Host(9000), 400}, {32, 0, 0}, {33, Host(9500), 0}};
    for (size_t i = 0; i < 3; ++i) {
        const ActivityRecord& g = recs[i + 1];
        EXPECT_EQ(g.type, static_cast<uint8_t>(TraceType::GraphLaunch));
        EXPECT_EQ(g.corr_id, graphs[i].corr);
        EXPECT_EQ(g.start_ns, graphs[i].start);
        EXPECT_EQ(g.duration_ns, graphs[i].duration);
        EXPECT_EQ(g.graph_id, 12u);
        EXPECT_EQ(g.device_id, 1u);
        EXPECT_EQ(g.stream_id, 3u);
    }
}

TEST_F(BufferTest, PcSamplesNameTheirFunctionAndSource) {
    CUpti_ActivityFunction f{};
    f.kind = CUPTI_ACTIVITY_KIND_FUNCTION;
    f.id = 3;
    f.name = "saxpy";
    CUpti_ActivitySourceLocator l{};
    l.kind = CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR;
    l.id = 4;
    l.fileName = "saxpy.cu";
    l.lineNumber = 17;
    CUpti_ActivityPCSampling3 known{};
    known.kind = CUPTI_ACTIVITY_KIND_PC_SAMPLING;
    known.functionId = 3;
    known.sourceLocatorId = 4;
    known.correlationId = 40;
    known.samples = 9;
    known.stallReason = CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_DEPENDENCY;
    known.pcOffset = 0x1234;
    CUpti_ActivityPCSampling3 unknown = known;
    unknown.functionId = 99;
    unknown.sourceLocatorId = 98;
    fake::Buffer().add(f).add(l).add(known).add(unknown).deliver();
    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, static_cast<uint8_t>(TraceType::ProfileSample));
    EXPECT_STREQ(recs[0].sample_source, "pc_sampling");
    EXPECT_STREQ(recs[0].function_name, "saxpy");
    EXPECT_STREQ(recs[0].source_file, "saxpy.cu");
    EXPECT_EQ(recs[0].source_line, 17u);
    EXPECT_EQ(recs[0].corr_id, 40u);
    EXPECT_EQ(recs[0].sample_count, 9u);
    EXPECT_EQ(recs[0].stall_reason, static_cast<uint32_t>(CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_DEPENDENCY));
    EXPECT_EQ(recs[0].pc_offset, 0x1234u);
    EXPECT_EQ(recs[0].start_ns, 0);
    EXPECT_STREQ(recs[1].function_name, "");
    EXPECT_STREQ(recs[1].source_file, "");
    EXPECT_EQ(recs[1].source_line, 0u);
}

TEST_F(BufferTest, ExternalCorrelationsMatchKernelsOfTheSameBufferOnly) {
    std::map<uint32_t, std::pair<int, uint64_t>> found;  // corr -> (kind, id), kind -1 when missed
    handler->consumes = {CUPTI_ACTIVITY_KIND_KERNEL};
    // The lookup runs while each kernel is handled and records -1 when nothing is found.
    handler->onRecord = [&](const CUpti_Activity* r) {
        if (r->kind != CUPTI_ACTIVITY_KIND_KERNEL) return;
        const auto* k = reinterpret_cast<const CUpti_ActivityKernel10*>(r);
        uint8_t kind = 0;
        uint64_t id = 0;
        found[k->correlationId] =
            LookupAndPopExternalCorrelation(k->correlationId, &kind, &id) ? std::make_pair(int{kind}, id)
                                                                          : std::make_pair(-1, uint64_t{0});
    };
    // Correlation 1 finds the later of its two external records. Correlation 2's comes after its
    // kernel yet is still found, so a buffer's external records are gathered before its kernels
    // are offered. Correlation 3's arrives only in a later buffer and is missed.
    fake::Buffer()
        .add(External(1, 2, 100))
        .add(External(1, 2, 101))  // overwrites
        .add(KernelRecord(1))
        .add(KernelRecord(2))
        .add(External(2, 1, 200))  // after its kernel, same buffer
        .add(KernelRecord(3))
        .deliver();
    fake::Buffer().add(External(3, 1, 300)).deliver();
    EXPECT_EQ(found[1], std::make_pair(2, uint64_t{101}));
    EXPECT_EQ(found[2], std::make_pair(1, uint64_t{200}));
    EXPECT_EQ(found[3], std::make_pair(-1, uint64_t{0}));
    // External correlation records are never offered to handlers.
    for (auto k : handler->offered()) EXPECT_NE(k, CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
    // Unclaimed entries stay until the backend stops; a lookup removes what it finds.
    EXPECT_TRUE(LookupAndPopExternalCorrelation(3, nullptr, nullptr));
    EXPECT_FALSE(LookupAndPopExternalCorrelation(3, nullptr, nullptr));
    // Left unclaimed, so only stop can remove it.
    fake::Buffer().add(External(4, 1, 400)).deliver();
    backend->stop();
    EXPECT_FALSE(LookupAndPopExternalCorrelation(4, nullptr, nullptr));
}

TEST_F(BufferTest, RecordsGoToTheFirstHandlerThatConsumesThem) {
    // Each record is offered in handler order until one consumes it. The kernel stops at handler,
    // while the memcpy and both markers pass on to other, which consumes them.
    handler->consumes = {CUPTI_ACTIVITY_KIND_KERNEL};
    other->consumes = {CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MARKER};
    CUpti_ActivityMemcpy6 copy{};
    copy.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    fake::Buffer()
        .add(KernelRecord(1))
        .add(copy)
        .add(Marker(5, CUPTI_ACTIVITY_FLAG_MARKER_START, 100, "m"))
        .add(Marker(5, CUPTI_ACTIVITY_FLAG_MARKER_END, 200))
        .deliver();
    EXPECT_EQ(handler->offered(), (std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY,
                                                                   CUPTI_ACTIVITY_KIND_MARKER, CUPTI_ACTIVITY_KIND_MARKER}));
    EXPECT_EQ(other->offered(), (std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MARKER,
                                                                 CUPTI_ACTIVITY_KIND_MARKER}));
    EXPECT_TRUE(DrainRing().empty());  // consumed markers get no built-in handling
}

TEST_F(BufferTest, RecordsAreOfferedOnlyToTheHandlersThatReadTheirKind) {
    // Registered after the built-in handlers: it sees what none of them consumed.
    auto markers = std::make_shared<TestHandler>();
    markers->reads = {CUPTI_ACTIVITY_KIND_MARKER, CUPTI_ACTIVITY_KIND_KERNEL};
    markers->consumes = {CUPTI_ACTIVITY_KIND_MARKER};
    backend->RegisterHandler(markers);
    CUpti_ActivitySourceLocator locator{};
    locator.kind = CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR;
    fake::Buffer()
        .add(locator)
        .add(Marker(5, CUPTI_ACTIVITY_FLAG_MARKER_START, 100, "m"))
        .add(locator)
        .add(Marker(5, CUPTI_ACTIVITY_FLAG_MARKER_END, 200))
        .deliver();
    // markers is offered only the two markers, the kinds it reads, while handler is offered all
    // four records.
    EXPECT_EQ(markers->offered(), (std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_MARKER, CUPTI_ACTIVITY_KIND_MARKER}));
    EXPECT_EQ(handler->offered(), (std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR, CUPTI_ACTIVITY_KIND_MARKER,
                                                                   CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR, CUPTI_ACTIVITY_KIND_MARKER}));
    EXPECT_TRUE(DrainRing().empty());  // the markers were consumed
}

TEST_F(BackendTest, AnotherReaderOfKernelOrApiRecordsIsStillOfferedThemBesideTheBuiltIns) {
    // With the built-ins alone, kernel and API records go straight to the
    // kernel handler; a handler registered after them that reads either kind
    // must still be offered what the kernel handler does not consume.
    for (CUpti_ActivityKind reads : {CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_ACTIVITY_KIND_KERNEL}) {
        SCOPED_TRACE(static_cast<int>(reads));
        fake::Reset();
        backend = std::make_unique<CuptiBackend>();
        // Initialised with only the built-in handlers; reader is registered after them.
        backend->initialize(MonitorOptions{});
        auto reader = std::make_shared<TestHandler>();
        reader->reads = {reads};
        backend->RegisterHandler(reader);
        backend->start();
        DrainRing();
        CUpti_ActivityAPI api{};
        api.kind = CUPTI_ACTIVITY_KIND_RUNTIME;
        api.correlationId = 41;
        // Correlation 42 has a pending launch that entered its API call at 100; the API record's
        // correlation 41 has none.
        backend->launches_.begin(42, Pending(100));
        fake::Buffer().add(api).add(KernelRecord(42)).deliver();
        if (reads == CUPTI_ACTIVITY_KIND_RUNTIME)
            EXPECT_EQ(reader->offered(), (std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_RUNTIME}));
        else
            EXPECT_TRUE(reader->offered().empty());  // the kernel handler consumed it
        const auto recs = DrainRing();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].corr_id, 42u);
        EXPECT_EQ(recs[0].api_start_ns, 100);  // joined with its entry
        // Stopped before the next round replaces the backend.
        backend->stop();
    }
}

TEST_F(BufferTest, ParseErrorAbandonsTheRestOfTheBuffer) {
    const Output out = Capture([&] {
        // The broken entry stops the parse: marker 1 yields its record, marker 2 is lost, and the
        // error is printed once.
        fake::Buffer()
            .add(Marker(1, CUPTI_ACTIVITY_FLAG_MARKER_START, 100, "a"))
            .add(Marker(1, CUPTI_ACTIVITY_FLAG_MARKER_END, 150))
            .addBroken()
            .add(Marker(2, CUPTI_ACTIVITY_FLAG_MARKER_START, 200, "b"))
            .add(Marker(2, CUPTI_ACTIVITY_FLAG_MARKER_END, 250))
            .deliver();
    });
    EXPECT_EQ(out.err, "[CUPTI] Error parsing buffer: 21\n");
    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].name, "a");
}

TEST_F(BufferTest, CuptiDropCountIsReadPerBuffer) {
    // Two empty buffers each add 3, giving 6, so even an empty buffer triggers the dropped-count
    // query.
    fake::Get().droppedPerBuffer = 3;
    const Output out = Capture([&] {
        fake::Buffer().deliver();
        fake::Buffer().deliver();
    });
    EXPECT_EQ(backend->recordsDropped_.load(), 6u);
    EXPECT_TRUE(Contains(out.err, "[CUPTI] Dropped 3 activity record(s); total 6\n")) << out.err;
}

// Shutdown must not return while a callback or a buffer still uses the backend;
// the blocked call touches the backend once released (ASan sees a destroyed one).
class InFlightTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        Init();
        backend->start();
    }
    // Runs on the held thread: it marks entry, wakes the waiter, then waits for Release. m guards
    // both flags.
    void Block() {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    // Shuts down and destroys the backend on another thread while the call is held.
    void ShutDownWhileHeld() {
        // Shutdown begins only once the held call is inside the backend.
        WaitEntered();
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            backend->shutdown();
            backend.reset();
            done = true;
        });
        // Gives shutdown 50 ms in which it would set done if it did not wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        // Once released, the held call uses the backend, which must still exist.
        Release();
        stopper.join();
        EXPECT_TRUE(done.load());
    }

    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
};

TEST_F(InFlightTest, ShutdownWaitsForACallback) {
    CuptiBackend* b = backend.get();
    // The handler blocks inside the callback, then uses the backend's launch table after release.
    handler->onHandle = [&] {
        Block();
        b->launches_.begin(1, LaunchMeta{});
    };
    // A whole callback record: the backend reads its correlation id.
    CUpti_CallbackData cbdata{};
    cbdata.correlationId = 1;
    // Acts as the application thread whose runtime API call fires the callback.
    std::thread app([&] { fake::Fire(CUPTI_CB_DOMAIN_RUNTIME_API, 211, &cbdata); });
    ShutDownWhileHeld();
    app.join();
    EXPECT_EQ(handler->handled().size(), 1u);
}

TEST_F(InFlightTest, ShutdownWaitsForABuffer) {
    CuptiBackend* b = backend.get();
    // Above every id the earlier tests' sessions handed out, as CUPTI's ids
    // only grow in a process: a lower one is an ended session's, dropped as late.
    constexpr uint32_t kCorr = 1u << 20;
    handler->onRecord = [&](const CUpti_Activity*) {
        Block();
        b->launches_.begin(kCorr, LaunchMeta{});
    };
    // Acts as CUPTI's buffer-completion thread.
    std::thread cupti([&] { fake::Buffer().add(KernelRecord(kCorr)).deliver(); });
    ShutDownWhileHeld();
    cupti.join();
}

TEST_F(InFlightTest, NothingReachesABackendAfterShutdown) {
    // After shutdown, neither a late callback nor a delivered buffer may reach handlers or the
    // ring. The fake is forced back to subscribed so that Fire still calls the old callback, and
    // deliver still uses the registered buffer callbacks.
    backend->shutdown();
    CUpti_CallbackData cbdata{};
    fake::Get().subscribed = true;  // a late callback CUPTI had already started
    fake::Fire(CUPTI_CB_DOMAIN_RUNTIME_API, 211, &cbdata);
    fake::Buffer().add(Marker(1, CUPTI_ACTIVITY_FLAG_MARKER_START, 1, "a")).add(Marker(1, CUPTI_ACTIVITY_FLAG_MARKER_END, 2)).deliver();
    EXPECT_TRUE(handler->handled().empty());
    EXPECT_TRUE(handler->offered().empty());
    EXPECT_TRUE(DrainRing().empty());
}

}  // namespace
}  // namespace mervo
