// Stand-in libcublasLt.so.13: the handle, the matmul, matrix-layout and
// preference descriptors with their attributes (sizes checked as the header
// states them), one heuristic answer, and the matmul with its bias and ReLU
// epilogues, launched from the library's own module through the simulated
// driver. Every other export answers CUBLAS_STATUS_NOT_SUPPORTED (the generated
// stubs), logged as unimplemented; so does cublasLtMatmulDescInit_internal, as
// descriptors here live only where cublasLt*Create put them.
#include <cublasLt.h>
#include <cuda.h>

#include <cstring>
#include <new>

#include "core.h"
#include "library_module.h"

using simgpu::Call;

// The object behind cublasLtHandle_t. It holds only the context that was current at
// cublasLtCreate, and cublasLtMatmul takes its stream as an argument instead.
struct cublasLtContext {
  CUcontext ctx = nullptr;
};

namespace {

// A descriptor's attributes by id: their bytes and whether they were set.
constexpr int kMaxAttr = 40;
// The single block behind all three descriptor kinds. magic tags the kind, and value holds one
// 8-byte slot per attribute id from 0 to kMaxAttr-1, read by the index that id gives.
struct Attributes {
  uint64_t magic;
  uint64_t value[kMaxAttr];
};
// There is one tag per kind, so a layout handle passed where a matmul descriptor is expected fails
// the check in Of.
constexpr uint64_t kDescMagic = 0x5349'4d4c'5444'4553ull, kLayoutMagic = 0x5349'4d4c'544c'4159ull,
                   kPrefMagic = 0x5349'4d4c'5450'5246ull;

// Selects both the tag in Of and the size table in AttrSize.
enum class Kind { kDesc, kLayout, kPref };

// The size the header gives each attribute's value; 0 for an id it does not list.
size_t AttrSize(Kind kind, int attr) {
  // Ids outside 0..kMaxAttr-1 get 0, so SetAttr and GetAttr never index value with them.
  if (attr < 0 || attr >= kMaxAttr) return 0;
  switch (kind) {
    case Kind::kDesc:
      switch (attr) {
        case CUBLASLT_MATMUL_DESC_BIAS_POINTER: case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER:
        case CUBLASLT_MATMUL_DESC_A_SCALE_POINTER: case CUBLASLT_MATMUL_DESC_B_SCALE_POINTER:
        case CUBLASLT_MATMUL_DESC_C_SCALE_POINTER: case CUBLASLT_MATMUL_DESC_D_SCALE_POINTER:
        case CUBLASLT_MATMUL_DESC_AMAX_D_POINTER: case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_POINTER:
        case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_AMAX_POINTER: case CUBLASLT_MATMUL_DESC_D_OUT_SCALE_POINTER:
        case CUBLASLT_MATMUL_DESC_EMULATION_DESCRIPTOR:
          // Pointer-valued attributes fill the whole 8-byte slot.
          return sizeof(void*);
        case CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE: case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD:
        case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_BATCH_STRIDE: case CUBLASLT_MATMUL_DESC_ALPHA_VECTOR_BATCH_STRIDE:
          return sizeof(int64_t);
        // These ids below the upper bound get 0 and are refused like unknown ids.
        case 9: case 16: case 27: case 28: case 29: case 30: return 0;
        // Every other descriptor id up to CUBLASLT_MATMUL_DESC_EMULATION_DESCRIPTOR is 4 bytes;
        // ids above it are refused.
        default: return attr <= CUBLASLT_MATMUL_DESC_EMULATION_DESCRIPTOR ? sizeof(int32_t) : 0;
      }
    case Kind::kLayout:
      switch (attr) {
        case CUBLASLT_MATRIX_LAYOUT_TYPE: case CUBLASLT_MATRIX_LAYOUT_ORDER: case CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT:
        case CUBLASLT_MATRIX_LAYOUT_BATCH_MODE:
          return sizeof(int32_t);
        case CUBLASLT_MATRIX_LAYOUT_ROWS: case CUBLASLT_MATRIX_LAYOUT_COLS: case CUBLASLT_MATRIX_LAYOUT_LD:
        case CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET: case CUBLASLT_MATRIX_LAYOUT_PLANE_OFFSET:
          return sizeof(int64_t);
        default: return 0;
      }
    case Kind::kPref:
      switch (attr) {
        // In preferences only these two are 8-byte values; the group below is 4-byte.
        case CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES: case CUBLASLT_MATMUL_PREF_IMPL_MASK: return sizeof(uint64_t);
        case CUBLASLT_MATMUL_PREF_SEARCH_MODE: case CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK:
        case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES: case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES:
        case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES: case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES:
        case CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT:
          return sizeof(uint32_t);
        default: return 0;
      }
  }
  // Only reached for a Kind outside the three enumerators.
  return 0;
}

uint64_t MagicOf(Kind kind) {
  return kind == Kind::kDesc ? kDescMagic : kind == Kind::kLayout ? kLayoutMagic : kPrefMagic;
}

// The attributes behind a handle a Create call made; null for anything else.
Attributes* Of(void* handle, Kind kind) {
  // This reads the first 8 bytes behind any non-null handle as a tag. A null handle, or a tag of
  // another kind, gives nullptr.
  auto* a = static_cast<Attributes*>(handle);
  return a && a->magic == MagicOf(kind) ? a : nullptr;
}

template <class Opaque>
Opaque* Make(Kind kind) {
  static_assert(sizeof(Attributes) <= sizeof(Opaque) + sizeof(Attributes), "");
  auto* a = new (std::nothrow) Attributes();
  if (!a) return nullptr;
  a->magic = MagicOf(kind);
  return reinterpret_cast<Opaque*>(a);
}

// Only blocks tagged with this kind are freed. Null or mismatched handles are ignored, and the
// Destroy entry points still return SUCCESS for them.
void Destroy(void* handle, Kind kind) {
  if (Attributes* a = Of(handle, kind)) {
    a->magic = 0;
    delete a;
  }
}

cublasStatus_t SetAttr(void* handle, Kind kind, int attr, const void* buf, size_t size) {
  Attributes* a = Of(handle, kind);
  if (!a) return CUBLAS_STATUS_NOT_INITIALIZED;
  // The size must match exactly. For example, setting CUBLASLT_MATRIX_LAYOUT_ROWS with a 4-byte
  // buffer is refused, because the table wants 8.
  const size_t want = AttrSize(kind, attr);
  if (!buf || want == 0 || size != want) return CUBLAS_STATUS_INVALID_VALUE;
  // Clearing the slot first keeps the high bytes zero when a 4-byte value is stored, so a later
  // 64-bit read of the slot sees no bytes left from an earlier value.
  a->value[attr] = 0;
  std::memcpy(&a->value[attr], buf, size);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t GetAttr(void* handle, Kind kind, int attr, void* buf, size_t size, size_t* written) {
  Attributes* a = Of(handle, kind);
  if (!a) return CUBLAS_STATUS_NOT_INITIALIZED;
  const size_t want = AttrSize(kind, attr);
  if (want == 0) return CUBLAS_STATUS_INVALID_VALUE;
  // A size of 0 is a size query. For example, asking about CUBLASLT_MATRIX_LAYOUT_LD this way sets
  // *written to 8 and copies nothing.
  if (size == 0) {
    if (!written) return CUBLAS_STATUS_INVALID_VALUE;
    *written = want;
    return CUBLAS_STATUS_SUCCESS;
  }
  // Outside a size query, the buffer must be exactly the attribute's size; written is optional.
  if (!buf || size != want) return CUBLAS_STATUS_INVALID_VALUE;
  std::memcpy(buf, &a->value[attr], size);
  if (written) *written = want;
  return CUBLAS_STATUS_SUCCESS;
}

// Same injection wrapper as in the cuBLAS file: when c.failed() is true, the body is skipped and
// c.injected() is returned as the status.
template <class F>
cublasStatus_t Logged(Call& c, F&& body) {
  if (c.failed()) return c.done(static_cast<cublasStatus_t>(c.injected()));
  return c.done(body());
}

// A matrix as its layout gives it.
struct Matrix {
  int type;
  int64_t rows, cols, ld, batch;
};
// Reads the raw slots written by cublasLtMatrixLayoutCreate or SetAttr. The type and batch count
// keep only their low 32 bits, and any batch count below 1 becomes 1.
Matrix MatrixOf(const Attributes* l) {
  return Matrix{static_cast<int>(l->value[CUBLASLT_MATRIX_LAYOUT_TYPE]),
                static_cast<int64_t>(l->value[CUBLASLT_MATRIX_LAYOUT_ROWS]),
                static_cast<int64_t>(l->value[CUBLASLT_MATRIX_LAYOUT_COLS]),
                static_cast<int64_t>(l->value[CUBLASLT_MATRIX_LAYOUT_LD]),
                std::max<int64_t>(1, static_cast<int32_t>(l->value[CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT]))};
}

// The kernels by element type of D (s, h, bf) and by epilogue.
enum Epi { kPlain, kBias, kRelu, kBiasRelu, kBgrad, kNoEpilogue };
// Rows come from ElementOf of D's type, and columns from the first five Epi values in order.
// kNoEpilogue has no column, so ProblemOf must reject it before a launch indexes this table.
const char* const kMatmulKernels[3][5] = {
    {"simblaslt_matmul_s_plain", "simblaslt_matmul_s_bias", "simblaslt_matmul_s_relu", "simblaslt_matmul_s_bias_relu",
     "simblaslt_matmul_s_bgrad"},
    {"simblaslt_matmul_h_plain", "simblaslt_matmul_h_bias", "simblaslt_matmul_h_relu", "simblaslt_matmul_h_bias_relu",
     "simblaslt_matmul_h_bgrad"},
    {"simblaslt_matmul_bf_plain", "simblaslt_matmul_bf_bias", "simblaslt_matmul_bf_relu",
     "simblaslt_matmul_bf_bias_relu", "simblaslt_matmul_bf_bgrad"},
};
// Both 0 and CUBLASLT_EPILOGUE_DEFAULT mean no epilogue. BGRADA and BGRADB share one kernel.
Epi EpilogueOf(uint64_t e) {
  switch (e) {
    case 0: case CUBLASLT_EPILOGUE_DEFAULT: return kPlain;
    case CUBLASLT_EPILOGUE_BIAS: return kBias;
    case CUBLASLT_EPILOGUE_RELU: return kRelu;
    case CUBLASLT_EPILOGUE_RELU_BIAS: return kBiasRelu;
    case CUBLASLT_EPILOGUE_BGRADA: case CUBLASLT_EPILOGUE_BGRADB: return kBgrad;
    default: return kNoEpilogue;
  }
}
// The returned index selects the kMatmulKernels row; -1 marks a type with no kernels.
int ElementOf(int type) {
  switch (type) {
    case CUDA_R_32F: return 0;
    case CUDA_R_16F: return 1;
    case CUDA_R_16BF: return 2;
    default: return -1;
  }
}

// The checked product cublasLtMatmul launches: sizes, the batch (at least 1), the kernel row and
// the epilogue column.
struct Problem {
  int64_t m, n, k, batch;
  int element;
  Epi epilogue;
};

// The product the descriptors describe, checked as the library checks them.
cublasStatus_t ProblemOf(const Attributes* desc, const Attributes* la, const Attributes* lb, const Attributes* lc,
                         const Attributes* ld, Problem* p) {
  if (!desc || !la || !lb || !lc || !ld) return CUBLAS_STATUS_INVALID_VALUE;
  const Matrix a = MatrixOf(la), b = MatrixOf(lb), c = MatrixOf(lc), d = MatrixOf(ld);
  // Any stored op other than CUBLAS_OP_N counts as a transpose, so CUBLAS_OP_C is treated as
  // CUBLAS_OP_T.
  const bool ta = desc->value[CUBLASLT_MATMUL_DESC_TRANSA] != CUBLAS_OP_N;
  const bool tb = desc->value[CUBLASLT_MATMUL_DESC_TRANSB] != CUBLAS_OP_N;
  // For example, TRANSA=T with A stored as 64 rows by 32 columns gives m=32 and k=64. B
  // untransposed as 64x16 then gives kb=64 and n=16, so C and D must both be 32x16.
  const int64_t m = ta ? a.cols : a.rows, k = ta ? a.rows : a.cols;
  const int64_t kb = tb ? b.cols : b.rows, n = tb ? b.rows : b.cols;
  if (k != kb || d.rows != m || d.cols != n || c.rows != m || c.cols != n) return CUBLAS_STATUS_INVALID_VALUE;
  // Leading dimensions are checked against the stored rows of A, B and D; with A at 64 rows, lda
  // must be at least 64.
  if (a.ld < std::max<int64_t>(1, a.rows) || b.ld < std::max<int64_t>(1, b.rows) ||
      d.ld < std::max<int64_t>(1, d.rows))
    return CUBLAS_STATUS_INVALID_VALUE;
  // Each layout keeps its own batch count, and all four must agree.
  if (a.batch != b.batch || d.batch != a.batch || c.batch != d.batch) return CUBLAS_STATUS_INVALID_VALUE;
  p->element = ElementOf(d.type);
  p->epilogue = EpilogueOf(desc->value[CUBLASLT_MATMUL_DESC_EPILOGUE]);
  // The kernel type follows D, and A and B must share a type. An epilogue outside the table is
  // NOT_SUPPORTED, not INVALID_VALUE.
  if (p->element < 0 || a.type != b.type || p->epilogue == kNoEpilogue) return CUBLAS_STATUS_NOT_SUPPORTED;
  // Bias epilogues, and both gradient epilogues, need a non-zero bias pointer slot in the
  // descriptor.
  if ((p->epilogue == kBias || p->epilogue == kBiasRelu || p->epilogue == kBgrad) &&
      desc->value[CUBLASLT_MATMUL_DESC_BIAS_POINTER] == 0)
    return CUBLAS_STATUS_INVALID_VALUE;
  *p = Problem{m, n, k, d.batch, p->element, p->epilogue};
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// Same as cublasCreate_v2: it needs a current driver context and records it in the new handle.
cublasStatus_t CUBLASWINAPI cublasLtCreate(cublasLtHandle_t* handle) {
  Call c("cublasLtCreate");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
    CUcontext ctx = nullptr;
    if (cuCtxGetCurrent(&ctx) != CUDA_SUCCESS || !ctx) return CUBLAS_STATUS_NOT_INITIALIZED;
    auto* h = new (std::nothrow) cublasLtContext();
    if (!h) return CUBLAS_STATUS_ALLOC_FAILED;
    h->ctx = ctx;
    *handle = h;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasLtDestroy(cublasLtHandle_t handle) {
  Call c("cublasLtDestroy");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    delete handle;
    return CUBLAS_STATUS_SUCCESS;
  });
}

// Packs the version the same way as kVersion in the cuBLAS file.
size_t CUBLASWINAPI cublasLtGetVersion(void) {
  Call c("cublasLtGetVersion");
  return c.done(static_cast<size_t>(CUBLAS_VER_MAJOR * 10000 + CUBLAS_VER_MINOR * 100 + CUBLAS_VER_PATCH));
}

size_t CUBLASWINAPI cublasLtGetCudartVersion(void) {
  Call c("cublasLtGetCudartVersion");
  return c.done(static_cast<size_t>(CUDART_VERSION));
}

const char* CUBLASWINAPI cublasLtGetStatusName(cublasStatus_t status) {
  Call c("cublasLtGetStatusName", "%d", static_cast<int>(status));
  c.finish(0);
  // Only three statuses are named; every other value reads as CUBLAS_STATUS_UNKNOWN.
  return status == CUBLAS_STATUS_SUCCESS ? "CUBLAS_STATUS_SUCCESS"
         : status == CUBLAS_STATUS_NOT_SUPPORTED ? "CUBLAS_STATUS_NOT_SUPPORTED"
         : status == CUBLAS_STATUS_INVALID_VALUE ? "CUBLAS_STATUS_INVALID_VALUE"
                                                 : "CUBLAS_STATUS_UNKNOWN";
}

const char* CUBLASWINAPI cublasLtGetStatusString(cublasStatus_t status) {
  Call c("cublasLtGetStatusString", "%d", static_cast<int>(status));
  c.finish(0);
  return status == CUBLAS_STATUS_SUCCESS ? "success" : "the operation failed";
}

// The compute type, scale type and epilogue are stored at creation. The TRANSA and TRANSB slots
// stay 0, which is CUBLAS_OP_N in the cuBLAS header, so a new descriptor means no transposition.
cublasStatus_t CUBLASWINAPI cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* desc, cublasComputeType_t compute,
                                                     cudaDataType_t scale) {
  Call c("cublasLtMatmulDescCreate", "%d,%d", static_cast<int>(compute), static_cast<int>(scale));
  return Logged(c, [&] {
    if (!desc) return CUBLAS_STATUS_INVALID_VALUE;
    auto* d = Make<cublasLtMatmulDescOpaque_t>(Kind::kDesc);
    if (!d) return CUBLAS_STATUS_ALLOC_FAILED;
    Attributes* a = Of(d, Kind::kDesc);
    // Stored as 32-bit values, matching the 4-byte size AttrSize gives these ids, so GetAttr
    // returns them unchanged.
    a->value[CUBLASLT_MATMUL_DESC_COMPUTE_TYPE] = static_cast<uint32_t>(compute);
    a->value[CUBLASLT_MATMUL_DESC_SCALE_TYPE] = static_cast<uint32_t>(scale);
    a->value[CUBLASLT_MATMUL_DESC_EPILOGUE] = CUBLASLT_EPILOGUE_DEFAULT;
    *desc = d;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t desc) {
  Call c("cublasLtMatmulDescDestroy");
  return Logged(c, [&] {
    Destroy(desc, Kind::kDesc);
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t desc,
                                                           cublasLtMatmulDescAttributes_t attr, const void* buf,
                                                           size_t size) {
  Call c("cublasLtMatmulDescSetAttribute", "%d,%zu", static_cast<int>(attr), size);
  return Logged(c, [&] { return SetAttr(desc, Kind::kDesc, attr, buf, size); });
}

cublasStatus_t CUBLASWINAPI cublasLtMatmulDescGetAttribute(cublasLtMatmulDesc_t desc,
                                                           cublasLtMatmulDescAttributes_t attr, void* buf,
                                                           size_t size, size_t* written) {
  Call c("cublasLtMatmulDescGetAttribute", "%d,%zu", static_cast<int>(attr), size);
  return Logged(c, [&] { return GetAttr(desc, Kind::kDesc, attr, buf, size, written); });
}

// Rows, columns and ld fill their 8-byte slots. The batch count starts at 1, so a layout never
// given a batch describes one matrix.
cublasStatus_t CUBLASWINAPI cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* layout, cudaDataType type,
                                                       uint64_t rows, uint64_t cols, int64_t ld) {
  Call c("cublasLtMatrixLayoutCreate", "%d,%llu,%llu,%lld", static_cast<int>(type),
         static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols), static_cast<long long>(ld));
  return Logged(c, [&] {
    if (!layout) return CUBLAS_STATUS_INVALID_VALUE;
    auto* l = Make<cublasLtMatrixLayoutOpaque_t>(Kind::kLayout);
    if (!l) return CUBLAS_STATUS_ALLOC_FAILED;
    Attributes* a = Of(l, Kind::kLayout);
    a->value[CUBLASLT_MATRIX_LAYOUT_TYPE] = static_cast<uint32_t>(type);
    a->value[CUBLASLT_MATRIX_LAYOUT_ROWS] = rows;
    a->value[CUBLASLT_MATRIX_LAYOUT_COLS] = cols;
    // A negative ld is kept as its bit pattern and reads back negative in MatrixOf, where the
    // leading-dimension check in ProblemOf refuses it.
    a->value[CUBLASLT_MATRIX_LAYOUT_LD] = static_cast<uint64_t>(ld);
    a->value[CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT] = 1;
    *layout = l;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t layout) {
  Call c("cublasLtMatrixLayoutDestroy");
  return Logged(c, [&] {
    Destroy(layout, Kind::kLayout);
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t layout,
                                                             cublasLtMatrixLayoutAttribute_t attr, const void* buf,
                                                             size_t size) {
  Call c("cublasLtMatrixLayoutSetAttribute", "%d,%zu", static_cast<int>(attr), size);
  return Logged(c, [&] { return SetAttr(layout, Kind::kLayout, attr, buf, size); });
}

cublasStatus_t CUBLASWINAPI cublasLtMatrixLayoutGetAttribute(cublasLtMatrixLayout_t layout,
                                                             cublasLtMatrixLayoutAttribute_t attr, void* buf,
                                                             size_t size, size_t* written) {
  Call c("cublasLtMatrixLayoutGetAttribute", "%d,%zu", static_cast<int>(attr), size);
  return Logged(c, [&] { return GetAttr(layout, Kind::kLayout, attr, buf, size, written); });
}

// A preference starts with every attribute 0.
cublasStatus_t CUBLASWINAPI cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  Call c("cublasLtMatmulPreferenceCreate");
  return Logged(c, [&] {
    if (!pref) return CUBLAS_STATUS_INVALID_VALUE;
    auto* p = Make<cublasLtMatmulPreferenceOpaque_t>(Kind::kPref);
    if (!p) return CUBLAS_STATUS_ALLOC_FAILED;
    *pref = p;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
  Call c("cublasLtMatmulPreferenceDestroy");
  return Logged(c, [&] {
    Destroy(pref, Kind::kPref);
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t CUBLASWINAPI cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                                 cublasLtMatmulPreferenceAttributes_t attr,
                                                                 const void* buf, size_t size) {
  Call c("cublasLtMatmulPreferenceSetAttribute", "%d,%zu", static_cast<int>(attr), size);
  return Logged(c, [&] { return SetAttr(pref, Kind::kPref, attr, buf, size); });
}

cublasStatus_t CUBLASWINAPI cublasLtMatmulPreferenceGetAttribute(cublasLtMatmulPreference_t pref,
                                                                 cublasLtMatmulPreferenceAttributes_t attr, void* buf,
                                                                 size_t size, size_t* written) {
  Call c("cublasLtMatmulPreferenceGetAttribute", "%d,%zu", static_cast<int>(attr), size);
  return Logged(c, [&] { return GetAttr(pref, Kind::kPref, attr, buf, size, written); });
}

// Runs the same checks as cublasLtMatmul through ProblemOf, so a heuristic answer is given only
// for a product the matmul will accept.
cublasStatus_t CUBLASWINAPI cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc,
                                                           cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                                                           cublasLtMatrixLayout_t cl, cublasLtMatrixLayout_t d,
                                                           cublasLtMatmulPreference_t pref, int requested,
                                                           cublasLtMatmulHeuristicResult_t results[],
                                                           int* returned) {
  Call c("cublasLtMatmulAlgoGetHeuristic", "%d", requested);
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    // The preference must be a live preference handle; requested must be at least 1.
    if (requested <= 0 || !results || !returned || !Of(pref, Kind::kPref)) return CUBLAS_STATUS_INVALID_VALUE;
    Problem p{};
    const cublasStatus_t s = ProblemOf(Of(desc, Kind::kDesc), Of(a, Kind::kLayout), Of(b, Kind::kLayout),
                                       Of(cl, Kind::kLayout), Of(d, Kind::kLayout), &p);
    *returned = 0;
    if (s != CUBLAS_STATUS_SUCCESS) return s;
    // One algorithm, needing no workspace; its id in the opaque data.
    std::memset(&results[0], 0, sizeof results[0]);
    // The first word records the epilogue; for example, kBias (1) gives 2.
    results[0].algo.data[0] = 1 + static_cast<uint64_t>(p.epilogue);
    results[0].workspaceSize = 0;
    results[0].state = CUBLAS_STATUS_SUCCESS;
    results[0].wavesCount = 1.0f;
    *returned = 1;
    return CUBLAS_STATUS_SUCCESS;
  });
}

// The product is re-derived from the descriptors on every call. The kernel comes from D's type and
// the epilogue, and the launch goes on the stream passed here rather than on anything held by the
// handle.
cublasStatus_t CUBLASWINAPI cublasLtMatmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, const void* alpha,
                                           const void* A, cublasLtMatrixLayout_t la, const void* B,
                                           cublasLtMatrixLayout_t lb, const void* beta, const void* C,
                                           cublasLtMatrixLayout_t lc, void* D, cublasLtMatrixLayout_t ld,
                                           const cublasLtMatmulAlgo_t* algo, void* workspace, size_t workspaceSize,
                                           cudaStream_t stream) {
  Call c("cublasLtMatmul");
  return Logged(c, [&] {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    // A non-zero workspace size needs a workspace pointer; a null workspace with size 0 passes.
    if (!alpha || !beta || (workspaceSize && !workspace)) return CUBLAS_STATUS_INVALID_VALUE;
    Problem p{};
    const Attributes* dsc = Of(desc, Kind::kDesc);
    if (cublasStatus_t s = ProblemOf(dsc, Of(la, Kind::kLayout), Of(lb, Kind::kLayout), Of(lc, Kind::kLayout),
                                     Of(ld, Kind::kLayout), &p);
        s != CUBLAS_STATUS_SUCCESS)
      return s;
    (void)algo;  // every algorithm runs the same kernels here
    // MatrixOf keeps the batch at least 1, so only empty m or n skips the launch; k == 0 still
    // launches.
    if (p.m == 0 || p.n == 0) return CUBLAS_STATUS_SUCCESS;
    // Sizes are narrowed to the kernels' int parameters.
    int m = static_cast<int>(p.m), n = static_cast<int>(p.n), k = static_cast<int>(p.k), epi = 0;
    const void* a = A;
    const void* b = B;
    const void* cc = C;
    void* d = D;
    // The slot holds the raw pointer stored through SetAttr; it stays 0 when no bias was set,
    // which is allowed for the plain and ReLU epilogues.
    const void* bias = reinterpret_cast<const void*>(dsc->value[CUBLASLT_MATMUL_DESC_BIAS_POINTER]);
    // Each entry is the address of a local holding one kernel argument, in the kernel's parameter
    // order.
    void* args[] = {&m, &n, &k, &a, &b, &cc, &d, &bias, &epi};
    // The grid is BlocksFor(m, 128) blocks in x, n in y and the batch in z, each of y and z capped
    // at 65535, with 128 threads per block.
    const CUresult r = simgpu::LibraryModule::Launch(
        kMatmulKernels[p.element][p.epilogue], simgpu::BlocksFor(p.m, 128),
        static_cast<unsigned>(std::min<int64_t>(p.n, 65535)), static_cast<unsigned>(std::min<int64_t>(p.batch, 65535)),
        128, reinterpret_cast<CUstream>(stream), args);
    // Every driver error becomes CUBLAS_STATUS_EXECUTION_FAILED.
    return r == CUDA_SUCCESS ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
  });
}

}  // extern "C"
