// Driver and NVML calls that numba-cuda's and cuda-python's own test suites
// make, each as cuda.h (or NVML's documentation) describes it, reached as
// those libraries reach them: through cuGetProcAddress, and dlsym for NVML.
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim_fixture.h"

using namespace simtest;

namespace {

template <class F>
F Proc(const char* name) {
  using Query = CUresult (*)(const char*, void**, int, cuuint64_t, CUdriverProcAddressQueryResult*);
  // Each call opens the driver library again; dlopen of a library that is already loaded hands
  // back its existing handle, so lookups keep going to the one driver the fixture uses.
  void* lib = dlopen("libcuda.so.1", RTLD_NOW);
  auto query = lib ? reinterpret_cast<Query>(dlsym(lib, "cuGetProcAddress_v2")) : nullptr;
  void* fn = nullptr;
  CUdriverProcAddressQueryResult status{};
  // The name is the base symbol with no version suffix, and the driver returns the variant that
  // matches the header's CUDA_VERSION. Later lookups such as "cuCtxCreate" are therefore cast to
  // the signature cuda.h gives that name. A missing library, a missing cuGetProcAddress_v2 or a
  // failed lookup all yield nullptr, which each test checks with ASSERT before calling. Only the
  // CUresult decides this; the query-result output is not looked at.
  if (!query || query(name, &fn, CUDA_VERSION, CU_GET_PROC_ADDRESS_DEFAULT, &status) != CUDA_SUCCESS) return nullptr;
  return reinterpret_cast<F>(fn);
}

// Variables of every kind a PTX module declares; the extern one it does not define.
const char kPtx[] = R"(.version 8.8
.target sm_90
.address_size 64

.visible .global .align 4 .b8 table[40];
.const .align 8 .f64 coeffs[3];
.global .u32 counter;
.extern .global .align 4 .b8 elsewhere[16];

.visible .entry step(
	.param .u64 step_param_0
)
{
	ret;
}
)";

// Reads a whole file as bytes. A path that cannot be opened gives an empty vector, because the
// stream iterator starts at its end; the caller reads that as "no cubin".
std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator copies raw bytes and skips nothing, which a binary image needs.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LibraryCalls : public SimFixture {
 protected:
  // Every test here calls driver entry points that need a current context, such as
  // cuModuleLoadData and cuMemAlloc.
  void SetUp() override {
    SimFixture::SetUp();
    // cudaFree(nullptr) makes the runtime initialise before any test body runs.
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);  // the primary context, current
  }
};

using GetGlobalFn = CUresult (*)(CUdeviceptr*, size_t*, CUmodule, const char*);
using LibGetGlobalFn = CUresult (*)(CUdeviceptr*, size_t*, CUlibrary, const char*);
using LibLoadFn = CUresult (*)(CUlibrary*, const void*, CUjit_option*, void**, unsigned, CUlibraryOption*, void**,
                               unsigned);

// __constant__ and global arrays: found by name in a PTX image's declarations
// and in a cubin's symbols, each one device allocation of its size.
TEST_F(LibraryCalls, ModuleAndLibraryGlobals) {
  auto load = Proc<CUresult (*)(CUmodule*, const void*)>("cuModuleLoadData");
  auto getGlobal = Proc<GetGlobalFn>("cuModuleGetGlobal");
  auto libLoad = Proc<LibLoadFn>("cuLibraryLoadData");
  auto libGlobal = Proc<LibGetGlobalFn>("cuLibraryGetGlobal");
  // Stops the test before a null entry point could be called.
  ASSERT_TRUE(load && getGlobal && libLoad && libGlobal);
  std::vector<uint8_t> cubin;
  // With the variable unset or empty, cubin stays empty and the cubin cases below are skipped.
  if (const char* path = std::getenv("SIMGPU_SAMPLE_CUBIN"); path && *path) cubin = ReadFile(path);

  struct Case {
    const char* image;  // "ptx" or "cubin"
    const char* name;
    size_t size;  // 0: not found
  };
  // The PTX sizes follow kPtx's declarations: table is .b8[40] (40 bytes), coeffs is .f64[3] (3 ×
  // 8 = 24), counter is one .u32 (4). "tab" is a prefix of "table", so lookups must match whole
  // names. The cubin names are looked up exactly as they appear in its symbols.
  const Case cases[] = {
      {"ptx", "table", 40},
      {"ptx", "coeffs", 24},
      {"ptx", "counter", 4},
      {"ptx", "elsewhere", 0},  // declared extern: defined elsewhere
      {"ptx", "step", 0},       // a kernel, no variable
      {"ptx", "tab", 0},
      {"cubin", "_ZN6sample6countsE", 20},
      {"cubin", "_ZN6sample12coefficientsE", 24},
      {"cubin", "_ZN6sample5scaleEPffi", 0},
  };
  // Each case loads a fresh module and a fresh library from its image, so no case depends on
  // lookups made by an earlier one.
  for (const Case& c : cases) {
    const bool isPtx = std::strcmp(c.image, "ptx") == 0;
    if (!isPtx && cubin.empty()) continue;  // nvcc not available
    // Both loaders take either image through the same pointer. The PTX text ends at the array's
    // terminating NUL.
    const void* image = isPtx ? static_cast<const void*>(kPtx) : cubin.data();
    CUmodule m = nullptr;
    ASSERT_EQ(load(&m, image), CUDA_SUCCESS) << c.name;
    CUlibrary lib = nullptr;
    // No JIT options and no library options, with every count 0.
    ASSERT_EQ(libLoad(&lib, image, nullptr, nullptr, 0, nullptr, nullptr, 0), CUDA_SUCCESS) << c.name;
    CUdeviceptr p = 0, again = 0, fromLib = 0;
    size_t bytes = 0;
    // Names that are extern, that belong to a kernel, or that are absent must fail in both the
    // module and the library.
    if (c.size == 0) {
      EXPECT_EQ(getGlobal(&p, &bytes, m, c.name), CUDA_ERROR_NOT_FOUND) << c.name;
      EXPECT_EQ(libGlobal(&p, &bytes, lib, c.name), CUDA_ERROR_NOT_FOUND) << c.name;
      continue;
    }
    ASSERT_EQ(getGlobal(&p, &bytes, m, c.name), CUDA_SUCCESS) << c.name;
    EXPECT_EQ(bytes, c.size) << c.name;
    // A second lookup with the size output omitted must give the same address, so one module holds
    // one copy of each variable.
    ASSERT_EQ(getGlobal(&again, nullptr, m, c.name), CUDA_SUCCESS) << c.name;  // either output may be omitted
    EXPECT_EQ(again, p) << c.name;
    // Cleared so that the library lookup has to write the size itself.
    bytes = 0;
    ASSERT_EQ(libGlobal(&fromLib, &bytes, lib, c.name), CUDA_SUCCESS) << c.name;
    EXPECT_EQ(bytes, c.size) << c.name;
    // A module and a library loaded separately from one image each hold their own storage for the
    // variable.
    EXPECT_NE(fromLib, p) << c.name;  // another module's copy
    // Device memory of the variable's size: written and read back.
    std::vector<uint8_t> in(c.size, 0x5a), out(c.size, 0);
    // The runtime's cudaMemcpy takes the driver's address as it is. The whole reported size must
    // be writable and readable.
    ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(p), in.data(), c.size, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out.data(), reinterpret_cast<void*>(p), c.size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(out, in) << c.name;
  }
  CUmodule m = nullptr;
  ASSERT_EQ(load(&m, kPtx), CUDA_SUCCESS);
  CUdeviceptr p = 0;
  // A null name is an invalid value, and a null module or library is an invalid handle.
  EXPECT_EQ(getGlobal(&p, nullptr, m, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(getGlobal(&p, nullptr, nullptr, "table"), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(libGlobal(&p, nullptr, nullptr, "table"), CUDA_ERROR_INVALID_HANDLE);
}

// Mapped host memory: registered ranges and page-locked allocations have a
// device address (the same, with unified addressing).
TEST_F(LibraryCalls, HostRegistrationAndDevicePointers) {
  auto reg = Proc<CUresult (*)(void*, size_t, unsigned)>("cuMemHostRegister");
  auto unreg = Proc<CUresult (*)(void*)>("cuMemHostUnregister");
  auto devPtr = Proc<CUresult (*)(CUdeviceptr*, void*, unsigned)>("cuMemHostGetDevicePointer");
  auto hostAlloc = Proc<CUresult (*)(void**, size_t, unsigned)>("cuMemHostAlloc");
  auto freeHost = Proc<CUresult (*)(void*)>("cuMemFreeHost");
  ASSERT_TRUE(reg && unreg && devPtr && hostAlloc && freeHost);
  // aligned_alloc needs the size to be a multiple of the alignment; 4 * page is.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* buf = std::aligned_alloc(page, 4 * page);
  ASSERT_NE(buf, nullptr);
  CUdeviceptr d = 0;
  // Before registration, buf has no device address.
  EXPECT_EQ(devPtr(&d, buf, 0), CUDA_ERROR_INVALID_VALUE) << "not registered yet";
  struct Case {
    const char* what;
    void* p;
    size_t size;
    unsigned flags;
    CUresult expected;
  };
  // Order matters. The first case registers pages 0–1. The second starts inside page 1 and so
  // overlaps. The third and fourth target page 2, which is not registered, so their failures come
  // only from flag 0x100 and from size 0. The last passes a null pointer.
  const Case cases[] = {
      {"mapped, portable", buf, 2 * page, CU_MEMHOSTREGISTER_DEVICEMAP | CU_MEMHOSTREGISTER_PORTABLE, CUDA_SUCCESS},
      {"overlapping", static_cast<char*>(buf) + page, page, 0, CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED},
      {"unknown flag", static_cast<char*>(buf) + 2 * page, page, 0x100, CUDA_ERROR_INVALID_VALUE},
      {"no size", static_cast<char*>(buf) + 2 * page, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"null", nullptr, page, 0, CUDA_ERROR_INVALID_VALUE},
  };
  for (const Case& c : cases) EXPECT_EQ(reg(c.p, c.size, c.flags), c.expected) << c.what;
  // Offset 100 shows that any address inside the registered range maps, not just its base.
  void* inside = static_cast<char*>(buf) + 100;
  ASSERT_EQ(devPtr(&d, inside, 0), CUDA_SUCCESS);
  // The device address equals the host address, as the test's header comment gives for unified
  // addressing.
  EXPECT_EQ(d, reinterpret_cast<CUdeviceptr>(inside));
  EXPECT_EQ(devPtr(&d, inside, 1), CUDA_ERROR_INVALID_VALUE) << "flags must be 0";
  EXPECT_EQ(devPtr(nullptr, inside, 0), CUDA_ERROR_INVALID_VALUE);
  // Unregistering goes by the base address. A second unregister reports "not registered", and the
  // mapping is gone afterwards.
  EXPECT_EQ(unreg(buf), CUDA_SUCCESS);
  EXPECT_EQ(unreg(buf), CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED);
  EXPECT_EQ(devPtr(&d, inside, 0), CUDA_ERROR_INVALID_VALUE);
  std::free(buf);

  void* pinned = nullptr;
  // cuMemHostAlloc needs CU_MEMHOSTALLOC_DEVICEMAP here for the pinned block to have a device
  // address at all.
  ASSERT_EQ(hostAlloc(&pinned, 4096, CU_MEMHOSTALLOC_DEVICEMAP), CUDA_SUCCESS);
  ASSERT_EQ(devPtr(&d, pinned, 0), CUDA_SUCCESS);
  EXPECT_EQ(d, reinterpret_cast<CUdeviceptr>(pinned));
  EXPECT_EQ(freeHost(pinned), CUDA_SUCCESS);
}

// The allocation a device address lies in, and the context a stream belongs to.
TEST_F(LibraryCalls, AddressRangesAndStreamContexts) {
  auto alloc = Proc<CUresult (*)(CUdeviceptr*, size_t)>("cuMemAlloc");
  auto memFree = Proc<CUresult (*)(CUdeviceptr)>("cuMemFree");
  auto range = Proc<CUresult (*)(CUdeviceptr*, size_t*, CUdeviceptr)>("cuMemGetAddressRange");
  auto streamCtx = Proc<CUresult (*)(CUstream, CUcontext*)>("cuStreamGetCtx");
  auto streamCreate = Proc<CUresult (*)(CUstream*, unsigned)>("cuStreamCreate");
  auto streamDestroy = Proc<CUresult (*)(CUstream)>("cuStreamDestroy");
  auto ctxCreate = Proc<CUresult (*)(CUcontext*, CUctxCreateParams*, unsigned, CUdevice)>("cuCtxCreate");
  auto ctxDestroy = Proc<CUresult (*)(CUcontext)>("cuCtxDestroy");
  auto ctxCurrent = Proc<CUresult (*)(CUcontext*)>("cuCtxGetCurrent");
  ASSERT_TRUE(alloc && memFree && range && streamCtx && streamCreate && streamDestroy && ctxCreate && ctxDestroy &&
              ctxCurrent);
  CUdeviceptr d = 0;
  // With a 1000-byte allocation, querying d + 999 (its last byte) must give base d and size 1000.
  // The containing allocation is therefore found from any interior address.
  ASSERT_EQ(alloc(&d, 1000), CUDA_SUCCESS);
  CUdeviceptr base = 0;
  size_t size = 0;
  ASSERT_EQ(range(&base, &size, d + 999), CUDA_SUCCESS);
  EXPECT_EQ(base, d);
  EXPECT_EQ(size, 1000u);
  // Either output may be null.
  EXPECT_EQ(range(nullptr, &size, d), CUDA_SUCCESS);
  EXPECT_EQ(range(&base, nullptr, d), CUDA_SUCCESS);
  int host = 0;
  // A stack address is in no allocation the driver holds.
  EXPECT_EQ(range(&base, &size, reinterpret_cast<CUdeviceptr>(&host)), CUDA_ERROR_NOT_FOUND);
  ASSERT_EQ(memFree(d), CUDA_SUCCESS);
  // Freeing removes the range, so the old base is no longer found.
  EXPECT_EQ(range(&base, &size, d), CUDA_ERROR_NOT_FOUND);

  // Mapped host memory, through its device pointer.
  auto hostAlloc = Proc<CUresult (*)(void**, size_t, unsigned)>("cuMemHostAlloc");
  auto devPtr = Proc<CUresult (*)(CUdeviceptr*, void*, unsigned)>("cuMemHostGetDevicePointer");
  auto freeHost = Proc<CUresult (*)(void*)>("cuMemFreeHost");
  ASSERT_TRUE(hostAlloc && devPtr && freeHost);
  void* pinned = nullptr;
  // The same range lookup works through the mapped device pointer. Its last byte, at offset 2999,
  // gives back base mapped and size 3000.
  ASSERT_EQ(hostAlloc(&pinned, 3000, CU_MEMHOSTALLOC_DEVICEMAP), CUDA_SUCCESS);
  CUdeviceptr mapped = 0;
  ASSERT_EQ(devPtr(&mapped, pinned, 0), CUDA_SUCCESS);
  base = 0;
  size = 0;
  ASSERT_EQ(range(&base, &size, mapped + 2999), CUDA_SUCCESS);
  EXPECT_EQ(base, mapped);
  EXPECT_EQ(size, 3000u);
  ASSERT_EQ(freeHost(pinned), CUDA_SUCCESS);
  // cuMemFreeHost removes the mapped range as well.
  EXPECT_EQ(range(&base, &size, mapped), CUDA_ERROR_NOT_FOUND);

  CUcontext primary = nullptr, got = nullptr;
  ASSERT_EQ(ctxCurrent(&primary), CUDA_SUCCESS);
  CUstream s = nullptr;
  ASSERT_EQ(streamCreate(&s, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  // While the primary context is current, the created stream, the NULL stream and both special
  // stream handles all belong to it.
  const CUstream inPrimary[] = {s, nullptr, CU_STREAM_LEGACY, CU_STREAM_PER_THREAD};
  for (CUstream st : inPrimary) {
    ASSERT_EQ(streamCtx(st, &got), CUDA_SUCCESS);
    EXPECT_EQ(got, primary);
  }
  EXPECT_EQ(streamCtx(s, nullptr), CUDA_ERROR_INVALID_VALUE);
  CUcontext created = nullptr;
  // cuCtxCreate makes the new context current, so streams created after it belong to it.
  ASSERT_EQ(ctxCreate(&created, nullptr, 0, 0), CUDA_SUCCESS);
  CUstream own = nullptr;
  ASSERT_EQ(streamCreate(&own, 0), CUDA_SUCCESS);
  ASSERT_EQ(streamCtx(own, &got), CUDA_SUCCESS);
  EXPECT_EQ(got, created);
  // s was created under the primary context and keeps it after another context becomes current.
  ASSERT_EQ(streamCtx(s, &got), CUDA_SUCCESS);
  EXPECT_EQ(got, primary) << "a stream keeps its context";
  // The NULL stream follows whichever context is current, here the created one.
  ASSERT_EQ(streamCtx(nullptr, &got), CUDA_SUCCESS);
  EXPECT_EQ(got, created) << "the NULL stream is the current context's";
  // own is destroyed while its context still exists; then the context goes, then s.
  EXPECT_EQ(streamDestroy(own), CUDA_SUCCESS);
  EXPECT_EQ(ctxDestroy(created), CUDA_SUCCESS);
  EXPECT_EQ(streamDestroy(s), CUDA_SUCCESS);
}

// Occupancy of a driver function, and the attributes a kernel's user may set.
TEST_F(LibraryCalls, KernelAttributesAndOccupancy) {
  auto libLoad = Proc<LibLoadFn>("cuLibraryLoadData");
  auto libKernel = Proc<CUresult (*)(CUkernel*, CUlibrary, const char*)>("cuLibraryGetKernel");
  auto kernelFn = Proc<CUresult (*)(CUfunction*, CUkernel)>("cuKernelGetFunction");
  auto active = Proc<CUresult (*)(int*, CUfunction, int, size_t)>("cuOccupancyMaxActiveBlocksPerMultiprocessor");
  auto activeFlags = Proc<CUresult (*)(int*, CUfunction, int, size_t, unsigned)>(
      "cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags");
  auto setAttr = Proc<CUresult (*)(CUfunction_attribute, int, CUkernel, CUdevice)>("cuKernelSetAttribute");
  auto getAttr = Proc<CUresult (*)(int*, CUfunction_attribute, CUkernel, CUdevice)>("cuKernelGetAttribute");
  auto funcSetAttr = Proc<CUresult (*)(CUfunction, CUfunction_attribute, int)>("cuFuncSetAttribute");
  auto cacheConfig = Proc<CUresult (*)(CUkernel, CUfunc_cache, CUdevice)>("cuKernelSetCacheConfig");
  ASSERT_TRUE(libLoad && libKernel && kernelFn && active && activeFlags && setAttr && getAttr && funcSetAttr &&
              cacheConfig);
  CUlibrary lib = nullptr;
  // Loads the PTX as a library; "step" is its one entry.
  ASSERT_EQ(libLoad(&lib, kPtx, nullptr, nullptr, 0, nullptr, nullptr, 0), CUDA_SUCCESS);
  CUkernel k = nullptr;
  ASSERT_EQ(libKernel(&k, lib, "step"), CUDA_SUCCESS);
  CUfunction f = nullptr;
  // The occupancy calls and cuFuncSetAttribute take a CUfunction, which is obtained from the
  // library kernel for the current context.
  ASSERT_EQ(kernelFn(&f, k), CUDA_SUCCESS);
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);

  // 32 registers a thread: a multiprocessor holds its threads' worth of blocks.
  for (int block : {1024, 256, 64}) {
    // Starts at -1, so an output that is never written fails.
    int n = -1;
    ASSERT_EQ(active(&n, f, block, 0), CUDA_SUCCESS) << block;
    // With no dynamic shared memory, only threads and the block limit bound the result. For a
    // device reporting 2048 threads and 32 blocks per multiprocessor, the blocks give 1024 → 2,
    // 256 → 8 and 64 → min(32, 32) = 32.
    EXPECT_EQ(n, std::min(prop.maxThreadsPerMultiProcessor / block, prop.maxBlocksPerMultiProcessor)) << block;
  }
  int n = 0;
  EXPECT_EQ(activeFlags(&n, f, 128, 0, CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE), CUDA_SUCCESS);
  // 0x10 is a bit outside the flags the call accepts.
  EXPECT_EQ(activeFlags(&n, f, 128, 0, 0x10), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(active(nullptr, f, 128, 0), CUDA_ERROR_INVALID_VALUE);
  // A null function is a handle error, not a value error.
  EXPECT_EQ(active(&n, nullptr, 128, 0), CUDA_ERROR_INVALID_HANDLE);

  const int optin = static_cast<int>(prop.sharedMemPerBlockOptin);
  struct Case {
    const char* what;
    CUfunction_attribute attr;
    int value;
    CUdevice dev;
    CUresult expected;
  };
  // Each limit is tried on both sides: optin passes and optin + 1 fails, a carveout of 50 passes
  // and 101 fails. The number of registers is read-only. The cluster width is refused as not
  // permitted. Device 7 is refused as an invalid device.
  const Case cases[] = {
      {"dynamic shared up to the opt-in", CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, optin, 0, CUDA_SUCCESS},
      {"dynamic shared past it", CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, optin + 1, 0,
       CUDA_ERROR_INVALID_VALUE},
      {"carveout", CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, 50, 0, CUDA_SUCCESS},
      {"carveout past 100", CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, 101, 0, CUDA_ERROR_INVALID_VALUE},
      {"registers: read only", CU_FUNC_ATTRIBUTE_NUM_REGS, 16, 0, CUDA_ERROR_INVALID_VALUE},
      {"cluster width: set at compile time", CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH, 2, 0,
       CUDA_ERROR_NOT_PERMITTED},
      {"no such device", CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, 10, 7, CUDA_ERROR_INVALID_DEVICE},
  };
  // The two accepted sets come first. The rejected values after them must leave the stored
  // settings alone, which the reads below check: optin, not optin + 1, and 50, not 101 or 10.
  for (const Case& c : cases) EXPECT_EQ(setAttr(c.attr, c.value, k, c.dev), c.expected) << c.what;
  int v = 0;
  ASSERT_EQ(getAttr(&v, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, k, 0), CUDA_SUCCESS);
  EXPECT_EQ(v, optin);
  ASSERT_EQ(getAttr(&v, CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, k, 0), CUDA_SUCCESS);
  EXPECT_EQ(v, 50);
  EXPECT_EQ(setAttr(CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, 10, nullptr, 0), CUDA_ERROR_INVALID_HANDLE);
  // Through the CUfunction, the dynamic shared size is settable, but the maximum threads per block
  // is read-only.
  EXPECT_EQ(funcSetAttr(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 1024), CUDA_SUCCESS);
  EXPECT_EQ(funcSetAttr(f, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 1), CUDA_ERROR_INVALID_VALUE);

  EXPECT_EQ(cacheConfig(k, CU_FUNC_CACHE_PREFER_SHARED, 0), CUDA_SUCCESS);
  // A value no enumerator has, as a program may pass it (the enumeration is passed as an int).
  auto rawCacheConfig = reinterpret_cast<CUresult (*)(CUkernel, int, CUdevice)>(cacheConfig);
  EXPECT_EQ(rawCacheConfig(k, 9, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cacheConfig(k, CU_FUNC_CACHE_PREFER_L1, 7), CUDA_ERROR_INVALID_DEVICE);
  EXPECT_EQ(cacheConfig(nullptr, CU_FUNC_CACHE_PREFER_L1, 0), CUDA_ERROR_INVALID_HANDLE);
}

// cudaProfiler.h's functions are found like cuda.h's; a graph made by the driver.
TEST_F(LibraryCalls, ProfilerControlAndDriverGraphs) {
  auto start = Proc<CUresult (*)()>("cuProfilerStart");
  auto stop = Proc<CUresult (*)()>("cuProfilerStop");
  auto create = Proc<CUresult (*)(CUgraph*, unsigned)>("cuGraphCreate");
  ASSERT_TRUE(start && stop && create);
  // Clears the log so the count below sees only this test's calls.
  simgpu_call_log_clear();
  EXPECT_EQ(start(), CUDA_SUCCESS);
  EXPECT_EQ(stop(), CUDA_SUCCESS);
  // Each call leaves one log entry written as name, arguments and "=" result. Exactly one such
  // entry shows that cuProfilerStart reached the simulator and returned 0.
  EXPECT_EQ(simgpu_call_log_count("cuProfilerStart()=0"), 1u);
  CUgraph g = nullptr;
  ASSERT_EQ(create(&g, 0), CUDA_SUCCESS);
  // Preset to 99, so an unwritten count fails.
  size_t nodes = 99;
  // The driver's graph handle is handed to the runtime by a cast, and the runtime must see an
  // empty graph.
  ASSERT_EQ(cudaGraphGetNodes(reinterpret_cast<cudaGraph_t>(g), nullptr, &nodes), cudaSuccess);
  EXPECT_EQ(nodes, 0u);
  EXPECT_EQ(cudaGraphDestroy(reinterpret_cast<cudaGraph_t>(g)), cudaSuccess);
  // Flags other than 0 are refused.
  EXPECT_EQ(create(&g, 1), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(create(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
}

// The driver's capture query sees the runtime's capture: its graph and the
// nodes the next captured work depends on.
TEST_F(LibraryCalls, CaptureInfoOfTheDriver) {
  using InfoFn = CUresult (*)(CUstream, CUstreamCaptureStatus*, cuuint64_t*, CUgraph*, const CUgraphNode**,
                              const CUgraphEdgeData**, size_t*);
  auto info = Proc<InfoFn>("cuStreamGetCaptureInfo");
  ASSERT_NE(info, nullptr);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  void* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);
  auto cs = reinterpret_cast<CUstream>(s);
  // Preset to ACTIVE, so the call has to overwrite it with NONE.
  CUstreamCaptureStatus status = CU_STREAM_CAPTURE_STATUS_ACTIVE;
  ASSERT_EQ(info(cs, &status, nullptr, nullptr, nullptr, nullptr, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(status, CU_STREAM_CAPTURE_STATUS_NONE);
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
  // One captured memset gives the graph one node, hence the single dependency expected below.
  ASSERT_EQ(cudaMemsetAsync(dev, 0, 256, s), cudaSuccess);
  cuuint64_t id = 0;
  CUgraph graph = nullptr;
  const CUgraphNode* deps = nullptr;
  // A non-null marker that is never dereferenced. It lets the test see the call write nullptr for
  // default edges.
  const CUgraphEdgeData* edges = reinterpret_cast<const CUgraphEdgeData*>(1);
  size_t numDeps = 0;
  ASSERT_EQ(info(cs, &status, &id, &graph, &deps, &edges, &numDeps), CUDA_SUCCESS);
  EXPECT_EQ(status, CU_STREAM_CAPTURE_STATUS_ACTIVE);
  EXPECT_NE(id, 0u);
  EXPECT_NE(graph, nullptr);
  EXPECT_EQ(numDeps, 1u);  // the captured set
  ASSERT_NE(deps, nullptr);
  EXPECT_EQ(edges, nullptr);  // default edges only
  cudaStreamCaptureStatus rtStatus{};
  unsigned long long rtId = 0;
  // The runtime's query gives the same capture id, so the driver and the runtime see one capture.
  ASSERT_EQ(cudaStreamGetCaptureInfo(s, &rtStatus, &rtId, nullptr, nullptr, nullptr, nullptr), cudaSuccess);
  EXPECT_EQ(rtId, id);
  // Status is the one output that cannot be omitted.
  EXPECT_EQ(info(cs, nullptr, &id, nullptr, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
  // Edge data is asked for without the dependency array and its count.
  EXPECT_EQ(info(cs, &status, nullptr, nullptr, nullptr, &edges, nullptr), CUDA_ERROR_INVALID_VALUE);
  cudaGraph_t captured = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s, &captured), cudaSuccess);
  // After the capture ends, the stream reports no capture.
  ASSERT_EQ(info(cs, &status, nullptr, nullptr, nullptr, nullptr, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(status, CU_STREAM_CAPTURE_STATUS_NONE);
  cudaGraphDestroy(captured);
  cudaFree(dev);
  cudaStreamDestroy(s);
}

// A location's current pool: the device's; no host or managed pools on the simulated device.
TEST_F(LibraryCalls, MemoryPoolOfALocation) {
  auto getPool = Proc<CUresult (*)(CUmemoryPool*, CUmemLocation*, CUmemAllocationType)>("cuMemGetMemPool");
  auto devicePool = Proc<CUresult (*)(CUmemoryPool*, CUdevice)>("cuDeviceGetMemPool");
  ASSERT_TRUE(getPool && devicePool);
  CUmemoryPool current = nullptr;
  // current is the device pool that the location query must also give for device 0.
  ASSERT_EQ(devicePool(&current, 0), CUDA_SUCCESS);
  struct Case {
    const char* what;
    CUmemLocation where;
    CUmemAllocationType type;
    CUresult expected;
  };
  const Case cases[] = {
      {"device 0", {CU_MEM_LOCATION_TYPE_DEVICE, 0}, CU_MEM_ALLOCATION_TYPE_PINNED, CUDA_SUCCESS},
      {"no such device", {CU_MEM_LOCATION_TYPE_DEVICE, 9}, CU_MEM_ALLOCATION_TYPE_PINNED, CUDA_ERROR_INVALID_VALUE},
      {"host", {CU_MEM_LOCATION_TYPE_HOST, 0}, CU_MEM_ALLOCATION_TYPE_PINNED, CUDA_ERROR_NOT_SUPPORTED},
      {"managed, no location", {CU_MEM_LOCATION_TYPE_NONE, 0}, CU_MEM_ALLOCATION_TYPE_MANAGED,
       CUDA_ERROR_NOT_SUPPORTED},
      {"pinned, no location", {CU_MEM_LOCATION_TYPE_NONE, 0}, CU_MEM_ALLOCATION_TYPE_PINNED, CUDA_ERROR_INVALID_VALUE},
      {"no type", {CU_MEM_LOCATION_TYPE_DEVICE, 0}, CU_MEM_ALLOCATION_TYPE_INVALID, CUDA_ERROR_INVALID_VALUE},
  };
  // Taken by value because getPool takes a non-const CUmemLocation pointer.
  for (Case c : cases) {
    CUmemoryPool pool = nullptr;
    EXPECT_EQ(getPool(&pool, &c.where, c.type), c.expected) << c.what;
    // A pool is compared only when the call succeeded; failed cases leave it unchecked.
    if (c.expected == CUDA_SUCCESS) {
      EXPECT_EQ(pool, current) << c.what;
    }
  }
  CUmemLocation dev0{CU_MEM_LOCATION_TYPE_DEVICE, 0};
  // A null pool output is refused.
  EXPECT_EQ(getPool(nullptr, &dev0, CU_MEM_ALLOCATION_TYPE_PINNED), CUDA_ERROR_INVALID_VALUE);
}

// The calls of those suites the simulator still lacks, each one a real driver
// may refuse (no IPC, no shareable pool handles, no textures of the driver's
// own, no kernel parameter layout): found, "not supported", one log line each.
TEST_F(LibraryCalls, CallsStillUnsimulatedSayNotSupportedInTheLog) {
  const char* names[] = {"cuIpcGetEventHandle",      "cuIpcGetMemHandle",  "cuMemPoolExportToShareableHandle",
                         "cuTexObjectCreate",        "cuKernelGetParamInfo", "cuMemcpy3DAsync",
                         "cuPointerGetAttributes"};
  for (const char* name : names) {
    // Cast to a no-argument form: these calls are checked only for their status and their single
    // log entry.
    auto fn = Proc<CUresult (*)()>(name);
    ASSERT_NE(fn, nullptr) << name;
    // Cleared for each name, so the count of 1 belongs to this call.
    simgpu_call_log_clear();
    EXPECT_EQ(fn(), CUDA_ERROR_NOT_SUPPORTED) << name;
    EXPECT_EQ(simgpu_call_log_count(name), 1u) << name;
  }
}

size_t ResidentBytes() {
  // The first two fields of /proc/self/statm are total and resident sizes in pages. If the file
  // cannot be read, both stay 0 and the result is 0.
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A tenth of the simulated device as managed memory: backed where it is
// touched, as real managed memory is, not all at once.
TEST_F(LibraryCalls, LargeManagedAllocationIsBackedWhereTouched) {
  auto allocManaged = Proc<CUresult (*)(CUdeviceptr*, size_t, unsigned)>("cuMemAllocManaged");
  auto memFree = Proc<CUresult (*)(CUdeviceptr)>("cuMemFree");
  auto range = Proc<CUresult (*)(CUdeviceptr*, size_t*, CUdeviceptr)>("cuMemGetAddressRange");
  ASSERT_TRUE(allocManaged && memFree && range);
  // 8 GiB: 8 << 30 bytes.
  constexpr size_t kBytes = size_t(8) << 30;
  const size_t before = ResidentBytes();
  CUdeviceptr d = 0;
  ASSERT_EQ(allocManaged(&d, kBytes, CU_MEM_ATTACH_GLOBAL), CUDA_SUCCESS);
  // volatile keeps the compiler from dropping these reads and writes; the touches are what the
  // test measures.
  auto* bytes = reinterpret_cast<volatile uint8_t*>(d);
  EXPECT_EQ(bytes[kBytes / 2], 0);  // zeroed, as every simulated allocation
  // Touches the first and last bytes, which lie in pages 8 GiB apart.
  bytes[0] = 1;
  bytes[kBytes - 1] = 2;
  // The growth must stay under 256 MiB (256 << 20), far below the 8 GiB allocated. The whole
  // allocation must not be backed at once.
  EXPECT_LT(ResidentBytes(), before + (size_t(256) << 20));
  CUdeviceptr base = 0;
  size_t size = 0;
  // Querying the last byte finds the whole 8 GiB range from its base.
  ASSERT_EQ(range(&base, &size, d + kBytes - 1), CUDA_SUCCESS);
  EXPECT_EQ(base, d);
  EXPECT_EQ(size, kBytes);
  cudaPointerAttributes attr{};
  // The runtime classifies an allocation made through the driver as managed.
  ASSERT_EQ(cudaPointerGetAttributes(&attr, reinterpret_cast<void*>(d)), cudaSuccess);
  EXPECT_EQ(attr.type, cudaMemoryTypeManaged);
  EXPECT_EQ(memFree(d), CUDA_SUCCESS);
  // Freed by the runtime too.
  void* m = nullptr;
  ASSERT_EQ(cudaMallocManaged(&m, kBytes), cudaSuccess);
  // Measured right after allocating, before any touch. The runtime's managed allocation must not
  // be backed up front either.
  EXPECT_LT(ResidentBytes(), before + (size_t(256) << 20));
  EXPECT_EQ(cudaFree(m), cudaSuccess);
}

// The system's driver, as NVML reports it; declared here (NVML has no header in the toolkit).
struct DriverBranchInfo {
  // Set by the caller before the call; the call checks it against the struct form it accepts.
  unsigned int version;
  char branch[80];
};
TEST_F(LibraryCalls, NvmlSystemDriverVersionAndBranch) {
  // NVML is opened directly and its entry points found by dlsym. Its calls return int status
  // codes, with 0 for success.
  void* lib = dlopen("libnvidia-ml.so.1", RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto init = reinterpret_cast<int (*)()>(dlsym(lib, "nvmlInit_v2"));
  auto shutdown = reinterpret_cast<int (*)()>(dlsym(lib, "nvmlShutdown"));
  auto version = reinterpret_cast<int (*)(char*, unsigned)>(dlsym(lib, "nvmlSystemGetDriverVersion"));
  auto branch = reinterpret_cast<int (*)(DriverBranchInfo*, unsigned)>(dlsym(lib, "nvmlSystemGetDriverBranch"));
  ASSERT_TRUE(init && shutdown && version && branch);
  char text[80] = {};
  // Calls made before nvmlInit_v2 fail with the code named in the message.
  EXPECT_EQ(version(text, sizeof text), 1) << "NVML_ERROR_UNINITIALIZED";
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(version(text, sizeof text), 0);
  EXPECT_STREQ(text, "580.65.06");
  // A 4-byte buffer is too short for the version string.
  EXPECT_EQ(version(text, 4), 7) << "NVML_ERROR_INSUFFICIENT_SIZE";
  EXPECT_EQ(version(nullptr, sizeof text), 2) << "NVML_ERROR_INVALID_ARGUMENT";
  DriverBranchInfo info{};
  // The struct's size in the low bits and 1 at bit 24. The plain 1 set further down lacks this
  // form and is refused.
  info.version = unsigned(sizeof info) | (1u << 24);
  // The length passed is the branch array's 80 bytes.
  ASSERT_EQ(branch(&info, sizeof info.branch), 0);
  EXPECT_STREQ(info.branch, "r580_00");
  // 3 bytes are too short for the branch name.
  EXPECT_EQ(branch(&info, 3), 7) << "NVML_ERROR_INSUFFICIENT_SIZE";
  info.version = 1;
  EXPECT_EQ(branch(&info, sizeof info.branch), 25) << "NVML_ERROR_ARGUMENT_VERSION_MISMATCH";
  EXPECT_EQ(branch(nullptr, 80), 2);
  EXPECT_EQ(shutdown(), 0);
}

}  // namespace

// One pointer attribute at a time, for each kind of memory the simulator
// holds; attributes it does not model say so instead of answering.
TEST_F(LibraryCalls, PointerAttributesOneAtATime) {
  auto get = Proc<CUresult (*)(void*, CUpointer_attribute, CUdeviceptr)>("cuPointerGetAttribute");
  auto alloc = Proc<CUresult (*)(CUdeviceptr*, size_t)>("cuMemAlloc");
  auto managed = Proc<CUresult (*)(CUdeviceptr*, size_t, unsigned)>("cuMemAllocManaged");
  auto hostAlloc = Proc<CUresult (*)(void**, size_t, unsigned)>("cuMemHostAlloc");
  auto memFree = Proc<CUresult (*)(CUdeviceptr)>("cuMemFree");
  auto freeHost = Proc<CUresult (*)(void*)>("cuMemFreeHost");
  ASSERT_TRUE(get && alloc && managed && hostAlloc && memFree && freeHost);
  CUdeviceptr dev = 0, um = 0;
  void* pinned = nullptr;
  // Sizes 1000, 2000 and 3000 differ, so the range size reported tells which allocation was found.
  ASSERT_EQ(alloc(&dev, 1000), CUDA_SUCCESS);
  ASSERT_EQ(managed(&um, 2000, CU_MEM_ATTACH_GLOBAL), CUDA_SUCCESS);
  ASSERT_EQ(hostAlloc(&pinned, 3000, CU_MEMHOSTALLOC_DEVICEMAP), CUDA_SUCCESS);
  const auto host = reinterpret_cast<CUdeviceptr>(pinned);
  int unknown = 0;
  // A stack address that no allocation holds.
  const auto stray = reinterpret_cast<CUdeviceptr>(&unknown);
  // The expected answers for each kind. Managed memory reports device memory type while also
  // having a host pointer and is_managed 1; pinned memory reports host type.
  const struct {
    const char* what;
    CUdeviceptr base;
    size_t size;
    unsigned type;
    int isManaged;
    bool hostPointer;
  } kMemory[] = {
      {"device", dev, 1000, CU_MEMORYTYPE_DEVICE, 0, false},
      {"managed", um, 2000, CU_MEMORYTYPE_DEVICE, 1, true},
      {"pinned", host, 3000, CU_MEMORYTYPE_HOST, 0, true},
  };
  for (const auto& m : kMemory) {
    // The last byte of each allocation, so every attribute must come from the containing
    // allocation.
    const CUdeviceptr inside = m.base + m.size - 1;
    unsigned type = 0;
    ASSERT_EQ(get(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, inside), CUDA_SUCCESS) << m.what;
    EXPECT_EQ(type, m.type) << m.what;
    CUdeviceptr d = 0;
    ASSERT_EQ(get(&d, CU_POINTER_ATTRIBUTE_DEVICE_POINTER, inside), CUDA_SUCCESS) << m.what;
    // The device pointer is the queried address itself, not the allocation's base.
    EXPECT_EQ(d, inside) << m.what;
    void* h = nullptr;
    // Plain device memory has no host pointer, which gives an invalid value.
    EXPECT_EQ(get(&h, CU_POINTER_ATTRIBUTE_HOST_POINTER, inside), m.hostPointer ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE)
        << m.what;
    if (m.hostPointer) {
      EXPECT_EQ(h, reinterpret_cast<void*>(inside)) << m.what;
    }
    int flag = -1;
    ASSERT_EQ(get(&flag, CU_POINTER_ATTRIBUTE_IS_MANAGED, inside), CUDA_SUCCESS) << m.what;
    EXPECT_EQ(flag, m.isManaged) << m.what;
    int ordinal = -1;
    ASSERT_EQ(get(&ordinal, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, inside), CUDA_SUCCESS) << m.what;
    EXPECT_EQ(ordinal, 0) << m.what;
    CUdeviceptr start = 0;
    ASSERT_EQ(get(&start, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR, inside), CUDA_SUCCESS) << m.what;
    EXPECT_EQ(start, m.base) << m.what;
    size_t size = 0;
    ASSERT_EQ(get(&size, CU_POINTER_ATTRIBUTE_RANGE_SIZE, inside), CUDA_SUCCESS) << m.what;
    EXPECT_EQ(size, m.size) << m.what;
    // Reset, because the is-managed query wrote it, so the mapped query has to write its own
    // answer.
    flag = -1;
    ASSERT_EQ(get(&flag, CU_POINTER_ATTRIBUTE_MAPPED, inside), CUDA_SUCCESS) << m.what;
    // Each of the three kinds reports mapped as 1.
    EXPECT_EQ(flag, 1) << m.what;
  }
  const CUpointer_attribute kAttributes[] = {
      CU_POINTER_ATTRIBUTE_MEMORY_TYPE,      CU_POINTER_ATTRIBUTE_DEVICE_POINTER, CU_POINTER_ATTRIBUTE_HOST_POINTER,
      CU_POINTER_ATTRIBUTE_IS_MANAGED,       CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR,
      CU_POINTER_ATTRIBUTE_RANGE_SIZE,       CU_POINTER_ATTRIBUTE_MAPPED};
  for (CUpointer_attribute a : kAttributes) {
    // Eight bytes hold any of these attributes' outputs: pointers, sizes and ints.
    uint64_t out = 0;
    // Every attribute fails for an address the driver does not hold, and every one refuses a null
    // output.
    EXPECT_EQ(get(&out, a, stray), CUDA_ERROR_INVALID_VALUE) << "memory the driver does not hold, attribute " << a;
    EXPECT_EQ(get(nullptr, a, dev), CUDA_ERROR_INVALID_VALUE) << a;
  }
  uint64_t id = 0;
  // Buffer ids are not modelled, so the call reports "not supported" rather than an answer.
  EXPECT_EQ(get(&id, CU_POINTER_ATTRIBUTE_BUFFER_ID, dev), CUDA_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(memFree(dev), CUDA_SUCCESS);
  EXPECT_EQ(memFree(um), CUDA_SUCCESS);
  EXPECT_EQ(freeHost(pinned), CUDA_SUCCESS);
  unsigned type = 0;
  // Once freed, dev is unknown to every query.
  EXPECT_EQ(get(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, dev), CUDA_ERROR_INVALID_VALUE) << "freed";
}
