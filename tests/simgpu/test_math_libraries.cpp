// The simulated math libraries (libcublas.so.13, libcublasLt.so.13,
// libcudnn.so.9), reached as a program reaches them: their arguments checked
// as the headers document them, their kernels launched through the driver
// from a module each library loads into the context, and every other export
// answering "not supported" in the call log.
#include <cublasLt.h>
#include <cublas_api.h>
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cudnn.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_fixture.h"

using namespace simtest;

namespace {

template <class F>
F Fn(const char* lib, const char* name) {
  // Opens the library on each call; a missing library or symbol gives nullptr, which each test
  // checks before use.
  void* h = dlopen(lib, RTLD_NOW);
  return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}
// decltype(&name) types the pointer with the header's own prototype, and #name gives dlsym the
// same symbol.
#define BLAS(name) Fn<decltype(&name)>("libcublas.so.13", #name)
#define LT(name) Fn<decltype(&name)>("libcublasLt.so.13", #name)
#define DNN(name) Fn<decltype(&name)>("libcudnn.so.9", #name)

// Counts call-log entries that begin with prefix. A prefix such as "cuLaunchKernel(" counts every
// launch, while a full entry counts one exact call.
size_t Logged(const char* prefix) { return simgpu_call_log_count(prefix); }

class MathLibraries : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);  // the primary context, current
    // One 1 MiB device buffer serves as every matrix, tensor and workspace argument. Its contents
    // are never checked; only statuses and launches are.
    ASSERT_EQ(cudaMalloc(&buf_, 1 << 20), cudaSuccess);
  }
  void TearDown() override {
    cudaFree(buf_);
    SimFixture::TearDown();
  }
  void* buf_ = nullptr;
};

// cublasGemmEx: sizes, leading dimensions and type combinations as the header allows them.
TEST_F(MathLibraries, CublasGemmChecksItsArgumentsAndLaunchesFromItsModule) {
  auto create = BLAS(cublasCreate_v2);
  // The header overloads cublasGemmEx for C++ callers; the library exports the form with a compute type.
  using GemmEx = cublasStatus_t (*)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int, const void*,
                                    const void*, cudaDataType, int, const void*, cudaDataType, int, const void*,
                                    void*, cudaDataType, int, cublasComputeType_t, cublasGemmAlgo_t);
  // Resolved by its exported name with an explicit type, since decltype cannot pick one overload.
  auto gemm = Fn<GemmEx>("libcublas.so.13", "cublasGemmEx");
  auto destroy = BLAS(cublasDestroy_v2);
  ASSERT_TRUE(create && gemm && destroy);
  cublasHandle_t h = nullptr;
  ASSERT_EQ(create(&h), CUBLAS_STATUS_SUCCESS);
  // Scalars are float to match the 32-bit compute types used.
  const float one = 1, zero = 0;
  struct Case {
    const char* what;
    cublasOperation_t ta;
    int m, n, k, lda, ldb, ldc;
    cudaDataType a, c;
    cublasComputeType_t compute;
    cublasStatus_t want;
    // The expected grids fit one block for each 64 rows and 4 columns of C. For 64×32 that is 1×8;
    // for 130×4 it is ceil(130/64) = 3 by 1. The kernel name changes with A's operation (nn or tn)
    // and the element type (s or h).
    const char* kernel;  // the launch it makes, or none
  } cases[] = {
      {"float", CUBLAS_OP_N, 64, 32, 16, 64, 16, 64, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F, CUBLAS_STATUS_SUCCESS,
       "cuLaunchKernel(simblas_gemm_s_nn,1x8x1,256x1x1)=0"},
      {"A transposed", CUBLAS_OP_T, 64, 32, 16, 16, 16, 64, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F_FAST_TF32,
       CUBLAS_STATUS_SUCCESS, "cuLaunchKernel(simblas_gemm_s_tn,1x8x1,256x1x1)=0"},
      {"half", CUBLAS_OP_N, 130, 4, 8, 130, 8, 130, CUDA_R_16F, CUDA_R_16F, CUBLAS_COMPUTE_32F, CUBLAS_STATUS_SUCCESS,
       "cuLaunchKernel(simblas_gemm_h_nn,3x1x1,256x1x1)=0"},
      {"empty", CUBLAS_OP_N, 0, 32, 16, 1, 16, 1, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F, CUBLAS_STATUS_SUCCESS,
       nullptr},
      {"negative size", CUBLAS_OP_N, -1, 32, 16, 64, 16, 64, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
       CUBLAS_STATUS_INVALID_VALUE, nullptr},
      {"lda below m", CUBLAS_OP_N, 64, 32, 16, 63, 16, 64, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
       CUBLAS_STATUS_INVALID_VALUE, nullptr},
      {"lda below k for op(A)=A^T", CUBLAS_OP_T, 64, 32, 16, 15, 16, 64, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
       CUBLAS_STATUS_INVALID_VALUE, nullptr},
      {"mixed types", CUBLAS_OP_N, 64, 32, 16, 64, 16, 64, CUDA_R_16F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
       CUBLAS_STATUS_NOT_SUPPORTED, nullptr},
      {"double with a float compute type", CUBLAS_OP_N, 64, 32, 16, 64, 16, 64, CUDA_R_64F, CUDA_R_64F,
       CUBLAS_COMPUTE_32F, CUBLAS_STATUS_NOT_SUPPORTED, nullptr},
  };
  // Each case clears the log, so its launch count is its own.
  for (const Case& t : cases) {
    simgpu_call_log_clear();
    EXPECT_EQ(gemm(h, t.ta, CUBLAS_OP_N, t.m, t.n, t.k, &one, buf_, t.a, t.lda, buf_, t.a, t.ldb, &zero, buf_, t.c,
                   t.ldc, t.compute, CUBLAS_GEMM_DEFAULT),
              t.want)
        << t.what;
    // Rejected calls and the empty m = 0 case must launch nothing.
    EXPECT_EQ(Logged("cuLaunchKernel("), t.kernel ? 1u : 0u) << t.what;
    if (t.kernel) {
      EXPECT_EQ(Logged(t.kernel), 1u) << t.what;
    }
  }
  // A null handle is reported as not initialised, ahead of any argument check.
  EXPECT_EQ(gemm(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, buf_, CUDA_R_32F, 1, buf_, CUDA_R_32F, 1, &zero,
                 buf_, CUDA_R_32F, 1, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(destroy(h), CUBLAS_STATUS_SUCCESS);
}

// The handle's settings, the batched form, and an export it lacks.
TEST_F(MathLibraries, CublasHandleSettingsBatchesAndTheRest) {
  auto create = BLAS(cublasCreate_v2);
  auto setStream = BLAS(cublasSetStream_v2);
  auto getStream = BLAS(cublasGetStream_v2);
  auto setWorkspace = BLAS(cublasSetWorkspace_v2);
  auto setMath = BLAS(cublasSetMathMode);
  auto getMath = BLAS(cublasGetMathMode);
  auto batched = BLAS(cublasSgemmStridedBatched);
  ASSERT_TRUE(create && setStream && getStream && setWorkspace && setMath && getMath && batched);
  cublasHandle_t h = nullptr;
  ASSERT_EQ(create(&h), CUBLAS_STATUS_SUCCESS);
  cudaStream_t s = nullptr, got = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  EXPECT_EQ(setStream(h, s), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(getStream(h, &got), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(got, s);
  // buf_ from cudaMalloc is aligned, so buf_ + 8 is not.
  EXPECT_EQ(setWorkspace(h, static_cast<char*>(buf_) + 8, 1024), CUBLAS_STATUS_INVALID_VALUE);  // not 256-aligned
  // A null workspace with a nonzero size is refused.
  EXPECT_EQ(setWorkspace(h, nullptr, 1024), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(setWorkspace(h, buf_, 1024), CUBLAS_STATUS_SUCCESS);
  // 7 is no math mode.
  EXPECT_EQ(setMath(h, static_cast<cublasMath_t>(7)), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(setMath(h, CUBLAS_TF32_TENSOR_OP_MATH), CUBLAS_STATUS_SUCCESS);
  cublasMath_t mode{};
  EXPECT_EQ(getMath(h, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, CUBLAS_TF32_TENSOR_OP_MATH);
  const float one = 1, zero = 0;
  simgpu_call_log_clear();
  float* p = static_cast<float*>(buf_);
  // Three 8×8 products with a stride of 64 (8 × 8 floats) between matrices. B is transposed,
  // giving kernel "nt"; the grid 1×2×3 has 8 rows in one block, 8 columns in 2, and the batch of 3
  // as z.
  EXPECT_EQ(batched(h, CUBLAS_OP_N, CUBLAS_OP_T, 8, 8, 8, &one, p, 8, 64, p, 8, 64, &zero, p, 8, 64, 3),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Logged("cuLaunchKernel(simblas_gemm_s_nt,1x2x3,256x1x1)=0"), 1u);  // the batch is the grid's z
  // A negative batch count is refused.
  EXPECT_EQ(batched(h, CUBLAS_OP_N, CUBLAS_OP_N, 8, 8, 8, &one, p, 8, 64, p, 8, 64, &zero, p, 8, 64, -1),
            CUBLAS_STATUS_INVALID_VALUE);
  // The export exists but is not simulated. It must answer "not supported" and leave one log
  // entry.
  auto gemv = Fn<int (*)()>("libcublas.so.13", "cublasSgemv_v2");
  ASSERT_NE(gemv, nullptr);
  EXPECT_EQ(gemv(), CUBLAS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Logged("cublasSgemv_v2()=-1"), 1u);
  BLAS(cublasDestroy_v2)(h);
  cudaStreamDestroy(s);
}

// Each library loads its module once into each context it works in, through the driver.
TEST_F(MathLibraries, EachLibraryLoadsItsModuleOncePerContext) {
  auto create = BLAS(cublasCreate_v2);
  auto gemm = BLAS(cublasSgemm_v2);
  ASSERT_TRUE(create && gemm);
  cublasHandle_t h = nullptr;
  ASSERT_EQ(create(&h), CUBLAS_STATUS_SUCCESS);
  const float one = 1, zero = 0;
  float* p = static_cast<float*>(buf_);
  simgpu_call_log_clear();
  // Two identical 4×4 products in one context.
  ASSERT_EQ(gemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, p, 4, p, 4, &zero, p, 4), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(gemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, p, 4, p, 4, &zero, p, 4), CUBLAS_STATUS_SUCCESS);
  // Loaded in an earlier case or now: never twice in one context.
  EXPECT_LE(Logged("cuModuleLoadData()=0"), 1u);
  // Two launches, one for each product.
  EXPECT_EQ(Logged("cuLaunchKernel(simblas_gemm_s_nn,1x1x1,256x1x1)=0"), 2u);
  // Looked up by its versioned name straight from the driver, not through cuGetProcAddress.
  auto ctxCreate = Fn<decltype(&cuCtxCreate_v4)>("libcuda.so.1", "cuCtxCreate_v4");
  auto ctxDestroy = Fn<decltype(&cuCtxDestroy_v2)>("libcuda.so.1", "cuCtxDestroy_v2");
  ASSERT_TRUE(ctxCreate && ctxDestroy);
  CUcontext ctx = nullptr;
  // The new context becomes current. The handle made under the primary context is used in it, so
  // the library must load its module there.
  ASSERT_EQ(ctxCreate(&ctx, nullptr, 0, 0), CUDA_SUCCESS);
  simgpu_call_log_clear();
  ASSERT_EQ(gemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, p, 4, p, 4, &zero, p, 4), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Logged("cuModuleLoadData()=0"), 1u);  // a context of its own: loaded there
  // Destroying the context returns the primary one to being current before the handle is
  // destroyed.
  ASSERT_EQ(ctxDestroy(ctx), CUDA_SUCCESS);
  BLAS(cublasDestroy_v2)(h);
}

// cublasLt: attribute sizes as the header gives them, one heuristic answer, and the matmul with its epilogue.
TEST_F(MathLibraries, CublasLtDescriptorsHeuristicAndMatmul) {
  auto create = LT(cublasLtCreate);
  auto descCreate = LT(cublasLtMatmulDescCreate);
  auto descSet = LT(cublasLtMatmulDescSetAttribute);
  auto descGet = LT(cublasLtMatmulDescGetAttribute);
  auto layoutCreate = LT(cublasLtMatrixLayoutCreate);
  auto prefCreate = LT(cublasLtMatmulPreferenceCreate);
  auto prefSet = LT(cublasLtMatmulPreferenceSetAttribute);
  auto heuristic = LT(cublasLtMatmulAlgoGetHeuristic);
  auto matmul = LT(cublasLtMatmul);
  ASSERT_TRUE(create && descCreate && descSet && descGet && layoutCreate && prefCreate && prefSet && heuristic &&
              matmul);
  cublasLtHandle_t h = nullptr;
  ASSERT_EQ(create(&h), CUBLAS_STATUS_SUCCESS);
  cublasLtMatmulDesc_t desc = nullptr;
  ASSERT_EQ(descCreate(&desc, CUBLAS_COMPUTE_32F, CUDA_R_32F), CUBLAS_STATUS_SUCCESS);
  // Each value's C type fixes its size. TRANSA takes 4 bytes, so the 8-byte wide value is refused.
  // BIAS_POINTER takes a pointer's 8 bytes, so a size of 4 is refused.
  const int32_t trans = CUBLAS_OP_T;
  const uint32_t epilogue = CUBLASLT_EPILOGUE_BIAS;
  const int64_t wide = 0;
  struct Case {
    cublasLtMatmulDescAttributes_t attr;
    const void* value;
    size_t size;
    cublasStatus_t want;
  } cases[] = {
      {CUBLASLT_MATMUL_DESC_TRANSA, &trans, sizeof trans, CUBLAS_STATUS_SUCCESS},
      {CUBLASLT_MATMUL_DESC_TRANSA, &wide, sizeof wide, CUBLAS_STATUS_INVALID_VALUE},  // not its size
      {CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, sizeof epilogue, CUBLAS_STATUS_SUCCESS},
      {CUBLASLT_MATMUL_DESC_BIAS_POINTER, &wide, 4, CUBLAS_STATUS_INVALID_VALUE},
      {CUBLASLT_MATMUL_DESC_TRANSA, nullptr, sizeof trans, CUBLAS_STATUS_INVALID_VALUE},
      {static_cast<cublasLtMatmulDescAttributes_t>(9), &trans, sizeof trans, CUBLAS_STATUS_INVALID_VALUE},  // no such
  };
  // Runs in order: TRANSA is left as CUBLAS_OP_T and the epilogue as BIAS. The failed sets change
  // neither.
  for (const Case& t : cases) EXPECT_EQ(descSet(desc, t.attr, t.value, t.size), t.want) << t.attr << "," << t.size;
  size_t written = 0;
  int32_t back = -1;
  // A null buffer of size 0 asks only for the size, which is 4 bytes for TRANSA.
  EXPECT_EQ(descGet(desc, CUBLASLT_MATMUL_DESC_TRANSA, nullptr, 0, &written), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(written, sizeof back);
  EXPECT_EQ(descGet(desc, CUBLASLT_MATMUL_DESC_TRANSA, &back, sizeof back, &written), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(back, CUBLAS_OP_T);

  // D(32x16) = A^T(32x64) B(64x16) + bias: A is stored 64x32.
  cublasLtMatrixLayout_t a, b, d, wrong;
  // A layout is type, rows, columns and leading dimension. A is 64×32, and with TRANSA set its
  // 32×64 transpose meets B's 64×16 to give D 32×16. wrong swaps D's dimensions.
  ASSERT_EQ(layoutCreate(&a, CUDA_R_32F, 64, 32, 64), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(layoutCreate(&b, CUDA_R_32F, 64, 16, 64), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(layoutCreate(&d, CUDA_R_32F, 32, 16, 32), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(layoutCreate(&wrong, CUDA_R_32F, 16, 32, 16), CUBLAS_STATUS_SUCCESS);
  cublasLtMatmulPreference_t pref;
  ASSERT_EQ(prefCreate(&pref), CUBLAS_STATUS_SUCCESS);
  const uint64_t workspace = 1 << 20;
  EXPECT_EQ(prefSet(pref, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &workspace, sizeof workspace),
            CUBLAS_STATUS_SUCCESS);
  // Room for 4 answers; returned starts at -1, so it must be written.
  cublasLtMatmulHeuristicResult_t result[4] = {};
  int returned = -1;
  // The bias epilogue without its pointer, and a D of the wrong shape, have no algorithm.
  EXPECT_EQ(heuristic(h, desc, a, b, d, d, pref, 4, result, &returned), CUBLAS_STATUS_INVALID_VALUE);
  const void* bias = buf_;
  // The attribute's value is the pointer itself, passed by its address with a pointer's size.
  ASSERT_EQ(descSet(desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias, sizeof bias), CUBLAS_STATUS_SUCCESS);
  // The bias is now set, so only the wrongly shaped D causes this failure.
  EXPECT_EQ(heuristic(h, desc, a, b, wrong, wrong, pref, 4, result, &returned), CUBLAS_STATUS_INVALID_VALUE);
  ASSERT_EQ(heuristic(h, desc, a, b, d, d, pref, 4, result, &returned), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(returned, 1);
  EXPECT_EQ(result[0].state, CUBLAS_STATUS_SUCCESS);
  const float one = 1, zero = 0;
  simgpu_call_log_clear();
  // C and D share buf_ and the d layout; no workspace, with size 0.
  EXPECT_EQ(matmul(h, desc, &one, buf_, a, buf_, b, &zero, buf_, d, buf_, d, &result[0].algo, nullptr, 0, nullptr),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(Logged("cuLaunchKernel(simblaslt_matmul_s_bias,1x16x1,128x1x1)=0"), 1u);
  // A size of 64 with a null workspace is refused.
  EXPECT_EQ(matmul(h, desc, &one, buf_, a, buf_, b, &zero, buf_, d, buf_, d, &result[0].algo, nullptr, 64, nullptr),
            CUBLAS_STATUS_INVALID_VALUE);  // a workspace size without the workspace
  for (cublasLtMatrixLayout_t l : {a, b, d, wrong}) LT(cublasLtMatrixLayoutDestroy)(l);
  LT(cublasLtMatmulPreferenceDestroy)(pref);
  LT(cublasLtMatmulDescDestroy)(desc);
  LT(cublasLtDestroy)(h);
}

// cuDNN's graph API: a convolution graph from tensors to its execution, with
// the checks on the way; then batch normalisation and an export it lacks.
class CudnnGraph : public MathLibraries {
 protected:
  // Creates a descriptor of the given type and records it in made_ so the test can destroy it at
  // the end. A failed create is reported but still returns, and its null handle is recorded too.
  cudnnBackendDescriptor_t Make(cudnnBackendDescriptorType_t type) {
    cudnnBackendDescriptor_t d = nullptr;
    EXPECT_EQ(create_(type, &d), CUDNN_STATUS_SUCCESS);
    made_.push_back(d);
    return d;
  }
  // Passes the vector's element count and data. T must match the attribute type named, e.g.
  // int64_t for CUDNN_TYPE_INT64.
  template <class T>
  cudnnStatus_t Set(cudnnBackendDescriptor_t d, cudnnBackendAttributeName_t name, cudnnBackendAttributeType_t type,
                    const std::vector<T>& values) {
    return set_(d, name, type, static_cast<int64_t>(values.size()), values.data());
  }
  // Builds and finalizes a float tensor with packed strides, 16-byte alignment and the given
  // unique id, which the variant pack later matches.
  cudnnBackendDescriptor_t Tensor(int64_t id, std::vector<int64_t> dims) {
    cudnnBackendDescriptor_t t = Make(CUDNN_BACKEND_TENSOR_DESCRIPTOR);
    std::vector<int64_t> strides(dims.size(), 1);
    // Each stride is the product of the dimensions after it. For {2, 3, 8, 8} that gives
    // strides[3] = 1, [2] = 8, [1] = 64, [0] = 192.
    for (size_t i = dims.size() - 1; i > 0; --i) strides[i - 1] = strides[i] * dims[i];
    // The data type goes in as an int32 enumerator. Comparing with 0 is comparing with
    // CUDNN_STATUS_SUCCESS.
    EXPECT_EQ(Set(t, CUDNN_ATTR_TENSOR_DATA_TYPE, CUDNN_TYPE_DATA_TYPE, std::vector<int32_t>{CUDNN_DATA_FLOAT}), 0);
    EXPECT_EQ(Set(t, CUDNN_ATTR_TENSOR_DIMENSIONS, CUDNN_TYPE_INT64, dims), 0);
    EXPECT_EQ(Set(t, CUDNN_ATTR_TENSOR_STRIDES, CUDNN_TYPE_INT64, strides), 0);
    EXPECT_EQ(Set(t, CUDNN_ATTR_TENSOR_UNIQUE_ID, CUDNN_TYPE_INT64, std::vector<int64_t>{id}), 0);
    EXPECT_EQ(Set(t, CUDNN_ATTR_TENSOR_BYTE_ALIGNMENT, CUDNN_TYPE_INT64, std::vector<int64_t>{16}), 0);
    EXPECT_EQ(finalize_(t), CUDNN_STATUS_SUCCESS);
    return t;
  }
  // The library entry points are resolved when each fixture object is constructed. The test checks
  // them before its first call.
  decltype(&cudnnBackendCreateDescriptor) create_ = DNN(cudnnBackendCreateDescriptor);
  decltype(&cudnnBackendSetAttribute) set_ = DNN(cudnnBackendSetAttribute);
  decltype(&cudnnBackendGetAttribute) get_ = DNN(cudnnBackendGetAttribute);
  decltype(&cudnnBackendFinalize) finalize_ = DNN(cudnnBackendFinalize);
  decltype(&cudnnBackendDestroyDescriptor) destroy_ = DNN(cudnnBackendDestroyDescriptor);
  // Descriptors still to be destroyed when the test ends.
  std::vector<cudnnBackendDescriptor_t> made_;
};

TEST_F(CudnnGraph, AConvolutionGraphRunsAsOneLaunchOfTheLibrarysModule) {
  auto handleCreate = DNN(cudnnCreate);
  auto execute = DNN(cudnnBackendExecute);
  ASSERT_TRUE(create_ && set_ && get_ && finalize_ && destroy_ && handleCreate && execute);
  cudnnHandle_t handle = nullptr;
  ASSERT_EQ(handleCreate(&handle), CUDNN_STATUS_SUCCESS);
  // A tensor lacking its strides does not finalize; a finalized one is read-only, and read only as it is.
  cudnnBackendDescriptor_t partial = Make(CUDNN_BACKEND_TENSOR_DESCRIPTOR);
  EXPECT_EQ(Set(partial, CUDNN_ATTR_TENSOR_DIMENSIONS, CUDNN_TYPE_INT64, std::vector<int64_t>{1, 2, 3, 4}), 0);
  int64_t count = 0, dims[4] = {};
  // A descriptor that is not finalized cannot be read.
  EXPECT_EQ(get_(partial, CUDNN_ATTR_TENSOR_DIMENSIONS, CUDNN_TYPE_INT64, 4, &count, dims),
            CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED);
  // Finalizing with dimensions but no strides or other required attributes fails.
  EXPECT_EQ(finalize_(partial), CUDNN_STATUS_BAD_PARAM);
  // Ids 1, 2 and 3 are input, weights and output, matched by the variant pack later.
  cudnnBackendDescriptor_t x = Tensor(1, {2, 3, 8, 8}), w = Tensor(2, {4, 3, 3, 3}), y = Tensor(3, {2, 4, 8, 8});
  // A finalized descriptor cannot be changed.
  EXPECT_EQ(Set(x, CUDNN_ATTR_TENSOR_UNIQUE_ID, CUDNN_TYPE_INT64, std::vector<int64_t>{9}), CUDNN_STATUS_BAD_PARAM);
  // The dimensions are int64, so asking for int32 is a type error.
  EXPECT_EQ(get_(x, CUDNN_ATTR_TENSOR_DIMENSIONS, CUDNN_TYPE_INT32, 4, &count, dims),
            CUDNN_STATUS_BAD_PARAM_ATTRIBUTE_TYPE);
  EXPECT_EQ(get_(x, CUDNN_ATTR_TENSOR_DIMENSIONS, CUDNN_TYPE_INT64, 4, &count, dims), CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(dims[1], 3);

  cudnnBackendDescriptor_t conv = Make(CUDNN_BACKEND_CONVOLUTION_DESCRIPTOR);
  // Only the spatial dimension count is set before finalizing.
  EXPECT_EQ(Set(conv, CUDNN_ATTR_CONVOLUTION_SPATIAL_DIMS, CUDNN_TYPE_INT64, std::vector<int64_t>{2}), 0);
  EXPECT_EQ(finalize_(conv), CUDNN_STATUS_SUCCESS);
  cudnnBackendDescriptor_t op = Make(CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR);
  for (auto [name, d] : {std::pair{CUDNN_ATTR_OPERATION_CONVOLUTION_FORWARD_X, x},
                         std::pair{CUDNN_ATTR_OPERATION_CONVOLUTION_FORWARD_W, w},
                         std::pair{CUDNN_ATTR_OPERATION_CONVOLUTION_FORWARD_Y, y},
                         std::pair{CUDNN_ATTR_OPERATION_CONVOLUTION_FORWARD_CONV_DESC, conv}})
    EXPECT_EQ(Set(op, name, CUDNN_TYPE_BACKEND_DESCRIPTOR, std::vector<cudnnBackendDescriptor_t>{d}), 0);
  // The operation takes the four descriptors set above as its attributes.
  EXPECT_EQ(finalize_(op), CUDNN_STATUS_SUCCESS);
  cudnnBackendDescriptor_t graph = Make(CUDNN_BACKEND_OPERATIONGRAPH_DESCRIPTOR);
  EXPECT_EQ(Set(graph, CUDNN_ATTR_OPERATIONGRAPH_OPS, CUDNN_TYPE_BACKEND_DESCRIPTOR,
                std::vector<cudnnBackendDescriptor_t>{op}), 0);
  // The graph holds the single convolution operation.
  EXPECT_EQ(finalize_(graph), CUDNN_STATUS_SUCCESS);
  // Descriptors given as attributes are taken as they were: the caller may destroy its own.
  for (cudnnBackendDescriptor_t d : {x, w, y, conv, op}) {
    EXPECT_EQ(destroy_(d), CUDNN_STATUS_SUCCESS);
    // Dropped from made_ so the final cleanup does not destroy it a second time.
    made_.erase(std::find(made_.begin(), made_.end(), d));
  }

  cudnnBackendDescriptor_t heur = Make(CUDNN_BACKEND_ENGINEHEUR_DESCRIPTOR);
  EXPECT_EQ(Set(heur, CUDNN_ATTR_ENGINEHEUR_OPERATION_GRAPH, CUDNN_TYPE_BACKEND_DESCRIPTOR,
                std::vector<cudnnBackendDescriptor_t>{graph}), 0);
  EXPECT_EQ(Set(heur, CUDNN_ATTR_ENGINEHEUR_MODE, CUDNN_TYPE_HEUR_MODE, std::vector<int32_t>{CUDNN_HEUR_MODE_A}), 0);
  EXPECT_EQ(finalize_(heur), CUDNN_STATUS_SUCCESS);
  // A request for 0 elements with a null array returns only the count, which is one engine
  // configuration.
  EXPECT_EQ(get_(heur, CUDNN_ATTR_ENGINEHEUR_RESULTS, CUDNN_TYPE_BACKEND_DESCRIPTOR, 0, &count, nullptr), 0);
  EXPECT_EQ(count, 1);
  cudnnBackendDescriptor_t cfg = Make(CUDNN_BACKEND_ENGINECFG_DESCRIPTOR);
  // Results go into ENGINECFG descriptors; giving an ENGINE descriptor is a descriptor-type error.
  cudnnBackendDescriptor_t notCfg = Make(CUDNN_BACKEND_ENGINE_DESCRIPTOR);
  EXPECT_EQ(get_(heur, CUDNN_ATTR_ENGINEHEUR_RESULTS, CUDNN_TYPE_BACKEND_DESCRIPTOR, 1, &count, &notCfg),
            CUDNN_STATUS_BAD_PARAM_DESCRIPTOR_TYPE);
  EXPECT_EQ(get_(heur, CUDNN_ATTR_ENGINEHEUR_RESULTS, CUDNN_TYPE_BACKEND_DESCRIPTOR, 1, &count, &cfg), 0);
  cudnnBackendDescriptor_t plan = Make(CUDNN_BACKEND_EXECUTION_PLAN_DESCRIPTOR);
  EXPECT_EQ(Set(plan, CUDNN_ATTR_EXECUTION_PLAN_ENGINE_CONFIG, CUDNN_TYPE_BACKEND_DESCRIPTOR,
                std::vector<cudnnBackendDescriptor_t>{cfg}), 0);
  EXPECT_EQ(Set(plan, CUDNN_ATTR_EXECUTION_PLAN_HANDLE, CUDNN_TYPE_HANDLE, std::vector<cudnnHandle_t>{handle}), 0);
  // The plan needs both the configuration and the cuDNN handle before it finalizes.
  EXPECT_EQ(finalize_(plan), CUDNN_STATUS_SUCCESS);
  int64_t workspace = -1;
  // Preset to -1, so the reported workspace of 0 is a written value.
  EXPECT_EQ(get_(plan, CUDNN_ATTR_EXECUTION_PLAN_WORKSPACE_SIZE, CUDNN_TYPE_INT64, 1, &count, &workspace), 0);
  EXPECT_EQ(workspace, 0);

  cudnnBackendDescriptor_t pack = Make(CUDNN_BACKEND_VARIANT_PACK_DESCRIPTOR);
  // Ids 1, 2 and 3 pair with x, w and y; all three point at buf_.
  EXPECT_EQ(Set(pack, CUDNN_ATTR_VARIANT_PACK_UNIQUE_IDS, CUDNN_TYPE_INT64, std::vector<int64_t>{1, 2, 3}), 0);
  EXPECT_EQ(Set(pack, CUDNN_ATTR_VARIANT_PACK_DATA_POINTERS, CUDNN_TYPE_VOID_PTR,
                std::vector<void*>{buf_, buf_, buf_}), 0);
  simgpu_call_log_clear();
  // An unfinalized pack is refused before anything launches.
  EXPECT_EQ(execute(handle, plan, pack), CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED);
  EXPECT_EQ(finalize_(pack), CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(execute(handle, plan, pack), CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(Logged("cuLaunchKernel("), 1u);
  // The largest tensor (the output, 512 elements) sizes the grid.
  EXPECT_EQ(Logged("cuLaunchKernel(_ZN6simdnn18conv_implicit_gemmIfEEvPKT_S3_PS1_iiiiiii,2x1x1,256x1x1)=0"), 1u);
  // Destroys the descriptors still recorded, which are the ones not destroyed earlier.
  for (cudnnBackendDescriptor_t d : made_) destroy_(d);
  DNN(cudnnDestroy)(handle);
}

TEST_F(CudnnGraph, BatchNormalisationChecksItsTensorsAndLaunchesTwice) {
  auto handleCreate = DNN(cudnnCreate);
  auto tensorCreate = DNN(cudnnCreateTensorDescriptor);
  auto set4d = DNN(cudnnSetTensor4dDescriptor);
  auto derive = DNN(cudnnDeriveBNTensorDescriptor);
  auto forward = DNN(cudnnBatchNormalizationForwardTrainingEx);
  ASSERT_TRUE(handleCreate && tensorCreate && set4d && derive && forward);
  cudnnHandle_t handle = nullptr;
  ASSERT_EQ(handleCreate(&handle), CUDNN_STATUS_SUCCESS);
  cudnnTensorDescriptor_t x, other, stats;
  ASSERT_EQ(tensorCreate(&x), CUDNN_STATUS_SUCCESS);
  ASSERT_EQ(tensorCreate(&other), CUDNN_STATUS_SUCCESS);
  ASSERT_EQ(tensorCreate(&stats), CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(set4d(x, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 2, 8, 4, 4), CUDNN_STATUS_SUCCESS);
  // A width of 0 is refused. other then gets width 5, valid but not x's shape.
  EXPECT_EQ(set4d(other, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 2, 8, 4, 0), CUDNN_STATUS_BAD_PARAM);
  EXPECT_EQ(set4d(other, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 2, 8, 4, 5), CUDNN_STATUS_SUCCESS);
  // Statistics descriptor for spatial mode, one value per channel.
  EXPECT_EQ(derive(stats, x, CUDNN_BATCHNORM_SPATIAL), CUDNN_STATUS_SUCCESS);
  const float one = 1, zero = 0;
  void* p = buf_;
  // Every data pointer is buf_. Only y and epsilon vary; 0.1 is the running-average factor. There
  // is no z, activation, workspace or reserve space.
  auto run = [&](cudnnTensorDescriptor_t y, double epsilon) {
    return forward(handle, CUDNN_BATCHNORM_SPATIAL, CUDNN_BATCHNORM_OPS_BN, &one, &zero, x, p, nullptr, nullptr, y,
                   p, stats, p, p, 0.1, p, p, epsilon, p, p, nullptr, nullptr, 0, nullptr, 0);
  };
  simgpu_call_log_clear();
  EXPECT_EQ(run(other, 1e-5), CUDNN_STATUS_BAD_PARAM);  // y's shape is not x's
  EXPECT_EQ(run(x, -1.0), CUDNN_STATUS_BAD_PARAM);      // below the least epsilon
  // Neither rejected call launches.
  EXPECT_EQ(Logged("cuLaunchKernel("), 0u);
  EXPECT_EQ(run(x, 1e-5), CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(Logged("cuLaunchKernel(_ZN6simdnn13bn_statisticsIfEEvPKT_PfS4_i,8x1x1,256x1x1)=0"), 1u);  // a block a channel
  // x holds 2 × 8 × 4 × 4 = 256 elements, which matches one block of 256 threads.
  EXPECT_EQ(Logged("cuLaunchKernel(_ZN6simdnn8bn_applyIfEEvPKT_PKfS5_PS1_i,1x1x1,256x1x1)=0"), 1u);
  // An exported entry point that is not simulated: it must report "not supported" and log one
  // entry.
  auto lacking = Fn<int (*)()>("libcudnn.so.9", "cudnnConvolutionForward");
  ASSERT_NE(lacking, nullptr);
  EXPECT_EQ(lacking(), CUDNN_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Logged("cudnnConvolutionForward()=-1"), 1u);
  // Every tensor descriptor is destroyed before the handle.
  for (cudnnTensorDescriptor_t t : {x, other, stats}) DNN(cudnnDestroyTensorDescriptor)(t);
  DNN(cudnnDestroy)(handle);
}

}  // namespace
