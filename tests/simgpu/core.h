// Internal interface of the simulator core, shared by the three stand-in libraries.
#pragma once

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#define SIMGPU_EXPORT __attribute__((visibility("default")))

// Opaque handle types of the driver API, defined by the simulator.
struct CUstream_st;
struct CUctx_st {
  int device = 0;
  uint32_t id = 0;
  bool modulesLoaded = false;
  bool primary = true;
  bool runtimeHeld = false;  // a primary context the runtime uses: a release to no references keeps it
  bool destroyed = false;                  // by cuCtxDestroy; stays allocated, as records name it
  CUstream_st* legacy = nullptr;  // a created context's own NULL stream, made on first use
};
struct CUgraph_st;
struct CUgraphNode_st;
struct CUstream_st {
  int device = 0;
  uint32_t id = 0;
  uint32_t contextId = 0;  // a created context's id; 0 for the device's primary context
  // Stream capture: the graph work goes into instead of running, and the
  // nodes the next captured node depends on. Guarded by the capture mutex of
  // the runtime stand-in.
  CUgraph_st* capture = nullptr;
  int captureMode = 0;  // cudaStreamCaptureMode
  bool captureInvalidated = false;
  uint64_t captureId = 0;
  std::vector<CUgraphNode_st*> captureTail;
  // A stream that joined another's capture by waiting on an event recorded
  // there: the stream the capture began in. Null for that stream itself.
  CUstream_st* captureOrigin = nullptr;
};
struct CUevent_st {
  uint32_t id = 0;
  uint64_t timestamp = 0;
  CUstream_st* stream = nullptr;
  // Recorded in a capturing stream: that capture, and the nodes a wait on
  // the event depends on. Guarded by the capture mutex.
  uint64_t captureId = 0;
  std::vector<CUgraphNode_st*> captureNodes;
};
struct CUmod_st {
  uint32_t id = 0;
  const char* cubin = nullptr;
  size_t cubinSize = 0;
  // A compressed image (one zstd frame): unpacked for each callback that
  // hands the cubin out, so a program's many images are not all held
  // unpacked; cubin is null and cubinSize its unpacked size.
  const char* frame = nullptr;
  size_t frameSize = 0;
  bool unloaded = false;  // by cuModuleUnload; the handle is invalid afterwards
  // Its kernels are known by name (a PTX image names them): no other name is found.
  bool named = false;
  bool registered = false;  // a program's fat binary (loaded lazily), not a module it loaded itself
};
struct CUfunc_st {
  const char* name = nullptr;  // interned mangled name
  CUmod_st* module = nullptr;
  // Threads per block its image allows (launch bounds), 0 for no bound; -1
  // until read from the image.
  std::atomic<int> maxThreads{-1};
};
// One node of a graph: a kernel, a copy, a set, a host function, an event
// record or wait, a child graph or nothing (cudaGraphNodeType).
struct CUgraphNode_st {
  uint32_t id = 0;
  int type = 0;
  CUfunc_st* function = nullptr;
  unsigned gx = 1, gy = 1, gz = 1, bx = 1, by = 1, bz = 1, shared = 0;
  void* dst = nullptr;
  const void* src = nullptr;
  size_t width = 0, height = 1, dstPitch = 0, srcPitch = 0, elementSize = 1;
  int copyKind = 0;  // cudaMemcpyKind
  unsigned value = 0;
  cudaHostFn_t hostFn = nullptr;
  void* userData = nullptr;
  CUevent_st* event = nullptr;
  CUgraph_st* child = nullptr;  // owned: a copy of the graph the node was made from
  std::vector<CUgraphNode_st*> deps;
  // Memory nodes: the allocation's address is `dst`, its size `width`.
};
struct CUgraph_st {
  uint32_t id = 0;
  std::vector<CUgraphNode_st*> nodes;  // owned
};
struct CUgraphExec_st {
  uint32_t id = 0;                     // the graph's id, as records report it
  std::vector<CUgraphNode_st> nodes;   // copies, in an order that respects every dependency
  // The graph's own nodes in the order they were added: their ids, and each
  // one's type and the positions of its dependencies (what an update must keep).
  std::vector<uint32_t> sourceIds;
  std::vector<std::pair<int, std::vector<size_t>>> shape;
  unsigned long long flags = 0;  // as instantiated (cudaGraphInstantiateFlags)
};

namespace simgpu {

struct NvmlValues {
  std::map<std::string, uint64_t> num;
  std::string name, uuid;
  std::map<unsigned, int> fieldResult;
};

struct Device {
  cudaDeviceProp prop{};
  std::string chip;
  int propFailure = 0;
  NvmlValues nvml;
  CUctx_st primary;
  int primaryRefs = 0;
};

// Clock of the simulated device (ns, its own base).
SIMGPU_EXPORT uint64_t Now();
// Returns once the clock has reached t (the device finished its work by then).
SIMGPU_EXPORT void AdvanceTo(uint64_t t);

// Device table. Locked accessors: the callback runs under the core mutex and must not call back.
SIMGPU_EXPORT int DeviceCount();
SIMGPU_EXPORT bool WithDevice(int index, void (*fn)(Device&, void*), void* arg);
template <class F>
bool ForDevice(int index, F&& f) {
  return WithDevice(
      index, [](Device& d, void* a) { (*static_cast<F*>(a))(d); }, &f);
}
SIMGPU_EXPORT CUctx_st* PrimaryContext(int device);  // stable pointer, nullptr for a bad index
// The same table as NVML sees it: every device, whatever CUDA_VISIBLE_DEVICES
// leaves to CUDA (the calls above take CUDA's ordinals).
SIMGPU_EXPORT int PhysicalDeviceCount();
SIMGPU_EXPORT bool WithPhysicalDevice(int index, void (*fn)(Device&, void*), void* arg);
template <class F>
bool ForPhysicalDevice(int index, F&& f) {
  return WithPhysicalDevice(
      index, [](Device& d, void* a) { (*static_cast<F*>(a))(d); }, &f);
}

// Entry-point bookkeeping: log and failure injection.
class SIMGPU_EXPORT Call {
 public:
  Call(const char* name, const char* fmt = nullptr, ...) __attribute__((format(printf, 3, 4)));
  // Device-specific form for NVML ("name@device" rules).
  static Call ForDevice(const char* name, int device);
  bool failed() const { return failed_; }
  int injected() const { return injected_; }
  template <class R>
  R done(R r) {
    finish(static_cast<long long>(r));
    return r;
  }
  void finish(long long result);
  // Adds what the call did to its log entry's arguments, e.g. a copy's
  // direction and devices.
  void note(const std::string& text);

 private:
  Call() = default;
  std::string entry_;
  bool failed_ = false;
  int injected_ = 0;
  bool finished_ = false;
};

SIMGPU_EXPORT const char* Intern(const std::string& s);
// The process and calling thread, as records name them (read once per thread).
SIMGPU_EXPORT uint32_t ProcessId();
SIMGPU_EXPORT uint32_t ThreadId();

// ---- CUPTI side ---------------------------------------------------------

SIMGPU_EXPORT uint32_t NextCorrelationId();
SIMGPU_EXPORT bool KindEnabled(CUpti_ActivityKind kind);
SIMGPU_EXPORT size_t RecordSize(uint32_t kind);  // 0 for kinds the simulator cannot size
// Queues a record (copied); it becomes deliverable once the clock passes readyAt.
SIMGPU_EXPORT void QueueRecord(const void* rec, size_t size, uint64_t readyAt);
// The same, for a caller that has just read the clock (`now`, from Now()).
SIMGPU_EXPORT void QueueRecordAt(const void* rec, size_t size, uint64_t readyAt, uint64_t now);

// Fires enter/exit API callbacks of one call and its API / external-correlation records.
class SIMGPU_EXPORT ApiCall {
 public:
  ApiCall(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const char* function, const void* params,
          const char* symbol = nullptr, uint32_t correlationId = 0);
  ~ApiCall();
  void enter();
  void exit(void* returnValue);
  // No exit callback at all (a scripted enter without its exit).
  void dismiss() { exited_ = true; }
  uint32_t correlationId() const { return corr_; }
  CUcontext context() const { return ctx_; }
  // The latest clock reading the call took for its record, 0 for none.
  uint64_t lastClock() const { return lastClock_ ? lastClock_ : start_; }

 private:
  void fire(CUpti_ApiCallbackSite site, void* returnValue);
  CUpti_CallbackDomain domain_;
  CUpti_CallbackId cbid_;
  const char* function_;
  const void* params_;
  const char* symbol_;
  uint32_t corr_;
  uint64_t correlationData_ = 0;
  uint64_t start_ = 0;      // 0: not recorded
  uint64_t lastClock_ = 0;
  CUcontext ctx_ = nullptr;
  bool exited_ = false;
};

// Fires a resource callback to the subscriber when the resource domain/cbid is enabled.
SIMGPU_EXPORT void FireResource(CUpti_CallbackId cbid, CUcontext ctx, void* handle, void* descriptor);

// ---- runtime / driver side ------------------------------------------------

SIMGPU_EXPORT CUctx_st* CurrentContext();  // thread's current context or nullptr
SIMGPU_EXPORT void SetCurrentContext(CUctx_st* ctx);
SIMGPU_EXPORT void PushContext(CUctx_st* ctx);
SIMGPU_EXPORT CUctx_st* PopContext();
SIMGPU_EXPORT int RuntimeDevice();            // thread's runtime device
SIMGPU_EXPORT void SetRuntimeDevice(int d);
// False once the runtime's exit teardown has run, or on a thread whose own
// state is gone (its thread-local destructors ran): runtime calls then answer
// cudaErrorCudartUnloading. The first call registers that teardown.
SIMGPU_EXPORT bool RuntimeAvailable();
// Makes the runtime's context current, creating the primary context (and loading
// registered modules) on first use. Returns nullptr when there is no such device.
SIMGPU_EXPORT CUctx_st* EnsureRuntimeContext();
SIMGPU_EXPORT bool RuntimeUses(CUctx_st* ctx);  // a primary context the runtime made or used since its reset
// Registered modules load into a context lazily, at the first use of one of
// their functions there (UseFunction), unless CUDA_MODULE_LOADING=EAGER: then
// when the context comes.
SIMGPU_EXPORT bool EagerModuleLoading();
SIMGPU_EXPORT bool UseFunction(const CUfunc_st* f, CUctx_st* ctx);
SIMGPU_EXPORT void LoadModulesInto(CUctx_st* ctx);
// Fires the unload callbacks of the context's registered modules and its
// destruction; the next use of the context loads them again.
SIMGPU_EXPORT void UnloadModulesFrom(CUctx_st* ctx);
// Fires the unload callback of one module.
SIMGPU_EXPORT void FireModuleUnload(CUmod_st* m, CUctx_st* ctx);

// Modules and kernels.
// An image a module is made from: a cubin in memory, or a zstd frame that
// unpacks to `size` bytes.
struct ModuleImage {
  const char* cubin = nullptr;
  size_t size = 0;
  const char* frame = nullptr;
  size_t frameSize = 0;
};
SIMGPU_EXPORT CUmod_st* RegisterModule(const ModuleImage& image);  // loaded when a context exists
SIMGPU_EXPORT CUmod_st* LoadModuleNow(const ModuleImage& image, CUctx_st* ctx);
SIMGPU_EXPORT CUfunc_st* RegisterFunction(const void* hostFun, const char* mangledName, CUmod_st* module);
SIMGPU_EXPORT void RetainStream(CUstream_st* s);  // streams are never freed: records refer to them
SIMGPU_EXPORT CUfunc_st* FunctionForHost(const void* hostFun);
// Null for a name a module that knows its kernels' names lacks.
SIMGPU_EXPORT CUfunc_st* FunctionInModule(CUmod_st* module, const char* name);

// Streams and the work model.
SIMGPU_EXPORT CUstream_st* ResolveStream(CUstream s, bool perThread);  // never null
// The context id records of work in `st` carry.
inline uint32_t ContextIdOf(const CUstream_st* st) {
  return st->contextId ? st->contextId : static_cast<uint32_t>(st->device + 1);
}
// The id records give a context: a primary context's is its device's number + 1.
inline uint32_t ContextIdOf(const CUctx_st* ctx) { return ctx->id; }
SIMGPU_EXPORT uint64_t KernelDuration(const char* name, uint64_t blocks);
SIMGPU_EXPORT uint64_t CopyDuration(uint64_t bytes);
// Reserves [start, end) on a stream after its queued work; returns start.
SIMGPU_EXPORT uint64_t ScheduleOnStream(CUstream_st* s, uint64_t duration, uint64_t* end);
// The same, for a caller that has just read the clock (`now`, from Now()).
SIMGPU_EXPORT uint64_t ScheduleOnStreamAt(CUstream_st* s, uint64_t duration, uint64_t now, uint64_t* end);
SIMGPU_EXPORT uint64_t StreamTail(CUstream_st* s);
SIMGPU_EXPORT uint64_t DeviceTail(int device);
SIMGPU_EXPORT int NestedDriverLaunchMode();
// Host function in a stream: runs on a simulator thread once the stream's
// earlier work is done; later work in the stream comes after it.
SIMGPU_EXPORT void EnqueueHostFunction(CUstream_st* s, std::function<void()> fn);
// Returns once the host functions queued so far in stream `s` (or, for a null
// `s`, in every stream of `device`) have run.
SIMGPU_EXPORT void WaitHostFunctions(int device, const CUstream_st* s);
SIMGPU_EXPORT uint32_t NextId();  // ids for streams, events, graphs

struct LaunchInfo {
  CUfunc_st* function;
  unsigned gx, gy, gz, bx, by, bz;
  unsigned sharedMem;
  CUstream stream;
  bool perThread;
  uint32_t correlationId;
  int64_t graphId = 0;
  uint64_t graphNodeId = 0;
};
// Checks a launch's configuration against the device's limits, as the real
// runtime does before anything runs: cudaErrorInvalidConfiguration for the
// block and grid, cudaErrorInvalidValue for shared memory. `sharedLimit` is
// the dynamic shared memory the kernel opted into (0: the default limit).
SIMGPU_EXPORT cudaError_t CheckLaunchConfig(int device, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                                            unsigned by, unsigned bz, size_t shared, size_t sharedLimit = 0);
// Schedules the kernel and queues its activity record. `now`: a clock reading
// the caller has just taken (ApiCall::lastClock), 0 to read the clock.
SIMGPU_EXPORT void RecordKernel(const LaunchInfo& li, uint64_t now = 0);

}  // namespace simgpu
