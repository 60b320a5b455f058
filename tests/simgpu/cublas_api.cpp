// Stand-in libcublas.so.13: handles (stream, workspace, math and pointer
// modes) and the GEMMs PyTorch calls (single, strided-batched, the Ex forms),
// checked as the header documents them and run as launches of the library's
// own module through the simulated driver. Every other export answers
// CUBLAS_STATUS_NOT_SUPPORTED (the generated stubs), logged as unimplemented.
#include <cublas_api.h>
#include <cuda.h>

#include <new>

#include "core.h"
#include "library_module.h"

using simgpu::Call;

// The object behind every cublasHandle_t. cublasCreate_v2 records the current driver context in
// ctx, and the Set* calls below store the other fields. RunGemm reads stream, to pick where
// kernels are launched, and pointerMode, to decide where the scalars are read from.
struct cublasContext {
  CUcontext ctx = nullptr;
  cudaStream_t stream = nullptr;
  void* workspace = nullptr;
  size_t workspaceSize = 0;
  cublasMath_t math = CUBLAS_DEFAULT_MATH;
  cublasPointerMode_t pointerMode = CUBLAS_POINTER_MODE_HOST;
  cublasAtomicsMode_t atomics = CUBLAS_ATOMICS_NOT_ALLOWED;
};

namespace {

// Packs the header's version as major*10000 + minor*100 + patch, so minor and patch each take two
// decimal digits.
constexpr int kVersion = CUBLAS_VER_MAJOR * 10000 + CUBLAS_VER_MINOR * 100 + CUBLAS_VER_PATCH;

// CUBLAS_OP_C is accepted, but RunGemm treats any op other than CUBLAS_OP_N as a transpose when it
// picks a kernel.
bool ValidOp(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

// The kernels by element type (s, d, h, bf) and by op(A), op(B) (nn, tn, nt, tt).
const char* const kGemmKernels[4][4] = {
    {"simblas_gemm_s_nn", "simblas_gemm_s_tn", "simblas_gemm_s_nt", "simblas_gemm_s_tt"},
    {"simblas_gemm_d_nn", "simblas_gemm_d_tn", "simblas_gemm_d_nt", "simblas_gemm_d_tt"},
    {"simblas_gemm_h_nn", "simblas_gemm_h_tn", "simblas_gemm_h_nt", "simblas_gemm_h_tt"},
    {"simblas_gemm_bf_nn", "simblas_gemm_bf_tn", "simblas_gemm_bf_nt", "simblas_gemm_bf_tt"},
};
// The first four values index the first dimension of kGemmKernels in this order. kNone has no row,
// so RunGemm must return before it launches with kNone.
enum Element { kF32, kF64, kF16, kBF16, kNone };

// The element the kernels use for A, B and C of one type, with the compute
// types the header allows with it; kNone for a combination it does not list.
Element ElementOf(cudaDataType a, cudaDataType b, cudaDataType c, cublasComputeType_t compute) {
  // A, B and C must share one type, so a mix such as 16F inputs with a 32F output gives kNone.
  if (a != b || a != c) return kNone;
  // Any of the 32-bit compute variants counts here, whatever its fast or pedantic suffix.
  const bool f32 = compute == CUBLAS_COMPUTE_32F || compute == CUBLAS_COMPUTE_32F_PEDANTIC ||
                   compute == CUBLAS_COMPUTE_32F_FAST_TF32 || compute == CUBLAS_COMPUTE_32F_FAST_16F ||
                   compute == CUBLAS_COMPUTE_32F_FAST_16BF;
  // CUDA_R_16F with CUBLAS_COMPUTE_32F gives kF16, but CUDA_R_16BF with CUBLAS_COMPUTE_16F gives
  // kNone, because bf16 is only listed with 32-bit compute.
  switch (a) {
    case CUDA_R_32F: return f32 ? kF32 : kNone;
    case CUDA_R_64F: return compute == CUBLAS_COMPUTE_64F || compute == CUBLAS_COMPUTE_64F_PEDANTIC ? kF64 : kNone;
    case CUDA_R_16F:
      // Half precision is the only element that also takes a 16-bit compute type.
      return f32 || compute == CUBLAS_COMPUTE_16F || compute == CUBLAS_COMPUTE_16F_PEDANTIC ? kF16 : kNone;
    case CUDA_R_16BF: return f32 ? kBF16 : kNone;
    default: return kNone;
  }
}

// One call's arguments, widened to long long so the int entry points and the strided-batched ones
// share RunGemm. The single GEMMs pass strides of 0 and a batch of 1.
struct Gemm {
  cublasOperation_t ta, tb;
  long long m, n, k, lda, ldb, ldc, sa, sb, sc, batch;
  const void *alpha, *a, *b, *beta;
  void* c;
  Element element;
};

// The checks run in a fixed order: handle, ops, signs, leading dimensions, element type, empty
// problem, then scalars. A bad shape therefore reports INVALID_VALUE even when the type
// combination is unsupported.
cublasStatus_t RunGemm(cublasHandle_t h, const Gemm& g) {
  if (!h) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!ValidOp(g.ta) || !ValidOp(g.tb)) return CUBLAS_STATUS_INVALID_VALUE;
  // These are the rows of A and B as stored in memory, column-major. For example, ta=T with m=8
  // and k=32 stores A as 32x8, so lda must be at least 32.
  const long long rowsA = g.ta == CUBLAS_OP_N ? g.m : g.k;
  const long long rowsB = g.tb == CUBLAS_OP_N ? g.k : g.n;
  if (g.m < 0 || g.n < 0 || g.k < 0 || g.batch < 0) return CUBLAS_STATUS_INVALID_VALUE;
  // The max with 1 means even a matrix with zero rows needs a leading dimension of at least 1.
  if (g.lda < std::max(1LL, rowsA) || g.ldb < std::max(1LL, rowsB) || g.ldc < std::max(1LL, g.m))
    return CUBLAS_STATUS_INVALID_VALUE;
  if (g.element == kNone) return CUBLAS_STATUS_NOT_SUPPORTED;
  // k == 0 is not caught here, so a problem with m, n and batch all nonzero but k == 0 still goes
  // on to launch.
  if (g.m == 0 || g.n == 0 || g.batch == 0) return CUBLAS_STATUS_SUCCESS;  // nothing to compute
  // Null scalars are rejected only once there is real work, so an empty problem succeeds with null
  // alpha and beta.
  if (!g.alpha || !g.beta) return CUBLAS_STATUS_INVALID_VALUE;
  // The scalars live in host or device memory as the pointer mode says; the
  // kernels take them by value, read here only from the host.
  double alpha = 1.0, beta = 0.0;
  // In host pointer mode, F64 reads the scalars as doubles, while the float-typed elements below
  // read them as floats. Both are then held in doubles.
  if (h->pointerMode == CUBLAS_POINTER_MODE_HOST && g.element == kF64) {
    alpha = *static_cast<const double*>(g.alpha);
    beta = *static_cast<const double*>(g.beta);
  } else if (h->pointerMode == CUBLAS_POINTER_MODE_HOST && g.element != kF16) {
    alpha = *static_cast<const float*>(g.alpha);
    beta = *static_cast<const float*>(g.beta);
  }
  // The narrowed copies are the ones passed to every kernel except the F64 ones.
  float alpha32 = static_cast<float>(alpha), beta32 = static_cast<float>(beta);
  // This narrowing to the kernels' int parameters is exact for the entry points above, because all
  // of them take int sizes.
  int m = static_cast<int>(g.m), n = static_cast<int>(g.n), k = static_cast<int>(g.k);
  int lda = static_cast<int>(g.lda), ldb = static_cast<int>(g.ldb), ldc = static_cast<int>(g.ldc);
  long long sa = g.sa, sb = g.sb, sc = g.sc;
  const void *a = g.a, *b = g.b;
  void* c = g.c;
  const bool f64 = g.element == kF64;
  // Each entry is the address of a local holding one kernel argument, in the kernel's parameter
  // order. Only the two scalar slots change with the element, taking doubles for F64 and floats
  // otherwise.
  void* args[] = {&m, &n, &k, f64 ? static_cast<void*>(&alpha) : &alpha32, &a, &lda, &sa, &b, &ldb, &sb,
                  f64 ? static_cast<void*>(&beta) : &beta32, &c, &ldc, &sc};
  // Bit 0 is set when A is transposed and bit 1 when B is, to match the table's nn, tn, nt, tt
  // order. For example, ta=T with tb=N gives 1, the "_tn" kernel, and ta=N with tb=T gives 2, the
  // "_nt" kernel.
  const int op = (g.ta != CUBLAS_OP_N ? 1 : 0) + (g.tb != CUBLAS_OP_N ? 2 : 0);
  // The grid has x as BlocksFor(m, 64) and y as BlocksFor(n, 4), with y and the batch in z each
  // capped at 65535, and 256 threads per block.
  const unsigned gy = std::min(simgpu::BlocksFor(g.n, 4), 65535u);
  const unsigned gz = static_cast<unsigned>(std::min(g.batch, 65535LL));
  const CUresult r = simgpu::LibraryModule::Launch(kGemmKernels[g.element][op], simgpu::BlocksFor(g.m, 64), gy, gz,
                                                   256, reinterpret_cast<CUstream>(h->stream), args);
  // Every driver error, whatever its code, becomes CUBLAS_STATUS_EXECUTION_FAILED.
  return r == CUDA_SUCCESS ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
}

// Wraps each entry point's work. When c.failed() is true the body never runs, and the caller gets
// c.injected() cast to a cublas status. Both paths report their result through c.done.
template <class F>
cublasStatus_t Logged(Call& c, F&& body) {
  if (c.failed()) return c.done(static_cast<cublasStatus_t>(c.injected()));
  return c.done(body());
}

}  // namespace

extern "C" {

// A handle can only be made while a driver context is current, and the handle remembers that
// context.
cublasStatus_t CUBLASWINAPI cublasCreate_v2(cublasHandle_t* handle) {
  Call c("cublasCreate_v2");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
    CUcontext ctx = nullptr;
    // With no current context, *handle is left untouched and the call reports NOT_INITIALIZED.
    if (cuCtxGetCurrent(&ctx) != CUDA_SUCCESS || !ctx) return CUBLAS_STATUS_NOT_INITIALIZED;
    // The nothrow form turns an allocation failure into CUBLAS_STATUS_ALLOC_FAILED rather than an
    // exception crossing the C boundary.
    auto* h = new (std::nothrow) cublasContext();
    if (!h) return CUBLAS_STATUS_ALLOC_FAILED;
    h->ctx = ctx;
    *handle = h;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasDestroy_v2(cublasHandle_t handle) {
  Call c("cublasDestroy_v2");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    delete handle;
    return CUBLAS_STATUS_SUCCESS;
  });
}

// A handle is required even though the version reported does not depend on it.
cublasStatus_t CUBLASWINAPI cublasGetVersion_v2(cublasHandle_t handle, int* version) {
  Call c("cublasGetVersion_v2");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!version) return CUBLAS_STATUS_INVALID_VALUE;
    *version = kVersion;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasGetProperty(libraryPropertyType type, int* value) {
  Call c("cublasGetProperty", "%d", static_cast<int>(type));
  return Logged(c, [&] {
    if (!value) return CUBLAS_STATUS_INVALID_VALUE;
    // Only the three version parts are answered; any other property type is INVALID_VALUE.
    switch (type) {
      case MAJOR_VERSION: *value = CUBLAS_VER_MAJOR; return CUBLAS_STATUS_SUCCESS;
      case MINOR_VERSION: *value = CUBLAS_VER_MINOR; return CUBLAS_STATUS_SUCCESS;
      case PATCH_LEVEL: *value = CUBLAS_VER_PATCH; return CUBLAS_STATUS_SUCCESS;
      default: return CUBLAS_STATUS_INVALID_VALUE;
    }
  });
}

// Returns the runtime version this library was built against. This call has no status, so it goes
// straight to c.done without the Logged injection check.
size_t CUBLASWINAPI cublasGetCudartVersion(void) {
  Call c("cublasGetCudartVersion");
  return c.done(static_cast<size_t>(CUDART_VERSION));
}

// A null workspace with size 0 passes, because null % 256 is 0, and it clears any earlier
// workspace. A 4096-byte buffer whose address ends in 0x80 is rejected.
cublasStatus_t CUBLASWINAPI cublasSetWorkspace_v2(cublasHandle_t handle, void* workspace, size_t size) {
  Call c("cublasSetWorkspace_v2", "%zu", size);
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    // The workspace must be aligned to 256 bytes, and present when it has a size.
    if ((size && !workspace) || reinterpret_cast<uintptr_t>(workspace) % 256 != 0) return CUBLAS_STATUS_INVALID_VALUE;
    handle->workspace = workspace;
    handle->workspaceSize = size;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream) {
  Call c("cublasSetStream_v2");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    // A new stream drops a workspace the user set: the default one is used again.
    if (stream != handle->stream) {
      handle->workspace = nullptr;
      handle->workspaceSize = 0;
    }
    handle->stream = stream;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* stream) {
  Call c("cublasGetStream_v2");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!stream) return CUBLAS_STATUS_INVALID_VALUE;
    *stream = handle->stream;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode) {
  Call c("cublasGetPointerMode_v2");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!mode) return CUBLAS_STATUS_INVALID_VALUE;
    *mode = handle->pointerMode;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
  Call c("cublasSetPointerMode_v2", "%d", static_cast<int>(mode));
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    // Any value other than host or device leaves the mode unchanged and returns INVALID_VALUE.
    if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE) return CUBLAS_STATUS_INVALID_VALUE;
    handle->pointerMode = mode;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasGetAtomicsMode(cublasHandle_t handle, cublasAtomicsMode_t* mode) {
  Call c("cublasGetAtomicsMode");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!mode) return CUBLAS_STATUS_INVALID_VALUE;
    *mode = handle->atomics;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasSetAtomicsMode(cublasHandle_t handle, cublasAtomicsMode_t mode) {
  Call c("cublasSetAtomicsMode", "%d", static_cast<int>(mode));
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    // Only the two defined atomics modes are stored.
    if (mode != CUBLAS_ATOMICS_NOT_ALLOWED && mode != CUBLAS_ATOMICS_ALLOWED) return CUBLAS_STATUS_INVALID_VALUE;
    handle->atomics = mode;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
  Call c("cublasGetMathMode");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!mode) return CUBLAS_STATUS_INVALID_VALUE;
    *mode = handle->math;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  Call c("cublasSetMathMode", "%d", static_cast<int>(mode));
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    // One base mode, with the flag that forbids reduced-precision reductions.
    const unsigned base = static_cast<unsigned>(mode) & ~unsigned(CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION);
    if (base != CUBLAS_DEFAULT_MATH && base != CUBLAS_TENSOR_OP_MATH && base != CUBLAS_PEDANTIC_MATH &&
        base != CUBLAS_TF32_TENSOR_OP_MATH)
      return CUBLAS_STATUS_INVALID_VALUE;
    handle->math = mode;
    return CUBLAS_STATUS_SUCCESS;
  });
}

// The two status-text calls log through c.finish(0) and never consult the Call's failure state;
// they always return a static string.
const char* CUBLASWINAPI cublasGetStatusName(cublasStatus_t status) {
  Call c("cublasGetStatusName", "%d", static_cast<int>(status));
  c.finish(0);
  switch (status) {
#define SIMBLAS_NAME(s) \
  case s: return #s;
    SIMBLAS_NAME(CUBLAS_STATUS_SUCCESS)
    SIMBLAS_NAME(CUBLAS_STATUS_NOT_INITIALIZED)
    SIMBLAS_NAME(CUBLAS_STATUS_ALLOC_FAILED)
    SIMBLAS_NAME(CUBLAS_STATUS_INVALID_VALUE)
    SIMBLAS_NAME(CUBLAS_STATUS_ARCH_MISMATCH)
    SIMBLAS_NAME(CUBLAS_STATUS_MAPPING_ERROR)
    SIMBLAS_NAME(CUBLAS_STATUS_EXECUTION_FAILED)
    SIMBLAS_NAME(CUBLAS_STATUS_INTERNAL_ERROR)
    SIMBLAS_NAME(CUBLAS_STATUS_NOT_SUPPORTED)
    SIMBLAS_NAME(CUBLAS_STATUS_LICENSE_ERROR)
#undef SIMBLAS_NAME
  }
  // Reached for any value outside the named statuses, since the switch has no default.
  return "CUBLAS_STATUS_UNKNOWN";
}

const char* CUBLASWINAPI cublasGetStatusString(cublasStatus_t status) {
  Call c("cublasGetStatusString", "%d", static_cast<int>(status));
  c.finish(0);
  switch (status) {
    case CUBLAS_STATUS_SUCCESS: return "success";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "the library was not initialized";
    case CUBLAS_STATUS_ALLOC_FAILED: return "the resource allocation failed";
    case CUBLAS_STATUS_INVALID_VALUE: return "an invalid value was used as an argument";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "the functionality requested is not supported";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "the GPU program failed to execute";
    // Named statuses without their own text, such as CUBLAS_STATUS_ARCH_MISMATCH, also land here.
    default: return "an error occurred";
  }
}

// Single GEMMs pass strides of 0 and a batch of 1, so the kernel grid has one z block. The element
// is fixed by the entry point rather than derived from a type argument.
cublasStatus_t CUBLASWINAPI cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                           int m, int n, int k, const float* alpha, const float* A, int lda,
                                           const float* B, int ldb, const float* beta, float* C, int ldc) {
  Call c("cublasSgemm_v2", "%d,%d,%d", m, n, k);
  return Logged(c, [&] {
    return RunGemm(handle, Gemm{transa, transb, m, n, k, lda, ldb, ldc, 0, 0, 0, 1, alpha, A, B, beta, C, kF32});
  });
}

cublasStatus_t CUBLASWINAPI cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                           int m, int n, int k, const double* alpha, const double* A, int lda,
                                           const double* B, int ldb, const double* beta, double* C, int ldc) {
  Call c("cublasDgemm_v2", "%d,%d,%d", m, n, k);
  return Logged(c, [&] {
    return RunGemm(handle, Gemm{transa, transb, m, n, k, lda, ldb, ldc, 0, 0, 0, 1, alpha, A, B, beta, C, kF64});
  });
}

cublasStatus_t CUBLASWINAPI cublasHgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                        int m, int n, int k, const __half* alpha, const __half* A, int lda,
                                        const __half* B, int ldb, const __half* beta, __half* C, int ldc) {
  Call c("cublasHgemm", "%d,%d,%d", m, n, k);
  return Logged(c, [&] {
    return RunGemm(handle, Gemm{transa, transb, m, n, k, lda, ldb, ldc, 0, 0, 0, 1, alpha, A, B, beta, C, kF16});
  });
}

// Strides and batch are passed through unchanged. A negative batch is refused in RunGemm, and a
// zero batch returns success without a launch.
cublasStatus_t CUBLASWINAPI cublasSgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                                      cublasOperation_t transb, int m, int n, int k,
                                                      const float* alpha, const float* A, int lda, long long sa,
                                                      const float* B, int ldb, long long sb, const float* beta,
                                                      float* C, int ldc, long long sc, int batch) {
  Call c("cublasSgemmStridedBatched", "%d,%d,%d,%d", m, n, k, batch);
  return Logged(c, [&] {
    return RunGemm(handle, Gemm{transa, transb, m, n, k, lda, ldb, ldc, sa, sb, sc, batch, alpha, A, B, beta, C, kF32});
  });
}

cublasStatus_t CUBLASWINAPI cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                                      cublasOperation_t transb, int m, int n, int k,
                                                      const double* alpha, const double* A, int lda, long long sa,
                                                      const double* B, int ldb, long long sb, const double* beta,
                                                      double* C, int ldc, long long sc, int batch) {
  Call c("cublasDgemmStridedBatched", "%d,%d,%d,%d", m, n, k, batch);
  return Logged(c, [&] {
    return RunGemm(handle, Gemm{transa, transb, m, n, k, lda, ldb, ldc, sa, sb, sc, batch, alpha, A, B, beta, C, kF64});
  });
}

cublasStatus_t CUBLASWINAPI cublasHgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                                      cublasOperation_t transb, int m, int n, int k,
                                                      const __half* alpha, const __half* A, int lda, long long sa,
                                                      const __half* B, int ldb, long long sb, const __half* beta,
                                                      __half* C, int ldc, long long sc, int batch) {
  Call c("cublasHgemmStridedBatched", "%d,%d,%d,%d", m, n, k, batch);
  return Logged(c, [&] {
    return RunGemm(handle, Gemm{transa, transb, m, n, k, lda, ldb, ldc, sa, sb, sc, batch, alpha, A, B, beta, C, kF16});
  });
}

// The element comes from ElementOf. A combination it does not list reaches RunGemm as kNone and
// becomes NOT_SUPPORTED, but only after the shape checks pass.
cublasStatus_t CUBLASWINAPI cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                         int m, int n, int k, const void* alpha, const void* A, cudaDataType Atype,
                                         int lda, const void* B, cudaDataType Btype, int ldb, const void* beta,
                                         void* C, cudaDataType Ctype, int ldc, cublasComputeType_t computeType,
                                         cublasGemmAlgo_t algo) {
  Call c("cublasGemmEx", "%d,%d,%d,%d,%d", m, n, k, static_cast<int>(Atype), static_cast<int>(computeType));
  return Logged(c, [&] {
    (void)algo;  // every algorithm runs the same kernels here
    return RunGemm(handle, Gemm{transa, transb, m, n, k, lda, ldb, ldc, 0, 0, 0, 1, alpha, A, B, beta, C,
                                ElementOf(Atype, Btype, Ctype, computeType)});
  });
}

// Same as cublasGemmEx, with strides and a batch count; the log line also records the batch.
cublasStatus_t CUBLASWINAPI cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa,
                                                       cublasOperation_t transb, int m, int n, int k,
                                                       const void* alpha, const void* A, cudaDataType Atype, int lda,
                                                       long long sa, const void* B, cudaDataType Btype, int ldb,
                                                       long long sb, const void* beta, void* C, cudaDataType Ctype,
                                                       int ldc, long long sc, int batch,
                                                       cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
  Call c("cublasGemmStridedBatchedEx", "%d,%d,%d,%d,%d,%d", m, n, k, batch, static_cast<int>(Atype),
         static_cast<int>(computeType));
  return Logged(c, [&] {
    (void)algo;
    return RunGemm(handle, Gemm{transa, transb, m, n, k, lda, ldb, ldc, sa, sb, sc, batch, alpha, A, B, beta, C,
                                ElementOf(Atype, Btype, Ctype, computeType)});
  });
}

}  // extern "C"
