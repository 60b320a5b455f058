// The device code of a simulated math library (cuBLAS, cuBLASLt, cuDNN): the
// library's own module, loaded through the driver into each context where the
// library first needs it, and its kernels launched through the driver, as the
// real libraries do. Each stand-in links its own copy with its own image.
#pragma once

#include <cuda.h>

#include <cstddef>

namespace simgpu {

// The image the stand-in was built with (library_kernels.cu for its library).
extern "C" const char simgpu_library_image[];

class LibraryModule {
 public:
  // The kernel called `name` in the current context, the module loaded there
  // first. CUDA_ERROR_INVALID_CONTEXT without a current context.
  static CUresult Function(const char* name, CUfunction* out);
  // Launches `name` with `args` (the kernel's parameters, in order) on `stream`.
  static CUresult Launch(const char* name, unsigned gx, unsigned gy, unsigned gz, unsigned block, CUstream stream,
                         void** args);
};

// Blocks of `per` covering `count` (at least one, at most the grid's x limit).
unsigned BlocksFor(long long count, unsigned per);

}  // namespace simgpu
