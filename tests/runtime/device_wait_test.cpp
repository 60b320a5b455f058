// A session ending while a kernel that never ends (a persistent kernel) runs:
// the end waits for the device a bounded time, then writes what has come, the
// kernel without a record among it. A session ending after the program reset
// its devices waits on none of them: that would make their contexts anew. A
// session with the default engine makes no context either: the engine starts
// on the program's own, on the device the program uses.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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
#include "simgpu_profiling_control.h"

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

int PrimaryActive(int ordinal) {
    CUdevice dev = 0;
    unsigned int flags = 0;
    int active = -1;
    if (cuDeviceGet(&dev, ordinal) != CUDA_SUCCESS || cuDevicePrimaryCtxGetState(dev, &flags, &active) != CUDA_SUCCESS)
        return -1;
    return active;
}

// The work of a program on `device` (-1: it uses no GPU), with one PC sample
// queued while its second kernel runs in a scope.
void Work(int device) {
    if (device < 0) {
        ScopedMonitor scope("work");
        return;
    }
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    // The first launch: the engine is running once it returns.
    ASSERT_EQ(cudaLaunchKernel(QuickFn(), dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
    ScopedMonitor scope("work");
    ASSERT_EQ(cudaLaunchKernel(QuickFn(), dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
    const uint32_t stall = 2, samples = 4;
    simgpu_prof_add_pc_record(7, 0x10, "_Z11quickKernelv", 1, 1, &stall, &samples);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(simgpu_prof_pc_enabled()) << "the engine did not start on the program's context";
}

// A program's session; with `before`, its context is made before init on
// another thread, which then does the work (the engine starts at its launch).
void Program(int device, bool before, const InitOptions& o) {
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return step >= s; }));
    };
    auto go = [&](int s) {
        std::lock_guard<std::mutex> lock(m);
        step = s;
        cv.notify_all();
    };
    std::thread worker;
    if (before) {
        worker = std::thread([&] {
            ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
            ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
            go(1);
            waitFor(2);
            Work(device);
            go(3);
        });
        waitFor(1);
    }
    ASSERT_TRUE(init(o));
    EXPECT_EQ(PrimaryActive(0), 0) << "after init";
    if (before) {
        go(2);
        waitFor(3);
        worker.join();
    } else {
        Work(device);
    }
    EXPECT_EQ(PrimaryActive(0), 0) << "after the work";
    shutdown();
}

// A rank of a multi-GPU job uses device 1 only; a program may use no GPU at
// all. Device 0's context stays unmade through init, the work and shutdown,
// and the engine samples the kernels where they run.
TEST_F(DeviceWait, TheSessionMakesNoContextOfItsOwn) {
    struct Case {
        const char* what;
        int device;
        bool before;  // the program's context made before init, on another thread
    };
    for (const Case c : {Case{"device 1 only", 1, false}, Case{"device 1, its context made before init", 1, true},
                         Case{"no GPU", -1, false}}) {
        SCOPED_TRACE(c.what);
        simgpu_set_device_count(2);
        simgpu_prof_reset();
        for (int d : {0, 1}) {
            CUdevice dev = 0;
            ASSERT_EQ(cuDeviceGet(&dev, d), CUDA_SUCCESS);
            ASSERT_EQ(cuDevicePrimaryCtxReset(dev), CUDA_SUCCESS);  // what earlier tests made
        }
        const std::string name = c.device < 0 ? "nogpu" : c.before ? "dev1before" : "dev1";
        InitOptions o = Options(name);
        o.backend = BackendKind::Auto;
        ASSERT_EQ(o.profiling_engine, ProfilingEngine::PcSampling);  // the default
        // A thread of its own: no context of an earlier case is current there.
        std::thread([&] { Program(c.device, c.before, o); }).join();
        EXPECT_EQ(PrimaryActive(0), 0) << "after shutdown";
        EXPECT_EQ(PrimaryActive(1), c.device == 1 ? 1 : 0);
        std::vector<int64_t> sampleDevices;
        for (const char* ch : {"device", "scope", "system"}) {
            for (auto& line : Lines(name, ch, "profile_sample_batch")) {
                const auto& cols = line["columns"];
                for (size_t i = 0; i < cols.size(); ++i) {
                    if (cols[i].get_string() != "device_id") continue;
                    for (size_t r = 0; r < line["rows"].size(); ++r)
                        sampleDevices.push_back(line["rows"][r][i].as_int(-1));
                }
            }
        }
        EXPECT_EQ(sampleDevices, c.device < 0 ? std::vector<int64_t>{} : std::vector<int64_t>{c.device});
    }
    simgpu_prof_reset();
}

}  // namespace
}  // namespace mervo
