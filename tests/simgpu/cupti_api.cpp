// Stand-in libcupti.so.13: the CUPTI entry points the client uses, on top of the simulator core.
#include <cupti.h>
#include <cupti_pcsampling.h>
#include <cupti_target.h>
#include <nvtx3/nvToolsExt.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core.h"
#include "cupti_internal.h"
#include "simgpu_tables.h"

using simgpu::Call;
namespace sc = simgpu::cupti;

namespace {

// Returns nullptr for any code not listed, which cuptiGetResultString turns into
// CUPTI_ERROR_INVALID_PARAMETER with a null string.
const char* ResultName(CUptiResult r) {
  switch (r) {
    case CUPTI_SUCCESS: return "CUPTI_SUCCESS";
    case CUPTI_ERROR_INVALID_PARAMETER: return "CUPTI_ERROR_INVALID_PARAMETER";
    case CUPTI_ERROR_INVALID_DEVICE: return "CUPTI_ERROR_INVALID_DEVICE";
    case CUPTI_ERROR_INVALID_CONTEXT: return "CUPTI_ERROR_INVALID_CONTEXT";
    case CUPTI_ERROR_INVALID_OPERATION: return "CUPTI_ERROR_INVALID_OPERATION";
    case CUPTI_ERROR_OUT_OF_MEMORY: return "CUPTI_ERROR_OUT_OF_MEMORY";
    case CUPTI_ERROR_MAX_LIMIT_REACHED: return "CUPTI_ERROR_MAX_LIMIT_REACHED";
    case CUPTI_ERROR_NOT_READY: return "CUPTI_ERROR_NOT_READY";
    case CUPTI_ERROR_NOT_COMPATIBLE: return "CUPTI_ERROR_NOT_COMPATIBLE";
    case CUPTI_ERROR_NOT_INITIALIZED: return "CUPTI_ERROR_NOT_INITIALIZED";
    case CUPTI_ERROR_QUEUE_EMPTY: return "CUPTI_ERROR_QUEUE_EMPTY";
    case CUPTI_ERROR_INVALID_KIND: return "CUPTI_ERROR_INVALID_KIND";
    case CUPTI_ERROR_NOT_SUPPORTED: return "CUPTI_ERROR_NOT_SUPPORTED";
    case CUPTI_ERROR_INSUFFICIENT_PRIVILEGES: return "CUPTI_ERROR_INSUFFICIENT_PRIVILEGES";
    case CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED: return "CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED";
    case CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED: return "CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED";
    case CUPTI_ERROR_INVALID_CHIP_NAME: return "CUPTI_ERROR_INVALID_CHIP_NAME";
    case CUPTI_ERROR_UNKNOWN: return "CUPTI_ERROR_UNKNOWN";
    default: return nullptr;
  }
}

// The cubin CRC is a CRC-32 (zlib's), widened: SASS records carry it in 32 bits.
uint64_t Crc32(const uint8_t* p, size_t n) {
  // Reflected CRC-32, one bit at a time. 0u - (crc & 1u) is all ones when the low bit is set and
  // zero otherwise, so the polynomial is XORed in without a branch. For the bytes "123456789" the
  // result is the standard check value 0xCBF43926.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}


// The functions the callback ids name, from the headers' tables, in id order.
struct CallbackName {
  // The numeric callback id that cuptiGetCallbackName searches for.
  uint32_t id;
  const char* name;
};
// Each entry of the lists in simgpu_tables.h passes three arguments; the expansion keeps the
// second (the numeric value) and the third (the name), and drops the first.
#define SIMGPU_NAME(id, value, name) {value, name},
constexpr CallbackName kRuntimeCallbackNames[] = {SIMGPU_RUNTIME_CALLBACKS(SIMGPU_NAME)};
constexpr CallbackName kDriverCallbackNames[] = {SIMGPU_DRIVER_CALLBACKS(SIMGPU_NAME)};
#undef SIMGPU_NAME

// Needs strictly increasing ids, so a table with an out-of-order or duplicated id fails to compile
// instead of breaking the binary search in cuptiGetCallbackName.
template <size_t N>
constexpr bool Ascending(const CallbackName (&t)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (t[i - 1].id >= t[i].id) return false;
  return true;
}
static_assert(Ascending(kRuntimeCallbackNames) && Ascending(kDriverCallbackNames), "the lookup needs id order");

}  // namespace

namespace nvtxsim {

// What an nvtxDomainHandle_t points to. The name is interned, so it stays valid for as long as
// marker records may refer to it.
struct Domain {
  const char* name;
};

// One range pushed on this thread. The id and domain are kept so that Pop's end record can repeat
// them.
struct Open {
  uint32_t id;
  const char* domain;
};

// Shared by all threads. Each Start, Push and Mark takes the next value atomically, so ids do not
// repeat across threads. The first id issued is 16777216.
std::atomic<uint32_t> g_nextMarker{1u << 24};  // apart from the control interface's ids
// A per-thread stack, so pushes and pops nest within each thread and never pair across threads.
thread_local std::vector<Open> t_pushed;

// Nothing is queued unless the MARKER activity kind is enabled. Otherwise the record is stamped
// with the current time and the calling process and thread.
void Emit(CUpti_ActivityFlag flags, uint32_t id, const char* name, const char* domain) {
  if (!simgpu::KindEnabled(CUPTI_ACTIVITY_KIND_MARKER)) return;
  CUpti_ActivityMarker2 r{};
  r.kind = CUPTI_ACTIVITY_KIND_MARKER;
  r.flags = flags;
  r.timestamp = simgpu::Now();
  r.id = id;
  r.objectKind = CUPTI_ACTIVITY_OBJECT_THREAD;
  r.objectId.pt.processId = simgpu::ProcessId();
  r.objectId.pt.threadId = simgpu::ThreadId();
  r.name = name;
  r.domain = domain;
  simgpu::QueueRecord(&r, sizeof r, 0);
}

// A null attribute, a null ASCII message or an unknown message type all give the interned empty
// string. A registered message is the pointer DomainRegisterStringA returned, which is already an
// interned string, so it is cast back as it is.
const char* MessageOf(const nvtxEventAttributes_t* a) {
  if (!a) return simgpu::Intern("");
  switch (a->messageType) {
    case NVTX_MESSAGE_TYPE_ASCII: return simgpu::Intern(a->message.ascii ? a->message.ascii : "");
    case NVTX_MESSAGE_TYPE_REGISTERED:
      return a->message.registered ? reinterpret_cast<const char*>(a->message.registered) : simgpu::Intern("");
    default: return simgpu::Intern("");
  }
}

// A null handle leaves the marker's domain null, the same as the calls without a domain.
const char* DomainName(nvtxDomainHandle_t d) {
  return d ? reinterpret_cast<Domain*>(d)->name : nullptr;
}

// Returns the new range's depth index on this thread: the first push gives 0 and a nested push
// gives 1.
int Push(const char* domain, const char* name) {
  uint32_t id = g_nextMarker++;
  t_pushed.push_back(Open{id, domain});
  Emit(CUPTI_ACTIVITY_FLAG_MARKER_START, id, name, domain);
  return static_cast<int>(t_pushed.size()) - 1;
}

// On an empty stack this returns -1 and emits nothing. Otherwise the end record carries the pushed
// id and domain but no name, and the return value is the depth left.
int Pop() {
  if (t_pushed.empty()) return -1;
  Open o = t_pushed.back();
  t_pushed.pop_back();
  Emit(CUPTI_ACTIVITY_FLAG_MARKER_END, o.id, nullptr, o.domain);
  return static_cast<int>(t_pushed.size());
}

// Start/End ranges are not kept on t_pushed, so End may run on any thread as long as it is given
// the returned id.
nvtxRangeId_t Start(const char* domain, const char* name) {
  uint32_t id = g_nextMarker++;
  Emit(CUPTI_ACTIVITY_FLAG_MARKER_START, id, name, domain);
  return id;
}

// The id is narrowed back to the 32 bits that Start issued.
void End(const char* domain, nvtxRangeId_t id) {
  Emit(CUPTI_ACTIVITY_FLAG_MARKER_END, static_cast<uint32_t>(id), nullptr, domain);
}

void Mark(const char* domain, const char* name) {
  Emit(CUPTI_ACTIVITY_FLAG_MARKER_INSTANTANEOUS, g_nextMarker++, name, domain);
}

// These entries have no domain argument, so their records carry a null domain.
void NVTX_API MarkEx(const nvtxEventAttributes_t* a) { Mark(nullptr, MessageOf(a)); }
void NVTX_API MarkA(const char* m) { Mark(nullptr, simgpu::Intern(m ? m : "")); }
nvtxRangeId_t NVTX_API RangeStartEx(const nvtxEventAttributes_t* a) { return Start(nullptr, MessageOf(a)); }
nvtxRangeId_t NVTX_API RangeStartA(const char* m) { return Start(nullptr, simgpu::Intern(m ? m : "")); }
void NVTX_API RangeEnd(nvtxRangeId_t id) { End(nullptr, id); }
int NVTX_API RangePushEx(const nvtxEventAttributes_t* a) { return Push(nullptr, MessageOf(a)); }
int NVTX_API RangePushA(const char* m) { return Push(nullptr, simgpu::Intern(m ? m : "")); }
int NVTX_API RangePop() { return Pop(); }

void NVTX_API DomainMarkEx(nvtxDomainHandle_t d, const nvtxEventAttributes_t* a) { Mark(DomainName(d), MessageOf(a)); }
nvtxRangeId_t NVTX_API DomainRangeStartEx(nvtxDomainHandle_t d, const nvtxEventAttributes_t* a) {
  return Start(DomainName(d), MessageOf(a));
}
void NVTX_API DomainRangeEnd(nvtxDomainHandle_t d, nvtxRangeId_t id) { End(DomainName(d), id); }
int NVTX_API DomainRangePushEx(nvtxDomainHandle_t d, const nvtxEventAttributes_t* a) {
  return Push(DomainName(d), MessageOf(a));
}
// Pops the calling thread's single stack, whatever domain it is given.
int NVTX_API DomainRangePop(nvtxDomainHandle_t) { return Pop(); }
// The vector and each Domain are heap objects that are never freed, so handles stay valid through
// process exit. The mutex serialises the pushes. Every call makes a new handle, even for a name
// that was seen before.
nvtxDomainHandle_t NVTX_API DomainCreateA(const char* name) {
  static std::vector<Domain*>* domains = new std::vector<Domain*>();  // handles live for the process
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  domains->push_back(new Domain{simgpu::Intern(name ? name : "")});
  return reinterpret_cast<nvtxDomainHandle_t>(domains->back());
}
// Does nothing, so a destroyed handle stays usable.
void NVTX_API DomainDestroy(nvtxDomainHandle_t) {}
// The handle is the interned string pointer itself, which MessageOf casts back for
// NVTX_MESSAGE_TYPE_REGISTERED.
nvtxStringHandle_t NVTX_API DomainRegisterStringA(nvtxDomainHandle_t, const char* s) {
  return reinterpret_cast<nvtxStringHandle_t>(const_cast<char*>(simgpu::Intern(s ? s : "")));
}
void NVTX_API Initialize(const void*) {}

// Each table slot points to a function-pointer cell. A cell is written only when the table exists,
// the index is below the table's size and the slot is non-null; otherwise the entry is skipped
// silently.
template <class F>
void Set(NvtxFunctionTable table, unsigned size, unsigned index, F fn) {
  if (table && index < size && table[index]) *table[index] = reinterpret_cast<NvtxFunctionPointer>(fn);
}

// Fails without the callbacks export table, if its struct_size is smaller than the header's, or if
// it lacks GetModuleFunctionTable. The core module is required.
bool Install(NvtxGetExportTableFunc_t getExportTable) {
  if (!getExportTable) return false;
  const auto* cb = static_cast<const NvtxExportTableCallbacks*>(getExportTable(NVTX_ETID_CALLBACKS));
  if (!cb || cb->struct_size < sizeof(NvtxExportTableCallbacks) || !cb->GetModuleFunctionTable) return false;
  NvtxFunctionTable core = nullptr;
  unsigned coreSize = 0;
  if (!cb->GetModuleFunctionTable(NVTX_CB_MODULE_CORE, &core, &coreSize)) return false;
  Set(core, coreSize, NVTX_CBID_CORE_MarkEx, &MarkEx);
  Set(core, coreSize, NVTX_CBID_CORE_MarkA, &MarkA);
  Set(core, coreSize, NVTX_CBID_CORE_RangeStartEx, &RangeStartEx);
  Set(core, coreSize, NVTX_CBID_CORE_RangeStartA, &RangeStartA);
  Set(core, coreSize, NVTX_CBID_CORE_RangeEnd, &RangeEnd);
  Set(core, coreSize, NVTX_CBID_CORE_RangePushEx, &RangePushEx);
  Set(core, coreSize, NVTX_CBID_CORE_RangePushA, &RangePushA);
  Set(core, coreSize, NVTX_CBID_CORE_RangePop, &RangePop);
  NvtxFunctionTable core2 = nullptr;
  unsigned core2Size = 0;
  // The domain module is optional: without it, Install still succeeds with only the core entries
  // set.
  if (cb->GetModuleFunctionTable(NVTX_CB_MODULE_CORE2, &core2, &core2Size)) {
    Set(core2, core2Size, NVTX_CBID_CORE2_DomainMarkEx, &DomainMarkEx);
    Set(core2, core2Size, NVTX_CBID_CORE2_DomainRangeStartEx, &DomainRangeStartEx);
    Set(core2, core2Size, NVTX_CBID_CORE2_DomainRangeEnd, &DomainRangeEnd);
    Set(core2, core2Size, NVTX_CBID_CORE2_DomainRangePushEx, &DomainRangePushEx);
    Set(core2, core2Size, NVTX_CBID_CORE2_DomainRangePop, &DomainRangePop);
    Set(core2, core2Size, NVTX_CBID_CORE2_DomainCreateA, &DomainCreateA);
    Set(core2, core2Size, NVTX_CBID_CORE2_DomainDestroy, &DomainDestroy);
    Set(core2, core2Size, NVTX_CBID_CORE2_DomainRegisterStringA, &DomainRegisterStringA);
    Set(core2, core2Size, NVTX_CBID_CORE2_Initialize, &Initialize);
  }
  return true;
}

}  // namespace nvtxsim

namespace {

// Returns early with the injected value, converted to CUptiResult, whenever the Call reports a
// failure.
#define SIMGPU_INJECT(call) \
  if ((call).failed()) return (call).done(static_cast<CUptiResult>((call).injected()))

}  // namespace

extern "C" {

CUptiResult CUPTIAPI cuptiSubscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback, void* userdata) {
  Call c("cuptiSubscribe");
  SIMGPU_INJECT(c);
  return c.done(sc::Subscribe(subscriber, callback, userdata));
}

CUptiResult CUPTIAPI cuptiUnsubscribe(CUpti_SubscriberHandle subscriber) {
  Call c("cuptiUnsubscribe");
  SIMGPU_INJECT(c);
  return c.done(sc::Unsubscribe(subscriber));
}

CUptiResult CUPTIAPI cuptiEnableCallback(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                         CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  Call c("cuptiEnableCallback", "%u,%d,%u", enable, static_cast<int>(domain), cbid);
  SIMGPU_INJECT(c);
  return c.done(sc::EnableCallback(enable, subscriber, domain, cbid));
}

CUptiResult CUPTIAPI cuptiEnableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                       CUpti_CallbackDomain domain) {
  Call c("cuptiEnableDomain", "%u,%d", enable, static_cast<int>(domain));
  SIMGPU_INJECT(c);
  return c.done(sc::EnableDomain(enable, subscriber, domain));
}

CUptiResult CUPTIAPI cuptiEnableAllDomains(uint32_t enable, CUpti_SubscriberHandle subscriber) {
  Call c("cuptiEnableAllDomains", "%u", enable);
  SIMGPU_INJECT(c);
  CUptiResult r = CUPTI_SUCCESS;
  // Enables or disables every domain from DRIVER_API up to CUPTI_CB_DOMAIN_SIZE, stopping at the
  // first failure. Domains already changed by then stay changed.
  for (int d = CUPTI_CB_DOMAIN_DRIVER_API; d < CUPTI_CB_DOMAIN_SIZE && r == CUPTI_SUCCESS; ++d)
    r = sc::EnableDomain(enable, subscriber, static_cast<CUpti_CallbackDomain>(d));
  return c.done(r);
}

// The subscriber is ignored: the state comes from the domain and cbid alone.
CUptiResult CUPTIAPI cuptiGetCallbackState(uint32_t* enable, CUpti_SubscriberHandle, CUpti_CallbackDomain domain,
                                           CUpti_CallbackId cbid) {
  Call c("cuptiGetCallbackState", "%d,%u", static_cast<int>(domain), cbid);
  SIMGPU_INJECT(c);
  if (!enable) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  *enable = sc::CallbackState(domain, cbid) ? 1 : 0;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc funcBufferRequested,
                                                    CUpti_BuffersCallbackCompleteFunc funcBufferCompleted) {
  Call c("cuptiActivityRegisterCallbacks");
  SIMGPU_INJECT(c);
  return c.done(sc::RegisterBuffers(funcBufferRequested, funcBufferCompleted));
}

CUptiResult CUPTIAPI cuptiActivityEnable(CUpti_ActivityKind kind) {
  Call c("cuptiActivityEnable", "%d", static_cast<int>(kind));
  SIMGPU_INJECT(c);
  return c.done(sc::SetKind(kind, true));
}

CUptiResult CUPTIAPI cuptiActivityDisable(CUpti_ActivityKind kind) {
  Call c("cuptiActivityDisable", "%d", static_cast<int>(kind));
  SIMGPU_INJECT(c);
  return c.done(sc::SetKind(kind, false));
}

// The context is ignored, so this has the same effect as cuptiActivityEnable.
CUptiResult CUPTIAPI cuptiActivityEnableContext(CUcontext, CUpti_ActivityKind kind) {
  Call c("cuptiActivityEnableContext", "%d", static_cast<int>(kind));
  SIMGPU_INJECT(c);
  return c.done(sc::SetKind(kind, true));
}

CUptiResult CUPTIAPI cuptiActivityDisableContext(CUcontext, CUpti_ActivityKind kind) {
  Call c("cuptiActivityDisableContext", "%d", static_cast<int>(kind));
  SIMGPU_INJECT(c);
  return c.done(sc::SetKind(kind, false));
}

// A null *record starts at offset 0. Otherwise the walk steps past the current record's size,
// rounded up to 8 bytes. Example: a record at offset 0 whose kind is 52 bytes gives a next offset
// of (52 + 7) & ~7 = 56. No Call is made here, so there is no fault injection either.
CUptiResult CUPTIAPI cuptiActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                CUpti_Activity** record) {
  // Hot path: no log entry per record.
  if (!buffer || !record) return CUPTI_ERROR_INVALID_PARAMETER;
  size_t offset = 0;
  if (*record) {
    auto* cur = reinterpret_cast<uint8_t*>(*record);
    if (cur < buffer || cur >= buffer + validBufferSizeBytes) return CUPTI_ERROR_INVALID_PARAMETER;
    size_t size = simgpu::RecordSize((*record)->kind);
    if (size == 0) return CUPTI_ERROR_INVALID_KIND;
    offset = static_cast<size_t>(cur - buffer) + ((size + 7) & ~size_t(7));
  }
  // Reaching the end of the valid bytes returns MAX_LIMIT_REACHED, which ends the caller's loop.
  // An unknown kind, or a record that runs past the end, returns INVALID_KIND.
  if (offset >= validBufferSizeBytes) return CUPTI_ERROR_MAX_LIMIT_REACHED;
  auto* next = reinterpret_cast<CUpti_Activity*>(buffer + offset);
  size_t size = simgpu::RecordSize(next->kind);
  if (size == 0 || offset + size > validBufferSizeBytes) return CUPTI_ERROR_INVALID_KIND;
  *record = next;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiActivityFlushAll(uint32_t flag) {
  Call c("cuptiActivityFlushAll", "%u", flag);
  SIMGPU_INJECT(c);
  // Flushing needs buffer callbacks registered through cuptiActivityRegisterCallbacks; without
  // them this returns INVALID_OPERATION.
  if (!sc::BuffersRegistered()) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  sc::FlushAll();
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivityFlush(CUcontext, uint32_t, uint32_t flag) {
  Call c("cuptiActivityFlush", "%u", flag);
  SIMGPU_INJECT(c);
  // The context and stream id are ignored, so this flushes everything, just as
  // cuptiActivityFlushAll does.
  if (!sc::BuffersRegistered()) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  sc::FlushAll();
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivityFlushPeriod(uint32_t time) {
  Call c("cuptiActivityFlushPeriod", "%u", time);
  SIMGPU_INJECT(c);
  sc::SetFlushPeriod(time);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivityGetNumDroppedRecords(CUcontext ctx, uint32_t, size_t* dropped) {
  Call c("cuptiActivityGetNumDroppedRecords");
  SIMGPU_INJECT(c);
  if (!dropped) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  // Every record counts in the global queue; a context's own queue stays empty.
  *dropped = ctx ? 0 : sc::TakeDropped();
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivityGetAttribute(CUpti_ActivityAttribute attr, size_t* valueSize, void* value) {
  Call c("cuptiActivityGetAttribute", "%d", static_cast<int>(attr));
  SIMGPU_INJECT(c);
  if (!valueSize || !value) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  // Only this attribute is answered. It writes one byte and sets *valueSize to 1.
  if (attr == CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER) {
    if (*valueSize < sizeof(uint8_t)) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
    *static_cast<uint8_t*>(value) = sc::PerThreadBuffers() ? 1 : 0;
    *valueSize = sizeof(uint8_t);
    return c.done(CUPTI_SUCCESS);
  }
  // Every other attribute reads as zero across the caller's *valueSize bytes and still reports
  // success.
  std::memset(value, 0, *valueSize);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivitySetAttribute(CUpti_ActivityAttribute attr, size_t* valueSize, void* value) {
  Call c("cuptiActivitySetAttribute", "%d", static_cast<int>(attr));
  SIMGPU_INJECT(c);
  // Only the per-thread-buffer attribute is checked and stored. Any other attribute is accepted
  // and ignored, even with null arguments.
  if (attr == CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER) {
    if (!valueSize || !value || *valueSize < sizeof(uint8_t)) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
    sc::SetPerThreadBuffers(*static_cast<const uint8_t*>(value) != 0);
  }
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetTimestamp(uint64_t* timestamp) {
  // The null check comes before the Call, so a null argument returns at once, with no Call made
  // and no injected failure.
  if (!timestamp) return CUPTI_ERROR_INVALID_PARAMETER;
  Call c("cuptiGetTimestamp");
  SIMGPU_INJECT(c);
  // Normalised to the records' times, which follow a clock the client registered.
  *timestamp = sc::Timestamp();
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivityPushExternalCorrelationId(CUpti_ExternalCorrelationKind kind, uint64_t id) {
  Call c("cuptiActivityPushExternalCorrelationId", "%d,%llu", static_cast<int>(kind),
         static_cast<unsigned long long>(id));
  SIMGPU_INJECT(c);
  // Accepts only kinds strictly between INVALID and SIZE.
  if (kind <= CUPTI_EXTERNAL_CORRELATION_KIND_INVALID || kind >= CUPTI_EXTERNAL_CORRELATION_KIND_SIZE)
    return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  sc::PushExternal(kind, id);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivityPopExternalCorrelationId(CUpti_ExternalCorrelationKind kind, uint64_t* lastId) {
  Call c("cuptiActivityPopExternalCorrelationId", "%d", static_cast<int>(kind));
  SIMGPU_INJECT(c);
  // If PopExternal finds nothing to pop, this returns QUEUE_EMPTY.
  if (!sc::PopExternal(kind, lastId)) return c.done(CUPTI_ERROR_QUEUE_EMPTY);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetDeviceId(CUcontext context, uint32_t* deviceId) {
  Call c("cuptiGetDeviceId");
  SIMGPU_INJECT(c);
  if (!deviceId) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  // A null context falls back to the calling thread's current context. If neither exists, this
  // returns INVALID_CONTEXT.
  CUctx_st* ctx = context ? context : simgpu::CurrentContext();
  if (!ctx) return c.done(CUPTI_ERROR_INVALID_CONTEXT);
  *deviceId = static_cast<uint32_t>(ctx->device);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetContextId(CUcontext context, uint32_t* contextId) {
  Call c("cuptiGetContextId");
  SIMGPU_INJECT(c);
  // Unlike cuptiGetDeviceId, this has no fallback: a null context is INVALID_PARAMETER.
  if (!contextId || !context) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  *contextId = context->id;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetStreamId(CUcontext, CUstream stream, uint32_t* streamId) {
  Call c("cuptiGetStreamId");
  SIMGPU_INJECT(c);
  if (!streamId) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  *streamId = simgpu::ResolveStream(stream, false)->id;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetStreamIdEx(CUcontext, CUstream stream, uint8_t perThreadStream, uint32_t* streamId) {
  Call c("cuptiGetStreamIdEx");
  SIMGPU_INJECT(c);
  if (!streamId) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  *streamId = simgpu::ResolveStream(stream, perThreadStream != 0)->id;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiDeviceGetChipName(CUpti_Device_GetChipName_Params* pParams) {
  Call c("cuptiDeviceGetChipName", "%zu", pParams ? pParams->deviceIndex : size_t(0));
  SIMGPU_INJECT(c);
  if (!pParams || pParams->structSize == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::string chip;
  if (!sc::ChipName(pParams->deviceIndex, &chip)) return c.done(CUPTI_ERROR_INVALID_DEVICE);
  // The name is interned, so the returned pointer outlives the local string.
  pParams->pChipName = simgpu::Intern(chip);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetCubinCrc(CUpti_GetCubinCrcParams* pParams) {
  Call c("cuptiGetCubinCrc", "%zu", pParams ? pParams->cubinSize : size_t(0));
  SIMGPU_INJECT(c);
  // size is the params struct's own size, and cubinSize is the byte count that is hashed.
  if (!pParams || pParams->size == 0 || !pParams->cubin || pParams->cubinSize == 0)
    return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  pParams->cubinCrc = Crc32(static_cast<const uint8_t*>(pParams->cubin), pParams->cubinSize);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetResultString(CUptiResult result, const char** str) {
  if (!str) return CUPTI_ERROR_INVALID_PARAMETER;
  const char* name = ResultName(result);
  if (!name) {
    *str = nullptr;
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  *str = name;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetErrorMessage(CUptiResult result, const char** str) {
  return cuptiGetResultString(result, str);
}

CUptiResult CUPTIAPI cuptiGetVersion(uint32_t* version) {
  if (!version) return CUPTI_ERROR_INVALID_PARAMETER;
  *version = CUPTI_API_VERSION;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetLastError(void) { return CUPTI_SUCCESS; }

CUptiResult CUPTIAPI cuptiFinalize(void) {
  Call c("cuptiFinalize");
  SIMGPU_INJECT(c);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetCallbackName(CUpti_CallbackDomain domain, uint32_t cbid, const char** name) {
  // *name is cleared first, so every failure below leaves it null.
  if (!name) return CUPTI_ERROR_INVALID_PARAMETER;
  *name = nullptr;
  const CallbackName* begin = nullptr;
  const CallbackName* end = nullptr;
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    begin = std::begin(kRuntimeCallbackNames);
    end = std::end(kRuntimeCallbackNames);
  } else if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
    begin = std::begin(kDriverCallbackNames);
    end = std::end(kDriverCallbackNames);
  } else {
    return CUPTI_ERROR_INVALID_PARAMETER;  // names exist for these two domains only
  }
  // Binary search by id, which is valid because the static_assert keeps both tables ascending. An
  // id that is not present returns INVALID_PARAMETER.
  const CallbackName* it =
      std::lower_bound(begin, end, cbid, [](const CallbackName& n, uint32_t id) { return n.id < id; });
  if (it == end || it->id != cbid) return CUPTI_ERROR_INVALID_PARAMETER;
  *name = it->name;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiActivityRegisterTimestampCallback(CUpti_TimestampCallbackFunc funcTimestamp) {
  Call c("cuptiActivityRegisterTimestampCallback");
  SIMGPU_INJECT(c);
  return c.done(sc::SetTimestampCallback(funcTimestamp));
}

CUptiResult CUPTIAPI cuptiActivityEnableDriverApi(CUpti_CallbackId cbid, uint8_t enable) {
  Call c("cuptiActivityEnableDriverApi", "%u,%u", cbid, unsigned(enable));
  SIMGPU_INJECT(c);
  // Per-cbid settings for API records, passed on for the driver domain here and for the runtime
  // domain in the next function.
  return c.done(sc::SetApiRecord(CUPTI_CB_DOMAIN_DRIVER_API, cbid, enable != 0));
}

CUptiResult CUPTIAPI cuptiActivityEnableRuntimeApi(CUpti_CallbackId cbid, uint8_t enable) {
  Call c("cuptiActivityEnableRuntimeApi", "%u,%u", cbid, unsigned(enable));
  SIMGPU_INJECT(c);
  return c.done(sc::SetApiRecord(CUPTI_CB_DOMAIN_RUNTIME_API, cbid, enable != 0));
}

// The simulator writes no CUDA event records, so there is no device time to
// add to one; the setting is kept.
CUptiResult CUPTIAPI cuptiActivityEnableCudaEventDeviceTimestamps(uint8_t enable) {
  Call c("cuptiActivityEnableCudaEventDeviceTimestamps", "%u", unsigned(enable));
  SIMGPU_INJECT(c);
  sc::SetEventDeviceTimestamps(enable != 0);
  return c.done(CUPTI_SUCCESS);
}

// Reports every compute capability as supported.
CUptiResult CUPTIAPI cuptiComputeCapabilitySupported(int, int, int* support) {
  if (!support) return CUPTI_ERROR_INVALID_PARAMETER;
  *support = 1;
  return CUPTI_SUCCESS;
}

// Reports every device as supported.
CUptiResult CUPTIAPI cuptiDeviceSupported(CUdevice, int* support) {
  if (!support) return CUPTI_ERROR_INVALID_PARAMETER;
  *support = 1;
  return CUPTI_SUCCESS;
}

// NVTX injection: the application's NVTX calls land here once
// NVTX_INJECTION64_PATH names this library, and become MARKER records.
__attribute__((visibility("default"))) int InitializeInjectionNvtx2(NvtxGetExportTableFunc_t getExportTable) {
  // Returns 1 when the NVTX entry points were installed and 0 otherwise.
  Call c("InitializeInjectionNvtx2");
  return c.done(nvtxsim::Install(getExportTable) ? 1 : 0);
}

}  // extern "C"
