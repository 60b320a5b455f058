// The driver API, as a program linked with -lcuda uses it: the primary
// context, device and page-locked memory, copies and sets, streams and events,
// a module loaded from a cubin file (by name and from memory) and launches of
// its kernels and of a kernel of the program found through the runtime.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <cuda.h>
#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void negate(int* data) { data[blockIdx.x * blockDim.x + threadIdx.x] *= -1; }

constexpr int kCount = 1024;
constexpr size_t kBytes = kCount * sizeof(int);

bool ReadFile(const char* path, std::vector<char>* out) {
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return false;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return !out->empty();
}

}  // namespace

extern "C" int workload_run(void) {
  const char* cubinPath = std::getenv("WORKLOAD_CUBIN");
  std::vector<char> image;
  WL_CHECK(1, ReadFile(cubinPath, &image));

  WL_CHECK(2, cuInit(0) == CUDA_SUCCESS);
  int version = 0, count = 0;
  WL_CHECK(3, cuDriverGetVersion(&version) == CUDA_SUCCESS && version >= 13000);
  WL_CHECK(4, cuDeviceGetCount(&count) == CUDA_SUCCESS && count == 1);
  CUdevice dev = -1;
  WL_CHECK(5, cuDeviceGet(&dev, 0) == CUDA_SUCCESS && dev == 0);
  char name[128] = {};
  int sms = 0;
  size_t total = 0;
  WL_CHECK(6, cuDeviceGetName(name, sizeof name, dev) == CUDA_SUCCESS && name[0] != 0);
  WL_CHECK(7, cuDeviceGetAttribute(&sms, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, dev) == CUDA_SUCCESS && sms > 0);
  WL_CHECK(8, cuDeviceTotalMem(&total, dev) == CUDA_SUCCESS && total > 0);
  CUcontext ctx = nullptr, current = nullptr;
  WL_CHECK(9, cuDevicePrimaryCtxRetain(&ctx, dev) == CUDA_SUCCESS && ctx);
  WL_CHECK(10, cuCtxPushCurrent(ctx) == CUDA_SUCCESS);
  WL_CHECK(11, cuCtxGetCurrent(&current) == CUDA_SUCCESS && current == ctx);

  // A function asked for by name, as libraries that dlopen the driver do.
  void* fn = nullptr;
  CUdriverProcAddressQueryResult found = CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND;
  WL_CHECK(12, cuGetProcAddress("cuMemsetD32", &fn, CUDA_VERSION, CU_GET_PROC_ADDRESS_DEFAULT, &found) ==
                   CUDA_SUCCESS && found == CU_GET_PROC_ADDRESS_SUCCESS && fn);
  auto memsetD32 = reinterpret_cast<CUresult (*)(CUdeviceptr, unsigned, size_t)>(fn);

  CUdeviceptr a = 0, b = 0;
  int* host = nullptr;
  WL_CHECK(13, cuMemAlloc(&a, kBytes) == CUDA_SUCCESS && a % 256 == 0);
  WL_CHECK(14, cuMemAlloc(&b, kBytes) == CUDA_SUCCESS);
  WL_CHECK(15, cuMemAllocHost(reinterpret_cast<void**>(&host), kBytes) == CUDA_SUCCESS);
  for (int i = 0; i < kCount; ++i) host[i] = i;
  WL_CHECK(16, cuMemcpyHtoD(a, host, kBytes) == CUDA_SUCCESS);
  WL_CHECK(17, memsetD32(b, 3, kCount) == CUDA_SUCCESS);
  WL_CHECK(18, cuMemsetD8(b, 0, kBytes / 2) == CUDA_SUCCESS);

  CUmodule byName = nullptr, fromMemory = nullptr;
  WL_CHECK(19, cuModuleLoad(&byName, cubinPath) == CUDA_SUCCESS);
  WL_CHECK(20, cuModuleLoadData(&fromMemory, image.data()) == CUDA_SUCCESS);
  CUfunction addOne = nullptr, twice = nullptr, neg = nullptr;
  WL_CHECK(21, cuModuleGetFunction(&addOne, byName, "add_one") == CUDA_SUCCESS);
  WL_CHECK(22, cuModuleGetFunction(&twice, fromMemory, "twice") == CUDA_SUCCESS);
  WL_CHECK(23, cudaGetFuncBySymbol(reinterpret_cast<cudaFunction_t*>(&neg), reinterpret_cast<const void*>(negate)) ==
                   cudaSuccess && neg);

  CUstream s = nullptr;
  CUevent start = nullptr, stop = nullptr;
  WL_CHECK(24, cuStreamCreate(&s, CU_STREAM_NON_BLOCKING) == CUDA_SUCCESS);
  WL_CHECK(25, cuEventCreate(&start, CU_EVENT_DEFAULT) == CUDA_SUCCESS);
  WL_CHECK(26, cuEventCreate(&stop, CU_EVENT_DEFAULT) == CUDA_SUCCESS);
  WL_CHECK(27, cuEventRecord(start, s) == CUDA_SUCCESS);
  void* argsA[] = {&a};
  WL_CHECK(28, cuLaunchKernel(addOne, kCount / 128, 1, 1, 128, 1, 1, 0, s, argsA, nullptr) == CUDA_SUCCESS);
  WL_CHECK(29, cuLaunchKernel(twice, kCount / 256, 1, 1, 256, 1, 1, 0, s, argsA, nullptr) == CUDA_SUCCESS);
  CUlaunchConfig cfg{};
  cfg.gridDimX = kCount / 64;
  cfg.gridDimY = cfg.gridDimZ = 1;
  cfg.blockDimX = 64;
  cfg.blockDimY = cfg.blockDimZ = 1;
  cfg.hStream = s;
  WL_CHECK(30, cuLaunchKernelEx(&cfg, neg, argsA, nullptr) == CUDA_SUCCESS);
  WL_CHECK(31, cuMemcpyDtoDAsync(b, a, kBytes, s) == CUDA_SUCCESS);
  WL_CHECK(32, cuMemsetD32Async(a, 0, kCount, s) == CUDA_SUCCESS);
  WL_CHECK(33, cuEventRecord(stop, s) == CUDA_SUCCESS);
  WL_CHECK(34, cuStreamWaitEvent(nullptr, stop, 0) == CUDA_SUCCESS);
  WL_CHECK(35, cuMemcpyDtoHAsync(host, b, kBytes, s) == CUDA_SUCCESS);
  // Stream-ordered memory from the device's default pool and from one of the program's own.
  CUmemoryPool pool = nullptr, own = nullptr;
  WL_CHECK(53, cuDeviceGetDefaultMemPool(&pool, dev) == CUDA_SUCCESS && pool);
  CUmemPoolProps props{};
  props.allocType = CU_MEM_ALLOCATION_TYPE_PINNED;
  props.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  props.location.id = dev;
  WL_CHECK(54, cuMemPoolCreate(&own, &props) == CUDA_SUCCESS);
  CUdeviceptr scratch = 0, mine = 0;
  WL_CHECK(55, cuMemAllocAsync(&scratch, 3 * kBytes, s) == CUDA_SUCCESS);
  WL_CHECK(56, cuMemAllocFromPoolAsync(&mine, kBytes, own, s) == CUDA_SUCCESS);
  WL_CHECK(57, cuMemcpyDtoDAsync(scratch, mine, kBytes, s) == CUDA_SUCCESS);
  cuuint64_t used = 0;
  WL_CHECK(58, cuMemPoolGetAttribute(own, CU_MEMPOOL_ATTR_USED_MEM_CURRENT, &used) == CUDA_SUCCESS && used == kBytes);
  WL_CHECK(59, cuMemFreeAsync(scratch, s) == CUDA_SUCCESS && cuMemFreeAsync(mine, s) == CUDA_SUCCESS);
  WL_CHECK(60, cuMemPoolTrimTo(own, 0) == CUDA_SUCCESS && cuMemPoolDestroy(own) == CUDA_SUCCESS);
  WL_CHECK(61, cuMemPoolDestroy(pool) == CUDA_ERROR_INVALID_VALUE);
  WL_CHECK(36, cuStreamSynchronize(s) == CUDA_SUCCESS);
  WL_CHECK(37, cuEventSynchronize(stop) == CUDA_SUCCESS);
  float ms = -1;
  WL_CHECK(38, cuEventElapsedTime(&ms, start, stop) == CUDA_SUCCESS && ms > 0);
  WL_CHECK(39, cuMemcpy(a, b, kBytes) == CUDA_SUCCESS);
  WL_CHECK(40, cuMemcpyDtoH(host, a, kBytes) == CUDA_SUCCESS);
  WL_CHECK(41, cuStreamQuery(s) == CUDA_SUCCESS);
  WL_CHECK(42, cuCtxSynchronize() == CUDA_SUCCESS);

  // What a missing context or handle gives.
  CUcontext popped = nullptr;
  WL_CHECK(43, cuCtxPopCurrent(&popped) == CUDA_SUCCESS && popped == ctx);
  CUdeviceptr none = 0;
  WL_CHECK(44, cuMemAlloc(&none, 16) == CUDA_ERROR_INVALID_CONTEXT);
  WL_CHECK(45, cuCtxSetCurrent(ctx) == CUDA_SUCCESS);
  CUmodule bad = nullptr;
  WL_CHECK(46, cuModuleLoadData(&bad, "not a module, far too short to be one........................") ==
                   CUDA_ERROR_INVALID_IMAGE);

  // A context of the program's own: its work, streams and synchronisations are its.
  CUcontext ownCtx = nullptr;
  WL_CHECK(62, cuCtxCreate(&ownCtx, nullptr, 0, dev) == CUDA_SUCCESS && ownCtx && ownCtx != ctx);
  WL_CHECK(63, cuCtxGetCurrent(&current) == CUDA_SUCCESS && current == ownCtx);
  CUmodule inOwn = nullptr;
  CUfunction addOneOwn = nullptr;
  CUstream os = nullptr;
  CUdeviceptr c = 0;
  WL_CHECK(64, cuModuleLoadData(&inOwn, image.data()) == CUDA_SUCCESS &&
                   cuModuleGetFunction(&addOneOwn, inOwn, "add_one") == CUDA_SUCCESS);
  WL_CHECK(65, cuStreamCreate(&os, CU_STREAM_DEFAULT) == CUDA_SUCCESS && cuMemAlloc(&c, kBytes) == CUDA_SUCCESS);
  void* argsC[] = {&c};
  WL_CHECK(66, cuMemsetD32Async(c, 1, kCount, os) == CUDA_SUCCESS);
  WL_CHECK(67, cuLaunchKernel(addOneOwn, kCount / 128, 1, 1, 128, 1, 1, 0, os, argsC, nullptr) == CUDA_SUCCESS);
  WL_CHECK(68, cuLaunchKernel(addOneOwn, kCount / 128, 1, 1, 128, 1, 1, 0, nullptr, argsC, nullptr) == CUDA_SUCCESS);
  WL_CHECK(69, cuStreamSynchronize(os) == CUDA_SUCCESS && cuCtxSynchronize() == CUDA_SUCCESS);
  WL_CHECK(70, cuMemFree(c) == CUDA_SUCCESS && cuStreamDestroy(os) == CUDA_SUCCESS);
  WL_CHECK(71, cuModuleUnload(inOwn) == CUDA_SUCCESS);
  WL_CHECK(72, cuCtxDestroy(ownCtx) == CUDA_SUCCESS);
  WL_CHECK(73, cuCtxGetCurrent(&current) == CUDA_SUCCESS && current == ctx);  // back to the one below it
  WL_CHECK(74, cuCtxDestroy(ownCtx) == CUDA_ERROR_INVALID_CONTEXT && cuCtxDestroy(ctx) == CUDA_ERROR_INVALID_CONTEXT);

  WL_CHECK(47, cuEventDestroy(start) == CUDA_SUCCESS && cuEventDestroy(stop) == CUDA_SUCCESS);
  WL_CHECK(48, cuStreamDestroy(s) == CUDA_SUCCESS);
  WL_CHECK(49, cuModuleUnload(byName) == CUDA_SUCCESS && cuModuleUnload(fromMemory) == CUDA_SUCCESS);
  WL_CHECK(50, cuMemFree(a) == CUDA_SUCCESS && cuMemFree(b) == CUDA_SUCCESS);
  WL_CHECK(51, cuMemFreeHost(host) == CUDA_SUCCESS);
  WL_CHECK(52, cuDevicePrimaryCtxRelease(dev) == CUDA_SUCCESS);
  return 0;
}
