// Stand-in libcuda.so.1. The driver functions live with the runtime stand-in,
// which shares the allocation, stream and capture state they work on; each
// export here jumps to its counterpart there, so a call takes the same path
// whether the program reached it through this library, cuGetProcAddress or
// cudaGetDriverEntryPoint*.
#include <cuda.h>

#include <dlfcn.h>

// The driver functions the simulator models, by exported name.
#define SIMGPU_DRIVER_EXPORTS(X)                                                                             \
  X(cuInit) X(cuDriverGetVersion) X(cuGetProcAddress_v2) X(cuGetErrorString) X(cuGetErrorName)              \
  X(cuDeviceGetCount) X(cuDeviceGet) X(cuDeviceGetName) X(cuDeviceGetAttribute) X(cuDeviceTotalMem_v2)       \
  X(cuDevicePrimaryCtxRetain) X(cuDevicePrimaryCtxRelease_v2) X(cuDevicePrimaryCtxReset_v2)                  \
  X(cuDevicePrimaryCtxSetFlags_v2) X(cuDevicePrimaryCtxGetState)                                           \
  X(cuMemHostGetDevicePointer_v2) X(cuMemHostRegister_v2) X(cuMemHostUnregister) X(cuMemGetAddressRange_v2)  \
  X(cuPointerGetAttribute)                                                                                 \
  X(cuStreamGetCtx) X(cuGraphCreate) X(cuKernelSetAttribute) X(cuKernelSetCacheConfig) X(cuFuncSetAttribute)  \
  X(cuOccupancyMaxActiveBlocksPerMultiprocessor) X(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags)      \
  X(cuProfilerStart) X(cuProfilerStop) X(cuModuleGetGlobal_v2) X(cuLibraryGetGlobal)                       \
  X(cuStreamGetCaptureInfo_v3) X(cuStreamGetCaptureInfo_v3_ptsz)                                           \
  X(cuMemGetMemPool)                                                                                       \
  X(cuCtxCreate_v4) X(cuCtxDestroy_v2)                                                                     \
  X(cuCtxGetCurrent) X(cuCtxSetCurrent) X(cuCtxPushCurrent_v2) X(cuCtxPopCurrent_v2) X(cuCtxGetDevice)      \
  X(cuCtxSynchronize)                                                                                      \
  X(cuStreamCreate) X(cuStreamDestroy_v2) X(cuStreamSynchronize) X(cuStreamQuery) X(cuStreamWaitEvent)     \
  X(cuStreamIsCapturing) X(cuStreamIsCapturing_ptsz)                                                       \
  X(cuEventCreate) X(cuEventRecord) X(cuEventQuery) X(cuEventSynchronize) X(cuEventElapsedTime_v2)          \
  X(cuEventDestroy_v2)                                                                                     \
  X(cuModuleLoad) X(cuModuleLoadData) X(cuModuleLoadDataEx) X(cuModuleUnload) X(cuModuleGetFunction)       \
  X(cuFuncGetName)                                                                                         \
  X(cuLaunchKernel) X(cuLaunchKernel_ptsz) X(cuLaunchKernelEx) X(cuLaunchKernelEx_ptsz)                    \
  X(cuLaunchCooperativeKernel) X(cuLaunchCooperativeKernel_ptsz)                                           \
  X(cuMemAlloc_v2) X(cuMemFree_v2) X(cuMemAllocHost_v2) X(cuMemFreeHost) X(cuMemGetInfo_v2)                \
  X(cuMemAllocAsync) X(cuMemAllocFromPoolAsync) X(cuMemFreeAsync) X(cuDeviceGetDefaultMemPool)             \
  X(cuDeviceGetMemPool) X(cuDeviceSetMemPool) X(cuMemPoolCreate) X(cuMemPoolDestroy) X(cuMemPoolTrimTo)    \
  X(cuMemPoolSetAttribute) X(cuMemPoolGetAttribute)                                                        \
  X(cuMemcpy) X(cuMemcpyAsync) X(cuMemcpyHtoD_v2) X(cuMemcpyDtoH_v2) X(cuMemcpyDtoD_v2)                    \
  X(cuMemcpyHtoDAsync_v2) X(cuMemcpyDtoHAsync_v2) X(cuMemcpyDtoDAsync_v2)                                  \
  X(cuMemsetD8_v2) X(cuMemsetD16_v2) X(cuMemsetD32_v2) X(cuMemsetD8Async) X(cuMemsetD32Async)               \
  X(cuDeviceGetUuid) X(cuDeviceGetUuid_v2) X(cuCtxGetStreamPriorityRange) X(cuStreamGetId)                 \
  X(cuStreamGetId_ptsz) X(cuMemHostAlloc) X(cuMemAllocManaged) X(cuLibraryLoadData) X(cuLibraryUnload)     \
  X(cuLibraryGetModule) X(cuLibraryGetKernel) X(cuKernelGetFunction) X(cuKernelGetName)                    \
  X(cuStreamBeginCapture_v2) X(cuStreamBeginCapture_v2_ptsz) X(cuStreamEndCapture) X(cuStreamEndCapture_ptsz) \
  X(cuMemcpy2D_v2) X(cuMemcpy2DUnaligned_v2) X(cuMemcpy2DAsync_v2) X(cuMemsetD2D8_v2) X(cuMemsetD2D16_v2)  \
  X(cuMemsetD2D32_v2) X(cuMemsetD2D8Async) X(cuMemsetD2D16Async) X(cuMemsetD2D32Async) X(cuMemsetD16Async) \
  X(cuDeviceComputeCapability) X(cuDeviceCanAccessPeer) X(cuStreamCreateWithPriority)    \
  X(cuThreadExchangeStreamCaptureMode) X(cuFuncGetAttribute) X(cuKernelGetAttribute) X(cuMemPoolSetAccess)     \
  X(cuMemPoolGetAccess) X(cuOccupancyMaxPotentialBlockSize) X(cuOccupancyMaxPotentialBlockSizeWithFlags)    \
  X(cuArrayCreate_v2) X(cuArray3DCreate_v2) X(cuArrayDestroy) X(cuModuleGetLoadingMode)

namespace {

CUresult Unbound() { return CUDA_ERROR_NOT_SUPPORTED; }

}  // namespace

// Where each export jumps; filled in before any code of the program can call.
extern "C" {
#define SIMGPU_SLOT(name) __attribute__((visibility("hidden"))) void* simgpu_slot_##name = reinterpret_cast<void*>(&Unbound);
SIMGPU_DRIVER_EXPORTS(SIMGPU_SLOT)
#undef SIMGPU_SLOT
}

// A jump through the slot keeps every argument register and the stack as the
// caller left them, whatever the function's signature.
#define SIMGPU_TRAMPOLINE(name)                      \
  ".globl " #name "\n"                                \
  ".type " #name ", @function\n"                      \
  ".p2align 4\n" #name ":\n"                          \
  "  endbr64\n"                                       \
  "  jmp *simgpu_slot_" #name "(%rip)\n"              \
  ".size " #name ", .-" #name "\n"
asm(".text\n" SIMGPU_DRIVER_EXPORTS(SIMGPU_TRAMPOLINE));
#undef SIMGPU_TRAMPOLINE

namespace {

// Runs when the library loads, after the runtime stand-in (its dependency,
// loaded with it even when the program itself has no runtime) and before any
// library that needs this one starts. The lookup goes through dlsym so that
// programs link against the toolkit's runtime, which lacks it.
__attribute__((constructor)) void BindDriverFunctions() {
  void* runtime = dlopen("libcudart.so.13", RTLD_NOW | RTLD_NOLOAD);
  if (!runtime) runtime = dlopen("libcudart.so.13", RTLD_NOW);
  auto find = runtime ? reinterpret_cast<void* (*)(const char*)>(dlsym(runtime, "simgpu_DriverFunction")) : nullptr;
  if (!find) return;
#define SIMGPU_BIND(name) \
  if (void* fn = find(#name)) simgpu_slot_##name = fn;
  SIMGPU_DRIVER_EXPORTS(SIMGPU_BIND)
#undef SIMGPU_BIND
}

}  // namespace
