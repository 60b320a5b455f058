// A session ending while a kernel that never ends (a persistent kernel) runs:
// the end waits for the device a bounded time, then writes what has come, the
// kernel without a record among it. A session ending after the program reset
// its devices waits on none of them: that would make their contexts anew.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "mervo/mervo.h"
#include "runtime/session_fixture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void PersistentKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&PersistentKernel); }
void QuickKernel() {}
const void* QuickFn() { return reinterpret_cast<const void*>(&QuickKernel); }

class DeviceWait : public testing::SessionDir {
protected:
    void SetUp() override {
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_register_kernel(Fn(), "_Z16persistentKernelv");
        // Running for a day of simulated time: as good as never ending.
        simgpu_set_kernel_duration("persistentKernel", 86400ull * 1000000000ull, 0);
        simgpu_register_kernel(QuickFn(), "_Z11quickKernelv");
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_reset();
    }
};

TEST_F(DeviceWait, ShutdownWithAKernelThatNeverEndsReturnsAndWritesIt) {
    InitOptions o = Options();
    o.backend = BackendKind::Auto;
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    ASSERT_EQ(cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);

    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread([&ended] {
        shutdown();
        ended.set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "shutdown still waiting for the device after 120 s";
        std::fflush(nullptr);
        std::_Exit(1);  // the waiting shutdown would hold the process at exit too
    }
    size_t kernels = 0;
    for (const auto& b : Lines("run", "device", "kernel_event_batch")) kernels += b["rows"].size();
    EXPECT_EQ(kernels, 1u);
    EXPECT_EQ(Lines("run", "system", "shutdown").size(), 1u);
}

// Kernels on two devices, each device then reset by the program (as many
// samples do before they return): the session's end leaves both reset, and
// the kernels are written.
TEST_F(DeviceWait, ShutdownAfterTheProgramResetItsDevicesLeavesThemReset) {
    simgpu_set_device_count(2);
    InitOptions o = Options();
    o.backend = BackendKind::Auto;
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    for (int d : {1, 0}) {
        ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
        ASSERT_EQ(cudaLaunchKernel(QuickFn(), dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    }
    shutdown();
    for (int d : {0, 1}) {
        CUdevice dev = 0;
        unsigned int flags = 0;
        int active = -1;
        ASSERT_EQ(cuDeviceGet(&dev, d), CUDA_SUCCESS);
        ASSERT_EQ(cuDevicePrimaryCtxGetState(dev, &flags, &active), CUDA_SUCCESS);
        EXPECT_EQ(active, 0) << "device " << d << "'s context was made again";
    }
    size_t kernels = 0;
    for (const auto& b : Lines("run", "device", "kernel_event_batch")) kernels += b["rows"].size();
    EXPECT_EQ(kernels, 2u);
}

// A scope's end with the default engine waits for the device; a host function
// queued inside the scope waits for a lock of the program's, held until the
// scope has ended, so the two would wait on each other for ever. The scope's
// end comes back past its bound, threads launching beside it; once the lock
// goes, the host function runs and the session ends whole.
TEST_F(DeviceWait, ScopeEndWhoseDeviceWaitsForTheClosingThreadReturns) {
    InitOptions o = Options();
    o.backend = BackendKind::Auto;  // the default engine: PC sampling
    ASSERT_TRUE(init(o));
    std::mutex programLock;
    std::unique_lock<std::mutex> held(programLock);
    std::atomic<bool> ran{false};
    struct Waiting {
        std::mutex* lock;
        std::atomic<bool>* ran;
    } waiting{&programLock, &ran};
    std::atomic<bool> stop{false};
    std::vector<std::thread> beside;
    for (int t = 0; t < 2; ++t)
        beside.emplace_back([&stop] {
            cudaStream_t s = nullptr;
            if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) return;
            while (!stop.load()) (void)cudaLaunchKernel(QuickFn(), dim3(1), dim3(32), nullptr, 0, s);
            (void)cudaStreamDestroy(s);
        });
    cudaStream_t own = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&own, cudaStreamNonBlocking), cudaSuccess);
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread([&] {
        {
            ScopedMonitor scope("step");
            ASSERT_EQ(cudaLaunchKernel(QuickFn(), dim3(1), dim3(32), nullptr, 0, own), cudaSuccess);
            ASSERT_EQ(cudaLaunchHostFunc(
                          own,
                          [](void* p) {
                              auto* w = static_cast<Waiting*>(p);
                              std::lock_guard<std::mutex> lock(*w->lock);
                              w->ran->store(true);
                          },
                          &waiting),
                      cudaSuccess);
        }
        ended.set_value();
    }).detach();
    const bool returned = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    held.unlock();
    stop.store(true);
    for (auto& th : beside) th.join();
    if (!returned) {
        ADD_FAILURE() << "the scope's end still waiting for the device after 120 s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    ASSERT_EQ(cudaStreamSynchronize(own), cudaSuccess);
    EXPECT_TRUE(ran.load());
    (void)cudaStreamDestroy(own);
    shutdown();
    EXPECT_EQ(Lines("run", "system", "shutdown").size(), 1u);
    EXPECT_EQ(Lines("run", "scope", "scope_event_batch").empty(), false);
}

}  // namespace
}  // namespace mervo
