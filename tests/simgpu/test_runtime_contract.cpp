// The simulator's runtime and driver contract, reached the way the product
// reaches it: runtime calls, and driver functions through the entry-point query.
#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "backends/nvidia/driver_api.h"
#include "sim_fixture.h"

using namespace simtest;
using namespace mervo::nvidia;

namespace {

// The fixture is used unchanged; the alias only gives these tests their own suite name.
class RuntimeContract : public SimFixture {};

TEST_F(RuntimeContract, DevicesAreConfiguredPerIndex) {
  // Three devices give indices 0 to 2; index 3 and above are out of range for the queries below.
  simgpu_set_device_count(3);
  const unsigned char uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  ASSERT_EQ(simgpu_device_set_name(1, "Sim B"), 0);
  ASSERT_EQ(simgpu_device_set_uuid(1, uuid), 0);
  ASSERT_EQ(simgpu_device_set_compute_capability(1, 8, 6), 0);
  ASSERT_EQ(simgpu_device_set_prop(1, "sharedMemPerBlock", 49152), 0);
  ASSERT_EQ(simgpu_device_set_prop(1, "multiProcessorCount", 84), 0);
  // An unknown property name and an out-of-range index are both refused with -1 and change
  // nothing.
  EXPECT_EQ(simgpu_device_set_prop(1, "noSuchField", 1), -1);
  EXPECT_EQ(simgpu_device_set_prop(7, "warpSize", 32), -1);
  // Device 2 exists but is made to fail its property query with the given error.
  simgpu_device_fail_properties(2, cudaErrorInvalidDevice);

  int n = 0;
  ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(n, 3);
  cudaDeviceProp p{};
  ASSERT_EQ(cudaGetDeviceProperties(&p, 1), cudaSuccess);
  EXPECT_STREQ(p.name, "Sim B");
  EXPECT_EQ(std::memcmp(p.uuid.bytes, uuid, 16), 0);
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.minor, 6);
  EXPECT_EQ(p.multiProcessorCount, 84);
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // Device 0 was not configured, so it reports the simulator's defaults: compute capability major
  // 9 and warp size 32.
  EXPECT_EQ(p.major, 9);
  EXPECT_EQ(p.warpSize, 32);
  EXPECT_EQ(cudaGetDeviceProperties(&p, 2), cudaErrorInvalidDevice);
  // Index 3 is past the count of three, so it gives the same error that device 2 was forced to
  // return.
  EXPECT_EQ(cudaGetDeviceProperties(&p, 3), cudaErrorInvalidDevice);

  // With no devices the count query itself fails with cudaErrorNoDevice.
  simgpu_set_device_count(0);
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorNoDevice);
}

TEST_F(RuntimeContract, PropertyQueryFiresItsCallback) {
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceProperties_v12000});
  cudaDeviceProp p{};
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  auto api = Api();
  // One traced call yields two entries, and the first holds the function name and the parameter
  // block.
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0].function, "cudaGetDeviceProperties");
  cudaGetDeviceProperties_v12000_params params;
  // The parameter block is raw bytes; copying it into the runtime's params struct shows the
  // callback received the caller's own pointer and device index.
  std::memcpy(&params, api[0].params.data(), sizeof params);
  EXPECT_EQ(params.prop, &p);
  EXPECT_EQ(params.device, 0);
}

TEST_F(RuntimeContract, DriverFunctionsComeThroughTheEntryPointQuery) {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status{};
  ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuCtxGetCurrent", &fn, 13000, cudaEnableDefault, &status),
            cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointSuccess);
  EXPECT_NE(fn, nullptr);
  // The runtime call itself still succeeds for an unknown name; only the status and the null
  // function pointer report the miss.
  ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuNoSuchThing", &fn, 13000, cudaEnableDefault, &status), cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointSymbolNotFound);
  EXPECT_EQ(fn, nullptr);
  // The wrapper turns the not-found status into a null pointer.
  EXPECT_EQ(GetDriverEntryPoint("cuNoSuchThing"), nullptr);
}

TEST_F(RuntimeContract, ContextsFollowTheRuntimeAndThePrimaryContext) {
  // A fresh thread has no context until the runtime or the driver makes one current.
  std::thread([] {
    // The pointer starts non-null so the check below proves the query overwrote it with null.
    CUcontext ctx = reinterpret_cast<CUcontext>(1);
    ASSERT_EQ(DrvCtxGetCurrent(&ctx), CUDA_SUCCESS);
    EXPECT_EQ(ctx, nullptr);
    // cudaFree(nullptr) is a no-op free that forces the runtime to create a context and make it
    // current on this thread.
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
    ASSERT_EQ(DrvCtxGetCurrent(&ctx), CUDA_SUCCESS);
    EXPECT_NE(ctx, nullptr);
  }).join();

  // A second fresh thread starts with no current context, so push and pop act on an empty stack.
  std::thread([] {
    CUdevice dev = -1;
    ASSERT_EQ(DrvDeviceGet(&dev, 0), CUDA_SUCCESS);
    EXPECT_EQ(DrvDeviceGet(&dev, 5), CUDA_ERROR_INVALID_DEVICE);
    CUcontext primary = nullptr;
    // Retaining the primary context does not make it current; the push below does, and the pop
    // must return that same context.
    ASSERT_EQ(DrvDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    ASSERT_EQ(DrvCtxPushCurrent(primary), CUDA_SUCCESS);
    CUcontext cur = nullptr;
    ASSERT_EQ(DrvCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, primary);
    CUdevice ctxDev = -1;
    ASSERT_EQ(DrvCtxGetDevice(&ctxDev), CUDA_SUCCESS);
    EXPECT_EQ(ctxDev, 0);
    CUcontext popped = nullptr;
    ASSERT_EQ(DrvCtxPopCurrent(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, primary);
    EXPECT_EQ(DrvDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
    EXPECT_EQ(DrvDevicePrimaryCtxRelease(0), CUDA_ERROR_INVALID_CONTEXT);  // more releases than retains
  }).join();
}

TEST_F(RuntimeContract, DriverLaunchFiresItsCallbackWithItsOwnCorrelationId) {
  EnableKinds({CUPTI_ACTIVITY_KIND_KERNEL});
  EnableCallbacks(CUPTI_CB_DOMAIN_DRIVER_API,
                  {CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx});
  // Makes the primary context current so the module load below has a context to load into.
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  // A bare ELF image (header only) rather than a fat binary.
  alignas(8) static unsigned char image[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  const uint64_t shoff = 64;
  // In a 64-bit ELF header the section header offset sits at 0x28; it is set to 64, the image's
  // own length.
  std::memcpy(image + 0x28, &shoff, 8);
  auto load = reinterpret_cast<CUresult (*)(CUmodule*, const void*)>(GetDriverEntryPoint("cuModuleLoadData"));
  auto getFn = reinterpret_cast<CUresult (*)(CUfunction*, CUmodule, const char*)>(
      GetDriverEntryPoint("cuModuleGetFunction"));
  auto launch = reinterpret_cast<CUresult (*)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                                              unsigned, CUstream, void**, void**)>(GetDriverEntryPoint("cuLaunchKernel"));
  auto launchEx = reinterpret_cast<CUresult (*)(const CUlaunchConfig*, CUfunction, void**, void**)>(
      GetDriverEntryPoint("cuLaunchKernelEx"));
  ASSERT_TRUE(load && getFn && launch && launchEx);
  CUmodule mod = nullptr;
  ASSERT_EQ(load(&mod, image), CUDA_SUCCESS);
  CUfunction f = nullptr;
  ASSERT_EQ(getFn(&f, mod, "_Z3dkv"), CUDA_SUCCESS);
  // Grid 2x1x1, block 64x1x1, no dynamic shared memory, default stream, no kernel parameters or
  // extras.
  ASSERT_EQ(launch(f, 2, 1, 1, 64, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_SUCCESS);
  CUlaunchConfig cfg{};
  cfg.gridDimX = cfg.gridDimY = cfg.gridDimZ = 1;
  cfg.blockDimX = 96;
  cfg.blockDimY = cfg.blockDimZ = 1;
  ASSERT_EQ(launchEx(&cfg, f, nullptr, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Flushing delivers the buffered kernel records before they are read.
  cuptiActivityFlushAll(1);

  auto api = Api();
  // Two launches at two entries each give four entries, so the cuLaunchKernelEx call starts at
  // index 2.
  ASSERT_EQ(api.size(), 4u);
  EXPECT_EQ(api[0].symbol, "_Z3dkv");
  EXPECT_EQ(api[2].function, "cuLaunchKernelEx");
  CUlaunchConfig* seen = nullptr;
  // The first pointer-sized field of the parameter block is the launch config pointer, which must
  // be the caller's cfg, not a copy.
  std::memcpy(&seen, api[2].params.data(), sizeof seen);
  EXPECT_EQ(seen, &cfg);
  auto kernels = Records(CUPTI_ACTIVITY_KIND_KERNEL);
  ASSERT_EQ(kernels.size(), 2u);
  // The first kernel record is tied to its launch through the correlation id, and the second
  // record carries the Ex launch's blockDimX of 96.
  EXPECT_EQ(kernels[0].as<CUpti_ActivityKernel10>().correlationId, api[0].correlationId);
  EXPECT_EQ(kernels[1].as<CUpti_ActivityKernel10>().blockX, 96);
  EXPECT_NE(api[0].correlationId, api[2].correlationId);
}

TEST_F(RuntimeContract, StreamsEventsAndGraphs) {
  EnableKinds({CUPTI_ACTIVITY_KIND_SYNCHRONIZATION, CUPTI_ACTIVITY_KIND_GRAPH_TRACE});
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t e = nullptr;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  cudaGraph_t g = nullptr;
  cudaGraphExec_t x = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphInstantiate(&x, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(x, s), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  // The default stream waits on an event recorded after the graph launch on stream s.
  ASSERT_EQ(cudaStreamWaitEvent(nullptr, e, 0), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(e), cudaSuccess);
  // The event has already been synchronized, so the query reports completion rather than
  // cudaErrorNotReady.
  EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  cuptiActivityFlushAll(1);

  auto graphs = Records(CUPTI_ACTIVITY_KIND_GRAPH_TRACE);
  ASSERT_EQ(graphs.size(), 1u);
  auto gr = graphs[0].as<CUpti_ActivityGraphTrace2>();
  uint32_t sid = 0;
  // CUPTI's stream id for s is fetched so the graph record can be matched to the stream it ran on.
  ASSERT_EQ(cuptiGetStreamId(nullptr, s, &sid), CUPTI_SUCCESS);
  EXPECT_EQ(gr.streamId, sid);
  EXPECT_GT(gr.end, gr.start);
  std::vector<uint32_t> types;
  // The three expected types follow the call order: wait-event, event sync, stream sync; the event
  // query adds no record.
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION))
    types.push_back(r.as<CUpti_ActivitySynchronization2>().type);
  EXPECT_EQ(types, (std::vector<uint32_t>{CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_WAIT_EVENT,
                                          CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_EVENT_SYNCHRONIZE,
                                          CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE}));
  cudaEventDestroy(e);
  cudaStreamDestroy(s);
  cudaGraphExecDestroy(x);
  cudaGraphDestroy(g);
}

}  // namespace

namespace {

// Every copy and set form ends in one record with its byte count and direction.
TEST_F(RuntimeContract, CopyAndSetFormsProduceOneRecordEach) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMSET, CUPTI_ACTIVITY_KIND_MEMORY2});
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  void* dev = nullptr;
  // 64 KiB on the legacy stream is enough for every copy and set below.
  ASSERT_EQ(cudaMallocAsync(&dev, 1 << 16, nullptr), cudaSuccess);
  std::vector<char> host(1 << 16);
  auto d = reinterpret_cast<CUdeviceptr>(dev);
  auto htod = reinterpret_cast<CUresult (*)(CUdeviceptr, const void*, size_t)>(GetDriverEntryPoint("cuMemcpyHtoD"));
  auto dtoh = reinterpret_cast<CUresult (*)(void*, CUdeviceptr, size_t)>(GetDriverEntryPoint("cuMemcpyDtoH"));
  auto setd32 = reinterpret_cast<CUresult (*)(CUdeviceptr, unsigned, size_t)>(GetDriverEntryPoint("cuMemsetD32"));
  // Each driver form is reached only through the entry-point query, so a missing one stops the
  // test before the table is built.
  ASSERT_TRUE(htod && dtoh && setd32);
  struct Case {
    const char* what;
    std::function<int()> call;
    CUpti_ActivityKind kind;
    uint64_t bytes;
    // Sets have no direction, so they carry 0 here and the field is not checked for them.
    uint8_t copyKind;  // memcpy only
  };
  // Byte counts are width times height for 2D forms, so 100x4 gives 400 and 64x2 gives 128, while
  // cuMemsetD32 sets 16 four-byte words, giving 64 bytes.
  const Case cases[] = {
      {"cudaMemcpy2D", [&] { return int(cudaMemcpy2D(dev, 256, host.data(), 128, 100, 4, cudaMemcpyHostToDevice)); },
       CUPTI_ACTIVITY_KIND_MEMCPY, 400, CUPTI_ACTIVITY_MEMCPY_KIND_HTOD},
      {"cudaMemcpy2DAsync",
       [&] { return int(cudaMemcpy2DAsync(host.data(), 64, dev, 64, 64, 2, cudaMemcpyDeviceToHost, nullptr)); },
       CUPTI_ACTIVITY_KIND_MEMCPY, 128, CUPTI_ACTIVITY_MEMCPY_KIND_DTOH},
      {"cudaMemcpyAsync", [&] { return int(cudaMemcpyAsync(dev, dev, 32, cudaMemcpyDefault, nullptr)); },
       CUPTI_ACTIVITY_KIND_MEMCPY, 32, CUPTI_ACTIVITY_MEMCPY_KIND_DTOD},
      {"cuMemcpyHtoD", [&] { return int(htod(d, host.data(), 1000)); }, CUPTI_ACTIVITY_KIND_MEMCPY, 1000,
       CUPTI_ACTIVITY_MEMCPY_KIND_HTOD},
      {"cuMemcpyDtoH", [&] { return int(dtoh(host.data(), d, 10)); }, CUPTI_ACTIVITY_KIND_MEMCPY, 10,
       CUPTI_ACTIVITY_MEMCPY_KIND_DTOH},
      {"cudaMemset2D", [&] { return int(cudaMemset2D(dev, 128, 0, 100, 3)); }, CUPTI_ACTIVITY_KIND_MEMSET, 300, 0},
      {"cudaMemsetAsync", [&] { return int(cudaMemsetAsync(dev, 1, 77, nullptr)); }, CUPTI_ACTIVITY_KIND_MEMSET, 77,
       0},
      {"cuMemsetD32", [&] { return int(setd32(d, 5, 16)); }, CUPTI_ACTIVITY_KIND_MEMSET, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Emptying the collected records before each case lets the count of one below apply to that
      // call alone.
      std::lock_guard<std::mutex> lk(C().mu);
      C().records.clear();
    }
    // Runtime and driver success codes are both zero, so one int comparison covers both kinds of
    // call.
    ASSERT_EQ(c.call(), 0);
    // Synchronizing first makes the asynchronous forms finish before their records are flushed.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cuptiActivityFlushAll(1);
    auto recs = Records(c.kind);
    ASSERT_EQ(recs.size(), 1u);
    if (c.kind == CUPTI_ACTIVITY_KIND_MEMCPY) {
      EXPECT_EQ(recs[0].as<CUpti_ActivityMemcpy6>().bytes, c.bytes);
      EXPECT_EQ(recs[0].as<CUpti_ActivityMemcpy6>().copyKind, c.copyKind);
    } else {
      EXPECT_EQ(recs[0].as<CUpti_ActivityMemset4>().bytes, c.bytes);
    }
  }
  // A width of 100 bytes cannot fit a pitch of 64, so the copy is refused before any transfer.
  EXPECT_EQ(cudaMemcpy2D(dev, 64, host.data(), 64, 100, 2, cudaMemcpyHostToDevice), cudaErrorInvalidPitchValue);
  ASSERT_EQ(cudaFreeAsync(dev, nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(dev, nullptr), cudaErrorInvalidValue);  // freed twice
}

}  // namespace

namespace {

// A stream-ordered allocation's records name its stream and describe its pool
// as it stands after the allocation or release.
TEST_F(RuntimeContract, PoolAllocationRecordsCarryTheirPool) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMORY2});
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaSuccess);
  void *a = nullptr, *b = nullptr, *plain = nullptr;
  ASSERT_EQ(cudaMallocAsync(&a, 1000, s), cudaSuccess);
  // 3 << 20 is 3 MiB, large enough to need pool memory beyond the first 2 MiB chunk.
  ASSERT_EQ(cudaMallocAsync(&b, 3 << 20, s), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&plain, 64), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(a, s), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(b, s), cudaSuccess);
  ASSERT_EQ(cudaFree(plain), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  cuptiActivityFlushAll(1);
  auto recs = Records(CUPTI_ACTIVITY_KIND_MEMORY2);
  // Three allocations and then three releases, one record each, in call order.
  ASSERT_EQ(recs.size(), 6u);
  struct Want {
    uint64_t bytes;
    uint64_t used;  // the pool's use after the operation
    bool pooled;
  };
  // Use is rounded up: 1000 bytes count as 1024, so after both allocations the pool holds 1024 + 3
  // MiB; releasing a leaves 3 MiB and releasing b leaves 0; the plain cudaMalloc never touches the
  // pool.
  const Want want[] = {{1000, 1024, true}, {3 << 20, 1024 + (3 << 20), true}, {64, 0, false},
                       {1000, 3 << 20, true}, {3 << 20, 0, true}, {64, 0, false}};
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& m = recs[i].as<CUpti_ActivityMemory4>();
    EXPECT_EQ(m.bytes, want[i].bytes);
    EXPECT_EQ(m.isAsync, want[i].pooled ? 1u : 0u);
    if (!want[i].pooled) {
      EXPECT_EQ(m.memoryPoolConfig.memoryPoolType, CUPTI_ACTIVITY_MEMORY_POOL_TYPE_INVALID);
      continue;
    }
    // Every pooled record names the same stream as the first, the one created above.
    EXPECT_EQ(m.streamId, recs[0].as<CUpti_ActivityMemory4>().streamId);
    EXPECT_NE(m.streamId, 7u);  // the stream created, not the legacy one
    EXPECT_EQ(m.memoryPoolConfig.memoryPoolType, CUPTI_ACTIVITY_MEMORY_POOL_TYPE_LOCAL);
    EXPECT_EQ(m.memoryPoolConfig.address, reinterpret_cast<uintptr_t>(pool));
    EXPECT_EQ(m.memoryPoolConfig.utilizedSize, want[i].used);
    // Reserved in 2 MiB chunks, never less than what is used; a release
    // with no threshold gives back what is no longer needed.
    EXPECT_GE(m.memoryPoolConfig.pool.size, m.memoryPoolConfig.utilizedSize);
    EXPECT_EQ(m.memoryPoolConfig.pool.size % (2 << 20), 0u);
  }
  // After the last release nothing is used, so the pool gives back everything it reserved.
  EXPECT_EQ(recs[4].as<CUpti_ActivityMemory4>().memoryPoolConfig.pool.size, 0u);
}

}  // namespace

namespace {

// libcuda.so.1's exports and cuGetProcAddress reach the same functions: each
// launch form fires the callback of the form asked for, per-thread ones included.
TEST_F(RuntimeContract, DriverLibraryAndProcAddressReachTheSameFunctions) {
  void* lib = dlopen("libcuda.so.1", RTLD_NOW);
  ASSERT_TRUE(lib) << dlerror();
  using ProcAddress = CUresult (*)(const char*, void**, int, cuuint64_t, CUdriverProcAddressQueryResult*);
  using Launch = CUresult (*)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                              CUstream, void**, void**);
  using Coop = CUresult (*)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                            CUstream, void**);
  // The query entry point, the module loader and the function lookup come straight from the
  // library's exports, not through the runtime.
  auto proc = reinterpret_cast<ProcAddress>(dlsym(lib, "cuGetProcAddress_v2"));
  auto load = reinterpret_cast<CUresult (*)(CUmodule*, const void*)>(dlsym(lib, "cuModuleLoadData"));
  auto getFn = reinterpret_cast<CUresult (*)(CUfunction*, CUmodule, const char*)>(dlsym(lib, "cuModuleGetFunction"));
  ASSERT_TRUE(proc && load && getFn);
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);  // the primary context, current
  alignas(8) static unsigned char image[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  const uint64_t shoff = 64;
  std::memcpy(image + 0x28, &shoff, 8);
  CUmodule mod = nullptr;
  CUfunction f = nullptr;
  ASSERT_EQ(load(&mod, image), CUDA_SUCCESS);
  ASSERT_EQ(getFn(&f, mod, "_Z3dkv"), CUDA_SUCCESS);
  // Callbacks are enabled only after the module is loaded, for the four launch forms the cases
  // below exercise.
  EnableCallbacks(CUPTI_CB_DOMAIN_DRIVER_API,
                  {CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz,
                   CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel,
                   CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz});
  struct Case {
    const char* name;  // asked of cuGetProcAddress, or exported when `flags` is ~0
    cuuint64_t flags;
    const char* fires;
  };
  const Case cases[] = {
      {"cuLaunchKernel", CU_GET_PROC_ADDRESS_DEFAULT, "cuLaunchKernel"},
      {"cuLaunchKernel", CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM, "cuLaunchKernel_ptsz"},
      {"cuLaunchKernel_ptsz", ~0ull, "cuLaunchKernel_ptsz"},
      {"cuLaunchCooperativeKernel", CU_GET_PROC_ADDRESS_DEFAULT, "cuLaunchCooperativeKernel"},
      {"cuLaunchCooperativeKernel", CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM, "cuLaunchCooperativeKernel_ptsz"},
      {"cuLaunchCooperativeKernel_ptsz", ~0ull, "cuLaunchCooperativeKernel_ptsz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    void* fn = nullptr;
    // The ~0 flag value marks cases that take the exported symbol directly instead of asking
    // cuGetProcAddress.
    if (c.flags == ~0ull) {
      fn = dlsym(lib, c.name);
    } else {
      CUdriverProcAddressQueryResult status = CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND;
      // The per-thread-default-stream flag makes the query hand back the _ptsz variant, whose
      // callback then fires under that name.
      ASSERT_EQ(proc(c.name, &fn, CUDA_VERSION, c.flags, &status), CUDA_SUCCESS);
      EXPECT_EQ(status, CU_GET_PROC_ADDRESS_SUCCESS);
    }
    ASSERT_TRUE(fn);
    // Counting from the size before the launch confines the check to this launch's two entries.
    const size_t before = Api().size();
    // Cooperative launches take no extras argument, so they are called through the shorter
    // signature.
    const CUresult r = std::strstr(c.name, "Cooperative")
                           ? reinterpret_cast<Coop>(fn)(f, 2, 1, 1, 64, 1, 1, 0, nullptr, nullptr)
                           : reinterpret_cast<Launch>(fn)(f, 2, 1, 1, 64, 1, 1, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(r, CUDA_SUCCESS);
    auto api = Api();
    ASSERT_EQ(api.size(), before + 2);
    EXPECT_EQ(api.back().function, c.fires);
  }
  // A name the driver lacks, and an export the simulator does not model.
  void* none = nullptr;
  CUdriverProcAddressQueryResult status = CU_GET_PROC_ADDRESS_SUCCESS;
  // Unlike the runtime query, the driver query reports an unknown name through its return code as
  // well as its status.
  EXPECT_EQ(proc("cuNoSuchFunction", &none, CUDA_VERSION, 0, &status), CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(status, CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  auto unmodelled = reinterpret_cast<CUresult (*)()>(dlsym(lib, "cuTexObjectCreate"));
  ASSERT_TRUE(unmodelled);
  // The library exports this name, but the simulator answers every call to it with
  // CUDA_ERROR_NOT_SUPPORTED.
  EXPECT_EQ(unmodelled(), CUDA_ERROR_NOT_SUPPORTED);
  // Waits for the launches issued above before the library handle is closed.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  dlclose(lib);
}

}  // namespace
