// Shared by the stand-in libcudnn.so.9's two files: the handle.
#pragma once

#include <cuda.h>
#include <cudnn_graph.h>

struct cudnnContext {
  CUcontext ctx = nullptr;
  cudaStream_t stream = nullptr;
};

namespace simgpu_cudnn {

inline CUstream StreamOf(cudnnHandle_t h) { return reinterpret_cast<CUstream>(h->stream); }

}  // namespace simgpu_cudnn
