// Driver-API access without linking libcuda: every function is looked up once
// through the runtime's cudaGetDriverEntryPointByVersion, so the library loads
// and runs (with failing calls) on machines without a driver.
#pragma once

#include <cuda.h>

namespace mervo::nvidia {

// The driver function `symbol` (base name, e.g. "cuCtxGetCurrent") for the
// given CUDA version, or nullptr when the runtime or the driver has none. Not
// cached: call it once and keep the pointer, as the wrappers below do.
void* GetDriverEntryPoint(const char* symbol, unsigned int cudaVersion = CUDA_VERSION);

// Wrappers; each resolves its function on first use (thread-safe) and returns
// CUDA_ERROR_NOT_INITIALIZED when it cannot be found.
CUresult DrvCtxGetCurrent(CUcontext* ctx);
CUresult DrvCtxSetCurrent(CUcontext ctx);
CUresult DrvCtxPushCurrent(CUcontext ctx);
CUresult DrvCtxPopCurrent(CUcontext* ctx);
CUresult DrvCtxGetDevice(CUdevice* device);
CUresult DrvCtxSynchronize();
CUresult DrvStreamIsCapturing(CUstream stream, CUstreamCaptureStatus* status);
CUresult DrvDeviceGet(CUdevice* device, int ordinal);
CUresult DrvDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device);
CUresult DrvDevicePrimaryCtxRelease(CUdevice device);
CUresult DrvDevicePrimaryCtxGetState(CUdevice device, unsigned int* flags, int* active);

}  // namespace mervo::nvidia
