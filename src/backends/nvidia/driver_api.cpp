/*
 * Looks up CUDA driver functions at run time through the runtime's entry-point query instead of
 * linking them, and gives each a wrapper of the same shape. GetDriverEntryPoint asks for one
 * symbol at one version, and Resolve casts the answer to the wrapper's function type. Each wrapper
 * keeps its pointer in a function-local static, so the lookup happens on its first call and later
 * calls reuse it.
 */
#include "backends/nvidia/driver_api.h"

#include <cuda_runtime_api.h>

namespace mervo::nvidia {

void* GetDriverEntryPoint(const char* symbol, unsigned int cudaVersion) {
  if (!symbol) return nullptr;
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  // Both the call's return and the query status must succeed. A cudaSuccess return with any status
  // other than cudaDriverEntryPointSuccess still leaves fn unusable, so either failure gives
  // nullptr.
  cudaError_t r = cudaGetDriverEntryPointByVersion(symbol, &fn, cudaVersion, cudaEnableDefault, &status);
  if (r != cudaSuccess) return nullptr;
  return status == cudaDriverEntryPointSuccess ? fn : nullptr;
}

namespace {

template <class Fn>
Fn Resolve(const char* symbol) {
  return reinterpret_cast<Fn>(GetDriverEntryPoint(symbol));
}

}  // namespace

// Expands to a whole function body. The static is initialised once per wrapper, which C++11 makes
// thread-safe, and a null pointer returns CUDA_ERROR_NOT_INITIALIZED instead of calling through.
#define MERVO_DRIVER_CALL(symbol, type, ...)                     \
  static const auto fn = Resolve<type>(symbol);                  \
  return fn ? fn(__VA_ARGS__) : CUDA_ERROR_NOT_INITIALIZED

CUresult DrvCtxGetCurrent(CUcontext* ctx) { MERVO_DRIVER_CALL("cuCtxGetCurrent", CUresult (*)(CUcontext*), ctx); }
CUresult DrvCtxSetCurrent(CUcontext ctx) { MERVO_DRIVER_CALL("cuCtxSetCurrent", CUresult (*)(CUcontext), ctx); }
CUresult DrvCtxPushCurrent(CUcontext ctx) { MERVO_DRIVER_CALL("cuCtxPushCurrent", CUresult (*)(CUcontext), ctx); }
CUresult DrvCtxPopCurrent(CUcontext* ctx) { MERVO_DRIVER_CALL("cuCtxPopCurrent", CUresult (*)(CUcontext*), ctx); }
CUresult DrvCtxGetDevice(CUdevice* device) {
  MERVO_DRIVER_CALL("cuCtxGetDevice", CUresult (*)(CUdevice*), device);
}
CUresult DrvCtxSynchronize() {
  static const auto fn = Resolve<CUresult (*)()>("cuCtxSynchronize");
  return fn ? fn() : CUDA_ERROR_NOT_INITIALIZED;
}
CUresult DrvStreamIsCapturing(CUstream stream, CUstreamCaptureStatus* status) {
  MERVO_DRIVER_CALL("cuStreamIsCapturing", CUresult (*)(CUstream, CUstreamCaptureStatus*), stream, status);
}
CUresult DrvDeviceGet(CUdevice* device, int ordinal) {
  MERVO_DRIVER_CALL("cuDeviceGet", CUresult (*)(CUdevice*, int), device, ordinal);
}
CUresult DrvDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device) {
  MERVO_DRIVER_CALL("cuDevicePrimaryCtxRetain", CUresult (*)(CUcontext*, CUdevice), ctx, device);
}
CUresult DrvDevicePrimaryCtxRelease(CUdevice device) {
  MERVO_DRIVER_CALL("cuDevicePrimaryCtxRelease", CUresult (*)(CUdevice), device);
}
CUresult DrvDevicePrimaryCtxGetState(CUdevice device, unsigned int* flags, int* active) {
  MERVO_DRIVER_CALL("cuDevicePrimaryCtxGetState", CUresult (*)(CUdevice, unsigned int*, int*), device, flags, active);
}

#undef MERVO_DRIVER_CALL

}  // namespace mervo::nvidia
