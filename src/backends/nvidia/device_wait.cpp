#include "backends/nvidia/device_wait.h"

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <atomic>
#include <memory>

#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/handlers/sync_handler.h"
#include "core/util/debug_logger.h"
#include "core/util/process_exit.h"

namespace mervo {
namespace {

// Waits that outlived their bound and still run.
std::atomic<int> g_waitsPastBound{0};
std::atomic<bool> g_told{false};

// Runs on the waiting thread: the runtime's wait, on `ctx` made current here
// when the caller had one, else on `ordinal`'s primary context, which exists.
void WaitFor(CUcontext ctx, int ordinal) {
    const SyncHandlerInternalScope ours;  // not the application's synchronisation
    if (ctx == nullptr) {
        if (cudaSetDevice(ordinal) == cudaSuccess) (void)cudaDeviceSynchronize();
        return;
    }
    if (nvidia::DrvCtxPushCurrent(ctx) != CUDA_SUCCESS) return;
    (void)cudaDeviceSynchronize();
    CUcontext popped = nullptr;
    (void)nvidia::DrvCtxPopCurrent(&popped);
}

}  // namespace

bool DeviceWaitPastBound() { return g_waitsPastBound.load() > 0; }

DeviceWait WaitForCallersContext() {
    if (DeviceWaitPastBound()) return DeviceWait::Skipped;
    CUcontext ctx = nullptr;
    if (nvidia::DrvCtxGetCurrent(&ctx) != CUDA_SUCCESS) ctx = nullptr;
    int ordinal = 0;
    if (ctx == nullptr) {
        // The runtime would take its current device's primary context; where
        // that does not exist nothing was launched, and none is made here.
        CUdevice device = 0;
        unsigned int flags = 0;
        int active = 0;
        if (cudaGetDevice(&ordinal) != cudaSuccess || nvidia::DrvDeviceGet(&device, ordinal) != CUDA_SUCCESS ||
            nvidia::DrvDevicePrimaryCtxGetState(device, &flags, &active) != CUDA_SUCCESS || active == 0) {
            return DeviceWait::NothingToWait;
        }
    }
    // Whoever of the two comes second settles the count: the waiter that ends
    // after the bound, or the caller that finds it ended just after the bound.
    auto late = std::make_shared<std::atomic<bool>>(false);
    const BoundedRun run = RunOnNewThread(
        [ctx, ordinal, late] {
            WaitFor(ctx, ordinal);
            if (late->exchange(true)) g_waitsPastBound.fetch_sub(1);
        },
        kCallersDeviceWaitBound);
    if (run == BoundedRun::Finished) return DeviceWait::Done;
    if (run == BoundedRun::NotStarted) return DeviceWait::Skipped;
    g_waitsPastBound.fetch_add(1);
    if (late->exchange(true)) g_waitsPastBound.fetch_sub(1);
    if (!g_told.exchange(true)) {
        DebugLogger::tell("the device did not finish within ", kCallersDeviceWaitBound.count(),
                          " s at the end of a scope (a kernel or a host function that does not end, or one waiting "
                          "for the thread that closed the scope); the scope ended without it, and later scope ends "
                          "do not wait while that work runs, so their profiling data may be incomplete.");
    }
    return DeviceWait::TimedOut;
}

}  // namespace mervo
