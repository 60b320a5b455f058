// The graph (backend) API of the stand-in libcudnn.so.9: descriptors keep the
// attributes they are given, by name, with their type and elements; a
// finalized heuristics descriptor answers one engine configuration for its
// operation graph; an execution plan runs as one launch of the library's own
// module (a convolution, its gradients, a fused attention or a pointwise graph),
// the kernel chosen by the graph's operations and sized by its largest tensor.
#include <cudnn_graph.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "cudnn_internal.h"
#include "core.h"
#include "library_module.h"

using simgpu::Call;

namespace {

// Tags a live Descriptor: Of accepts a handle only when this value is present, and destroying a
// descriptor zeroes it before the delete.
constexpr uint32_t kMagic = 0x53494d44u;

// One attribute as stored: its element count is bytes.size() divided by ElementSize(type), so an
// empty vector reads back as zero elements.
struct Value {
  cudnnBackendAttributeType_t type;
  std::vector<unsigned char> bytes;  // the elements, each ElementSize(type) bytes
};

// Attributes are keyed by name and replaced whole on each set. Once finalized is true,
// SetAttribute and Finalize refuse the descriptor while GetAttribute and Execute accept it.
struct Descriptor {
  uint32_t magic = kMagic;
  cudnnBackendDescriptorType_t type;
  bool finalized = false;
  std::map<int, Value> attrs;
};

// Descriptors the library made itself (the engines and configurations a
// heuristic answers, the copies of descriptors given as attributes): they live
// as long as the process, as handles to them are copied into the caller's
// descriptors. Beyond the bound, calls that need one fail as out of memory.
constexpr size_t kMaxOwned = 1 << 20;
// Guards g_owned, since Owned may be reached from several threads.
std::mutex g_ownedMu;
// Held through a pointer that is never deleted, so the list and the descriptors it records are not
// torn down at process exit.
std::vector<Descriptor*>* g_owned = new std::vector<Descriptor*>();

// 64-bit scalars, pointers and descriptor handles take 8 bytes; boolean and char take 1; a
// fraction takes its struct size; any other type up to CUDNN_TYPE_MOE_GROUPED_MATMUL_MODE is a
// 4-byte int or enum. Anything beyond gives 0, which SetAttribute rejects as BAD_PARAM.
size_t ElementSize(cudnnBackendAttributeType_t t) {
  switch (t) {
    case CUDNN_TYPE_HANDLE: case CUDNN_TYPE_INT64: case CUDNN_TYPE_DOUBLE: case CUDNN_TYPE_VOID_PTR:
    case CUDNN_TYPE_BACKEND_DESCRIPTOR:
      return 8;
    case CUDNN_TYPE_BOOLEAN: case CUDNN_TYPE_CHAR: return 1;
    case CUDNN_TYPE_FRACTION: return sizeof(cudnnFraction_t);
    default: return static_cast<unsigned>(t) <= CUDNN_TYPE_MOE_GROUPED_MATMUL_MODE ? 4 : 0;
  }
}

// Every entry point resolves handles through this; a null or untagged handle gives null.
Descriptor* Of(cudnnBackendDescriptor_t d) {
  auto* p = reinterpret_cast<Descriptor*>(d);
  return p && p->magic == kMagic ? p : nullptr;
}

const Value* Find(const Descriptor* d, int name) {
  auto it = d->attrs.find(name);
  return it == d->attrs.end() ? nullptr : &it->second;
}

// Decodes a descriptor-typed attribute into its handles, 8 bytes each, skipping any handle that is
// not tagged. A null d, a missing attribute or one of another type gives an empty list, as does a
// trailing partial element.
std::vector<Descriptor*> Descriptors(const Descriptor* d, int name) {
  std::vector<Descriptor*> out;
  const Value* v = d ? Find(d, name) : nullptr;
  if (!v || v->type != CUDNN_TYPE_BACKEND_DESCRIPTOR) return out;
  for (size_t i = 0; i + 8 <= v->bytes.size(); i += 8) {
    cudnnBackendDescriptor_t h;
    std::memcpy(&h, v->bytes.data() + i, 8);
    if (Descriptor* e = Of(h)) out.push_back(e);
  }
  return out;
}

// Stores exactly one element of the given type, replacing any earlier value of that name.
void SetOne(Descriptor* d, int name, cudnnBackendAttributeType_t type, const void* value) {
  const unsigned char* p = static_cast<const unsigned char*>(value);
  d->attrs[name] = Value{type, std::vector<unsigned char>(p, p + ElementSize(type))};
}

// Library-made descriptors start finalized, so callers can read them at once but never set
// attributes on them. Null comes back when the bound is reached or the allocation fails; the check
// and the push happen under the mutex.
Descriptor* Owned(cudnnBackendDescriptorType_t type) {
  std::lock_guard<std::mutex> lk(g_ownedMu);
  if (g_owned->size() >= kMaxOwned) return nullptr;
  auto* d = new (std::nothrow) Descriptor();
  if (!d) return nullptr;
  d->type = type;
  d->finalized = true;
  g_owned->push_back(d);
  return d;
}

// What finalizing checks: the attributes each kind cannot do without.
cudnnStatus_t Check(const Descriptor* d) {
  // Tests only that each attribute is present, not its type or count.
  auto need = [&](std::initializer_list<int> names) {
    for (int n : names)
      if (!Find(d, n)) return false;
    return true;
  };
  switch (d->type) {
    case CUDNN_BACKEND_TENSOR_DESCRIPTOR:
      return need({CUDNN_ATTR_TENSOR_DATA_TYPE, CUDNN_ATTR_TENSOR_DIMENSIONS, CUDNN_ATTR_TENSOR_STRIDES,
                   CUDNN_ATTR_TENSOR_UNIQUE_ID, CUDNN_ATTR_TENSOR_BYTE_ALIGNMENT})
                 ? CUDNN_STATUS_SUCCESS
                 : CUDNN_STATUS_BAD_PARAM;
    case CUDNN_BACKEND_OPERATIONGRAPH_DESCRIPTOR:
      return need({CUDNN_ATTR_OPERATIONGRAPH_OPS}) ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_BAD_PARAM;
    case CUDNN_BACKEND_ENGINEHEUR_DESCRIPTOR:
      return need({CUDNN_ATTR_ENGINEHEUR_OPERATION_GRAPH, CUDNN_ATTR_ENGINEHEUR_MODE}) ? CUDNN_STATUS_SUCCESS
                                                                                        : CUDNN_STATUS_BAD_PARAM;
    case CUDNN_BACKEND_ENGINE_DESCRIPTOR:
      return need({CUDNN_ATTR_ENGINE_OPERATION_GRAPH, CUDNN_ATTR_ENGINE_GLOBAL_INDEX}) ? CUDNN_STATUS_SUCCESS
                                                                                        : CUDNN_STATUS_BAD_PARAM;
    case CUDNN_BACKEND_ENGINECFG_DESCRIPTOR:
      return need({CUDNN_ATTR_ENGINECFG_ENGINE}) ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_BAD_PARAM;
    case CUDNN_BACKEND_EXECUTION_PLAN_DESCRIPTOR:
      return need({CUDNN_ATTR_EXECUTION_PLAN_ENGINE_CONFIG}) ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_BAD_PARAM;
    case CUDNN_BACKEND_VARIANT_PACK_DESCRIPTOR:
      return need({CUDNN_ATTR_VARIANT_PACK_UNIQUE_IDS, CUDNN_ATTR_VARIANT_PACK_DATA_POINTERS})
                 ? CUDNN_STATUS_SUCCESS
                 : CUDNN_STATUS_BAD_PARAM;
    // Operation descriptors and any other kind not listed finalize without a check.
    default: return CUDNN_STATUS_SUCCESS;
  }
}

// Declared ahead because Answer calls Derive and Derive calls Answer.
cudnnStatus_t Derive(Descriptor* d);

// A descriptor given as an attribute is taken as it is then: the caller may
// change or destroy its own afterwards. The elements become handles to copies.
cudnnStatus_t Snapshot(Value* v) {
  // Each handle is replaced in place by a handle to a library-owned copy holding the source's
  // attributes and finalized state. Descriptor handles inside those attributes were already
  // snapshotted when they were set, so copying the map is enough. One untagged handle fails the
  // whole set with BAD_PARAM.
  for (size_t i = 0; i + 8 <= v->bytes.size(); i += 8) {
    cudnnBackendDescriptor_t h;
    std::memcpy(&h, v->bytes.data() + i, 8);
    const Descriptor* from = Of(h);
    if (!from) return CUDNN_STATUS_BAD_PARAM;
    Descriptor* copy = Owned(from->type);
    if (!copy) return CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED;
    copy->attrs = from->attrs;
    copy->finalized = from->finalized;
    std::memcpy(v->bytes.data() + i, &copy, 8);
  }
  return CUDNN_STATUS_SUCCESS;
}

// A finalized heuristic's answer: one engine (index 0) for its graph, in a configuration with no knobs.
cudnnStatus_t Answer(Descriptor* heur) {
  // Both descriptors are made before either is filled; if either cannot be made the heuristic is
  // left without results.
  Descriptor* engine = Owned(CUDNN_BACKEND_ENGINE_DESCRIPTOR);
  Descriptor* cfg = Owned(CUDNN_BACKEND_ENGINECFG_DESCRIPTOR);
  if (!engine || !cfg) return CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED;
  // Check has already required this attribute, so operator[] copies the existing value, a handle
  // to the same library-owned graph copy, rather than creating an empty one.
  engine->attrs[CUDNN_ATTR_ENGINE_OPERATION_GRAPH] = heur->attrs[CUDNN_ATTR_ENGINEHEUR_OPERATION_GRAPH];
  const int64_t index = 0;
  SetOne(engine, CUDNN_ATTR_ENGINE_GLOBAL_INDEX, CUDNN_TYPE_INT64, &index);
  // Derive on an engine or a configuration only adds values and always returns success.
  Derive(engine);
  SetOne(cfg, CUDNN_ATTR_ENGINECFG_ENGINE, CUDNN_TYPE_BACKEND_DESCRIPTOR, &engine);
  Derive(cfg);
  // The results hold exactly one configuration, so a caller asking for more gets a count of 1.
  SetOne(heur, CUDNN_ATTR_ENGINEHEUR_RESULTS, CUDNN_TYPE_BACKEND_DESCRIPTOR, &cfg);
  return CUDNN_STATUS_SUCCESS;
}

// Values the library computes rather than keeps: an engine has no knobs and
// no notes, a configuration chooses no knob.
cudnnStatus_t Derive(Descriptor* d) {
  // Runs at finalize after Check. Engine and plan values overwrite any the caller set; knob
  // choices use try_emplace, so a caller's own choice stays. The empty vectors read back as zero
  // elements.
  if (d->type == CUDNN_BACKEND_ENGINE_DESCRIPTOR) {
    d->attrs[CUDNN_ATTR_ENGINE_KNOB_INFO] = Value{CUDNN_TYPE_BACKEND_DESCRIPTOR, {}};
    d->attrs[CUDNN_ATTR_ENGINE_NUMERICAL_NOTE] = Value{CUDNN_TYPE_NUMERICAL_NOTE, {}};
    d->attrs[CUDNN_ATTR_ENGINE_BEHAVIOR_NOTE] = Value{CUDNN_TYPE_BEHAVIOR_NOTE, {}};
  } else if (d->type == CUDNN_BACKEND_ENGINECFG_DESCRIPTOR) {
    d->attrs.try_emplace(CUDNN_ATTR_ENGINECFG_KNOB_CHOICES, Value{CUDNN_TYPE_BACKEND_DESCRIPTOR, {}});
    const int64_t workspace = 0;
    const int32_t shared = 0;
    SetOne(d, CUDNN_ATTR_ENGINECFG_WORKSPACE_SIZE, CUDNN_TYPE_INT64, &workspace);
    SetOne(d, CUDNN_ATTR_ENGINECFG_SHARED_MEMORY_USED, CUDNN_TYPE_INT32, &shared);
  } else if (d->type == CUDNN_BACKEND_OPERATIONGRAPH_DESCRIPTOR) {
    const int64_t engines = 1;
    SetOne(d, CUDNN_ATTR_OPERATIONGRAPH_ENGINE_GLOBAL_COUNT, CUDNN_TYPE_INT64, &engines);
  } else if (d->type == CUDNN_BACKEND_ENGINEHEUR_DESCRIPTOR) {
    // Finalizing a heuristic builds its answer, and the finalize status is Answer's.
    return Answer(d);
  } else if (d->type == CUDNN_BACKEND_EXECUTION_PLAN_DESCRIPTOR) {
    const int64_t workspace = 0;
    SetOne(d, CUDNN_ATTR_EXECUTION_PLAN_WORKSPACE_SIZE, CUDNN_TYPE_INT64, &workspace);
  }
  return CUDNN_STATUS_SUCCESS;
}

// The operations of the plan's graph, and the largest tensor they name
// (elements) with whether any is of half precision.
struct Work {
  std::vector<cudnnBackendDescriptorType_t> ops;
  // Starts at 1, so a graph naming no tensors still launches with a count of 1.
  int64_t elements = 1;
  bool half = false;
};
// Follows plan to configuration to engine to graph to operations, visiting every handle at each
// level, and collects each operation's kind. Every descriptor-typed attribute of an operation is
// scanned for tensors, each sized as the product of its dimensions; for example dimensions {2, 3,
// 4} give 24 elements, and a tensor without dimensions counts as 1.
Work WorkOf(const Descriptor* plan) {
  Work w;
  for (Descriptor* cfg : Descriptors(plan, CUDNN_ATTR_EXECUTION_PLAN_ENGINE_CONFIG))
    for (Descriptor* engine : Descriptors(cfg, CUDNN_ATTR_ENGINECFG_ENGINE))
      for (Descriptor* graph : Descriptors(engine, CUDNN_ATTR_ENGINE_OPERATION_GRAPH))
        for (Descriptor* op : Descriptors(graph, CUDNN_ATTR_OPERATIONGRAPH_OPS)) {
          w.ops.push_back(op->type);
          for (const auto& [name, value] : op->attrs) {
            if (value.type != CUDNN_TYPE_BACKEND_DESCRIPTOR) continue;
            for (Descriptor* t : Descriptors(op, name)) {
              if (t->type != CUDNN_BACKEND_TENSOR_DESCRIPTOR) continue;
              const Value* dims = Find(t, CUDNN_ATTR_TENSOR_DIMENSIONS);
              const Value* type = Find(t, CUDNN_ATTR_TENSOR_DATA_TYPE);
              int64_t n = 1;
              for (size_t i = 0; dims && i + 8 <= dims->bytes.size(); i += 8) {
                int64_t e;
                std::memcpy(&e, dims->bytes.data() + i, 8);
                n *= e;
              }
              w.elements = std::max(w.elements, n);
              int dt = 0;
              // The data type is read as a 4-byte enum; a missing or short value leaves dt at 0,
              // which counts as not half.
              if (type && type->bytes.size() >= 4) std::memcpy(&dt, type->bytes.data(), 4);
              // One half or bfloat16 tensor anywhere in the graph selects the half kernel for the
              // whole launch.
              w.half = w.half || dt == CUDNN_DATA_HALF || dt == CUDNN_DATA_BFLOAT16;
            }
          }
        }
  return w;
}

// The kernel a graph runs as: a convolution or one of its gradients, attention
// (a graph with matmuls), else its pointwise steps.
const char* KernelOf(const Work& w) {
  // The tests run in a fixed precedence: forward convolution, data gradient, filter gradient,
  // attention backward, attention forward, matmul, then pointwise. A graph holding a forward
  // convolution and pointwise steps therefore runs the convolution kernel.
  auto has = [&](cudnnBackendDescriptorType_t t) { return std::find(w.ops.begin(), w.ops.end(), t) != w.ops.end(); };
  // Index into each pair below: 0 for the float kernel, 1 for the half kernel.
  const int h = w.half ? 1 : 0;
  static const char* const kConv[2] = {"_ZN6simdnn18conv_implicit_gemmIfEEvPKT_S3_PS1_iiiiiii",
                                       "_ZN6simdnn18conv_implicit_gemmI6__halfEEvPKT_S4_PS2_iiiiiii"};
  static const char* const kDgrad[2] = {"_ZN6simdnn10conv_dgradIfEEvPKT_S3_PS1_i",
                                        "_ZN6simdnn10conv_dgradI6__halfEEvPKT_S4_PS2_i"};
  static const char* const kWgrad[2] = {"_ZN6simdnn10conv_wgradIfEEvPKT_S3_PS1_i",
                                        "_ZN6simdnn10conv_wgradI6__halfEEvPKT_S4_PS2_i"};
  static const char* const kAttn[2] = {"_ZN6simdnn15fused_attentionIfEEvPKT_PS1_i",
                                       "_ZN6simdnn15fused_attentionI6__halfEEvPKT_PS2_i"};
  static const char* const kAttnBwd[2] = {"_ZN6simdnn24fused_attention_backwardIfEEvPKT_PS1_i",
                                          "_ZN6simdnn24fused_attention_backwardI6__halfEEvPKT_PS2_i"};
  static const char* const kPointwise[2] = {"_ZN6simdnn9pointwiseIfEEvPKT_PS1_i",
                                            "_ZN6simdnn9pointwiseI6__halfEEvPKT_PS2_i"};
  if (has(CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR)) return kConv[h];
  if (has(CUDNN_BACKEND_OPERATION_CONVOLUTION_BACKWARD_DATA_DESCRIPTOR)) return kDgrad[h];
  if (has(CUDNN_BACKEND_OPERATION_CONVOLUTION_BACKWARD_FILTER_DESCRIPTOR)) return kWgrad[h];
  if (has(CUDNN_BACKEND_OPERATION_SDPA_BWD_DESCRIPTOR)) return kAttnBwd[h];
  if (has(CUDNN_BACKEND_OPERATION_SDPA_FWD_DESCRIPTOR)) return kAttn[h];
  // Counting matmuls: two give forward attention, while four, for example, give the backward
  // kernel.
  if (has(CUDNN_BACKEND_OPERATION_MATMUL_DESCRIPTOR)) {
    // Backward attention graphs have more matmuls than the forward's two.
    return std::count(w.ops.begin(), w.ops.end(), CUDNN_BACKEND_OPERATION_MATMUL_DESCRIPTOR) > 2 ? kAttnBwd[h]
                                                                                               : kAttn[h];
  }
  return kPointwise[h];
}

// Same failure-injection wrapper as the handle API uses, kept local to this unit.
template <class F>
cudnnStatus_t Logged(Call& c, F&& body) {
  if (c.failed()) return c.done(static_cast<cudnnStatus_t>(c.injected()));
  return c.done(body());
}

}  // namespace

extern "C" {

// Types past CUDNN_BACKEND_OPERATION_SDPA_BWD_DESCRIPTOR are BAD_PARAM. The new descriptor is
// unfinalized, not recorded in g_owned, and belongs to the caller until destroyed.
cudnnStatus_t CUDNNWINAPI cudnnBackendCreateDescriptor(cudnnBackendDescriptorType_t type,
                                                       cudnnBackendDescriptor_t* descriptor) {
  Call c("cudnnBackendCreateDescriptor", "%d", static_cast<int>(type));
  return Logged(c, [&] {
    if (!descriptor) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (static_cast<unsigned>(type) > CUDNN_BACKEND_OPERATION_SDPA_BWD_DESCRIPTOR) return CUDNN_STATUS_BAD_PARAM;
    auto* d = new (std::nothrow) Descriptor();
    if (!d) return CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED;
    d->type = type;
    *descriptor = reinterpret_cast<cudnnBackendDescriptor_t>(d);
    return CUDNN_STATUS_SUCCESS;
  });
}

// Only tagged handles are accepted; the tag is cleared before the delete.
cudnnStatus_t CUDNNWINAPI cudnnBackendDestroyDescriptor(cudnnBackendDescriptor_t descriptor) {
  Call c("cudnnBackendDestroyDescriptor");
  return Logged(c, [&] {
    Descriptor* d = Of(descriptor);
    if (!d) return CUDNN_STATUS_BAD_PARAM;
    d->magic = 0;
    delete d;
    return CUDNN_STATUS_SUCCESS;
  });
}

cudnnStatus_t CUDNNWINAPI cudnnBackendFinalize(cudnnBackendDescriptor_t descriptor) {
  // Resolved before the Call so the log can show the descriptor type, or -1 for a handle that is
  // not a descriptor.
  Descriptor* d = Of(descriptor);
  Call c("cudnnBackendFinalize", "%d", d ? static_cast<int>(d->type) : -1);
  return Logged(c, [&] {
    if (!d) return CUDNN_STATUS_BAD_PARAM;
    // A second finalize is BAD_PARAM.
    if (d->finalized) return CUDNN_STATUS_BAD_PARAM;
    if (cudnnStatus_t s = Check(d); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = Derive(d); s != CUDNN_STATUS_SUCCESS) return s;
    // Set only after Check and Derive succeed, so a finalize refused for a missing attribute can
    // be retried once it is set.
    d->finalized = true;
    return CUDNN_STATUS_SUCCESS;
  });
}

cudnnStatus_t CUDNNWINAPI cudnnBackendSetAttribute(cudnnBackendDescriptor_t descriptor,
                                                   cudnnBackendAttributeName_t name,
                                                   cudnnBackendAttributeType_t type, int64_t count,
                                                   const void* elements) {
  Descriptor* d = Of(descriptor);
  Call c("cudnnBackendSetAttribute", "%d,%d,%d,%lld", d ? static_cast<int>(d->type) : -1, static_cast<int>(name),
         static_cast<int>(type), static_cast<long long>(count));
  return Logged(c, [&] {
    if (!d) return CUDNN_STATUS_BAD_PARAM;
    if (d->finalized) return CUDNN_STATUS_BAD_PARAM;  // a finalized descriptor is read-only
    const size_t size = ElementSize(type);
    // A count of 0 is allowed with null elements and stores an empty value; a negative count, or a
    // positive count with no array, is rejected.
    if (size == 0 || count < 0 || (count > 0 && !elements)) return CUDNN_STATUS_BAD_PARAM;
    const unsigned char* p = static_cast<const unsigned char*>(elements);
    // Copies size times count bytes; for example three INT64 dimensions take 24 bytes.
    Value v{type, std::vector<unsigned char>(p, p + size * static_cast<size_t>(count))};
    if (type == CUDNN_TYPE_BACKEND_DESCRIPTOR) {
      // Copies are made before storing, so a failed snapshot leaves the earlier value of this name
      // in place.
      if (cudnnStatus_t s = Snapshot(&v); s != CUDNN_STATUS_SUCCESS) return s;
    }
    d->attrs[name] = std::move(v);
    return CUDNN_STATUS_SUCCESS;
  });
}

cudnnStatus_t CUDNNWINAPI cudnnBackendGetAttribute(cudnnBackendDescriptor_t const descriptor,
                                                   cudnnBackendAttributeName_t name,
                                                   cudnnBackendAttributeType_t type, int64_t requested,
                                                   int64_t* count, void* elements) {
  Descriptor* d = Of(descriptor);
  Call c("cudnnBackendGetAttribute", "%d,%d,%d,%lld", d ? static_cast<int>(d->type) : -1, static_cast<int>(name),
         static_cast<int>(type), static_cast<long long>(requested));
  return Logged(c, [&] {
    if (!d) return CUDNN_STATUS_BAD_PARAM;
    // Only finalized descriptors can be read.
    if (!d->finalized) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    const Value* v = Find(d, name);
    if (!v) return CUDNN_STATUS_BAD_PARAM;
    // The requested type must equal the stored one exactly; no conversion is made.
    if (v->type != type) return CUDNN_STATUS_BAD_PARAM_ATTRIBUTE_TYPE;
    const size_t size = ElementSize(type);
    const int64_t have = static_cast<int64_t>(v->bytes.size() / size);
    if (requested < 0) return CUDNN_STATUS_BAD_PARAM;
    // The full stored count is reported whatever was requested: with 4 stored and 2 requested, 2
    // elements are copied and *count is 4.
    if (count) *count = have;
    // Without an array the call only counts, whatever it asked for.
    const int64_t n = elements ? std::min(requested, have) : 0;
    if (type != CUDNN_TYPE_BACKEND_DESCRIPTOR) {
      if (n > 0) std::memcpy(elements, v->bytes.data(), static_cast<size_t>(n) * size);
      return CUDNN_STATUS_SUCCESS;
    }
    // Descriptors come back as copies into the caller's own, made with the same type.
    for (int64_t i = 0; i < n; ++i) {
      cudnnBackendDescriptor_t src, dst;
      std::memcpy(&src, v->bytes.data() + i * 8, 8);
      std::memcpy(&dst, static_cast<unsigned char*>(elements) + i * 8, 8);
      Descriptor* from = Of(src);
      Descriptor* to = Of(dst);
      if (!from || !to) return CUDNN_STATUS_BAD_PARAM;
      if (from->type != to->type) return CUDNN_STATUS_BAD_PARAM_DESCRIPTOR_TYPE;
      to->attrs = from->attrs;
      to->finalized = from->finalized;
    }
    return CUDNN_STATUS_SUCCESS;
  });
}

cudnnStatus_t CUDNNWINAPI cudnnBackendExecute(cudnnHandle_t handle, cudnnBackendDescriptor_t executionPlan,
                                              cudnnBackendDescriptor_t variantPack) {
  Call c("cudnnBackendExecute");
  return Logged(c, [&] {
    if (!handle) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    Descriptor* plan = Of(executionPlan);
    Descriptor* pack = Of(variantPack);
    if (!plan || !pack || plan->type != CUDNN_BACKEND_EXECUTION_PLAN_DESCRIPTOR ||
        pack->type != CUDNN_BACKEND_VARIANT_PACK_DESCRIPTOR)
      return CUDNN_STATUS_BAD_PARAM;
    // Both the plan and the pack must be finalized.
    if (!plan->finalized || !pack->finalized) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    const Value* ptrs = Find(pack, CUDNN_ATTR_VARIANT_PACK_DATA_POINTERS);
    const Value* ids = Find(pack, CUDNN_ATTR_VARIANT_PACK_UNIQUE_IDS);
    // The pointer and id lists must have the same byte length; the ids are not otherwise
    // consulted.
    if (!ptrs || !ids || ptrs->bytes.size() != ids->bytes.size()) return CUDNN_STATUS_BAD_PARAM;
    const Work w = WorkOf(plan);
    // A plan whose graph yields no operations cannot be run.
    if (w.ops.empty()) return CUDNN_STATUS_BAD_PARAM;
    const void* in = nullptr;
    void* out = nullptr;
    // Data pointers are taken by position: the first is the input, the second the output; a
    // shorter list leaves them null.
    if (ptrs->bytes.size() >= 8) std::memcpy(&in, ptrs->bytes.data(), 8);
    if (ptrs->bytes.size() >= 16) std::memcpy(&out, ptrs->bytes.data() + 8, 8);
    // Clamped to the largest int, since the kernels take the count as an int.
    int count = static_cast<int>(std::min<int64_t>(w.elements, 0x7fffffff));
    const char* kernel = KernelOf(w);
    const bool conv = std::strstr(kernel, "conv_implicit_gemm") != nullptr;
    int dims[6] = {1, 1, 1, 1, 1, 1};
    // The convolution kernel takes the input twice, then the output, the count and six dimensions
    // all set to 1; every other kernel takes input, output and count.
    void* convArgs[] = {&in, &in, &out, &count, &dims[0], &dims[1], &dims[2], &dims[3], &dims[4], &dims[5]};
    void* args[] = {&in, &out, &count};
    // 256 threads per block, with the block count from BlocksFor capped at 65535; any launch
    // failure becomes EXECUTION_FAILED.
    const CUresult r = simgpu::LibraryModule::Launch(kernel, std::min(simgpu::BlocksFor(count, 256), 65535u), 1, 1,
                                                     256, simgpu_cudnn::StreamOf(handle), conv ? convArgs : args);
    return r == CUDA_SUCCESS ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
  });
}

}  // extern "C"
