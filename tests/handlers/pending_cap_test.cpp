// The map of launches waiting for their record stays bounded on the simulated
// GPU when records stop coming, and takes no launch once tracing has stopped.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backends/nvidia/cupti_backend.h"
#include "handlers/handler_fixture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void CapKernel() {}

std::atomic<uint64_t> g_routed{0};
bool CountRecord(const ActivityRecord&) {
    g_routed.fetch_add(1);
    return true;
}

size_t PendingSize(CuptiBackend& b) {
    return b.pending_.size();
}

bool LaunchOne() {
    return cudaLaunchKernel(reinterpret_cast<const void*>(&CapKernel), dim3(1), dim3(32), nullptr, 0, nullptr) ==
           cudaSuccess;
}

TEST(PendingLaunchCap, LaunchesWhoseRecordsNeverComeStayBoundedAndCounted) {
    simgpu_reset();
    simgpu_register_kernel(reinterpret_cast<const void*>(&CapKernel), "_Z9CapKernelv");
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
    simgpu_set_delivery_policy(-1, SIMGPU_DELIVER_NEVER);
    testing_support::DrainRing();
    // What stop writes from this thread is counted here instead of the ring.
    g_monitorBuffer.setConsumerBypass(pthread_self(), &CountRecord);

    CuptiBackend backend;
    MonitorOptions o;
    backend.initialize(o);
    backend.start();
    ASSERT_TRUE(backend.active_.load());
    constexpr size_t kOver = 100;
    for (size_t i = 0; i < CuptiBackend::kMaxPendingLaunches + kOver; ++i) ASSERT_TRUE(LaunchOne());
    // Each shard of the table holds its share of the cap: all but a few of the
    // cap's launches are kept, and every launch is either kept or counted.
    const size_t kept = PendingSize(backend);
    EXPECT_LE(kept, CuptiBackend::kMaxPendingLaunches);
    EXPECT_GE(kept, CuptiBackend::kMaxPendingLaunches - CuptiBackend::kMaxPendingLaunches / 64);
    EXPECT_EQ(kept + backend.Drops().pending_launches, CuptiBackend::kMaxPendingLaunches + kOver);

    backend.stop();
    EXPECT_EQ(g_routed.load(), kept);  // the kept ones, as kernels
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(LaunchOne());  // the application goes on after stop
    EXPECT_EQ(PendingSize(backend), 0u);

    backend.shutdown();
    g_monitorBuffer.clearConsumerBypass();
    simgpu_reset();
}

}  // namespace
}  // namespace mervo
