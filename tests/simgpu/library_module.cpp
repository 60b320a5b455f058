// Per-context modules of a simulated math library (see library_module.h).
#include "library_module.h"

#include <cstring>
#include <mutex>
#include <string>

namespace simgpu {
namespace {

// A library meets few contexts; one more than this is refused as the driver
// refuses a module it has no memory for.
constexpr size_t kMaxContexts = 32;
constexpr size_t kMaxKernels = 64;  // kernel handles kept per context

struct Loaded {
  CUcontext ctx = nullptr;
  CUmodule module = nullptr;
  const char* names[kMaxKernels] = {};  // the callers' literal names
  CUfunction functions[kMaxKernels] = {};
};

std::mutex g_mu;
Loaded g_loaded[kMaxContexts];

}  // namespace

CUresult LibraryModule::Function(const char* name, CUfunction* out) {
  CUcontext ctx = nullptr;
  if (CUresult r = cuCtxGetCurrent(&ctx); r != CUDA_SUCCESS) return r;
  if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
  std::lock_guard<std::mutex> lk(g_mu);
  Loaded* slot = nullptr;
  for (Loaded& l : g_loaded) {
    if (l.ctx == ctx || !l.ctx) {
      slot = &l;
      break;
    }
  }
  if (!slot) return CUDA_ERROR_OUT_OF_MEMORY;
  if (!slot->ctx) {
    if (CUresult r = cuModuleLoadData(&slot->module, simgpu_library_image); r != CUDA_SUCCESS) return r;
    slot->ctx = ctx;
  }
  size_t i = 0;
  for (; i < kMaxKernels && slot->names[i]; ++i) {
    if (std::strcmp(slot->names[i], name) == 0) {
      *out = slot->functions[i];
      return CUDA_SUCCESS;
    }
  }
  CUfunction f = nullptr;
  if (CUresult r = cuModuleGetFunction(&f, slot->module, name); r != CUDA_SUCCESS) return r;
  if (i < kMaxKernels) {
    slot->names[i] = name;
    slot->functions[i] = f;
  }
  *out = f;
  return CUDA_SUCCESS;
}

CUresult LibraryModule::Launch(const char* name, unsigned gx, unsigned gy, unsigned gz, unsigned block,
                               CUstream stream, void** args) {
  CUfunction f = nullptr;
  if (CUresult r = Function(name, &f); r != CUDA_SUCCESS) return r;
  return cuLaunchKernel(f, gx, gy, gz, block, 1, 1, 0, stream, args, nullptr);
}

unsigned BlocksFor(long long count, unsigned per) {
  if (count <= 0) return 1;
  const long long blocks = (count + per - 1) / per;
  return blocks > 0x7fffffffLL ? 0x7fffffffu : static_cast<unsigned>(blocks);
}

}  // namespace simgpu
