// Stand-in libcudart.so.13: the runtime entry points, the registration entry points
// of nvcc-built programs, and the driver functions reachable through
// cudaGetDriverEntryPointByVersion. Kernels do not run; their activity comes
// from the simulator's work model.
#include <cuda.h>
#include <pthread.h>
#include <cuda_profiler_api.h>
#include <cudaProfiler.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <fatbinary_section.h>

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cuda_occupancy.h>

#include <algorithm>
#include <string_view>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "profiling_internal.h"
#include "simgpu_tables.h"

struct CUkern_st {
  CUfunc_st* fn = nullptr;
  // Stored last, with release: nvcc's stubs keep the handle in a static that other
  // threads read without a lock, so a launch starts from an acquire load of it.
  std::atomic<const void*> hostFun{nullptr};
};

using simgpu::ApiCall;
using simgpu::Call;

extern "C" void simgpu_note_unimplemented(const char* name);

namespace {

thread_local cudaError_t t_lastError = cudaSuccess;

// Contexts made by cuCtxCreate; they stay allocated (records and handles name them).
std::mutex g_contextMu;
std::vector<CUctx_st*>* g_createdContexts = new std::vector<CUctx_st*>();

void FillAttributes(cudaFuncAttributes* attr, const void* func);
bool WithinLaunchBounds(CUfunc_st* f, unsigned bx, unsigned by, unsigned bz);
int KernelMaxThreads(CUfunc_st* f);
void* DeviceAllocForSymbol(size_t size);
void* DeviceAlloc(size_t size);
// Dynamic shared memory the kernel opted into, 0 when it did not.
size_t OptedInShared(const void* func);
// Blocks of `func` a cooperative grid may have at most: as many as can be
// resident on the device at once. `func` keys the function's settings.
uint64_t CooperativeGridLimit(const void* func, unsigned blockThreads, size_t dynamicShared);

struct CallConfig {
  dim3 grid, block;
  size_t shared;
  cudaStream_t stream;
};
thread_local std::vector<CallConfig> t_configs;

constexpr uint64_t kSyncOverheadNs = 2000;

// Device allocations, to tell copy directions apart.
std::mutex g_allocMu;
std::map<uintptr_t, size_t>* g_deviceAllocs = new std::map<uintptr_t, size_t>();
std::map<uintptr_t, size_t>* g_pinnedAllocs = new std::map<uintptr_t, size_t>();
// Device of each device allocation, flags of each page-locked allocation, and
// host ranges page-locked by cudaHostRegister (with their flags).
std::map<uintptr_t, int>* g_allocDevice = new std::map<uintptr_t, int>();
std::map<uintptr_t, unsigned>* g_pinnedFlags = new std::map<uintptr_t, unsigned>();
std::map<uintptr_t, std::pair<size_t, unsigned>>* g_registered = new std::map<uintptr_t, std::pair<size_t, unsigned>>();
// Managed allocations (also device allocations, as unified addressing sees them).
std::set<uintptr_t>* g_managed = new std::set<uintptr_t>();
// Large managed allocations: mapped, with their mapped length (freed by munmap).
std::map<uintptr_t, size_t>* g_lazyMapped = new std::map<uintptr_t, size_t>();

// Returns a device allocation's memory to the host, unmapped when it was mapped.
void FreeDeviceMemory(void* p) {
  size_t mapped = 0;
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    if (auto m = g_lazyMapped->find(reinterpret_cast<uintptr_t>(p)); m != g_lazyMapped->end()) {
      mapped = m->second;
      g_lazyMapped->erase(m);
    }
  }
  if (mapped) {
    munmap(p, mapped);
  } else {
    std::free(p);
  }
}
// Device copies of the program's __device__ and __constant__ variables, by host shadow.
std::map<const void*, std::pair<void*, size_t>>* g_symbols = new std::map<const void*, std::pair<void*, size_t>>();

// Device memory: zeroed, and aligned as the runtime guarantees (256 bytes).
// Its addresses are aligned for textures too (512 bytes), as the real
// allocator's are, so that any allocation can back a linear texture.
constexpr size_t kDeviceAlignment = 256;
constexpr size_t kTextureAlignment = 512;
void* DeviceMemory(size_t size) {
  const size_t rounded = (std::max<size_t>(size, 1) + kTextureAlignment - 1) & ~(kTextureAlignment - 1);
  void* mem = std::aligned_alloc(kTextureAlignment, rounded);
  if (mem) std::memset(mem, 0, rounded);
  return mem;
}

bool InMap(std::map<uintptr_t, size_t>& m, const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> lk(g_allocMu);
  auto it = m.upper_bound(a);
  if (it == m.begin()) return false;
  --it;
  return a >= it->first && a < it->first + std::max<size_t>(it->second, 1);
}

// The value a program passed for an enumeration, read without assuming it is
// one of the enumerators (a program may pass anything).
template <class E>
int Raw(const E& e) {
  int v = 0;
  std::memcpy(&v, &e, sizeof v < sizeof e ? sizeof v : sizeof e);
  return v;
}

// Base of the allocation in `m` that holds `p`, or 0.
template <class V>
uintptr_t BaseIn(std::map<uintptr_t, V>& m, const void* p, size_t (*sizeOf)(const V&)) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto it = m.upper_bound(a);
  if (it == m.begin()) return 0;
  --it;
  return a >= it->first && a < it->first + std::max<size_t>(sizeOf(it->second), 1) ? it->first : 0;
}

size_t SizeOfRegistration(const std::pair<size_t, unsigned>& r) { return r.first; }

bool InRegistered(const void* p) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  return BaseIn(*g_registered, p, SizeOfRegistration) != 0;
}

// Page-locks a host range (cudaHostRegister, cuMemHostRegister: the same flag values).
cudaError_t HostRegister(void* ptr, size_t size, unsigned flags) {
  constexpr unsigned kKnown =
      cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
  if (!ptr || size == 0 || (flags & ~kKnown) != 0) return cudaErrorInvalidValue;
  const auto a = reinterpret_cast<uintptr_t>(ptr);
  std::lock_guard<std::mutex> lk(g_allocMu);
  // No overlap with a registered range or a page-locked allocation.
  auto overlaps = [&](auto& m, auto sizeOf) {
    auto it = m.lower_bound(a + size);
    if (it == m.begin()) return false;
    --it;
    return it->first + std::max<size_t>(sizeOf(it->second), 1) > a;
  };
  if (overlaps(*g_registered, SizeOfRegistration) || overlaps(*g_pinnedAllocs, [](const size_t& n) { return n; }))
    return cudaErrorHostMemoryAlreadyRegistered;
  (*g_registered)[a] = {size, flags};
  return cudaSuccess;
}

cudaError_t HostUnregister(void* ptr) {
  if (!ptr) return cudaErrorInvalidValue;
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (g_registered->erase(reinterpret_cast<uintptr_t>(ptr)) == 0) return cudaErrorHostMemoryNotRegistered;
  return cudaSuccess;
}

// Device that owns the device allocation holding `p`, or -1.
int DeviceOf(const void* p) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  uintptr_t base = BaseIn<size_t>(*g_deviceAllocs, p, [](const size_t& n) { return n; });
  if (!base) return -1;
  auto it = g_allocDevice->find(base);
  return it == g_allocDevice->end() ? 0 : it->second;
}

uint8_t MemoryKindOf(const void* p) {
  if (InMap(*g_deviceAllocs, p)) return CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
  if (InMap(*g_pinnedAllocs, p) || InRegistered(p)) return CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
  return CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE;
}

uint8_t CopyKindOf(uint8_t src, uint8_t dst) {
  bool sd = src == CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, dd = dst == CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
  if (!sd && dd) return CUPTI_ACTIVITY_MEMCPY_KIND_HTOD;
  if (sd && !dd) return CUPTI_ACTIVITY_MEMCPY_KIND_DTOH;
  if (sd && dd) return CUPTI_ACTIVITY_MEMCPY_KIND_DTOD;
  return CUPTI_ACTIVITY_MEMCPY_KIND_HTOH;
}

// The entry point running on this thread, whose log entry records what the call did.
thread_local Call* t_call = nullptr;

void Note(const std::string& text) {
  if (t_call) t_call->note(text);
}

const char* CopyKindName(uint8_t kind) {
  switch (kind) {
    case CUPTI_ACTIVITY_MEMCPY_KIND_HTOD: return "htod";
    case CUPTI_ACTIVITY_MEMCPY_KIND_DTOH: return "dtoh";
    case CUPTI_ACTIVITY_MEMCPY_KIND_DTOD: return "dtod";
    case CUPTI_ACTIVITY_MEMCPY_KIND_HTOH: return "htoh";
    case CUPTI_ACTIVITY_MEMCPY_KIND_PTOP: return "ptop";
    case CUPTI_ACTIVITY_MEMCPY_KIND_HTOA: return "htoa";
    case CUPTI_ACTIVITY_MEMCPY_KIND_ATOH: return "atoh";
    case CUPTI_ACTIVITY_MEMCPY_KIND_ATOA: return "atoa";
    case CUPTI_ACTIVITY_MEMCPY_KIND_ATOD: return "atod";
    case CUPTI_ACTIVITY_MEMCPY_KIND_DTOA: return "dtoa";
    default: return "unknown";
  }
}

template <class F>
cudaError_t RunRuntime(Call& c, CUpti_CallbackId cbid, const char* fn, const void* params, bool needsContext,
                       F&& body, const char* symbol = nullptr) {
  if (!simgpu::RuntimeAvailable()) return c.done(cudaErrorCudartUnloading);
  if (needsContext && !c.failed() && !simgpu::EnsureRuntimeContext()) {
    ApiCall api(CUPTI_CB_DOMAIN_RUNTIME_API, cbid, fn, params, symbol);
    api.enter();
    cudaError_t r = cudaErrorNoDevice;
    t_lastError = r;
    api.exit(&r);
    return c.done(r);
  }
  ApiCall api(CUPTI_CB_DOMAIN_RUNTIME_API, cbid, fn, params, symbol);
  api.enter();
  Call* outer = t_call;
  t_call = &c;
  cudaError_t r = c.failed() ? static_cast<cudaError_t>(c.injected()) : body(api);
  t_call = outer;
  if (r != cudaSuccess) t_lastError = r;
  api.exit(&r);
  return c.done(r);
}

template <class F>
CUresult RunDriver(Call& c, CUpti_CallbackId cbid, const char* fn, const void* params, F&& body,
                   const char* symbol = nullptr, uint32_t correlationId = 0) {
  ApiCall api(CUPTI_CB_DOMAIN_DRIVER_API, cbid, fn, params, symbol, correlationId);
  api.enter();
  Call* outer = t_call;
  t_call = &c;
  CUresult r = c.failed() ? static_cast<CUresult>(c.injected()) : body(api);
  t_call = outer;
  api.exit(&r);
  return c.done(r);
}

// The current context's id when it is a created one, else 0 (a primary context).
uint32_t CreatedContextId() {
  CUctx_st* ctx = simgpu::CurrentContext();
  return ctx && !ctx->primary ? ctx->id : 0;
}

CUctx_st* ContextOfCurrent() {
  CUctx_st* ctx = simgpu::CurrentContext();
  return ctx ? ctx : simgpu::PrimaryContext(simgpu::RuntimeDevice());
}

// ---- activity records -----------------------------------------------------

// The graph and node a copy or set record belongs to, while a launched graph runs one.
struct GraphNodeOfRecord {
  uint32_t graphId = 0;
  uint64_t nodeId = 0;
};
thread_local GraphNodeOfRecord t_graphNode;

// One copy record of the given direction and memory kinds.
void RecordCopy(uint8_t copyKind, uint8_t srcKind, uint8_t dstKind, size_t bytes, CUstream stream, bool perThread,
                bool synchronous, uint32_t corr) {
  CUstream_st* st = simgpu::ResolveStream(stream, perThread);
  uint64_t end = 0;
  uint64_t start = simgpu::ScheduleOnStream(st, simgpu::CopyDuration(bytes), &end);
  if (synchronous) {
    simgpu::AdvanceTo(end);
    simgpu::WaitHostFunctions(st->device, st);
  }
  CUpti_ActivityMemcpy6 r{};
  r.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
  r.srcKind = srcKind;
  r.dstKind = dstKind;
  r.copyKind = copyKind;
  Note(std::string(CopyKindName(r.copyKind)) + "@" + std::to_string(st->device));
  if (!simgpu::KindEnabled(CUPTI_ACTIVITY_KIND_MEMCPY)) return;
  r.flags = synchronous ? 0 : CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC;
  r.bytes = bytes;
  r.start = start;
  r.end = end;
  r.deviceId = static_cast<uint32_t>(st->device);
  r.contextId = simgpu::ContextIdOf(st);
  r.streamId = st->id;
  r.correlationId = corr;
  r.runtimeCorrelationId = corr;
  r.copyCount = 1;
  r.graphId = t_graphNode.graphId;
  r.graphNodeId = t_graphNode.nodeId;
  simgpu::QueueRecord(&r, sizeof r, end);
}

void RecordMemcpy(const void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, CUstream stream,
                  bool perThread, bool synchronous, uint32_t corr) {
  const uint8_t srcKind = MemoryKindOf(src), dstKind = MemoryKindOf(dst);
  uint8_t copyKind;
  switch (kind) {
    case cudaMemcpyHostToDevice: copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_HTOD; break;
    case cudaMemcpyDeviceToHost: copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_DTOH; break;
    case cudaMemcpyDeviceToDevice: copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_DTOD; break;
    case cudaMemcpyHostToHost: copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_HTOH; break;
    default: copyKind = CopyKindOf(srcKind, dstKind); break;
  }
  RecordCopy(copyKind, srcKind, dstKind, bytes, stream, perThread, synchronous, corr);
}

void RecordMemset(void* dst, int value, size_t bytes, CUstream stream, bool perThread, bool synchronous,
                  uint32_t corr) {
  CUstream_st* st = simgpu::ResolveStream(stream, perThread);
  uint64_t end = 0;
  uint64_t start = simgpu::ScheduleOnStream(st, simgpu::CopyDuration(bytes), &end);
  if (synchronous) {
    simgpu::AdvanceTo(end);
    simgpu::WaitHostFunctions(st->device, st);
  }
  Note("@" + std::to_string(st->device));
  if (!simgpu::KindEnabled(CUPTI_ACTIVITY_KIND_MEMSET)) return;
  CUpti_ActivityMemset4 r{};
  r.kind = CUPTI_ACTIVITY_KIND_MEMSET;
  r.value = static_cast<uint32_t>(value);
  r.bytes = bytes;
  r.start = start;
  r.end = end;
  r.deviceId = static_cast<uint32_t>(st->device);
  r.contextId = simgpu::ContextIdOf(st);
  r.streamId = st->id;
  r.correlationId = corr;
  r.flags = synchronous ? 0 : CUPTI_ACTIVITY_FLAG_MEMSET_ASYNC;
  r.memoryKind = MemoryKindOf(dst);
  r.graphId = t_graphNode.graphId;
  r.graphNodeId = t_graphNode.nodeId;
  simgpu::QueueRecord(&r, sizeof r, end);
}

void RecordPeer(size_t bytes, int dstDevice, int srcDevice, CUstream stream, bool synchronous, uint32_t corr) {
  CUstream_st* st = simgpu::ResolveStream(stream, false);
  uint64_t end = 0;
  uint64_t start = simgpu::ScheduleOnStream(st, simgpu::CopyDuration(bytes), &end);
  if (synchronous) {
    simgpu::AdvanceTo(end);
    simgpu::WaitHostFunctions(st->device, st);
  }
  Note("ptop@" + std::to_string(srcDevice) + ">" + std::to_string(dstDevice));
  if (!simgpu::KindEnabled(CUPTI_ACTIVITY_KIND_MEMCPY2)) return;
  CUpti_ActivityMemcpyPtoP4 r{};
  r.kind = CUPTI_ACTIVITY_KIND_MEMCPY2;
  r.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_PTOP;
  r.srcKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
  r.dstKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
  r.bytes = bytes;
  r.start = start;
  r.end = end;
  r.deviceId = static_cast<uint32_t>(st->device);
  r.contextId = simgpu::ContextIdOf(st);
  r.streamId = st->id;
  r.srcDeviceId = static_cast<uint32_t>(srcDevice);
  r.srcContextId = static_cast<uint32_t>(srcDevice + 1);
  r.dstDeviceId = static_cast<uint32_t>(dstDevice);
  r.dstContextId = static_cast<uint32_t>(dstDevice + 1);
  r.correlationId = corr;
  simgpu::QueueRecord(&r, sizeof r, end);
}

void QueueSyncRecord(CUpti_ActivitySynchronizationType type, uint64_t start, uint64_t end, uint32_t corr,
                     uint32_t contextId, uint32_t streamId, uint32_t eventId) {
  if (!simgpu::KindEnabled(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION)) return;
  CUpti_ActivitySynchronization2 r{};
  r.kind = CUPTI_ACTIVITY_KIND_SYNCHRONIZATION;
  r.type = type;
  r.start = start;
  r.end = end;
  r.correlationId = corr;
  r.contextId = contextId;
  r.streamId = streamId;
  r.cudaEventId = eventId;
  simgpu::QueueRecord(&r, sizeof r, end);
}

// Completes work up to `until`, then writes one synchronisation record.
// `contextId` 0: the device's primary context.
void RecordSync(CUpti_ActivitySynchronizationType type, int device, uint64_t callStart, uint64_t until,
                uint32_t streamId, uint32_t eventId, uint32_t corr, uint32_t contextId = 0) {
  uint64_t end = std::max(until, callStart + kSyncOverheadNs);
  simgpu::AdvanceTo(end);
  if (!contextId) contextId = static_cast<uint32_t>(device + 1);
  if (contextId != static_cast<uint32_t>(device + 1)) Note("ctx:" + std::to_string(contextId));
  Note("@" + std::to_string(device));
  QueueSyncRecord(type, callStart, end, corr, contextId, streamId, eventId);
}

// A stream-ordered allocation's pool, as its memory record describes it.
struct PoolState {
  uint64_t address = 0;
  uint64_t releaseThreshold = 0;
  uint64_t reserved = 0;
  uint64_t used = 0;
};

bool PoolRelease(void* p, size_t* size, PoolState* pool);

void RecordMemory(CUpti_ActivityMemoryOperationType op, const void* p, size_t bytes, uint32_t corr,
                  CUpti_ActivityMemoryKind memKind, const PoolState* pool = nullptr, uint32_t streamId = 7) {
  if (pool) Note("stream:" + std::to_string(streamId));
  Note(std::to_string(bytes) + "@" + std::to_string(simgpu::RuntimeDevice()));
  if (!simgpu::KindEnabled(CUPTI_ACTIVITY_KIND_MEMORY2)) return;
  CUpti_ActivityMemory4 r{};
  r.kind = CUPTI_ACTIVITY_KIND_MEMORY2;
  r.memoryOperationType = op;
  r.memoryKind = memKind;
  r.correlationId = corr;
  r.address = reinterpret_cast<uint64_t>(p);
  r.bytes = bytes;
  r.timestamp = simgpu::Now();
  r.processId = simgpu::ProcessId();
  r.deviceId = static_cast<uint32_t>(simgpu::RuntimeDevice());
  CUctx_st* ctx = simgpu::CurrentContext();
  r.contextId = ctx && !ctx->primary ? ctx->id : static_cast<uint32_t>(simgpu::RuntimeDevice() + 1);
  r.streamId = streamId;
  if (pool) {
    r.isAsync = 1;
    r.memoryPoolConfig.memoryPoolType = CUPTI_ACTIVITY_MEMORY_POOL_TYPE_LOCAL;
    r.memoryPoolConfig.address = pool->address;
    r.memoryPoolConfig.releaseThreshold = pool->releaseThreshold;
    r.memoryPoolConfig.pool.size = pool->reserved;
    r.memoryPoolConfig.utilizedSize = pool->used;
  }
  simgpu::QueueRecord(&r, sizeof r, 0);
}

// ---- graph memory nodes ---------------------------------------------------------

// An allocation of a graph's allocation node. Its address is reserved when the
// node is made and stays the same across launches, as the runtime's; there is
// memory behind it only while the allocation is live: from its node's run
// until a free node, cudaFree or cudaFreeAsync releases it. Reserved ranges
// stay reserved (nodes and records name them).
struct GraphAlloc {
  size_t size = 0;
  size_t mapped = 0;
  int device = 0;
  uint32_t graph = 0;         // the owning graph's id
  bool live = false;
  bool freedInOwner = false;  // its own graph has a free node for it
  bool freedElsewhere = false;
};
std::map<uintptr_t, GraphAlloc>* g_graphAllocs = new std::map<uintptr_t, GraphAlloc>();  // guarded by g_allocMu

void* ReserveGraphAlloc(size_t size, int device, uint32_t graph) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t mapped = (std::max<size_t>(size, 1) + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::lock_guard<std::mutex> lk(g_allocMu);
  (*g_graphAllocs)[reinterpret_cast<uintptr_t>(p)] = GraphAlloc{size, mapped, device, graph, false, false, false};
  return p;
}

// A free node for `p` in graph `graph`: false when `p` is no graph allocation
// or already has one.
bool AddGraphFree(const void* p, uint32_t graph) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  auto it = g_graphAllocs->find(reinterpret_cast<uintptr_t>(p));
  if (it == g_graphAllocs->end() || it->second.freedInOwner || it->second.freedElsewhere) return false;
  (it->second.graph == graph ? it->second.freedInOwner : it->second.freedElsewhere) = true;
  return true;
}

bool IsGraphAlloc(const void* p) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  return g_graphAllocs->count(reinterpret_cast<uintptr_t>(p)) != 0;
}

// The memory goes away: the range stays reserved, without access.
void UnmapGraphAllocLocked(uintptr_t a, GraphAlloc& g) {
  madvise(reinterpret_cast<void*>(a), g.mapped, MADV_DONTNEED);
  mprotect(reinterpret_cast<void*>(a), g.mapped, PROT_NONE);
  g.live = false;
  g_deviceAllocs->erase(a);
  g_allocDevice->erase(a);
}

void RecordGraphMemory(CUpti_ActivityMemoryOperationType op, const void* p, size_t size, uint32_t corr,
                       uint32_t streamId) {
  Note(std::string(op == CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION ? "alloc:" : "free:") +
       std::to_string(streamId));
  RecordMemory(op, p, size, corr, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, nullptr, streamId);
}

// An allocation node runs: false when its allocation is live already.
bool RunGraphAlloc(void* p, uint32_t corr, uint32_t streamId) {
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    auto it = g_graphAllocs->find(reinterpret_cast<uintptr_t>(p));
    if (it == g_graphAllocs->end() || it->second.live) return false;
    if (mprotect(p, it->second.mapped, PROT_READ | PROT_WRITE) != 0) return false;
    it->second.live = true;
    size = it->second.size;
    (*g_deviceAllocs)[it->first] = size;
    (*g_allocDevice)[it->first] = it->second.device;
  }
  RecordGraphMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, p, size, corr, streamId);
  return true;
}

// A free node runs, or a launch frees what the last one left (auto free on
// launch): false when the allocation is not live.
bool RunGraphFree(void* p, uint32_t corr, uint32_t streamId) {
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    auto it = g_graphAllocs->find(reinterpret_cast<uintptr_t>(p));
    if (it == g_graphAllocs->end() || !it->second.live) return false;
    size = it->second.size;
    UnmapGraphAllocLocked(it->first, it->second);
  }
  RecordGraphMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, p, size, corr, streamId);
  return true;
}

bool GraphAllocLive(const void* p) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  auto it = g_graphAllocs->find(reinterpret_cast<uintptr_t>(p));
  return it != g_graphAllocs->end() && it->second.live;
}

// cudaFree, cudaFreeAsync or cuMemFree of a graph allocation: 0 when `p` is
// none, 1 when released (its size in *size), -1 when it may not be freed so
// (not live, or its own graph frees it).
int ReleaseGraphAllocOutside(void* p, size_t* size) {
  if (!p) return 0;
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (g_graphAllocs->empty()) return 0;
  auto it = g_graphAllocs->find(reinterpret_cast<uintptr_t>(p));
  if (it == g_graphAllocs->end()) return 0;
  if (!it->second.live || it->second.freedInOwner) return -1;
  *size = it->second.size;
  UnmapGraphAllocLocked(it->first, it->second);
  return 1;
}

// ---- stream capture -----------------------------------------------------------

// Streams being captured, so that work on the legacy stream can invalidate them.
std::mutex g_captureMu;
std::vector<CUstream_st*>* g_capturing = new std::vector<CUstream_st*>();
// g_capturing->size(), read without the mutex: with no capture open, work
// goes straight to its stream without meeting every other launch.
std::atomic<size_t> g_openCaptures{0};

bool NoCaptureOpen() { return g_openCaptures.load(std::memory_order_acquire) == 0; }

// Held across a fork, as the simulator core's locks are (its handlers run
// after these in the prepare step: a capture or allocation call may reach
// the core, never the other way).
void LockForFork() {
  g_captureMu.lock();
  g_allocMu.lock();
}
void UnlockAfterFork() {
  g_allocMu.unlock();
  g_captureMu.unlock();
}
[[maybe_unused]] const int g_forkSafety = pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
std::atomic<uint64_t> g_captureIds{0};

bool IsLegacy(const CUstream_st* st) { return st->id == 7; }

// Invalidates the capture `st` takes part in, in every stream that joined it.
void InvalidateCaptureLocked(CUstream_st* st) {
  for (CUstream_st* c : *g_capturing)
    if (c->captureId == st->captureId) c->captureInvalidated = true;
  st->captureInvalidated = true;
}

// The open capture with this id has a stream in it.
bool CaptureOpenLocked(uint64_t id) {
  return id && std::any_of(g_capturing->begin(), g_capturing->end(),
                           [&](const CUstream_st* c) { return c->captureId == id; });
}

// Ends `st`'s part in its capture.
void LeaveCaptureLocked(CUstream_st* st) {
  st->capture = nullptr;
  st->captureInvalidated = false;
  st->captureTail.clear();
  st->captureOrigin = nullptr;
  st->captureId = 0;
  g_capturing->erase(std::remove(g_capturing->begin(), g_capturing->end(), st), g_capturing->end());
  g_openCaptures.store(g_capturing->size(), std::memory_order_release);
}

void InvalidateStrictCapturesLocked() {
  for (CUstream_st* c : *g_capturing)
    if (c->captureMode != cudaStreamCaptureModeRelaxed) c->captureInvalidated = true;
}

// An open capture forbids work on the legacy stream (any mode but relaxed).
bool StrictCaptureOpenLocked() {
  for (const CUstream_st* c : *g_capturing)
    if (c->captureMode != cudaStreamCaptureModeRelaxed) return true;
  return false;
}

// Where work for `st` goes: the graph being captured (its nodes come back in
// *node), or nothing (the work runs). Work on the legacy stream while a
// capture that forbids it is open fails and invalidates that capture.
// `makeNode` builds the node, only when the work is captured.
template <class MakeNode>
cudaError_t CaptureWork(CUstream_st* st, MakeNode&& makeNode, bool* captured) {
  *captured = false;
  if (NoCaptureOpen()) return cudaSuccess;
  std::lock_guard<std::mutex> lk(g_captureMu);
  if (st->capture) {
    if (st->captureInvalidated) return cudaErrorStreamCaptureInvalidated;
    CUgraphNode_st* node = makeNode();
    node->id = simgpu::NextId();
    node->deps = st->captureTail;
    st->capture->nodes.push_back(node);
    st->captureTail = {node};
    *captured = true;
    Note("captured");
    return cudaSuccess;
  }
  if (IsLegacy(st) && StrictCaptureOpenLocked()) {
    InvalidateStrictCapturesLocked();
    return cudaErrorStreamCaptureImplicit;
  }
  return cudaSuccess;
}

// Deletes a graph with its nodes and their child graphs.
void DeleteGraph(CUgraph_st* g) {
  for (CUgraphNode_st* n : g->nodes) {
    if (n->child) DeleteGraph(n->child);
    delete n;
  }
  delete g;
}

// Synchronous work (a plain cudaMemcpy) may not go to a stream being
// captured, nor to the legacy stream while a capture that forbids it is open.
cudaError_t SyncWorkDuringCapture(CUstream_st* st) {
  if (NoCaptureOpen()) return cudaSuccess;
  std::lock_guard<std::mutex> lk(g_captureMu);
  if (st->capture) {
    InvalidateCaptureLocked(st);
    return cudaErrorStreamCaptureUnsupported;
  }
  if (IsLegacy(st) && StrictCaptureOpenLocked()) {
    InvalidateStrictCapturesLocked();
    return cudaErrorStreamCaptureImplicit;
  }
  return cudaSuccess;
}

// A synchronisation of `st` (null: the whole device) during a capture fails
// and invalidates what it touches.
cudaError_t CaptureForbidsSync(CUstream_st* st) {
  if (NoCaptureOpen()) return cudaSuccess;
  std::lock_guard<std::mutex> lk(g_captureMu);
  if (st && st->capture) {
    InvalidateCaptureLocked(st);
    return cudaErrorStreamCaptureUnsupported;
  }
  if ((!st || IsLegacy(st)) && StrictCaptureOpenLocked()) {
    InvalidateStrictCapturesLocked();
    return cudaErrorStreamCaptureUnsupported;
  }
  return cudaSuccess;
}

// The function a kernel node runs, once its shape passes the checks a launch makes.
cudaError_t KernelNodeFunction(const cudaKernelNodeParams& params, CUfunc_st** f) {
  *f = simgpu::FunctionForHost(params.func);
  if (!*f) return cudaErrorInvalidDeviceFunction;
  const dim3 g = params.gridDim, b = params.blockDim;
  if (cudaError_t bad =
          simgpu::CheckLaunchConfig(simgpu::RuntimeDevice(), g.x, g.y, g.z, b.x, b.y, b.z, params.sharedMemBytes))
    return bad;
  return WithinLaunchBounds(*f, b.x, b.y, b.z) ? cudaSuccess : cudaErrorInvalidValue;
}

CUgraphNode_st* KernelNode(CUfunc_st* f, dim3 grid, dim3 block, size_t shared) {
  auto* n = new CUgraphNode_st();
  n->type = cudaGraphNodeTypeKernel;
  n->function = f;
  n->gx = grid.x, n->gy = grid.y, n->gz = grid.z;
  n->bx = block.x, n->by = block.y, n->bz = block.z;
  n->shared = static_cast<unsigned>(shared);
  return n;
}

CUgraphNode_st* CopyNode(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  auto* n = new CUgraphNode_st();
  n->type = cudaGraphNodeTypeMemcpy;
  n->dst = dst;
  n->src = src;
  n->width = bytes;
  n->dstPitch = n->srcPitch = bytes;
  n->copyKind = kind;
  return n;
}

CUgraphNode_st* HostNode(cudaHostFn_t fn, void* userData) {
  auto* n = new CUgraphNode_st();
  n->type = cudaGraphNodeTypeHost;
  n->hostFn = fn;
  n->userData = userData;
  return n;
}

// In stream order, on a simulator thread.
void EnqueueHostFn(CUstream_st* st, cudaHostFn_t fn, void* userData) {
  const uint32_t id = st->id;
  simgpu::EnqueueHostFunction(st, [fn, userData, id] {
    Call run("hostFunction", "%u", id);
    fn(userData);
    run.finish(0);
  });
}

CUgraphNode_st* SetNode(void* dst, int value, size_t bytes) {
  auto* n = new CUgraphNode_st();
  n->type = cudaGraphNodeTypeMemset;
  n->dst = dst;
  n->width = bytes;
  n->dstPitch = bytes;
  n->value = static_cast<unsigned>(value);
  return n;
}

// ---- launches ---------------------------------------------------------------

struct DriverLaunch {
  CUfunction f;
  unsigned gx, gy, gz, bx, by, bz, shared;
  CUstream stream;
  void** params;
  void** extra;
  const CUlaunchConfig* config;  // the Ex forms
  bool cooperative = false;      // cuLaunchCooperativeKernel
};

// The driver launch, fired nested inside a runtime launch or called directly.
// `clock`, nested: set to the clock reading the driver call took, 0 for none.
CUresult DriverLaunchImpl(const DriverLaunch& l, bool ex, bool perThread, uint32_t outerCorrelation, bool nested,
                          uint64_t* clock = nullptr) {
  const char* fn = ex ? (perThread ? "cuLaunchKernelEx_ptsz" : "cuLaunchKernelEx")
                      : (perThread ? "cuLaunchKernel_ptsz" : "cuLaunchKernel");
  CUpti_CallbackId cbid = ex ? (perThread ? CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz
                                          : CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx)
                             : (perThread ? CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz
                                          : CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel);
  if (l.cooperative) {
    fn = perThread ? "cuLaunchCooperativeKernel_ptsz" : "cuLaunchCooperativeKernel";
    cbid = perThread ? CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz
                     : CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel;
  }
  cuLaunchKernel_params kp{l.f, l.gx, l.gy, l.gz, l.bx, l.by, l.bz, l.shared, l.stream, l.params, l.extra};
  cuLaunchKernelEx_params ep{l.config, l.f, l.params, l.extra};
  cuLaunchCooperativeKernel_params cp{l.f, l.gx, l.gy, l.gz, l.bx, l.by, l.bz, l.shared, l.stream, l.params};
  const void* params = l.cooperative ? static_cast<const void*>(&cp)
                       : ex          ? static_cast<const void*>(&ep)
                                     : static_cast<const void*>(&kp);
  if (!nested) {
    Call c(fn, "%s,%ux%ux%u,%ux%ux%u", l.f ? l.f->name : "?", l.gx, l.gy, l.gz, l.bx, l.by, l.bz);
    return RunDriver(
        c, cbid, fn, params,
        [&](ApiCall& api) -> CUresult {
          if (!l.f) return CUDA_ERROR_INVALID_HANDLE;
          CUctx_st* ctx = simgpu::CurrentContext();
          if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
          if (simgpu::CheckLaunchConfig(ctx->device, l.gx, l.gy, l.gz, l.bx, l.by, l.bz, l.shared) != cudaSuccess)
            return CUDA_ERROR_INVALID_VALUE;
          if (!WithinLaunchBounds(l.f, l.bx, l.by, l.bz)) return CUDA_ERROR_INVALID_VALUE;
          if (l.cooperative && uint64_t(l.gx) * l.gy * l.gz >
                                   CooperativeGridLimit(l.f, l.bx * l.by * l.bz, l.shared))
            return CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE;
          bool captured = false;
          CUstream_st* st = simgpu::ResolveStream(l.stream, perThread);
          // Capture errors share their numbers between the two APIs.
          if (cudaError_t e = CaptureWork(
                  st, [&] { return KernelNode(l.f, dim3(l.gx, l.gy, l.gz), dim3(l.bx, l.by, l.bz), l.shared); },
                  &captured))
            return static_cast<CUresult>(e);
          if (captured) return CUDA_SUCCESS;
          simgpu::RecordKernel(simgpu::LaunchInfo{l.f, l.gx, l.gy, l.gz, l.bx, l.by, l.bz, l.shared, l.stream,
                                                  perThread, api.correlationId()},
                               api.lastClock());
          return CUDA_SUCCESS;
        },
        l.f ? l.f->name : nullptr);
  }
  int mode = simgpu::NestedDriverLaunchMode();
  if (mode == 0) return CUDA_SUCCESS;
  ApiCall api(CUPTI_CB_DOMAIN_DRIVER_API, cbid, fn, params, l.f ? l.f->name : nullptr,
              mode == 1 ? outerCorrelation : 0);
  api.enter();
  CUresult r = CUDA_SUCCESS;
  api.exit(&r);
  if (clock) *clock = api.lastClock();
  return r;
}

// `kernel` set: the launch an nvcc 13 <<<...>>> makes (__cudaLaunchKernel), whose
// parameter block has the layout of cudaLaunchKernel's with the kernel handle first.
cudaError_t RuntimeLaunch(const void* func, dim3 grid, dim3 block, void** args, size_t shared, cudaStream_t stream,
                          bool perThread, const cudaLaunchConfig_t* config, cudaKernel_t kernel = nullptr) {
  const bool ex = config != nullptr;
  const char* fn = ex ? (perThread ? "cudaLaunchKernelExC_ptsz" : "cudaLaunchKernelExC")
                      : (perThread ? "cudaLaunchKernel_ptsz" : "cudaLaunchKernel");
  CUpti_CallbackId cbid = ex ? (perThread ? CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060
                                          : CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060)
                             : (perThread ? CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000
                                          : CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000);
  if (kernel) {
    fn = perThread ? "__cudaLaunchKernel_ptsz" : "__cudaLaunchKernel";
    cbid = perThread ? CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000
                     : CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000;
  }
  if (ex) {
    grid = config->gridDim;
    block = config->blockDim;
    shared = config->dynamicSmemBytes;
    stream = config->stream;
  }
  cudaLaunchKernel_v7000_params kp{kernel ? static_cast<const void*>(kernel) : func, grid, block, args, shared,
                                   stream};
  cudaLaunchKernelExC_v11060_params ep{config, func, args};
  const void* params = ex ? static_cast<const void*>(&ep) : static_cast<const void*>(&kp);
  CUfunc_st* f = simgpu::FunctionForHost(func);
  Call c(fn, "%s,%ux%ux%u,%ux%ux%u", f ? f->name : "?", grid.x, grid.y, grid.z, block.x, block.y, block.z);
  return RunRuntime(
      c, cbid, fn, params, true,
      [&](ApiCall& api) -> cudaError_t {
        if (!f) return cudaErrorInvalidDeviceFunction;
        if (cudaError_t bad = simgpu::CheckLaunchConfig(simgpu::RuntimeDevice(), grid.x, grid.y, grid.z, block.x,
                                                        block.y, block.z, shared, OptedInShared(func)))
          return bad;
        if (!WithinLaunchBounds(f, block.x, block.y, block.z)) return cudaErrorInvalidValue;
        CUlaunchConfig dc{};
        dc.gridDimX = grid.x;
        dc.gridDimY = grid.y;
        dc.gridDimZ = grid.z;
        dc.blockDimX = block.x;
        dc.blockDimY = block.y;
        dc.blockDimZ = block.z;
        dc.sharedMemBytes = static_cast<unsigned>(shared);
        dc.hStream = stream;
        DriverLaunch dl{f, grid.x, grid.y, grid.z, block.x, block.y, block.z, static_cast<unsigned>(shared),
                        stream, args, nullptr, &dc};
        uint64_t clock = 0;
        DriverLaunchImpl(dl, ex, perThread, api.correlationId(), true, &clock);
        bool captured = false;
        if (cudaError_t e = CaptureWork(simgpu::ResolveStream(stream, perThread),
                                        [&] { return KernelNode(f, grid, block, shared); }, &captured))
          return e;
        if (captured) return cudaSuccess;  // a node of the graph being captured: nothing runs
        simgpu::RecordKernel(simgpu::LaunchInfo{f, grid.x, grid.y, grid.z, block.x, block.y, block.z,
                                                static_cast<unsigned>(shared), stream, perThread,
                                                api.correlationId()},
                             clock ? clock : api.lastClock());
        return cudaSuccess;
      },
      f ? f->name : nullptr);
}

// ---- fat binaries -------------------------------------------------------------

struct FatHandle {
  void* module;  // first member: the handle nvcc passes around is a void**
};

constexpr uint32_t kFatbinMagic = 0xBA55ED50u;  // the container's own header

// The size of an ELF image from its header: it ends where the later of its
// two header tables ends (nvcc puts the program headers after the section
// headers). 0 when the tables' ends overflow.
size_t ElfImageSize(const void* elf) {
  const auto* e = static_cast<const uint8_t*>(elf);
  uint64_t phoff, shoff;
  uint16_t phentsize, phnum, shentsize, shnum;
  std::memcpy(&phoff, e + 0x20, 8);
  std::memcpy(&shoff, e + 0x28, 8);
  std::memcpy(&phentsize, e + 0x36, 2);
  std::memcpy(&phnum, e + 0x38, 2);
  std::memcpy(&shentsize, e + 0x3A, 2);
  std::memcpy(&shnum, e + 0x3C, 2);
  constexpr uint64_t kMax = uint64_t(1) << 40;  // no cubin is near this; keeps the sums from wrapping
  if (phoff > kMax || shoff > kMax) return 0;
  return static_cast<size_t>(std::max(shoff + uint64_t(shentsize) * shnum, phoff + uint64_t(phentsize) * phnum));
}

// The compute capability images are chosen for (major * 10 + minor): the
// first device's.
uint32_t ImageArch() {
  uint32_t arch = 0;
  simgpu::ForDevice(0, [&](simgpu::Device& d) { arch = uint32_t(d.prop.major * 10 + d.prop.minor); });
  return arch;
}

// The ELF image of one fat-binary entry whose payload is `data` (`stored`
// bytes before `end`): plain, or one zstd frame as nvcc compresses it (flag
// 0x8000: the stored compressed size and the unpacked size at byte 56 of the
// entry header). False for anything else, such as the older toolkits' scheme.
bool EntryImage(const uint8_t* entry, uint32_t entryHeader, const uint8_t* data, uint64_t stored, const uint8_t* end,
                simgpu::ModuleImage* out) {
  if (stored > uint64_t(end - data)) return false;
  uint64_t flags = 0;
  if (entryHeader >= 64) std::memcpy(&flags, entry + 40, 8);
  if (flags & 0x8000) {
    uint32_t packed;
    uint64_t unpacked;
    std::memcpy(&packed, entry + 16, 4);
    std::memcpy(&unpacked, entry + 56, 8);
    if (packed == 0 || packed > stored || unpacked < 0x40 || unpacked > (uint64_t(1) << 32)) return false;
    if (ZSTD_getFrameContentSize(data, packed) != unpacked) return false;
    if (ZSTD_findFrameCompressedSize(data, packed) != packed) return false;
    // Only the first bytes are read here: enough to know it is an ELF image.
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) return false;
    char head[4] = {};
    ZSTD_inBuffer in{data, packed, 0};
    ZSTD_outBuffer o{head, sizeof head, 0};
    size_t r = 0;
    while (o.pos < o.size && in.pos < in.size && !ZSTD_isError(r = ZSTD_decompressStream(dctx, &o, &in))) {
    }
    ZSTD_freeDCtx(dctx);
    if (ZSTD_isError(r) || o.pos < 4 || std::memcmp(head, "\x7f" "ELF", 4) != 0) return false;
    *out = simgpu::ModuleImage{nullptr, static_cast<size_t>(unpacked), reinterpret_cast<const char*>(data), packed};
    return true;
  }
  if (stored < 0x40 || std::memcmp(data, "\x7f" "ELF", 4) != 0) return false;
  const size_t elfSize = ElfImageSize(data);
  *out = simgpu::ModuleImage{reinterpret_cast<const char*>(data), std::min<size_t>(elfSize ? elfSize : stored, stored),
                             nullptr, 0};
  return true;
}

// Finds the ELF image of an nvcc fat binary a device runs: the one built for
// its compute capability, else the nearest older one of the same major, else
// the first. `fatCubin` is the container itself (what nvcc -fatbin writes) or
// the wrapper nvcc embeds in programs. `avail`: the bytes there are of a
// container read from a file, 0 when unknown.
bool FindCubin(const void* fatCubin, simgpu::ModuleImage* image, size_t avail = 0) {
  if (!fatCubin) return false;
  const uint8_t* base = nullptr;
  uint32_t first;
  std::memcpy(&first, fatCubin, 4);
  if (first == kFatbinMagic) {
    base = static_cast<const uint8_t*>(fatCubin);
  } else {
    const auto* w = static_cast<const __fatBinC_Wrapper_t*>(fatCubin);
    if (w->magic != FATBINC_MAGIC || !w->data) return false;
    base = reinterpret_cast<const uint8_t*>(w->data);
  }
  uint32_t magic;
  uint16_t headerSize;
  uint64_t fatSize;
  std::memcpy(&magic, base, 4);
  std::memcpy(&headerSize, base + 6, 2);
  std::memcpy(&fatSize, base + 8, 8);
  if (magic != kFatbinMagic) return false;
  if (avail && (avail < 16 || headerSize > avail || fatSize > avail - headerSize)) return false;  // cut short
  const uint8_t* p = base + headerSize;
  const uint8_t* end = p + fatSize;
  const uint32_t want = ImageArch();
  // 3: built for the device; 2: an older one of its major, the newest such; 1: any other.
  auto rank = [want](uint32_t arch) { return arch == want ? 3 : arch / 10 == want / 10 && arch < want ? 2 : 1; };
  int foundRank = 0;
  uint32_t foundArch = 0;
  while (p + 32 <= end) {
    uint16_t kind;
    uint32_t entryHeader, arch;
    uint64_t payload;
    std::memcpy(&kind, p, 2);
    std::memcpy(&entryHeader, p + 4, 4);
    std::memcpy(&payload, p + 8, 8);
    std::memcpy(&arch, p + 28, 4);
    if (entryHeader < 32 || entryHeader > uint64_t(end - p)) break;
    const uint8_t* data = p + entryHeader;
    if (payload > uint64_t(end - data)) break;
    simgpu::ModuleImage candidate;
    const int r = rank(arch);
    const bool better = r > foundRank || (r == 2 && foundRank == 2 && arch > foundArch);
    if (kind == 2 && better && EntryImage(p, entryHeader, data, payload, end, &candidate)) {
      *image = candidate;
      foundRank = r;
      foundArch = arch;
      if (r == 3) return true;
    }
    p = data + payload;
  }
  return foundRank > 0;
}

std::mutex g_kernMu;
std::unordered_map<const void*, CUkern_st*>* g_kernels = new std::unordered_map<const void*, CUkern_st*>();

// ---- device attributes ---------------------------------------------------------

// The clocks the device's NVML values report, which the properties no longer carry.
constexpr int kClockKHz = 1755000;
constexpr int kMemoryClockKHz = 2619000;

bool RuntimeAttributeKnown(int attr) {
  switch (attr) {
#define SIMGPU_CASE(name, value) case value:
    SIMGPU_RUNTIME_ATTRIBUTES(SIMGPU_CASE)
#undef SIMGPU_CASE
    return true;
    default: return false;
  }
}

// The value of driver attribute `attr` (the runtime's numbers are the same),
// from the device's properties where they have it; false for a number the
// driver's enumeration does not have.
bool AttributeValue(const cudaDeviceProp& p, int attr, int* v) {
  auto i = [](auto x) { return static_cast<int>(x); };
  switch (attr) {
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *v = p.maxThreadsPerBlock; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: *v = p.maxThreadsDim[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: *v = p.maxThreadsDim[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: *v = p.maxThreadsDim[2]; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: *v = p.maxGridSize[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: *v = p.maxGridSize[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: *v = p.maxGridSize[2]; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: *v = i(p.sharedMemPerBlock); return true;
    case CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY: *v = i(p.totalConstMem); return true;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: *v = p.warpSize; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_PITCH: *v = i(p.memPitch); return true;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK: *v = p.regsPerBlock; return true;
    case CU_DEVICE_ATTRIBUTE_CLOCK_RATE: *v = kClockKHz; return true;
    case CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT: *v = i(p.textureAlignment); return true;
    case CU_DEVICE_ATTRIBUTE_GPU_OVERLAP: *v = p.asyncEngineCount > 0; return true;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: *v = p.multiProcessorCount; return true;
    case CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_INTEGRATED: *v = p.integrated; return true;
    case CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY: *v = p.canMapHostMemory; return true;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_MODE: *v = CU_COMPUTEMODE_DEFAULT; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_WIDTH: *v = p.maxTexture1D; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH: *v = p.maxTexture2D[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT: *v = p.maxTexture2D[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH: *v = p.maxTexture3D[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT: *v = p.maxTexture3D[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH: *v = p.maxTexture3D[2]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_WIDTH: *v = p.maxTexture2DLayered[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_HEIGHT: *v = p.maxTexture2DLayered[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_LAYERS: *v = p.maxTexture2DLayered[2]; return true;
    case CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT: *v = i(p.surfaceAlignment); return true;
    case CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS: *v = p.concurrentKernels; return true;
    case CU_DEVICE_ATTRIBUTE_ECC_ENABLED: *v = p.ECCEnabled; return true;
    case CU_DEVICE_ATTRIBUTE_PCI_BUS_ID: *v = p.pciBusID; return true;
    case CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID: *v = p.pciDeviceID; return true;
    case CU_DEVICE_ATTRIBUTE_TCC_DRIVER: *v = p.tccDriver; return true;
    case CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE: *v = kMemoryClockKHz; return true;
    case CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH: *v = p.memoryBusWidth; return true;
    case CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE: *v = p.l2CacheSize; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR: *v = p.maxThreadsPerMultiProcessor; return true;
    case CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT: *v = p.asyncEngineCount; return true;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: *v = p.unifiedAddressing; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_LAYERED_WIDTH: *v = p.maxTexture1DLayered[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_LAYERED_LAYERS: *v = p.maxTexture1DLayered[1]; return true;
    case CU_DEVICE_ATTRIBUTE_CAN_TEX2D_GATHER: *v = 1; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_GATHER_WIDTH: *v = p.maxTexture2DGather[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_GATHER_HEIGHT: *v = p.maxTexture2DGather[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH_ALTERNATE: *v = p.maxTexture3DAlt[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT_ALTERNATE: *v = p.maxTexture3DAlt[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH_ALTERNATE: *v = p.maxTexture3DAlt[2]; return true;
    case CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID: *v = p.pciDomainID; return true;
    case CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT: *v = i(p.texturePitchAlignment); return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURECUBEMAP_WIDTH: *v = p.maxTextureCubemap; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURECUBEMAP_LAYERED_WIDTH: *v = p.maxTextureCubemapLayered[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURECUBEMAP_LAYERED_LAYERS: *v = p.maxTextureCubemapLayered[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE1D_WIDTH: *v = p.maxSurface1D; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE2D_WIDTH: *v = p.maxSurface2D[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE2D_HEIGHT: *v = p.maxSurface2D[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE3D_WIDTH: *v = p.maxSurface3D[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE3D_HEIGHT: *v = p.maxSurface3D[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE3D_DEPTH: *v = p.maxSurface3D[2]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE1D_LAYERED_WIDTH: *v = p.maxSurface1DLayered[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE1D_LAYERED_LAYERS: *v = p.maxSurface1DLayered[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE2D_LAYERED_WIDTH: *v = p.maxSurface2DLayered[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE2D_LAYERED_HEIGHT: *v = p.maxSurface2DLayered[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACE2D_LAYERED_LAYERS: *v = p.maxSurface2DLayered[2]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACECUBEMAP_WIDTH: *v = p.maxSurfaceCubemap; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACECUBEMAP_LAYERED_WIDTH: *v = p.maxSurfaceCubemapLayered[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_SURFACECUBEMAP_LAYERED_LAYERS: *v = p.maxSurfaceCubemapLayered[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_LINEAR_WIDTH: *v = 1 << 28; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH: *v = p.maxTexture2DLinear[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT: *v = p.maxTexture2DLinear[1]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_PITCH: *v = p.maxTexture2DLinear[2]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_MIPMAPPED_WIDTH: *v = p.maxTexture2DMipmap[0]; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_MIPMAPPED_HEIGHT: *v = p.maxTexture2DMipmap[1]; return true;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *v = p.major; return true;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *v = p.minor; return true;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_MIPMAPPED_WIDTH: *v = p.maxTexture1DMipmap; return true;
    case CU_DEVICE_ATTRIBUTE_STREAM_PRIORITIES_SUPPORTED: *v = p.streamPrioritiesSupported; return true;
    case CU_DEVICE_ATTRIBUTE_GLOBAL_L1_CACHE_SUPPORTED: *v = p.globalL1CacheSupported; return true;
    case CU_DEVICE_ATTRIBUTE_LOCAL_L1_CACHE_SUPPORTED: *v = p.localL1CacheSupported; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR: *v = i(p.sharedMemPerMultiprocessor); return true;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR: *v = p.regsPerMultiprocessor; return true;
    case CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY: *v = p.managedMemory; return true;
    case CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD: *v = p.isMultiGpuBoard; return true;
    case CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD_GROUP_ID: *v = p.multiGpuBoardGroupID; return true;
    case CU_DEVICE_ATTRIBUTE_HOST_NATIVE_ATOMIC_SUPPORTED: *v = p.hostNativeAtomicSupported; return true;
    case CU_DEVICE_ATTRIBUTE_SINGLE_TO_DOUBLE_PRECISION_PERF_RATIO: *v = 2; return true;
    case CU_DEVICE_ATTRIBUTE_PAGEABLE_MEMORY_ACCESS: *v = p.pageableMemoryAccess; return true;
    case CU_DEVICE_ATTRIBUTE_CONCURRENT_MANAGED_ACCESS: *v = p.concurrentManagedAccess; return true;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_PREEMPTION_SUPPORTED: *v = p.computePreemptionSupported; return true;
    case CU_DEVICE_ATTRIBUTE_CAN_USE_HOST_POINTER_FOR_REGISTERED_MEM:
      *v = p.canUseHostPointerForRegisteredMem;
      return true;
    // The first memory-operation interface is gone; its attributes say so.
    case CU_DEVICE_ATTRIBUTE_CAN_USE_STREAM_MEM_OPS_V1:
    case CU_DEVICE_ATTRIBUTE_CAN_USE_64_BIT_STREAM_MEM_OPS_V1:
    case CU_DEVICE_ATTRIBUTE_CAN_USE_STREAM_WAIT_VALUE_NOR_V1: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_COOPERATIVE_LAUNCH: *v = p.cooperativeLaunch; return true;
    case CU_DEVICE_ATTRIBUTE_COOPERATIVE_MULTI_DEVICE_LAUNCH: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN: *v = i(p.sharedMemPerBlockOptin); return true;
    case CU_DEVICE_ATTRIBUTE_CAN_FLUSH_REMOTE_WRITES: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_HOST_REGISTER_SUPPORTED: *v = p.hostRegisterSupported; return true;
    case CU_DEVICE_ATTRIBUTE_PAGEABLE_MEMORY_ACCESS_USES_HOST_PAGE_TABLES:
      *v = p.pageableMemoryAccessUsesHostPageTables;
      return true;
    case CU_DEVICE_ATTRIBUTE_DIRECT_MANAGED_MEM_ACCESS_FROM_HOST: *v = p.directManagedMemAccessFromHost; return true;
    case CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED: *v = 1; return true;
    case CU_DEVICE_ATTRIBUTE_HANDLE_TYPE_POSIX_FILE_DESCRIPTOR_SUPPORTED: *v = 1; return true;
    case CU_DEVICE_ATTRIBUTE_HANDLE_TYPE_WIN32_HANDLE_SUPPORTED:
    case CU_DEVICE_ATTRIBUTE_HANDLE_TYPE_WIN32_KMT_HANDLE_SUPPORTED: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR: *v = p.maxBlocksPerMultiProcessor; return true;
    case CU_DEVICE_ATTRIBUTE_GENERIC_COMPRESSION_SUPPORTED: *v = 1; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_PERSISTING_L2_CACHE_SIZE: *v = p.persistingL2CacheMaxSize; return true;
    case CU_DEVICE_ATTRIBUTE_MAX_ACCESS_POLICY_WINDOW_SIZE: *v = p.accessPolicyMaxWindowSize; return true;
    case CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_WITH_CUDA_VMM_SUPPORTED: *v = 1; return true;
    case CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK: *v = i(p.reservedSharedMemPerBlock); return true;
    case CU_DEVICE_ATTRIBUTE_SPARSE_CUDA_ARRAY_SUPPORTED: *v = p.sparseCudaArraySupported; return true;
    case CU_DEVICE_ATTRIBUTE_READ_ONLY_HOST_REGISTER_SUPPORTED: *v = p.hostRegisterReadOnlySupported; return true;
    case CU_DEVICE_ATTRIBUTE_TIMELINE_SEMAPHORE_INTEROP_SUPPORTED: *v = p.timelineSemaphoreInteropSupported; return true;
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED: *v = p.memoryPoolsSupported; return true;
    case CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_SUPPORTED: *v = p.gpuDirectRDMASupported; return true;
    case CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_FLUSH_WRITES_OPTIONS: *v = i(p.gpuDirectRDMAFlushWritesOptions); return true;
    case CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_WRITES_ORDERING: *v = p.gpuDirectRDMAWritesOrdering; return true;
    case CU_DEVICE_ATTRIBUTE_MEMPOOL_SUPPORTED_HANDLE_TYPES: *v = i(p.memoryPoolSupportedHandleTypes); return true;
    case CU_DEVICE_ATTRIBUTE_CLUSTER_LAUNCH: *v = p.clusterLaunch; return true;
    case CU_DEVICE_ATTRIBUTE_DEFERRED_MAPPING_CUDA_ARRAY_SUPPORTED: *v = p.deferredMappingCudaArraySupported; return true;
    case CU_DEVICE_ATTRIBUTE_CAN_USE_64_BIT_STREAM_MEM_OPS:
    case CU_DEVICE_ATTRIBUTE_CAN_USE_STREAM_WAIT_VALUE_NOR:
    case CU_DEVICE_ATTRIBUTE_DMA_BUF_SUPPORTED: *v = 1; return true;
    case CU_DEVICE_ATTRIBUTE_IPC_EVENT_SUPPORTED: *v = p.ipcEventSupported; return true;
    case CU_DEVICE_ATTRIBUTE_MEM_SYNC_DOMAIN_COUNT: *v = 4; return true;
    case CU_DEVICE_ATTRIBUTE_TENSOR_MAP_ACCESS_SUPPORTED: *v = p.major >= 9; return true;
    case CU_DEVICE_ATTRIBUTE_HANDLE_TYPE_FABRIC_SUPPORTED: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_FUNCTION_POINTERS: *v = p.unifiedFunctionPointers; return true;
    case CU_DEVICE_ATTRIBUTE_NUMA_CONFIG: *v = p.deviceNumaConfig; return true;
    case CU_DEVICE_ATTRIBUTE_NUMA_ID: *v = p.deviceNumaId; return true;
    case CU_DEVICE_ATTRIBUTE_MULTICAST_SUPPORTED: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_MPS_ENABLED: *v = p.mpsEnabled; return true;
    case CU_DEVICE_ATTRIBUTE_HOST_NUMA_ID: *v = p.hostNumaId; return true;
    case CU_DEVICE_ATTRIBUTE_D3D12_CIG_SUPPORTED:
    case CU_DEVICE_ATTRIBUTE_MEM_DECOMPRESS_ALGORITHM_MASK:
    case CU_DEVICE_ATTRIBUTE_MEM_DECOMPRESS_MAXIMUM_LENGTH:
    case CU_DEVICE_ATTRIBUTE_VULKAN_CIG_SUPPORTED: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_GPU_PCI_DEVICE_ID: *v = i(p.gpuPciDeviceID); return true;
    case CU_DEVICE_ATTRIBUTE_GPU_PCI_SUBSYSTEM_ID: *v = i(p.gpuPciSubsystemID); return true;
    // No NUMA host: none of the host-location forms.
    case CU_DEVICE_ATTRIBUTE_HOST_NUMA_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED:
    case CU_DEVICE_ATTRIBUTE_HOST_NUMA_MEMORY_POOLS_SUPPORTED: *v = 0; return true;
    case CU_DEVICE_ATTRIBUTE_HOST_NUMA_MULTINODE_IPC_SUPPORTED: *v = p.hostNumaMultinodeIpcSupported; return true;
    case CU_DEVICE_ATTRIBUTE_HOST_MEMORY_POOLS_SUPPORTED:
    case CU_DEVICE_ATTRIBUTE_HOST_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED:
    case CU_DEVICE_ATTRIBUTE_HOST_ALLOC_DMA_BUF_SUPPORTED:
    case CU_DEVICE_ATTRIBUTE_ONLY_PARTIAL_HOST_NATIVE_ATOMIC_SUPPORTED: *v = 0; return true;
    default: return false;
  }
}

}  // namespace

extern "C" {

// ---- registration (nvcc-built programs) ------------------------------------------

void** CUDARTAPI __cudaRegisterFatBinary(void* fatCubin) {
  Call c("__cudaRegisterFatBinary");
  auto* h = new FatHandle{nullptr};
  simgpu::ModuleImage image;
  if (FindCubin(fatCubin, &image)) h->module = simgpu::RegisterModule(image);
  c.finish(h->module ? 0 : 1);
  return reinterpret_cast<void**>(h);
}

void CUDARTAPI __cudaRegisterFatBinaryEnd(void**) { Call("__cudaRegisterFatBinaryEnd").finish(0); }

void CUDARTAPI __cudaUnregisterFatBinary(void**) { Call("__cudaUnregisterFatBinary").finish(0); }

void CUDARTAPI __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char*, const char* deviceName, int,
                                      uint3*, uint3*, dim3*, dim3*, int*) {
  Call c("__cudaRegisterFunction", "%s", deviceName ? deviceName : "");
  auto* h = reinterpret_cast<FatHandle*>(fatCubinHandle);
  simgpu::RegisterFunction(hostFun, deviceName, h ? static_cast<CUmod_st*>(h->module) : nullptr);
  c.finish(0);
}

// A __device__ or __constant__ variable: its device copy is a device
// allocation of the registering thread's device.
void CUDARTAPI __cudaRegisterVar(void**, char* hostVar, char*, const char* deviceName, int, size_t size, int, int) {
  Call c("__cudaRegisterVar", "%s", deviceName ? deviceName : "");
  if (void* mem = hostVar ? DeviceAllocForSymbol(size) : nullptr) {
    std::lock_guard<std::mutex> lk(g_allocMu);
    (*g_symbols)[hostVar] = {mem, size};
  }
  c.finish(0);
}
void CUDARTAPI __cudaRegisterManagedVar(void**, void**, char*, const char*, int, size_t, int, int) {}
char CUDARTAPI __cudaInitModule(void**) { return 1; }

unsigned CUDARTAPI __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, cudaStream_t stream) {
  if (!simgpu::RuntimeAvailable()) return 1;
  t_configs.push_back(CallConfig{gridDim, blockDim, sharedMem, stream});
  return 0;
}

cudaError_t CUDARTAPI __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream) {
  if (!simgpu::RuntimeAvailable()) return cudaErrorCudartUnloading;
  if (t_configs.empty()) return cudaErrorMissingConfiguration;
  CallConfig cc = t_configs.back();
  t_configs.pop_back();
  if (gridDim) *gridDim = cc.grid;
  if (blockDim) *blockDim = cc.block;
  if (sharedMem) *sharedMem = cc.shared;
  if (stream) *static_cast<cudaStream_t*>(stream) = cc.stream;
  return cudaSuccess;
}

cudaError_t CUDARTAPI __cudaGetKernel(cudaKernel_t* kernel, const void* hostFun) {
  if (!kernel) return cudaErrorInvalidValue;
  CUfunc_st* f = simgpu::FunctionForHost(hostFun);
  if (!f) return cudaErrorInvalidDeviceFunction;
  std::lock_guard<std::mutex> lk(g_kernMu);
  CUkern_st*& k = (*g_kernels)[hostFun];
  if (!k) {
    k = new CUkern_st;
    k->fn = f;
    k->hostFun.store(hostFun, std::memory_order_release);
  }
  *kernel = k;
  return cudaSuccess;
}

cudaError_t CUDARTAPI __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                         size_t sharedMem, cudaStream_t stream) {
  if (!kernel) return cudaErrorInvalidResourceHandle;
  return RuntimeLaunch(kernel->hostFun.load(std::memory_order_acquire), gridDim, blockDim, args, sharedMem, stream, false, nullptr, kernel);
}

cudaError_t CUDARTAPI __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                              size_t sharedMem, cudaStream_t stream) {
  if (!kernel) return cudaErrorInvalidResourceHandle;
  return RuntimeLaunch(kernel->hostFun.load(std::memory_order_acquire), gridDim, blockDim, args, sharedMem, stream, true, nullptr, kernel);
}

// ---- launches -----------------------------------------------------------------

cudaError_t CUDARTAPI cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                                       cudaStream_t stream) {
  return RuntimeLaunch(func, gridDim, blockDim, args, sharedMem, stream, false, nullptr);
}

cudaError_t CUDARTAPI cudaLaunchKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                            size_t sharedMem, cudaStream_t stream) {
  return RuntimeLaunch(func, gridDim, blockDim, args, sharedMem, stream, true, nullptr);
}

cudaError_t CUDARTAPI cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
  if (!config) return cudaErrorInvalidValue;
  return RuntimeLaunch(func, {}, {}, args, 0, nullptr, false, config);
}

cudaError_t CUDARTAPI cudaLaunchKernelExC_ptsz(const cudaLaunchConfig_t* config, const void* func, void** args) {
  if (!config) return cudaErrorInvalidValue;
  return RuntimeLaunch(func, {}, {}, args, 0, nullptr, true, config);
}

// ---- devices ------------------------------------------------------------------

cudaError_t CUDARTAPI cudaGetDeviceCount(int* count) {
  Call c("cudaGetDeviceCount");
  cudaGetDeviceCount_v3020_params p{count};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceCount_v3020, "cudaGetDeviceCount", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      if (!count) return cudaErrorInvalidValue;
                      *count = simgpu::DeviceCount();
                      return *count > 0 ? cudaSuccess : cudaErrorNoDevice;
                    });
}

cudaError_t CUDARTAPI cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  Call c("cudaGetDeviceProperties", "%d", device);
  cudaGetDeviceProperties_v12000_params p{prop, device};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceProperties_v12000, "cudaGetDeviceProperties", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      if (!prop) return cudaErrorInvalidValue;
                      int fail = 0;
                      if (!simgpu::ForDevice(device, [&](simgpu::Device& d) {
                            fail = d.propFailure;
                            if (!fail) *prop = d.prop;
                          }))
                        return cudaErrorInvalidDevice;
                      return static_cast<cudaError_t>(fail);
                    });
}

cudaError_t CUDARTAPI cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  Call c("cudaDeviceGetAttribute", "%d,%d", Raw(attr), device);
  // Copied as bytes: a program may pass a number no enumerator has.
  cudaDeviceGetAttribute_v5000_params p{value, {}, device};
  std::memcpy(&p.attr, &attr, sizeof attr);
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetAttribute_v5000, "cudaDeviceGetAttribute", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      if (!value) return cudaErrorInvalidValue;
                      cudaDeviceProp pr{};
                      if (!simgpu::ForDevice(device, [&](simgpu::Device& d) { pr = d.prop; }))
                        return cudaErrorInvalidDevice;
                      // The runtime knows its own enumeration; a value outside it
                      // (a gap, or past the end) is refused.
                      if (!RuntimeAttributeKnown(Raw(attr)) || !AttributeValue(pr, Raw(attr), value))
                        return cudaErrorInvalidValue;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGetDevice(int* device) {
  Call c("cudaGetDevice");
  cudaGetDevice_v3020_params p{device};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetDevice_v3020, "cudaGetDevice", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      if (!device) return cudaErrorInvalidValue;
                      *device = simgpu::RuntimeDevice();
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaSetDevice(int device) {
  Call c("cudaSetDevice", "%d", device);
  cudaSetDevice_v3020_params p{device};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaSetDevice_v3020, "cudaSetDevice", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      CUctx_st* ctx = simgpu::PrimaryContext(device);
                      if (!ctx) return cudaErrorInvalidDevice;
                      simgpu::SetRuntimeDevice(device);
                      simgpu::SetCurrentContext(ctx);
                      simgpu::LoadModulesInto(ctx);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaInitDevice(int device, unsigned int, unsigned int) {
  Call c("cudaInitDevice", "%d", device);
  if (c.failed()) return c.done(static_cast<cudaError_t>(c.injected()));
  return c.done(simgpu::PrimaryContext(device) ? cudaSuccess : cudaErrorInvalidDevice);
}

cudaError_t CUDARTAPI cudaDeviceReset(void) {
  Call c("cudaDeviceReset");
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceReset_v3020, "cudaDeviceReset", nullptr, false,
                    [&](ApiCall&) {
                      // The primary context goes away with its modules; the next
                      // runtime call makes it again and loads them anew.
                      if (CUctx_st* ctx = simgpu::PrimaryContext(simgpu::RuntimeDevice()))
                        simgpu::UnloadModulesFrom(ctx);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaRuntimeGetVersion(int* v) {
  if (!v) return cudaErrorInvalidValue;
  *v = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t CUDARTAPI cudaDriverGetVersion(int* v) {
  if (!v) return cudaErrorInvalidValue;
  *v = CUDA_VERSION;
  return cudaSuccess;
}

cudaError_t CUDARTAPI cudaGetLastError(void) {
  cudaError_t e = t_lastError;
  t_lastError = cudaSuccess;
  return e;
}

cudaError_t CUDARTAPI cudaPeekAtLastError(void) { return t_lastError; }

namespace {

// Name and description of a runtime error from the toolkit's header; nullptr
// for a code it does not know.
const char* RuntimeErrorText(cudaError_t error, bool name) {
  switch (static_cast<int>(error)) {
#define SIMGPU_RUNTIME_ERROR_CASE(NAME, VALUE, DOC) \
  case VALUE: return name ? #NAME : DOC;
    SIMGPU_RUNTIME_ERRORS(SIMGPU_RUNTIME_ERROR_CASE)
#undef SIMGPU_RUNTIME_ERROR_CASE
    default: return nullptr;
  }
}

}  // namespace

const char* CUDARTAPI cudaGetErrorName(cudaError_t error) {
  const char* text = RuntimeErrorText(error, true);
  return text ? text : "unrecognized error code";
}

const char* CUDARTAPI cudaGetErrorString(cudaError_t error) {
  const char* text = RuntimeErrorText(error, false);
  return text ? text : "unrecognized error code";
}

// ---- memory -------------------------------------------------------------------

cudaError_t CUDARTAPI cudaMalloc(void** devPtr, size_t size) {
  Call c("cudaMalloc", "%zu", size);
  cudaMalloc_v3020_params p{devPtr, size};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMalloc_v3020, "cudaMalloc", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!devPtr) return cudaErrorInvalidValue;
                      void* mem = DeviceAlloc(size);
                      if (!mem) return cudaErrorMemoryAllocation;
                      *devPtr = mem;
                      RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, mem, size, api.correlationId(),
                                   CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaFree(void* devPtr) {
  Call c("cudaFree", "%s", devPtr ? "ptr" : "0");
  cudaFree_v3020_params p{devPtr};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaFree_v3020, "cudaFree", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!devPtr) return cudaSuccess;  // initialises the runtime only
                      size_t size = 0;
                      if (const int g = ReleaseGraphAllocOutside(devPtr, &size)) {
                        if (g < 0) return cudaErrorInvalidValue;
                        RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, devPtr, size, api.correlationId(),
                                     CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
                        return cudaSuccess;
                      }
                      bool managed = false;
                      PoolState pool;
                      if (PoolRelease(devPtr, &size, &pool)) {  // stream-ordered memory, freed at once
                        RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, devPtr, size, api.correlationId(),
                                     CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
                        std::free(devPtr);
                        return cudaSuccess;
                      }
                      {
                        std::lock_guard<std::mutex> lk(g_allocMu);
                        auto it = g_deviceAllocs->find(reinterpret_cast<uintptr_t>(devPtr));
                        if (it == g_deviceAllocs->end()) return cudaErrorInvalidValue;
                        size = it->second;
                        g_deviceAllocs->erase(it);
                        g_allocDevice->erase(reinterpret_cast<uintptr_t>(devPtr));
                        managed = g_managed->erase(reinterpret_cast<uintptr_t>(devPtr)) > 0;
                      }
                      if (managed) Note("managed");  // the log tells the two kinds of release apart
                      RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, devPtr, size, api.correlationId(),
                                   managed ? CUPTI_ACTIVITY_MEMORY_KIND_MANAGED : CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
                      FreeDeviceMemory(devPtr);
                      return cudaSuccess;
                    });
}

namespace {
cudaError_t HostAlloc(void** ptr, size_t size, unsigned flags, ApiCall& api) {
  if (!ptr) return cudaErrorInvalidValue;
  if ((flags & ~(cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined)) != 0)
    return cudaErrorInvalidValue;
  void* mem = std::calloc(1, std::max<size_t>(size, 1));
  if (!mem) return cudaErrorMemoryAllocation;
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    (*g_pinnedAllocs)[reinterpret_cast<uintptr_t>(mem)] = size;
    (*g_pinnedFlags)[reinterpret_cast<uintptr_t>(mem)] = flags;
  }
  *ptr = mem;
  RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, mem, size, api.correlationId(),
               CUPTI_ACTIVITY_MEMORY_KIND_PINNED);
  return cudaSuccess;
}

// False when ptr is not a page-locked allocation of ours.
bool FreePinned(void* ptr, ApiCall& api) {
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    auto it = g_pinnedAllocs->find(reinterpret_cast<uintptr_t>(ptr));
    if (it == g_pinnedAllocs->end()) return false;
    size = it->second;
    g_pinnedAllocs->erase(it);
    g_pinnedFlags->erase(reinterpret_cast<uintptr_t>(ptr));
  }
  RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, ptr, size, api.correlationId(),
               CUPTI_ACTIVITY_MEMORY_KIND_PINNED);
  std::free(ptr);
  return true;
}
}  // namespace

cudaError_t CUDARTAPI cudaMallocHost(void** ptr, size_t size) {
  Call c("cudaMallocHost", "%zu", size);
  cudaMallocHost_v3020_params p{ptr, size};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMallocHost_v3020, "cudaMallocHost", &p, true,
                    [&](ApiCall& api) { return HostAlloc(ptr, size, 0, api); });
}

cudaError_t CUDARTAPI cudaHostAlloc(void** ptr, size_t size, unsigned int flags) {
  Call c("cudaHostAlloc", "%zu,%u", size, flags);
  cudaHostAlloc_v3020_params p{ptr, size, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaHostAlloc_v3020, "cudaHostAlloc", &p, true,
                    [&](ApiCall& api) { return HostAlloc(ptr, size, flags, api); });
}

cudaError_t CUDARTAPI cudaFreeHost(void* ptr) {
  Call c("cudaFreeHost");
  cudaFreeHost_v3020_params p{ptr};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaFreeHost_v3020, "cudaFreeHost", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!ptr) return cudaSuccess;
                      return FreePinned(ptr, api) ? cudaSuccess : cudaErrorInvalidValue;
                    });
}

// With unified addressing a page-locked host buffer has the same address on the device.
cudaError_t CUDARTAPI cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  Call c("cudaHostGetDevicePointer", "%u", flags);
  cudaHostGetDevicePointer_v3020_params p{pDevice, pHost, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaHostGetDevicePointer_v3020, "cudaHostGetDevicePointer", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!pDevice || !pHost || flags != 0) return cudaErrorInvalidValue;
                      if (!InMap(*g_pinnedAllocs, pHost) && !InRegistered(pHost)) return cudaErrorInvalidValue;
                      *pDevice = pHost;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaHostGetFlags(unsigned int* pFlags, void* pHost) {
  Call c("cudaHostGetFlags");
  cudaHostGetFlags_v3020_params p{pFlags, pHost};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaHostGetFlags_v3020, "cudaHostGetFlags", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!pFlags || !pHost) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_allocMu);
                      uintptr_t base =
                          BaseIn<size_t>(*g_pinnedAllocs, pHost, [](const size_t& n) { return n; });
                      if (!base) return cudaErrorInvalidValue;
                      // Mapped is implicit for the runtime.
                      *pFlags = (*g_pinnedFlags)[base] | cudaHostAllocMapped;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  Call c("cudaHostRegister", "%zu,%u", size, flags);
  cudaHostRegister_v4000_params p{ptr, size, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaHostRegister_v4000, "cudaHostRegister", &p, true,
                    [&](ApiCall&) { return HostRegister(ptr, size, flags); });
}

cudaError_t CUDARTAPI cudaHostUnregister(void* ptr) {
  Call c("cudaHostUnregister");
  cudaHostUnregister_v4000_params p{ptr};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaHostUnregister_v4000, "cudaHostUnregister", &p, true,
                    [&](ApiCall&) { return HostUnregister(ptr); });
}

cudaError_t CUDARTAPI cudaMemGetInfo(size_t* free, size_t* total) {
  Call c("cudaMemGetInfo");
  if (c.failed()) return c.done(static_cast<cudaError_t>(c.injected()));
  size_t t = 0;
  simgpu::ForDevice(simgpu::RuntimeDevice(), [&](simgpu::Device& d) { t = d.prop.totalGlobalMem; });
  if (free) *free = t - std::min<size_t>(t, 1ull << 30);
  if (total) *total = t;
  return c.done(cudaSuccess);
}

namespace {
cudaError_t Memcpy(const char* fn, CUpti_CallbackId cbid, void* dst, const void* src, size_t count,
                   cudaMemcpyKind kind, cudaStream_t stream, bool async, bool perThread) {
  Call c(fn, "%zu,%d", count, static_cast<int>(kind));
  cudaMemcpyAsync_v3020_params ap{dst, src, count, kind, stream};
  cudaMemcpy_v3020_params sp{dst, src, count, kind};
  const void* params = async ? static_cast<const void*>(&ap) : static_cast<const void*>(&sp);
  return RunRuntime(c, cbid, fn, params, true, [&](ApiCall& api) -> cudaError_t {
    if (count && (!dst || !src)) return cudaErrorInvalidValue;
    CUstream_st* st = simgpu::ResolveStream(async ? stream : nullptr, perThread);
    bool captured = false;
    if (cudaError_t e = async ? CaptureWork(st, [&] { return CopyNode(dst, src, count, kind); }, &captured) : SyncWorkDuringCapture(st)) return e;
    if (captured) return cudaSuccess;  // a node of the graph being captured
    if (count) std::memmove(dst, src, count);
    // With unified addressing a copy between two devices' memory is a peer copy.
    const int srcDevice = DeviceOf(src), dstDevice = DeviceOf(dst);
    if ((kind == cudaMemcpyDefault || kind == cudaMemcpyDeviceToDevice) && srcDevice >= 0 && dstDevice >= 0 &&
        srcDevice != dstDevice)
      RecordPeer(count, dstDevice, srcDevice, stream, !async, api.correlationId());
    else
      RecordMemcpy(dst, src, count, kind, stream, perThread, !async, api.correlationId());
    return cudaSuccess;
  });
}

cudaError_t Memset(const char* fn, CUpti_CallbackId cbid, void* dst, int value, size_t count, cudaStream_t stream,
                   bool async, bool perThread) {
  Call c(fn, "%zu", count);
  cudaMemsetAsync_v3020_params ap{dst, value, count, stream};
  cudaMemset_v3020_params sp{dst, value, count};
  const void* params = async ? static_cast<const void*>(&ap) : static_cast<const void*>(&sp);
  return RunRuntime(c, cbid, fn, params, true, [&](ApiCall& api) -> cudaError_t {
    if (count && !dst) return cudaErrorInvalidValue;
    CUstream_st* st = simgpu::ResolveStream(async ? stream : nullptr, perThread);
    bool captured = false;
    if (cudaError_t e = async ? CaptureWork(st, [&] { return SetNode(dst, value, count); }, &captured) : SyncWorkDuringCapture(st)) return e;
    if (captured) return cudaSuccess;  // a node of the graph being captured
    if (count) std::memset(dst, value, count);
    RecordMemset(dst, value, count, stream, perThread, !async, api.correlationId());
    return cudaSuccess;
  });
}
}  // namespace

cudaError_t CUDARTAPI cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return Memcpy("cudaMemcpy", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020, dst, src, count, kind, nullptr, false,
                false);
}
cudaError_t CUDARTAPI cudaMemcpy_ptds(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return Memcpy("cudaMemcpy_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_ptds_v7000, dst, src, count, kind, nullptr,
                false, true);
}
cudaError_t CUDARTAPI cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                      cudaStream_t stream) {
  return Memcpy("cudaMemcpyAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020, dst, src, count, kind, stream, true,
                false);
}
cudaError_t CUDARTAPI cudaMemcpyAsync_ptsz(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                           cudaStream_t stream) {
  return Memcpy("cudaMemcpyAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_ptsz_v7000, dst, src, count, kind,
                stream, true, true);
}
cudaError_t CUDARTAPI cudaMemset(void* dst, int value, size_t count) {
  return Memset("cudaMemset", CUPTI_RUNTIME_TRACE_CBID_cudaMemset_v3020, dst, value, count, nullptr, false, false);
}
cudaError_t CUDARTAPI cudaMemset_ptds(void* dst, int value, size_t count) {
  return Memset("cudaMemset_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemset_ptds_v7000, dst, value, count, nullptr, false,
                true);
}
cudaError_t CUDARTAPI cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t stream) {
  return Memset("cudaMemsetAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemsetAsync_v3020, dst, value, count, stream, true,
                false);
}
cudaError_t CUDARTAPI cudaMemsetAsync_ptsz(void* dst, int value, size_t count, cudaStream_t stream) {
  return Memset("cudaMemsetAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMemsetAsync_ptsz_v7000, dst, value, count,
                stream, true, true);
}

cudaError_t CUDARTAPI cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
  Call c("cudaMemcpyPeer", "%d,%d,%zu", dstDevice, srcDevice, count);
  cudaMemcpyPeer_v4000_params p{dst, dstDevice, src, srcDevice, count};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyPeer_v4000, "cudaMemcpyPeer", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!simgpu::PrimaryContext(dstDevice) || !simgpu::PrimaryContext(srcDevice))
                        return cudaErrorInvalidDevice;
                      if (count) std::memmove(dst, src, count);
                      RecordPeer(count, dstDevice, srcDevice, nullptr, true, api.correlationId());
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice, size_t count,
                                          cudaStream_t stream) {
  Call c("cudaMemcpyPeerAsync", "%d,%d,%zu", dstDevice, srcDevice, count);
  cudaMemcpyPeerAsync_v4000_params p{dst, dstDevice, src, srcDevice, count, stream};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyPeerAsync_v4000, "cudaMemcpyPeerAsync", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!simgpu::PrimaryContext(dstDevice) || !simgpu::PrimaryContext(srcDevice))
                        return cudaErrorInvalidDevice;
                      if (count) std::memmove(dst, src, count);
                      RecordPeer(count, dstDevice, srcDevice, stream, false, api.correlationId());
                      return cudaSuccess;
                    });
}

}  // extern "C"

// ---- more copies, sets, allocations and launches ------------------------------------

namespace {

cudaError_t Memcpy2D(const char* fn, CUpti_CallbackId cbid, void* dst, size_t dpitch, const void* src, size_t spitch,
                     size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream, bool async,
                     bool perThread) {
  Call c(fn, "%zux%zu,%d", width, height, static_cast<int>(kind));
  cudaMemcpy2DAsync_v3020_params ap{dst, dpitch, src, spitch, width, height, kind, stream};
  cudaMemcpy2D_v3020_params sp{dst, dpitch, src, spitch, width, height, kind};
  const void* params = async ? static_cast<const void*>(&ap) : static_cast<const void*>(&sp);
  return RunRuntime(c, cbid, fn, params, true, [&](ApiCall& api) -> cudaError_t {
    if (width > dpitch || width > spitch) return cudaErrorInvalidPitchValue;
    if (width && height && (!dst || !src)) return cudaErrorInvalidValue;
    for (size_t row = 0; row < height; ++row)
      std::memmove(static_cast<char*>(dst) + row * dpitch, static_cast<const char*>(src) + row * spitch, width);
    RecordMemcpy(dst, src, width * height, kind, stream, perThread, !async, api.correlationId());
    return cudaSuccess;
  });
}

cudaError_t Memset2D(const char* fn, CUpti_CallbackId cbid, void* dst, size_t pitch, int value, size_t width,
                     size_t height, cudaStream_t stream, bool async, bool perThread) {
  Call c(fn, "%zux%zu", width, height);
  cudaMemset2DAsync_v3020_params ap{dst, pitch, value, width, height, stream};
  cudaMemset2D_v3020_params sp{dst, pitch, value, width, height};
  const void* params = async ? static_cast<const void*>(&ap) : static_cast<const void*>(&sp);
  return RunRuntime(c, cbid, fn, params, true, [&](ApiCall& api) -> cudaError_t {
    if (width > pitch) return cudaErrorInvalidPitchValue;
    if (width && height && !dst) return cudaErrorInvalidValue;
    for (size_t row = 0; row < height; ++row) std::memset(static_cast<char*>(dst) + row * pitch, value, width);
    RecordMemset(dst, value, width * height, stream, perThread, !async, api.correlationId());
    return cudaSuccess;
  });
}

void* DeviceAlloc(size_t size) {
  void* mem = DeviceMemory(size);
  if (!mem) return nullptr;
  std::lock_guard<std::mutex> lk(g_allocMu);
  (*g_deviceAllocs)[reinterpret_cast<uintptr_t>(mem)] = size;
  (*g_allocDevice)[reinterpret_cast<uintptr_t>(mem)] = simgpu::RuntimeDevice();
  return mem;
}

// Managed allocations from this size on are mapped pages the kernel backs on
// first touch, as real managed memory is backed where it is used: a program
// that allocates gigabytes and touches little uses little host memory.
constexpr size_t kLazyManagedBytes = size_t(1) << 20;

// A managed allocation of the runtime's or the driver's call, with its record.
void* ManagedAlloc(size_t size, uint32_t correlationId) {
  void* mem = nullptr;
  if (size >= kLazyManagedBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = (size + page - 1) / page * page;
    void* m = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    mem = m;
    std::lock_guard<std::mutex> lk(g_allocMu);
    (*g_deviceAllocs)[reinterpret_cast<uintptr_t>(mem)] = size;
    (*g_allocDevice)[reinterpret_cast<uintptr_t>(mem)] = simgpu::RuntimeDevice();
    (*g_lazyMapped)[reinterpret_cast<uintptr_t>(mem)] = rounded;
  } else {
    mem = DeviceAlloc(size);
  }
  if (!mem) return nullptr;
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    g_managed->insert(reinterpret_cast<uintptr_t>(mem));
  }
  RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, mem, size, correlationId,
               CUPTI_ACTIVITY_MEMORY_KIND_MANAGED);
  return mem;
}

// Frees a device allocation; false when `p` is not one.
bool DeviceFree(void* p, size_t* size) {
  PoolState pool;
  if (PoolRelease(p, size, &pool)) {
    std::free(p);
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    auto it = g_deviceAllocs->find(reinterpret_cast<uintptr_t>(p));
    if (it == g_deviceAllocs->end()) return false;
    *size = it->second;
    g_deviceAllocs->erase(it);
    g_allocDevice->erase(reinterpret_cast<uintptr_t>(p));
  }
  FreeDeviceMemory(p);
  return true;
}

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                   size_t height, cudaMemcpyKind kind) {
  return Memcpy2D("cudaMemcpy2D", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2D_v3020, dst, dpitch, src, spitch, width, height,
                  kind, nullptr, false, false);
}
cudaError_t CUDARTAPI cudaMemcpy2D_ptds(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                        size_t height, cudaMemcpyKind kind) {
  return Memcpy2D("cudaMemcpy2D_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2D_ptds_v7000, dst, dpitch, src, spitch,
                  width, height, kind, nullptr, false, true);
}
cudaError_t CUDARTAPI cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                        size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  return Memcpy2D("cudaMemcpy2DAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DAsync_v3020, dst, dpitch, src, spitch,
                  width, height, kind, stream, true, false);
}
cudaError_t CUDARTAPI cudaMemcpy2DAsync_ptsz(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                             size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  return Memcpy2D("cudaMemcpy2DAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DAsync_ptsz_v7000, dst, dpitch, src,
                  spitch, width, height, kind, stream, true, true);
}
cudaError_t CUDARTAPI cudaMemset2D(void* dst, size_t pitch, int value, size_t width, size_t height) {
  return Memset2D("cudaMemset2D", CUPTI_RUNTIME_TRACE_CBID_cudaMemset2D_v3020, dst, pitch, value, width, height,
                  nullptr, false, false);
}
cudaError_t CUDARTAPI cudaMemset2D_ptds(void* dst, size_t pitch, int value, size_t width, size_t height) {
  return Memset2D("cudaMemset2D_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemset2D_ptds_v7000, dst, pitch, value, width,
                  height, nullptr, false, true);
}
cudaError_t CUDARTAPI cudaMemset2DAsync(void* dst, size_t pitch, int value, size_t width, size_t height,
                                        cudaStream_t stream) {
  return Memset2D("cudaMemset2DAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemset2DAsync_v3020, dst, pitch, value, width,
                  height, stream, true, false);
}
cudaError_t CUDARTAPI cudaMemset2DAsync_ptsz(void* dst, size_t pitch, int value, size_t width, size_t height,
                                             cudaStream_t stream) {
  return Memset2D("cudaMemset2DAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMemset2DAsync_ptsz_v7000, dst, pitch, value,
                  width, height, stream, true, true);
}

}  // extern "C"

// ---- arrays ----------------------------------------------------------------------------

// A CUDA array: rows of `width` elements, `height` rows (1 for 1D), `depth`
// layers (1 for 1D and 2D; a cube map's faces are layers), stored row after
// row. Surface objects over arrays are not simulated.
struct cudaArray {
  cudaChannelFormatDesc desc{};
  size_t width = 0, height = 0, depth = 0;  // as given: 0 for a dimension the array lacks
  unsigned flags = 0;
  int device = 0;
  std::vector<unsigned char> bytes;
  size_t ElementSize() const { return size_t(desc.x + desc.y + desc.z + desc.w) / 8; }
  size_t RowBytes() const { return width * ElementSize(); }
  size_t Rows() const { return std::max<size_t>(height, 1) * std::max<size_t>(depth, 1); }
};

namespace {

std::set<const cudaArray*>* g_arrays = new std::set<const cudaArray*>();  // guarded by g_allocMu

bool IsArray(const cudaArray* a) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  return a && g_arrays->count(a) > 0;
}

// 1, 2 or 4 channels of 8, 16 or 32 bits each, all of one size.
bool ValidChannels(const cudaChannelFormatDesc& d) {
  if (d.f != cudaChannelFormatKindSigned && d.f != cudaChannelFormatKindUnsigned && d.f != cudaChannelFormatKindFloat)
    return false;
  if (d.x != 8 && d.x != 16 && d.x != 32) return false;
  const int channels = 1 + (d.y != 0) + (d.z != 0) + (d.w != 0);
  if (channels == 3 || (d.y && d.y != d.x) || (d.z && d.z != d.x) || (d.w && d.w != d.x)) return false;
  if ((d.z && !d.y) || (d.w && !d.z)) return false;
  if (d.f == cudaChannelFormatKindFloat && d.x == 8) return false;
  return true;
}

cudaError_t MakeArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, cudaExtent extent, unsigned flags,
                      ApiCall& api) {
  if (!array || !desc) return cudaErrorInvalidValue;
  if (!ValidChannels(*desc)) return cudaErrorInvalidChannelDescriptor;
  constexpr unsigned kKnown = cudaArraySurfaceLoadStore | cudaArrayLayered | cudaArrayTextureGather | cudaArrayCubemap;
  if ((flags & ~kKnown) != 0 || extent.width == 0 || (extent.depth && !extent.height)) return cudaErrorInvalidValue;
  if ((flags & cudaArrayLayered) && !extent.depth) return cudaErrorInvalidValue;
  if (flags & cudaArrayCubemap) {
    // Square faces, six of them (six for each layer of a layered one), within
    // the device's cube map limits; gather is for plain 2D arrays only.
    cudaDeviceProp prop{};
    simgpu::ForDevice(simgpu::RuntimeDevice(), [&](simgpu::Device& d) { prop = d.prop; });
    const bool layered = (flags & cudaArrayLayered) != 0;
    const size_t maxWidth = size_t(layered ? prop.maxTextureCubemapLayered[0] : prop.maxTextureCubemap);
    if (extent.width != extent.height || extent.width > maxWidth || (flags & cudaArrayTextureGather))
      return cudaErrorInvalidValue;
    if (layered ? extent.depth % 6 != 0 || extent.depth > size_t(prop.maxTextureCubemapLayered[1])
                : extent.depth != 6)
      return cudaErrorInvalidValue;
  }
  auto* a = new cudaArray();
  a->desc = *desc;
  a->width = extent.width;
  a->height = extent.height;
  a->depth = extent.depth;
  a->flags = flags;
  a->device = simgpu::RuntimeDevice();
  a->bytes.assign(a->RowBytes() * a->Rows(), 0);
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    g_arrays->insert(a);
  }
  *array = a;
  RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, a->bytes.data(), a->bytes.size(), api.correlationId(),
               CUPTI_ACTIVITY_MEMORY_KIND_ARRAY);
  return cudaSuccess;
}

// One side of a copy between an array and linear memory (or a second array):
// for an array, the part starting at byte wOffset of row hOffset; a `flat`
// side runs on through the rows from there, as the one-dimensional forms do.
struct ArraySide {
  cudaArray* array = nullptr;
  size_t wOffset = 0, hOffset = 0;
  bool flat = false;
  char* ptr = nullptr;  // linear memory, when not an array
  size_t pitch = 0;
};

ArraySide ArrayAt(cudaArray_const_t a, size_t wOffset, size_t hOffset, bool flat = false) {
  return ArraySide{const_cast<cudaArray*>(a), wOffset, hOffset, flat, nullptr, 0};
}
ArraySide Linear(const void* p, size_t pitch) {
  return ArraySide{nullptr, 0, 0, false, const_cast<char*>(static_cast<const char*>(p)), pitch};
}

size_t Start(const ArraySide& a) { return a.hOffset * a.array->RowBytes() + a.wOffset; }

bool Fits(const ArraySide& a, size_t width, size_t height) {
  if (!a.array) return a.ptr && width <= a.pitch;
  if (a.flat) return height == 1 && Start(a) + width <= a.array->bytes.size();
  return a.wOffset + width <= a.array->RowBytes() && a.hOffset + height <= a.array->Rows();
}

char* RowOf(const ArraySide& a, size_t row) {
  if (!a.array) return a.ptr + row * a.pitch;
  return reinterpret_cast<char*>(a.array->bytes.data()) + Start(a) + row * a.array->RowBytes();
}

// The record's direction, from the copy's kind and which sides are arrays;
// 0 for a direction the kind does not allow.
uint8_t ArrayCopyKind(const ArraySide& dst, const ArraySide& src, cudaMemcpyKind kind) {
  const bool fromDevice = src.array || MemoryKindOf(src.ptr) == CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
  const bool toDevice = dst.array || MemoryKindOf(dst.ptr) == CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
  bool srcOnDevice = fromDevice, dstOnDevice = toDevice;
  switch (kind) {
    case cudaMemcpyHostToDevice: srcOnDevice = false; dstOnDevice = true; break;
    case cudaMemcpyDeviceToHost: srcOnDevice = true; dstOnDevice = false; break;
    case cudaMemcpyDeviceToDevice: srcOnDevice = dstOnDevice = true; break;
    case cudaMemcpyHostToHost: return 0;
    case cudaMemcpyDefault: break;
    default: return 0;
  }
  // An array lives on the device.
  if ((src.array && !srcOnDevice) || (dst.array && !dstOnDevice)) return 0;
  if (src.array && dst.array) return CUPTI_ACTIVITY_MEMCPY_KIND_ATOA;
  if (dst.array) return srcOnDevice ? CUPTI_ACTIVITY_MEMCPY_KIND_DTOA : CUPTI_ACTIVITY_MEMCPY_KIND_HTOA;
  return dstOnDevice ? CUPTI_ACTIVITY_MEMCPY_KIND_ATOD : CUPTI_ACTIVITY_MEMCPY_KIND_ATOH;
}

uint8_t SideKind(const ArraySide& a) {
  return a.array ? uint8_t(CUPTI_ACTIVITY_MEMORY_KIND_ARRAY) : MemoryKindOf(a.ptr);
}

template <class P>
cudaError_t ArrayCopy(const char* fn, CUpti_CallbackId cbid, const P& params, const ArraySide& dst,
                      const ArraySide& src, size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream,
                      bool async, bool perThread) {
  Call c(fn, "%zux%zu", width, height);
  return RunRuntime(c, cbid, fn, &params, true, [&](ApiCall& api) -> cudaError_t {
    if ((dst.array && !IsArray(dst.array)) || (src.array && !IsArray(src.array))) return cudaErrorInvalidResourceHandle;
    if (!Fits(dst, width, height) || !Fits(src, width, height)) return cudaErrorInvalidValue;
    const uint8_t copyKind = ArrayCopyKind(dst, src, kind);
    if (!copyKind) return cudaErrorInvalidMemcpyDirection;
    CUstream_st* st = simgpu::ResolveStream(async ? stream : nullptr, perThread);
    if (cudaError_t e = SyncWorkDuringCapture(st)) return e;  // array copies are not captured into graphs
    for (size_t row = 0; row < height; ++row) std::memmove(RowOf(dst, row), RowOf(src, row), width);
    RecordCopy(copyKind, SideKind(src), SideKind(dst), width * height, stream, perThread, !async,
               api.correlationId());
    return cudaSuccess;
  });
}

}  // namespace

extern "C" {

cudaChannelFormatDesc CUDARTAPI cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  Call c("cudaCreateChannelDesc", "%d,%d,%d,%d,%d", x, y, z, w, static_cast<int>(f));
  c.finish(0);
  return cudaChannelFormatDesc{x, y, z, w, f};
}

cudaError_t CUDARTAPI cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width,
                                      size_t height, unsigned int flags) {
  Call c("cudaMallocArray", "%zux%zu", width, height);
  cudaMallocArray_v3020_params p{array, desc, width, height, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMallocArray_v3020, "cudaMallocArray", &p, true,
                    [&](ApiCall& api) {
                      if (flags & cudaArrayLayered) return cudaErrorInvalidValue;  // layers need cudaMalloc3DArray
                      return MakeArray(array, desc, cudaExtent{width, height, 0}, flags, api);
                    });
}

cudaError_t CUDARTAPI cudaMalloc3DArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, cudaExtent extent,
                                        unsigned int flags) {
  Call c("cudaMalloc3DArray", "%zux%zux%zu", extent.width, extent.height, extent.depth);
  cudaMalloc3DArray_v3020_params p{array, desc, extent, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMalloc3DArray_v3020, "cudaMalloc3DArray", &p, true,
                    [&](ApiCall& api) { return MakeArray(array, desc, extent, flags, api); });
}

cudaError_t CUDARTAPI cudaFreeArray(cudaArray_t array) {
  Call c("cudaFreeArray");
  cudaFreeArray_v3020_params p{array};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaFreeArray_v3020, "cudaFreeArray", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!array) return cudaSuccess;
                      {
                        std::lock_guard<std::mutex> lk(g_allocMu);
                        if (g_arrays->erase(array) == 0) return cudaErrorInvalidValue;
                      }
                      RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, array->bytes.data(),
                                   array->bytes.size(), api.correlationId(), CUPTI_ACTIVITY_MEMORY_KIND_ARRAY);
                      delete array;
                      return cudaSuccess;
                    });
}

// ---- texture objects --------------------------------------------------------------------

}  // extern "C"

namespace {

// A texture object is a handle to its descriptors, checked as the runtime
// checks them; kernels do not run, so nothing reads through it.
struct TextureObject {
  cudaResourceDesc res{};
  cudaTextureDesc tex{};
  cudaResourceViewDesc view{};
  bool hasView = false;
};
std::mutex g_texMu;
std::map<cudaTextureObject_t, TextureObject>* g_textures = new std::map<cudaTextureObject_t, TextureObject>();
cudaTextureObject_t g_nextTexture = 1;  // guarded by g_texMu; 0 is no object

size_t ElementBytes(const cudaChannelFormatDesc& d) { return size_t(d.x + d.y + d.z + d.w) / 8; }


bool DeviceAddress(const void* p) { return InMap(*g_deviceAllocs, p); }

cudaError_t CheckTextureDescs(const cudaResourceDesc& r, const cudaTextureDesc& t, const cudaResourceViewDesc* v) {
  cudaDeviceProp prop{};
  simgpu::ForDevice(simgpu::RuntimeDevice(), [&](simgpu::Device& d) { prop = d.prop; });
  const size_t align = prop.textureAlignment ? prop.textureAlignment : 1;
  const cudaArray* array = nullptr;
  switch (Raw(r.resType)) {
    case cudaResourceTypeArray:
      array = r.res.array.array;
      if (!array || !IsArray(array)) return cudaErrorInvalidResourceHandle;
      break;
    case cudaResourceTypeMipmappedArray:
      return cudaErrorInvalidValue;  // no mipmapped array exists in the simulator
    case cudaResourceTypeLinear: {
      const auto& l = r.res.linear;
      if (!l.devPtr || !DeviceAddress(l.devPtr) || reinterpret_cast<uintptr_t>(l.devPtr) % align != 0 ||
          !ValidChannels(l.desc) || l.sizeInBytes == 0)
        return cudaErrorInvalidValue;
      if (l.sizeInBytes / ElementBytes(l.desc) > (size_t(1) << 28)) return cudaErrorInvalidValue;
      break;
    }
    case cudaResourceTypePitch2D: {
      const auto& p = r.res.pitch2D;
      const size_t pitchAlign = prop.texturePitchAlignment ? prop.texturePitchAlignment : 1;
      if (!p.devPtr || !DeviceAddress(p.devPtr) || reinterpret_cast<uintptr_t>(p.devPtr) % align != 0 ||
          !ValidChannels(p.desc) || p.width == 0 || p.height == 0 ||
          p.width > size_t(prop.maxTexture2DLinear[0]) || p.height > size_t(prop.maxTexture2DLinear[1]) ||
          p.pitchInBytes % pitchAlign != 0 || p.pitchInBytes < p.width * ElementBytes(p.desc) ||
          p.pitchInBytes > size_t(prop.maxTexture2DLinear[2]))
        return cudaErrorInvalidValue;
      break;
    }
    default:
      return cudaErrorInvalidValue;
  }
  for (int i = 0; i < 3; ++i)
    if (Raw(t.addressMode[i]) < cudaAddressModeWrap || Raw(t.addressMode[i]) > cudaAddressModeBorder)
      return cudaErrorInvalidValue;
  if ((Raw(t.filterMode) != cudaFilterModePoint && Raw(t.filterMode) != cudaFilterModeLinear) ||
      (Raw(t.mipmapFilterMode) != cudaFilterModePoint && Raw(t.mipmapFilterMode) != cudaFilterModeLinear) ||
      (Raw(t.readMode) != cudaReadModeElementType && Raw(t.readMode) != cudaReadModeNormalizedFloat))
    return cudaErrorInvalidValue;
  // Seamless filtering across faces needs faces.
  if (t.seamlessCubemap && (!array || !(array->flags & cudaArrayCubemap))) return cudaErrorInvalidValue;
  if (v) {
    // A view of an array only, of its own size (block-compressed views aside),
    // with no mipmap levels or layers it lacks.
    if (!array || Raw(v->format) == cudaResViewFormatNone || v->firstMipmapLevel || v->lastMipmapLevel)
      return cudaErrorInvalidValue;
    // A cube map's faces are its layers.
    const bool layered = (array->flags & (cudaArrayLayered | cudaArrayCubemap)) != 0;
    if (!layered && (v->firstLayer || v->lastLayer)) return cudaErrorInvalidValue;
    if (layered && (v->firstLayer > v->lastLayer || v->lastLayer >= array->depth)) return cudaErrorInvalidValue;
    const bool compressed = Raw(v->format) >= cudaResViewFormatUnsignedBlockCompressed1;
    const size_t scale = compressed ? 4 : 1;
    if (v->width != array->width * scale || v->height != array->height * scale || v->depth != array->depth)
      return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                              const cudaTextureDesc* pTexDesc,
                                              const cudaResourceViewDesc* pResViewDesc) {
  Call c("cudaCreateTextureObject");
  cudaCreateTextureObject_v5000_params p{pTexObject, pResDesc, pTexDesc, pResViewDesc};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaCreateTextureObject_v5000, "cudaCreateTextureObject", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!pTexObject || !pResDesc || !pTexDesc) return cudaErrorInvalidValue;
                      if (cudaError_t e = CheckTextureDescs(*pResDesc, *pTexDesc, pResViewDesc)) return e;
                      TextureObject t{*pResDesc, *pTexDesc, pResViewDesc ? *pResViewDesc : cudaResourceViewDesc{},
                                      pResViewDesc != nullptr};
                      std::lock_guard<std::mutex> lk(g_texMu);
                      *pTexObject = g_nextTexture++;
                      g_textures->emplace(*pTexObject, t);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDestroyTextureObject(cudaTextureObject_t texObject) {
  Call c("cudaDestroyTextureObject");
  cudaDestroyTextureObject_v5000_params p{texObject};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDestroyTextureObject_v5000, "cudaDestroyTextureObject", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      std::lock_guard<std::mutex> lk(g_texMu);
                      return g_textures->erase(texObject) ? cudaSuccess : cudaErrorInvalidValue;
                    });
}

cudaError_t CUDARTAPI cudaGetTextureObjectResourceDesc(cudaResourceDesc* pResDesc, cudaTextureObject_t texObject) {
  Call c("cudaGetTextureObjectResourceDesc");
  cudaGetTextureObjectResourceDesc_v5000_params p{pResDesc, texObject};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetTextureObjectResourceDesc_v5000,
                    "cudaGetTextureObjectResourceDesc", &p, true, [&](ApiCall&) -> cudaError_t {
                      if (!pResDesc) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_texMu);
                      auto it = g_textures->find(texObject);
                      if (it == g_textures->end()) return cudaErrorInvalidValue;
                      *pResDesc = it->second.res;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGetTextureObjectTextureDesc(cudaTextureDesc* pTexDesc, cudaTextureObject_t texObject) {
  Call c("cudaGetTextureObjectTextureDesc");
  cudaGetTextureObjectTextureDesc_v5000_params p{pTexDesc, texObject};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetTextureObjectTextureDesc_v5000,
                    "cudaGetTextureObjectTextureDesc", &p, true, [&](ApiCall&) -> cudaError_t {
                      if (!pTexDesc) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_texMu);
                      auto it = g_textures->find(texObject);
                      if (it == g_textures->end()) return cudaErrorInvalidValue;
                      *pTexDesc = it->second.tex;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGetTextureObjectResourceViewDesc(cudaResourceViewDesc* pResViewDesc,
                                                           cudaTextureObject_t texObject) {
  Call c("cudaGetTextureObjectResourceViewDesc");
  cudaGetTextureObjectResourceViewDesc_v5000_params p{pResViewDesc, texObject};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetTextureObjectResourceViewDesc_v5000,
                    "cudaGetTextureObjectResourceViewDesc", &p, true, [&](ApiCall&) -> cudaError_t {
                      if (!pResViewDesc) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_texMu);
                      auto it = g_textures->find(texObject);
                      if (it == g_textures->end() || !it->second.hasView) return cudaErrorInvalidValue;
                      *pResViewDesc = it->second.view;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaArrayGetInfo(cudaChannelFormatDesc* desc, cudaExtent* extent, unsigned int* flags,
                                       cudaArray_t array) {
  Call c("cudaArrayGetInfo");
  cudaArrayGetInfo_v4010_params p{desc, extent, flags, array};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaArrayGetInfo_v4010, "cudaArrayGetInfo", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!IsArray(array)) return cudaErrorInvalidResourceHandle;
                      if (desc) *desc = array->desc;
                      if (extent) *extent = cudaExtent{array->width, array->height, array->depth};
                      if (flags) *flags = array->flags;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                          size_t spitch, size_t width, size_t height, cudaMemcpyKind kind) {
  cudaMemcpy2DToArray_v3020_params p{dst, wOffset, hOffset, src, spitch, width, height, kind};
  return ArrayCopy("cudaMemcpy2DToArray", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DToArray_v3020, p,
                   ArrayAt(dst, wOffset, hOffset), Linear(src, spitch), width, height,
                   kind, nullptr, false, false);
}

cudaError_t CUDARTAPI cudaMemcpy2DToArray_ptds(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                               size_t spitch, size_t width, size_t height, cudaMemcpyKind kind) {
  cudaMemcpy2DToArray_ptds_v7000_params p{dst, wOffset, hOffset, src, spitch, width, height, kind};
  return ArrayCopy("cudaMemcpy2DToArray_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DToArray_ptds_v7000, p,
                   ArrayAt(dst, wOffset, hOffset), Linear(src, spitch), width, height, kind, nullptr, false, true);
}

cudaError_t CUDARTAPI cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                               size_t spitch, size_t width, size_t height, cudaMemcpyKind kind,
                                               cudaStream_t stream) {
  cudaMemcpy2DToArrayAsync_v3020_params p{dst, wOffset, hOffset, src, spitch, width, height, kind, stream};
  return ArrayCopy("cudaMemcpy2DToArrayAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DToArrayAsync_v3020, p,
                   ArrayAt(dst, wOffset, hOffset), Linear(src, spitch), width, height,
                   kind, stream, true, false);
}

cudaError_t CUDARTAPI cudaMemcpy2DFromArray(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                            size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind) {
  cudaMemcpy2DFromArray_v3020_params p{dst, dpitch, src, wOffset, hOffset, width, height, kind};
  return ArrayCopy("cudaMemcpy2DFromArray", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DFromArray_v3020, p,
                   Linear(dst, dpitch), ArrayAt(src, wOffset, hOffset), width, height, kind, nullptr,
                   false, false);
}

cudaError_t CUDARTAPI cudaMemcpy2DFromArrayAsync(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                                 size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind,
                                                 cudaStream_t stream) {
  cudaMemcpy2DFromArrayAsync_v3020_params p{dst, dpitch, src, wOffset, hOffset, width, height, kind, stream};
  return ArrayCopy("cudaMemcpy2DFromArrayAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DFromArrayAsync_v3020, p,
                   Linear(dst, dpitch), ArrayAt(src, wOffset, hOffset), width, height, kind, stream,
                   true, false);
}

cudaError_t CUDARTAPI cudaMemcpy2DArrayToArray(cudaArray_t dst, size_t wOffsetDst, size_t hOffsetDst,
                                               cudaArray_const_t src, size_t wOffsetSrc, size_t hOffsetSrc,
                                               size_t width, size_t height, cudaMemcpyKind kind) {
  cudaMemcpy2DArrayToArray_v3020_params p{dst, wOffsetDst, hOffsetDst, src, wOffsetSrc, hOffsetSrc, width, height,
                                          kind};
  return ArrayCopy("cudaMemcpy2DArrayToArray", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy2DArrayToArray_v3020, p,
                   ArrayAt(dst, wOffsetDst, hOffsetDst), ArrayAt(src, wOffsetSrc, hOffsetSrc), width, height, kind,
                   nullptr, false, false);
}

// The one-dimensional forms: `count` bytes from (wOffset, hOffset) on through the rows.
cudaError_t CUDARTAPI cudaMemcpyToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                        size_t count, cudaMemcpyKind kind) {
  cudaMemcpyToArray_v3020_params p{dst, wOffset, hOffset, src, count, kind};
  return ArrayCopy("cudaMemcpyToArray", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToArray_v3020, p,
                   ArrayAt(dst, wOffset, hOffset, true), Linear(src, count), count, 1, kind, nullptr, false, false);
}

cudaError_t CUDARTAPI cudaMemcpyToArray_ptds(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                             size_t count, cudaMemcpyKind kind) {
  cudaMemcpyToArray_ptds_v7000_params p{dst, wOffset, hOffset, src, count, kind};
  return ArrayCopy("cudaMemcpyToArray_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToArray_ptds_v7000, p,
                   ArrayAt(dst, wOffset, hOffset, true), Linear(src, count), count, 1, kind, nullptr, false, true);
}

cudaError_t CUDARTAPI cudaMemcpyFromArray(void* dst, cudaArray_const_t src, size_t wOffset, size_t hOffset,
                                          size_t count, cudaMemcpyKind kind) {
  cudaMemcpyFromArray_v3020_params p{dst, src, wOffset, hOffset, count, kind};
  return ArrayCopy("cudaMemcpyFromArray", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromArray_v3020, p, Linear(dst, count),
                   ArrayAt(src, wOffset, hOffset, true), count, 1, kind, nullptr, false, false);
}

}  // extern "C"

// ---- three-dimensional memory ------------------------------------------------------------

namespace {

// One side of a 3D copy: an array (positions in elements, rows of the array
// stored layer after layer) or pitched linear memory (x in bytes).
struct Side3D {
  cudaArray* array = nullptr;
  char* ptr = nullptr;
  size_t pitch = 0, ysize = 0;
  size_t x = 0, y = 0, z = 0;  // x in bytes
};

Side3D SideOf(cudaArray_t array, cudaPos pos, cudaPitchedPtr p) {
  Side3D s;
  s.array = array;
  s.y = pos.y;
  s.z = pos.z;
  if (array) {
    s.x = pos.x * array->ElementSize();
  } else {
    s.ptr = static_cast<char*>(p.ptr);
    s.pitch = p.pitch;
    s.ysize = p.ysize;
    s.x = pos.x;
  }
  return s;
}

bool Fits3D(const Side3D& s, size_t widthBytes, size_t height, size_t depth) {
  if (s.array) {
    return s.x + widthBytes <= s.array->RowBytes() && s.y + height <= std::max<size_t>(s.array->height, 1) &&
           s.z + depth <= std::max<size_t>(s.array->depth, 1);
  }
  // Slices of linear memory are ysize rows apart; a single slice needs no ysize.
  return s.ptr && s.x + widthBytes <= s.pitch && (depth + s.z <= 1 || s.y + height <= s.ysize);
}

char* Row3D(const Side3D& s, size_t y, size_t z) {
  if (s.array) {
    const size_t rows = std::max<size_t>(s.array->height, 1);
    return reinterpret_cast<char*>(s.array->bytes.data()) + ((s.z + z) * rows + s.y + y) * s.array->RowBytes() + s.x;
  }
  return s.ptr + ((s.z + z) * std::max<size_t>(s.ysize, 1) + s.y + y) * s.pitch + s.x;
}

cudaError_t Copy3D(const char* fn, CUpti_CallbackId cbid, const cudaMemcpy3DParms* p, cudaStream_t stream, bool async,
                   bool perThread) {
  // Logged in bytes: an array's width counts elements.
  const cudaArray* logged = p ? (p->srcArray ? p->srcArray : p->dstArray) : nullptr;
  const size_t logWidth = p ? p->extent.width * (logged && IsArray(logged) ? logged->ElementSize() : 1) : 0;
  Call c(fn, "%zux%zux%zu", logWidth, p ? p->extent.height : 0, p ? p->extent.depth : 0);
  cudaMemcpy3DAsync_v3020_params ap{p, stream};
  cudaMemcpy3D_v3020_params sp{p};
  const void* params = async ? static_cast<const void*>(&ap) : static_cast<const void*>(&sp);
  return RunRuntime(c, cbid, fn, params, true, [&](ApiCall& api) -> cudaError_t {
    if (!p || (p->srcArray && p->srcPtr.ptr) || (p->dstArray && p->dstPtr.ptr)) return cudaErrorInvalidValue;
    if ((p->srcArray && !IsArray(p->srcArray)) || (p->dstArray && !IsArray(p->dstArray)))
      return cudaErrorInvalidResourceHandle;
    // With an array on either side the width counts its elements, else bytes.
    const cudaArray* a = p->srcArray ? p->srcArray : p->dstArray;
    if (p->srcArray && p->dstArray && p->srcArray->ElementSize() != p->dstArray->ElementSize())
      return cudaErrorInvalidValue;
    const size_t widthBytes = a ? p->extent.width * a->ElementSize() : p->extent.width;
    const size_t height = p->extent.height, depth = p->extent.depth;
    if (widthBytes == 0 || height == 0 || depth == 0) return cudaSuccess;  // nothing to copy
    const Side3D dst = SideOf(p->dstArray, p->dstPos, p->dstPtr), src = SideOf(p->srcArray, p->srcPos, p->srcPtr);
    // Rows wider than a pitch, as the 2D copies have it; past an array's bounds.
    for (const Side3D* side : {&dst, &src})
      if (!side->array && side->ptr && side->x + widthBytes > side->pitch) return cudaErrorInvalidPitchValue;
    if (!Fits3D(dst, widthBytes, height, depth) || !Fits3D(src, widthBytes, height, depth))
      return cudaErrorInvalidValue;
    uint8_t copyKind = 0;
    if (a) {
      copyKind = ArrayCopyKind(ArraySide{dst.array, 0, 0, false, dst.ptr, dst.pitch},
                               ArraySide{src.array, 0, 0, false, src.ptr, src.pitch}, p->kind);
      if (!copyKind) return cudaErrorInvalidMemcpyDirection;
    }
    CUstream_st* st = simgpu::ResolveStream(async ? stream : nullptr, perThread);
    if (cudaError_t e = SyncWorkDuringCapture(st)) return e;  // 3D copies are not captured into graphs
    for (size_t z = 0; z < depth; ++z)
      for (size_t y = 0; y < height; ++y) std::memmove(Row3D(dst, y, z), Row3D(src, y, z), widthBytes);
    const size_t bytes = widthBytes * height * depth;
    if (a) {
      RecordCopy(copyKind, src.array ? uint8_t(CUPTI_ACTIVITY_MEMORY_KIND_ARRAY) : MemoryKindOf(src.ptr),
                 dst.array ? uint8_t(CUPTI_ACTIVITY_MEMORY_KIND_ARRAY) : MemoryKindOf(dst.ptr), bytes, stream,
                 perThread, !async, api.correlationId());
    } else {
      RecordMemcpy(dst.ptr, src.ptr, bytes, p->kind, stream, perThread, !async, api.correlationId());
    }
    return cudaSuccess;
  });
}

// Managed memory the advice or prefetch names: within one managed allocation.
bool InManaged(const void* p, size_t count) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  const uintptr_t base = BaseIn<size_t>(*g_deviceAllocs, p, [](const size_t& n) { return n; });
  if (!base || !g_managed->count(base)) return false;
  return reinterpret_cast<uintptr_t>(p) + count <= base + (*g_deviceAllocs)[base];
}

bool ValidLocation(const cudaMemLocation& l) {
  if (l.type == cudaMemLocationTypeHost) return true;
  return l.type == cudaMemLocationTypeDevice && l.id >= 0 && l.id < simgpu::DeviceCount();
}

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaMalloc3D(cudaPitchedPtr* pitchedDevPtr, cudaExtent extent) {
  Call c("cudaMalloc3D", "%zux%zux%zu", extent.width, extent.height, extent.depth);
  cudaMalloc3D_v3020_params p{pitchedDevPtr, extent};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMalloc3D_v3020, "cudaMalloc3D", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!pitchedDevPtr) return cudaErrorInvalidValue;
                      // Rows padded as cudaMallocPitch pads them.
                      const size_t pitch = (std::max<size_t>(extent.width, 1) + 511) & ~size_t(511);
                      const size_t bytes = pitch * std::max<size_t>(extent.height, 1) * std::max<size_t>(extent.depth, 1);
                      void* mem = DeviceAlloc(bytes);
                      if (!mem) return cudaErrorMemoryAllocation;
                      *pitchedDevPtr = cudaPitchedPtr{mem, pitch, extent.width, extent.height};
                      RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, mem, bytes, api.correlationId(),
                                   CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaMemset3D(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent) {
  Call c("cudaMemset3D", "%zux%zux%zu", extent.width, extent.height, extent.depth);
  cudaMemset3D_v3020_params p{pitchedDevPtr, value, extent};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemset3D_v3020, "cudaMemset3D", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      const Side3D d = SideOf(nullptr, cudaPos{0, 0, 0}, pitchedDevPtr);
                      if (!Fits3D(d, extent.width, extent.height, extent.depth) ||
                          MemoryKindOf(pitchedDevPtr.ptr) != CUPTI_ACTIVITY_MEMORY_KIND_DEVICE)
                        return cudaErrorInvalidValue;
                      if (cudaError_t e = SyncWorkDuringCapture(simgpu::ResolveStream(nullptr, false))) return e;
                      for (size_t z = 0; z < extent.depth; ++z)
                        for (size_t y = 0; y < extent.height; ++y) std::memset(Row3D(d, y, z), value, extent.width);
                      RecordMemset(pitchedDevPtr.ptr, value, extent.width * extent.height * extent.depth, nullptr,
                                   false, true, api.correlationId());
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaMemcpy3D(const cudaMemcpy3DParms* p) {
  return Copy3D("cudaMemcpy3D", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3D_v3020, p, nullptr, false, false);
}
cudaError_t CUDARTAPI cudaMemcpy3D_ptds(const cudaMemcpy3DParms* p) {
  return Copy3D("cudaMemcpy3D_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3D_ptds_v7000, p, nullptr, false, true);
}
cudaError_t CUDARTAPI cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream) {
  return Copy3D("cudaMemcpy3DAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3DAsync_v3020, p, stream, true, false);
}
cudaError_t CUDARTAPI cudaMemcpy3DAsync_ptsz(const cudaMemcpy3DParms* p, cudaStream_t stream) {
  return Copy3D("cudaMemcpy3DAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy3DAsync_ptsz_v7000, p, stream, true,
                true);
}

// Hints to the unified memory system: checked, and otherwise without effect
// (page migration is not simulated, so there is no record either).
cudaError_t CUDARTAPI cudaMemAdvise(const void* devPtr, size_t count, cudaMemoryAdvise advice,
                                    cudaMemLocation location) {
  Call c("cudaMemAdvise", "%zu,%d", count, static_cast<int>(advice));
  cudaMemAdvise_v12020_params p{devPtr, count, advice, location};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemAdvise_v12020, "cudaMemAdvise", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (advice < cudaMemAdviseSetReadMostly || advice > cudaMemAdviseUnsetAccessedBy)
                        return cudaErrorInvalidValue;
                      if (!devPtr || count == 0 || !InManaged(devPtr, count)) return cudaErrorInvalidValue;
                      // Read-mostly advice names no location.
                      const bool readMostly =
                          advice == cudaMemAdviseSetReadMostly || advice == cudaMemAdviseUnsetReadMostly;
                      if (!readMostly && !ValidLocation(location)) return cudaErrorInvalidDevice;
                      return cudaSuccess;
                    });
}

namespace {
cudaError_t Prefetch(const char* fn, CUpti_CallbackId cbid, const void* devPtr, size_t count,
                     cudaMemLocation location, unsigned flags, cudaStream_t stream, bool perThread) {
  Call c(fn, "%zu", count);
  cudaMemPrefetchAsync_v12020_params p{devPtr, count, location, flags, stream};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    if (flags != 0 || !devPtr || count == 0 || !InManaged(devPtr, count)) return cudaErrorInvalidValue;
    if (!ValidLocation(location)) return cudaErrorInvalidDevice;
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    // In stream order, though it moves nothing the simulator can show.
    uint64_t end = 0;
    simgpu::ScheduleOnStream(st, 1, &end);
    return cudaSuccess;
  });
}
}  // namespace

cudaError_t CUDARTAPI cudaMemPrefetchAsync(const void* devPtr, size_t count, cudaMemLocation location,
                                           unsigned int flags, cudaStream_t stream) {
  return Prefetch("cudaMemPrefetchAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemPrefetchAsync_v12020, devPtr, count,
                  location, flags, stream, false);
}
cudaError_t CUDARTAPI cudaMemPrefetchAsync_ptsz(const void* devPtr, size_t count, cudaMemLocation location,
                                                unsigned int flags, cudaStream_t stream) {
  return Prefetch("cudaMemPrefetchAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMemPrefetchAsync_ptsz_v12020, devPtr,
                  count, location, flags, stream, true);
}

}  // extern "C"

// ---- memory pools and stream-ordered allocation ----------------------------------------

struct CUmemPoolHandle_st {
  int device = 0;
  bool isDefault = false;
  bool destroyed = false;  // by cudaMemPoolDestroy; its memory goes once the last allocation is freed
  int reuseFollowEvents = 1, reuseOpportunistic = 1, reuseInternal = 1;
  PoolState state;
  uint64_t reservedHigh = 0, usedHigh = 0;
  std::map<int, int> peerAccess;  // device -> cudaMemAccessFlags, for devices other than the pool's own
};

namespace {

// A pool reserves memory from the device in chunks of this size.
constexpr uint64_t kPoolGranularity = 2ull << 20;
uint64_t PoolChunks(uint64_t bytes) { return (bytes + kPoolGranularity - 1) & ~(kPoolGranularity - 1); }

// Guarded by g_allocMu. Pools stay allocated: records and handles the program
// keeps may still name them.
CUmemPoolHandle_st* g_defaultPools[16] = {};
CUmemPoolHandle_st* g_currentPools[16] = {};
std::map<uintptr_t, CUmemPoolHandle_st*>* g_poolOf = new std::map<uintptr_t, CUmemPoolHandle_st*>();
std::vector<CUmemPoolHandle_st*>* g_createdPools = new std::vector<CUmemPoolHandle_st*>();

CUmemPoolHandle_st* DefaultPoolLocked(int device) {
  CUmemPoolHandle_st*& p = g_defaultPools[device];
  if (!p) {
    p = new CUmemPoolHandle_st();
    p->device = device;
    p->isDefault = true;
    p->state.address = reinterpret_cast<uintptr_t>(p);
  }
  return p;
}

CUmemPoolHandle_st* CurrentPoolLocked(int device) {
  return g_currentPools[device] ? g_currentPools[device] : DefaultPoolLocked(device);
}

bool ValidPoolDevice(int device) { return device >= 0 && device < std::min(simgpu::DeviceCount(), 16); }

// Takes `bytes` from the pool: its use grows, and what it reserves grows in chunks.
void PoolTakeLocked(CUmemPoolHandle_st* pool, uint64_t bytes) {
  pool->state.used += bytes;
  pool->state.reserved = std::max(pool->state.reserved, PoolChunks(pool->state.used));
  pool->usedHigh = std::max(pool->usedHigh, pool->state.used);
  pool->reservedHigh = std::max(pool->reservedHigh, pool->state.reserved);
}

// Gives `bytes` back; the pool keeps what its release threshold allows and
// returns the rest to the device.
void PoolGiveLocked(CUmemPoolHandle_st* pool, uint64_t bytes) {
  pool->state.used -= std::min(pool->state.used, bytes);
  const uint64_t keep = std::max(PoolChunks(pool->state.used), PoolChunks(pool->state.releaseThreshold));
  pool->state.reserved = std::min(pool->state.reserved, keep);
}

uint64_t Rounded(size_t size) { return (std::max<size_t>(size, 1) + kDeviceAlignment - 1) & ~(kDeviceAlignment - 1); }

// Counts a device allocation made from a pool out of it (the caller frees the
// memory): false when `p` is no such allocation. `*pool` gets the pool's state after.
bool PoolRelease(void* p, size_t* size, PoolState* pool) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    auto it = g_poolOf->find(a);
    if (it == g_poolOf->end()) return false;
    auto alloc = g_deviceAllocs->find(a);
    *size = alloc->second;
    PoolGiveLocked(it->second, Rounded(*size));
    *pool = it->second->state;
    g_poolOf->erase(it);
    g_deviceAllocs->erase(alloc);
    g_allocDevice->erase(a);
  }
  return true;
}

// The work of the pool calls, shared by the runtime's and the driver's forms
// (whose error numbers agree for what these return).

cudaError_t AllocFromPool(ApiCall& api, void** devPtr, size_t size, cudaMemPool_t pool, CUstream_st* st) {
  if (!devPtr) return cudaErrorInvalidValue;
  if (!NoCaptureOpen()) {
    // Captured: an allocation node, whose memory each launch of the graph brings.
    int device = st->device;
    {
      std::lock_guard<std::mutex> lk(g_allocMu);
      CUmemPoolHandle_st* from = pool ? pool : CurrentPoolLocked(st->device);
      if (from->destroyed) return cudaErrorInvalidValue;
      device = from->device;
    }
    bool captured = false;
    void* reserved = nullptr;
    const cudaError_t e = CaptureWork(
        st,
        [&] {
          auto* n = new CUgraphNode_st();
          n->type = cudaGraphNodeTypeMemAlloc;
          n->dst = reserved = ReserveGraphAlloc(size, device, st->capture->id);
          n->width = size;
          return n;
        },
        &captured);
    if (e != cudaSuccess) return e;
    if (captured) {
      if (!reserved) return cudaErrorMemoryAllocation;
      *devPtr = reserved;
      return cudaSuccess;
    }
  }
  void* mem = nullptr;
  PoolState after;
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    CUmemPoolHandle_st* from = pool ? pool : CurrentPoolLocked(st->device);
    if (from->destroyed) return cudaErrorInvalidValue;
    mem = DeviceMemory(size);
    if (!mem) return cudaErrorMemoryAllocation;
    const auto a = reinterpret_cast<uintptr_t>(mem);
    (*g_deviceAllocs)[a] = size;
    (*g_allocDevice)[a] = from->device;
    (*g_poolOf)[a] = from;
    PoolTakeLocked(from, Rounded(size));
    after = from->state;
  }
  *devPtr = mem;
  RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, mem, size, api.correlationId(),
               CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, &after, st->id);
  return cudaSuccess;
}

cudaError_t FreeToPool(ApiCall& api, void* devPtr, CUstream_st* st) {
  size_t size = 0;
  if (!NoCaptureOpen() && IsGraphAlloc(devPtr)) {
    // Captured: a free node. An allocation has one at most, and only one of
    // a graph's free nodes (its own graph's or another's).
    bool captured = false;
    bool accepted = false;
    const cudaError_t e = CaptureWork(
        st,
        [&] {
          auto* n = new CUgraphNode_st();
          n->type = cudaGraphNodeTypeMemFree;
          n->dst = devPtr;
          accepted = AddGraphFree(devPtr, st->capture->id);
          if (!accepted) {
            n->type = cudaGraphNodeTypeEmpty;
            InvalidateCaptureLocked(st);
          }
          return n;
        },
        &captured);
    if (e != cudaSuccess) return e;
    if (captured) return accepted ? cudaSuccess : cudaErrorInvalidValue;
  }
  if (const int g = ReleaseGraphAllocOutside(devPtr, &size)) {
    if (g < 0) return cudaErrorInvalidValue;
    Note("stream:" + std::to_string(st->id));
    RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, devPtr, size, api.correlationId(),
                 CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, nullptr, st->id);
    return cudaSuccess;
  }
  PoolState after;
  // Memory from cudaMalloc may be freed in stream order too.
  if (PoolRelease(devPtr, &size, &after)) {
    RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, devPtr, size, api.correlationId(),
                 CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, &after, st->id);
    std::free(devPtr);
    return cudaSuccess;
  }
  if (!DeviceFree(devPtr, &size)) return cudaErrorInvalidValue;
  RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, devPtr, size, api.correlationId(),
               CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
  return cudaSuccess;
}

cudaError_t PoolOfDevice(cudaMemPool_t* memPool, int device, bool current) {
  if (!memPool) return cudaErrorInvalidValue;
  if (!ValidPoolDevice(device)) return cudaErrorInvalidDevice;
  std::lock_guard<std::mutex> lk(g_allocMu);
  *memPool = current ? CurrentPoolLocked(device) : DefaultPoolLocked(device);
  return cudaSuccess;
}

cudaError_t SetPoolOfDevice(int device, cudaMemPool_t memPool) {
  if (!ValidPoolDevice(device)) return cudaErrorInvalidDevice;
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (!memPool || memPool->destroyed || memPool->device != device) return cudaErrorInvalidValue;
  g_currentPools[device] = memPool;
  return cudaSuccess;
}

cudaError_t CreatePool(cudaMemPool_t* memPool, const cudaMemPoolProps* props) {
  if (!memPool || !props) return cudaErrorInvalidValue;
  // Device memory, shareable at most through a file descriptor.
  if (props->allocType != cudaMemAllocationTypePinned || props->location.type != cudaMemLocationTypeDevice ||
      (props->handleTypes != cudaMemHandleTypeNone && props->handleTypes != cudaMemHandleTypePosixFileDescriptor))
    return cudaErrorInvalidValue;
  if (!ValidPoolDevice(props->location.id)) return cudaErrorInvalidDevice;
  auto* pool = new CUmemPoolHandle_st();
  pool->device = props->location.id;
  pool->state.address = reinterpret_cast<uintptr_t>(pool);
  {
    std::lock_guard<std::mutex> lk(g_allocMu);
    g_createdPools->push_back(pool);
  }
  *memPool = pool;
  return cudaSuccess;
}

cudaError_t DestroyPool(cudaMemPool_t memPool) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (!memPool || memPool->destroyed || memPool->isDefault) return cudaErrorInvalidValue;
  memPool->destroyed = true;
  // A device whose current pool this was goes back to its default pool.
  for (auto*& current : g_currentPools)
    if (current == memPool) current = nullptr;
  return cudaSuccess;
}

cudaError_t TrimPool(cudaMemPool_t memPool, size_t minBytesToKeep) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (!memPool || memPool->destroyed) return cudaErrorInvalidValue;
  const uint64_t keep = std::max(PoolChunks(memPool->state.used), PoolChunks(minBytesToKeep));
  memPool->state.reserved = std::min(memPool->state.reserved, keep);
  return cudaSuccess;
}

cudaError_t SetPoolAttribute(cudaMemPool_t memPool, int attr, void* value) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (!memPool || memPool->destroyed || !value) return cudaErrorInvalidValue;
  const int flag = *static_cast<const int*>(value);
  const uint64_t bytes = attr >= cudaMemPoolAttrReleaseThreshold ? *static_cast<const uint64_t*>(value) : 0;
  switch (attr) {
    case cudaMemPoolReuseFollowEventDependencies: memPool->reuseFollowEvents = flag != 0; break;
    case cudaMemPoolReuseAllowOpportunistic: memPool->reuseOpportunistic = flag != 0; break;
    case cudaMemPoolReuseAllowInternalDependencies: memPool->reuseInternal = flag != 0; break;
    case cudaMemPoolAttrReleaseThreshold: memPool->state.releaseThreshold = bytes; break;
    // The high-water marks may only be reset.
    case cudaMemPoolAttrReservedMemHigh:
      if (bytes != 0) return cudaErrorInvalidValue;
      memPool->reservedHigh = memPool->state.reserved;
      break;
    case cudaMemPoolAttrUsedMemHigh:
      if (bytes != 0) return cudaErrorInvalidValue;
      memPool->usedHigh = memPool->state.used;
      break;
    default: return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

cudaError_t GetPoolAttribute(cudaMemPool_t memPool, int attr, void* value) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (!memPool || memPool->destroyed || !value) return cudaErrorInvalidValue;
  auto* flag = static_cast<int*>(value);
  auto* bytes = static_cast<uint64_t*>(value);
  switch (attr) {
    case cudaMemPoolReuseFollowEventDependencies: *flag = memPool->reuseFollowEvents; break;
    case cudaMemPoolReuseAllowOpportunistic: *flag = memPool->reuseOpportunistic; break;
    case cudaMemPoolReuseAllowInternalDependencies: *flag = memPool->reuseInternal; break;
    case cudaMemPoolAttrReleaseThreshold: *bytes = memPool->state.releaseThreshold; break;
    case cudaMemPoolAttrReservedMemCurrent: *bytes = memPool->state.reserved; break;
    case cudaMemPoolAttrReservedMemHigh: *bytes = memPool->reservedHigh; break;
    case cudaMemPoolAttrUsedMemCurrent: *bytes = memPool->state.used; break;
    case cudaMemPoolAttrUsedMemHigh: *bytes = memPool->usedHigh; break;
    default: return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

cudaError_t PoolAllocate(const char* fn, CUpti_CallbackId cbid, void** devPtr, size_t size, cudaMemPool_t pool,
                         cudaStream_t stream, bool perThread) {
  Call c(fn, "%zu", size);
  cudaMallocFromPoolAsync_v11020_params fp{devPtr, size, pool, stream};
  cudaMallocAsync_v11020_params ap{devPtr, size, stream};
  const void* params = pool ? static_cast<const void*>(&fp) : static_cast<const void*>(&ap);
  return RunRuntime(c, cbid, fn, params, true, [&](ApiCall& api) {
    return AllocFromPool(api, devPtr, size, pool, simgpu::ResolveStream(stream, perThread));
  });
}

cudaError_t PoolFree(const char* fn, CUpti_CallbackId cbid, void* devPtr, cudaStream_t stream, bool perThread) {
  Call c(fn);
  cudaFreeAsync_v11020_params p{devPtr, stream};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall& api) -> cudaError_t {
    if (!devPtr) return cudaSuccess;
    return FreeToPool(api, devPtr, simgpu::ResolveStream(stream, perThread));
  });
}

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaDeviceGetDefaultMemPool(cudaMemPool_t* memPool, int device) {
  Call c("cudaDeviceGetDefaultMemPool", "%d", device);
  cudaDeviceGetDefaultMemPool_v11020_params p{memPool, device};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetDefaultMemPool_v11020, "cudaDeviceGetDefaultMemPool", &p,
                    true, [&](ApiCall&) { return PoolOfDevice(memPool, device, false); });
}

cudaError_t CUDARTAPI cudaDeviceGetMemPool(cudaMemPool_t* memPool, int device) {
  Call c("cudaDeviceGetMemPool", "%d", device);
  cudaDeviceGetMemPool_v11020_params p{memPool, device};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetMemPool_v11020, "cudaDeviceGetMemPool", &p, true,
                    [&](ApiCall&) { return PoolOfDevice(memPool, device, true); });
}

cudaError_t CUDARTAPI cudaDeviceSetMemPool(int device, cudaMemPool_t memPool) {
  Call c("cudaDeviceSetMemPool", "%d", device);
  cudaDeviceSetMemPool_v11020_params p{device, memPool};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSetMemPool_v11020, "cudaDeviceSetMemPool", &p, true,
                    [&](ApiCall&) { return SetPoolOfDevice(device, memPool); });
}

cudaError_t CUDARTAPI cudaMemPoolCreate(cudaMemPool_t* memPool, const cudaMemPoolProps* props) {
  Call c("cudaMemPoolCreate");
  cudaMemPoolCreate_v11020_params p{memPool, props};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolCreate_v11020, "cudaMemPoolCreate", &p, true,
                    [&](ApiCall&) { return CreatePool(memPool, props); });
}

cudaError_t CUDARTAPI cudaMemPoolDestroy(cudaMemPool_t memPool) {
  Call c("cudaMemPoolDestroy");
  cudaMemPoolDestroy_v11020_params p{memPool};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolDestroy_v11020, "cudaMemPoolDestroy", &p, true,
                    [&](ApiCall&) { return DestroyPool(memPool); });
}

cudaError_t CUDARTAPI cudaMemPoolTrimTo(cudaMemPool_t memPool, size_t minBytesToKeep) {
  Call c("cudaMemPoolTrimTo", "%zu", minBytesToKeep);
  cudaMemPoolTrimTo_v11020_params p{memPool, minBytesToKeep};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolTrimTo_v11020, "cudaMemPoolTrimTo", &p, true,
                    [&](ApiCall&) { return TrimPool(memPool, minBytesToKeep); });
}

cudaError_t CUDARTAPI cudaMemPoolSetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value) {
  Call c("cudaMemPoolSetAttribute", "%d", static_cast<int>(attr));
  cudaMemPoolSetAttribute_v11020_params p{memPool, attr, value};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolSetAttribute_v11020, "cudaMemPoolSetAttribute", &p, true,
                    [&](ApiCall&) { return SetPoolAttribute(memPool, attr, value); });
}

cudaError_t CUDARTAPI cudaMemPoolGetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value) {
  Call c("cudaMemPoolGetAttribute", "%d", static_cast<int>(attr));
  cudaMemPoolGetAttribute_v11020_params p{memPool, attr, value};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolGetAttribute_v11020, "cudaMemPoolGetAttribute", &p, true,
                    [&](ApiCall&) { return GetPoolAttribute(memPool, attr, value); });
}

cudaError_t CUDARTAPI cudaMallocAsync(void** devPtr, size_t size, cudaStream_t stream) {
  return PoolAllocate("cudaMallocAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMallocAsync_v11020, devPtr, size, nullptr, stream,
                      false);
}
cudaError_t CUDARTAPI cudaMallocAsync_ptsz(void** devPtr, size_t size, cudaStream_t stream) {
  return PoolAllocate("cudaMallocAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMallocAsync_ptsz_v11020, devPtr, size,
                      nullptr, stream, true);
}
cudaError_t CUDARTAPI cudaMallocFromPoolAsync(void** devPtr, size_t size, cudaMemPool_t pool, cudaStream_t stream) {
  return PoolAllocate("cudaMallocFromPoolAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMallocFromPoolAsync_v11020, devPtr, size,
                      pool, stream, false);
}
cudaError_t CUDARTAPI cudaMallocFromPoolAsync_ptsz(void** devPtr, size_t size, cudaMemPool_t pool,
                                                   cudaStream_t stream) {
  return PoolAllocate("cudaMallocFromPoolAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMallocFromPoolAsync_ptsz_v11020,
                      devPtr, size, pool, stream, true);
}
cudaError_t CUDARTAPI cudaFreeAsync(void* devPtr, cudaStream_t stream) {
  return PoolFree("cudaFreeAsync", CUPTI_RUNTIME_TRACE_CBID_cudaFreeAsync_v11020, devPtr, stream, false);
}
cudaError_t CUDARTAPI cudaFreeAsync_ptsz(void* devPtr, cudaStream_t stream) {
  return PoolFree("cudaFreeAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaFreeAsync_ptsz_v11020, devPtr, stream, true);
}

namespace {

cudaError_t CooperativeLaunch(const void* func, dim3 grid, dim3 block, void** args, size_t shared,
                              cudaStream_t stream, bool perThread) {
  const char* fn = perThread ? "cudaLaunchCooperativeKernel_ptsz" : "cudaLaunchCooperativeKernel";
  CUfunc_st* f = simgpu::FunctionForHost(func);
  Call c(fn, "%s,%ux%ux%u,%ux%ux%u", f ? f->name : "?", grid.x, grid.y, grid.z, block.x, block.y, block.z);
  cudaLaunchCooperativeKernel_v9000_params p{func, grid, block, args, shared, stream};
  return RunRuntime(
      c,
      perThread ? CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000
                : CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000,
      fn, &p, true,
      [&](ApiCall& api) -> cudaError_t {
        if (!f) return cudaErrorInvalidDeviceFunction;
        if (cudaError_t bad = simgpu::CheckLaunchConfig(simgpu::RuntimeDevice(), grid.x, grid.y, grid.z, block.x,
                                                        block.y, block.z, shared, OptedInShared(func)))
          return bad;
        if (!WithinLaunchBounds(f, block.x, block.y, block.z)) return cudaErrorInvalidValue;
        // Every block of a cooperative grid is resident at once, or the launch fails.
        if (uint64_t(grid.x) * grid.y * grid.z > CooperativeGridLimit(func, block.x * block.y * block.z, shared))
          return cudaErrorCooperativeLaunchTooLarge;
        DriverLaunch dl{f, grid.x, grid.y, grid.z, block.x, block.y, block.z, static_cast<unsigned>(shared),
                        stream, args, nullptr, nullptr, true};
        uint64_t clock = 0;
        DriverLaunchImpl(dl, false, perThread, api.correlationId(), true, &clock);
        bool captured = false;
        if (cudaError_t e = CaptureWork(simgpu::ResolveStream(stream, perThread),
                                        [&] { return KernelNode(f, grid, block, shared); }, &captured))
          return e;
        if (captured) return cudaSuccess;
        simgpu::RecordKernel(simgpu::LaunchInfo{f, grid.x, grid.y, grid.z, block.x, block.y, block.z,
                                                static_cast<unsigned>(shared), stream, perThread,
                                                api.correlationId()},
                             clock ? clock : api.lastClock());
        return cudaSuccess;
      },
      f ? f->name : nullptr);
}

}  // namespace

cudaError_t CUDARTAPI cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                                  size_t sharedMem, cudaStream_t stream) {
  return CooperativeLaunch(func, gridDim, blockDim, args, sharedMem, stream, false);
}
cudaError_t CUDARTAPI cudaLaunchCooperativeKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                                       size_t sharedMem, cudaStream_t stream) {
  return CooperativeLaunch(func, gridDim, blockDim, args, sharedMem, stream, true);
}

}  // extern "C"

extern "C" {

// ---- synchronisation, streams, events -----------------------------------------------

cudaError_t CUDARTAPI cudaDeviceSynchronize(void) {
  Call c("cudaDeviceSynchronize");
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSynchronize_v3020, "cudaDeviceSynchronize", nullptr, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (cudaError_t e = CaptureForbidsSync(nullptr)) return e;
                      uint64_t start = simgpu::Now();
                      const int device = simgpu::RuntimeDevice();
                      simgpu::AdvanceTo(simgpu::DeviceTail(device));
                      simgpu::WaitHostFunctions(device, nullptr);
                      simgpu::prof::OnDeviceSynchronized();
                      CUctx_st* ctx = simgpu::CurrentContext();
                      RecordSync(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_CONTEXT_SYNCHRONIZE, device, start,
                                 std::max(simgpu::DeviceTail(device), simgpu::Now()), 0, 0, api.correlationId(),
                                 ctx && !ctx->primary ? ctx->id : 0);
                      return cudaSuccess;
                    });
}

namespace {
// The wait itself does not block the host; the record spans the call.
void QueueStreamWait(CUstream_st* st, CUevent_st* event, uint32_t correlationId) {
  const uint64_t start = simgpu::Now(), end = start + kSyncOverheadNs;
  Note("@" + std::to_string(st->device));
  QueueSyncRecord(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_WAIT_EVENT, start, end, correlationId,
                  simgpu::ContextIdOf(st), st->id, event->id);
  simgpu::AdvanceTo(end);
}

cudaError_t StreamSync(const char* fn, CUpti_CallbackId cbid, cudaStream_t stream, bool perThread) {
  Call c(fn);
  cudaStreamSynchronize_v3020_params p{stream};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall& api) -> cudaError_t {
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    if (cudaError_t e = CaptureForbidsSync(st)) return e;
    uint64_t start = simgpu::Now();
    simgpu::AdvanceTo(simgpu::StreamTail(st));
    simgpu::WaitHostFunctions(st->device, st);
    RecordSync(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE, st->device, start,
               std::max(simgpu::StreamTail(st), simgpu::Now()), st->id, 0, api.correlationId(),
               simgpu::ContextIdOf(st));
    return cudaSuccess;
  });
}

// An event recorded in a capturing stream stands for the nodes captured in it
// so far; nothing runs. Elsewhere it completes after the stream's work.
cudaError_t RecordEventWork(CUevent_st* event, CUstream_st* st) {
  std::lock_guard<std::mutex> lk(g_captureMu);
  event->captureId = 0;
  event->captureNodes.clear();
  event->stream = st;
  if (st->capture) {
    if (st->captureInvalidated) return cudaErrorStreamCaptureInvalidated;
    event->captureId = st->captureId;
    event->captureNodes = st->captureTail;
    Note("captured");
    return cudaSuccess;
  }
  if (IsLegacy(st) && StrictCaptureOpenLocked()) {
    InvalidateStrictCapturesLocked();
    return cudaErrorStreamCaptureImplicit;
  }
  event->timestamp = std::max(simgpu::Now(), simgpu::StreamTail(st));
  return cudaSuccess;
}

// A wait on an event recorded in a capture brings `st` into that capture (a
// fork) or, for a stream already in it, adds the event's nodes to what its
// next work depends on (a join). A capturing stream may wait on an event of
// no capture only as an external wait, which becomes a node.
cudaError_t WaitEventWork(CUstream_st* st, CUevent_st* event, unsigned flags, uint32_t correlationId) {
  if ((flags & ~unsigned(cudaEventWaitExternal)) != 0) return cudaErrorInvalidValue;
  std::unique_lock<std::mutex> lk(g_captureMu);
  if (CaptureOpenLocked(event->captureId)) {
    if (IsLegacy(st)) {
      InvalidateStrictCapturesLocked();
      return cudaErrorStreamCaptureImplicit;
    }
    if (st->capture && st->captureId != event->captureId) {
      InvalidateCaptureLocked(st);
      return cudaErrorStreamCaptureIsolation;
    }
    if (!st->capture) {
      const CUstream_st* origin = nullptr;
      for (const CUstream_st* c : *g_capturing)
        if (c->captureId == event->captureId && !c->captureOrigin) origin = c;
      st->capture = origin->capture;
      st->captureMode = origin->captureMode;
      st->captureInvalidated = origin->captureInvalidated;
      st->captureId = origin->captureId;
      st->captureOrigin = const_cast<CUstream_st*>(origin);
      st->captureTail.clear();
      g_capturing->push_back(st);
      g_openCaptures.store(g_capturing->size(), std::memory_order_release);
    }
    if (st->captureInvalidated) return cudaErrorStreamCaptureInvalidated;
    for (CUgraphNode_st* n : event->captureNodes)
      if (std::find(st->captureTail.begin(), st->captureTail.end(), n) == st->captureTail.end())
        st->captureTail.push_back(n);
    Note("captured");
    return cudaSuccess;
  }
  if (st->capture) {
    if (!(flags & cudaEventWaitExternal)) {
      InvalidateCaptureLocked(st);
      return cudaErrorStreamCaptureIsolation;
    }
    lk.unlock();
    bool captured = false;
    return CaptureWork(
        st,
        [&] {
          auto* n = new CUgraphNode_st();
          n->type = cudaGraphNodeTypeWaitEvent;
          n->event = event;
          return n;
        },
        &captured);
  }
  if (IsLegacy(st) && StrictCaptureOpenLocked()) {
    InvalidateStrictCapturesLocked();
    return cudaErrorStreamCaptureImplicit;
  }
  lk.unlock();
  QueueStreamWait(st, event, correlationId);
  return cudaSuccess;
}

// Querying or waiting for an event of an open capture is not allowed: it
// stands for nothing scheduled. The capture is invalidated.
cudaError_t CapturedEventUse(CUevent_st* event) {
  if (NoCaptureOpen()) return cudaSuccess;
  std::lock_guard<std::mutex> lk(g_captureMu);
  if (!CaptureOpenLocked(event->captureId)) return cudaSuccess;
  for (CUstream_st* c : *g_capturing)
    if (c->captureId == event->captureId) c->captureInvalidated = true;
  return cudaErrorStreamCaptureUnsupported;
}

cudaError_t WaitEvent(const char* fn, CUpti_CallbackId cbid, cudaStream_t stream, cudaEvent_t event, unsigned flags,
                      bool perThread) {
  Call c(fn);
  cudaStreamWaitEvent_v3020_params p{stream, event, flags};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall& api) -> cudaError_t {
    if (!event) return cudaErrorInvalidResourceHandle;
    return WaitEventWork(simgpu::ResolveStream(stream, perThread), event, flags, api.correlationId());
  });
}

cudaError_t RecordEvent(const char* fn, CUpti_CallbackId cbid, cudaEvent_t event, cudaStream_t stream,
                        bool perThread) {
  Call c(fn);
  cudaEventRecord_v3020_params p{event, stream};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    if (!event) return cudaErrorInvalidResourceHandle;
    return RecordEventWork(event, simgpu::ResolveStream(stream, perThread));
  });
}
}  // namespace

cudaError_t CUDARTAPI cudaStreamSynchronize(cudaStream_t stream) {
  return StreamSync("cudaStreamSynchronize", CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_v3020, stream, false);
}
cudaError_t CUDARTAPI cudaStreamSynchronize_ptsz(cudaStream_t stream) {
  return StreamSync("cudaStreamSynchronize_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_ptsz_v7000, stream,
                    true);
}
cudaError_t CUDARTAPI cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  return WaitEvent("cudaStreamWaitEvent", CUPTI_RUNTIME_TRACE_CBID_cudaStreamWaitEvent_v3020, stream, event, flags,
                   false);
}
cudaError_t CUDARTAPI cudaStreamWaitEvent_ptsz(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  return WaitEvent("cudaStreamWaitEvent_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaStreamWaitEvent_ptsz_v7000, stream, event,
                   flags, true);
}
cudaError_t CUDARTAPI cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  return RecordEvent("cudaEventRecord", CUPTI_RUNTIME_TRACE_CBID_cudaEventRecord_v3020, event, stream, false);
}
cudaError_t CUDARTAPI cudaEventRecord_ptsz(cudaEvent_t event, cudaStream_t stream) {
  return RecordEvent("cudaEventRecord_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaEventRecord_ptsz_v7000, event, stream, true);
}

cudaError_t CUDARTAPI cudaEventSynchronize(cudaEvent_t event) {
  Call c("cudaEventSynchronize");
  cudaEventSynchronize_v3020_params p{event};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaEventSynchronize_v3020, "cudaEventSynchronize", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!event) return cudaErrorInvalidResourceHandle;
                      if (cudaError_t e = CapturedEventUse(event)) return e;
                      uint64_t start = simgpu::Now();
                      RecordSync(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_EVENT_SYNCHRONIZE,
                                 event->stream ? event->stream->device : simgpu::RuntimeDevice(), start,
                                 event->timestamp, event->stream ? event->stream->id : 0, event->id,
                                 api.correlationId(), event->stream ? simgpu::ContextIdOf(event->stream) : 0);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaEventQuery(cudaEvent_t event) {
  Call c("cudaEventQuery");
  if (c.failed()) return c.done(static_cast<cudaError_t>(c.injected()));
  if (!event) return c.done(cudaErrorInvalidResourceHandle);
  if (cudaError_t e = CapturedEventUse(event)) return c.done(e);
  return c.done(simgpu::Now() >= event->timestamp ? cudaSuccess : cudaErrorNotReady);
}

cudaError_t CUDARTAPI cudaStreamQuery(cudaStream_t stream) {
  Call c("cudaStreamQuery");
  if (c.failed()) return c.done(static_cast<cudaError_t>(c.injected()));
  return c.done(simgpu::Now() >= simgpu::StreamTail(simgpu::ResolveStream(stream, false)) ? cudaSuccess
                                                                                          : cudaErrorNotReady);
}

cudaError_t CUDARTAPI cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  Call c("cudaEventCreateWithFlags", "%u", flags);
  cudaEventCreateWithFlags_v3020_params p{event, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaEventCreateWithFlags_v3020, "cudaEventCreateWithFlags", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!event) return cudaErrorInvalidValue;
                      *event = new CUevent_st{simgpu::NextId(), 0, nullptr, 0, {}};
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t CUDARTAPI cudaEventDestroy(cudaEvent_t event) {
  Call c("cudaEventDestroy");
  cudaEventDestroy_v3020_params p{event};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaEventDestroy_v3020, "cudaEventDestroy", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!event) return cudaErrorInvalidResourceHandle;
                      delete event;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  Call c("cudaEventElapsedTime");
  if (c.failed()) return c.done(static_cast<cudaError_t>(c.injected()));
  if (!ms || !start || !end) return c.done(cudaErrorInvalidValue);
  *ms = static_cast<float>(static_cast<double>(end->timestamp - start->timestamp) / 1e6);
  return c.done(cudaSuccess);
}

cudaError_t CUDARTAPI cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  Call c("cudaStreamCreateWithFlags", "%u", flags);
  cudaStreamCreateWithFlags_v5000_params p{stream, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaStreamCreateWithFlags_v5000, "cudaStreamCreateWithFlags", &p,
                    true, [&](ApiCall&) -> cudaError_t {
                      if (!stream) return cudaErrorInvalidValue;
                      auto* s = new CUstream_st();
                      s->device = simgpu::RuntimeDevice();
                      s->id = simgpu::NextId();
                      s->contextId = CreatedContextId();
                      simgpu::RetainStream(s);
                      *stream = s;
                      simgpu::FireResource(CUPTI_CBID_RESOURCE_STREAM_CREATED, ContextOfCurrent(), s, nullptr);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, 0); }

cudaError_t CUDARTAPI cudaStreamDestroy(cudaStream_t stream) {
  Call c("cudaStreamDestroy");
  cudaStreamDestroy_v5050_params p{stream};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaStreamDestroy_v5050, "cudaStreamDestroy", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!stream) return cudaErrorInvalidResourceHandle;
                      simgpu::FireResource(CUPTI_CBID_RESOURCE_STREAM_DESTROY_STARTING, ContextOfCurrent(), stream,
                                           nullptr);
                      // Streams stay allocated: records and tails may still refer to them.
                      return cudaSuccess;
                    });
}

// ---- stream capture and graphs ------------------------------------------------------

namespace {

cudaError_t BeginCaptureWork(CUstream_st* st, int mode) {
  if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
      mode != cudaStreamCaptureModeRelaxed)
    return cudaErrorInvalidValue;
  if (IsLegacy(st)) return cudaErrorStreamCaptureUnsupported;
  std::lock_guard<std::mutex> lk(g_captureMu);
  if (st->capture) return cudaErrorIllegalState;
  st->capture = new CUgraph_st{simgpu::NextId(), {}};
  st->captureMode = mode;
  st->captureInvalidated = false;
  st->captureId = ++g_captureIds;
  st->captureTail.clear();
  st->captureOrigin = nullptr;
  g_capturing->push_back(st);
  g_openCaptures.store(g_capturing->size(), std::memory_order_release);
  return cudaSuccess;
}

cudaError_t BeginCapture(const char* fn, CUpti_CallbackId cbid, cudaStream_t stream, cudaStreamCaptureMode mode,
                         bool perThread) {
  Call c(fn, "%d", Raw(mode));
  cudaStreamBeginCapture_v10000_params p{stream, mode};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    return BeginCaptureWork(simgpu::ResolveStream(stream, perThread), Raw(mode));
  });
}

cudaError_t EndCaptureWork(CUstream_st* st, cudaGraph_t* graph) {
  if (!graph) return cudaErrorInvalidValue;
  std::lock_guard<std::mutex> lk(g_captureMu);
  if (!st->capture) return cudaErrorIllegalState;
  if (st->captureOrigin) {
    // Only the stream the capture began in ends it.
    InvalidateCaptureLocked(st);
    return cudaErrorStreamCaptureUnmatched;
  }
  CUgraph_st* g = st->capture;
  const bool invalid = st->captureInvalidated;
  // Every stream that joined must have been joined back: its last nodes
  // are ones the origin's next work would depend on.
  std::set<const CUgraphNode_st*> reached;
  std::vector<const CUgraphNode_st*> todo(st->captureTail.begin(), st->captureTail.end());
  while (!todo.empty()) {
    const CUgraphNode_st* n = todo.back();
    todo.pop_back();
    if (!reached.insert(n).second) continue;
    todo.insert(todo.end(), n->deps.begin(), n->deps.end());
  }
  bool unjoined = false;
  const uint64_t id = st->captureId;
  for (size_t i = g_capturing->size(); i-- > 0;) {
    CUstream_st* other = (*g_capturing)[i];
    if (other == st || other->captureId != id) continue;
    for (const CUgraphNode_st* n : other->captureTail) unjoined |= !reached.count(n);
    LeaveCaptureLocked(other);
  }
  LeaveCaptureLocked(st);
  if (invalid || unjoined) {
    DeleteGraph(g);
    *graph = nullptr;
    return invalid ? cudaErrorStreamCaptureInvalidated : cudaErrorStreamCaptureUnjoined;
  }
  *graph = g;
  return cudaSuccess;
}

cudaError_t EndCapture(const char* fn, CUpti_CallbackId cbid, cudaStream_t stream, cudaGraph_t* graph,
                       bool perThread) {
  Call c(fn);
  cudaStreamEndCapture_v10000_params p{stream, graph};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    return EndCaptureWork(simgpu::ResolveStream(stream, perThread), graph);
  });
}

cudaError_t IsCapturing(const char* fn, CUpti_CallbackId cbid, cudaStream_t stream, cudaStreamCaptureStatus* status,
                        bool perThread) {
  Call c(fn);
  cudaStreamIsCapturing_v10000_params p{stream, status};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    if (!status) return cudaErrorInvalidValue;
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    std::lock_guard<std::mutex> lk(g_captureMu);
    if (IsLegacy(st) && StrictCaptureOpenLocked()) return cudaErrorStreamCaptureImplicit;
    *status = !st->capture                ? cudaStreamCaptureStatusNone
              : st->captureInvalidated ? cudaStreamCaptureStatusInvalidated
                                       : cudaStreamCaptureStatusActive;
    return cudaSuccess;
  });
}

// Adds a node built by the caller to `graph` behind `deps`; takes the node.
// `accept`, when given, has the last word (under the graphs' lock) on a node
// that passed the checks every node does.
cudaError_t AddNode(cudaGraph_t graph, const cudaGraphNode_t* deps, size_t numDeps, CUgraphNode_st* node,
                    cudaGraphNode_t* out, const std::function<bool()>& accept = {}) {
  if (!graph || !out || (numDeps && !deps)) {
    delete node;
    return cudaErrorInvalidValue;
  }
  std::lock_guard<std::mutex> lk(g_captureMu);
  for (size_t i = 0; i < numDeps; ++i) {
    if (std::find(graph->nodes.begin(), graph->nodes.end(), deps[i]) == graph->nodes.end()) {
      delete node;
      return cudaErrorInvalidValue;
    }
    node->deps.push_back(deps[i]);
  }
  if (accept && !accept()) {
    delete node;
    return cudaErrorInvalidValue;
  }
  node->id = simgpu::NextId();
  graph->nodes.push_back(node);
  *out = node;
  return cudaSuccess;
}

// The nodes in an order that respects every edge, a child graph's nodes in
// its place; false for a cycle.
bool Ordered(const CUgraph_st& g, std::vector<CUgraphNode_st>* out) {
  size_t placed = 0;
  std::map<const CUgraphNode_st*, size_t> waiting;
  for (const CUgraphNode_st* n : g.nodes) waiting[n] = n->deps.size();
  std::vector<const CUgraphNode_st*> ready;
  for (const CUgraphNode_st* n : g.nodes)
    if (n->deps.empty()) ready.push_back(n);
  while (!ready.empty()) {
    const CUgraphNode_st* n = ready.front();
    ready.erase(ready.begin());
    if (n->type == cudaGraphNodeTypeGraph) {
      if (!Ordered(*n->child, out)) return false;
    } else {
      out->push_back(*n);
    }
    ++placed;
    for (const CUgraphNode_st* m : g.nodes)
      for (const CUgraphNode_st* d : m->deps)
        if (d == n && --waiting[m] == 0) ready.push_back(m);
  }
  return placed == g.nodes.size();
}

// What an executable graph keeps of its graph's structure (see CUgraphExec_st).
void NoteShape(const CUgraph_st& g, CUgraphExec_st* e) {
  e->sourceIds.clear();
  e->shape.clear();
  for (const CUgraphNode_st* n : g.nodes) {
    std::vector<size_t> deps;
    for (const CUgraphNode_st* d : n->deps)
      deps.push_back(size_t(std::find(g.nodes.begin(), g.nodes.end(), d) - g.nodes.begin()));
    std::sort(deps.begin(), deps.end());
    e->sourceIds.push_back(n->id);
    e->shape.emplace_back(n->type == cudaGraphNodeTypeGraph ? -int(n->child->nodes.size()) - 1 : n->type,
                          std::move(deps));
  }
}

bool HasMemoryNodes(const CUgraph_st& g) {
  for (const CUgraphNode_st* n : g.nodes)
    if (n->type == cudaGraphNodeTypeMemAlloc || n->type == cudaGraphNodeTypeMemFree ||
        (n->child && HasMemoryNodes(*n->child)))
      return true;
  return false;
}

// A deep copy of `g`: its nodes, and their dependencies among the copies.
CUgraph_st* CloneGraph(const CUgraph_st& g) {
  auto* copy = new CUgraph_st{simgpu::NextId(), {}};
  std::map<const CUgraphNode_st*, CUgraphNode_st*> made;
  for (const CUgraphNode_st* n : g.nodes) {
    auto* m = new CUgraphNode_st(*n);
    m->id = simgpu::NextId();
    if (n->child) m->child = CloneGraph(*n->child);
    made[n] = m;
    copy->nodes.push_back(m);
  }
  for (CUgraphNode_st* m : copy->nodes)
    for (CUgraphNode_st*& d : m->deps) d = made[d];
  return copy;
}

}  // namespace

cudaError_t CUDARTAPI cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  return BeginCapture("cudaStreamBeginCapture", CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_v10000, stream, mode,
                      false);
}
cudaError_t CUDARTAPI cudaStreamBeginCapture_ptsz(cudaStream_t stream, cudaStreamCaptureMode mode) {
  return BeginCapture("cudaStreamBeginCapture_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_ptsz_v10000,
                      stream, mode, true);
}
cudaError_t CUDARTAPI cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
  return EndCapture("cudaStreamEndCapture", CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_v10000, stream, graph,
                    false);
}
cudaError_t CUDARTAPI cudaStreamEndCapture_ptsz(cudaStream_t stream, cudaGraph_t* graph) {
  return EndCapture("cudaStreamEndCapture_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_ptsz_v10000, stream,
                    graph, true);
}
cudaError_t CUDARTAPI cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
  return IsCapturing("cudaStreamIsCapturing", CUPTI_RUNTIME_TRACE_CBID_cudaStreamIsCapturing_v10000, stream, status,
                     false);
}
cudaError_t CUDARTAPI cudaStreamIsCapturing_ptsz(cudaStream_t stream, cudaStreamCaptureStatus* status) {
  return IsCapturing("cudaStreamIsCapturing_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaStreamIsCapturing_ptsz_v10000, stream,
                     status, true);
}

namespace {
cudaError_t CaptureInfo(const char* fn, CUpti_CallbackId cbid, cudaStream_t stream, cudaStreamCaptureStatus* status,
                        unsigned long long* id, cudaGraph_t* graph, const cudaGraphNode_t** deps,
                        const cudaGraphEdgeData** edges, size_t* numDeps, bool perThread) {
  Call c(fn);
  cudaStreamGetCaptureInfo_v12030_params p{stream, status, id, graph, deps, edges, numDeps};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    if (!status || (edges && !deps)) return cudaErrorInvalidValue;
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    std::lock_guard<std::mutex> lk(g_captureMu);
    if (IsLegacy(st) && StrictCaptureOpenLocked()) return cudaErrorStreamCaptureImplicit;
    if (!st->capture) {
      *status = cudaStreamCaptureStatusNone;
      return cudaSuccess;
    }
    *status = st->captureInvalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
    if (id) *id = st->captureId;
    if (graph) *graph = st->capture;
    // Valid until the next work in the stream changes them, as the runtime's.
    if (deps) *deps = st->captureTail.data();
    if (edges) *edges = nullptr;  // every edge is a default one
    if (numDeps) *numDeps = st->captureTail.size();
    return cudaSuccess;
  });
}
}  // namespace

cudaError_t CUDARTAPI cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* status,
                                               unsigned long long* id, cudaGraph_t* graph,
                                               const cudaGraphNode_t** deps, const cudaGraphEdgeData** edges,
                                               size_t* numDeps) {
  return CaptureInfo("cudaStreamGetCaptureInfo", CUPTI_RUNTIME_TRACE_CBID_cudaStreamGetCaptureInfo_v12030, stream,
                     status, id, graph, deps, edges, numDeps, false);
}
cudaError_t CUDARTAPI cudaStreamGetCaptureInfo_ptsz(cudaStream_t stream, cudaStreamCaptureStatus* status,
                                                    unsigned long long* id, cudaGraph_t* graph,
                                                    const cudaGraphNode_t** deps, const cudaGraphEdgeData** edges,
                                                    size_t* numDeps) {
  return CaptureInfo("cudaStreamGetCaptureInfo_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaStreamGetCaptureInfo_ptsz_v12030,
                     stream, status, id, graph, deps, edges, numDeps, true);
}

cudaError_t CUDARTAPI cudaGraphCreate(cudaGraph_t* graph, unsigned int flags) {
  Call c("cudaGraphCreate");
  cudaGraphCreate_v10000_params p{graph, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphCreate_v10000, "cudaGraphCreate", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!graph || flags != 0) return cudaErrorInvalidValue;
                      *graph = new CUgraph_st{simgpu::NextId(), {}};
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGraphAddKernelNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                             size_t numDeps, const cudaKernelNodeParams* params) {
  Call c("cudaGraphAddKernelNode");
  cudaGraphAddKernelNode_v10000_params p{node, graph, deps, numDeps, params};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddKernelNode_v10000, "cudaGraphAddKernelNode", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!params) return cudaErrorInvalidValue;
                      CUfunc_st* f = nullptr;
                      if (cudaError_t bad = KernelNodeFunction(*params, &f)) return bad;
                      const dim3 g = params->gridDim, b = params->blockDim;
                      return AddNode(graph, deps, numDeps, KernelNode(f, g, b, params->sharedMemBytes), node);
                    });
}

cudaError_t CUDARTAPI cudaGraphAddMemcpyNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                             size_t numDeps, const cudaMemcpy3DParms* params) {
  Call c("cudaGraphAddMemcpyNode");
  cudaGraphAddMemcpyNode_v10000_params p{node, graph, deps, numDeps, params};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemcpyNode_v10000, "cudaGraphAddMemcpyNode", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      // Linear memory only: arrays are not simulated.
                      if (!params || params->srcArray || params->dstArray) return cudaErrorInvalidValue;
                      const cudaExtent e = params->extent;
                      if (!params->srcPtr.ptr || !params->dstPtr.ptr || e.width == 0 || e.height == 0 ||
                          e.depth != 1 || e.width > params->srcPtr.pitch || e.width > params->dstPtr.pitch)
                        return cudaErrorInvalidValue;
                      auto* n = CopyNode(params->dstPtr.ptr, params->srcPtr.ptr, e.width, params->kind);
                      n->height = e.height;
                      n->dstPitch = params->dstPtr.pitch;
                      n->srcPitch = params->srcPtr.pitch;
                      return AddNode(graph, deps, numDeps, n, node);
                    });
}

cudaError_t CUDARTAPI cudaGraphAddMemcpyNode1D(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                               size_t numDeps, void* dst, const void* src, size_t count,
                                               cudaMemcpyKind kind) {
  Call c("cudaGraphAddMemcpyNode1D", "%zu", count);
  cudaGraphAddMemcpyNode1D_v11010_params p{node, graph, deps, numDeps, dst, src, count, kind};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemcpyNode1D_v11010, "cudaGraphAddMemcpyNode1D", &p,
                    true, [&](ApiCall&) -> cudaError_t {
                      if (!dst || !src || count == 0) return cudaErrorInvalidValue;
                      return AddNode(graph, deps, numDeps, CopyNode(dst, src, count, kind), node);
                    });
}

cudaError_t CUDARTAPI cudaGraphAddMemsetNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                             size_t numDeps, const cudaMemsetParams* params) {
  Call c("cudaGraphAddMemsetNode");
  cudaGraphAddMemsetNode_v10000_params p{node, graph, deps, numDeps, params};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemsetNode_v10000, "cudaGraphAddMemsetNode", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!params || !params->dst || params->width == 0 || params->height == 0) return cudaErrorInvalidValue;
                      const unsigned es = params->elementSize;
                      if (es != 1 && es != 2 && es != 4) return cudaErrorInvalidValue;
                      if (params->height > 1 && params->pitch < params->width * es) return cudaErrorInvalidValue;
                      auto* n = SetNode(params->dst, static_cast<int>(params->value), params->width * es);
                      n->elementSize = es;
                      n->height = params->height;
                      n->dstPitch = params->height > 1 ? params->pitch : params->width * es;
                      return AddNode(graph, deps, numDeps, n, node);
                    });
}

cudaError_t CUDARTAPI cudaGraphAddEmptyNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                            size_t numDeps) {
  Call c("cudaGraphAddEmptyNode");
  cudaGraphAddEmptyNode_v10000_params p{node, graph, deps, numDeps};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddEmptyNode_v10000, "cudaGraphAddEmptyNode", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      auto* n = new CUgraphNode_st();
                      n->type = cudaGraphNodeTypeEmpty;
                      return AddNode(graph, deps, numDeps, n, node);
                    });
}

cudaError_t CUDARTAPI cudaGraphAddDependencies(cudaGraph_t graph, const cudaGraphNode_t* from,
                                               const cudaGraphNode_t* to, const cudaGraphEdgeData* edgeData,
                                               size_t numDependencies) {
  Call c("cudaGraphAddDependencies", "%zu", numDependencies);
  cudaGraphAddDependencies_v12030_params p{graph, from, to, edgeData, numDependencies};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddDependencies_v12030, "cudaGraphAddDependencies", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!graph || (numDependencies && (!from || !to))) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_captureMu);
                      auto in = [&](cudaGraphNode_t n) {
                        return std::find(graph->nodes.begin(), graph->nodes.end(), n) != graph->nodes.end();
                      };
                      for (size_t i = 0; i < numDependencies; ++i)
                        if (!in(from[i]) || !in(to[i]) || from[i] == to[i]) return cudaErrorInvalidValue;
                      for (size_t i = 0; i < numDependencies; ++i) to[i]->deps.push_back(from[i]);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGraphAddHostNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                           size_t numDeps, const cudaHostNodeParams* params) {
  Call c("cudaGraphAddHostNode");
  cudaGraphAddHostNode_v10000_params p{node, graph, deps, numDeps, params};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddHostNode_v10000, "cudaGraphAddHostNode", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!params || !params->fn) return cudaErrorInvalidValue;
                      return AddNode(graph, deps, numDeps, HostNode(params->fn, params->userData), node);
                    });
}

cudaError_t CUDARTAPI cudaGraphAddChildGraphNode(cudaGraphNode_t* node, cudaGraph_t graph,
                                                 const cudaGraphNode_t* deps, size_t numDeps, cudaGraph_t child) {
  Call c("cudaGraphAddChildGraphNode");
  cudaGraphAddChildGraphNode_v10000_params p{node, graph, deps, numDeps, child};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddChildGraphNode_v10000, "cudaGraphAddChildGraphNode", &p,
                    true, [&](ApiCall&) -> cudaError_t {
                      if (!child || child == graph) return cudaErrorInvalidValue;
                      {
                        // A graph with memory nodes may not be copied into a node.
                        std::lock_guard<std::mutex> lk(g_captureMu);
                        if (HasMemoryNodes(*child)) return cudaErrorInvalidValue;
                      }
                      auto* n = new CUgraphNode_st();
                      n->type = cudaGraphNodeTypeGraph;
                      {
                        // The node holds a copy: later changes to `child` do not reach it.
                        std::lock_guard<std::mutex> lk(g_captureMu);
                        n->child = CloneGraph(*child);
                      }
                      if (cudaError_t e = AddNode(graph, deps, numDeps, n, node); e != cudaSuccess) return e;
                      return cudaSuccess;
                    });
}

namespace {
cudaError_t AddEventNode(const char* fn, CUpti_CallbackId cbid, int type, cudaGraphNode_t* node, cudaGraph_t graph,
                         const cudaGraphNode_t* deps, size_t numDeps, cudaEvent_t event) {
  Call c(fn);
  cudaGraphAddEventRecordNode_v11010_params p{node, graph, deps, numDeps, event};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    if (!event) return cudaErrorInvalidValue;
    auto* n = new CUgraphNode_st();
    n->type = type;
    n->event = event;
    return AddNode(graph, deps, numDeps, n, node);
  });
}
}  // namespace

cudaError_t CUDARTAPI cudaGraphAddEventRecordNode(cudaGraphNode_t* node, cudaGraph_t graph,
                                                  const cudaGraphNode_t* deps, size_t numDeps, cudaEvent_t event) {
  return AddEventNode("cudaGraphAddEventRecordNode", CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddEventRecordNode_v11010,
                      cudaGraphNodeTypeEventRecord, node, graph, deps, numDeps, event);
}

cudaError_t CUDARTAPI cudaGraphAddEventWaitNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                                size_t numDeps, cudaEvent_t event) {
  return AddEventNode("cudaGraphAddEventWaitNode", CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddEventWaitNode_v11010,
                      cudaGraphNodeTypeWaitEvent, node, graph, deps, numDeps, event);
}

cudaError_t CUDARTAPI cudaGraphAddMemAllocNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                               size_t numDeps, cudaMemAllocNodeParams* params) {
  Call c("cudaGraphAddMemAllocNode", "%zu", params ? params->bytesize : 0);
  cudaGraphAddMemAllocNode_v11040_params p{node, graph, deps, numDeps, params};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemAllocNode_v11040, "cudaGraphAddMemAllocNode", &p,
                    true, [&](ApiCall&) -> cudaError_t {
                      if (!params || !graph || params->bytesize == 0) return cudaErrorInvalidValue;
                      const cudaMemPoolProps& pp = params->poolProps;
                      const int devices = simgpu::DeviceCount();
                      if (Raw(pp.allocType) != cudaMemAllocationTypePinned ||
                          Raw(pp.handleTypes) != cudaMemHandleTypeNone ||
                          Raw(pp.location.type) != cudaMemLocationTypeDevice || pp.location.id < 0 ||
                          pp.location.id >= devices)
                        return cudaErrorInvalidValue;
                      if (params->accessDescCount > size_t(devices) || (params->accessDescCount && !params->accessDescs))
                        return cudaErrorInvalidValue;
                      for (size_t i = 0; i < params->accessDescCount; ++i) {
                        const cudaMemAccessDesc& a = params->accessDescs[i];
                        if (Raw(a.location.type) != cudaMemLocationTypeDevice || a.location.id < 0 ||
                            a.location.id >= devices ||
                            (Raw(a.flags) != cudaMemAccessFlagsProtNone && Raw(a.flags) != cudaMemAccessFlagsProtRead &&
                             Raw(a.flags) != cudaMemAccessFlagsProtReadWrite))
                          return cudaErrorInvalidValue;
                      }
                      void* reserved = ReserveGraphAlloc(params->bytesize, pp.location.id, graph->id);
                      if (!reserved) return cudaErrorMemoryAllocation;
                      auto* n = new CUgraphNode_st();
                      n->type = cudaGraphNodeTypeMemAlloc;
                      n->dst = reserved;
                      n->width = params->bytesize;
                      const cudaError_t e = AddNode(graph, deps, numDeps, n, node);
                      if (e == cudaSuccess) params->dptr = reserved;
                      return e;
                    });
}

cudaError_t CUDARTAPI cudaGraphAddMemFreeNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* deps,
                                              size_t numDeps, void* dptr) {
  Call c("cudaGraphAddMemFreeNode");
  cudaGraphAddMemFreeNode_v11040_params p{node, graph, deps, numDeps, dptr};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphAddMemFreeNode_v11040, "cudaGraphAddMemFreeNode", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!graph || !dptr) return cudaErrorInvalidValue;
                      auto* n = new CUgraphNode_st();
                      n->type = cudaGraphNodeTypeMemFree;
                      n->dst = dptr;
                      // Only an address an allocation node returned, freed once.
                      return AddNode(graph, deps, numDeps, n, node, [&] { return AddGraphFree(dptr, graph->id); });
                    });
}

// With `nodes` null, the count; otherwise up to *numNodes of them, the rest of
// the room nulled and *numNodes set to how many there are.
cudaError_t CUDARTAPI cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, size_t* numNodes) {
  Call c("cudaGraphGetNodes");
  cudaGraphGetNodes_v10000_params p{graph, nodes, numNodes};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphGetNodes_v10000, "cudaGraphGetNodes", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!graph || !numNodes) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_captureMu);
                      const size_t have = graph->nodes.size();
                      if (nodes) {
                        for (size_t i = 0; i < *numNodes; ++i) nodes[i] = i < have ? graph->nodes[i] : nullptr;
                        *numNodes = std::min(*numNodes, have);
                      } else {
                        *numNodes = have;
                      }
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGraphNodeGetType(cudaGraphNode_t node, enum cudaGraphNodeType* pType) {
  Call c("cudaGraphNodeGetType");
  cudaGraphNodeGetType_v10000_params p{node, pType};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphNodeGetType_v10000, "cudaGraphNodeGetType", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!node || !pType) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_captureMu);
                      *pType = static_cast<cudaGraphNodeType>(node->type);
                      return cudaSuccess;
                    });
}

// The child graph a node holds (its own copy, owned by the node).
cudaError_t CUDARTAPI cudaGraphChildGraphNodeGetGraph(cudaGraphNode_t node, cudaGraph_t* pGraph) {
  Call c("cudaGraphChildGraphNodeGetGraph");
  cudaGraphChildGraphNodeGetGraph_v10000_params p{node, pGraph};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphChildGraphNodeGetGraph_v10000,
                    "cudaGraphChildGraphNodeGetGraph", &p, true, [&](ApiCall&) -> cudaError_t {
                      if (!node || !pGraph) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_captureMu);
                      if (node->type != cudaGraphNodeTypeGraph || !node->child) return cudaErrorInvalidValue;
                      *pGraph = node->child;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags) {
  Call c("cudaGraphInstantiate");
  cudaGraphInstantiate_v12000_params p{exec, graph, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiate_v12000, "cudaGraphInstantiate", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!exec || !graph) return cudaErrorInvalidValue;
                      auto* e = new CUgraphExec_st{graph->id, {}, {}, {}};
                      std::lock_guard<std::mutex> lk(g_captureMu);
                      if (!Ordered(*graph, &e->nodes)) {
                        delete e;
                        return cudaErrorInvalidValue;  // a cycle
                      }
                      NoteShape(*graph, e);
                      e->flags = flags;
                      *exec = e;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGraphInstantiateWithFlags(cudaGraphExec_t* exec, cudaGraph_t graph,
                                                    unsigned long long flags) {
  return cudaGraphInstantiate(exec, graph, flags);
}

namespace {

// Runs one node of a launched graph on `st`; its record (when tracing nodes)
// carries the graph launch's correlation id. Returns the node's end.
uint64_t RunNode(const CUgraphNode_st& n, CUstream_st* st, CUstream stream, bool perThread, uint32_t graphId,
                 uint32_t corr, bool traceNodes) {
  uint64_t end = 0;
  switch (n.type) {
    case cudaGraphNodeTypeKernel:
      if (traceNodes) {
        Note("kernel:" + std::string(n.function->name) + ":" + std::to_string(n.gx) + "x" + std::to_string(n.gy) +
             "x" + std::to_string(n.gz) + ":" + std::to_string(n.bx) + "x" + std::to_string(n.by) + "x" +
             std::to_string(n.bz));
        simgpu::RecordKernel(simgpu::LaunchInfo{n.function, n.gx, n.gy, n.gz, n.bx, n.by, n.bz, n.shared, stream,
                                                perThread, corr, graphId, n.id});
        return simgpu::StreamTail(st);
      }
      simgpu::ScheduleOnStream(st, simgpu::KernelDuration(n.function->name, uint64_t(n.gx) * n.gy * n.gz), &end);
      return end;
    case cudaGraphNodeTypeMemcpy:
    case cudaGraphNodeTypeMemset:
      for (size_t row = 0; row < n.height; ++row) {
        auto* d = static_cast<char*>(n.dst) + row * n.dstPitch;
        if (n.type == cudaGraphNodeTypeMemcpy) {
          std::memmove(d, static_cast<const char*>(n.src) + row * n.srcPitch, n.width);
        } else {
          for (size_t i = 0; i < n.width; i += n.elementSize) std::memcpy(d + i, &n.value, n.elementSize);
        }
      }
      if (traceNodes) {
        Note("bytes:" + std::to_string(n.width * n.height));
        t_graphNode = {graphId, n.id};
        if (n.type == cudaGraphNodeTypeMemcpy)
          RecordMemcpy(n.dst, n.src, n.width * n.height, static_cast<cudaMemcpyKind>(n.copyKind), stream, perThread,
                       false, corr);
        else
          RecordMemset(n.dst, static_cast<int>(n.value & 0xff), n.width * n.height, stream, perThread, false, corr);
        t_graphNode = {};
        return simgpu::StreamTail(st);
      }
      simgpu::ScheduleOnStream(st, simgpu::CopyDuration(n.width * n.height), &end);
      return end;
    case cudaGraphNodeTypeHost: {
      // In stream order, on a simulator thread, as cudaLaunchHostFunc runs it.
      Note("host");
      EnqueueHostFn(st, n.hostFn, n.userData);
      return simgpu::StreamTail(st);
    }
    case cudaGraphNodeTypeMemAlloc:
      RunGraphAlloc(n.dst, corr, st->id);  // the launch made sure it is not live
      return simgpu::StreamTail(st);
    case cudaGraphNodeTypeMemFree:
      RunGraphFree(n.dst, corr, st->id);
      return simgpu::StreamTail(st);
    case cudaGraphNodeTypeEventRecord:
      n.event->stream = st;
      n.event->timestamp = std::max(simgpu::Now(), simgpu::StreamTail(st));
      return simgpu::StreamTail(st);
    default:  // empty nodes, and event waits: the graph's nodes run in one stream, in order
      return simgpu::StreamTail(st);
  }
}

cudaError_t GraphLaunch(const char* fn, CUpti_CallbackId cbid, cudaGraphExec_t exec, cudaStream_t stream,
                        bool perThread) {
  Call c(fn);
  cudaGraphLaunch_v10000_params p{exec, stream};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall& api) -> cudaError_t {
    if (!exec) return cudaErrorInvalidResourceHandle;
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    {
      std::lock_guard<std::mutex> lk(g_captureMu);
      if (st->capture) return cudaErrorStreamCaptureUnsupported;  // graphs inside captures are not simulated
    }
    // What the last launch allocated and left unfreed: freed first when the
    // graph was instantiated so, else the launch fails.
    for (const CUgraphNode_st& n : exec->nodes) {
      if (n.type != cudaGraphNodeTypeMemAlloc || !GraphAllocLive(n.dst)) continue;
      if (!(exec->flags & cudaGraphInstantiateFlagAutoFreeOnLaunch)) return cudaErrorInvalidValue;
    }
    for (const CUgraphNode_st& n : exec->nodes)
      if (n.type == cudaGraphNodeTypeMemAlloc && GraphAllocLive(n.dst)) RunGraphFree(n.dst, api.correlationId(), st->id);
    // Graph-level tracing replaces the records of the nodes, as in CUPTI.
    const bool graphTrace = simgpu::KindEnabled(CUPTI_ACTIVITY_KIND_GRAPH_TRACE);
    const uint64_t start = std::max(simgpu::Now() + 500, simgpu::StreamTail(st));
    uint64_t end = start;
    for (const CUgraphNode_st& n : exec->nodes)
      end = std::max(end, RunNode(n, st, stream, perThread, exec->id, api.correlationId(), !graphTrace));
    if (end == start) simgpu::ScheduleOnStream(st, 1, &end);
    if (graphTrace) {
      CUpti_ActivityGraphTrace2 r{};
      r.kind = CUPTI_ACTIVITY_KIND_GRAPH_TRACE;
      r.correlationId = api.correlationId();
      r.start = start;
      r.end = end;
      r.deviceId = static_cast<uint32_t>(st->device);
      r.graphId = exec->id;
      r.contextId = simgpu::ContextIdOf(st);
      r.streamId = st->id;
      r.endDeviceId = r.deviceId;
      r.endContextId = r.contextId;
      simgpu::QueueRecord(&r, sizeof r, end);
    }
    return cudaSuccess;
  });
}
}  // namespace

cudaError_t CUDARTAPI cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
  return GraphLaunch("cudaGraphLaunch", CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_v10000, exec, stream, false);
}
cudaError_t CUDARTAPI cudaGraphLaunch_ptsz(cudaGraphExec_t exec, cudaStream_t stream) {
  return GraphLaunch("cudaGraphLaunch_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_ptsz_v10000, exec, stream, true);
}
cudaError_t CUDARTAPI cudaGraphExecDestroy(cudaGraphExec_t exec) {
  Call c("cudaGraphExecDestroy");
  delete exec;
  return c.done(cudaSuccess);
}
cudaError_t CUDARTAPI cudaGraphDestroy(cudaGraph_t graph) {
  Call c("cudaGraphDestroy");
  if (!graph) return c.done(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lk(g_captureMu);
  DeleteGraph(graph);
  return c.done(cudaSuccess);
}

namespace {
// The kernel node of `exec` made from the graph's node `node`, or nullptr.
CUgraphNode_st* ExecNodeOf(cudaGraphExec_t exec, cudaGraphNode_t node) {
  for (CUgraphNode_st& n : exec->nodes)
    if (n.id == node->id) return &n;
  return nullptr;
}
}  // namespace

cudaError_t CUDARTAPI cudaGraphExecKernelNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                                       const cudaKernelNodeParams* params) {
  Call c("cudaGraphExecKernelNodeSetParams");
  cudaGraphExecKernelNodeSetParams_v10010_params p{exec, node, params};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphExecKernelNodeSetParams_v10010,
                    "cudaGraphExecKernelNodeSetParams", &p, true, [&](ApiCall&) -> cudaError_t {
                      if (!exec || !node || !params) return cudaErrorInvalidValue;
                      CUfunc_st* f = nullptr;
                      if (cudaError_t bad = KernelNodeFunction(*params, &f)) return bad;
                      const dim3 g = params->gridDim, b = params->blockDim;
                      std::lock_guard<std::mutex> lk(g_captureMu);
                      CUgraphNode_st* n = ExecNodeOf(exec, node);
                      if (!n || n->type != cudaGraphNodeTypeKernel) return cudaErrorInvalidValue;
                      n->function = f;
                      n->gx = g.x, n->gy = g.y, n->gz = g.z;
                      n->bx = b.x, n->by = b.y, n->bz = b.z;
                      n->shared = params->sharedMemBytes;
                      return cudaSuccess;
                    });
}

// Takes the new graph's parameters when its nodes and edges pair up with the
// executable's, node for node in the order they were added; the executable's
// nodes keep their ids.
cudaError_t CUDARTAPI cudaGraphExecUpdate(cudaGraphExec_t exec, cudaGraph_t graph,
                                          cudaGraphExecUpdateResultInfo* resultInfo) {
  Call c("cudaGraphExecUpdate");
  cudaGraphExecUpdate_v10020_params p{exec, graph, resultInfo};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGraphExecUpdate_v10020, "cudaGraphExecUpdate", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!exec || !graph || !resultInfo) return cudaErrorInvalidValue;
                      *resultInfo = cudaGraphExecUpdateResultInfo{cudaGraphExecUpdateSuccess, nullptr, nullptr};
                      std::lock_guard<std::mutex> lk(g_captureMu);
                      CUgraphExec_st fresh{exec->id, {}, {}, {}};
                      if (!Ordered(*graph, &fresh.nodes)) {
                        resultInfo->result = cudaGraphExecUpdateError;
                        return cudaErrorGraphExecUpdateFailure;
                      }
                      NoteShape(*graph, &fresh);
                      if (fresh.shape.size() != exec->shape.size()) {
                        resultInfo->result = cudaGraphExecUpdateErrorTopologyChanged;
                        return cudaErrorGraphExecUpdateFailure;
                      }
                      for (size_t i = 0; i < fresh.shape.size(); ++i) {
                        if (fresh.shape[i].first != exec->shape[i].first) {
                          resultInfo->result = fresh.shape[i].first < 0 || exec->shape[i].first < 0
                                                   ? cudaGraphExecUpdateErrorTopologyChanged
                                                   : cudaGraphExecUpdateErrorNodeTypeChanged;
                          resultInfo->errorNode = graph->nodes[i];
                          return cudaErrorGraphExecUpdateFailure;
                        }
                        if (fresh.shape[i].second != exec->shape[i].second) {
                          resultInfo->result = cudaGraphExecUpdateErrorTopologyChanged;
                          resultInfo->errorNode = graph->nodes[i];
                          return cudaErrorGraphExecUpdateFailure;
                        }
                      }
                      std::map<uint32_t, uint32_t> oldId;
                      for (size_t i = 0; i < fresh.sourceIds.size(); ++i) oldId[fresh.sourceIds[i]] = exec->sourceIds[i];
                      for (CUgraphNode_st& n : fresh.nodes)
                        if (auto it = oldId.find(n.id); it != oldId.end()) n.id = it->second;
                      exec->nodes = std::move(fresh.nodes);
                      return cudaSuccess;
                    });
}

namespace {
cudaError_t GraphUpload(const char* fn, CUpti_CallbackId cbid, cudaGraphExec_t exec, cudaStream_t stream,
                        bool perThread) {
  Call c(fn);
  cudaGraphUpload_v10000_params p{exec, stream};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    if (!exec) return cudaErrorInvalidValue;
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    std::lock_guard<std::mutex> lk(g_captureMu);
    if (st->capture) return cudaErrorStreamCaptureUnsupported;
    return cudaSuccess;  // nothing runs: the launch that follows does the work
  });
}
}  // namespace

cudaError_t CUDARTAPI cudaGraphUpload(cudaGraphExec_t exec, cudaStream_t stream) {
  return GraphUpload("cudaGraphUpload", CUPTI_RUNTIME_TRACE_CBID_cudaGraphUpload_v10000, exec, stream, false);
}
cudaError_t CUDARTAPI cudaGraphUpload_ptsz(cudaGraphExec_t exec, cudaStream_t stream) {
  return GraphUpload("cudaGraphUpload_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaGraphUpload_ptsz_v10000, exec, stream, true);
}

// ---- functions ----------------------------------------------------------------------

cudaError_t CUDARTAPI cudaGetFuncBySymbol(cudaFunction_t* functionPtr, const void* symbolPtr) {
  Call c("cudaGetFuncBySymbol");
  if (c.failed()) return c.done(static_cast<cudaError_t>(c.injected()));
  if (!functionPtr) return c.done(cudaErrorInvalidValue);
  CUfunc_st* f = simgpu::FunctionForHost(symbolPtr);
  if (!f) return c.done(cudaErrorInvalidDeviceFunction);
  *functionPtr = f;
  return c.done(cudaSuccess);
}

cudaError_t CUDARTAPI cudaFuncGetName(const char** name, const void* func) {
  if (!name) return cudaErrorInvalidValue;
  CUfunc_st* f = simgpu::FunctionForHost(func);
  if (!f) return cudaErrorInvalidDeviceFunction;
  *name = f->name;
  return cudaSuccess;
}

cudaError_t CUDARTAPI cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  if (!attr) return cudaErrorInvalidValue;
  CUfunc_st* f = simgpu::FunctionForHost(func);
  if (!f) return cudaErrorInvalidDeviceFunction;
  FillAttributes(attr, func);
  if (const int bound = KernelMaxThreads(f); bound > 0) attr->maxThreadsPerBlock = std::min(attr->maxThreadsPerBlock, bound);
  return cudaSuccess;
}

}  // extern "C"

// ---- driver API (libcuda.so.1's functions, also reached through cuGetProcAddress and
// cudaGetDriverEntryPoint*) ------------------------------------------------------------------

namespace {

// A driver call on work of the current context: CUDA_ERROR_INVALID_CONTEXT without one.
bool HasContext() { return simgpu::CurrentContext() != nullptr; }

// The kernels a PTX module defines (its `.entry` directives), or false when
// `text` is no PTX: a module needs its `.version` and `.target` first.
// `size` bounds the text when known; PTX in memory ends with a NUL.
bool PtxEntries(const char* text, size_t size, std::vector<std::string>* entries) {
  const size_t n = size ? strnlen(text, size) : std::strlen(text);
  const std::string_view ptx(text, n);
  if (ptx.find(".version") == std::string_view::npos || ptx.find(".target") == std::string_view::npos) return false;
  auto ident = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$'; };
  for (size_t at = ptx.find(".entry"); at != std::string_view::npos; at = ptx.find(".entry", at + 6)) {
    size_t i = at + 6;
    if (i >= n || !std::isspace(static_cast<unsigned char>(ptx[i]))) continue;
    while (i < n && std::isspace(static_cast<unsigned char>(ptx[i]))) ++i;
    const size_t start = i;
    while (i < n && ident(ptx[i])) ++i;
    if (i > start) entries->emplace_back(ptx.substr(start, i - start));
  }
  return true;
}

CUresult LoadModuleImage(const void* image, size_t fileSize, CUmodule* module) {
  CUctx_st* ctx = simgpu::CurrentContext();
  if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
  const char* cubin = static_cast<const char*>(image);
  simgpu::ModuleImage found;
  if (std::memcmp(image, "\x7f" "ELF", 4) == 0) {
    const size_t size = ElfImageSize(cubin);
    if (size < 64 || (fileSize && size > fileSize)) return CUDA_ERROR_INVALID_IMAGE;
    found = simgpu::ModuleImage{cubin, size, nullptr, 0};
  } else if (!FindCubin(image, &found, fileSize)) {
    // PTX text: nothing is compiled (kernels do not run), but its entry
    // points are the module's kernels, by the names the text gives them.
    std::vector<std::string> entries;
    if (!PtxEntries(static_cast<const char*>(image), fileSize, &entries)) return CUDA_ERROR_INVALID_IMAGE;
    const std::string text(static_cast<const char*>(image), fileSize ? fileSize : std::strlen(cubin));
    const char* kept = simgpu::Intern(text);
    CUmod_st* m = simgpu::LoadModuleNow(simgpu::ModuleImage{kept, text.size() + 1, nullptr, 0}, ctx);
    m->named = true;
    for (const std::string& e : entries) simgpu::RegisterFunction(nullptr, e.c_str(), m);
    *module = m;
    return CUDA_SUCCESS;
  }
  *module = simgpu::LoadModuleNow(found, ctx);
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuInit(unsigned int flags) {
  Call c("cuInit");
  cuInit_params p{flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuInit, "cuInit", &p, [&](ApiCall&) { return CUDA_SUCCESS; });
}

CUresult CUDAAPI cuDriverGetVersion(int* v) {
  Call c("cuDriverGetVersion");
  cuDriverGetVersion_params p{v};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDriverGetVersion, "cuDriverGetVersion", &p, [&](ApiCall&) {
    if (!v) return CUDA_ERROR_INVALID_VALUE;
    *v = CUDA_VERSION;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuDeviceGetCount(int* count) {
  Call c("cuDeviceGetCount");
  cuDeviceGetCount_params p{count};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDeviceGetCount, "cuDeviceGetCount", &p, [&](ApiCall&) {
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = simgpu::DeviceCount();
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
  Call c("cuDeviceGet", "%d", ordinal);
  cuDeviceGet_params p{device, ordinal};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDeviceGet, "cuDeviceGet", &p, [&](ApiCall&) {
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    if (ordinal < 0 || ordinal >= simgpu::DeviceCount()) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuDeviceGetName(char* name, int len, CUdevice dev) {
  Call c("cuDeviceGetName", "%d", dev);
  cuDeviceGetName_params p{name, len, dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDeviceGetName, "cuDeviceGetName", &p, [&](ApiCall&) {
    if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
    bool ok = simgpu::ForDevice(dev, [&](simgpu::Device& d) { std::snprintf(name, len, "%s", d.prop.name); });
    return ok ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
  });
}

CUresult CUDAAPI cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  Call c("cuDeviceGetAttribute", "%d,%d", Raw(attrib), dev);
  cuDeviceGetAttribute_params p{pi, {}, dev};
  std::memcpy(&p.attrib, &attrib, sizeof attrib);
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDeviceGetAttribute, "cuDeviceGetAttribute", &p, [&](ApiCall&) {
    if (!pi) return CUDA_ERROR_INVALID_VALUE;
    cudaDeviceProp pr{};
    if (!simgpu::ForDevice(dev, [&](simgpu::Device& d) { pr = d.prop; })) return CUDA_ERROR_INVALID_DEVICE;
    if (!AttributeValue(pr, Raw(attrib), pi)) return CUDA_ERROR_INVALID_VALUE;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  Call c("cuDevicePrimaryCtxRetain", "%d", dev);
  cuDevicePrimaryCtxRetain_params p{pctx, dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain", &p,
                   [&](ApiCall&) {
                     if (!pctx) return CUDA_ERROR_INVALID_VALUE;
                     CUctx_st* ctx = simgpu::PrimaryContext(dev);
                     if (!ctx) return CUDA_ERROR_INVALID_DEVICE;
                     simgpu::ForDevice(dev, [](simgpu::Device& d) { ++d.primaryRefs; });
                     simgpu::LoadModulesInto(ctx);
                     *pctx = ctx;
                     return CUDA_SUCCESS;
                   });
}

CUresult CUDAAPI cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  Call c("cuDevicePrimaryCtxRelease", "%d", dev);
  cuDevicePrimaryCtxRelease_v2_params p{dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxRelease_v2, "cuDevicePrimaryCtxRelease_v2", &p,
                   [&](ApiCall&) {
                     bool ok = false, last = false;
                     simgpu::ForDevice(dev, [&](simgpu::Device& d) {
                       if (d.primaryRefs > 0) {
                         --d.primaryRefs;
                         ok = true;
                         last = d.primaryRefs == 0;
                       }
                     });
                     // The last reference gone, a context the runtime does not use is destroyed.
                     CUctx_st* ctx = last ? simgpu::PrimaryContext(dev) : nullptr;
                     if (ctx && !simgpu::RuntimeUses(ctx)) simgpu::UnloadModulesFrom(ctx);
                     return ok ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
                   });
}

CUresult CUDAAPI cuDevicePrimaryCtxReset_v2(CUdevice dev) {
  Call c("cuDevicePrimaryCtxReset", "%d", dev);
  cuDevicePrimaryCtxReset_v2_params p{dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxReset_v2, "cuDevicePrimaryCtxReset_v2", &p,
                   [&](ApiCall&) {
                     CUctx_st* ctx = simgpu::PrimaryContext(dev);
                     if (!ctx) return CUDA_ERROR_INVALID_DEVICE;
                     // The context is destroyed with its modules; its next use makes it anew.
                     simgpu::UnloadModulesFrom(ctx);
                     simgpu::ForDevice(dev, [](simgpu::Device& d) { d.primaryRefs = 0; });
                     return CUDA_SUCCESS;
                   });
}

}  // extern "C"

namespace {
// The primary contexts' flags, which are the runtime's device flags (cudaSetDeviceFlags).
std::mutex g_deviceStateMu;
unsigned g_deviceFlags[16] = {};
}  // namespace

extern "C" {

CUresult CUDAAPI cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
  Call c("cuDevicePrimaryCtxSetFlags", "%d,%u", dev, flags);
  cuDevicePrimaryCtxSetFlags_v2_params p{dev, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxSetFlags_v2, "cuDevicePrimaryCtxSetFlags_v2", &p,
                   [&](ApiCall&) {
                     if (dev < 0 || dev >= simgpu::DeviceCount() || dev >= 16) return CUDA_ERROR_INVALID_DEVICE;
                     constexpr unsigned kKnown = CU_CTX_SCHED_MASK | CU_CTX_MAP_HOST | CU_CTX_LMEM_RESIZE_TO_MAX |
                                                 CU_CTX_COREDUMP_ENABLE | CU_CTX_USER_COREDUMP_ENABLE |
                                                 CU_CTX_SYNC_MEMOPS;
                     const unsigned schedule = flags & CU_CTX_SCHED_MASK;
                     // One scheduling flag at most (BLOCKING_SYNC is the old name of SCHED_BLOCKING_SYNC).
                     if ((flags & ~kKnown) != 0 || (schedule & (schedule - 1)) != 0) return CUDA_ERROR_INVALID_VALUE;
                     std::lock_guard<std::mutex> lk(g_deviceStateMu);
                     g_deviceFlags[dev] = flags;
                     return CUDA_SUCCESS;
                   });
}

// Active once the context exists: made by a retain or by the runtime's first
// call on the device, until a reset destroys it.
CUresult CUDAAPI cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  Call c("cuDevicePrimaryCtxGetState", "%d", dev);
  cuDevicePrimaryCtxGetState_params p{dev, flags, active};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxGetState, "cuDevicePrimaryCtxGetState", &p,
                   [&](ApiCall&) {
                     if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
                     bool live = false;
                     if (dev >= 16 || !simgpu::ForDevice(dev, [&](simgpu::Device& d) { live = d.primary.modulesLoaded; }))
                       return CUDA_ERROR_INVALID_DEVICE;
                     std::lock_guard<std::mutex> lk(g_deviceStateMu);
                     *flags = g_deviceFlags[dev];
                     *active = live ? 1 : 0;
                     return CUDA_SUCCESS;
                   });
}

CUresult CUDAAPI cuCtxCreate_v4(CUcontext* pctx, CUctxCreateParams* params, unsigned int flags, CUdevice dev) {
  Call c("cuCtxCreate_v4", "%d", dev);
  cuCtxCreate_v4_params p{pctx, params, flags, dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxCreate_v4, "cuCtxCreate_v4", &p, [&](ApiCall&) {
    if (!pctx) return CUDA_ERROR_INVALID_VALUE;
    // Execution affinity and CIG are not simulated.
    if (params && (params->numExecAffinityParams != 0 || params->execAffinityParams || params->cigParams))
      return CUDA_ERROR_NOT_SUPPORTED;
    constexpr unsigned kKnown = CU_CTX_SCHED_MASK | CU_CTX_MAP_HOST | CU_CTX_LMEM_RESIZE_TO_MAX |
                                CU_CTX_COREDUMP_ENABLE | CU_CTX_USER_COREDUMP_ENABLE | CU_CTX_SYNC_MEMOPS;
    if ((flags & ~kKnown) != 0) return CUDA_ERROR_INVALID_VALUE;
    if (dev < 0 || dev >= simgpu::DeviceCount()) return CUDA_ERROR_INVALID_DEVICE;
    auto* ctx = new CUctx_st();
    ctx->device = dev;
    ctx->id = simgpu::NextId();
    ctx->primary = false;
    {
      std::lock_guard<std::mutex> lk(g_contextMu);
      g_createdContexts->push_back(ctx);
    }
    simgpu::PushContext(ctx);
    // Created with the program's registered modules, as the runtime would load them there.
    simgpu::LoadModulesInto(ctx);
    *pctx = ctx;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuCtxDestroy_v2(CUcontext ctx) {
  Call c("cuCtxDestroy_v2");
  cuCtxDestroy_v2_params p{ctx};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxDestroy_v2, "cuCtxDestroy_v2", &p, [&](ApiCall&) {
    {
      std::lock_guard<std::mutex> lk(g_contextMu);
      if (!ctx || ctx->primary || ctx->destroyed ||
          std::find(g_createdContexts->begin(), g_createdContexts->end(), ctx) == g_createdContexts->end())
        return CUDA_ERROR_INVALID_CONTEXT;
      ctx->destroyed = true;
    }
    // Its work finishes first; then it leaves this thread's stack wherever it is.
    simgpu::AdvanceTo(simgpu::DeviceTail(ctx->device));
    simgpu::UnloadModulesFrom(ctx);
    std::vector<CUctx_st*> keep;
    while (CUctx_st* top = simgpu::PopContext())
      if (top != ctx) keep.push_back(top);
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) simgpu::PushContext(*it);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuCtxGetCurrent(CUcontext* pctx) {
  Call c("cuCtxGetCurrent");
  cuCtxGetCurrent_params p{pctx};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxGetCurrent, "cuCtxGetCurrent", &p, [&](ApiCall&) {
    if (!pctx) return CUDA_ERROR_INVALID_VALUE;
    *pctx = simgpu::CurrentContext();
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuCtxSetCurrent(CUcontext ctx) {
  Call c("cuCtxSetCurrent");
  cuCtxSetCurrent_params p{ctx};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxSetCurrent, "cuCtxSetCurrent", &p, [&](ApiCall&) {
    simgpu::SetCurrentContext(ctx);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuCtxPushCurrent_v2(CUcontext ctx) {
  Call c("cuCtxPushCurrent");
  cuCtxPushCurrent_v2_params p{ctx};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxPushCurrent_v2, "cuCtxPushCurrent_v2", &p, [&](ApiCall&) {
    if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
    simgpu::PushContext(ctx);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuCtxPopCurrent_v2(CUcontext* pctx) {
  Call c("cuCtxPopCurrent");
  cuCtxPopCurrent_v2_params p{pctx};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxPopCurrent_v2, "cuCtxPopCurrent_v2", &p, [&](ApiCall&) {
    CUctx_st* ctx = simgpu::PopContext();
    if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
    if (pctx) *pctx = ctx;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuCtxGetDevice(CUdevice* device) {
  Call c("cuCtxGetDevice");
  cuCtxGetDevice_params p{device};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxGetDevice, "cuCtxGetDevice", &p, [&](ApiCall&) {
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    CUctx_st* ctx = simgpu::CurrentContext();
    if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
    *device = ctx->device;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuCtxSynchronize(void) {
  Call c("cuCtxSynchronize");
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxSynchronize, "cuCtxSynchronize", nullptr, [&](ApiCall& api) {
    CUctx_st* ctx = simgpu::CurrentContext();
    if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
    const uint64_t start = simgpu::Now();
    simgpu::AdvanceTo(simgpu::DeviceTail(ctx->device));
    simgpu::WaitHostFunctions(ctx->device, nullptr);
    RecordSync(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_CONTEXT_SYNCHRONIZE, ctx->device, start,
               std::max(simgpu::DeviceTail(ctx->device), simgpu::Now()), 0, 0, api.correlationId(),
               simgpu::ContextIdOf(ctx));
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuStreamSynchronize(CUstream stream) {
  Call c("cuStreamSynchronize");
  cuStreamSynchronize_params p{stream};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuStreamSynchronize, "cuStreamSynchronize", &p, [&](ApiCall& api) {
    CUstream_st* st = simgpu::ResolveStream(stream, false);
    const uint64_t start = simgpu::Now();
    simgpu::AdvanceTo(simgpu::StreamTail(st));
    simgpu::WaitHostFunctions(st->device, st);
    RecordSync(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE, st->device, start,
               std::max(simgpu::StreamTail(st), simgpu::Now()), st->id, 0, api.correlationId(),
               simgpu::ContextIdOf(st));
    return CUDA_SUCCESS;
  });
}

namespace {
CUresult StreamIsCapturing(const char* fn, CUpti_CallbackId cbid, CUstream stream, CUstreamCaptureStatus* status,
                           bool perThread) {
  Call c(fn);
  cuStreamIsCapturing_params p{stream, status};
  return RunDriver(c, cbid, fn, &p, [&](ApiCall&) {
    if (!status) return CUDA_ERROR_INVALID_VALUE;
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    std::lock_guard<std::mutex> lk(g_captureMu);
    *status = !st->capture                ? CU_STREAM_CAPTURE_STATUS_NONE
              : st->captureInvalidated ? CU_STREAM_CAPTURE_STATUS_INVALIDATED
                                       : CU_STREAM_CAPTURE_STATUS_ACTIVE;
    return CUDA_SUCCESS;
  });
}
}  // namespace

namespace {
// The driver's form of the runtime's capture query: the same state.
CUresult StreamCaptureInfo(const char* fn, CUpti_CallbackId cbid, CUstream stream, CUstreamCaptureStatus* status,
                           cuuint64_t* id, CUgraph* graph, const CUgraphNode** deps, const CUgraphEdgeData** edges,
                           size_t* numDeps, bool perThread) {
  Call c(fn);
  cuStreamGetCaptureInfo_v3_params p{stream, status, id, graph, deps, edges, numDeps};
  return RunDriver(c, cbid, fn, &p, [&](ApiCall&) {
    if (!status || (edges && !deps)) return CUDA_ERROR_INVALID_VALUE;
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    std::lock_guard<std::mutex> lk(g_captureMu);
    if (IsLegacy(st) && StrictCaptureOpenLocked()) return CUDA_ERROR_STREAM_CAPTURE_IMPLICIT;
    if (!st->capture) {
      *status = CU_STREAM_CAPTURE_STATUS_NONE;
      return CUDA_SUCCESS;
    }
    *status = st->captureInvalidated ? CU_STREAM_CAPTURE_STATUS_INVALIDATED : CU_STREAM_CAPTURE_STATUS_ACTIVE;
    if (id) *id = st->captureId;
    if (graph) *graph = st->capture;
    if (deps) *deps = st->captureTail.data();
    if (edges) *edges = nullptr;  // every edge is a default one
    if (numDeps) *numDeps = st->captureTail.size();
    return CUDA_SUCCESS;
  });
}
}  // namespace

CUresult CUDAAPI cuStreamGetCaptureInfo_v3(CUstream hStream, CUstreamCaptureStatus* captureStatus_out,
                                           cuuint64_t* id_out, CUgraph* graph_out,
                                           const CUgraphNode** dependencies_out, const CUgraphEdgeData** edgeData_out,
                                           size_t* numDependencies_out) {
  return StreamCaptureInfo("cuStreamGetCaptureInfo_v3", CUPTI_DRIVER_TRACE_CBID_cuStreamGetCaptureInfo_v3, hStream,
                           captureStatus_out, id_out, graph_out, dependencies_out, edgeData_out, numDependencies_out,
                           false);
}
CUresult CUDAAPI cuStreamGetCaptureInfo_v3_ptsz(CUstream hStream, CUstreamCaptureStatus* captureStatus_out,
                                                cuuint64_t* id_out, CUgraph* graph_out,
                                                const CUgraphNode** dependencies_out,
                                                const CUgraphEdgeData** edgeData_out, size_t* numDependencies_out) {
  return StreamCaptureInfo("cuStreamGetCaptureInfo_v3_ptsz", CUPTI_DRIVER_TRACE_CBID_cuStreamGetCaptureInfo_v3_ptsz,
                           hStream, captureStatus_out, id_out, graph_out, dependencies_out, edgeData_out,
                           numDependencies_out, true);
}

CUresult CUDAAPI cuStreamIsCapturing(CUstream stream, CUstreamCaptureStatus* status) {
  return StreamIsCapturing("cuStreamIsCapturing", CUPTI_DRIVER_TRACE_CBID_cuStreamIsCapturing, stream, status, false);
}
CUresult CUDAAPI cuStreamIsCapturing_ptsz(CUstream stream, CUstreamCaptureStatus* status) {
  return StreamIsCapturing("cuStreamIsCapturing_ptsz", CUPTI_DRIVER_TRACE_CBID_cuStreamIsCapturing_ptsz, stream,
                           status, true);
}

CUresult CUDAAPI cuModuleLoadData(CUmodule* module, const void* image) {
  Call c("cuModuleLoadData");
  cuModuleLoadData_params p{module, image};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuModuleLoadData, "cuModuleLoadData", &p, [&](ApiCall&) {
    if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
    return LoadModuleImage(image, 0, module);
  });
}

CUresult CUDAAPI cuModuleGetLoadingMode(CUmoduleLoadingMode* mode) {
  Call c("cuModuleGetLoadingMode");
  cuModuleGetLoadingMode_params p{mode};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuModuleGetLoadingMode, "cuModuleGetLoadingMode", &p, [&](ApiCall&) {
    if (!mode) return CUDA_ERROR_INVALID_VALUE;
    *mode = simgpu::EagerModuleLoading() ? CU_MODULE_EAGER_LOADING : CU_MODULE_LAZY_LOADING;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuModuleUnload(CUmodule module) {
  Call c("cuModuleUnload");
  cuModuleUnload_params p{module};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuModuleUnload, "cuModuleUnload", &p, [&](ApiCall&) {
    if (!module || module->unloaded) return CUDA_ERROR_INVALID_HANDLE;
    module->unloaded = true;
    simgpu::FireModuleUnload(module, simgpu::CurrentContext());
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
  Call c("cuModuleGetFunction", "%s", name ? name : "");
  cuModuleGetFunction_params p{hfunc, hmod, name};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuModuleGetFunction, "cuModuleGetFunction", &p, [&](ApiCall&) {
    if (!hfunc || !hmod || !name) return CUDA_ERROR_INVALID_VALUE;
    *hfunc = simgpu::FunctionInModule(hmod, name);
    return *hfunc ? CUDA_SUCCESS : CUDA_ERROR_NOT_FOUND;
  });
}

CUresult CUDAAPI cuFuncGetName(const char** name, CUfunction hfunc) {
  Call c("cuFuncGetName");
  cuFuncGetName_params p{name, hfunc};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuFuncGetName, "cuFuncGetName", &p, [&](ApiCall&) {
    if (!name || !hfunc) return CUDA_ERROR_INVALID_VALUE;
    *name = hfunc->name;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuLaunchKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                                unsigned bz, unsigned shared, CUstream stream, void** params, void** extra) {
  return DriverLaunchImpl(DriverLaunch{f, gx, gy, gz, bx, by, bz, shared, stream, params, extra, nullptr}, false,
                          false, 0, false);
}

CUresult CUDAAPI cuLaunchKernel_ptsz(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                                     unsigned bz, unsigned shared, CUstream stream, void** params, void** extra) {
  return DriverLaunchImpl(DriverLaunch{f, gx, gy, gz, bx, by, bz, shared, stream, params, extra, nullptr}, false,
                          true, 0, false);
}

CUresult CUDAAPI cuLaunchCooperativeKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                                           unsigned by, unsigned bz, unsigned shared, CUstream stream, void** params) {
  DriverLaunch l{f, gx, gy, gz, bx, by, bz, shared, stream, params, nullptr, nullptr, true};
  return DriverLaunchImpl(l, false, false, 0, false);
}

CUresult CUDAAPI cuLaunchCooperativeKernel_ptsz(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                                                unsigned by, unsigned bz, unsigned shared, CUstream stream,
                                                void** params) {
  DriverLaunch l{f, gx, gy, gz, bx, by, bz, shared, stream, params, nullptr, nullptr, true};
  return DriverLaunchImpl(l, false, true, 0, false);
}

CUresult CUDAAPI cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** params, void** extra) {
  if (!config) return CUDA_ERROR_INVALID_VALUE;
  return DriverLaunchImpl(DriverLaunch{f, config->gridDimX, config->gridDimY, config->gridDimZ, config->blockDimX,
                                       config->blockDimY, config->blockDimZ, config->sharedMemBytes, config->hStream,
                                       params, extra, config},
                          true, false, 0, false);
}

CUresult CUDAAPI cuLaunchKernelEx_ptsz(const CUlaunchConfig* config, CUfunction f, void** params, void** extra) {
  if (!config) return CUDA_ERROR_INVALID_VALUE;
  return DriverLaunchImpl(DriverLaunch{f, config->gridDimX, config->gridDimY, config->gridDimZ, config->blockDimX,
                                       config->blockDimY, config->blockDimZ, config->sharedMemBytes, config->hStream,
                                       params, extra, config},
                          true, true, 0, false);
}

namespace {

// As the runtime's, for the driver's codes.
const char* DriverErrorText(CUresult error, bool name) {
  switch (static_cast<int>(error)) {
#define SIMGPU_DRIVER_ERROR_CASE(NAME, VALUE, DOC) \
  case VALUE: return name ? #NAME : DOC;
    SIMGPU_DRIVER_ERRORS(SIMGPU_DRIVER_ERROR_CASE)
#undef SIMGPU_DRIVER_ERROR_CASE
    default: return nullptr;
  }
}

CUresult DriverErrorTextCall(CUresult error, const char** pStr, bool name) {
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = DriverErrorText(error, name);
  return *pStr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // namespace

CUresult CUDAAPI cuGetErrorString(CUresult error, const char** pStr) { return DriverErrorTextCall(error, pStr, false); }

CUresult CUDAAPI cuGetErrorName(CUresult error, const char** pStr) { return DriverErrorTextCall(error, pStr, true); }

}  // extern "C"


// Driver copies, sets and allocations on device pointers.
namespace {

template <class P>
CUresult DriverCopy(const char* fn, CUpti_CallbackId cbid, const P& params, void* dst, const void* src, size_t bytes,
                    CUstream stream, bool async) {
  Call c(fn, "%zu", bytes);
  return RunDriver(c, cbid, fn, &params, [&](ApiCall& api) {
    if (!simgpu::CurrentContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (bytes && (!dst || !src)) return CUDA_ERROR_INVALID_VALUE;
    CUstream_st* st = simgpu::ResolveStream(async ? stream : nullptr, false);
    bool captured = false;
    // The capture errors have the same numbers in both interfaces.
    if (cudaError_t e = async ? CaptureWork(st, [&] { return CopyNode(dst, src, bytes, cudaMemcpyDefault); }, &captured)
                              : SyncWorkDuringCapture(st))
      return static_cast<CUresult>(e);
    if (captured) return CUDA_SUCCESS;
    if (bytes) std::memmove(dst, src, bytes);
    RecordMemcpy(dst, src, bytes, cudaMemcpyDefault, stream, false, !async, api.correlationId());
    return CUDA_SUCCESS;
  });
}

template <class P>
CUresult DriverSet(const char* fn, CUpti_CallbackId cbid, const P& params, void* dst, unsigned value, size_t elemSize,
                   size_t count, CUstream stream, bool async) {
  Call c(fn, "%zu", count * elemSize);
  return RunDriver(c, cbid, fn, &params, [&](ApiCall& api) {
    if (!simgpu::CurrentContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (count && !dst) return CUDA_ERROR_INVALID_VALUE;
    CUstream_st* st = simgpu::ResolveStream(async ? stream : nullptr, false);
    bool captured = false;
    // Only byte sets become set nodes here; wider ones are not captured.
    if (cudaError_t e = async && elemSize == 1
                            ? CaptureWork(st, [&] { return SetNode(dst, static_cast<int>(value), count); }, &captured)
                            : SyncWorkDuringCapture(st))
      return static_cast<CUresult>(e);
    if (captured) return CUDA_SUCCESS;
    auto* out = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < count; ++i) std::memcpy(out + i * elemSize, &value, elemSize);
    RecordMemset(dst, static_cast<int>(value), count * elemSize, stream, false, !async, api.correlationId());
    return CUDA_SUCCESS;
  });
}

void* Ptr(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {

CUresult CUDAAPI cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  Call c("cuMemAlloc_v2", "%zu", bytesize);
  cuMemAlloc_v2_params p{dptr, bytesize};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemAlloc_v2, "cuMemAlloc_v2", &p, [&](ApiCall& api) {
    if (!dptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
    if (!simgpu::CurrentContext()) return CUDA_ERROR_INVALID_CONTEXT;
    void* mem = DeviceAlloc(bytesize);
    if (!mem) return CUDA_ERROR_OUT_OF_MEMORY;
    *dptr = reinterpret_cast<CUdeviceptr>(mem);
    RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, mem, bytesize, api.correlationId(),
                 CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuMemFree_v2(CUdeviceptr dptr) {
  Call c("cuMemFree_v2");
  cuMemFree_v2_params p{dptr};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemFree_v2, "cuMemFree_v2", &p, [&](ApiCall& api) {
    size_t size = 0;
    if (const int g = ReleaseGraphAllocOutside(Ptr(dptr), &size); g < 0) {
      return CUDA_ERROR_INVALID_VALUE;
    } else if (g == 0 && !DeviceFree(Ptr(dptr), &size)) {
      return CUDA_ERROR_INVALID_VALUE;
    }
    RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, Ptr(dptr), size, api.correlationId(),
                 CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t n) {
  return DriverCopy("cuMemcpyHtoD_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoD_v2, cuMemcpyHtoD_v2_params{dst, src, n},
                    Ptr(dst), src, n, nullptr, false);
}
CUresult CUDAAPI cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t n) {
  return DriverCopy("cuMemcpyDtoH_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoH_v2, cuMemcpyDtoH_v2_params{dst, src, n},
                    dst, Ptr(src), n, nullptr, false);
}
CUresult CUDAAPI cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t n) {
  return DriverCopy("cuMemcpyDtoD_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoD_v2, cuMemcpyDtoD_v2_params{dst, src, n},
                    Ptr(dst), Ptr(src), n, nullptr, false);
}
CUresult CUDAAPI cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t n, CUstream s) {
  return DriverCopy("cuMemcpyHtoDAsync_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoDAsync_v2,
                    cuMemcpyHtoDAsync_v2_params{dst, src, n, s}, Ptr(dst), src, n, s, true);
}
CUresult CUDAAPI cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t n, CUstream s) {
  return DriverCopy("cuMemcpyDtoHAsync_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoHAsync_v2,
                    cuMemcpyDtoHAsync_v2_params{dst, src, n, s}, dst, Ptr(src), n, s, true);
}
CUresult CUDAAPI cuMemsetD8_v2(CUdeviceptr dst, unsigned char uc, size_t n) {
  return DriverSet("cuMemsetD8_v2", CUPTI_DRIVER_TRACE_CBID_cuMemsetD8_v2, cuMemsetD8_v2_params{dst, uc, n}, Ptr(dst),
                   uc, 1, n, nullptr, false);
}
CUresult CUDAAPI cuMemsetD32_v2(CUdeviceptr dst, unsigned int ui, size_t n) {
  return DriverSet("cuMemsetD32_v2", CUPTI_DRIVER_TRACE_CBID_cuMemsetD32_v2, cuMemsetD32_v2_params{dst, ui, n},
                   Ptr(dst), ui, 4, n, nullptr, false);
}
CUresult CUDAAPI cuMemsetD8Async(CUdeviceptr dst, unsigned char uc, size_t n, CUstream s) {
  return DriverSet("cuMemsetD8Async", CUPTI_DRIVER_TRACE_CBID_cuMemsetD8Async, cuMemsetD8Async_params{dst, uc, n, s},
                   Ptr(dst), uc, 1, n, s, true);
}

CUresult CUDAAPI cuEventSynchronize(CUevent event) {
  Call c("cuEventSynchronize");
  cuEventSynchronize_params p{event};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuEventSynchronize, "cuEventSynchronize", &p, [&](ApiCall& api) {
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    if (cudaError_t e = CapturedEventUse(event)) return static_cast<CUresult>(e);
    RecordSync(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_EVENT_SYNCHRONIZE,
               event->stream ? event->stream->device : simgpu::RuntimeDevice(), simgpu::Now(), event->timestamp,
               event->stream ? event->stream->id : 0, event->id, api.correlationId(),
               event->stream ? simgpu::ContextIdOf(event->stream) : 0);
    return CUDA_SUCCESS;
  });
}

}  // extern "C"

// ---- driver: stream-ordered allocation and pools ---------------------------------------

static_assert(sizeof(CUmemPoolProps) == sizeof(cudaMemPoolProps), "the two APIs share the pool properties");

namespace {

// The pool calls need the current context, as the driver's do.
template <class P, class F>
CUresult DriverPoolCall(const char* fn, CUpti_CallbackId cbid, const P& params, F&& body) {
  Call c(fn);
  return RunDriver(c, cbid, fn, &params, [&](ApiCall& api) -> CUresult {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    return static_cast<CUresult>(body(api));
  });
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream stream) {
  Call c("cuMemAllocAsync", "%zu", bytesize);
  cuMemAllocAsync_params p{dptr, bytesize, stream};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemAllocAsync, "cuMemAllocAsync", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!dptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
    return static_cast<CUresult>(AllocFromPool(api, reinterpret_cast<void**>(dptr), bytesize, nullptr,
                                               simgpu::ResolveStream(stream, false)));
  });
}

CUresult CUDAAPI cuMemAllocFromPoolAsync(CUdeviceptr* dptr, size_t bytesize, CUmemoryPool pool, CUstream stream) {
  Call c("cuMemAllocFromPoolAsync", "%zu", bytesize);
  cuMemAllocFromPoolAsync_params p{dptr, bytesize, pool, stream};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemAllocFromPoolAsync, "cuMemAllocFromPoolAsync", &p,
                   [&](ApiCall& api) {
                     if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
                     if (!dptr || bytesize == 0 || !pool) return CUDA_ERROR_INVALID_VALUE;
                     return static_cast<CUresult>(AllocFromPool(api, reinterpret_cast<void**>(dptr), bytesize, pool,
                                                                simgpu::ResolveStream(stream, false)));
                   });
}

CUresult CUDAAPI cuMemFreeAsync(CUdeviceptr dptr, CUstream stream) {
  Call c("cuMemFreeAsync");
  cuMemFreeAsync_params p{dptr, stream};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemFreeAsync, "cuMemFreeAsync", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!dptr) return CUDA_ERROR_INVALID_VALUE;
    return static_cast<CUresult>(FreeToPool(api, Ptr(dptr), simgpu::ResolveStream(stream, false)));
  });
}

CUresult CUDAAPI cuDeviceGetDefaultMemPool(CUmemoryPool* pool, CUdevice dev) {
  return DriverPoolCall("cuDeviceGetDefaultMemPool", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetDefaultMemPool,
                        cuDeviceGetDefaultMemPool_params{pool, dev},
                        [&](ApiCall&) { return PoolOfDevice(pool, dev, false); });
}

// A device's current pool of pinned memory. The simulated device has neither
// host nor managed pools (its attributes say so): those answer "not supported".
CUresult CUDAAPI cuMemGetMemPool(CUmemoryPool* pool, CUmemLocation* location, CUmemAllocationType type) {
  return DriverPoolCall("cuMemGetMemPool", CUPTI_DRIVER_TRACE_CBID_cuMemGetMemPool,
                        cuMemGetMemPool_params{pool, location, type}, [&](ApiCall&) -> CUresult {
                          if (!pool || !location) return CUDA_ERROR_INVALID_VALUE;
                          const int kind = Raw(location->type), alloc = Raw(type);
                          if (alloc == CU_MEM_ALLOCATION_TYPE_MANAGED) {
                            const bool known = kind == CU_MEM_LOCATION_TYPE_NONE ||
                                               kind == CU_MEM_LOCATION_TYPE_DEVICE ||
                                               kind == CU_MEM_LOCATION_TYPE_HOST ||
                                               kind == CU_MEM_LOCATION_TYPE_HOST_NUMA;
                            return known ? CUDA_ERROR_NOT_SUPPORTED : CUDA_ERROR_INVALID_VALUE;
                          }
                          if (alloc != CU_MEM_ALLOCATION_TYPE_PINNED) return CUDA_ERROR_INVALID_VALUE;
                          if (kind == CU_MEM_LOCATION_TYPE_HOST || kind == CU_MEM_LOCATION_TYPE_HOST_NUMA)
                            return CUDA_ERROR_NOT_SUPPORTED;
                          if (kind != CU_MEM_LOCATION_TYPE_DEVICE) return CUDA_ERROR_INVALID_VALUE;
                          return PoolOfDevice(pool, location->id, true) == cudaSuccess ? CUDA_SUCCESS
                                                                                       : CUDA_ERROR_INVALID_VALUE;
                        });
}

CUresult CUDAAPI cuDeviceGetMemPool(CUmemoryPool* pool, CUdevice dev) {
  return DriverPoolCall("cuDeviceGetMemPool", CUPTI_DRIVER_TRACE_CBID_cuDeviceGetMemPool,
                        cuDeviceGetMemPool_params{pool, dev}, [&](ApiCall&) { return PoolOfDevice(pool, dev, true); });
}

CUresult CUDAAPI cuDeviceSetMemPool(CUdevice dev, CUmemoryPool pool) {
  return DriverPoolCall("cuDeviceSetMemPool", CUPTI_DRIVER_TRACE_CBID_cuDeviceSetMemPool,
                        cuDeviceSetMemPool_params{dev, pool}, [&](ApiCall&) { return SetPoolOfDevice(dev, pool); });
}

CUresult CUDAAPI cuMemPoolCreate(CUmemoryPool* pool, const CUmemPoolProps* props) {
  return DriverPoolCall("cuMemPoolCreate", CUPTI_DRIVER_TRACE_CBID_cuMemPoolCreate, cuMemPoolCreate_params{pool, props},
                        [&](ApiCall&) { return CreatePool(pool, reinterpret_cast<const cudaMemPoolProps*>(props)); });
}

CUresult CUDAAPI cuMemPoolDestroy(CUmemoryPool pool) {
  return DriverPoolCall("cuMemPoolDestroy", CUPTI_DRIVER_TRACE_CBID_cuMemPoolDestroy, cuMemPoolDestroy_params{pool},
                        [&](ApiCall&) { return DestroyPool(pool); });
}

CUresult CUDAAPI cuMemPoolTrimTo(CUmemoryPool pool, size_t minBytesToKeep) {
  return DriverPoolCall("cuMemPoolTrimTo", CUPTI_DRIVER_TRACE_CBID_cuMemPoolTrimTo,
                        cuMemPoolTrimTo_params{pool, minBytesToKeep},
                        [&](ApiCall&) { return TrimPool(pool, minBytesToKeep); });
}

CUresult CUDAAPI cuMemPoolSetAttribute(CUmemoryPool pool, CUmemPool_attribute attr, void* value) {
  return DriverPoolCall("cuMemPoolSetAttribute", CUPTI_DRIVER_TRACE_CBID_cuMemPoolSetAttribute,
                        cuMemPoolSetAttribute_params{pool, attr, value},
                        [&](ApiCall&) { return SetPoolAttribute(pool, attr, value); });
}

CUresult CUDAAPI cuMemPoolGetAttribute(CUmemoryPool pool, CUmemPool_attribute attr, void* value) {
  return DriverPoolCall("cuMemPoolGetAttribute", CUPTI_DRIVER_TRACE_CBID_cuMemPoolGetAttribute,
                        cuMemPoolGetAttribute_params{pool, attr, value},
                        [&](ApiCall&) { return GetPoolAttribute(pool, attr, value); });
}

}  // extern "C"

extern "C" {

CUresult CUDAAPI cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  Call c("cuDeviceTotalMem_v2", "%d", dev);
  cuDeviceTotalMem_v2_params p{bytes, dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDeviceTotalMem_v2, "cuDeviceTotalMem_v2", &p, [&](ApiCall&) {
    if (!bytes) return CUDA_ERROR_INVALID_VALUE;
    bool ok = simgpu::ForDevice(dev, [&](simgpu::Device& d) { *bytes = d.prop.totalGlobalMem; });
    return ok ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
  });
}

CUresult CUDAAPI cuMemGetInfo_v2(size_t* free, size_t* total) {
  Call c("cuMemGetInfo_v2");
  cuMemGetInfo_v2_params p{free, total};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemGetInfo_v2, "cuMemGetInfo_v2", &p, [&](ApiCall&) {
    CUctx_st* ctx = simgpu::CurrentContext();
    if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
    if (!free || !total) return CUDA_ERROR_INVALID_VALUE;
    size_t t = 0;
    simgpu::ForDevice(ctx->device, [&](simgpu::Device& d) { t = d.prop.totalGlobalMem; });
    *free = t - std::min<size_t>(t, 1ull << 30);
    *total = t;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuMemAllocHost_v2(void** pp, size_t bytesize) {
  Call c("cuMemAllocHost_v2", "%zu", bytesize);
  cuMemAllocHost_v2_params p{pp, bytesize};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemAllocHost_v2, "cuMemAllocHost_v2", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!pp || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
    return HostAlloc(pp, bytesize, 0, api) == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_OUT_OF_MEMORY;
  });
}

CUresult CUDAAPI cuMemFreeHost(void* ptr) {
  Call c("cuMemFreeHost");
  cuMemFreeHost_params p{ptr};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemFreeHost, "cuMemFreeHost", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    return FreePinned(ptr, api) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  });
}

CUresult CUDAAPI cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t n) {
  return DriverCopy("cuMemcpy", CUPTI_DRIVER_TRACE_CBID_cuMemcpy, cuMemcpy_params{dst, src, n}, Ptr(dst), Ptr(src), n,
                    nullptr, false);
}
CUresult CUDAAPI cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t n, CUstream s) {
  return DriverCopy("cuMemcpyAsync", CUPTI_DRIVER_TRACE_CBID_cuMemcpyAsync, cuMemcpyAsync_params{dst, src, n, s},
                    Ptr(dst), Ptr(src), n, s, true);
}
CUresult CUDAAPI cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t n, CUstream s) {
  return DriverCopy("cuMemcpyDtoDAsync_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpyDtoDAsync_v2,
                    cuMemcpyDtoDAsync_v2_params{dst, src, n, s}, Ptr(dst), Ptr(src), n, s, true);
}
CUresult CUDAAPI cuMemsetD16_v2(CUdeviceptr dst, unsigned short us, size_t n) {
  return DriverSet("cuMemsetD16_v2", CUPTI_DRIVER_TRACE_CBID_cuMemsetD16_v2, cuMemsetD16_v2_params{dst, us, n},
                   Ptr(dst), us, 2, n, nullptr, false);
}
CUresult CUDAAPI cuMemsetD32Async(CUdeviceptr dst, unsigned int ui, size_t n, CUstream s) {
  return DriverSet("cuMemsetD32Async", CUPTI_DRIVER_TRACE_CBID_cuMemsetD32Async,
                   cuMemsetD32Async_params{dst, ui, n, s}, Ptr(dst), ui, 4, n, s, true);
}

CUresult CUDAAPI cuStreamCreate(CUstream* phStream, unsigned int flags) {
  Call c("cuStreamCreate", "%u", flags);
  cuStreamCreate_params p{phStream, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuStreamCreate, "cuStreamCreate", &p, [&](ApiCall&) {
    CUctx_st* ctx = simgpu::CurrentContext();
    if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
    if (!phStream || (flags & ~unsigned(CU_STREAM_NON_BLOCKING)) != 0) return CUDA_ERROR_INVALID_VALUE;
    auto* s = new CUstream_st();
    s->device = ctx->device;
    s->id = simgpu::NextId();
    s->contextId = ctx->primary ? 0 : ctx->id;
    simgpu::RetainStream(s);
    *phStream = s;
    simgpu::FireResource(CUPTI_CBID_RESOURCE_STREAM_CREATED, ctx, s, nullptr);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuStreamDestroy_v2(CUstream stream) {
  Call c("cuStreamDestroy_v2");
  cuStreamDestroy_v2_params p{stream};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuStreamDestroy_v2, "cuStreamDestroy_v2", &p, [&](ApiCall&) {
    CUctx_st* ctx = simgpu::CurrentContext();
    if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
    if (!stream || stream == CU_STREAM_LEGACY || stream == CU_STREAM_PER_THREAD) return CUDA_ERROR_INVALID_HANDLE;
    simgpu::FireResource(CUPTI_CBID_RESOURCE_STREAM_DESTROY_STARTING, ctx, stream, nullptr);
    return CUDA_SUCCESS;  // streams stay allocated: records and tails may still refer to them
  });
}

CUresult CUDAAPI cuStreamQuery(CUstream stream) {
  Call c("cuStreamQuery");
  cuStreamQuery_params p{stream};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuStreamQuery, "cuStreamQuery", &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    return simgpu::Now() >= simgpu::StreamTail(simgpu::ResolveStream(stream, false)) ? CUDA_SUCCESS
                                                                                     : CUDA_ERROR_NOT_READY;
  });
}

CUresult CUDAAPI cuStreamWaitEvent(CUstream stream, CUevent event, unsigned int flags) {
  Call c("cuStreamWaitEvent");
  cuStreamWaitEvent_params p{stream, event, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuStreamWaitEvent, "cuStreamWaitEvent", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    // The capture errors have the same numbers in both interfaces.
    return static_cast<CUresult>(WaitEventWork(simgpu::ResolveStream(stream, false), event, flags, api.correlationId()));
  });
}

CUresult CUDAAPI cuEventCreate(CUevent* phEvent, unsigned int flags) {
  Call c("cuEventCreate", "%u", flags);
  cuEventCreate_params p{phEvent, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuEventCreate, "cuEventCreate", &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    constexpr unsigned kKnown = CU_EVENT_BLOCKING_SYNC | CU_EVENT_DISABLE_TIMING | CU_EVENT_INTERPROCESS;
    if (!phEvent || (flags & ~kKnown) != 0) return CUDA_ERROR_INVALID_VALUE;
    *phEvent = new CUevent_st{simgpu::NextId(), 0, nullptr, 0, {}};
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuEventRecord(CUevent event, CUstream stream) {
  Call c("cuEventRecord");
  cuEventRecord_params p{event, stream};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuEventRecord, "cuEventRecord", &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    return static_cast<CUresult>(RecordEventWork(event, simgpu::ResolveStream(stream, false)));
  });
}

CUresult CUDAAPI cuEventQuery(CUevent event) {
  Call c("cuEventQuery");
  cuEventQuery_params p{event};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuEventQuery, "cuEventQuery", &p, [&](ApiCall&) {
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    if (cudaError_t e = CapturedEventUse(event)) return static_cast<CUresult>(e);
    return simgpu::Now() >= event->timestamp ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
  });
}

CUresult CUDAAPI cuEventElapsedTime_v2(float* ms, CUevent start, CUevent end) {
  Call c("cuEventElapsedTime_v2");
  cuEventElapsedTime_v2_params p{ms, start, end};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuEventElapsedTime_v2, "cuEventElapsedTime_v2", &p, [&](ApiCall&) {
    if (!ms) return CUDA_ERROR_INVALID_VALUE;
    if (!start || !end) return CUDA_ERROR_INVALID_HANDLE;
    if (!start->stream || !end->stream) return CUDA_ERROR_INVALID_HANDLE;  // never recorded
    if (simgpu::Now() < end->timestamp || simgpu::Now() < start->timestamp) return CUDA_ERROR_NOT_READY;
    *ms = static_cast<float>((static_cast<double>(end->timestamp) - static_cast<double>(start->timestamp)) / 1e6);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuEventDestroy_v2(CUevent event) {
  Call c("cuEventDestroy_v2");
  cuEventDestroy_v2_params p{event};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuEventDestroy_v2, "cuEventDestroy_v2", &p, [&](ApiCall&) {
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    delete event;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions,
                                    CUjit_option* options, void** optionValues) {
  Call c("cuModuleLoadDataEx");
  cuModuleLoadDataEx_params p{module, image, numOptions, options, optionValues};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuModuleLoadDataEx, "cuModuleLoadDataEx", &p, [&](ApiCall&) {
    if (!module || !image || (numOptions && (!options || !optionValues))) return CUDA_ERROR_INVALID_VALUE;
    return LoadModuleImage(image, 0, module);
  });
}

// Reads the whole file: a cubin or a fat binary (a module's image must outlive
// it, so the bytes are kept).
CUresult CUDAAPI cuModuleLoad(CUmodule* module, const char* fname) {
  Call c("cuModuleLoad", "%s", fname ? fname : "");
  cuModuleLoad_params p{module, fname};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuModuleLoad, "cuModuleLoad", &p, [&](ApiCall&) {
    if (!module || !fname) return CUDA_ERROR_INVALID_VALUE;
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    FILE* f = std::fopen(fname, "rb");
    if (!f) return CUDA_ERROR_FILE_NOT_FOUND;
    std::string bytes;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
    if (bytes.size() < 64) return CUDA_ERROR_INVALID_IMAGE;
    const char* image = simgpu::Intern(bytes);
    return LoadModuleImage(image, bytes.size(), module);
  });
}

}  // extern "C"

namespace {

// The driver's functions: the name cuGetProcAddress knows each by, the symbol
// libcuda.so.1 exports it as, and whether it is the per-thread-stream form.
// The per-thread forms, which cuda.h declares only for programs built for
// per-thread default streams.
extern "C" {
CUresult CUDAAPI cuStreamGetId_ptsz(CUstream stream, unsigned long long* id);
CUresult CUDAAPI cuStreamBeginCapture_v2_ptsz(CUstream stream, CUstreamCaptureMode mode);
CUresult CUDAAPI cuStreamEndCapture_ptsz(CUstream stream, CUgraph* graph);
CUresult CUDAAPI cuStreamGetCaptureInfo_v3_ptsz(CUstream hStream, CUstreamCaptureStatus* captureStatus_out,
                                                cuuint64_t* id_out, CUgraph* graph_out,
                                                const CUgraphNode** dependencies_out,
                                                const CUgraphEdgeData** edgeData_out, size_t* numDependencies_out);
}

// Programs still call the deprecated cuDeviceComputeCapability.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// `since`: the version of the interface the entry is the function of, when
// a name has several (the newest not above the version asked for answers).
struct DriverEntry {
  const char* name;
  const char* symbol;
  void* fn;
  bool perThread;
  int since = 0;
};

#define SIMGPU_DRV(name, symbol) {#name, #symbol, reinterpret_cast<void*>(&symbol), false}
#define SIMGPU_DRV_PTSZ(name, symbol) {#name, #symbol, reinterpret_cast<void*>(&symbol), true}
#define SIMGPU_DRV_SINCE(name, symbol, fn, since) {#name, #symbol, reinterpret_cast<void*>(&fn), false, since}
const DriverEntry kDriverEntries[] = {
    SIMGPU_DRV_SINCE(cuDeviceGetUuid, cuDeviceGetUuid, cuDeviceGetUuid_v2, 9020),
    SIMGPU_DRV_SINCE(cuDeviceGetUuid, cuDeviceGetUuid_v2, cuDeviceGetUuid_v2, 11040),
    SIMGPU_DRV(cuCtxGetStreamPriorityRange, cuCtxGetStreamPriorityRange),
    SIMGPU_DRV(cuStreamGetId, cuStreamGetId),
    SIMGPU_DRV_PTSZ(cuStreamGetId, cuStreamGetId_ptsz),
    SIMGPU_DRV(cuMemHostAlloc, cuMemHostAlloc),
    SIMGPU_DRV(cuMemAllocManaged, cuMemAllocManaged),
    SIMGPU_DRV(cuLibraryLoadData, cuLibraryLoadData),
    SIMGPU_DRV(cuModuleGetLoadingMode, cuModuleGetLoadingMode),
    SIMGPU_DRV(cuLibraryUnload, cuLibraryUnload),
    SIMGPU_DRV(cuLibraryGetModule, cuLibraryGetModule),
    SIMGPU_DRV(cuLibraryGetKernel, cuLibraryGetKernel),
    SIMGPU_DRV(cuKernelGetFunction, cuKernelGetFunction),
    SIMGPU_DRV(cuKernelGetName, cuKernelGetName),
    SIMGPU_DRV_SINCE(cuStreamBeginCapture, cuStreamBeginCapture_v2, cuStreamBeginCapture_v2, 10010),
    {"cuStreamBeginCapture", "cuStreamBeginCapture_v2_ptsz", reinterpret_cast<void*>(&cuStreamBeginCapture_v2_ptsz),
     true, 10010},
    SIMGPU_DRV(cuStreamEndCapture, cuStreamEndCapture),
    SIMGPU_DRV_PTSZ(cuStreamEndCapture, cuStreamEndCapture_ptsz),
    SIMGPU_DRV(cuMemcpy2D, cuMemcpy2D_v2),
    SIMGPU_DRV(cuMemcpy2DUnaligned, cuMemcpy2DUnaligned_v2),
    SIMGPU_DRV(cuMemcpy2DAsync, cuMemcpy2DAsync_v2),
    SIMGPU_DRV(cuMemsetD2D8, cuMemsetD2D8_v2),
    SIMGPU_DRV(cuMemsetD2D16, cuMemsetD2D16_v2),
    SIMGPU_DRV(cuMemsetD2D32, cuMemsetD2D32_v2),
    SIMGPU_DRV(cuMemsetD2D8Async, cuMemsetD2D8Async),
    SIMGPU_DRV(cuMemsetD2D16Async, cuMemsetD2D16Async),
    SIMGPU_DRV(cuMemsetD2D32Async, cuMemsetD2D32Async),
    SIMGPU_DRV(cuMemsetD16Async, cuMemsetD16Async),
    SIMGPU_DRV(cuDeviceComputeCapability, cuDeviceComputeCapability),
    SIMGPU_DRV(cuDeviceCanAccessPeer, cuDeviceCanAccessPeer),
    SIMGPU_DRV(cuStreamCreateWithPriority, cuStreamCreateWithPriority),
    SIMGPU_DRV(cuThreadExchangeStreamCaptureMode, cuThreadExchangeStreamCaptureMode),
    SIMGPU_DRV(cuFuncGetAttribute, cuFuncGetAttribute),
    SIMGPU_DRV(cuKernelGetAttribute, cuKernelGetAttribute),
    SIMGPU_DRV(cuMemPoolSetAccess, cuMemPoolSetAccess),
    SIMGPU_DRV(cuArrayCreate, cuArrayCreate_v2),
    SIMGPU_DRV(cuArray3DCreate, cuArray3DCreate_v2),
    SIMGPU_DRV(cuArrayDestroy, cuArrayDestroy),
    SIMGPU_DRV(cuMemPoolGetAccess, cuMemPoolGetAccess),
    SIMGPU_DRV(cuOccupancyMaxPotentialBlockSize, cuOccupancyMaxPotentialBlockSize),
    SIMGPU_DRV(cuOccupancyMaxPotentialBlockSizeWithFlags, cuOccupancyMaxPotentialBlockSizeWithFlags),
    SIMGPU_DRV(cuInit, cuInit),
    SIMGPU_DRV(cuDriverGetVersion, cuDriverGetVersion),
    SIMGPU_DRV(cuGetProcAddress, cuGetProcAddress_v2),
    SIMGPU_DRV(cuGetErrorString, cuGetErrorString),
    SIMGPU_DRV(cuGetErrorName, cuGetErrorName),
    SIMGPU_DRV(cuDeviceGetCount, cuDeviceGetCount),
    SIMGPU_DRV(cuDeviceGet, cuDeviceGet),
    SIMGPU_DRV(cuDeviceGetName, cuDeviceGetName),
    SIMGPU_DRV(cuDeviceGetAttribute, cuDeviceGetAttribute),
    SIMGPU_DRV(cuDeviceTotalMem, cuDeviceTotalMem_v2),
    SIMGPU_DRV(cuDevicePrimaryCtxRetain, cuDevicePrimaryCtxRetain),
    SIMGPU_DRV(cuDevicePrimaryCtxRelease, cuDevicePrimaryCtxRelease_v2),
    SIMGPU_DRV(cuDevicePrimaryCtxReset, cuDevicePrimaryCtxReset_v2),
    SIMGPU_DRV(cuDevicePrimaryCtxSetFlags, cuDevicePrimaryCtxSetFlags_v2),
    SIMGPU_DRV(cuDevicePrimaryCtxGetState, cuDevicePrimaryCtxGetState),
    SIMGPU_DRV(cuMemHostGetDevicePointer, cuMemHostGetDevicePointer_v2),
    SIMGPU_DRV(cuMemHostRegister, cuMemHostRegister_v2),
    SIMGPU_DRV(cuMemHostUnregister, cuMemHostUnregister),
    SIMGPU_DRV(cuMemGetAddressRange, cuMemGetAddressRange_v2),
    SIMGPU_DRV(cuPointerGetAttribute, cuPointerGetAttribute),
    SIMGPU_DRV(cuStreamGetCtx, cuStreamGetCtx),
    SIMGPU_DRV(cuGraphCreate, cuGraphCreate),
    SIMGPU_DRV(cuKernelSetAttribute, cuKernelSetAttribute),
    SIMGPU_DRV(cuKernelSetCacheConfig, cuKernelSetCacheConfig),
    SIMGPU_DRV(cuFuncSetAttribute, cuFuncSetAttribute),
    SIMGPU_DRV(cuOccupancyMaxActiveBlocksPerMultiprocessor, cuOccupancyMaxActiveBlocksPerMultiprocessor),
    SIMGPU_DRV(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags,
               cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags),
    SIMGPU_DRV(cuProfilerStart, cuProfilerStart),
    SIMGPU_DRV(cuProfilerStop, cuProfilerStop),
    SIMGPU_DRV(cuModuleGetGlobal, cuModuleGetGlobal_v2),
    SIMGPU_DRV(cuLibraryGetGlobal, cuLibraryGetGlobal),
    SIMGPU_DRV(cuMemGetMemPool, cuMemGetMemPool),
    SIMGPU_DRV_SINCE(cuStreamGetCaptureInfo, cuStreamGetCaptureInfo_v3, cuStreamGetCaptureInfo_v3, 12030),
    {"cuStreamGetCaptureInfo", "cuStreamGetCaptureInfo_v3_ptsz",
     reinterpret_cast<void*>(&cuStreamGetCaptureInfo_v3_ptsz), true, 12030},
    SIMGPU_DRV(cuCtxCreate, cuCtxCreate_v4),
    SIMGPU_DRV(cuCtxDestroy, cuCtxDestroy_v2),
    SIMGPU_DRV(cuCtxGetCurrent, cuCtxGetCurrent),
    SIMGPU_DRV(cuCtxSetCurrent, cuCtxSetCurrent),
    SIMGPU_DRV(cuCtxPushCurrent, cuCtxPushCurrent_v2),
    SIMGPU_DRV(cuCtxPopCurrent, cuCtxPopCurrent_v2),
    SIMGPU_DRV(cuCtxGetDevice, cuCtxGetDevice),
    SIMGPU_DRV(cuCtxSynchronize, cuCtxSynchronize),
    SIMGPU_DRV(cuStreamCreate, cuStreamCreate),
    SIMGPU_DRV(cuStreamDestroy, cuStreamDestroy_v2),
    SIMGPU_DRV(cuStreamSynchronize, cuStreamSynchronize),
    SIMGPU_DRV(cuStreamQuery, cuStreamQuery),
    SIMGPU_DRV(cuStreamWaitEvent, cuStreamWaitEvent),
    SIMGPU_DRV(cuStreamIsCapturing, cuStreamIsCapturing),
    SIMGPU_DRV_PTSZ(cuStreamIsCapturing, cuStreamIsCapturing_ptsz),
    SIMGPU_DRV(cuEventCreate, cuEventCreate),
    SIMGPU_DRV(cuEventRecord, cuEventRecord),
    SIMGPU_DRV(cuEventQuery, cuEventQuery),
    SIMGPU_DRV(cuEventSynchronize, cuEventSynchronize),
    SIMGPU_DRV(cuEventElapsedTime, cuEventElapsedTime_v2),
    SIMGPU_DRV(cuEventDestroy, cuEventDestroy_v2),
    SIMGPU_DRV(cuModuleLoad, cuModuleLoad),
    SIMGPU_DRV(cuModuleLoadData, cuModuleLoadData),
    SIMGPU_DRV(cuModuleLoadDataEx, cuModuleLoadDataEx),
    SIMGPU_DRV(cuModuleUnload, cuModuleUnload),
    SIMGPU_DRV(cuModuleGetFunction, cuModuleGetFunction),
    SIMGPU_DRV(cuFuncGetName, cuFuncGetName),
    SIMGPU_DRV(cuLaunchKernel, cuLaunchKernel),
    SIMGPU_DRV_PTSZ(cuLaunchKernel, cuLaunchKernel_ptsz),
    SIMGPU_DRV(cuLaunchKernelEx, cuLaunchKernelEx),
    SIMGPU_DRV(cuLaunchCooperativeKernel, cuLaunchCooperativeKernel),
    SIMGPU_DRV_PTSZ(cuLaunchCooperativeKernel, cuLaunchCooperativeKernel_ptsz),
    SIMGPU_DRV_PTSZ(cuLaunchKernelEx, cuLaunchKernelEx_ptsz),
    SIMGPU_DRV(cuMemAlloc, cuMemAlloc_v2),
    SIMGPU_DRV(cuMemFree, cuMemFree_v2),
    SIMGPU_DRV(cuMemAllocHost, cuMemAllocHost_v2),
    SIMGPU_DRV(cuMemFreeHost, cuMemFreeHost),
    SIMGPU_DRV(cuMemGetInfo, cuMemGetInfo_v2),
    SIMGPU_DRV(cuMemAllocAsync, cuMemAllocAsync),
    SIMGPU_DRV(cuMemAllocFromPoolAsync, cuMemAllocFromPoolAsync),
    SIMGPU_DRV(cuMemFreeAsync, cuMemFreeAsync),
    SIMGPU_DRV(cuDeviceGetDefaultMemPool, cuDeviceGetDefaultMemPool),
    SIMGPU_DRV(cuDeviceGetMemPool, cuDeviceGetMemPool),
    SIMGPU_DRV(cuDeviceSetMemPool, cuDeviceSetMemPool),
    SIMGPU_DRV(cuMemPoolCreate, cuMemPoolCreate),
    SIMGPU_DRV(cuMemPoolDestroy, cuMemPoolDestroy),
    SIMGPU_DRV(cuMemPoolTrimTo, cuMemPoolTrimTo),
    SIMGPU_DRV(cuMemPoolSetAttribute, cuMemPoolSetAttribute),
    SIMGPU_DRV(cuMemPoolGetAttribute, cuMemPoolGetAttribute),
    SIMGPU_DRV(cuMemcpy, cuMemcpy),
    SIMGPU_DRV(cuMemcpyAsync, cuMemcpyAsync),
    SIMGPU_DRV(cuMemcpyHtoD, cuMemcpyHtoD_v2),
    SIMGPU_DRV(cuMemcpyDtoH, cuMemcpyDtoH_v2),
    SIMGPU_DRV(cuMemcpyDtoD, cuMemcpyDtoD_v2),
    SIMGPU_DRV(cuMemcpyHtoDAsync, cuMemcpyHtoDAsync_v2),
    SIMGPU_DRV(cuMemcpyDtoHAsync, cuMemcpyDtoHAsync_v2),
    SIMGPU_DRV(cuMemcpyDtoDAsync, cuMemcpyDtoDAsync_v2),
    SIMGPU_DRV(cuMemsetD8, cuMemsetD8_v2),
    SIMGPU_DRV(cuMemsetD16, cuMemsetD16_v2),
    SIMGPU_DRV(cuMemsetD32, cuMemsetD32_v2),
    SIMGPU_DRV(cuMemsetD8Async, cuMemsetD8Async),
    SIMGPU_DRV(cuMemsetD32Async, cuMemsetD32Async),
};
#undef SIMGPU_DRV
#undef SIMGPU_DRV_PTSZ
#undef SIMGPU_DRV_SINCE
#pragma GCC diagnostic pop

// Every other driver function the toolkit declares: found, as the real
// driver finds it, and answering "not supported" with a line in the call log.
#define SIMGPU_STUB(name, since)                       \
  CUresult Unsimulated_##name() {                     \
    simgpu_note_unimplemented(#name);                 \
    return CUDA_ERROR_NOT_SUPPORTED;                  \
  }
SIMGPU_DRIVER_PROCS(SIMGPU_STUB)
#undef SIMGPU_STUB

struct DriverProc {
  const char* name;
  int since;  // the first version of the interface that has it
  void* stub;
};
#define SIMGPU_PROC(name, since) {#name, since, reinterpret_cast<void*>(&Unsimulated_##name)},
const DriverProc kDriverProcs[] = {SIMGPU_DRIVER_PROCS(SIMGPU_PROC)};
#undef SIMGPU_PROC

const DriverProc* ProcNamed(const char* name) {
  for (const auto& p : kDriverProcs)
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

// The function cuGetProcAddress gives for `name` at interface version
// `version`: the per-thread form when asked for and there is one, else the
// plain one; a stand-in for a declared function the simulator lacks.
// *tooOld: the function is newer than `version`.
void* DriverFunctionNamed(const char* name, bool perThread, int version = CUDA_VERSION, bool* tooOld = nullptr) {
  if (tooOld) *tooOld = false;
  const DriverProc* proc = ProcNamed(name);
  if (proc && version < proc->since) {
    if (tooOld) *tooOld = true;
    return nullptr;
  }
  const DriverEntry* best = nullptr;
  for (const auto& e : kDriverEntries) {
    if (std::strcmp(e.name, name) != 0 || e.since > version) continue;
    if (e.perThread && !perThread) continue;
    // Prefer the form asked for, then the newest version.
    if (!best || (e.perThread == perThread && best->perThread != perThread) ||
        (e.perThread == best->perThread && e.since > best->since))
      best = &e;
  }
  if (best) return best->fn;
  return proc ? proc->stub : nullptr;
}

cudaError_t EntryPoint(const char* fn, const char* symbol, void** funcPtr, int version, unsigned long long flags,
                       cudaDriverEntryPointQueryResult* status, bool perThread) {
  Call c(fn, "%s", symbol ? symbol : "");
  cudaGetDriverEntryPointByVersion_v12050_params p{symbol, funcPtr, static_cast<unsigned>(version), flags, status};
  return RunRuntime(
      c, perThread ? CUPTI_RUNTIME_TRACE_CBID_cudaGetDriverEntryPointByVersion_ptsz_v12050
                   : CUPTI_RUNTIME_TRACE_CBID_cudaGetDriverEntryPointByVersion_v12050,
      fn, &p, false, [&](ApiCall&) -> cudaError_t {
        if (!symbol || !funcPtr) return cudaErrorInvalidValue;
        bool tooOld = false;
        *funcPtr = DriverFunctionNamed(symbol, perThread || (flags & cudaEnablePerThreadDefaultStream), version,
                                       &tooOld);
        if (status)
          *status = *funcPtr ? cudaDriverEntryPointSuccess
                    : tooOld ? cudaDriverEntryPointVersionNotSufficent
                             : cudaDriverEntryPointSymbolNotFound;
        return cudaSuccess;
      });
}

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr, unsigned int cudaVersion,
                                                       unsigned long long flags,
                                                       cudaDriverEntryPointQueryResult* driverStatus) {
  return EntryPoint("cudaGetDriverEntryPointByVersion", symbol, funcPtr, static_cast<int>(cudaVersion), flags,
                    driverStatus, false);
}

cudaError_t CUDARTAPI cudaGetDriverEntryPointByVersion_ptsz(const char* symbol, void** funcPtr,
                                                            unsigned int cudaVersion, unsigned long long flags,
                                                            cudaDriverEntryPointQueryResult* driverStatus) {
  return EntryPoint("cudaGetDriverEntryPointByVersion_ptsz", symbol, funcPtr, static_cast<int>(cudaVersion), flags,
                    driverStatus, true);
}

cudaError_t CUDARTAPI cudaGetDriverEntryPoint(const char* symbol, void** funcPtr, unsigned long long flags,
                                              cudaDriverEntryPointQueryResult* driverStatus) {
  return EntryPoint("cudaGetDriverEntryPoint", symbol, funcPtr, CUDART_VERSION, flags, driverStatus, false);
}


CUresult CUDAAPI cuGetProcAddress_v2(const char* symbol, void** pfn, int cudaVersion, cuuint64_t flags,
                                     CUdriverProcAddressQueryResult* symbolStatus) {
  Call c("cuGetProcAddress_v2", "%s", symbol ? symbol : "");
  cuGetProcAddress_v2_params p{symbol, pfn, cudaVersion, flags, symbolStatus};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuGetProcAddress_v2, "cuGetProcAddress_v2", &p, [&](ApiCall&) {
    if (!symbol || !pfn) return CUDA_ERROR_INVALID_VALUE;
    if ((flags & ~cuuint64_t(CU_GET_PROC_ADDRESS_LEGACY_STREAM | CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM)) != 0)
      return CUDA_ERROR_INVALID_VALUE;
    bool tooOld = false;
    *pfn = DriverFunctionNamed(symbol, (flags & CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM) != 0, cudaVersion,
                               &tooOld);
    if (symbolStatus)
      *symbolStatus = *pfn ? CU_GET_PROC_ADDRESS_SUCCESS
                      : tooOld ? CU_GET_PROC_ADDRESS_VERSION_NOT_SUFFICIENT
                               : CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND;
    return *pfn ? CUDA_SUCCESS : CUDA_ERROR_NOT_FOUND;
  });
}

// For the driver stand-in: the function libcuda.so.1 exports as `symbol`.
SIMGPU_EXPORT void* simgpu_DriverFunction(const char* symbol) {
  for (const auto& e : kDriverEntries)
    if (std::strcmp(e.symbol, symbol) == 0) return e.fn;
  return nullptr;
}

}  // extern "C"

// ---- profiler control, device flags, peer access --------------------------------------

namespace {

std::set<std::pair<int, int>>* g_peerAccess = new std::set<std::pair<int, int>>();  // (device, peer)

bool ValidDevice(int d) { return d >= 0 && d < simgpu::DeviceCount(); }

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaProfilerStart(void) {
  Call c("cudaProfilerStart");
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaProfilerStart_v4000, "cudaProfilerStart", nullptr, true,
                    [&](ApiCall&) { return cudaSuccess; });
}

cudaError_t CUDARTAPI cudaProfilerStop(void) {
  Call c("cudaProfilerStop");
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaProfilerStop_v4000, "cudaProfilerStop", nullptr, true,
                    [&](ApiCall&) { return cudaSuccess; });
}

cudaError_t CUDARTAPI cudaSetDeviceFlags(unsigned int flags) {
  Call c("cudaSetDeviceFlags", "%u", flags);
  cudaSetDeviceFlags_v3020_params p{flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaSetDeviceFlags_v3020, "cudaSetDeviceFlags", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      constexpr unsigned kKnown = cudaDeviceScheduleMask | cudaDeviceMapHost |
                                                  cudaDeviceLmemResizeToMax | cudaDeviceSyncMemops;
                      const unsigned schedule = flags & cudaDeviceScheduleMask;
                      if ((flags & ~kKnown) != 0 || (schedule != cudaDeviceScheduleAuto &&
                                                     schedule != cudaDeviceScheduleSpin &&
                                                     schedule != cudaDeviceScheduleYield &&
                                                     schedule != cudaDeviceScheduleBlockingSync))
                        return cudaErrorInvalidValue;
                      const int d = simgpu::RuntimeDevice();
                      if (!ValidDevice(d) || d >= 16) return cudaErrorNoDevice;
                      std::lock_guard<std::mutex> lk(g_deviceStateMu);
                      g_deviceFlags[d] = flags;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaGetDeviceFlags(unsigned int* flags) {
  Call c("cudaGetDeviceFlags");
  cudaGetDeviceFlags_v7000_params p{flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceFlags_v7000, "cudaGetDeviceFlags", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      if (!flags) return cudaErrorInvalidValue;
                      const int d = simgpu::RuntimeDevice();
                      if (!ValidDevice(d) || d >= 16) return cudaErrorNoDevice;
                      std::lock_guard<std::mutex> lk(g_deviceStateMu);
                      // Mapped pinned memory is implicit for the runtime.
                      *flags = g_deviceFlags[d] | cudaDeviceMapHost;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceCanAccessPeer(int* canAccessPeer, int device, int peerDevice) {
  Call c("cudaDeviceCanAccessPeer", "%d,%d", device, peerDevice);
  cudaDeviceCanAccessPeer_v4000_params p{canAccessPeer, device, peerDevice};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceCanAccessPeer_v4000, "cudaDeviceCanAccessPeer", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      if (!canAccessPeer) return cudaErrorInvalidValue;
                      if (!ValidDevice(device) || !ValidDevice(peerDevice)) return cudaErrorInvalidDevice;
                      *canAccessPeer = device != peerDevice ? 1 : 0;  // a device is not its own peer
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceGetP2PAttribute(int* value, cudaDeviceP2PAttr attr, int srcDevice, int dstDevice) {
  Call c("cudaDeviceGetP2PAttribute", "%d,%d,%d", static_cast<int>(attr), srcDevice, dstDevice);
  cudaDeviceGetP2PAttribute_v8000_params p{value, attr, srcDevice, dstDevice};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetP2PAttribute_v8000, "cudaDeviceGetP2PAttribute", &p,
                    false, [&](ApiCall&) -> cudaError_t {
                      if (!value) return cudaErrorInvalidValue;
                      if (!ValidDevice(srcDevice) || !ValidDevice(dstDevice) || srcDevice == dstDevice)
                        return cudaErrorInvalidDevice;
                      switch (attr) {
                        case cudaDevP2PAttrPerformanceRank: *value = 0; break;
                        // Every pair of simulated devices is linked both ways.
                        case cudaDevP2PAttrAccessSupported:
                        case cudaDevP2PAttrNativeAtomicSupported:
                        case cudaDevP2PAttrCudaArrayAccessSupported: *value = 1; break;
                        case cudaDevP2PAttrOnlyPartialNativeAtomicSupported: *value = 0; break;
                        default: return cudaErrorInvalidValue;
                      }
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
  Call c("cudaDeviceEnablePeerAccess", "%d,%u", peerDevice, flags);
  cudaDeviceEnablePeerAccess_v4000_params p{peerDevice, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceEnablePeerAccess_v4000, "cudaDeviceEnablePeerAccess", &p,
                    true, [&](ApiCall&) -> cudaError_t {
                      if (flags != 0) return cudaErrorInvalidValue;
                      const int d = simgpu::RuntimeDevice();
                      if (!ValidDevice(peerDevice) || peerDevice == d) return cudaErrorInvalidDevice;
                      std::lock_guard<std::mutex> lk(g_deviceStateMu);
                      if (!g_peerAccess->insert({d, peerDevice}).second) return cudaErrorPeerAccessAlreadyEnabled;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceDisablePeerAccess(int peerDevice) {
  Call c("cudaDeviceDisablePeerAccess", "%d", peerDevice);
  cudaDeviceDisablePeerAccess_v4000_params p{peerDevice};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceDisablePeerAccess_v4000, "cudaDeviceDisablePeerAccess", &p,
                    true, [&](ApiCall&) -> cudaError_t {
                      const int d = simgpu::RuntimeDevice();
                      if (!ValidDevice(peerDevice) || peerDevice == d) return cudaErrorInvalidDevice;
                      std::lock_guard<std::mutex> lk(g_deviceStateMu);
                      if (g_peerAccess->erase({d, peerDevice}) == 0) return cudaErrorPeerAccessNotEnabled;
                      return cudaSuccess;
                    });
}

// ---- host functions in streams ------------------------------------------------------

namespace {
cudaError_t LaunchHostFn(cudaStream_t stream, cudaHostFn_t fn, void* userData, bool perThread) {
  if (!fn) return cudaErrorInvalidValue;
  CUstream_st* st = simgpu::ResolveStream(stream, perThread);
  bool captured = false;
  if (cudaError_t e = CaptureWork(st, [&] { return HostNode(fn, userData); }, &captured)) return e;
  if (!captured) EnqueueHostFn(st, fn, userData);  // else a host node of the graph being captured
  return cudaSuccess;
}
}  // namespace

cudaError_t CUDARTAPI cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  Call c("cudaLaunchHostFunc");
  cudaLaunchHostFunc_v10000_params p{stream, fn, userData};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchHostFunc_v10000, "cudaLaunchHostFunc", &p, true,
                    [&](ApiCall&) { return LaunchHostFn(stream, fn, userData, false); });
}

cudaError_t CUDARTAPI cudaLaunchHostFunc_ptsz(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  Call c("cudaLaunchHostFunc_ptsz");
  cudaLaunchHostFunc_ptsz_v10000_params p{stream, fn, userData};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchHostFunc_ptsz_v10000, "cudaLaunchHostFunc_ptsz", &p, true,
                    [&](ApiCall&) { return LaunchHostFn(stream, fn, userData, true); });
}

namespace {
cudaError_t AddCallback(const char* fn, CUpti_CallbackId cbid, cudaStream_t stream, cudaStreamCallback_t callback,
                        void* userData, unsigned int flags, bool perThread) {
  Call c(fn, "%u", flags);
  cudaStreamAddCallback_v5000_params p{stream, callback, userData, flags};
  return RunRuntime(c, cbid, fn, &p, true, [&](ApiCall&) -> cudaError_t {
    if (!callback || flags != 0) return cudaErrorInvalidValue;
    CUstream_st* st = simgpu::ResolveStream(stream, perThread);
    const uint32_t id = st->id;
    simgpu::EnqueueHostFunction(st, [callback, userData, stream, id] {
      Call run("streamCallback", "%u", id);
      callback(stream, cudaSuccess, userData);
      run.finish(0);
    });
    return cudaSuccess;
  });
}
}  // namespace

cudaError_t CUDARTAPI cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* userData,
                                            unsigned int flags) {
  return AddCallback("cudaStreamAddCallback", CUPTI_RUNTIME_TRACE_CBID_cudaStreamAddCallback_v5000, stream, callback,
                     userData, flags, false);
}

cudaError_t CUDARTAPI cudaStreamAddCallback_ptsz(cudaStream_t stream, cudaStreamCallback_t callback, void* userData,
                                                 unsigned int flags) {
  return AddCallback("cudaStreamAddCallback_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaStreamAddCallback_ptsz_v7000, stream,
                     callback, userData, flags, true);
}

}  // extern "C"

// ---- occupancy ----------------------------------------------------------------------

namespace {

struct FuncSettings {
  int maxDynamicShared = -1;  // -1: the default, the per-block limit less the static size
  int carveout = -1;
};
std::mutex g_funcMu;
std::unordered_map<const void*, FuncSettings>* g_funcSettings = new std::unordered_map<const void*, FuncSettings>();
// Set once any kernel opts into more dynamic shared memory; until then a
// launch need not look.
std::atomic<bool> g_anyOptIn{false};

// Registers and static shared memory as the simulator reports them for every kernel.
constexpr int kRegsPerThread = 32;

cudaDeviceProp CurrentProps() {
  cudaDeviceProp pr{};
  simgpu::ForDevice(simgpu::RuntimeDevice(), [&](simgpu::Device& d) { pr = d.prop; });
  return pr;
}

size_t OptedInShared(const void* func) {
  if (!g_anyOptIn.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lk(g_funcMu);
  auto it = g_funcSettings->find(func);
  return it != g_funcSettings->end() && it->second.maxDynamicShared > 0 ? size_t(it->second.maxDynamicShared) : 0;
}

void FillAttributes(cudaFuncAttributes* attr, const void* func) {
  const cudaDeviceProp pr = CurrentProps();
  FuncSettings fs;
  {
    std::lock_guard<std::mutex> lk(g_funcMu);
    auto it = g_funcSettings->find(func);
    if (it != g_funcSettings->end()) fs = it->second;
  }
  *attr = cudaFuncAttributes{};
  attr->sharedSizeBytes = 0;
  attr->maxThreadsPerBlock = std::min(pr.maxThreadsPerBlock, pr.regsPerBlock / kRegsPerThread);
  attr->numRegs = kRegsPerThread;
  attr->binaryVersion = pr.major * 10 + pr.minor;
  attr->ptxVersion = attr->binaryVersion;
  attr->maxDynamicSharedSizeBytes =
      fs.maxDynamicShared >= 0 ? fs.maxDynamicShared : static_cast<int>(pr.sharedMemPerBlock - attr->sharedSizeBytes);
  attr->preferredShmemCarveout = fs.carveout;
}

// Blocks per multiprocessor as the occupancy calculator gives them, or -1.
int ActiveBlocksPerSM(const void* func, int blockSize, size_t dynamicSMemSize, unsigned int flags) {
  cudaFuncAttributes attr;
  FillAttributes(&attr, func);
  const cudaDeviceProp pr = CurrentProps();
  cudaOccDeviceProp occProp(pr);
  cudaOccFuncAttributes occAttr(attr);
  if (flags & cudaOccupancyDisableCachingOverride) occAttr.partitionedGCConfig = PARTITIONED_GC_ON_STRICT;
  cudaOccDeviceState state;
  if (attr.preferredShmemCarveout >= 0) state.carveoutConfig = attr.preferredShmemCarveout;
  cudaOccResult result{};
  if (cudaOccMaxActiveBlocksPerMultiprocessor(&result, &occProp, &occAttr, &state, blockSize, dynamicSMemSize) !=
      CUDA_OCC_SUCCESS)
    return -1;
  return result.activeBlocksPerMultiprocessor;
}

cudaError_t Occupancy(int* numBlocks, const void* func, int blockSize, size_t dynamicSMemSize, unsigned int flags) {
  if (!numBlocks || (flags & ~static_cast<unsigned>(cudaOccupancyDisableCachingOverride)) != 0)
    return cudaErrorInvalidValue;
  if (!simgpu::FunctionForHost(func)) return cudaErrorInvalidDeviceFunction;
  const int blocks = ActiveBlocksPerSM(func, blockSize, dynamicSMemSize, flags);
  if (blocks < 0) return cudaErrorInvalidValue;
  *numBlocks = blocks;
  return cudaSuccess;
}

uint64_t CooperativeGridLimit(const void* func, unsigned blockThreads, size_t dynamicShared) {
  const int perSM = ActiveBlocksPerSM(func, static_cast<int>(blockThreads), dynamicShared, 0);
  return perSM <= 0 ? 0 : uint64_t(perSM) * uint64_t(CurrentProps().multiProcessorCount);
}

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                                    size_t dynamicSMemSize) {
  Call c("cudaOccupancyMaxActiveBlocksPerMultiprocessor", "%d,%zu", blockSize, dynamicSMemSize);
  cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050_params p{numBlocks, func, blockSize, dynamicSMemSize};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050,
                    "cudaOccupancyMaxActiveBlocksPerMultiprocessor", &p, true,
                    [&](ApiCall&) { return Occupancy(numBlocks, func, blockSize, dynamicSMemSize, 0); });
}

cudaError_t CUDARTAPI cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func,
                                                                             int blockSize, size_t dynamicSMemSize,
                                                                             unsigned int flags) {
  Call c("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", "%d,%zu,%u", blockSize, dynamicSMemSize, flags);
  cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags_v7000_params p{numBlocks, func, blockSize, dynamicSMemSize,
                                                                        flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags_v7000,
                    "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", &p, true,
                    [&](ApiCall&) { return Occupancy(numBlocks, func, blockSize, dynamicSMemSize, flags); });
}

cudaError_t CUDARTAPI cudaOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, const void* func,
                                                                int numBlocks, int blockSize) {
  Call c("cudaOccupancyAvailableDynamicSMemPerBlock", "%d,%d", numBlocks, blockSize);
  cudaOccupancyAvailableDynamicSMemPerBlock_v10200_params p{dynamicSmemSize, func, numBlocks, blockSize};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaOccupancyAvailableDynamicSMemPerBlock_v10200,
                    "cudaOccupancyAvailableDynamicSMemPerBlock", &p, true, [&](ApiCall&) -> cudaError_t {
                      if (!dynamicSmemSize) return cudaErrorInvalidValue;
                      if (!simgpu::FunctionForHost(func)) return cudaErrorInvalidDeviceFunction;
                      cudaFuncAttributes attr;
                      FillAttributes(&attr, func);
                      const cudaDeviceProp pr = CurrentProps();
                      cudaOccDeviceProp occProp(pr);
                      cudaOccFuncAttributes occAttr(attr);
                      cudaOccDeviceState state;
                      if (cudaOccAvailableDynamicSMemPerBlock(dynamicSmemSize, &occProp, &occAttr, &state, numBlocks,
                                                              blockSize) != CUDA_OCC_SUCCESS)
                        return cudaErrorInvalidValue;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  Call c("cudaFuncSetAttribute", "%d,%d", static_cast<int>(attr), value);
  cudaFuncSetAttribute_v9000_params p{func, attr, value};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaFuncSetAttribute_v9000, "cudaFuncSetAttribute", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!simgpu::FunctionForHost(func)) return cudaErrorInvalidDeviceFunction;
                      const cudaDeviceProp pr = CurrentProps();
                      std::lock_guard<std::mutex> lk(g_funcMu);
                      FuncSettings& fs = (*g_funcSettings)[func];
                      switch (attr) {
                        case cudaFuncAttributeMaxDynamicSharedMemorySize:
                          if (value < 0 || static_cast<size_t>(value) > pr.sharedMemPerBlockOptin)
                            return cudaErrorInvalidValue;
                          fs.maxDynamicShared = value;
                          if (value > 0) g_anyOptIn.store(true, std::memory_order_release);
                          return cudaSuccess;
                        case cudaFuncAttributePreferredSharedMemoryCarveout:
                          if (value < -1 || value > 100) return cudaErrorInvalidValue;
                          fs.carveout = value;
                          return cudaSuccess;
                        default:
                          return cudaSuccess;
                      }
                    });
}

}  // extern "C"

// ---- device variables ----------------------------------------------------------

namespace {

void* DeviceAllocForSymbol(size_t size) {
  void* mem = DeviceMemory(size);
  if (!mem) return nullptr;
  std::lock_guard<std::mutex> lk(g_allocMu);
  (*g_deviceAllocs)[reinterpret_cast<uintptr_t>(mem)] = size;
  (*g_allocDevice)[reinterpret_cast<uintptr_t>(mem)] = 0;
  return mem;
}

bool SymbolMemory(const void* symbol, void** mem, size_t* size) {
  std::lock_guard<std::mutex> lk(g_allocMu);
  auto it = g_symbols->find(symbol);
  if (it == g_symbols->end()) return false;
  *mem = it->second.first;
  *size = it->second.second;
  return true;
}

cudaError_t SymbolCopy(const char* fn, CUpti_CallbackId cbid, const void* params, bool toSymbol, const void* symbol,
                       void* other, size_t count, size_t offset, cudaMemcpyKind kind, cudaStream_t stream,
                       bool async, bool perThread) {
  Call c(fn, "%zu,%d", count, static_cast<int>(kind));
  return RunRuntime(c, cbid, fn, params, true, [&](ApiCall& api) -> cudaError_t {
    void* mem = nullptr;
    size_t size = 0;
    if (!SymbolMemory(symbol, &mem, &size)) return cudaErrorInvalidSymbol;
    const cudaMemcpyKind allowed = toSymbol ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
    if (kind != allowed && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    if (offset > size || count > size - offset || (count && !other)) return cudaErrorInvalidValue;
    char* at = static_cast<char*>(mem) + offset;
    void* dst = toSymbol ? static_cast<void*>(at) : other;
    const void* src = toSymbol ? static_cast<const void*>(other) : at;
    if (count) std::memmove(dst, src, count);
    RecordMemcpy(dst, src, count, kind, stream, perThread, !async, api.correlationId());
    return cudaSuccess;
  });
}

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                                         cudaMemcpyKind kind) {
  cudaMemcpyToSymbol_v3020_params p{symbol, src, count, offset, kind};
  return SymbolCopy("cudaMemcpyToSymbol", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToSymbol_v3020, &p, true, symbol,
                    const_cast<void*>(src), count, offset, kind, nullptr, false, false);
}

cudaError_t CUDARTAPI cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                           cudaMemcpyKind kind) {
  cudaMemcpyFromSymbol_v3020_params p{dst, symbol, count, offset, kind};
  return SymbolCopy("cudaMemcpyFromSymbol", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromSymbol_v3020, &p, false, symbol,
                    dst, count, offset, kind, nullptr, false, false);
}

cudaError_t CUDARTAPI cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset,
                                              cudaMemcpyKind kind, cudaStream_t stream) {
  cudaMemcpyToSymbolAsync_v3020_params p{symbol, src, count, offset, kind, stream};
  return SymbolCopy("cudaMemcpyToSymbolAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToSymbolAsync_v3020, &p, true,
                    symbol, const_cast<void*>(src), count, offset, kind, stream, true, false);
}

cudaError_t CUDARTAPI cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                                cudaMemcpyKind kind, cudaStream_t stream) {
  cudaMemcpyFromSymbolAsync_v3020_params p{dst, symbol, count, offset, kind, stream};
  return SymbolCopy("cudaMemcpyFromSymbolAsync", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromSymbolAsync_v3020, &p, false,
                    symbol, dst, count, offset, kind, stream, true, false);
}

// The per-thread default stream forms (what a program built with
// --default-stream per-thread calls): the same copies, on that stream.
cudaError_t CUDARTAPI cudaMemcpyToSymbol_ptds(const void* symbol, const void* src, size_t count, size_t offset,
                                              cudaMemcpyKind kind) {
  cudaMemcpyToSymbol_ptds_v7000_params p{symbol, src, count, offset, kind};
  return SymbolCopy("cudaMemcpyToSymbol_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToSymbol_ptds_v7000, &p, true,
                    symbol, const_cast<void*>(src), count, offset, kind, nullptr, false, true);
}

cudaError_t CUDARTAPI cudaMemcpyFromSymbol_ptds(void* dst, const void* symbol, size_t count, size_t offset,
                                                cudaMemcpyKind kind) {
  cudaMemcpyFromSymbol_ptds_v7000_params p{dst, symbol, count, offset, kind};
  return SymbolCopy("cudaMemcpyFromSymbol_ptds", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromSymbol_ptds_v7000, &p,
                    false, symbol, dst, count, offset, kind, nullptr, false, true);
}

cudaError_t CUDARTAPI cudaMemcpyToSymbolAsync_ptsz(const void* symbol, const void* src, size_t count, size_t offset,
                                                   cudaMemcpyKind kind, cudaStream_t stream) {
  cudaMemcpyToSymbolAsync_ptsz_v7000_params p{symbol, src, count, offset, kind, stream};
  return SymbolCopy("cudaMemcpyToSymbolAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyToSymbolAsync_ptsz_v7000, &p,
                    true, symbol, const_cast<void*>(src), count, offset, kind, stream, true, true);
}

cudaError_t CUDARTAPI cudaMemcpyFromSymbolAsync_ptsz(void* dst, const void* symbol, size_t count, size_t offset,
                                                     cudaMemcpyKind kind, cudaStream_t stream) {
  cudaMemcpyFromSymbolAsync_ptsz_v7000_params p{dst, symbol, count, offset, kind, stream};
  return SymbolCopy("cudaMemcpyFromSymbolAsync_ptsz", CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyFromSymbolAsync_ptsz_v7000,
                    &p, false, symbol, dst, count, offset, kind, stream, true, true);
}

cudaError_t CUDARTAPI cudaGetSymbolAddress(void** devPtr, const void* symbol) {
  Call c("cudaGetSymbolAddress");
  cudaGetSymbolAddress_v3020_params p{devPtr, symbol};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetSymbolAddress_v3020, "cudaGetSymbolAddress", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      size_t size = 0;
                      if (!devPtr) return cudaErrorInvalidValue;
                      return SymbolMemory(symbol, devPtr, &size) ? cudaSuccess : cudaErrorInvalidSymbol;
                    });
}

cudaError_t CUDARTAPI cudaGetSymbolSize(size_t* size, const void* symbol) {
  Call c("cudaGetSymbolSize");
  cudaGetSymbolSize_v3020_params p{size, symbol};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaGetSymbolSize_v3020, "cudaGetSymbolSize", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      void* mem = nullptr;
                      if (!size) return cudaErrorInvalidValue;
                      return SymbolMemory(symbol, &mem, size) ? cudaSuccess : cudaErrorInvalidSymbol;
                    });
}

}  // extern "C"

// ---- streams with priorities, limits, caches, pointers -------------------------------------

namespace {

struct StreamSettings {
  unsigned flags = 0;
  int priority = 0;
};
std::mutex g_settingsMu;
std::map<const CUstream_st*, StreamSettings>* g_streamSettings = new std::map<const CUstream_st*, StreamSettings>();
std::map<int, size_t>* g_limits = new std::map<int, size_t>();
int g_cacheConfig = cudaFuncCachePreferNone;

// The range an sm_90 device reports: 0 is the lowest priority, -5 the highest.
constexpr int kLeastPriority = 0;
constexpr int kGreatestPriority = -5;

size_t DefaultLimit(cudaLimit limit) {
  switch (limit) {
    case cudaLimitStackSize: return 1024;
    case cudaLimitPrintfFifoSize: return 1 << 20;
    case cudaLimitMallocHeapSize: return 8 << 20;
    case cudaLimitDevRuntimeSyncDepth: return 2;
    case cudaLimitDevRuntimePendingLaunchCount: return 2048;
    case cudaLimitMaxL2FetchGranularity: return 32;
    case cudaLimitPersistingL2CacheSize: return 0;
    default: return 0;
  }
}

bool ValidCacheConfig(int c) { return c >= cudaFuncCachePreferNone && c <= cudaFuncCachePreferEqual; }


bool ValidLimit(int l) { return l >= cudaLimitStackSize && l <= cudaLimitPersistingL2CacheSize; }

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority) {
  Call c("cudaStreamCreateWithPriority", "%u,%d", flags, priority);
  cudaStreamCreateWithPriority_v5050_params p{stream, flags, priority};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaStreamCreateWithPriority_v5050, "cudaStreamCreateWithPriority", &p,
                    true, [&](ApiCall&) -> cudaError_t {
                      if (!stream || (flags & ~unsigned(cudaStreamNonBlocking)) != 0) return cudaErrorInvalidValue;
                      auto* s = new CUstream_st();
                      s->device = simgpu::RuntimeDevice();
                      s->id = simgpu::NextId();
                      s->contextId = CreatedContextId();
                      simgpu::RetainStream(s);
                      {
                        // Out-of-range priorities are clamped, as the runtime does.
                        std::lock_guard<std::mutex> lk(g_settingsMu);
                        (*g_streamSettings)[s] = {flags, std::clamp(priority, kGreatestPriority, kLeastPriority)};
                      }
                      *stream = s;
                      simgpu::FireResource(CUPTI_CBID_RESOURCE_STREAM_CREATED, ContextOfCurrent(), s, nullptr);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  Call c("cudaDeviceGetStreamPriorityRange");
  cudaDeviceGetStreamPriorityRange_v5050_params p{leastPriority, greatestPriority};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetStreamPriorityRange_v5050,
                    "cudaDeviceGetStreamPriorityRange", &p, true, [&](ApiCall&) -> cudaError_t {
                      if (leastPriority) *leastPriority = kLeastPriority;
                      if (greatestPriority) *greatestPriority = kGreatestPriority;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags) {
  Call c("cudaStreamGetFlags");
  cudaStreamGetFlags_v5050_params p{stream, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaStreamGetFlags_v5050, "cudaStreamGetFlags", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!flags) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_settingsMu);
                      auto it = g_streamSettings->find(simgpu::ResolveStream(stream, false));
                      *flags = it == g_streamSettings->end() ? 0 : it->second.flags;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  Call c("cudaStreamGetPriority");
  cudaStreamGetPriority_v5050_params p{stream, priority};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaStreamGetPriority_v5050, "cudaStreamGetPriority", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!priority) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_settingsMu);
                      auto it = g_streamSettings->find(simgpu::ResolveStream(stream, false));
                      *priority = it == g_streamSettings->end() ? 0 : it->second.priority;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  if ((flags & ~unsigned(cudaEventRecordExternal)) != 0) {
    Call c("cudaEventRecordWithFlags", "%u", flags);
    return c.done(cudaErrorInvalidValue);
  }
  return RecordEvent("cudaEventRecordWithFlags", CUPTI_RUNTIME_TRACE_CBID_cudaEventRecordWithFlags_v11010, event,
                     stream, false);
}

cudaError_t CUDARTAPI cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
  Call c("cudaDeviceGetLimit", "%d", Raw(limit));
  cudaDeviceGetLimit_v3020_params p{value, limit};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetLimit_v3020, "cudaDeviceGetLimit", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!value) return cudaErrorInvalidValue;
                      if (!ValidLimit(Raw(limit))) return cudaErrorUnsupportedLimit;
                      std::lock_guard<std::mutex> lk(g_settingsMu);
                      auto it = g_limits->find(limit);
                      *value = it == g_limits->end() ? DefaultLimit(limit) : it->second;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  Call c("cudaDeviceSetLimit", "%d,%zu", Raw(limit), value);
  cudaDeviceSetLimit_v3020_params p{limit, value};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSetLimit_v3020, "cudaDeviceSetLimit", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!ValidLimit(Raw(limit))) return cudaErrorUnsupportedLimit;
                      std::lock_guard<std::mutex> lk(g_settingsMu);
                      (*g_limits)[limit] = value;
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceSetCacheConfig(cudaFuncCache cacheConfig) {
  Call c("cudaDeviceSetCacheConfig", "%d", Raw(cacheConfig));
  cudaDeviceSetCacheConfig_v3020_params p{cacheConfig};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSetCacheConfig_v3020, "cudaDeviceSetCacheConfig", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!ValidCacheConfig(Raw(cacheConfig))) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_settingsMu);
                      g_cacheConfig = Raw(cacheConfig);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceGetCacheConfig(cudaFuncCache* cacheConfig) {
  Call c("cudaDeviceGetCacheConfig");
  cudaDeviceGetCacheConfig_v3020_params p{cacheConfig};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetCacheConfig_v3020, "cudaDeviceGetCacheConfig", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!cacheConfig) return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_settingsMu);
                      *cacheConfig = static_cast<cudaFuncCache>(g_cacheConfig);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaFuncSetCacheConfig(const void* func, cudaFuncCache cacheConfig) {
  Call c("cudaFuncSetCacheConfig", "%d", Raw(cacheConfig));
  cudaFuncSetCacheConfig_v3020_params p{func, cacheConfig};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaFuncSetCacheConfig_v3020, "cudaFuncSetCacheConfig", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!simgpu::FunctionForHost(func)) return cudaErrorInvalidDeviceFunction;
                      return ValidCacheConfig(Raw(cacheConfig)) ? cudaSuccess : cudaErrorInvalidValue;
                    });
}

cudaError_t CUDARTAPI cudaChooseDevice(int* device, const cudaDeviceProp* prop) {
  Call c("cudaChooseDevice");
  cudaChooseDevice_v3020_params p{device, prop};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaChooseDevice_v3020, "cudaChooseDevice", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      if (!device || !prop) return cudaErrorInvalidValue;
                      if (simgpu::DeviceCount() < 1) return cudaErrorNoDevice;
                      *device = 0;  // the simulated devices are alike
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaDeviceGetPCIBusId(char* pciBusId, int len, int device) {
  Call c("cudaDeviceGetPCIBusId", "%d", device);
  cudaDeviceGetPCIBusId_v4010_params p{pciBusId, len, device};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceGetPCIBusId_v4010, "cudaDeviceGetPCIBusId", &p, false,
                    [&](ApiCall&) -> cudaError_t {
                      if (!pciBusId || len <= 0) return cudaErrorInvalidValue;
                      cudaDeviceProp pr{};
                      if (!simgpu::ForDevice(device, [&](simgpu::Device& d) { pr = d.prop; }))
                        return cudaErrorInvalidDevice;
                      std::snprintf(pciBusId, static_cast<size_t>(len), "%04x:%02x:%02x.0", pr.pciDomainID,
                                    pr.pciBusID, pr.pciDeviceID);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  Call c("cudaPointerGetAttributes");
  cudaPointerGetAttributes_v4000_params p{attributes, ptr};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaPointerGetAttributes_v4000, "cudaPointerGetAttributes", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (!attributes) return cudaErrorInvalidValue;
                      *attributes = cudaPointerAttributes{};
                      void* mutablePtr = const_cast<void*>(ptr);
                      bool managed = false;
                      {
                        std::lock_guard<std::mutex> lk(g_allocMu);
                        uintptr_t base = BaseIn<size_t>(*g_deviceAllocs, ptr, [](const size_t& n) { return n; });
                        managed = base && g_managed->count(base);
                      }
                      const int owner = DeviceOf(ptr);
                      if (owner >= 0) {
                        attributes->type = managed ? cudaMemoryTypeManaged : cudaMemoryTypeDevice;
                        attributes->device = owner;
                        attributes->devicePointer = mutablePtr;
                        attributes->hostPointer = managed ? mutablePtr : nullptr;
                      } else if (InMap(*g_pinnedAllocs, ptr) || InRegistered(ptr)) {
                        attributes->type = cudaMemoryTypeHost;
                        attributes->device = simgpu::RuntimeDevice();
                        attributes->devicePointer = mutablePtr;
                        attributes->hostPointer = mutablePtr;
                      } else {
                        attributes->type = cudaMemoryTypeUnregistered;
                        attributes->device = -2;
                      }
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  Call c("cudaMallocPitch", "%zux%zu", width, height);
  cudaMallocPitch_v3020_params p{devPtr, pitch, width, height};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMallocPitch_v3020, "cudaMallocPitch", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!devPtr || !pitch) return cudaErrorInvalidValue;
                      const size_t rowPitch = (std::max<size_t>(width, 1) + 511) & ~size_t(511);
                      void* mem = DeviceAlloc(rowPitch * height);
                      if (!mem) return cudaErrorMemoryAllocation;
                      *devPtr = mem;
                      *pitch = rowPitch;
                      RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION, mem, rowPitch * height,
                                   api.correlationId(), CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
                      return cudaSuccess;
                    });
}

cudaError_t CUDARTAPI cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
  Call c("cudaMallocManaged", "%zu,%u", size, flags);
  cudaMallocManaged_v6000_params p{devPtr, size, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMallocManaged_v6000, "cudaMallocManaged", &p, true,
                    [&](ApiCall& api) -> cudaError_t {
                      if (!devPtr || size == 0 || (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost))
                        return cudaErrorInvalidValue;
                      void* mem = ManagedAlloc(size, api.correlationId());
                      if (!mem) return cudaErrorMemoryAllocation;
                      *devPtr = mem;
                      return cudaSuccess;
                    });
}

// Changes which streams may touch a managed allocation; no work, no record.
cudaError_t CUDARTAPI cudaStreamAttachMemAsync(cudaStream_t stream, void* devPtr, size_t length, unsigned int flags) {
  Call c("cudaStreamAttachMemAsync", "%zu,%u", length, flags);
  cudaStreamAttachMemAsync_v6000_params p{stream, devPtr, length, flags};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaStreamAttachMemAsync_v6000, "cudaStreamAttachMemAsync", &p, true,
                    [&](ApiCall&) -> cudaError_t {
                      if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost && flags != cudaMemAttachSingle)
                        return cudaErrorInvalidValue;
                      // Single needs a stream of its own to attach to.
                      if (flags == cudaMemAttachSingle && (!stream || stream == cudaStreamLegacy))
                        return cudaErrorInvalidValue;
                      std::lock_guard<std::mutex> lk(g_allocMu);
                      const auto base = reinterpret_cast<uintptr_t>(devPtr);
                      auto it = g_deviceAllocs->find(base);
                      // The whole allocation: from its start, and 0 or its size as the length.
                      if (!devPtr || it == g_deviceAllocs->end() || !g_managed->count(base) ||
                          (length != 0 && length != it->second))
                        return cudaErrorInvalidValue;
                      return cudaSuccess;
                    });
}

}  // extern "C"

// ---- driver: the calls Python GPU libraries and samples make at start-up ---------------

// A library of the driver: one module's kernels, which CUkernel handles name.
// A kernel handle is the module's function handle, which the launch calls
// take in its place as the real driver's do.
struct CUlib_st {
  CUmod_st* module = nullptr;
};

namespace {

std::mutex g_libraryMu;
std::set<const CUlib_st*>* g_libraries = new std::set<const CUlib_st*>();  // guarded by g_libraryMu

bool IsLibrary(const CUlib_st* l) {
  std::lock_guard<std::mutex> lk(g_libraryMu);
  return l && g_libraries->count(l) > 0;
}

// Pointer into one side of a 2D copy, at (x bytes, y rows); null for an array
// side, which the driver stand-in does not model.
char* Side2D(CUmemorytype type, const void* host, CUdeviceptr device, size_t x, size_t y, size_t pitch) {
  char* base = nullptr;
  switch (type) {
    case CU_MEMORYTYPE_HOST: base = static_cast<char*>(const_cast<void*>(host)); break;
    case CU_MEMORYTYPE_DEVICE:
    case CU_MEMORYTYPE_UNIFIED: base = static_cast<char*>(Ptr(device)); break;
    default: return nullptr;
  }
  return base ? base + y * pitch + x : nullptr;
}

template <class P>
CUresult DriverCopy2D(const char* fn, CUpti_CallbackId cbid, const P& params, const CUDA_MEMCPY2D* c2, CUstream stream,
                      bool async) {
  Call c(fn, "%zux%zu", c2 ? c2->WidthInBytes : 0, c2 ? c2->Height : 0);
  return RunDriver(c, cbid, fn, &params, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!c2) return CUDA_ERROR_INVALID_VALUE;
    if (c2->srcMemoryType == CU_MEMORYTYPE_ARRAY || c2->dstMemoryType == CU_MEMORYTYPE_ARRAY) {
      simgpu_note_unimplemented(fn);  // driver arrays are not simulated
      return CUDA_ERROR_NOT_SUPPORTED;
    }
    const size_t w = c2->WidthInBytes, h = c2->Height;
    char* dst = Side2D(c2->dstMemoryType, c2->dstHost, c2->dstDevice, c2->dstXInBytes, c2->dstY, c2->dstPitch);
    const char* src = Side2D(c2->srcMemoryType, c2->srcHost, c2->srcDevice, c2->srcXInBytes, c2->srcY, c2->srcPitch);
    if (w && h && (!dst || !src)) return CUDA_ERROR_INVALID_VALUE;
    if (h > 1 && (w > c2->dstPitch || w > c2->srcPitch)) return CUDA_ERROR_INVALID_VALUE;
    // 2D copies are not captured into graphs.
    if (cudaError_t e = SyncWorkDuringCapture(simgpu::ResolveStream(async ? stream : nullptr, false)))
      return static_cast<CUresult>(e);
    for (size_t row = 0; row < h; ++row) std::memmove(dst + row * c2->dstPitch, src + row * c2->srcPitch, w);
    RecordMemcpy(dst, src, w * h, cudaMemcpyDefault, stream, false, !async, api.correlationId());
    return CUDA_SUCCESS;
  });
}

template <class P>
CUresult DriverSet2D(const char* fn, CUpti_CallbackId cbid, const P& params, CUdeviceptr dstDevice, size_t pitch,
                     unsigned value, size_t elemSize, size_t width, size_t height, CUstream stream, bool async) {
  Call c(fn, "%zux%zu", width * elemSize, height);
  return RunDriver(c, cbid, fn, &params, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    char* dst = static_cast<char*>(Ptr(dstDevice));
    if (width && height && !dst) return CUDA_ERROR_INVALID_VALUE;
    if (height > 1 && width * elemSize > pitch) return CUDA_ERROR_INVALID_VALUE;
    if (reinterpret_cast<uintptr_t>(dst) % elemSize != 0 || (height > 1 && pitch % elemSize != 0))
      return CUDA_ERROR_INVALID_VALUE;
    if (cudaError_t e = SyncWorkDuringCapture(simgpu::ResolveStream(async ? stream : nullptr, false)))
      return static_cast<CUresult>(e);
    for (size_t row = 0; row < height; ++row)
      for (size_t i = 0; i < width; ++i) std::memcpy(dst + row * pitch + i * elemSize, &value, elemSize);
    RecordMemset(dst, static_cast<int>(value), width * elemSize * height, stream, false, !async, api.correlationId());
    return CUDA_SUCCESS;
  });
}

CUresult LibraryLoad(CUlibrary* library, const void* code) {
  if (!library || !code) return CUDA_ERROR_INVALID_VALUE;
  CUmodule m = nullptr;
  if (CUresult r = LoadModuleImage(code, 0, &m)) return r;
  auto* l = new CUlib_st{m};
  std::lock_guard<std::mutex> lk(g_libraryMu);
  g_libraries->insert(l);
  *library = l;
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) {
  Call c("cuDeviceGetUuid_v2", "%d", dev);
  cuDeviceGetUuid_v2_params p{uuid, dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDeviceGetUuid_v2, "cuDeviceGetUuid_v2", &p, [&](ApiCall&) {
    if (!uuid) return CUDA_ERROR_INVALID_VALUE;
    bool ok = simgpu::ForDevice(dev, [&](simgpu::Device& d) { std::memcpy(uuid->bytes, d.prop.uuid.bytes, 16); });
    return ok ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
  });
}

CUresult CUDAAPI cuCtxGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  Call c("cuCtxGetStreamPriorityRange");
  cuCtxGetStreamPriorityRange_params p{leastPriority, greatestPriority};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuCtxGetStreamPriorityRange, "cuCtxGetStreamPriorityRange", &p,
                   [&](ApiCall&) {
                     if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
                     if (leastPriority) *leastPriority = kLeastPriority;
                     if (greatestPriority) *greatestPriority = kGreatestPriority;
                     return CUDA_SUCCESS;
                   });
}

namespace {
CUresult StreamGetId(const char* fn, CUpti_CallbackId cbid, CUstream stream, unsigned long long* id, bool perThread) {
  Call c(fn);
  cuStreamGetId_params p{stream, id};
  return RunDriver(c, cbid, fn, &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!id) return CUDA_ERROR_INVALID_VALUE;
    *id = simgpu::ResolveStream(stream, perThread)->id;
    return CUDA_SUCCESS;
  });
}
}  // namespace

CUresult CUDAAPI cuStreamGetId(CUstream stream, unsigned long long* id) {
  return StreamGetId("cuStreamGetId", CUPTI_DRIVER_TRACE_CBID_cuStreamGetId, stream, id, false);
}
CUresult CUDAAPI cuStreamGetId_ptsz(CUstream stream, unsigned long long* id) {
  return StreamGetId("cuStreamGetId_ptsz", CUPTI_DRIVER_TRACE_CBID_cuStreamGetId_ptsz, stream, id, true);
}

CUresult CUDAAPI cuMemHostAlloc(void** pp, size_t bytesize, unsigned int flags) {
  Call c("cuMemHostAlloc", "%zu,%u", bytesize, flags);
  cuMemHostAlloc_params p{pp, bytesize, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemHostAlloc, "cuMemHostAlloc", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    constexpr unsigned kKnown = CU_MEMHOSTALLOC_PORTABLE | CU_MEMHOSTALLOC_DEVICEMAP | CU_MEMHOSTALLOC_WRITECOMBINED;
    if (!pp || bytesize == 0 || (flags & ~kKnown) != 0) return CUDA_ERROR_INVALID_VALUE;
    // The runtime's flags are the driver's.
    return HostAlloc(pp, bytesize, flags, api) == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_OUT_OF_MEMORY;
  });
}

CUresult CUDAAPI cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
  Call c("cuMemAllocManaged", "%zu,%u", bytesize, flags);
  cuMemAllocManaged_params p{dptr, bytesize, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemAllocManaged, "cuMemAllocManaged", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!dptr || bytesize == 0 || (flags != CU_MEM_ATTACH_GLOBAL && flags != CU_MEM_ATTACH_HOST))
      return CUDA_ERROR_INVALID_VALUE;
    void* mem = ManagedAlloc(bytesize, api.correlationId());
    if (!mem) return CUDA_ERROR_OUT_OF_MEMORY;
    *dptr = reinterpret_cast<CUdeviceptr>(mem);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuLibraryLoadData(CUlibrary* library, const void* code, CUjit_option* jitOptions,
                                   void** jitOptionsValues, unsigned int numJitOptions,
                                   CUlibraryOption* libraryOptions, void** libraryOptionValues,
                                   unsigned int numLibraryOptions) {
  Call c("cuLibraryLoadData");
  cuLibraryLoadData_params p{library,        code,          jitOptions,          jitOptionsValues,
                             numJitOptions,  libraryOptions, libraryOptionValues, numLibraryOptions};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuLibraryLoadData, "cuLibraryLoadData", &p, [&](ApiCall&) {
    if ((numJitOptions && (!jitOptions || !jitOptionsValues)) ||
        (numLibraryOptions && (!libraryOptions || !libraryOptionValues)))
      return CUDA_ERROR_INVALID_VALUE;
    return LibraryLoad(library, code);
  });
}

CUresult CUDAAPI cuLibraryUnload(CUlibrary library) {
  Call c("cuLibraryUnload");
  cuLibraryUnload_params p{library};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuLibraryUnload, "cuLibraryUnload", &p, [&](ApiCall&) {
    std::lock_guard<std::mutex> lk(g_libraryMu);
    if (!library || !g_libraries->erase(library)) return CUDA_ERROR_INVALID_HANDLE;
    library->module->unloaded = true;  // kernels and module handles stay allocated: records name them
    delete library;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuLibraryGetModule(CUmodule* module, CUlibrary library) {
  Call c("cuLibraryGetModule");
  cuLibraryGetModule_params p{module, library};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuLibraryGetModule, "cuLibraryGetModule", &p, [&](ApiCall&) {
    if (!module) return CUDA_ERROR_INVALID_VALUE;
    if (!IsLibrary(library)) return CUDA_ERROR_INVALID_HANDLE;
    *module = library->module;
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuLibraryGetKernel(CUkernel* kernel, CUlibrary library, const char* name) {
  Call c("cuLibraryGetKernel", "%s", name ? name : "");
  cuLibraryGetKernel_params p{kernel, library, name};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuLibraryGetKernel, "cuLibraryGetKernel", &p, [&](ApiCall&) {
    if (!kernel || !name) return CUDA_ERROR_INVALID_VALUE;
    if (!IsLibrary(library)) return CUDA_ERROR_INVALID_HANDLE;
    CUfunc_st* f = simgpu::FunctionInModule(library->module, name);
    if (!f) return CUDA_ERROR_NOT_FOUND;
    *kernel = reinterpret_cast<CUkernel>(f);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuKernelGetFunction(CUfunction* func, CUkernel kernel) {
  Call c("cuKernelGetFunction");
  cuKernelGetFunction_params p{func, kernel};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuKernelGetFunction, "cuKernelGetFunction", &p, [&](ApiCall&) {
    if (!func || !kernel) return CUDA_ERROR_INVALID_VALUE;
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    *func = reinterpret_cast<CUfunction>(kernel);
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuKernelGetName(const char** name, CUkernel kernel) {
  Call c("cuKernelGetName");
  cuKernelGetName_params p{name, kernel};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuKernelGetName, "cuKernelGetName", &p, [&](ApiCall&) {
    if (!name || !kernel) return CUDA_ERROR_INVALID_VALUE;
    *name = reinterpret_cast<CUfunc_st*>(kernel)->name;
    return CUDA_SUCCESS;
  });
}

namespace {
CUresult DriverBeginCapture(const char* fn, CUpti_CallbackId cbid, CUstream stream, CUstreamCaptureMode mode,
                            bool perThread) {
  Call c(fn, "%d", Raw(mode));
  cuStreamBeginCapture_v2_params p{stream, mode};
  return RunDriver(c, cbid, fn, &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    // The modes and the errors have the same numbers in both interfaces.
    return static_cast<CUresult>(BeginCaptureWork(simgpu::ResolveStream(stream, perThread), Raw(mode)));
  });
}
CUresult DriverEndCapture(const char* fn, CUpti_CallbackId cbid, CUstream stream, CUgraph* graph, bool perThread) {
  Call c(fn);
  cuStreamEndCapture_params p{stream, graph};
  return RunDriver(c, cbid, fn, &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    return static_cast<CUresult>(EndCaptureWork(simgpu::ResolveStream(stream, perThread), graph));
  });
}
}  // namespace

CUresult CUDAAPI cuStreamBeginCapture_v2(CUstream stream, CUstreamCaptureMode mode) {
  return DriverBeginCapture("cuStreamBeginCapture_v2", CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2, stream, mode,
                            false);
}
CUresult CUDAAPI cuStreamBeginCapture_v2_ptsz(CUstream stream, CUstreamCaptureMode mode) {
  return DriverBeginCapture("cuStreamBeginCapture_v2_ptsz", CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2_ptsz,
                            stream, mode, true);
}
CUresult CUDAAPI cuStreamEndCapture(CUstream stream, CUgraph* graph) {
  return DriverEndCapture("cuStreamEndCapture", CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture, stream, graph, false);
}
CUresult CUDAAPI cuStreamEndCapture_ptsz(CUstream stream, CUgraph* graph) {
  return DriverEndCapture("cuStreamEndCapture_ptsz", CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture_ptsz, stream, graph,
                          true);
}

CUresult CUDAAPI cuMemcpy2D_v2(const CUDA_MEMCPY2D* pCopy) {
  cuMemcpy2D_v2_params p{pCopy};
  return DriverCopy2D("cuMemcpy2D_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpy2D_v2, p, pCopy, nullptr, false);
}
CUresult CUDAAPI cuMemcpy2DUnaligned_v2(const CUDA_MEMCPY2D* pCopy) {
  cuMemcpy2DUnaligned_v2_params p{pCopy};
  return DriverCopy2D("cuMemcpy2DUnaligned_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpy2DUnaligned_v2, p, pCopy, nullptr,
                      false);
}
CUresult CUDAAPI cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream hStream) {
  cuMemcpy2DAsync_v2_params p{pCopy, hStream};
  return DriverCopy2D("cuMemcpy2DAsync_v2", CUPTI_DRIVER_TRACE_CBID_cuMemcpy2DAsync_v2, p, pCopy, hStream, true);
}

CUresult CUDAAPI cuMemsetD2D8_v2(CUdeviceptr dst, size_t pitch, unsigned char uc, size_t w, size_t h) {
  cuMemsetD2D8_v2_params p{dst, pitch, uc, w, h};
  return DriverSet2D("cuMemsetD2D8_v2", CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D8_v2, p, dst, pitch, uc, 1, w, h, nullptr,
                     false);
}
CUresult CUDAAPI cuMemsetD2D16_v2(CUdeviceptr dst, size_t pitch, unsigned short us, size_t w, size_t h) {
  cuMemsetD2D16_v2_params p{dst, pitch, us, w, h};
  return DriverSet2D("cuMemsetD2D16_v2", CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D16_v2, p, dst, pitch, us, 2, w, h,
                     nullptr, false);
}
CUresult CUDAAPI cuMemsetD2D32_v2(CUdeviceptr dst, size_t pitch, unsigned int ui, size_t w, size_t h) {
  cuMemsetD2D32_v2_params p{dst, pitch, ui, w, h};
  return DriverSet2D("cuMemsetD2D32_v2", CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D32_v2, p, dst, pitch, ui, 4, w, h,
                     nullptr, false);
}
CUresult CUDAAPI cuMemsetD2D8Async(CUdeviceptr dst, size_t pitch, unsigned char uc, size_t w, size_t h, CUstream s) {
  cuMemsetD2D8Async_params p{dst, pitch, uc, w, h, s};
  return DriverSet2D("cuMemsetD2D8Async", CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D8Async, p, dst, pitch, uc, 1, w, h, s,
                     true);
}
CUresult CUDAAPI cuMemsetD2D16Async(CUdeviceptr dst, size_t pitch, unsigned short us, size_t w, size_t h,
                                    CUstream s) {
  cuMemsetD2D16Async_params p{dst, pitch, us, w, h, s};
  return DriverSet2D("cuMemsetD2D16Async", CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D16Async, p, dst, pitch, us, 2, w, h, s,
                     true);
}
CUresult CUDAAPI cuMemsetD2D32Async(CUdeviceptr dst, size_t pitch, unsigned int ui, size_t w, size_t h, CUstream s) {
  cuMemsetD2D32Async_params p{dst, pitch, ui, w, h, s};
  return DriverSet2D("cuMemsetD2D32Async", CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D32Async, p, dst, pitch, ui, 4, w, h, s,
                     true);
}
CUresult CUDAAPI cuMemsetD16Async(CUdeviceptr dst, unsigned short us, size_t n, CUstream s) {
  cuMemsetD16Async_params p{dst, us, n, s};
  return DriverSet("cuMemsetD16Async", CUPTI_DRIVER_TRACE_CBID_cuMemsetD16Async, p, Ptr(dst), us, 2, n, s, true);
}

CUresult CUDAAPI cuStreamCreateWithPriority(CUstream* phStream, unsigned int flags, int priority) {
  Call c("cuStreamCreateWithPriority", "%u,%d", flags, priority);
  cuStreamCreateWithPriority_params p{phStream, flags, priority};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuStreamCreateWithPriority, "cuStreamCreateWithPriority", &p,
                   [&](ApiCall&) {
                     CUctx_st* ctx = simgpu::CurrentContext();
                     if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
                     if (!phStream || (flags & ~unsigned(CU_STREAM_NON_BLOCKING)) != 0) return CUDA_ERROR_INVALID_VALUE;
                     auto* s = new CUstream_st();
                     s->device = ctx->device;
                     s->id = simgpu::NextId();
                     s->contextId = ctx->primary ? 0 : ctx->id;
                     simgpu::RetainStream(s);
                     {
                       std::lock_guard<std::mutex> lk(g_settingsMu);
                       // Out of range is clamped, as the driver does.
                       (*g_streamSettings)[s] = {flags, std::clamp(priority, kGreatestPriority, kLeastPriority)};
                     }
                     *phStream = s;
                     simgpu::FireResource(CUPTI_CBID_RESOURCE_STREAM_CREATED, ctx, s, nullptr);
                     return CUDA_SUCCESS;
                   });
}

}  // extern "C"

namespace {
// The thread's capture interaction mode. Which calls a mode forbids during a
// capture is not modelled; the mode is kept and exchanged as asked.
thread_local int t_captureInteraction = cudaStreamCaptureModeGlobal;

bool ExchangeCaptureMode(int* mode) {
  if (!mode || *mode < cudaStreamCaptureModeGlobal || *mode > cudaStreamCaptureModeRelaxed) return false;
  std::swap(*mode, t_captureInteraction);
  return true;
}
}  // namespace

extern "C" {

CUresult CUDAAPI cuThreadExchangeStreamCaptureMode(CUstreamCaptureMode* mode) {
  Call c("cuThreadExchangeStreamCaptureMode");
  cuThreadExchangeStreamCaptureMode_params p{mode};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuThreadExchangeStreamCaptureMode, "cuThreadExchangeStreamCaptureMode",
                   &p, [&](ApiCall&) {
                     int m = mode ? Raw(*mode) : -1;
                     if (!ExchangeCaptureMode(mode ? &m : nullptr)) return CUDA_ERROR_INVALID_VALUE;
                     *mode = static_cast<CUstreamCaptureMode>(m);
                     return CUDA_SUCCESS;
                   });
}

cudaError_t CUDARTAPI cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode) {
  Call c("cudaThreadExchangeStreamCaptureMode");
  cudaThreadExchangeStreamCaptureMode_v10010_params p{mode};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaThreadExchangeStreamCaptureMode_v10010,
                    "cudaThreadExchangeStreamCaptureMode", &p, false, [&](ApiCall&) -> cudaError_t {
                      int m = mode ? Raw(*mode) : -1;
                      if (!ExchangeCaptureMode(mode ? &m : nullptr)) return cudaErrorInvalidValue;
                      *mode = static_cast<cudaStreamCaptureMode>(m);
                      return cudaSuccess;
                    });
}

}  // extern "C"

namespace {
// A function attribute as the runtime's cudaFuncGetAttributes reports the
// function; false for a number the enumeration lacks.
bool FuncAttributeValue(const CUfunc_st* f, int attr, int* v) {
  cudaFuncAttributes a;
  FillAttributes(&a, f);
  switch (attr) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: {
      const int bound = KernelMaxThreads(const_cast<CUfunc_st*>(f));
      *v = bound > 0 ? std::min(a.maxThreadsPerBlock, bound) : a.maxThreadsPerBlock;
      return true;
    }
    case CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES: *v = static_cast<int>(a.sharedSizeBytes); return true;
    case CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES: *v = static_cast<int>(a.constSizeBytes); return true;
    case CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES: *v = static_cast<int>(a.localSizeBytes); return true;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *v = a.numRegs; return true;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION: *v = a.ptxVersion; return true;
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *v = a.binaryVersion; return true;
    case CU_FUNC_ATTRIBUTE_CACHE_MODE_CA: *v = a.cacheModeCA; return true;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: *v = a.maxDynamicSharedSizeBytes; return true;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT: *v = a.preferredShmemCarveout; return true;
    case CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET: *v = a.clusterDimMustBeSet; return true;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH: *v = a.requiredClusterWidth; return true;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT: *v = a.requiredClusterHeight; return true;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH: *v = a.requiredClusterDepth; return true;
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED: *v = a.nonPortableClusterSizeAllowed; return true;
    case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE: *v = a.clusterSchedulingPolicyPreference; return true;
    default: return false;
  }
}
}  // namespace

extern "C" {

CUresult CUDAAPI cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  Call c("cuFuncGetAttribute", "%d", Raw(attrib));
  cuFuncGetAttribute_params p{pi, attrib, hfunc};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuFuncGetAttribute, "cuFuncGetAttribute", &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!pi) return CUDA_ERROR_INVALID_VALUE;
    if (!hfunc) return CUDA_ERROR_INVALID_HANDLE;
    return FuncAttributeValue(hfunc, Raw(attrib), pi) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  });
}

CUresult CUDAAPI cuKernelGetAttribute(int* pi, CUfunction_attribute attrib, CUkernel kernel, CUdevice dev) {
  Call c("cuKernelGetAttribute", "%d,%d", Raw(attrib), dev);
  cuKernelGetAttribute_params p{pi, attrib, kernel, dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuKernelGetAttribute, "cuKernelGetAttribute", &p, [&](ApiCall&) {
    if (!pi) return CUDA_ERROR_INVALID_VALUE;
    if (!kernel) return CUDA_ERROR_INVALID_HANDLE;
    if (!ValidDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
    return FuncAttributeValue(reinterpret_cast<CUfunc_st*>(kernel), Raw(attrib), pi) ? CUDA_SUCCESS
                                                                                      : CUDA_ERROR_INVALID_VALUE;
  });
}

}  // extern "C"

namespace {

// Which devices may touch a pool's memory: its own always reads and writes;
// another is given access, or has it taken away.
cudaError_t SetPoolAccess(cudaMemPool_t pool, const cudaMemAccessDesc* descs, size_t count) {
  if (!pool || (count && !descs)) return cudaErrorInvalidValue;
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (pool->destroyed) return cudaErrorInvalidValue;
  for (size_t i = 0; i < count; ++i) {
    const cudaMemAccessDesc& d = descs[i];
    const int flags = Raw(d.flags);
    if (Raw(d.location.type) != cudaMemLocationTypeDevice) return cudaErrorInvalidValue;
    if (!ValidDevice(d.location.id)) return cudaErrorInvalidDevice;
    if (flags != cudaMemAccessFlagsProtNone && flags != cudaMemAccessFlagsProtReadWrite) return cudaErrorInvalidValue;
    if (d.location.id == pool->device && flags != cudaMemAccessFlagsProtReadWrite) return cudaErrorInvalidDevice;
  }
  for (size_t i = 0; i < count; ++i)
    if (descs[i].location.id != pool->device) pool->peerAccess[descs[i].location.id] = Raw(descs[i].flags);
  return cudaSuccess;
}

cudaError_t GetPoolAccess(cudaMemAccessFlags* flags, cudaMemPool_t pool, const cudaMemLocation* location) {
  if (!flags || !pool || !location || Raw(location->type) != cudaMemLocationTypeDevice) return cudaErrorInvalidValue;
  if (!ValidDevice(location->id)) return cudaErrorInvalidDevice;
  std::lock_guard<std::mutex> lk(g_allocMu);
  if (location->id == pool->device) {
    *flags = cudaMemAccessFlagsProtReadWrite;
  } else {
    auto it = pool->peerAccess.find(location->id);
    *flags = static_cast<cudaMemAccessFlags>(it == pool->peerAccess.end() ? 0 : it->second);
  }
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaMemPoolSetAccess(cudaMemPool_t memPool, const cudaMemAccessDesc* descList, size_t count) {
  Call c("cudaMemPoolSetAccess", "%zu", count);
  cudaMemPoolSetAccess_v11020_params p{memPool, descList, count};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolSetAccess_v11020, "cudaMemPoolSetAccess", &p, true,
                    [&](ApiCall&) { return SetPoolAccess(memPool, descList, count); });
}

cudaError_t CUDARTAPI cudaMemPoolGetAccess(cudaMemAccessFlags* flags, cudaMemPool_t memPool,
                                           cudaMemLocation* location) {
  Call c("cudaMemPoolGetAccess");
  cudaMemPoolGetAccess_v11020_params p{flags, memPool, location};
  return RunRuntime(c, CUPTI_RUNTIME_TRACE_CBID_cudaMemPoolGetAccess_v11020, "cudaMemPoolGetAccess", &p, true,
                    [&](ApiCall&) { return GetPoolAccess(flags, memPool, location); });
}

// The driver's descriptors and flags have the runtime's layout and numbers.
static_assert(sizeof(CUmemAccessDesc) == sizeof(cudaMemAccessDesc), "the two APIs share access descriptors");

CUresult CUDAAPI cuMemPoolSetAccess(CUmemoryPool pool, const CUmemAccessDesc* map, size_t count) {
  Call c("cuMemPoolSetAccess", "%zu", count);
  cuMemPoolSetAccess_params p{pool, map, count};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemPoolSetAccess, "cuMemPoolSetAccess", &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    return static_cast<CUresult>(SetPoolAccess(pool, reinterpret_cast<const cudaMemAccessDesc*>(map), count));
  });
}

CUresult CUDAAPI cuMemPoolGetAccess(CUmemAccess_flags* flags, CUmemoryPool pool, CUmemLocation* location) {
  Call c("cuMemPoolGetAccess");
  cuMemPoolGetAccess_params p{flags, pool, location};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemPoolGetAccess, "cuMemPoolGetAccess", &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    return static_cast<CUresult>(GetPoolAccess(reinterpret_cast<cudaMemAccessFlags*>(flags), pool,
                                               reinterpret_cast<cudaMemLocation*>(location)));
  });
}

// The occupancy calculator's best block size for the function, as the
// runtime's cudaOccupancyMaxPotentialBlockSize template computes it.
CUresult CUDAAPI cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize, CUfunction func,
                                                            CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                            size_t dynamicSMemSize, int blockSizeLimit,
                                                            unsigned int flags) {
  Call c("cuOccupancyMaxPotentialBlockSizeWithFlags");
  cuOccupancyMaxPotentialBlockSizeWithFlags_params p{minGridSize,     blockSize,      func, blockSizeToDynamicSMemSize,
                                                     dynamicSMemSize, blockSizeLimit, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuOccupancyMaxPotentialBlockSizeWithFlags,
                   "cuOccupancyMaxPotentialBlockSizeWithFlags", &p, [&](ApiCall&) {
                     if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
                     if (!minGridSize || !blockSize) return CUDA_ERROR_INVALID_VALUE;
                     if (!func) return CUDA_ERROR_INVALID_HANDLE;
                     if (flags & ~unsigned(CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE)) return CUDA_ERROR_INVALID_VALUE;
                     cudaFuncAttributes attr;
                     FillAttributes(&attr, func);
                     if (blockSizeLimit > 0) attr.maxThreadsPerBlock = std::min(attr.maxThreadsPerBlock, blockSizeLimit);
                     const cudaDeviceProp pr = CurrentProps();
                     cudaOccDeviceProp occProp(pr);
                     cudaOccFuncAttributes occAttr(attr);
                     if (flags & CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE)
                       occAttr.partitionedGCConfig = PARTITIONED_GC_ON_STRICT;
                     cudaOccDeviceState state;
                     if (attr.preferredShmemCarveout >= 0) state.carveoutConfig = attr.preferredShmemCarveout;
                     if (cudaOccMaxPotentialOccupancyBlockSize(minGridSize, blockSize, &occProp, &occAttr, &state,
                                                               blockSizeToDynamicSMemSize,
                                                               dynamicSMemSize) != CUDA_OCC_SUCCESS)
                       return CUDA_ERROR_INVALID_VALUE;
                     return CUDA_SUCCESS;
                   });
}

CUresult CUDAAPI cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                                  CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                  size_t dynamicSMemSize, int blockSizeLimit) {
  return cuOccupancyMaxPotentialBlockSizeWithFlags(minGridSize, blockSize, func, blockSizeToDynamicSMemSize,
                                                   dynamicSMemSize, blockSizeLimit, CU_OCCUPANCY_DEFAULT);
}

}  // extern "C"

namespace {

// The runtime's channel description of a driver array format: false for the
// formats the simulator does not model (video and block-compressed ones).
bool ChannelsOf(CUarray_format format, unsigned channels, cudaChannelFormatDesc* d) {
  int bits = 0;
  cudaChannelFormatKind kind = cudaChannelFormatKindUnsigned;
  switch (Raw(format)) {
    case CU_AD_FORMAT_UNSIGNED_INT8: bits = 8; break;
    case CU_AD_FORMAT_UNSIGNED_INT16: bits = 16; break;
    case CU_AD_FORMAT_UNSIGNED_INT32: bits = 32; break;
    case CU_AD_FORMAT_SIGNED_INT8: bits = 8, kind = cudaChannelFormatKindSigned; break;
    case CU_AD_FORMAT_SIGNED_INT16: bits = 16, kind = cudaChannelFormatKindSigned; break;
    case CU_AD_FORMAT_SIGNED_INT32: bits = 32, kind = cudaChannelFormatKindSigned; break;
    case CU_AD_FORMAT_HALF: bits = 16, kind = cudaChannelFormatKindFloat; break;
    case CU_AD_FORMAT_FLOAT: bits = 32, kind = cudaChannelFormatKindFloat; break;
    default: return false;
  }
  if (channels != 1 && channels != 2 && channels != 4) return false;
  *d = cudaChannelFormatDesc{bits, channels >= 2 ? bits : 0, channels == 4 ? bits : 0, channels == 4 ? bits : 0, kind};
  return true;
}

// A driver array is the runtime's (the 3D flags have the runtime's numbers).
CUresult DriverArray(CUarray* handle, CUarray_format format, unsigned channels, cudaExtent extent, unsigned flags,
                     ApiCall& api) {
  if (!handle) return CUDA_ERROR_INVALID_VALUE;
  cudaChannelFormatDesc desc{};
  if (!ChannelsOf(format, channels, &desc)) return CUDA_ERROR_INVALID_VALUE;
  cudaArray_t a = nullptr;
  if (MakeArray(&a, &desc, extent, flags, api) != cudaSuccess) return CUDA_ERROR_INVALID_VALUE;
  *handle = reinterpret_cast<CUarray>(a);
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuArrayCreate_v2(CUarray* pHandle, const CUDA_ARRAY_DESCRIPTOR* d) {
  Call c("cuArrayCreate_v2", "%zux%zu", d ? d->Width : 0, d ? d->Height : 0);
  cuArrayCreate_v2_params p{pHandle, d};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuArrayCreate_v2, "cuArrayCreate_v2", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!d) return CUDA_ERROR_INVALID_VALUE;
    return DriverArray(pHandle, d->Format, d->NumChannels, cudaExtent{d->Width, d->Height, 0}, 0, api);
  });
}

CUresult CUDAAPI cuArray3DCreate_v2(CUarray* pHandle, const CUDA_ARRAY3D_DESCRIPTOR* d) {
  Call c("cuArray3DCreate_v2", "%zux%zux%zu", d ? d->Width : 0, d ? d->Height : 0, d ? d->Depth : 0);
  cuArray3DCreate_v2_params p{pHandle, d};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuArray3DCreate_v2, "cuArray3DCreate_v2", &p, [&](ApiCall& api) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!d) return CUDA_ERROR_INVALID_VALUE;
    return DriverArray(pHandle, d->Format, d->NumChannels, cudaExtent{d->Width, d->Height, d->Depth}, d->Flags, api);
  });
}

CUresult CUDAAPI cuArrayDestroy(CUarray hArray) {
  Call c("cuArrayDestroy");
  cuArrayDestroy_params p{hArray};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuArrayDestroy, "cuArrayDestroy", &p, [&](ApiCall& api) {
    auto* array = reinterpret_cast<cudaArray*>(hArray);
    {
      std::lock_guard<std::mutex> lk(g_allocMu);
      if (!array || g_arrays->erase(array) == 0) return CUDA_ERROR_INVALID_HANDLE;
    }
    RecordMemory(CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE, array->bytes.data(), array->bytes.size(),
                 api.correlationId(), CUPTI_ACTIVITY_MEMORY_KIND_ARRAY);
    delete array;
    return CUDA_SUCCESS;
  });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
CUresult CUDAAPI cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  Call c("cuDeviceComputeCapability", "%d", dev);
  cuDeviceComputeCapability_params p{major, minor, dev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDeviceComputeCapability, "cuDeviceComputeCapability", &p,
                   [&](ApiCall&) {
                     if (!major || !minor) return CUDA_ERROR_INVALID_VALUE;
                     bool ok = simgpu::ForDevice(dev, [&](simgpu::Device& d) {
                       *major = d.prop.major;
                       *minor = d.prop.minor;
                     });
                     return ok ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
                   });
}

#pragma GCC diagnostic pop

CUresult CUDAAPI cuDeviceCanAccessPeer(int* canAccessPeer, CUdevice dev, CUdevice peerDev) {
  Call c("cuDeviceCanAccessPeer", "%d,%d", dev, peerDev);
  cuDeviceCanAccessPeer_params p{canAccessPeer, dev, peerDev};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuDeviceCanAccessPeer, "cuDeviceCanAccessPeer", &p, [&](ApiCall&) {
    if (!canAccessPeer) return CUDA_ERROR_INVALID_VALUE;
    if (!ValidDevice(dev) || !ValidDevice(peerDev)) return CUDA_ERROR_INVALID_DEVICE;
    // As the runtime's answer: every pair of distinct simulated devices.
    *canAccessPeer = dev != peerDev;
    return CUDA_SUCCESS;
  });
}

}  // extern "C"

// ---- calls of numba-cuda and cuda-python -------------------------------------------

namespace {
CUresult DriverResult(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return CUDA_SUCCESS;
    case cudaErrorHostMemoryAlreadyRegistered: return CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED;
    case cudaErrorHostMemoryNotRegistered: return CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
}

// Sets a function's or kernel's attribute as cuFuncSetAttribute and
// cuKernelSetAttribute describe it: the cluster shape is fixed at compile time.
CUresult SetFunctionAttribute(const void* key, int attrib, int value) {
  const cudaDeviceProp pr = CurrentProps();
  std::lock_guard<std::mutex> lk(g_funcMu);
  FuncSettings& fs = (*g_funcSettings)[key];
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
      if (value < 0 || static_cast<size_t>(value) > pr.sharedMemPerBlockOptin) return CUDA_ERROR_INVALID_VALUE;
      fs.maxDynamicShared = value;
      if (value > 0) g_anyOptIn.store(true, std::memory_order_release);
      return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
      if (value < -1 || value > 100) return CUDA_ERROR_INVALID_VALUE;
      fs.carveout = value;
      return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH: return CUDA_ERROR_NOT_PERMITTED;
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
    case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE: return CUDA_SUCCESS;
    default: return CUDA_ERROR_INVALID_VALUE;  // read-only
  }
}
}  // namespace

extern "C" {

CUresult CUDAAPI cuMemHostGetDevicePointer_v2(CUdeviceptr* pdptr, void* p, unsigned int flags) {
  Call c("cuMemHostGetDevicePointer", "%u", flags);
  cuMemHostGetDevicePointer_v2_params prm{pdptr, p, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemHostGetDevicePointer_v2, "cuMemHostGetDevicePointer_v2", &prm,
                   [&](ApiCall&) {
                     if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
                     if (!pdptr || !p || flags != 0) return CUDA_ERROR_INVALID_VALUE;
                     if (!InMap(*g_pinnedAllocs, p) && !InRegistered(p)) return CUDA_ERROR_INVALID_VALUE;
                     *pdptr = reinterpret_cast<CUdeviceptr>(p);  // unified addressing: the same address
                     return CUDA_SUCCESS;
                   });
}

CUresult CUDAAPI cuMemHostRegister_v2(void* p, size_t bytesize, unsigned int flags) {
  Call c("cuMemHostRegister", "%zu,%u", bytesize, flags);
  cuMemHostRegister_v2_params prm{p, bytesize, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemHostRegister_v2, "cuMemHostRegister_v2", &prm, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    return DriverResult(HostRegister(p, bytesize, flags));
  });
}

CUresult CUDAAPI cuMemHostUnregister(void* p) {
  Call c("cuMemHostUnregister");
  cuMemHostUnregister_params prm{p};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemHostUnregister, "cuMemHostUnregister", &prm, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    return DriverResult(HostUnregister(p));
  });
}

CUresult CUDAAPI cuMemGetAddressRange_v2(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  Call c("cuMemGetAddressRange");
  cuMemGetAddressRange_v2_params prm{pbase, psize, dptr};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuMemGetAddressRange_v2, "cuMemGetAddressRange_v2", &prm,
                   [&](ApiCall&) {
                     if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
                     std::lock_guard<std::mutex> lk(g_allocMu);
                     const auto* p = reinterpret_cast<const void*>(dptr);
                     // Device memory, or page-locked host allocations seen
                     // through their device address (the same address here).
                     size_t size = 0;
                     uintptr_t base = BaseIn<size_t>(*g_deviceAllocs, p, [](const size_t& n) { return n; });
                     if (base) {
                       size = g_deviceAllocs->at(base);
                     } else if ((base = BaseIn<size_t>(*g_pinnedAllocs, p, [](const size_t& n) { return n; }))) {
                       size = g_pinnedAllocs->at(base);
                     } else {
                       return CUDA_ERROR_NOT_FOUND;
                     }
                     if (pbase) *pbase = base;
                     if (psize) *psize = size;
                     return CUDA_SUCCESS;
                   });
}

// One attribute of a pointer, for the memory the simulator knows: device and
// managed allocations, page-locked host allocations and registrations. The
// others (contexts, tokens, handles) answer "not supported", said in the log.
CUresult CUDAAPI cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  Call c("cuPointerGetAttribute", "%d", Raw(attribute));
  cuPointerGetAttribute_params prm{data, attribute, ptr};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuPointerGetAttribute, "cuPointerGetAttribute", &prm, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!data) return CUDA_ERROR_INVALID_VALUE;
    const auto* p = reinterpret_cast<const void*>(ptr);
    uintptr_t base = 0;
    size_t size = 0;
    bool managed = false, device = false;
    int owner = -1;
    {
      std::lock_guard<std::mutex> lk(g_allocMu);
      if ((base = BaseIn<size_t>(*g_deviceAllocs, p, [](const size_t& n) { return n; }))) {
        device = true;
        size = g_deviceAllocs->at(base);
        managed = g_managed->count(base) > 0;
        auto it = g_allocDevice->find(base);
        owner = it == g_allocDevice->end() ? 0 : it->second;
      } else if ((base = BaseIn<size_t>(*g_pinnedAllocs, p, [](const size_t& n) { return n; }))) {
        size = g_pinnedAllocs->at(base);
      } else if ((base = BaseIn(*g_registered, p, SizeOfRegistration))) {
        size = g_registered->at(base).first;
      }
    }
    const bool known = base != 0;
    if (!known) owner = -1;
    if (known && !device) owner = simgpu::CurrentContext()->device;
    switch (Raw(attribute)) {
      case CU_POINTER_ATTRIBUTE_MEMORY_TYPE:
        if (!known) return CUDA_ERROR_INVALID_VALUE;
        *static_cast<unsigned*>(data) = device ? CU_MEMORYTYPE_DEVICE : CU_MEMORYTYPE_HOST;
        return CUDA_SUCCESS;
      case CU_POINTER_ATTRIBUTE_DEVICE_POINTER:
        if (!known) return CUDA_ERROR_INVALID_VALUE;
        *static_cast<CUdeviceptr*>(data) = ptr;  // unified addressing: the same address
        return CUDA_SUCCESS;
      case CU_POINTER_ATTRIBUTE_HOST_POINTER:
        if (!known || (device && !managed)) return CUDA_ERROR_INVALID_VALUE;
        *static_cast<void**>(data) = reinterpret_cast<void*>(ptr);
        return CUDA_SUCCESS;
      case CU_POINTER_ATTRIBUTE_IS_MANAGED:
        if (!known) return CUDA_ERROR_INVALID_VALUE;
        *static_cast<int*>(data) = managed ? 1 : 0;
        return CUDA_SUCCESS;
      case CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL:
        if (!known) return CUDA_ERROR_INVALID_VALUE;
        *static_cast<int*>(data) = owner;
        return CUDA_SUCCESS;
      case CU_POINTER_ATTRIBUTE_RANGE_START_ADDR:
        if (!known) return CUDA_ERROR_INVALID_VALUE;
        *static_cast<CUdeviceptr*>(data) = base;
        return CUDA_SUCCESS;
      case CU_POINTER_ATTRIBUTE_RANGE_SIZE:
        if (!known) return CUDA_ERROR_INVALID_VALUE;
        *static_cast<size_t*>(data) = size;
        return CUDA_SUCCESS;
      case CU_POINTER_ATTRIBUTE_MAPPED:
        if (!known) return CUDA_ERROR_INVALID_VALUE;
        *static_cast<int*>(data) = 1;
        return CUDA_SUCCESS;
      default:
        Note("attribute not simulated");
        return CUDA_ERROR_NOT_SUPPORTED;
    }
  });
}

// The context a stream belongs to; the NULL stream and the special handles
// name the current context.
CUresult CUDAAPI cuStreamGetCtx(CUstream hStream, CUcontext* pctx) {
  Call c("cuStreamGetCtx");
  cuStreamGetCtx_params prm{hStream, pctx};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuStreamGetCtx, "cuStreamGetCtx", &prm, [&](ApiCall&) {
    if (!pctx) return CUDA_ERROR_INVALID_VALUE;
    CUctx_st* current = simgpu::CurrentContext();
    if (!hStream || hStream == CU_STREAM_LEGACY || hStream == CU_STREAM_PER_THREAD) {
      if (!current) return CUDA_ERROR_INVALID_CONTEXT;
      *pctx = current;
      return CUDA_SUCCESS;
    }
    const CUstream_st* st = hStream;
    if (st->contextId == 0) {
      *pctx = simgpu::PrimaryContext(st->device);
      return *pctx ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> lk(g_contextMu);
    for (CUctx_st* ctx : *g_createdContexts)
      if (ctx->id == st->contextId) {
        *pctx = ctx;
        return ctx->destroyed ? CUDA_ERROR_CONTEXT_IS_DESTROYED : CUDA_SUCCESS;
      }
    return CUDA_ERROR_INVALID_HANDLE;
  });
}

CUresult CUDAAPI cuGraphCreate(CUgraph* phGraph, unsigned int flags) {
  Call c("cuGraphCreate");
  cuGraphCreate_params prm{phGraph, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuGraphCreate, "cuGraphCreate", &prm, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!phGraph || flags != 0) return CUDA_ERROR_INVALID_VALUE;
    *phGraph = new CUgraph_st{simgpu::NextId(), {}};
    return CUDA_SUCCESS;
  });
}

CUresult CUDAAPI cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  Call c("cuFuncSetAttribute", "%d,%d", Raw(attrib), value);
  cuFuncSetAttribute_params prm{hfunc, {}, value};
  std::memcpy(&prm.attrib, &attrib, sizeof attrib);
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuFuncSetAttribute, "cuFuncSetAttribute", &prm, [&](ApiCall&) {
    if (!hfunc) return CUDA_ERROR_INVALID_HANDLE;
    return SetFunctionAttribute(hfunc, Raw(attrib), value);
  });
}

// A kernel's function in every context is the one handle the simulator has.
CUresult CUDAAPI cuKernelSetAttribute(CUfunction_attribute attrib, int val, CUkernel kernel, CUdevice dev) {
  Call c("cuKernelSetAttribute", "%d,%d,%d", Raw(attrib), val, dev);
  cuKernelSetAttribute_params prm{{}, val, kernel, dev};
  std::memcpy(&prm.attrib, &attrib, sizeof attrib);
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuKernelSetAttribute, "cuKernelSetAttribute", &prm, [&](ApiCall&) {
    if (!kernel) return CUDA_ERROR_INVALID_HANDLE;
    if (!ValidDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
    return SetFunctionAttribute(kernel, Raw(attrib), val);
  });
}

CUresult CUDAAPI cuKernelSetCacheConfig(CUkernel kernel, CUfunc_cache config, CUdevice dev) {
  Call c("cuKernelSetCacheConfig", "%d,%d", Raw(config), dev);
  cuKernelSetCacheConfig_params prm{kernel, {}, dev};
  std::memcpy(&prm.config, &config, sizeof config);
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuKernelSetCacheConfig, "cuKernelSetCacheConfig", &prm, [&](ApiCall&) {
    if (!kernel) return CUDA_ERROR_INVALID_HANDLE;
    if (!ValidDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
    return ValidCacheConfig(Raw(config)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  });
}

CUresult CUDAAPI cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func, int blockSize,
                                                                      size_t dynamicSMemSize, unsigned int flags) {
  Call c("cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", "%d,%zu,%u", blockSize, dynamicSMemSize, flags);
  cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags_params prm{numBlocks, func, blockSize, dynamicSMemSize, flags};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags,
                   "cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", &prm, [&](ApiCall&) {
                     if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
                     if (!numBlocks || (flags & ~unsigned(CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE))) return CUDA_ERROR_INVALID_VALUE;
                     if (!func) return CUDA_ERROR_INVALID_HANDLE;
                     const int blocks = ActiveBlocksPerSM(func, blockSize, dynamicSMemSize, flags);
                     if (blocks < 0) return CUDA_ERROR_INVALID_VALUE;
                     *numBlocks = blocks;
                     return CUDA_SUCCESS;
                   });
}

CUresult CUDAAPI cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func, int blockSize,
                                                             size_t dynamicSMemSize) {
  return cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize, dynamicSMemSize,
                                                              CU_OCCUPANCY_DEFAULT);
}

// Nothing is profiled apart from what CUPTI collects: the calls succeed in a context.
CUresult CUDAAPI cuProfilerStart(void) {
  Call c("cuProfilerStart");
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuProfilerStart, "cuProfilerStart", nullptr,
                   [&](ApiCall&) { return HasContext() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT; });
}

CUresult CUDAAPI cuProfilerStop(void) {
  Call c("cuProfilerStop");
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuProfilerStop, "cuProfilerStop", nullptr,
                   [&](ApiCall&) { return HasContext() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT; });
}

}  // extern "C"

// ---- module globals --------------------------------------------------------------------

namespace {

// The size of global or constant variable `name` a module's image defines, or
// 0: an ELF image's object symbol, or a PTX image's .global / .const
// declaration (extern ones define nothing).
size_t ElfObjectSize(const uint8_t* elf, size_t size, const std::string& name) {
  if (size < 0x40 || std::memcmp(elf, "\x7f" "ELF", 4) != 0 || elf[4] != 2) return 0;
  uint64_t shoff;
  uint16_t shentsize, shnum;
  std::memcpy(&shoff, elf + 0x28, 8);
  std::memcpy(&shentsize, elf + 0x3A, 2);
  std::memcpy(&shnum, elf + 0x3C, 2);
  if (shentsize < 64 || shoff > size || uint64_t(shnum) * shentsize > size - shoff) return 0;
  auto section = [&](uint32_t i, uint32_t* type, uint64_t* off, uint64_t* len, uint32_t* link) {
    const uint8_t* h = elf + shoff + uint64_t(i) * shentsize;
    std::memcpy(type, h + 4, 4);
    std::memcpy(off, h + 0x18, 8);
    std::memcpy(len, h + 0x20, 8);
    std::memcpy(link, h + 0x28, 4);
    return *off <= size && *len <= size - *off;
  };
  for (uint32_t i = 0; i < shnum; ++i) {
    uint32_t type, link, strType, strLink;
    uint64_t off, len, strOff, strLen;
    if (!section(i, &type, &off, &len, &link) || type != 2 /* SHT_SYMTAB */ || link >= shnum) continue;
    if (!section(link, &strType, &strOff, &strLen, &strLink)) continue;
    for (uint64_t at = off; at + 24 <= off + len; at += 24) {
      uint32_t nameOff;
      uint16_t shndx;
      uint64_t symSize;
      std::memcpy(&nameOff, elf + at, 4);
      std::memcpy(&shndx, elf + at + 6, 2);
      std::memcpy(&symSize, elf + at + 16, 8);
      // An object this image defines (not one it only refers to).
      if ((elf[at + 4] & 0xf) != 1 /* STT_OBJECT */ || shndx == 0 || nameOff >= strLen) continue;
      const char* sym = reinterpret_cast<const char*>(elf + strOff + nameOff);
      if (strnlen(sym, strLen - nameOff) == name.size() && name.compare(0, name.size(), sym, name.size()) == 0)
        return static_cast<size_t>(symSize);
    }
  }
  return 0;
}

size_t PtxVariableSize(std::string_view ptx, const std::string& name) {
  static const std::pair<const char*, size_t> kTypes[] = {
      {".b8", 1},  {".u8", 1},  {".s8", 1},  {".b16", 2}, {".u16", 2}, {".s16", 2}, {".f16", 2},
      {".b32", 4}, {".u32", 4}, {".s32", 4}, {".f32", 4}, {".b64", 8}, {".u64", 8}, {".s64", 8}, {".f64", 8}};
  for (size_t at = ptx.find(name); at != std::string_view::npos; at = ptx.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end < ptx.size() && (std::isalnum(static_cast<unsigned char>(ptx[end])) || ptx[end] == '_' || ptx[end] == '$'))
      continue;
    if (at == 0 || !std::isspace(static_cast<unsigned char>(ptx[at - 1]))) continue;
    const size_t lineStart = ptx.rfind('\n', at) == std::string_view::npos ? 0 : ptx.rfind('\n', at) + 1;
    const std::string_view decl = ptx.substr(lineStart, at - lineStart);
    if (decl.find(".extern") != std::string_view::npos) continue;
    if (decl.find(".global") == std::string_view::npos && decl.find(".const") == std::string_view::npos) continue;
    size_t elem = 0;
    for (const auto& [type, bytes] : kTypes)
      if (decl.find(std::string(type) + " ") != std::string_view::npos) elem = bytes;
    if (!elem) continue;
    size_t count = 1;
    if (end < ptx.size() && ptx[end] == '[') {
      count = 0;
      for (size_t i = end + 1; i < ptx.size() && std::isdigit(static_cast<unsigned char>(ptx[i])); ++i)
        count = count * 10 + size_t(ptx[i] - '0');
    }
    if (count) return elem * count;
  }
  return 0;
}

size_t ModuleVariableSize(const CUmod_st* m, const std::string& name) {
  if (m->named) return m->cubin ? PtxVariableSize(std::string_view(m->cubin, strnlen(m->cubin, m->cubinSize)), name) : 0;
  if (m->frame) {
    std::vector<uint8_t> unpacked(m->cubinSize);
    const size_t got = ZSTD_decompress(unpacked.data(), unpacked.size(), m->frame, m->frameSize);
    if (ZSTD_isError(got) || got != unpacked.size()) return 0;
    return ElfObjectSize(unpacked.data(), unpacked.size(), name);
  }
  return m->cubin ? ElfObjectSize(reinterpret_cast<const uint8_t*>(m->cubin), m->cubinSize, name) : 0;
}

// The threads per block a kernel's launch bounds allow, 0 without bounds: an
// ELF image's EIATTR_MAX_THREADS record (format 4, attribute 0x05: three
// 32-bit dimensions) in the kernel's .nv.info.<name> section.
int ElfKernelMaxThreads(const uint8_t* elf, size_t size, const char* name) {
  if (size < 0x40 || std::memcmp(elf, "\x7f" "ELF", 4) != 0 || elf[4] != 2) return 0;
  uint64_t shoff;
  uint16_t shentsize, shnum, shstrndx;
  std::memcpy(&shoff, elf + 0x28, 8);
  std::memcpy(&shentsize, elf + 0x3A, 2);
  std::memcpy(&shnum, elf + 0x3C, 2);
  std::memcpy(&shstrndx, elf + 0x3E, 2);
  if (shentsize < 64 || shoff > size || uint64_t(shnum) * shentsize > size - shoff || shstrndx >= shnum) return 0;
  auto section = [&](uint32_t i, uint32_t* nameOff, uint64_t* off, uint64_t* len) {
    const uint8_t* h = elf + shoff + uint64_t(i) * shentsize;
    std::memcpy(nameOff, h, 4);
    std::memcpy(off, h + 0x18, 8);
    std::memcpy(len, h + 0x20, 8);
    return *off <= size && *len <= size - *off;
  };
  uint32_t unused;
  uint64_t strOff, strLen;
  if (!section(shstrndx, &unused, &strOff, &strLen)) return 0;
  const std::string wanted = std::string(".nv.info.") + name;
  for (uint32_t i = 0; i < shnum; ++i) {
    uint32_t nameOff;
    uint64_t off, len;
    if (!section(i, &nameOff, &off, &len) || nameOff >= strLen) continue;
    const char* sec = reinterpret_cast<const char*>(elf + strOff + nameOff);
    if (strnlen(sec, strLen - nameOff) != wanted.size() || wanted.compare(0, wanted.size(), sec, wanted.size()) != 0)
      continue;
    for (uint64_t at = off; at + 4 <= off + len;) {
      const uint8_t format = elf[at], attr = elf[at + 1];
      uint16_t bytes;
      std::memcpy(&bytes, elf + at + 2, 2);
      if (format != 4) {  // the value sits in the record's own last two bytes
        at += 4;
        continue;
      }
      if (bytes > off + len - at - 4) break;
      if (attr == 0x05 && bytes >= 12) {
        uint32_t d[3];
        std::memcpy(d, elf + at + 4, 12);
        const uint64_t threads = uint64_t(d[0]) * d[1] * d[2];
        return threads > 0 && threads < (uint64_t(1) << 31) ? static_cast<int>(threads) : 0;
      }
      at += 4 + uint64_t(bytes);
    }
    return 0;
  }
  return 0;
}

// The same from PTX text: the entry's `.maxntid x[, y[, z]]` directive,
// between its parameter list and its body.
int PtxKernelMaxThreads(std::string_view ptx, const char* name) {
  const std::string_view want(name);
  auto ident = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$'; };
  for (size_t at = ptx.find(".entry"); at != std::string_view::npos; at = ptx.find(".entry", at + 6)) {
    size_t i = at + 6;
    while (i < ptx.size() && std::isspace(static_cast<unsigned char>(ptx[i]))) ++i;
    if (ptx.compare(i, want.size(), want) != 0 || (i + want.size() < ptx.size() && ident(ptx[i + want.size()])))
      continue;
    const size_t params = ptx.find(')', i);
    const size_t body = ptx.find('{', i);
    if (body == std::string_view::npos) return 0;
    const std::string_view head = ptx.substr(params != std::string_view::npos && params < body ? params : i,
                                             body - (params != std::string_view::npos && params < body ? params : i));
    const size_t d = head.find(".maxntid");
    if (d == std::string_view::npos) return 0;
    uint64_t threads = 1;
    size_t k = d + 8;
    for (int dim = 0; dim < 3; ++dim) {
      while (k < head.size() && (std::isspace(static_cast<unsigned char>(head[k])) || (dim > 0 && head[k] == ',')))
        ++k;
      if (k >= head.size() || !std::isdigit(static_cast<unsigned char>(head[k]))) break;
      uint64_t v = 0;
      while (k < head.size() && std::isdigit(static_cast<unsigned char>(head[k])) && v < (uint64_t(1) << 31))
        v = v * 10 + uint64_t(head[k++] - '0');
      threads *= v;
      if (threads >= (uint64_t(1) << 31)) return 0;
      // A further dimension only after a comma.
      size_t c = k;
      while (c < head.size() && std::isspace(static_cast<unsigned char>(head[c]))) ++c;
      if (c >= head.size() || head[c] != ',') break;
    }
    return static_cast<int>(threads);
  }
  return 0;
}

int ReadKernelMaxThreads(const CUfunc_st* f) {
  const CUmod_st* m = f->module;
  if (!m || !f->name) return 0;
  if (m->named) return m->cubin ? PtxKernelMaxThreads(std::string_view(m->cubin, strnlen(m->cubin, m->cubinSize)), f->name) : 0;
  if (m->frame) {
    std::vector<uint8_t> unpacked(m->cubinSize);
    const size_t got = ZSTD_decompress(unpacked.data(), unpacked.size(), m->frame, m->frameSize);
    if (ZSTD_isError(got) || got != unpacked.size()) return 0;
    return ElfKernelMaxThreads(unpacked.data(), unpacked.size(), f->name);
  }
  return m->cubin ? ElfKernelMaxThreads(reinterpret_cast<const uint8_t*>(m->cubin), m->cubinSize, f->name) : 0;
}

// Each module variable's device copy, made on first look-up.
std::mutex g_globalsMu;
std::map<std::pair<const CUmod_st*, std::string>, std::pair<void*, size_t>>* g_moduleGlobals =
    new std::map<std::pair<const CUmod_st*, std::string>, std::pair<void*, size_t>>();

// Read once per function; readers that race read the same image.
int KernelMaxThreads(CUfunc_st* f) {
  if (!f) return 0;
  int bound = f->maxThreads.load(std::memory_order_acquire);
  if (bound < 0) {
    bound = ReadKernelMaxThreads(f);
    f->maxThreads.store(bound, std::memory_order_release);
  }
  return bound;
}

bool WithinLaunchBounds(CUfunc_st* f, unsigned bx, unsigned by, unsigned bz) {
  const int bound = KernelMaxThreads(f);
  return bound <= 0 || uint64_t(bx) * by * bz <= uint64_t(bound);
}

CUresult ModuleGlobal(const CUmod_st* m, const char* name, CUdeviceptr* dptr, size_t* bytes) {
  std::lock_guard<std::mutex> lk(g_globalsMu);
  auto key = std::make_pair(m, std::string(name));
  auto it = g_moduleGlobals->find(key);
  if (it == g_moduleGlobals->end()) {
    const size_t size = ModuleVariableSize(m, key.second);
    if (!size) return CUDA_ERROR_NOT_FOUND;
    void* mem = DeviceAllocForSymbol(size);
    if (!mem) return CUDA_ERROR_OUT_OF_MEMORY;
    it = g_moduleGlobals->emplace(key, std::make_pair(mem, size)).first;
  }
  if (dptr) *dptr = reinterpret_cast<CUdeviceptr>(it->second.first);
  if (bytes) *bytes = it->second.second;
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuModuleGetGlobal_v2(CUdeviceptr* dptr, size_t* bytes, CUmodule hmod, const char* name) {
  Call c("cuModuleGetGlobal", "%s", name ? name : "");
  cuModuleGetGlobal_v2_params p{dptr, bytes, hmod, name};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuModuleGetGlobal_v2, "cuModuleGetGlobal_v2", &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!name) return CUDA_ERROR_INVALID_VALUE;
    if (!hmod || hmod->unloaded) return CUDA_ERROR_INVALID_HANDLE;
    return ModuleGlobal(hmod, name, dptr, bytes);
  });
}

CUresult CUDAAPI cuLibraryGetGlobal(CUdeviceptr* dptr, size_t* bytes, CUlibrary library, const char* name) {
  Call c("cuLibraryGetGlobal", "%s", name ? name : "");
  cuLibraryGetGlobal_params p{dptr, bytes, library, name};
  return RunDriver(c, CUPTI_DRIVER_TRACE_CBID_cuLibraryGetGlobal, "cuLibraryGetGlobal", &p, [&](ApiCall&) {
    if (!HasContext()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!name) return CUDA_ERROR_INVALID_VALUE;
    if (!IsLibrary(library) || !library->module) return CUDA_ERROR_INVALID_HANDLE;
    return ModuleGlobal(library->module, name, dptr, bytes);
  });
}

}  // extern "C"
