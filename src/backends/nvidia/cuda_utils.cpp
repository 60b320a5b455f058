#include "backends/nvidia/cuda_utils.h"

#include <cuda_runtime_api.h>
#include <cupti_target.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "backends/nvidia/driver_api.h"
#include "core/util/debug_logger.h"

namespace mervo {
namespace {

bool CurrentContext(CUcontext* out) {
    *out = nullptr;
    return nvidia::DrvCtxGetCurrent(out) == CUDA_SUCCESS;
}

template <typename T>
struct DeviceCache {
    std::mutex mutex;
    std::unordered_map<int, T> entries;
};

// Leaked on purpose: CUPTI's threads may still ask during static destruction.
template <typename T>
DeviceCache<T>& Cache() {
    static DeviceCache<T>* cache = new DeviceCache<T>();
    return *cache;
}

// A forked child starts its caches anew: a parent thread may have held their
// locks at the fork. The old ones are left behind untouched.
void ForgetParentCaches();

}  // namespace

bool IsContextValid(CUcontext ctx) {
    if (!ctx) return false;
    CUcontext current = nullptr;
    return CurrentContext(&current) && current == ctx;
}

bool EnsureCudaContext(CUcontext* ctx) {
    if (!ctx) return false;
    CUcontext current = nullptr;
    if (!CurrentContext(&current) || !current) return false;
    *ctx = current;
    return true;
}

bool LogCuptiErrorIfFailedImpl(const char* component, const char* operation, CUptiResult result,
                               const char* file, int line) {
    if (result == CUPTI_SUCCESS) return false;
    const char* text = nullptr;
    if (cuptiGetResultString(result, &text) != CUPTI_SUCCESS || !text) text = "unknown";
    // Through the logger, so the line is written whole like every other one.
    DebugLogger::error("[MERVO-ERROR] ", file ? file : "unknown", ":", line, ": [", component ? component : "CUPTI",
                       "] ", operation ? operation : "operation", " failed: ", text, " (", static_cast<int>(result),
                       ")");
    return true;
}

const char* getChipName(uint32_t deviceIndex) {
    // CUPTI crashes on this query when there is no such device (or no driver at all).
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count < 0 || deviceIndex >= static_cast<uint32_t>(count)) {
        MERVO_CUPTI_FAILED("CUPTI", "cuptiDeviceGetChipName", CUPTI_ERROR_INVALID_DEVICE);
        return "";
    }
    CUpti_Device_GetChipName_Params params;
    std::memset(&params, 0, sizeof(params));
    params.structSize = CUpti_Device_GetChipName_Params_STRUCT_SIZE;
    params.deviceIndex = deviceIndex;
    CUptiResult r = cuptiDeviceGetChipName(&params);
    if (MERVO_CUPTI_FAILED("CUPTI", "cuptiDeviceGetChipName", r) || !params.pChipName) return "";
    return params.pChipName;
}

namespace {
// The first devices' properties once read, for kernel records to take without
// the cache's lock. Written once, under it, before `ready` is set.
struct PublishedSmProps {
    std::atomic<bool> ready{false};
    SmProps props;
};
constexpr int kPublishedDevices = 64;
PublishedSmProps g_publishedSmProps[kPublishedDevices];
}  // namespace

SmProps GetSMProps(int device) {
    const bool publishable = device >= 0 && device < kPublishedDevices;
    if (publishable && g_publishedSmProps[device].ready.load(std::memory_order_acquire))
        return g_publishedSmProps[device].props;
    auto& cache = Cache<SmProps>();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(device);
    if (it != cache.entries.end()) return it->second;
    SmProps p;
    cudaDeviceProp prop;
    std::memset(&prop, 0, sizeof(prop));
    if (cudaGetDeviceProperties(&prop, device) == cudaSuccess) {
        p.maxThreadsPerSM = prop.maxThreadsPerMultiProcessor;
        // A warp size of 0 would mean "unknown"; keep the usual 32.
        if (prop.warpSize > 0) p.warpSize = prop.warpSize;
        p.regsPerSM = prop.regsPerMultiprocessor;
        p.sharedMemPerSM = static_cast<int32_t>(static_cast<uint32_t>(prop.sharedMemPerMultiprocessor));
        p.maxBlocksPerSM = prop.maxBlocksPerMultiProcessor;
    }
    cache.entries.emplace(device, p);
    if (publishable) {
        g_publishedSmProps[device].props = p;
        g_publishedSmProps[device].ready.store(true, std::memory_order_release);
    }
    return p;
}

ComputeCapability GetComputeCapability(int device) {
    auto& cache = Cache<ComputeCapability>();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(device);
    if (it != cache.entries.end()) return it->second;
    ComputeCapability cc;
    cudaDeviceProp prop;
    std::memset(&prop, 0, sizeof(prop));
    if (cudaGetDeviceProperties(&prop, device) == cudaSuccess) cc = {prop.major, prop.minor};
    cache.entries.emplace(device, cc);
    return cc;
}

WarpOccupancy EstimateWarpOccupancy(int32_t blockX, int32_t blockY, int32_t blockZ, const SmProps& p) {
    WarpOccupancy o;
    // 64-bit: large block dimensions must not overflow the product.
    const int64_t threads = int64_t{blockX} * blockY * blockZ;
    const int64_t warpSize = p.warpSize;
    const int64_t warpsPerBlock = warpSize > 0 ? (threads + warpSize - 1) / warpSize : 0;
    if (warpsPerBlock <= 0) {
        o.maxActiveBlocks = std::min(0, p.maxBlocksPerSM);
        return o;
    }
    const int64_t maxWarps = p.maxThreadsPerSM / warpSize;
    const int64_t blocksByWarps = maxWarps / warpsPerBlock;
    o.maxActiveBlocks = static_cast<int32_t>(std::min<int64_t>(blocksByWarps, p.maxBlocksPerSM));
    if (maxWarps <= 0) return o;
    o.warpOccupancy = std::min(1.0f, static_cast<float>(blocksByWarps * warpsPerBlock) /
                                         static_cast<float>(maxWarps));
    o.blockOccupancy = std::min(1.0f, static_cast<float>(warpsPerBlock * p.maxBlocksPerSM) /
                                          static_cast<float>(maxWarps));
    o.occupancy = o.warpOccupancy;
    return o;
}

namespace {
void ForgetParentCaches() {
    new (&Cache<SmProps>()) DeviceCache<SmProps>();
    new (&Cache<ComputeCapability>()) DeviceCache<ComputeCapability>();
}
// Made when the library loads: one first made on another thread just as a
// fork is taken would leave the child waiting on its guard for good.
[[maybe_unused]] const bool g_madeAtLoad = (Cache<SmProps>(), Cache<ComputeCapability>(), true);
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentCaches);
}  // namespace

}  // namespace mervo
