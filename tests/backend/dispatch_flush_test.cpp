// Callback dispatch rules and the stop-time flush of launches whose activity
// never arrived. Both are driven directly, without CUPTI delivering anything.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "core/util/debug_logger.h"
#include "core/ring/name_table.h"
#include "core/ring/ring_buffer.h"
#include "core/util/time_utils.h"
#include "backend/test_handler.h"

namespace mervo {
namespace {

using testing_support::TestHandler;

std::vector<ActivityRecord> DrainRing() {
    std::vector<ActivityRecord> out;
    ActivityRecord rec;
    while (g_monitorBuffer.tryPop(rec)) out.push_back(rec);
    return out;
}

// A record's whole name, as the collector reads it.
std::string NameOf(const ActivityRecord& r) {
    return r.name_id != 0 ? std::string(KernelNames().text(r.name_id)) : std::string(r.name);
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        first->callbacks = {{CUPTI_CB_DOMAIN_RUNTIME_API, 211}, {CUPTI_CB_DOMAIN_RESOURCE, 6}};
        second->callbacks = {{CUPTI_CB_DOMAIN_RUNTIME_API, 211}, {CUPTI_CB_DOMAIN_RESOURCE, 6}};
        backend.RegisterHandler(first);
        backend.RegisterHandler(second);
        g_activeBackend.store(&backend);
    }
    void TearDown() override { g_activeBackend.store(nullptr); }

    CuptiBackend backend;
    std::shared_ptr<TestHandler> first = std::make_shared<TestHandler>();
    std::shared_ptr<TestHandler> second = std::make_shared<TestHandler>();
    const CUpti_CallbackData cbdata{};  // what CUPTI hands an API callback
};

TEST_F(DispatchTest, ApiCallbackGoesToFirstTakerOnly) {
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, 211, &cbdata);
    EXPECT_EQ(first->handled().size(), 1u);
    EXPECT_TRUE(second->handled().empty());
}

TEST_F(DispatchTest, HandlerRegisteredLaterTakesWhatNoEarlierOneTakes) {
    auto third = std::make_shared<TestHandler>();
    third->callbacks = {{CUPTI_CB_DOMAIN_RUNTIME_API, 211}, {CUPTI_CB_DOMAIN_DRIVER_API, 211},
                        {CUPTI_CB_DOMAIN_RUNTIME_API, 5000}};
    backend.RegisterHandler(third);
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, 211, &cbdata);
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_DRIVER_API, 211, &cbdata);   // same id, other domain
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, 5000, &cbdata);  // an id past any table
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, 212, &cbdata);   // nobody's
    EXPECT_EQ(first->handled(), (std::vector<TestHandler::Pair>{{CUPTI_CB_DOMAIN_RUNTIME_API, 211}}));
    EXPECT_TRUE(second->handled().empty());
    EXPECT_EQ(third->handled(), (std::vector<TestHandler::Pair>{{CUPTI_CB_DOMAIN_DRIVER_API, 211},
                                                                 {CUPTI_CB_DOMAIN_RUNTIME_API, 5000}}));
}

TEST_F(DispatchTest, OtherDomainsGoToEveryTaker) {
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RESOURCE, 6, &cbdata);
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RESOURCE, 7, &cbdata);  // nobody takes 7
    EXPECT_EQ(first->handled(), (std::vector<TestHandler::Pair>{{CUPTI_CB_DOMAIN_RESOURCE, 6}}));
    EXPECT_EQ(second->handled(), (std::vector<TestHandler::Pair>{{CUPTI_CB_DOMAIN_RESOURCE, 6}}));
}

TEST_F(DispatchTest, NothingWithoutDataOrForAnInactiveBackend) {
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, 211, nullptr);
    CuptiBackend::MvoCallback(nullptr, CUPTI_CB_DOMAIN_RUNTIME_API, 211, &cbdata);
    // A backend that is no longer the active one (shut down, being destroyed).
    g_activeBackend.store(nullptr);
    CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RESOURCE, 6, &cbdata);
    EXPECT_TRUE(first->handled().empty());
    EXPECT_TRUE(second->handled().empty());
}

// A runtime launch through the backend's callback, as CUPTI delivers it: the
// runtime call's entry, the driver launch inside it (its own correlation id),
// their exits. The driver call is settled in the callback itself when the
// runtime call's entry is known; whatever comes between the entries (the
// session ending, a handler taking the driver call) must leave the result as
// the kernel-launch handler makes it.
class NestedLaunchTest : public ::testing::Test {
protected:
    static constexpr uint32_t kRuntimeLaunch = CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000;
    static constexpr uint32_t kDriverLaunch = CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel;

    void SetUp() override {
        DrainRing();
        rt.gridDim = dim3(4, 1, 1);
        rt.blockDim = dim3(128, 1, 1);
        drv.gridDimX = 8, drv.gridDimY = drv.gridDimZ = 1;
        drv.blockDimX = 64, drv.blockDimY = drv.blockDimZ = 1;
    }
    void TearDown() override {
        g_activeBackend.store(nullptr);
        DrainRing();
    }
    void activate(CuptiBackend& b) {
        for (auto& h : CreateBuiltinHandlers(&b)) b.RegisterHandler(h);
        b.launches_.startSession();
        b.active_.store(true);
        g_activeBackend.store(&b);
    }
    // `data`: the call's own correlation data, shared by its entry and exit
    // (CUPTI gives every API call one); null for none.
    void call(CuptiBackend& b, CUpti_CallbackDomain d, uint32_t cbid, CUpti_ApiCallbackSite site, uint32_t corr,
              const void* params, uint64_t* data = nullptr) {
        CUpti_CallbackData cb{};
        cb.callbackSite = site;
        cb.correlationId = corr;
        cb.functionParams = params;
        cb.correlationData = data;
        cb.symbolName = "_Z6kernelv";
        cb.functionName = "cudaLaunchKernel";
        int result = 0;
        if (site == CUPTI_API_EXIT) cb.functionReturnValue = &result;
        CuptiBackend::MvoCallback(&b, d, cbid, &cb);
    }
    void runtimeEnter(CuptiBackend& b, uint32_t corr, uint64_t* data = nullptr) {
        call(b, CUPTI_CB_DOMAIN_RUNTIME_API, kRuntimeLaunch, CUPTI_API_ENTER, corr, &rt, data);
    }
    void runtimeExit(CuptiBackend& b, uint32_t corr, uint64_t* data = nullptr) {
        call(b, CUPTI_CB_DOMAIN_RUNTIME_API, kRuntimeLaunch, CUPTI_API_EXIT, corr, &rt, data);
    }
    void driverEnter(CuptiBackend& b, uint32_t corr, uint64_t* data = nullptr) {
        call(b, CUPTI_CB_DOMAIN_DRIVER_API, kDriverLaunch, CUPTI_API_ENTER, corr, &drv, data);
    }
    void driverExit(CuptiBackend& b, uint32_t corr, uint64_t* data = nullptr) {
        call(b, CUPTI_CB_DOMAIN_DRIVER_API, kDriverLaunch, CUPTI_API_EXIT, corr, &drv, data);
    }

    cudaLaunchKernel_v7000_params rt{};
    cuLaunchKernel_params drv{};
};

TEST_F(NestedLaunchTest, DriverCallInsideAKnownRuntimeLaunchLeavesTheRuntimeEntryAlone) {
    for (const bool ownData : {false, true}) {
        SCOPED_TRACE(ownData ? "calls with correlation data" : "calls without");
        CuptiBackend backend;
        activate(backend);
        for (uint32_t corr = 100; corr < 140; corr += 2) {
            uint64_t rtData = 0, drvData = 0;
            runtimeEnter(backend, corr, ownData ? &rtData : nullptr);
            driverEnter(backend, corr + 1, ownData ? &drvData : nullptr);
            driverExit(backend, corr + 1, ownData ? &drvData : nullptr);
            runtimeExit(backend, corr, ownData ? &rtData : nullptr);
        }
        EXPECT_EQ(backend.launches_.size(), 20u);
        for (uint32_t corr = 100; corr < 140; corr += 2) {
            LaunchMeta m;
            ASSERT_TRUE(backend.launches_.peek(corr, &m));
            EXPECT_EQ(m.gridX, 4);  // the runtime call's own geometry
            EXPECT_EQ(m.blockX, 128);
            EXPECT_GT(m.apiExitNs, 0);
            EXPECT_FALSE(backend.launches_.holds(corr + 1));
        }
        g_activeBackend.store(nullptr);
    }
}

// CUPTI may hand a call correlation data that an earlier call's callbacks
// wrote (or that no callback wrote): only the mark of the call's own entry,
// made for the active backend, ends its exit at once.
TEST_F(NestedLaunchTest, ADriverExitIsEndedByTheMarkOfItsOwnEntryOnly) {
    CuptiBackend backend;
    activate(backend);
    uint64_t shared = 0;  // one word for every driver call, as a reused slot would be
    runtimeEnter(backend, 700);
    driverEnter(backend, 701, &shared);  // settled: its mark stays in the word
    driverExit(backend, 701, &shared);
    runtimeExit(backend, 700);
    ASSERT_NE(shared, 0u);

    // The next runtime launch's entry went to an ended session: the driver
    // call inside takes an entry of its own, and its exit must reach it.
    runtimeEnter(backend, 702);
    backend.active_.store(false);
    ASSERT_EQ(backend.launches_.takeAllAtStop().size(), 2u);
    backend.launches_.startSession();
    backend.active_.store(true);
    driverEnter(backend, 703, &shared);
    ASSERT_TRUE(backend.launches_.holds(703));
    driverExit(backend, 703, &shared);
    runtimeExit(backend, 702);
    LaunchMeta m;
    ASSERT_TRUE(backend.launches_.peek(703, &m));
    EXPECT_GT(m.apiExitNs, 0);

    // A word no entry wrote, whatever it holds.
    for (const uint64_t junk : {uint64_t{0}, ~uint64_t{0}, (uint64_t{1} << 32) | 705u}) {
        uint64_t data = junk;
        driverEnter(backend, 705);  // no runtime launch open: an entry of its own
        driverExit(backend, 705, &data);
        ASSERT_TRUE(backend.launches_.peek(705, &m));
        EXPECT_GT(m.apiExitNs, 0) << junk;
        LaunchMeta out;
        ASSERT_EQ(backend.launches_.take(705, &out), PendingTake::Found);
    }
}

TEST_F(NestedLaunchTest, SessionEndedBetweenTheEntriesGivesTheDriverCallItsOwnEntry) {
    CuptiBackend backend;
    activate(backend);
    runtimeEnter(backend, 200);
    // Stop (the runtime call's entry written out as a flushed kernel) and start again.
    backend.active_.store(false);
    ASSERT_EQ(backend.launches_.takeAllAtStop().size(), 1u);
    backend.launches_.startSession();
    backend.active_.store(true);
    driverEnter(backend, 201);
    driverExit(backend, 201);
    runtimeExit(backend, 200);
    LaunchMeta m;
    ASSERT_TRUE(backend.launches_.peek(201, &m));
    EXPECT_EQ(m.gridX, 8);  // the driver call's geometry, in the new session
    EXPECT_GT(m.apiExitNs, 0);
    EXPECT_EQ(backend.launches_.size(), 1u);

    // Stopped and not started again: nothing is noted.
    runtimeEnter(backend, 300);
    backend.active_.store(false);
    driverEnter(backend, 301);
    driverExit(backend, 301);
    runtimeExit(backend, 300);
    EXPECT_FALSE(backend.launches_.holds(301));
}

TEST_F(NestedLaunchTest, AnotherBackendBetweenTheEntriesTakesTheDriverCallItself) {
    CuptiBackend first, second;
    activate(first);
    runtimeEnter(first, 400);
    activate(second);  // the first one is no longer the active backend
    driverEnter(second, 401);
    driverExit(second, 401);
    runtimeExit(second, 400);
    EXPECT_FALSE(second.launches_.holds(400));
    ASSERT_TRUE(second.launches_.holds(401));
    LaunchMeta m;
    ASSERT_TRUE(first.launches_.peek(400, &m));
    EXPECT_EQ(m.apiExitNs, 0);  // its exit went to the second backend, which has no entry for it
}

TEST_F(NestedLaunchTest, AHandlerThatTakesTheDriverLaunchFirstGetsBothItsCallbacks) {
    CuptiBackend backend;
    auto own = std::make_shared<TestHandler>();
    own->callbacks = {{CUPTI_CB_DOMAIN_DRIVER_API, kDriverLaunch}};
    backend.RegisterHandler(own);
    activate(backend);
    runtimeEnter(backend, 500);
    driverEnter(backend, 501);
    driverExit(backend, 501);
    runtimeExit(backend, 500);
    EXPECT_EQ(own->handled(), (std::vector<TestHandler::Pair>{{CUPTI_CB_DOMAIN_DRIVER_API, kDriverLaunch},
                                                               {CUPTI_CB_DOMAIN_DRIVER_API, kDriverLaunch}}));
    EXPECT_TRUE(backend.launches_.holds(500));
}

TEST_F(NestedLaunchTest, ADriverExitAfterItsBackendWentGoesToTheNextBackendsHandler) {
    for (const bool ownData : {false, true}) {
        SCOPED_TRACE(ownData ? "a call with correlation data" : "a call without");
        uint64_t data = 0;
        {
            CuptiBackend gone;
            activate(gone);
            runtimeEnter(gone, 600);
            driverEnter(gone, 601, ownData ? &data : nullptr);  // settled in the callback
        }  // destroyed: no longer the active backend
        CuptiBackend next;
        auto own = std::make_shared<TestHandler>();
        own->callbacks = {{CUPTI_CB_DOMAIN_DRIVER_API, kDriverLaunch}};
        next.RegisterHandler(own);
        g_activeBackend.store(&next);
        driverExit(next, 601, ownData ? &data : nullptr);
        EXPECT_EQ(own->handled(), (std::vector<TestHandler::Pair>{{CUPTI_CB_DOMAIN_DRIVER_API, kDriverLaunch}}));
        g_activeBackend.store(nullptr);
    }
}

// The runtime launch's exit, settled in the callback: a failed call leaves no
// entry, and a call made while no session runs changes nothing.
TEST_F(NestedLaunchTest, ARuntimeLaunchsExitMarksFailsOrLeavesItsEntry) {
    CuptiBackend backend;
    activate(backend);
    auto exitWith = [&](uint32_t corr, int result) {
        CUpti_CallbackData cb{};
        cb.callbackSite = CUPTI_API_EXIT;
        cb.correlationId = corr;
        cb.functionParams = &rt;
        cb.functionReturnValue = &result;
        CuptiBackend::MvoCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, kRuntimeLaunch, &cb);
    };
    runtimeEnter(backend, 800);
    exitWith(800, cudaErrorInvalidConfiguration);
    EXPECT_FALSE(backend.launches_.holds(800));

    runtimeEnter(backend, 802);
    backend.active_.store(false);
    exitWith(802, cudaSuccess);
    backend.active_.store(true);
    LaunchMeta m;
    ASSERT_TRUE(backend.launches_.peek(802, &m));
    EXPECT_EQ(m.apiExitNs, 0);
    // The runtime launch is closed all the same: a driver launch after it is its own.
    driverEnter(backend, 803);
    EXPECT_TRUE(backend.launches_.holds(803));
}

LaunchMeta Launch(int64_t enter, const char* name) {
    LaunchMeta m;
    m.apiEnterNs = enter;
    m.nameId = KernelNames().intern(name);
    std::strncpy(m.scope, "train|step|", sizeof(m.scope) - 1);
    m.scopeDepth = 2;
    m.stackId = 77;
    return m;
}

class FlushTest : public ::testing::Test {
protected:
    void SetUp() override { DrainRing(); }
    CuptiBackend backend;
};

// Their durations are not known: 0 marks each as an estimate.
TEST_F(FlushTest, OrdersByEntryAndMarksEveryRowAsAnEstimate) {
    LaunchMeta b = Launch(200, "b");
    b.apiExitNs = 250;
    backend.launches_.begin(1, Launch(100, "a"));
    backend.launches_.begin(2, Launch(300, "c"));
    backend.launches_.begin(3, b);
    const int64_t before = detail::GetTimestampNs();
    backend.FlushPendingKernels();
    const int64_t after = detail::GetTimestampNs();

    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 3u);
    const char* names[] = {"a", "b", "c"};
    const uint32_t corrs[] = {1, 3, 2};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].type, static_cast<uint8_t>(TraceType::Kernel));
        EXPECT_EQ(NameOf(recs[i]), names[i]);
        EXPECT_EQ(recs[i].corr_id, corrs[i]);
        EXPECT_EQ(recs[i].start_ns, recs[i].api_start_ns);
        EXPECT_STREQ(recs[i].user_scope, "train|step|");
        EXPECT_EQ(recs[i].scope_name_id, recs[i].name_id);
        EXPECT_EQ(recs[i].scope_depth, 2);
        EXPECT_EQ(recs[i].stack_id, 77u);
        EXPECT_FALSE(recs[i].has_details);
        EXPECT_STREQ(recs[i].limiting_resource, "");
    }
    for (const ActivityRecord& r : recs) EXPECT_EQ(r.duration_ns, 0) << r.name;
    EXPECT_EQ(recs[1].api_exit_ns, 250);
    // The flush time stands in for a missing exit.
    const int64_t flushNs = recs[2].api_exit_ns;
    EXPECT_GE(flushNs, before);
    EXPECT_LE(flushNs, after);
    EXPECT_EQ(recs[0].api_exit_ns, flushNs);
    EXPECT_TRUE(backend.launches_.empty());
    EXPECT_EQ(backend.kernelsSeen_.load(), 3u);
    EXPECT_EQ(backend.kernelsEmitted_.load(), 3u);
    EXPECT_EQ(backend.Drops().synthetic_kernels, 3u);
}

TEST_F(FlushTest, EstimatesWarpOccupancyAndKeepsLaunchDevice) {
    LaunchMeta m = Launch(detail::GetTimestampNs() + INT64_C(1000000000000), "late");  // after the flush
    m.hasDims = true;
    m.gridX = 4, m.gridY = 2, m.gridZ = 1;
    m.blockX = 96, m.blockY = 1, m.blockZ = 1;
    m.dynSharedBytes = 512;
    m.deviceId = 5;  // no such device: limits fall back to 2048 threads, warp 32, 32 blocks
    backend.launches_.begin(9, m);
    backend.FlushPendingKernels();
    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 1u);
    const ActivityRecord& r = recs[0];
    EXPECT_EQ(r.device_id, 5u);
    EXPECT_EQ(r.duration_ns, 0);
    EXPECT_TRUE(r.has_details);
    EXPECT_EQ(r.grid_x, 4);
    EXPECT_EQ(r.grid_y, 2);
    EXPECT_EQ(r.block_x, 96);
    EXPECT_EQ(r.dyn_shared, 512);
    EXPECT_EQ(r.max_active_blocks, 21);
    EXPECT_FLOAT_EQ(r.occupancy, 0.984375f);
    EXPECT_FLOAT_EQ(r.warp_occupancy, 0.984375f);
    EXPECT_FLOAT_EQ(r.block_occupancy, 1.0f);
    EXPECT_FLOAT_EQ(r.reg_occupancy, 0.0f);
    EXPECT_STREQ(r.limiting_resource, "warps");
}

TEST_F(FlushTest, SkipsFailedLaunchesAndMemoryOperations) {
    LaunchMeta failed = Launch(200, "failed");
    failed.apiFailed = true;
    LaunchMeta copy = Launch(300, "memcpy");
    copy.kind = LaunchMeta::Kind::Memory;
    backend.launches_.begin(1, Launch(100, "ran"));
    backend.launches_.begin(2, failed);
    backend.launches_.begin(3, copy);
    backend.FlushPendingKernels();
    const auto recs = DrainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(NameOf(recs[0]), "ran");
    EXPECT_TRUE(backend.launches_.empty());
    EXPECT_EQ(backend.kernelsEmitted_.load(), 1u);
    // Only the written launch is remembered, once, so a late real record is not written again.
    EXPECT_TRUE(backend.ConsumeFlushedCorrelation(1));
    EXPECT_FALSE(backend.ConsumeFlushedCorrelation(1));
    EXPECT_FALSE(backend.ConsumeFlushedCorrelation(2));
    EXPECT_FALSE(backend.ConsumeFlushedCorrelation(3));
}

TEST_F(FlushTest, EmptyMapPrintsDrainingLineOnly) {
    DebugLogger::setEnabled(true);
    testing::internal::CaptureStdout();
    backend.FlushPendingKernels();
    const std::string out = testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);
    EXPECT_EQ(out.rfind("[MERVO] [FlushPendingKernels] draining 0 synthetic kernel(s) at flushNs=", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_TRUE(DrainRing().empty());
}

}  // namespace
}  // namespace mervo
