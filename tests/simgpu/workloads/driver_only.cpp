// A program of the driver alone, built by the host compiler and linked with
// -lcuda only (no runtime): it loads its kernels from the files nvcc writes
// with -fatbin and -cubin, launches them, copies the data back and checks it.
// Run as a workload (monitored) and by standalone_main.cpp (unmonitored).
#include <cuda.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "workload.h"

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path ? path : "", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int workload_run(void) {
  const char* fatbinPath = std::getenv("WORKLOAD_FATBIN");
  const char* cubinPath = std::getenv("WORKLOAD_CUBIN");
  WL_CHECK(1, fatbinPath && cubinPath);
  const std::string fatbin = ReadFile(fatbinPath);
  const std::string cubin = ReadFile(cubinPath);
  WL_CHECK(2, !fatbin.empty() && !cubin.empty());

  WL_CHECK(3, cuInit(0) == CUDA_SUCCESS);
  CUdevice dev = -1;
  WL_CHECK(4, cuDeviceGet(&dev, 0) == CUDA_SUCCESS);
  CUcontext ctx = nullptr;
  WL_CHECK(5, cuDevicePrimaryCtxRetain(&ctx, dev) == CUDA_SUCCESS && ctx);
  WL_CHECK(6, cuCtxSetCurrent(ctx) == CUDA_SUCCESS);

  // The fat binary by file and from memory, the cubin from memory.
  CUmodule fromFile = nullptr, fromFatbin = nullptr, fromCubin = nullptr;
  WL_CHECK(7, cuModuleLoad(&fromFile, fatbinPath) == CUDA_SUCCESS);
  WL_CHECK(8, cuModuleLoadData(&fromFatbin, fatbin.data()) == CUDA_SUCCESS);
  WL_CHECK(9, cuModuleLoadData(&fromCubin, cubin.data()) == CUDA_SUCCESS);
  CUfunction addOne = nullptr, twice = nullptr, again = nullptr;
  WL_CHECK(10, cuModuleGetFunction(&addOne, fromFile, "add_one") == CUDA_SUCCESS);
  WL_CHECK(11, cuModuleGetFunction(&twice, fromFatbin, "twice") == CUDA_SUCCESS);
  WL_CHECK(12, cuModuleGetFunction(&again, fromCubin, "add_one") == CUDA_SUCCESS);

  constexpr int kCount = 1024;
  std::vector<int> host(kCount), back(kCount, -1);
  for (int i = 0; i < kCount; ++i) host[i] = i;
  CUdeviceptr d = 0;
  WL_CHECK(13, cuMemAlloc(&d, kCount * sizeof(int)) == CUDA_SUCCESS);
  WL_CHECK(14, cuMemcpyHtoD(d, host.data(), kCount * sizeof(int)) == CUDA_SUCCESS);
  void* args[] = {&d};
  WL_CHECK(15, cuLaunchKernel(addOne, kCount / 128, 1, 1, 128, 1, 1, 0, nullptr, args, nullptr) == CUDA_SUCCESS);
  WL_CHECK(16, cuLaunchKernel(twice, kCount / 256, 1, 1, 256, 1, 1, 0, nullptr, args, nullptr) == CUDA_SUCCESS);
  WL_CHECK(17, cuLaunchKernel(again, kCount / 64, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr) == CUDA_SUCCESS);
  WL_CHECK(18, cuCtxSynchronize() == CUDA_SUCCESS);
  // Kernels do not run on the simulated GPU: the data comes back as it went.
  WL_CHECK(19, cuMemcpyDtoH(back.data(), d, kCount * sizeof(int)) == CUDA_SUCCESS);
  WL_CHECK(20, back == host);

  WL_CHECK(21, cuMemFree(d) == CUDA_SUCCESS);
  WL_CHECK(22, cuModuleUnload(fromCubin) == CUDA_SUCCESS && cuModuleUnload(fromFatbin) == CUDA_SUCCESS &&
                   cuModuleUnload(fromFile) == CUDA_SUCCESS);
  WL_CHECK(23, cuDevicePrimaryCtxRelease(dev) == CUDA_SUCCESS);
  return 0;
}
