// A step of the host's wall clock during a session (as an NTP step makes) on
// the simulated GPU, whose CUPTI clock does not step. This program's own
// clock_gettime stands in for the C library's: it adds the step to the wall
// clock the client reads, for the client and the simulator alike.

#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "core/util/time_utils.h"
#include "handlers/handler_fixture.h"
#include "simgpu_control.h"

namespace {

std::atomic<int64_t> g_stepNs{0};

using ClockGettime = int (*)(clockid_t, timespec*);
ClockGettime RealClockGettime() {
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}
// Resolved before any thread of the test runs.
[[maybe_unused]] const ClockGettime g_resolved = RealClockGettime();

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
    const int r = RealClockGettime()(id, ts);
    const int64_t step = g_stepNs.load(std::memory_order_relaxed);
    if (r != 0 || step == 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) return r;
    const int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000LL + ts->tv_nsec + step;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return 0;
}

namespace mervo {
namespace {

using testing_support::DrainRing;

void StepKernel() {}

// Sets, launches and a wait on one stream every millisecond until `until`.
void Work(cudaStream_t s, void* dev, std::chrono::steady_clock::time_point until) {
    const void* fn = reinterpret_cast<const void*>(&StepKernel);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(cudaMemsetAsync(dev, 0, 256, s), cudaSuccess);
        ASSERT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 0, s), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(HostClockStep, DeviceRowsFollowAStepWithinASecond) {
    constexpr int64_t kSecond = 1000000000;
    ASSERT_NE(RealClockGettime(), nullptr);
    simgpu_reset();
    simgpu_register_kernel(reinterpret_cast<const void*>(&StepKernel), "_Z10stepKernelv");
    simgpu_set_kernel_duration(nullptr, 5000, 0);
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
    for (int64_t step : {kSecond, -kSecond}) {
        SCOPED_TRACE(step);
        g_stepNs.store(0);
        DrainRing();
        CuptiBackend backend;
        backend.initialize(MonitorOptions{});
        ASSERT_TRUE(backend.initialized_);
        backend.start();
        cudaStream_t s = nullptr;
        ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
        void* dev = nullptr;
        ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);

        const auto t0 = std::chrono::steady_clock::now();
        Work(s, dev, t0 + std::chrono::milliseconds(300));
        g_stepNs.store(step);
        const int64_t steppedAt = detail::GetTimestampNs();
        Work(s, dev, t0 + std::chrono::milliseconds(1800));
        backend.stop();

        int off = 0, followed = 0, early = 0;
        for (const ActivityRecord& r : DrainRing()) {
            if (r.type != static_cast<uint8_t>(TraceType::Kernel) && r.type != static_cast<uint8_t>(TraceType::Memset))
                continue;
            ASSERT_GT(r.api_start_ns, 0);
            early += r.start_ns < r.api_start_ns;
            if (r.api_start_ns < steppedAt + kSecond) continue;
            ++followed;
            off += std::llabs(r.start_ns - r.api_start_ns) > kSecond / 2;
        }
        EXPECT_EQ(early, 0) << "rows before their calls";
        EXPECT_GT(followed, 0);
        EXPECT_EQ(off, 0) << "of " << followed << " rows a second after the step";
        (void)cudaFree(dev);
        (void)cudaStreamDestroy(s);
        backend.shutdown();
    }
    g_stepNs.store(0);
}

}  // namespace
}  // namespace mervo
