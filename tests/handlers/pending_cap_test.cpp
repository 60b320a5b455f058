// The table of launches waiting for their record on the simulated GPU: bounded
// when records stop coming, giving up the oldest launches so that the trace
// comes back whole once records flow again, and letting go of the launches
// whose records CUPTI reports dropped.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "backends/nvidia/cupti_backend.h"
#include "core/stacks/stack_registry.h"
#include "handlers/handler_fixture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void CapKernel() {}
void CalmKernel() {}

// Kernel records pushed from this thread (what flushes deliver and stop writes).
std::atomic<uint64_t> g_routed{0};
std::atomic<uint64_t> g_calm{0};
std::atomic<uint64_t> g_calmWhole{0};
bool CountRecord(const ActivityRecord& r) {
    if (r.type != static_cast<uint8_t>(TraceType::Kernel)) return true;
    g_routed.fetch_add(1);
    if (testing_support::nameOf(r) != "CalmKernel()") return true;
    g_calm.fetch_add(1);
    // A real record joined with its launch: scope and call times.
    if (testing_support::scopeOf(r) == "calm|CalmKernel()" && r.scope_depth == 1 && r.api_start_ns > 0 &&
        r.duration_ns == 10000)
        g_calmWhole.fetch_add(1);
    return true;
}

bool Launch(void (*fn)()) {
    return cudaLaunchKernel(reinterpret_cast<const void*>(fn), dim3(1), dim3(32), nullptr, 0, nullptr) ==
           cudaSuccess;
}

class LaunchTableOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        simgpu_reset();
        simgpu_register_kernel(reinterpret_cast<const void*>(&CapKernel), "_Z9CapKernelv");
        simgpu_register_kernel(reinterpret_cast<const void*>(&CalmKernel), "_Z10CalmKernelv");
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
        simgpu_set_delivery_interval_ms(0);  // records come on this thread's flushes only
        testing_support::DrainRing();
        g_routed = 0, g_calm = 0, g_calmWhole = 0;
        g_monitorBuffer.setConsumerBypass(pthread_self(), &CountRecord);
        backend.initialize(MonitorOptions{});
        backend.start();
        ASSERT_TRUE(backend.active_.load());
    }
    void TearDown() override {
        testing_support::SetScopes({});
        backend.shutdown();
        g_monitorBuffer.clearConsumerBypass();
        simgpu_reset();
    }
    CuptiBackend backend;
};

TEST_F(LaunchTableOnSim, LaunchesWhoseRecordsNeverComeStayBoundedAndCounted) {
    simgpu_set_delivery_policy(-1, SIMGPU_DELIVER_NEVER);
    constexpr size_t kOver = 100;
    for (size_t i = 0; i < CuptiBackend::kMaxPendingLaunches + kOver; ++i) ASSERT_TRUE(Launch(CapKernel));
    const size_t kept = backend.launches_.size();
    EXPECT_EQ(kept, CuptiBackend::kMaxPendingLaunches);
    EXPECT_EQ(kept + backend.Drops().pending_launches, CuptiBackend::kMaxPendingLaunches + kOver);

    backend.stop();
    EXPECT_EQ(g_routed.load(), kept);  // the kept ones, as kernels
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Launch(CapKernel));  // the application goes on after stop
    EXPECT_TRUE(backend.launches_.empty());
}

// A burst whose records never come fills the table; the calm launches after
// it are traced whole, each with its scope, not refused for want of room.
TEST_F(LaunchTableOnSim, CalmLaunchesAfterABlackoutKeepTheirScope) {
    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NEVER);
    constexpr size_t kBurst = CuptiBackend::kMaxPendingLaunches + 5000;
    for (size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(Launch(CapKernel));
    EXPECT_EQ(backend.launches_.size(), CuptiBackend::kMaxPendingLaunches);

    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NORMAL);
    testing_support::SetScopes({"calm"});
    constexpr uint64_t kCalm = 3000;
    for (uint64_t i = 0; i < kCalm; ++i) ASSERT_TRUE(Launch(CalmKernel));
    testing_support::SetScopes({});
    backend.stop();
    EXPECT_EQ(g_calm.load(), kCalm);
    EXPECT_EQ(g_calmWhole.load(), kCalm);
    // The table held its bound: the burst's oldest launches were given up
    // (counted), one for each launch past the bound. Every launch still gives
    // one row: the burst's records come with stop's flush, the given-up ones
    // without their call's fields.
    EXPECT_EQ(backend.Drops().pending_launches, kBurst + kCalm - CuptiBackend::kMaxPendingLaunches);
    EXPECT_EQ(g_routed.load(), kBurst + kCalm);
}

// Records CUPTI lost never come: their launches leave the table once later
// records have come, instead of waiting until stop.
TEST_F(LaunchTableOnSim, LaunchesOfDroppedRecordsLeaveTheTable) {
    simgpu_lose_next_records(50);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(Launch(CapKernel));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Launch(CalmKernel));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
    EXPECT_TRUE(backend.launches_.empty());
    EXPECT_EQ(g_calm.load(), 20u);
    const uint64_t rows = g_routed.load();
    EXPECT_LT(rows, 70u);  // some of the lost records were kernels
    backend.stop();
    EXPECT_EQ(g_routed.load(), rows);  // no synthetic kernel for the lost ones
    EXPECT_EQ(backend.Drops().cupti, 50u);
    EXPECT_EQ(backend.Drops().pending_launches, 0u);
}

}  // namespace
}  // namespace mervo
