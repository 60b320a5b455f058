// Stand-in libcudnn.so.9: versions, the handle and its stream, error strings;
// the graph API is in cudnn_backend.cpp. As the real library does, the handle's
// creation loads the graph sub-library (libcudnn_graph.so.9, a stand-in with
// only stubs here: the functions live in this library). Every other export
// answers CUDNN_STATUS_NOT_SUPPORTED (the generated stubs), logged as
// unimplemented.
#include <cudnn.h>
#include <cuda.h>
#include <dlfcn.h>

#include <cstring>
#include <new>

#include "cudnn_internal.h"
#include "core.h"

using simgpu::Call;

namespace {

// Runs body only when the Call is not marked failed; otherwise the injected code, cast to a cuDNN
// status, is returned and body never runs. Either result goes out through c.done, so every export
// that uses this reports its status the same way.
template <class F>
cudnnStatus_t Logged(Call& c, F&& body) {
  if (c.failed()) return c.done(static_cast<cudnnStatus_t>(c.injected()));
  return c.done(body());
}

}  // namespace

extern "C" {

// Reports the CUDNN_VERSION of the header this library was built against.
size_t CUDNNWINAPI cudnnGetVersion(void) {
  Call c("cudnnGetVersion");
  return c.done(static_cast<size_t>(CUDNN_VERSION));
}

size_t CUDNNWINAPI cudnnGetMaxDeviceVersion(void) {
  Call c("cudnnGetMaxDeviceVersion");
  return c.done(static_cast<size_t>(1200));  // the newest architecture it has kernels for (sm_120)
}

size_t CUDNNWINAPI cudnnGetCudartVersion(void) {
  Call c("cudnnGetCudartVersion");
  return c.done(static_cast<size_t>(CUDART_VERSION));
}

// The null check comes before the switch, so a null value gives the null-pointer status even for
// an unknown property; any property other than the three version parts is BAD_PARAM.
cudnnStatus_t CUDNNWINAPI cudnnGetProperty(libraryPropertyType type, int* value) {
  Call c("cudnnGetProperty", "%d", static_cast<int>(type));
  return Logged(c, [&] {
    if (!value) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    switch (type) {
      case MAJOR_VERSION: *value = CUDNN_MAJOR; return CUDNN_STATUS_SUCCESS;
      case MINOR_VERSION: *value = CUDNN_MINOR; return CUDNN_STATUS_SUCCESS;
      case PATCH_LEVEL: *value = CUDNN_PATCHLEVEL; return CUDNN_STATUS_SUCCESS;
      default: return CUDNN_STATUS_BAD_PARAM;
    }
  });
}

// Not wrapped in Logged, so no injected failure applies. The name is chosen by the status
// category, so every detailed code maps to its category's name; in category 1000 only
// NOT_INITIALIZED is named exactly and every other code there reads as CUDNN_STATUS_LIBRARY.
const char* CUDNNWINAPI cudnnGetErrorString(cudnnStatus_t status) {
  Call c("cudnnGetErrorString", "%d", static_cast<int>(status));
  c.finish(0);
  switch (CUDNN_STATUS_CATEGORY(status)) {
    case 0: return "CUDNN_STATUS_SUCCESS";
    case 1000: return status == CUDNN_STATUS_NOT_INITIALIZED ? "CUDNN_STATUS_NOT_INITIALIZED" : "CUDNN_STATUS_LIBRARY";
    case 2000: return "CUDNN_STATUS_BAD_PARAM";
    case 3000: return "CUDNN_STATUS_NOT_SUPPORTED";
    case 4000: return "CUDNN_STATUS_INTERNAL_ERROR";
    case 5000: return "CUDNN_STATUS_EXECUTION_FAILED";
    default: return "CUDNN_STATUS_UNKNOWN";
  }
}

// No message is kept, so a usable buffer always receives an empty string; a null buffer or a zero
// size leaves memory untouched.
void CUDNNWINAPI cudnnGetLastErrorString(char* message, size_t maxSize) {
  Call c("cudnnGetLastErrorString");
  c.finish(0);
  if (message && maxSize > 0) message[0] = '\0';
}

// The order is null output, then a current CUDA context (else NOT_INITIALIZED), then the graph
// sub-library, then the allocation; *handle is written only when all succeed. The dlopen handle is
// not kept, and RTLD_NODELETE keeps the sub-library loaded for the life of the process.
cudnnStatus_t CUDNNWINAPI cudnnCreate(cudnnHandle_t* handle) {
  Call c("cudnnCreate");
  return Logged(c, [&] {
    if (!handle) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    CUcontext ctx = nullptr;
    if (cuCtxGetCurrent(&ctx) != CUDA_SUCCESS || !ctx) return CUDNN_STATUS_NOT_INITIALIZED;
    if (!dlopen("libcudnn_graph.so.9", RTLD_NOW | RTLD_NODELETE)) return CUDNN_STATUS_SUBLIBRARY_LOADING_FAILED;
    auto* h = new (std::nothrow) cudnnContext();
    if (!h) return CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED;
    // The context current at creation is bound to the handle.
    h->ctx = ctx;
    *handle = h;
    return CUDNN_STATUS_SUCCESS;
  });
}

cudnnStatus_t CUDNNWINAPI cudnnDestroy(cudnnHandle_t handle) {
  Call c("cudnnDestroy");
  return Logged(c, [&] {
    if (!handle) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    delete handle;
    return CUDNN_STATUS_SUCCESS;
  });
}

// Any stream value is stored as given, including null; cudnnBackendExecute launches on the stream
// it gets from this handle.
cudnnStatus_t CUDNNWINAPI cudnnSetStream(cudnnHandle_t handle, cudaStream_t stream) {
  Call c("cudnnSetStream");
  return Logged(c, [&] {
    if (!handle) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    handle->stream = stream;
    return CUDNN_STATUS_SUCCESS;
  });
}

cudnnStatus_t CUDNNWINAPI cudnnGetStream(cudnnHandle_t handle, cudaStream_t* stream) {
  Call c("cudnnGetStream");
  return Logged(c, [&] {
    if (!handle || !stream) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    *stream = handle->stream;
    return CUDNN_STATUS_SUCCESS;
  });
}

}  // extern "C"
