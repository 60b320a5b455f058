// The stand-in libcudnn.so.9's legacy tensor descriptors and batch
// normalisation (the calls PyTorch makes for BatchNorm with cuDNN on):
// checked as the header documents them, and run as launches of the library's
// module: the per-channel statistics then the normalised output (forward,
// training), the normalisation alone (inference), the gradients (backward).
#include <cudnn.h>

#include <new>

#include "cudnn_internal.h"
#include "core.h"
#include "library_module.h"

using simgpu::Call;

// The object behind cudnnTensorDescriptor_t: element type, rank, and per-dimension sizes and
// strides, of which only the first dims entries mean anything. A freshly created descriptor has
// dims 0, which SameShape rejects, so a descriptor that no setter has filled fails every
// batch-normalisation check below.
struct cudnnTensorStruct {
  cudnnDataType_t type = CUDNN_DATA_FLOAT;
  int dims = 0;  // 0: not set yet
  int dim[CUDNN_DIM_MAX] = {};
  int stride[CUDNN_DIM_MAX] = {};
};

namespace {

// Runs an entry point's body under its Call. When the Call reports failed(), the body never runs
// and the injected value is returned as the status; otherwise the body's own status goes through
// done().
template <class F>
cudnnStatus_t Logged(Call& c, F&& body) {
  if (c.failed()) return c.done(static_cast<cudnnStatus_t>(c.injected()));
  return c.done(body());
}

// Multiplies the set dimensions in 64 bits, so a tensor of more than 2^31 elements does not wrap
// here. An unset descriptor (dims 0) gives the empty product 1. Example: 8 x 16 x 32 x 32 gives
// 131072.
int64_t Elements(const cudnnTensorStruct* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dims; ++i) n *= t->dim[i];
  return n;
}

// Chooses index 1 of the kernel-name tables. Bfloat16 data takes the same entry as half, and every
// other type takes index 0.
bool Half(const cudnnTensorStruct* t) { return t->type == CUDNN_DATA_HALF || t->type == CUDNN_DATA_BFLOAT16; }

// Only cudnnDeriveBNTensorDescriptor treats the modes differently, and there SPATIAL_PERSISTENT
// gets the same shape as SPATIAL. No launch is passed a mode at all.
bool ValidMode(cudnnBatchNormMode_t m) {
  return m == CUDNN_BATCHNORM_PER_ACTIVATION || m == CUDNN_BATCHNORM_SPATIAL || m == CUDNN_BATCHNORM_SPATIAL_PERSISTENT;
}

// Compares rank and sizes only. Strides and data type may differ, so an NCHW x and an NHWC y with
// the same sizes count as the same shape. A null or unset descriptor never matches.
bool SameShape(const cudnnTensorStruct* a, const cudnnTensorStruct* b) {
  if (!a || !b || a->dims != b->dims || a->dims == 0) return false;
  for (int i = 0; i < a->dims; ++i)
    if (a->dim[i] != b->dim[i]) return false;
  return true;
}

// Kernel names in the library module. Each table is indexed by Half(x): entry 0 for float and
// other types, entry 1 for half and bfloat16.
const char* const kStatistics[2] = {"_ZN6simdnn13bn_statisticsIfEEvPKT_PfS4_i",
                                    "_ZN6simdnn13bn_statisticsI6__halfEEvPKT_PfS5_i"};
const char* const kApply[2] = {"_ZN6simdnn8bn_applyIfEEvPKT_PKfS5_PS1_i",
                               "_ZN6simdnn8bn_applyI6__halfEEvPKT_PKfS6_PS2_i"};
const char* const kBackward[2] = {"_ZN6simdnn11bn_backwardIfEEvPKT_S3_PS1_PfS5_i",
                                  "_ZN6simdnn11bn_backwardI6__halfEEvPKT_S4_PS2_PfS6_i"};

// Every launch error, whatever its CUresult, reaches the caller as EXECUTION_FAILED.
cudnnStatus_t Launched(CUresult r) { return r == CUDA_SUCCESS ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED; }

// The normalised output of x into y with the per-channel scale and bias.
cudnnStatus_t Apply(cudnnHandle_t h, const cudnnTensorStruct* x, const void* xData, void* yData, const void* scale,
                    const void* bias) {
  // The kernel's count is an int, so a tensor above 2^31-1 elements is clamped to that value. args
  // holds the addresses of the locals in the order the kernel's parameters take them, so the
  // locals must outlive the Launch call.
  int count = static_cast<int>(std::min<int64_t>(Elements(x), 0x7fffffff));
  void* args[] = {&xData, &scale, &bias, &yData, &count};
  // The grid is capped at 65535 blocks of 256 threads and is queued on the handle's stream.
  return Launched(simgpu::LibraryModule::Launch(kApply[Half(x)], std::min(simgpu::BlocksFor(count, 256), 65535u), 1,
                                                1, 256, simgpu_cudnn::StreamOf(h), args));
}

}  // namespace

extern "C" {

// Allocation uses nothrow, so running out of memory comes back as a status instead of an exception
// crossing the extern "C" boundary.
cudnnStatus_t CUDNNWINAPI cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t* desc) {
  Call c("cudnnCreateTensorDescriptor");
  return Logged(c, [&] {
    if (!desc) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    *desc = new (std::nothrow) cudnnTensorStruct();
    return *desc ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED;
  });
}

cudnnStatus_t CUDNNWINAPI cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t desc) {
  Call c("cudnnDestroyTensorDescriptor");
  return Logged(c, [&] {
    // Deleting a null descriptor does nothing under the language rules, so that case also reports
    // success.
    delete desc;
    return CUDNN_STATUS_SUCCESS;
  });
}

// Every argument is checked before any field is written, so a rejected call leaves the descriptor
// as it was. A rank outside 1..CUDNN_DIM_MAX gives NOT_SUPPORTED, while a zero or negative size or
// stride gives BAD_PARAM.
cudnnStatus_t CUDNNWINAPI cudnnSetTensorNdDescriptor(cudnnTensorDescriptor_t desc, cudnnDataType_t type, int dims,
                                                     const int dim[], const int stride[]) {
  Call c("cudnnSetTensorNdDescriptor", "%d,%d", static_cast<int>(type), dims);
  return Logged(c, [&] {
    if (!desc || !dim || !stride) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (dims < 1 || dims > CUDNN_DIM_MAX) return CUDNN_STATUS_NOT_SUPPORTED;
    for (int i = 0; i < dims; ++i)
      if (dim[i] <= 0 || stride[i] <= 0) return CUDNN_STATUS_BAD_PARAM;
    desc->type = type;
    desc->dims = dims;
    for (int i = 0; i < dims; ++i) {
      desc->dim[i] = dim[i];
      desc->stride[i] = stride[i];
    }
    return CUDNN_STATUS_SUCCESS;
  });
}

// Dimensions are always stored in n, c, h, w order; the format only changes the packed strides.
// Example with n=2, c=3, h=4, w=5: NCHW gives strides {60, 20, 5, 1}, and NHWC gives {60, 1, 15,
// 3}, so channel varies fastest. Any other format is BAD_PARAM.
cudnnStatus_t CUDNNWINAPI cudnnSetTensor4dDescriptor(cudnnTensorDescriptor_t desc, cudnnTensorFormat_t format,
                                                     cudnnDataType_t type, int n, int ch, int h, int w) {
  Call c("cudnnSetTensor4dDescriptor", "%d,%d,%d,%d,%d", static_cast<int>(type), n, ch, h, w);
  return Logged(c, [&] {
    if (!desc) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (n <= 0 || ch <= 0 || h <= 0 || w <= 0) return CUDNN_STATUS_BAD_PARAM;
    if (format != CUDNN_TENSOR_NCHW && format != CUDNN_TENSOR_NHWC) return CUDNN_STATUS_BAD_PARAM;
    const bool nhwc = format == CUDNN_TENSOR_NHWC;
    desc->type = type;
    desc->dims = 4;
    const int dim[4] = {n, ch, h, w};
    const int stride[4] = {ch * h * w, nhwc ? 1 : h * w, nhwc ? w * ch : w, nhwc ? ch : 1};
    for (int i = 0; i < 4; ++i) {
      desc->dim[i] = dim[i];
      desc->stride[i] = stride[i];
    }
    return CUDNN_STATUS_SUCCESS;
  });
}

// Rank follows x, but x must have at least 4 dimensions. Dim 0 is always 1, dim 1 keeps x's
// channels, and later dims keep x's sizes only for PER_ACTIVATION. Example with x 8 x 16 x 32 x
// 32: spatial gives 1 x 16 x 1 x 1 with strides {16, 1, 1, 1}, and per-activation gives 1 x 16 x
// 32 x 32 with strides {16384, 1024, 32, 1}.
cudnnStatus_t CUDNNWINAPI cudnnDeriveBNTensorDescriptor(cudnnTensorDescriptor_t derived,
                                                        const cudnnTensorDescriptor_t x, cudnnBatchNormMode_t mode) {
  Call c("cudnnDeriveBNTensorDescriptor", "%d", static_cast<int>(mode));
  return Logged(c, [&] {
    if (!derived || !x) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!ValidMode(mode) || x->dims < 4) return CUDNN_STATUS_BAD_PARAM;
    // 1 x C x 1 x 1 (spatial) or 1 x C x H x W (per activation), in float for half data.
    derived->type = Half(x) ? CUDNN_DATA_FLOAT : x->type;
    derived->dims = x->dims;
    int stride = 1;
    // Walking from the last dimension makes each stride the product of the later derived sizes, so
    // the result is packed whatever x's own strides are.
    for (int i = x->dims - 1; i >= 0; --i) {
      derived->dim[i] = i == 0 ? 1 : (i == 1 || mode == CUDNN_BATCHNORM_PER_ACTIVATION) ? x->dim[i] : 1;
      derived->stride[i] = stride;
      stride *= derived->dim[i];
    }
    return CUDNN_STATUS_SUCCESS;
  });
}

// Validates the handle, x, y, the mode and the x/y shapes, then always reports a zero-byte
// workspace. z, scaleBias and activation are not inspected.
cudnnStatus_t CUDNNWINAPI cudnnGetBatchNormalizationForwardTrainingExWorkspaceSize(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, cudnnBatchNormOps_t ops, const cudnnTensorDescriptor_t x,
    const cudnnTensorDescriptor_t z, const cudnnTensorDescriptor_t y, const cudnnTensorDescriptor_t scaleBias,
    const cudnnActivationDescriptor_t activation, size_t* size) {
  Call c("cudnnGetBatchNormalizationForwardTrainingExWorkspaceSize", "%d,%d", static_cast<int>(mode),
         static_cast<int>(ops));
  return Logged(c, [&] {
    (void)z, (void)scaleBias, (void)activation;
    if (!handle || !x || !y || !size) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!ValidMode(mode) || !SameShape(x, y)) return CUDNN_STATUS_BAD_PARAM;
    *size = 0;
    return CUDNN_STATUS_SUCCESS;
  });
}

// Like the forward query, this needs x, dy and dx of one shape and always reports zero bytes.
cudnnStatus_t CUDNNWINAPI cudnnGetBatchNormalizationBackwardExWorkspaceSize(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, cudnnBatchNormOps_t ops, const cudnnTensorDescriptor_t x,
    const cudnnTensorDescriptor_t y, const cudnnTensorDescriptor_t dy, const cudnnTensorDescriptor_t dz,
    const cudnnTensorDescriptor_t dx, const cudnnTensorDescriptor_t dScaleBias,
    const cudnnActivationDescriptor_t activation, size_t* size) {
  Call c("cudnnGetBatchNormalizationBackwardExWorkspaceSize", "%d,%d", static_cast<int>(mode),
         static_cast<int>(ops));
  return Logged(c, [&] {
    (void)y, (void)dz, (void)dScaleBias, (void)activation;
    if (!handle || !x || !dy || !dx || !size) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!ValidMode(mode) || !SameShape(x, dy) || !SameShape(x, dx)) return CUDNN_STATUS_BAD_PARAM;
    *size = 0;
    return CUDNN_STATUS_SUCCESS;
  });
}

// Reports a zero-byte reserve for every valid mode, without looking at x's shape.
cudnnStatus_t CUDNNWINAPI cudnnGetBatchNormalizationTrainingExReserveSpaceSize(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, cudnnBatchNormOps_t ops,
    const cudnnActivationDescriptor_t activation, const cudnnTensorDescriptor_t x, size_t* size) {
  Call c("cudnnGetBatchNormalizationTrainingExReserveSpaceSize", "%d,%d", static_cast<int>(mode),
         static_cast<int>(ops));
  return Logged(c, [&] {
    (void)activation;
    if (!handle || !x || !size) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!ValidMode(mode)) return CUDNN_STATUS_BAD_PARAM;
    *size = 0;
    return CUDNN_STATUS_SUCCESS;
  });
}

// Launches the statistics kernel, then Apply, both on the handle's stream, so stream order runs
// the output pass after the statistics pass. A failed statistics launch returns before Apply is
// queued. The running averages, averageFactor, z, activation, workspace and reserve are never
// touched.
cudnnStatus_t CUDNNWINAPI cudnnBatchNormalizationForwardTrainingEx(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, cudnnBatchNormOps_t ops, const void* alpha, const void* beta,
    const cudnnTensorDescriptor_t x, const void* xData, const cudnnTensorDescriptor_t z, const void* zData,
    const cudnnTensorDescriptor_t y, void* yData, const cudnnTensorDescriptor_t scaleBias, const void* scale,
    const void* bias, double averageFactor, void* runningMean, void* runningVariance, double epsilon,
    void* saveMean, void* saveInvVariance, cudnnActivationDescriptor_t activation, void* workspace,
    size_t workspaceSize, void* reserve, size_t reserveSize) {
  Call c("cudnnBatchNormalizationForwardTrainingEx", "%d,%d", static_cast<int>(mode), static_cast<int>(ops));
  return Logged(c, [&] {
    (void)z, (void)zData, (void)averageFactor, (void)runningMean, (void)runningVariance, (void)activation;
    (void)workspace, (void)workspaceSize, (void)reserve, (void)reserveSize;
    if (!handle || !alpha || !beta || !x || !xData || !y || !yData || !scaleBias || !scale || !bias)
      return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!ValidMode(mode) || !SameShape(x, y) || epsilon < CUDNN_BN_MIN_EPSILON) return CUDNN_STATUS_BAD_PARAM;
    // Example: x 8 x 16 x 32 x 32 gives channels 16 and perChannel 131072 / 16 = 8192. Both
    // setters keep dim[1] positive, and the max keeps the division defined in any case.
    int channels = x->dim[1], perChannel = static_cast<int>(Elements(x) / std::max(1, x->dim[1]));
    // The saved statistics are written as floats, matching the float type that
    // cudnnDeriveBNTensorDescriptor gives half data.
    float* mean = static_cast<float*>(saveMean);
    float* invStd = static_cast<float*>(saveInvVariance);
    void* args[] = {&xData, &mean, &invStd, &perChannel};
    // One block of 256 threads per channel, capped at 65535 blocks.
    const CUresult r = simgpu::LibraryModule::Launch(kStatistics[Half(x)], std::min(channels, 65535), 1, 1, 256,
                                                     simgpu_cudnn::StreamOf(handle), args);
    if (r != CUDA_SUCCESS) return CUDNN_STATUS_EXECUTION_FAILED;
    return Apply(handle, x, xData, yData, scale, bias);
  });
}

// Makes the same checks as training, then makes a single Apply launch with scale and bias.
cudnnStatus_t CUDNNWINAPI cudnnBatchNormalizationForwardInference(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, const void* alpha, const void* beta,
    const cudnnTensorDescriptor_t x, const void* xData, const cudnnTensorDescriptor_t y, void* yData,
    const cudnnTensorDescriptor_t scaleBias, const void* scale, const void* bias, const void* mean,
    const void* variance, double epsilon) {
  Call c("cudnnBatchNormalizationForwardInference", "%d", static_cast<int>(mode));
  return Logged(c, [&] {
    if (!handle || !alpha || !beta || !x || !xData || !y || !yData || !scaleBias || !scale || !bias || !mean ||
        !variance)
      return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!ValidMode(mode) || !SameShape(x, y) || epsilon < CUDNN_BN_MIN_EPSILON) return CUDNN_STATUS_BAD_PARAM;
    return Apply(handle, x, xData, yData, scale, bias);
  });
}

// Requires dy and dx to match x's shape. Makes one launch over all of x's elements with x, dy, dx,
// dScale and dBias. y, z, bias, the saved statistics, activation, workspace and reserve are not
// passed on.
cudnnStatus_t CUDNNWINAPI cudnnBatchNormalizationBackwardEx(
    cudnnHandle_t handle, cudnnBatchNormMode_t mode, cudnnBatchNormOps_t ops, const void* alphaData,
    const void* betaData, const void* alphaParam, const void* betaParam, const cudnnTensorDescriptor_t x,
    const void* xData, const cudnnTensorDescriptor_t y, const void* yData, const cudnnTensorDescriptor_t dy,
    const void* dyData, const cudnnTensorDescriptor_t dz, void* dzData, const cudnnTensorDescriptor_t dx,
    void* dxData, const cudnnTensorDescriptor_t dScaleBias, const void* scale, const void* bias, void* dScale,
    void* dBias, double epsilon, const void* savedMean, const void* savedInvVariance,
    cudnnActivationDescriptor_t activation, void* workspace, size_t workspaceSize, void* reserve,
    size_t reserveSize) {
  Call c("cudnnBatchNormalizationBackwardEx", "%d,%d", static_cast<int>(mode), static_cast<int>(ops));
  return Logged(c, [&] {
    (void)y, (void)yData, (void)dz, (void)dzData, (void)bias, (void)savedMean, (void)savedInvVariance;
    (void)activation, (void)workspace, (void)workspaceSize, (void)reserve, (void)reserveSize;
    if (!handle || !alphaData || !betaData || !alphaParam || !betaParam || !x || !xData || !dy || !dyData || !dx ||
        !dxData || !dScaleBias || !scale || !dScale || !dBias)
      return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!ValidMode(mode) || !SameShape(x, dy) || !SameShape(x, dx) || epsilon < CUDNN_BN_MIN_EPSILON)
      return CUDNN_STATUS_BAD_PARAM;
    // Uses the same int clamp as Apply, since the kernel takes its element count as an int.
    int count = static_cast<int>(std::min<int64_t>(Elements(x), 0x7fffffff));
    void* args[] = {&xData, &dyData, &dxData, &dScale, &dBias, &count};
    return Launched(simgpu::LibraryModule::Launch(kBackward[Half(x)], std::min(simgpu::BlocksFor(count, 256), 65535u),
                                                  1, 1, 256, simgpu_cudnn::StreamOf(handle), args));
  });
}

}  // extern "C"
