// The device code of the simulated math libraries: each library loads its own
// module (built from this file with one of SIMGPU_KERNELS_BLAS, _BLASLT or
// _DNN) into a context and launches from it through the driver, as the real
// libraries do. The simulated device runs nothing; the bodies are small and
// say what each kernel stands for.
#include <cuda_fp16.h>

#if defined(SIMGPU_KERNELS_BLAS) || defined(SIMGPU_KERNELS_BLASLT)
#include <cuda_bf16.h>
#endif

#if defined(SIMGPU_KERNELS_BLAS)
namespace simblas {

// C = alpha * op(A) op(B) + beta * C for one tile of 64 x 4 per block of 256
// threads; blockIdx.z is the batch (column-major, as the library's callers lay it out).
template <typename T, typename Acc, bool TransA, bool TransB>
__device__ void gemm_tile(int m, int n, int k, Acc alpha, const T* a, int lda, long long strideA, const T* b,
                          int ldb, long long strideB, Acc beta, T* c, int ldc, long long strideC) {
  const int row = blockIdx.x * 64 + threadIdx.x % 64;
  const int col = blockIdx.y * 4 + threadIdx.x / 64;
  if (row >= m || col >= n) return;
  a += blockIdx.z * strideA;
  b += blockIdx.z * strideB;
  c += blockIdx.z * strideC;
  Acc sum = 0;
  for (int i = 0; i < k; ++i)
    sum += Acc(a[TransA ? row * lda + i : i * lda + row]) * Acc(b[TransB ? i * ldb + col : col * ldb + i]);
  c[col * ldc + row] = T(alpha * sum + beta * Acc(c[col * ldc + row]));
}

}  // namespace simblas

// Kernels by plain names, as the vendor's GEMM kernels have: simblas_gemm_<type>_<op(A)><op(B)>.
#define SIMBLAS_GEMM(tag, T, ACC, TA, TB)                                                                        \
  extern "C" __global__ void __launch_bounds__(256) simblas_gemm_##tag(                                           \
      int m, int n, int k, ACC alpha, const T* a, int lda, long long sa, const T* b, int ldb, long long sb,        \
      ACC beta, T* c, int ldc, long long sc) {                                                                    \
    simblas::gemm_tile<T, ACC, TA, TB>(m, n, k, alpha, a, lda, sa, b, ldb, sb, beta, c, ldc, sc);                 \
  }
#define SIMBLAS_GEMMS(tag, T, ACC)                                                                               \
  SIMBLAS_GEMM(tag##_nn, T, ACC, false, false)                                                                    \
  SIMBLAS_GEMM(tag##_tn, T, ACC, true, false)                                                                     \
  SIMBLAS_GEMM(tag##_nt, T, ACC, false, true)                                                                     \
  SIMBLAS_GEMM(tag##_tt, T, ACC, true, true)
SIMBLAS_GEMMS(s, float, float)
SIMBLAS_GEMMS(d, double, double)
SIMBLAS_GEMMS(h, __half, float)
SIMBLAS_GEMMS(bf, __nv_bfloat16, float)
#endif

#if defined(SIMGPU_KERNELS_BLASLT)
namespace simblaslt {

// D = epilogue(alpha * op(A) op(B) + beta * C), a column of 128 rows per
// block; the epilogue adds a bias (bit 0) and applies a ReLU (bit 1).
template <typename T>
__device__ void matmul_tile(int m, int n, int k, const T* a, const T* b, const T* c, T* d, const T* bias,
                            int epilogue) {
  const int row = blockIdx.x * 128 + threadIdx.x;
  const int col = blockIdx.y;
  if (row >= m || col >= n) return;
  float sum = bias && (epilogue & 1) ? float(bias[row]) : 0.0f;
  for (int i = 0; i < k; ++i) sum += float(a[i * m + row]) * float(b[col * k + i]);
  if ((epilogue & 2) && sum < 0) sum = 0;
  d[col * m + row] = T(sum + (c ? float(c[col * m + row]) : 0.0f));
}

}  // namespace simblaslt

// simblaslt_matmul_<type>_<epilogue>: "plain", "bias", "relu", "bias_relu", and the gradient of a bias ("bgrad").
#define SIMBLASLT_MATMUL(tag, T, epi, code)                                                                        \
  extern "C" __global__ void __launch_bounds__(128) simblaslt_matmul_##tag##_##epi(                                 \
      int m, int n, int k, const T* a, const T* b, const T* c, T* d, const T* bias, int epilogue) {                \
    simblaslt::matmul_tile<T>(m, n, k, a, b, c, d, bias, epilogue | code);                                        \
  }
#define SIMBLASLT_MATMULS(tag, T)                                                                                  \
  SIMBLASLT_MATMUL(tag, T, plain, 0)                                                                               \
  SIMBLASLT_MATMUL(tag, T, bias, 1)                                                                                \
  SIMBLASLT_MATMUL(tag, T, relu, 2)                                                                                \
  SIMBLASLT_MATMUL(tag, T, bias_relu, 3)                                                                           \
  SIMBLASLT_MATMUL(tag, T, bgrad, 4)
SIMBLASLT_MATMULS(s, float)
SIMBLASLT_MATMULS(h, __half)
SIMBLASLT_MATMULS(bf, __nv_bfloat16)
#endif

#if defined(SIMGPU_KERNELS_DNN)
namespace simdnn {

// An implicit-GEMM convolution, one output tile per block (NCHW, 1 group).
template <typename T>
__global__ void __launch_bounds__(256) conv_implicit_gemm(const T* x, const T* w, T* y, int n, int c, int h, int wd,
                                                           int k, int r, int s) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n * k && x && w) y[i] = T(float(x[0]) * float(w[0]) * float(c * h * wd * r * s > 0));
}
template __global__ void conv_implicit_gemm<float>(const float*, const float*, float*, int, int, int, int, int, int,
                                                   int);
template __global__ void conv_implicit_gemm<__half>(const __half*, const __half*, __half*, int, int, int, int, int,
                                                    int, int);

// The gradients of a convolution: of its data (dgrad) and of its filter (wgrad).
template <typename T>
__global__ void conv_dgrad(const T* dy, const T* w, T* dx, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count && dy && w) dx[i] = dy[0];
}
template <typename T>
__global__ void conv_wgrad(const T* x, const T* dy, T* dw, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count && x && dy) dw[i] = dy[0];
}
template __global__ void conv_dgrad<float>(const float*, const float*, float*, int);
template __global__ void conv_dgrad<__half>(const __half*, const __half*, __half*, int);
template __global__ void conv_wgrad<float>(const float*, const float*, float*, int);
template __global__ void conv_wgrad<__half>(const __half*, const __half*, __half*, int);

// A pointwise operation of a fused graph (bias, activation, scale).
template <typename T>
__global__ void pointwise(const T* x, T* y, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) y[i] = x[i];
}
template __global__ void pointwise<float>(const float*, float*, int);
template __global__ void pointwise<__half>(const __half*, __half*, int);

// Batch normalisation: the per-channel statistics, then the normalised output
// (forward, training); the gradients (backward).
template <typename T>
__global__ void bn_statistics(const T* x, float* mean, float* invStd, int perChannel) {
  if (threadIdx.x == 0 && perChannel > 0 && x) mean[blockIdx.x] = invStd[blockIdx.x] = 0.0f;
}
template <typename T>
__global__ void bn_apply(const T* x, const float* scale, const float* bias, T* y, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count && scale && bias) y[i] = x[i];
}
template <typename T>
__global__ void bn_backward(const T* x, const T* dy, T* dx, float* dScale, float* dBias, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count && x && dScale && dBias) dx[i] = dy[i];
}
template __global__ void bn_statistics<float>(const float*, float*, float*, int);
template __global__ void bn_statistics<__half>(const __half*, float*, float*, int);
template __global__ void bn_apply<float>(const float*, const float*, const float*, float*, int);
template __global__ void bn_apply<__half>(const __half*, const float*, const float*, __half*, int);
template __global__ void bn_backward<float>(const float*, const float*, float*, float*, float*, int);
template __global__ void bn_backward<__half>(const __half*, const __half*, __half*, float*, float*, int);

// A fused attention graph (two matmuls with a softmax and the pointwise steps
// between them, as one engine runs it), forward and backward.
template <typename T>
__global__ void fused_attention(const T* in, T* out, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count && in) out[i] = in[i];
}
template <typename T>
__global__ void fused_attention_backward(const T* in, T* out, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count && in) out[i] = in[i];
}
template __global__ void fused_attention<float>(const float*, float*, int);
template __global__ void fused_attention<__half>(const __half*, __half*, int);
template __global__ void fused_attention_backward<float>(const float*, float*, int);
template __global__ void fused_attention_backward<__half>(const __half*, __half*, int);

}  // namespace simdnn
#endif
