#pragma once
// CUDA context, device-limit and CUPTI-error helpers shared by the backend,
// its handlers and the profiling engines.

#include <cuda.h>
#include <cupti.h>

#include <cstdint>

namespace mervo {

struct SmProps {
    int32_t maxThreadsPerSM = 2048;
    int32_t warpSize = 32;
    int32_t regsPerSM = 65536;
    int32_t sharedMemPerSM = 49152;
    int32_t maxBlocksPerSM = 32;
};

struct ComputeCapability {
    int32_t major = 0;
    int32_t minor = 0;
};

// ctx is non-null and the calling thread's current context.
bool IsContextValid(CUcontext ctx);
// The calling thread's current context, which is the program's, into *ctx;
// false when the thread has none. Never makes, retains or pushes one: a
// context made for us would take device memory on a device the program may
// never use, and bind the engine there.
bool EnsureCudaContext(CUcontext* ctx);

// True when result is a failure; then, with debug output on, prints
// "[MERVO-ERROR] file:line: [component] operation failed: text (code)".
// Results not reported while tearing down: success, not initialised, no privileges.
inline bool IsQuietTeardownResult(CUptiResult r) {
    return r == CUPTI_SUCCESS || r == CUPTI_ERROR_NOT_INITIALIZED || r == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES;
}

bool LogCuptiErrorIfFailedImpl(const char* component, const char* operation, CUptiResult result,
                               const char* file, int line);
#define MERVO_CUPTI_FAILED(component, operation, result) \
    ::mervo::LogCuptiErrorIfFailedImpl(component, operation, result, __FILE__, __LINE__)

// CUPTI's chip name for a device; "" on failure. The text belongs to CUPTI.
const char* getChipName(uint32_t deviceIndex);

// Per-device limits and capability, queried once per ordinal and cached; a
// failed query caches the defaults (SmProps{} / {0, 0}).
SmProps GetSMProps(int device);
ComputeCapability GetComputeCapability(int device);

// Occupancy of a launch as limited by warps alone.
struct WarpOccupancy {
    int32_t maxActiveBlocks = 0;
    float occupancy = 0.0f;
    float warpOccupancy = 0.0f;
    float blockOccupancy = 0.0f;
};
WarpOccupancy EstimateWarpOccupancy(int32_t blockX, int32_t blockY, int32_t blockZ, const SmProps& p);

}  // namespace mervo
