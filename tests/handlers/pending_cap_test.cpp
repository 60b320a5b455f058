// The table of launches waiting for their record on the simulated GPU: it
// grows while records are held back, keeping every launch's details, and at
// its bound gives up the oldest launches (their rows counted once, as rows
// without call details) so that the trace comes back whole once records flow
// again; it lets go of the launches whose records CUPTI reports dropped.

#include <cuda_runtime_api.h>
#include <cupti.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/nvidia/cupti_backend.h"
#include "core/monitor.h"
#include "core/stacks/stack_registry.h"
#include "handlers/handler_fixture.h"
#include "runtime/stderr_capture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void CapKernel() {}
void CalmKernel() {}

// Kernel records pushed from this thread (what flushes deliver and stop writes).
std::atomic<uint64_t> g_routed{0};
std::atomic<uint64_t> g_calm{0};
std::atomic<uint64_t> g_calmWhole{0};
std::atomic<uint64_t> g_whole{0};  // rows with their call's fields
bool CountRecord(const ActivityRecord& r) {
    if (r.type != static_cast<uint8_t>(TraceType::Kernel)) return true;
    g_routed.fetch_add(1);
    if (r.api_start_ns > 0) g_whole.fetch_add(1);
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

// A backend whose launch table may map `Segments` segments.
template <size_t Segments>
class TableOnSim : public ::testing::Test {
protected:
    static constexpr size_t kBound = Segments * LaunchTable::kSegmentSlots;
    void SetUp() override {
        simgpu_reset();
        simgpu_register_kernel(reinterpret_cast<const void*>(&CapKernel), "_Z9CapKernelv");
        simgpu_register_kernel(reinterpret_cast<const void*>(&CalmKernel), "_Z10CalmKernelv");
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
        simgpu_set_delivery_interval_ms(0);  // records come on this thread's flushes only
        testing_support::DrainRing();
        g_routed = 0, g_calm = 0, g_calmWhole = 0, g_whole = 0;
        g_monitorBuffer.setConsumerBypass(pthread_self(), &CountRecord);
        MonitorOptions o;
        o.enable_external_correlation = false;  // no API records: CUPTI's drops are kernel records
        backend.initialize(o);
        backend.start();
        ASSERT_TRUE(backend.active_.load());
    }
    void TearDown() override {
        testing_support::SetScopes({});
        backend.shutdown();
        g_monitorBuffer.clearConsumerBypass();
        simgpu_reset();
    }
    CuptiBackend backend{Segments};
};
// One segment: the bound is reached in a test's time.
using LaunchTableOnSim = TableOnSim<1>;
using GrowingTableOnSim = TableOnSim<LaunchTable::kMaxSegments>;

// While records come, only the calls in flight wait: kernels, copies, sets and
// synchronisations all leave the table, which never maps a second segment.
TEST_F(GrowingTableOnSim, WhileRecordsComeOnlyCallsInFlightWait) {
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 4096), cudaSuccess);
    char host[256] = {};
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    for (int round = 0; round < 100; ++round) {  // more calls than a segment holds
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(Launch(CalmKernel));
            if (i % 10 == 0) {
                ASSERT_EQ(cudaMemcpyAsync(dev, host, sizeof host, cudaMemcpyHostToDevice, stream), cudaSuccess);
                ASSERT_EQ(cudaMemsetAsync(dev, 0, 64, stream), cudaSuccess);
                ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            }
        }
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
    }
    EXPECT_EQ(backend.launches_.size(), 0u);
    EXPECT_EQ(backend.launches_.segmentsMapped(), 1u);
    EXPECT_EQ(g_calmWhole.load(), 0u);  // outside a scope
    EXPECT_EQ(g_calm.load(), 100000u);
    (void)cudaStreamDestroy(stream);
    (void)cudaFree(dev);
}

// Records held back while the program launches three segments' worth: every
// launch keeps its scope and call times.
TEST_F(GrowingTableOnSim, MoreLaunchesInFlightThanASegmentKeepTheirDetails) {
    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NEVER);
    constexpr size_t kInFlight = 3 * LaunchTable::kSegmentSlots;
    *getThreadScopeStack() = {"calm"};
    for (size_t i = 0; i < kInFlight; ++i) ASSERT_TRUE(Launch(CalmKernel));
    getThreadScopeStack()->clear();
    EXPECT_EQ(backend.launches_.size(), kInFlight);
    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NORMAL);
    // The kernels have run, so their records come with stop's flush: a
    // kernel still running then would be written as an estimate.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    backend.stop();
    EXPECT_EQ(g_calm.load(), kInFlight);
    EXPECT_EQ(g_calmWhole.load(), kInFlight);
    EXPECT_EQ(backend.Drops().pending_launches, 0u);
    EXPECT_EQ(backend.Drops().synthetic_kernels, 0u);
}

TEST_F(LaunchTableOnSim, LaunchesWhoseRecordsNeverComeStayBoundedAndCounted) {
    simgpu_set_delivery_policy(-1, SIMGPU_DELIVER_NEVER);
    constexpr size_t kOver = 100;
    for (size_t i = 0; i < kBound + kOver; ++i) ASSERT_TRUE(Launch(CapKernel));
    const size_t kept = backend.launches_.size();
    EXPECT_EQ(kept, kBound);
    EXPECT_EQ(backend.launches_.givenUp(), kOver);
    // No row came without its details: nothing is counted as one.
    EXPECT_EQ(backend.Drops().pending_launches, 0u);

    backend.stop();
    EXPECT_EQ(g_routed.load(), kept);  // the kept ones, as kernels
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Launch(CapKernel));  // the application goes on after stop
    EXPECT_TRUE(backend.launches_.empty());
}

// A burst whose records never come fills the table; the calm launches after
// it are traced whole, each with its scope, not refused for want of room.
TEST_F(LaunchTableOnSim, CalmLaunchesAfterABlackoutKeepTheirScope) {
    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NEVER);
    constexpr size_t kBurst = kBound + 5000;
    for (size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(Launch(CapKernel));
    EXPECT_EQ(backend.launches_.size(), kBound);

    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NORMAL);
    testing_support::SetScopes({"calm"});
    constexpr uint64_t kCalm = 3000;
    for (uint64_t i = 0; i < kCalm; ++i) ASSERT_TRUE(Launch(CalmKernel));
    testing_support::SetScopes({});
    // The kernels have run, so their records come with stop's flush: a
    // kernel still running then would be written as an estimate.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    backend.stop();
    EXPECT_EQ(g_calm.load(), kCalm);
    EXPECT_EQ(g_calmWhole.load(), kCalm);
    // The table held its bound: the burst's oldest launches were given up,
    // one for each call past the bound (the synchronisation's too). Every
    // launch still gives one row: the burst's records come with stop's flush,
    // the given-up ones without their call's fields, each counted once and told.
    const uint64_t over = kBurst + kCalm + 1 - kBound;
    EXPECT_EQ(backend.launches_.givenUp(), over);
    EXPECT_EQ(backend.Drops().pending_launches, over);
    EXPECT_EQ(g_routed.load(), kBurst + kCalm);
    char path[] = "/tmp/mervo_cap_told_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string told;
    {
        StderrCapture err(path);
        TellLostRecords(backend.Drops());
        told = err.text();
    }
    std::remove(path);
    EXPECT_NE(told.find("; " + std::to_string(over) + " launches without their call details (in the files, scope "
                        "unknown)\n"),
              std::string::npos)
        << told;
}

// Records CUPTI drops of launches the table gave up at its bound: no row, so
// they are CUPTI's count only, not also rows without call details.
TEST_F(LaunchTableOnSim, DroppedRecordsOfGivenUpLaunchesCountOnce) {
    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NEVER);
    constexpr size_t kLost = 3000;
    constexpr size_t kLaunches = kBound + 5000;
    simgpu_lose_next_records(kLost);  // the oldest launches' records, whose entries go first
    for (size_t i = 0; i < kLaunches; ++i) ASSERT_TRUE(Launch(CapKernel));
    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NORMAL);
    // The kernels have run, so their records come with stop's flush: a
    // kernel still running then would be written as an estimate.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    backend.stop();
    ASSERT_EQ(simgpu_dropped_record_count(), kLost);
    const DropCounts d = backend.Drops();
    // Each launch once: a row (with its details or counted without), or CUPTI's loss.
    EXPECT_EQ(g_routed.load() + d.cupti, kLaunches);
    EXPECT_EQ(d.cupti + d.synthetic_kernels, kLost);
    EXPECT_EQ(d.pending_launches, g_routed.load() - g_whole.load());
    EXPECT_GT(d.pending_launches, 0u);
}

// Records CUPTI lost never come: their launches leave the table once later
// records have come, instead of waiting until stop.
TEST_F(GrowingTableOnSim, LaunchesOfDroppedRecordsLeaveTheTable) {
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
