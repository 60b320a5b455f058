// Callback dispatch rules and the stop-time flush of launches whose activity
// never arrived. Both are driven directly, without CUPTI delivering anything.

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
