// The backend on the simulated GPU: subscription and enabled callbacks, kinds
// switched by start and stop, records delivered by the simulator, a profiling
// engine given the simulated context, and shutdown with calls in flight.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/test_handler.h"
#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/cupti_backend.h"
#include "core/ring/ring_buffer.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

using testing_support::TestHandler;

std::vector<ActivityRecord> DrainRing() {
    std::vector<ActivityRecord> out;
    ActivityRecord rec;
    while (g_monitorBuffer.tryPop(rec)) out.push_back(rec);
    return out;
}

class SimBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        simgpu_reset();
        simgpu_set_delivery_interval_ms(0);  // records come with flushes only
        DrainRing();
        handler->domains = {CUPTI_CB_DOMAIN_RESOURCE};
        handler->callbacks = {{CUPTI_CB_DOMAIN_RUNTIME_API, 211}, {CUPTI_CB_DOMAIN_DRIVER_API, 307},
                              {CUPTI_CB_DOMAIN_RUNTIME_API, 165}};
        handler->kinds = {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_KERNEL};
        backend->RegisterHandler(handler);
    }
    void TearDown() override {
        if (backend) backend->shutdown();
        backend.reset();
        simgpu_set_delivery_interval_ms(20);
    }

    std::unique_ptr<CuptiBackend> backend = std::make_unique<CuptiBackend>();
    std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
};

TEST_F(SimBackendTest, TracingCycle) {
    MonitorOptions o;
    o.enable_memory_tracking = true;
    backend->initialize(o);
    ASSERT_TRUE(backend->initialized_);
    EXPECT_TRUE(simgpu_has_subscriber());
    EXPECT_TRUE(simgpu_callback_enabled(CUPTI_CB_DOMAIN_RUNTIME_API, 211));
    EXPECT_TRUE(simgpu_callback_enabled(CUPTI_CB_DOMAIN_DRIVER_API, 307));
    EXPECT_EQ(simgpu_call_log_count("cuptiEnableCallback(1,2,211)"), 1u);
    EXPECT_EQ(simgpu_call_log_count("cuptiEnableDomain(1,"), 1u);

    backend->start();
    ASSERT_TRUE(backend->active_.load());
    // SOURCE_LOCATOR (14) is refused by CUPTI 13 (legacy profiler), as on real devices.
    const int onWhileTracing[] = {26, 12, 38, 49, 39, 5, 4, 3, 10};
    for (int k : onWhileTracing) EXPECT_TRUE(simgpu_activity_kind_enabled(k)) << k;
    EXPECT_FALSE(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_GRAPH_TRACE));

    const uint64_t t0 = simgpu_now();
    simgpu_emit_marker_range("step", "train", t0 + 1000, t0 + 1500);
    CUpti_ActivitySynchronization2 sync{};
    sync.kind = CUPTI_ACTIVITY_KIND_SYNCHRONIZATION;
    sync.correlationId = 41;
    sync.start = t0 + 2000;
    sync.end = t0 + 2600;
    LaunchMeta call;
    call.kind = LaunchMeta::Kind::Sync;
    call.stackId = 99;
    backend->launches_.begin(41, call);
    ASSERT_EQ(simgpu_inject_record(&sync, sizeof sync, 0), 0);

    backend->stop();  // the forced flush hands the records over
    EXPECT_FALSE(backend->active_.load());
    // Besides ours, the simulator reports the device synchronisation that stop makes.
    const auto recs = DrainRing();
    auto find = [&](TraceType type, bool (*match)(const ActivityRecord&)) {
        const ActivityRecord* found = nullptr;
        for (const auto& r : recs)
            if (r.type == static_cast<uint8_t>(type) && match(r)) {
                EXPECT_EQ(found, nullptr) << "twice";
                found = &r;
            }
        return found;
    };
    const ActivityRecord* m = find(TraceType::NvtxMarker, [](const ActivityRecord&) { return true; });
    const ActivityRecord* sy = find(TraceType::Synchronization, [](const ActivityRecord& r) { return r.corr_id == 41; });
    ASSERT_NE(m, nullptr);
    ASSERT_NE(sy, nullptr);
    const ActivityRecord& marker = *m;
    const ActivityRecord& syn = *sy;
    EXPECT_STREQ(marker.name, "step");
    EXPECT_STREQ(marker.user_scope, "train");
    EXPECT_EQ(marker.duration_ns, 500);
    EXPECT_EQ(syn.type, static_cast<uint8_t>(TraceType::Synchronization));
    EXPECT_EQ(syn.stack_id, 99u);
    EXPECT_EQ(syn.duration_ns, 600);
    EXPECT_EQ(syn.start_ns - marker.start_ns, 1000);  // one time base for both

    for (int k : {38, 49, 39, 5, 4, 3, 10, 26, 12}) EXPECT_FALSE(simgpu_activity_kind_enabled(k)) << k;

    backend->shutdown();
    EXPECT_FALSE(simgpu_has_subscriber());
    EXPECT_EQ(g_activeBackend.load(), nullptr);
}

TEST_F(SimBackendTest, RefusedSetUpLeavesNoSubscription) {
    struct Case {
        const char* call;
        int result;
    };
    const Case cases[] = {{"cuptiSubscribe", 999}, {"cuptiSubscribe", 39}, {"cuptiActivityRegisterCallbacks", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.result));
        backend = std::make_unique<CuptiBackend>();
        backend->RegisterHandler(handler);
        simgpu_call_log_clear();
        simgpu_fail_next(c.call, 1, c.result);
        backend->initialize(MonitorOptions{});
        EXPECT_FALSE(backend->initialized_);
        EXPECT_FALSE(simgpu_has_subscriber());
        backend->start();
        EXPECT_EQ(simgpu_call_log_count("cuptiActivityEnable("), 0u);
        simgpu_clear_failures();
    }
}

class TestEngine : public IProfilingEngine {
public:
    const char* name() const override { return "TestEngine"; }
    bool initialize(const MonitorOptions&, const EngineContext& c) override {
        context = c;
        return true;
    }
    void start() override { started = true; }
    void stop() override {}
    void shutdown() override {}
    void onScopeStop(const char*, uint64_t) override {}
    bool hasInsufficientPrivileges() const override { return false; }
    bool isOperational() const override { return true; }
    EngineContext context;
    bool started = false;
};

// The program's context, made after start on another thread and offered as
// the handlers offer what they see: the engine starts there, on its device.
TEST_F(SimBackendTest, EngineGetsTheSimulatedContext) {
    simgpu_set_device_count(4);  // device 3: no other test here reads its limits, which are cached
    simgpu_device_set_chip_name(3, "GH100");
    backend->initialize(MonitorOptions{});
    auto engine = std::make_unique<TestEngine>();
    TestEngine* e = engine.get();
    backend->engine_ = std::move(engine);
    backend->start();
    EXPECT_FALSE(e->started);
    std::thread([this] {
        ASSERT_EQ(cudaSetDevice(3), cudaSuccess);
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
        CUcontext ctx = nullptr;
        ASSERT_TRUE(EnsureCudaContext(&ctx));
        backend->OfferContext(ctx);
    }).join();
    EXPECT_TRUE(e->started);
    EXPECT_NE(e->context.ctx, nullptr);
    EXPECT_EQ(e->context.ctx, backend->context_);
    EXPECT_EQ(e->context.chipName, "GH100");
    EXPECT_EQ(e->context.deviceId, 3u);
    EXPECT_EQ(e->context.cubinsByCrc, &backend->cubinsByCrc_);
}

TEST(SimDeviceQueries, LimitsAndCapabilityAreReadOnceAndGuarded) {
    simgpu_reset();
    simgpu_set_device_count(3);
    simgpu_device_set_prop(1, "maxThreadsPerMultiProcessor", 1536);
    simgpu_device_set_prop(1, "warpSize", 0);  // unknown: no division by zero later
    simgpu_device_set_prop(1, "regsPerMultiprocessor", 32768);
    simgpu_device_set_prop(1, "sharedMemPerMultiprocessor", (int64_t{1} << 32) + 102400);
    simgpu_device_set_prop(1, "maxBlocksPerMultiProcessor", 16);
    simgpu_device_set_compute_capability(1, 8, 6);
    simgpu_device_fail_properties(2, 1);
    const SmProps p = GetSMProps(1);
    EXPECT_EQ(p.maxThreadsPerSM, 1536);
    EXPECT_EQ(p.warpSize, 32);
    EXPECT_EQ(p.regsPerSM, 32768);
    EXPECT_EQ(p.sharedMemPerSM, 102400);  // the low 32 bits
    EXPECT_EQ(p.maxBlocksPerSM, 16);
    const ComputeCapability cc = GetComputeCapability(1);
    EXPECT_EQ(cc.major, 8);
    EXPECT_EQ(cc.minor, 6);
    EXPECT_EQ(GetSMProps(2).maxThreadsPerSM, 2048);  // failed query: the fallback
    EXPECT_EQ(GetComputeCapability(2).major, 0);

    // Cached: later changes of the device are not seen.
    simgpu_call_log_clear();
    simgpu_device_set_prop(1, "maxThreadsPerMultiProcessor", 2048);
    simgpu_device_fail_properties(2, 0);
    EXPECT_EQ(GetSMProps(1).maxThreadsPerSM, 1536);
    EXPECT_EQ(GetSMProps(2).maxThreadsPerSM, 2048);
    EXPECT_EQ(GetComputeCapability(2).major, 0);
    EXPECT_EQ(simgpu_call_log_count("cudaGetDeviceProperties"), 0u);
    simgpu_reset();
}

// The calling thread's context is found, never made: a thread without one has
// none, and the device's primary context stays unmade.
TEST(SimDeviceQueries, ContextIsFoundOnTheCallingThreadOnly) {
    CUcontext ctx = nullptr;
    std::thread([&] {
        CUcontext none = nullptr;
        EXPECT_FALSE(EnsureCudaContext(&none));
        EXPECT_EQ(none, nullptr);
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);  // the program makes it
        EXPECT_TRUE(EnsureCudaContext(&ctx));
        EXPECT_NE(ctx, nullptr);
        EXPECT_TRUE(IsContextValid(ctx));
        CUcontext again = ctx;
        EXPECT_TRUE(EnsureCudaContext(&again));
        EXPECT_EQ(again, ctx);
    }).join();
    std::thread([&] { EXPECT_FALSE(IsContextValid(ctx)); }).join();  // not current there
    EXPECT_FALSE(IsContextValid(nullptr));
    simgpu_device_set_chip_name(0, "GH100");
    EXPECT_STREQ(getChipName(0), "GH100");
    EXPECT_STREQ(getChipName(9), "");
}

// Holds the first call made on `thread` until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::thread::id holdOn;
    void pass() {
        std::unique_lock<std::mutex> lock(m);
        if (std::this_thread::get_id() != holdOn || entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
};

// Shuts the backend down and destroys it while a call is held, then releases the call.
void ShutDownWhileHeld(std::unique_ptr<CuptiBackend>& backend, Gate& gate) {
    gate.waitEntered();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        backend->shutdown();
        backend.reset();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    gate.release();
    stopper.join();
}

TEST_F(SimBackendTest, ShutdownWaitsForAnApiCallback) {
    backend->initialize(MonitorOptions{});
    backend->start();
    Gate gate;
    CuptiBackend* b = backend.get();
    handler->onHandle = [&] {
        gate.pass();
        b->launches_.drop(0);  // still alive
    };
    std::thread app([&] {
        {
            std::lock_guard<std::mutex> lock(gate.m);
            gate.holdOn = std::this_thread::get_id();
        }
        (void)cudaDeviceSynchronize();  // runtime callback 165 reaches the handler
    });
    ShutDownWhileHeld(backend, gate);
    app.join();
}

TEST_F(SimBackendTest, ShutdownWaitsForABufferOnTheSimulatorThread) {
    backend->initialize(MonitorOptions{});
    backend->start();
    Gate gate;
    CuptiBackend* b = backend.get();
    std::atomic<bool> armed{false};
    handler->onRecord = [&](const CUpti_Activity*) {
        if (!armed.exchange(false)) return;
        {
            std::lock_guard<std::mutex> lock(gate.m);
            gate.holdOn = std::this_thread::get_id();
        }
        gate.pass();
        b->launches_.drop(0);
    };
    const uint64_t t0 = simgpu_now();
    simgpu_emit_marker_range("held", nullptr, t0, t0 + 10);
    armed = true;
    std::thread deliver([] { simgpu_deliver_now(); });
    ShutDownWhileHeld(backend, gate);
    deliver.join();
}

// More kernel records in one delivery than the ring holds: with a collector that
// takes them slowly none is dropped; with none taking them the delivery still
// ends, and what did not fit is counted. A record that finds the ring full waits
// its bounded spins and yields before it is dropped, which on a busy machine
// lasts many other processes' time slices: one over the ring shows the count.
TEST(SimBufferDelivery, WaitsForRingRoomWhileTheCollectorTakesRecords) {
    simgpu_reset();
    simgpu_set_delivery_interval_ms(0);
    DrainRing();
    auto backend = std::make_unique<CuptiBackend>();  // the built-in handlers
    backend->initialize(MonitorOptions{});
    backend->start();
    const auto inject = [&](uint32_t first, uint32_t count) {
        const char* name = simgpu_intern("_Z6kernelv");
        LaunchMeta launch;
        launch.hasDims = true;
        launch.gridX = launch.gridY = launch.gridZ = 1;
        launch.blockX = 128, launch.blockY = launch.blockZ = 1;
        for (uint32_t i = 0; i < count; ++i) {
            CUpti_ActivityKernel10 k{};
            k.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
            k.correlationId = first + i;
            k.name = name;
            k.start = 1000;
            k.end = 2000;
            ASSERT_EQ(simgpu_inject_record(&k, sizeof k, 1), 0);
            backend->launches_.begin(first + i, launch);
        }
    };
    constexpr uint32_t kRing = static_cast<uint32_t>(MonitorRingBuffer::kCapacity);

    struct {
        const char* name;
        bool collector;
        uint32_t records;
        uint64_t dropped;  // with no collector
    } cases[] = {
        {"slow collector", true, 3 * kRing, 0},
        {"no collector", false, kRing + 1, 1},
    };
    uint32_t corr = 1u << 30;  // far from the ids earlier sessions ended with
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inject(corr, c.records);
        corr += c.records;
        const uint64_t droppedBefore = g_monitorBuffer.dropped();
        std::atomic<bool> delivered{false};
        uint32_t taken = 0;
        std::thread collector;
        if (c.collector)
            collector = std::thread([&] {
                ActivityRecord rec;
                // Far slower than the delivery: 256 records every 2 ms.
                while (!delivered.load() || g_monitorBuffer.pending() > 0) {
                    for (int i = 0; i < 256 && g_monitorBuffer.tryPop(rec); ++i) ++taken;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        simgpu_deliver_now();
        delivered = true;
        if (collector.joinable()) collector.join();
        taken += static_cast<uint32_t>(DrainRing().size());
        const uint64_t dropped = g_monitorBuffer.dropped() - droppedBefore;
        EXPECT_EQ(taken + dropped, c.records);  // each record taken, or counted
        if (c.collector) {
            // It waited for room: more came through than the ring holds. A
            // machine that does not run the collector for the delivery's stall
            // bound makes it give the rest up, counted.
            EXPECT_GT(taken, kRing);
        } else {
            EXPECT_EQ(dropped, c.dropped);
        }
    }
    backend->shutdown();
    simgpu_set_delivery_interval_ms(20);
}

}  // namespace
}  // namespace mervo
