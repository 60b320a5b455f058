// Runtime calls ordinary CUDA programs make beyond launches and copies:
// device flags, profiler control, peer access, host functions in streams,
// the occupancy calculator, page-locked and mapped host memory, copies
// between devices.
#include <cuda_profiler_api.h>
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_fixture.h"

// Programs still call cudaGetDriverEntryPoint, which CUDA 13 marks deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace simtest;

namespace {

// Empty host function whose address serves as the kernel handle. SetUp registers it under a
// mangled name, and duration settings refer to it as "occKernel".
void OccKernel() {}

class ProgramCalls : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // kernel() returns this same address, so launches and occupancy queries in every test find
    // this registration.
    simgpu_register_kernel(reinterpret_cast<const void*>(&OccKernel), "_Z9occKernelv");
  }
  const void* kernel() const { return reinterpret_cast<const void*>(&OccKernel); }
};

TEST_F(ProgramCalls, DeviceFlagsProfilerAndPeerAccessAnswerAsTheRuntime) {
  simgpu_set_device_count(2);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  unsigned flags = 0;
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  EXPECT_EQ(flags, unsigned(cudaDeviceMapHost));  // implicit for the runtime
  // Setting blocking sync keeps the map-host bit, so the reported flags hold both.
  ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  EXPECT_EQ(flags, unsigned(cudaDeviceScheduleBlockingSync | cudaDeviceMapHost));
  // Two scheduling modes at once are refused, and so is a flag value the call does not accept.
  EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleSpin | cudaDeviceScheduleYield), cudaErrorInvalidValue);
  EXPECT_EQ(cudaSetDeviceFlags(0x100), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetDeviceFlags(nullptr), cudaErrorInvalidValue);
  // Zero is accepted and puts the default flags back.
  ASSERT_EQ(cudaSetDeviceFlags(0), cudaSuccess);

  // Each of the two profiler calls gives an enter and an exit callback, so Api() holds four
  // records.
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API,
                  {CUPTI_RUNTIME_TRACE_CBID_cudaProfilerStart_v4000, CUPTI_RUNTIME_TRACE_CBID_cudaProfilerStop_v4000});
  EXPECT_EQ(cudaProfilerStart(), cudaSuccess);
  EXPECT_EQ(cudaProfilerStop(), cudaSuccess);
  EXPECT_EQ(Api().size(), 4u);

  // Device 0 can reach device 1, a device never reports itself as a peer, device 2 does not exist
  // among two devices, and a null output pointer is refused.
  int can = -1;
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 1), cudaSuccess);
  EXPECT_EQ(can, 1);
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 1, 1), cudaSuccess);
  EXPECT_EQ(can, 0);
  EXPECT_EQ(cudaDeviceCanAccessPeer(&can, 0, 2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceCanAccessPeer(nullptr, 0, 1), cudaErrorInvalidValue);

  // The rows run in order from device 0, and each expected result depends on the rows before it.
  // For example, the second enable of peer 1 gives AlreadyEnabled, and the last disable finds
  // access already off.
  struct Case {
    cudaError_t (*call)(int);
    int peer;
    cudaError_t expected;
  };
  // Captureless lambdas convert to the plain function pointer that Case::call holds.
  auto enable = [](int peer) { return cudaDeviceEnablePeerAccess(peer, 0); };
  auto disable = [](int peer) { return cudaDeviceDisablePeerAccess(peer); };
  const Case cases[] = {
      {disable, 1, cudaErrorPeerAccessNotEnabled}, {enable, 1, cudaSuccess},
      {enable, 1, cudaErrorPeerAccessAlreadyEnabled}, {enable, 0, cudaErrorInvalidDevice},
      {enable, 5, cudaErrorInvalidDevice},           {disable, 0, cudaErrorInvalidDevice},
      {disable, 1, cudaSuccess},                     {disable, 1, cudaErrorPeerAccessNotEnabled},
  };
  // Streaming i into the failure message names the failing row.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].call(cases[i].peer), cases[i].expected) << i;
  // A nonzero flags argument is refused, and the error also becomes the last error, which
  // cudaGetLastError returns and clears.
  EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // The call log stores each call with its arguments and numeric result. This text matches exactly
  // one of the two enable calls of peer 1 with flags 0.
  EXPECT_EQ(simgpu_call_log_count("cudaDeviceEnablePeerAccess(1,0)=704"), 1u);
}

// Shared record of host-function runs. mu guards all three vectors, which grow together, so entry
// i of each describes the same run.
struct Order {
  std::mutex mu;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  std::vector<uint64_t> at;
};

// User data handed to a host function: the shared record to append to, and the id to append.
struct Tag {
  Order* order;
  int id;
};

// Appends the id, the calling thread and the simulator clock under the lock, because it runs on a
// simulator thread while the test thread may read the record.
void CUDART_CB HostFn(void* p) {
  auto* t = static_cast<Tag*>(p);
  std::lock_guard<std::mutex> lk(t->order->mu);
  t->order->ran.push_back(t->id);
  t->order->threads.push_back(std::this_thread::get_id());
  t->order->at.push_back(simgpu_now());
}

// Older stream-callback form. It checks the status the stream passes in, then records exactly like
// HostFn.
void CUDART_CB StreamCb(cudaStream_t, cudaError_t status, void* p) {
  EXPECT_EQ(status, cudaSuccess);
  HostFn(p);
}

TEST_F(ProgramCalls, HostFunctionsRunOnASimulatorThreadAfterTheWorkBeforeThem) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
  // Each launch takes 20 ms of simulated time, so a host function that ran too early would have a
  // timestamp before the end of the kernel ahead of it.
  simgpu_set_kernel_duration("occKernel", 20000000, 0);  // 20 ms
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  Order order;
  // tags[1] goes to the stream callback. Its second use below is refused, so ids 1, 2 and 3 each
  // appear once.
  Tag tags[] = {{&order, 1}, {&order, 2}, {&order, 3}};
  ASSERT_EQ(cudaLaunchKernel(kernel(), dim3(1), dim3(32), nullptr, 0, s), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, HostFn, &tags[0]), cudaSuccess);
  ASSERT_EQ(cudaStreamAddCallback(s, StreamCb, &tags[1], 0), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(kernel(), dim3(1), dim3(32), nullptr, 0, s), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, HostFn, &tags[2]), cudaSuccess);
  // Nonzero flags make cudaStreamAddCallback fail without queuing anything, so order.ran stays {1,
  // 2, 3}.
  EXPECT_EQ(cudaStreamAddCallback(s, StreamCb, &tags[1], 1), cudaErrorInvalidValue);
  // A null host function is refused.
  EXPECT_EQ(cudaLaunchHostFunc(s, nullptr, nullptr), cudaErrorInvalidValue);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);  // returns only after the host functions
  cuptiActivityFlushAll(1);
  auto k = Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  ASSERT_EQ(k.size(), 2u);
  // Holds the lock while reading the record, even though the stream is already drained.
  std::lock_guard<std::mutex> lk(order.mu);
  ASSERT_EQ(order.ran, (std::vector<int>{1, 2, 3}));
  // No host function ran on the test thread.
  for (auto& t : order.threads) EXPECT_NE(t, std::this_thread::get_id());
  // Each after the kernel before it in the stream.
  EXPECT_GE(order.at[0], k[0].as<CUpti_ActivityKernel10>().end);
  EXPECT_GE(order.at[2], k[1].as<CUpti_ActivityKernel10>().end);
  // Only the successful calls appear in the log: two host functions and one stream callback.
  EXPECT_EQ(simgpu_call_log_count("hostFunction("), 2u);
  EXPECT_EQ(simgpu_call_log_count("streamCallback("), 1u);
}

// Three host functions, each sleeping 20 ms, go to streams a and b and the legacy default stream.
// A count of 3 afterwards shows that the device-wide synchronize waited for all of them.
TEST_F(ProgramCalls, DeviceSynchronizeWaitsForHostFunctionsOfEveryStream) {
  std::atomic<int> ran{0};
  cudaStream_t a = nullptr, b = nullptr;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  // A captureless lambda, so it converts to the host-function pointer type.
  auto slow = [](void* p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++*static_cast<std::atomic<int>*>(p);
  };
  for (cudaStream_t s : {a, b, static_cast<cudaStream_t>(nullptr)}) ASSERT_EQ(cudaLaunchHostFunc(s, slow, &ran), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(ran.load(), 3);
}

// Expected figures worked by hand from the default device (sm_90: 2048
// threads, 32 blocks, 64 Ki registers and 228 KiB shared memory per SM,
// 1 KiB reserved per block; 32 registers per thread).
TEST_F(ProgramCalls, OccupancyFollowsTheCalculator) {
  // Worked case {1024, 0}: 32 registers × 1024 threads is 32768 registers per block, and 65536 /
  // 32768 = 2, which is the same as the thread limit 2048 / 1024. Case {256, 49152}: (49152 +
  // 1024) = 50176 bytes per block, and 233472 / 50176 rounds down to 4, below the thread limit of
  // 8.
  struct Case {
    int blockSize;
    size_t dynamicShared;
    int expected;
  };
  const Case cases[] = {
      {128, 0, 16},       // threads: 2048 / 128
      {1024, 0, 2},       // threads and registers
      {32, 0, 32},        // the block limit
      {256, 49152, 4},    // shared memory: (48 KiB + 1 KiB reserved) per block
      {64, 100000, 2},    // beyond the default per-block limit: none until the function opts in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    // Above 48 KiB the first query gives 0 until cudaFuncSetAttribute raises the function's
    // maximum. That attribute then stays at 100000 for the rest of the test, and later checks rely
    // on it. With the opt-in, 233472 / (100000 + 1024) rounds down to 2.
    if (c.dynamicShared > 49152) {
      int n = -1;
      ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, kernel(), c.blockSize, c.dynamicShared), cudaSuccess);
      EXPECT_EQ(n, 0);
      ASSERT_EQ(cudaFuncSetAttribute(kernel(), cudaFuncAttributeMaxDynamicSharedMemorySize, 100000), cudaSuccess);
    }
    int n = -1;
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, kernel(), c.blockSize, c.dynamicShared), cudaSuccess);
    EXPECT_EQ(n, c.expected);
    n = -1;
    // The caching-override flag must not change the count.
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&n, kernel(), c.blockSize, c.dynamicShared,
                                                                     cudaOccupancyDisableCachingOverride),
              cudaSuccess);
    EXPECT_EQ(n, c.expected);
  }
  int n = 0;
  // A flag value the call does not accept is refused.
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&n, kernel(), 128, 0, 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(nullptr, kernel(), 128, 0), cudaErrorInvalidValue);
  // std::abort's address was never registered, so it is not a device function.
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, reinterpret_cast<const void*>(&std::abort), 128, 0),
            cudaErrorInvalidDeviceFunction);
  // 1 MiB is more than the device allows per block, so the request is refused and the earlier
  // 100000 stays, as checked below.
  EXPECT_EQ(cudaFuncSetAttribute(kernel(), cudaFuncAttributeMaxDynamicSharedMemorySize, 1 << 20), cudaErrorInvalidValue);
  // The device's limits come from its properties.
  ASSERT_EQ(simgpu_device_set_prop(0, "maxThreadsPerMultiProcessor", 1024), 0);
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, kernel(), 128, 0), cudaSuccess);
  EXPECT_EQ(n, 8);
  cudaFuncAttributes attr{};
  ASSERT_EQ(cudaFuncGetAttributes(&attr, kernel()), cudaSuccess);
  // Still 100000 from the opt-in inside the loop, because the 1 MiB request failed.
  EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 100000);
  // A launch beyond the default limit needs the opt-in.
  EXPECT_EQ(cudaLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 100000, nullptr), cudaSuccess);
  // Lowering the maximum back to 48 KiB makes the same 100000-byte launch fail.
  ASSERT_EQ(cudaFuncSetAttribute(kernel(), cudaFuncAttributeMaxDynamicSharedMemorySize, 49152), cudaSuccess);
  EXPECT_EQ(cudaLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 100000, nullptr), cudaErrorInvalidValue);
  // Clears the error that the failed launch left as the last error.
  cudaGetLastError();
}

TEST_F(ProgramCalls, ContextSynchronizeRecordsTheContextItWaitedFor) {
  EnableKinds({CUPTI_ACTIVITY_KIND_SYNCHRONIZATION});
  simgpu_set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* push = nullptr;
  void* pop = nullptr;
  void* sync = nullptr;
  cudaDriverEntryPointQueryResult q{};
  // The driver functions are fetched through the runtime and called through casts to their driver
  // signatures.
  ASSERT_EQ(cudaGetDriverEntryPoint("cuCtxPushCurrent", &push, cudaEnableDefault, &q), cudaSuccess);
  ASSERT_EQ(cudaGetDriverEntryPoint("cuCtxPopCurrent", &pop, cudaEnableDefault, &q), cudaSuccess);
  ASSERT_EQ(cudaGetDriverEntryPoint("cuCtxSynchronize", &sync, cudaEnableDefault, &q), cudaSuccess);
  ASSERT_TRUE(push && pop && sync);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // ctx0 is device 0's context, read while device 0 is current.
  CUcontext ctx0 = nullptr;
  void* get = nullptr;
  ASSERT_EQ(cudaGetDriverEntryPoint("cuCtxGetCurrent", &get, cudaEnableDefault, &q), cudaSuccess);
  ASSERT_EQ(reinterpret_cast<CUresult (*)(CUcontext*)>(get)(&ctx0), CUDA_SUCCESS);
  // With device 1 current in the runtime, pushing ctx0 makes the following cuCtxSynchronize apply
  // to device 0's context.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(reinterpret_cast<CUresult (*)(CUcontext)>(push)(ctx0), CUDA_SUCCESS);
  ASSERT_EQ(reinterpret_cast<CUresult (*)()>(sync)(), CUDA_SUCCESS);
  CUcontext popped = nullptr;
  // Popping ctx0 leaves the runtime's device 1 context current again.
  ASSERT_EQ(reinterpret_cast<CUresult (*)(CUcontext*)>(pop)(&popped), CUDA_SUCCESS);
  cuptiActivityFlushAll(1);
  auto r = Records(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].as<CUpti_ActivitySynchronization2>().contextId, 1u);  // device 0's, not the runtime's
  // Makes device 0 current again before the test ends.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(ProgramCalls, PageLockedAndMappedHostMemory) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMORY2, CUPTI_ACTIVITY_KIND_MEMCPY});
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.canMapHostMemory, 1);

  void* mapped = nullptr;
  // A mapped page-locked allocation. With unified addressing, its device pointer is the host
  // address itself.
  ASSERT_EQ(cudaHostAlloc(&mapped, 4096, cudaHostAllocMapped), cudaSuccess);
  void* dev = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&dev, mapped, 0), cudaSuccess);
  EXPECT_EQ(dev, mapped);  // unified addressing
  // An interior pointer maps to the same offset in the device view.
  ASSERT_EQ(cudaHostGetDevicePointer(&dev, static_cast<char*>(mapped) + 100, 0), cudaSuccess);
  EXPECT_EQ(dev, static_cast<char*>(mapped) + 100);
  // The flags argument must be 0, so 1 is refused.
  EXPECT_EQ(cudaHostGetDevicePointer(&dev, mapped, 1), cudaErrorInvalidValue);
  unsigned flags = 0;
  ASSERT_EQ(cudaHostGetFlags(&flags, mapped), cudaSuccess);
  EXPECT_EQ(flags, unsigned(cudaHostAllocMapped));
  // An allocation flag the call does not accept is refused.
  EXPECT_EQ(cudaHostAlloc(&dev, 64, 0x40), cudaErrorInvalidValue);

  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 1024), cudaSuccess);
  std::vector<char> pageable(2048);
  // Ordinary vector memory is not registered, so it has no device pointer and cannot be
  // unregistered.
  EXPECT_EQ(cudaHostGetDevicePointer(&dev, pageable.data(), 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(pageable.data()), cudaErrorHostMemoryNotRegistered);
  ASSERT_EQ(cudaHostRegister(pageable.data(), pageable.size(), cudaHostRegisterMapped), cudaSuccess);
  // Registering part of an already registered range fails, and so does registering memory from
  // cudaMallocHost.
  EXPECT_EQ(cudaHostRegister(pageable.data() + 8, 8, 0), cudaErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(cudaHostRegister(pinned, 8, 0), cudaErrorHostMemoryAlreadyRegistered);
  ASSERT_EQ(cudaHostGetDevicePointer(&dev, pageable.data(), 0), cudaSuccess);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2048), cudaSuccess);
  // This copy comes from registered memory and is recorded as pinned. After unregistering, the
  // same copy is recorded as pageable.
  ASSERT_EQ(cudaMemcpy(d, pageable.data(), 2048, cudaMemcpyDefault), cudaSuccess);
  ASSERT_EQ(cudaHostUnregister(pageable.data()), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, pageable.data(), 2048, cudaMemcpyDefault), cudaSuccess);
  // The vector's memory never came from a host allocator, so cudaFreeHost refuses it.
  EXPECT_EQ(cudaFreeHost(pageable.data()), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFreeHost(mapped), cudaSuccess);
  ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  cuptiActivityFlushAll(1);

  auto copies = Records(CUPTI_ACTIVITY_KIND_MEMCPY);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].as<CUpti_ActivityMemcpy6>().srcKind, CUPTI_ACTIVITY_MEMORY_KIND_PINNED);
  EXPECT_EQ(copies[0].as<CUpti_ActivityMemcpy6>().copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_HTOD);
  EXPECT_EQ(copies[1].as<CUpti_ActivityMemcpy6>().srcKind, CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE);
  // Counts only pinned-memory records. These must be the two host allocations and their two frees.
  // Any pinned record for the registered vector would fail the address check.
  int pinnedAlloc = 0, pinnedRelease = 0;
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_MEMORY2)) {
    auto m = r.as<CUpti_ActivityMemory4>();
    if (m.memoryKind != CUPTI_ACTIVITY_MEMORY_KIND_PINNED) continue;
    EXPECT_TRUE(m.address == reinterpret_cast<uint64_t>(mapped) || m.address == reinterpret_cast<uint64_t>(pinned));
    if (m.memoryOperationType == CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION) ++pinnedAlloc;
    if (m.memoryOperationType == CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE) ++pinnedRelease;
  }
  EXPECT_EQ(pinnedAlloc, 2);
  EXPECT_EQ(pinnedRelease, 2);
}

TEST_F(ProgramCalls, DefaultCopyBetweenTwoDevicesIsAPeerCopy) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMCPY2});
  simgpu_set_device_count(2);
  void *a = nullptr, *b = nullptr, *a2 = nullptr;
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&a, 256), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&a2, 256), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 256), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(b, a, 256, cudaMemcpyDefault), cudaSuccess);      // from device 0 to device 1
  ASSERT_EQ(cudaMemcpy(a2, a, 256, cudaMemcpyDefault), cudaSuccess);     // within device 0
  // An explicit DeviceToDevice copy across devices is also recorded as a peer copy, from device 1
  // to device 0.
  ASSERT_EQ(cudaMemcpyAsync(a, b, 128, cudaMemcpyDeviceToDevice, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cuptiActivityFlushAll(1);
  auto peer = Records(CUPTI_ACTIVITY_KIND_MEMCPY2);
  ASSERT_EQ(peer.size(), 2u);
  auto p0 = peer[0].as<CUpti_ActivityMemcpyPtoP4>();
  EXPECT_EQ(p0.srcDeviceId, 0u);
  EXPECT_EQ(p0.dstDeviceId, 1u);
  EXPECT_EQ(p0.bytes, 256u);
  auto p1 = peer[1].as<CUpti_ActivityMemcpyPtoP4>();
  EXPECT_EQ(p1.srcDeviceId, 1u);
  EXPECT_EQ(p1.dstDeviceId, 0u);
  // Only the copy within device 0 gives a plain memcpy record.
  auto plain = Records(CUPTI_ACTIVITY_KIND_MEMCPY);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].as<CUpti_ActivityMemcpy6>().copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_DTOD);
  // Each buffer is freed with the device it was allocated on made current.
  cudaFree(b);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  cudaFree(a);
  cudaFree(a2);
}

}  // namespace

// Declared here so the test can register a device variable by hand.
extern "C" void __cudaRegisterVar(void**, char*, char*, const char*, int, size_t, int, int);

namespace {

float g_shadow[8];  // host shadow of a __constant__ variable

TEST_F(ProgramCalls, DeviceVariablesAreCopiedBothWays) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMCPY});
  // Registers g_shadow's address under its name, with the size of the whole 8-float array. The
  // symbol calls below find the variable by that address.
  __cudaRegisterVar(nullptr, reinterpret_cast<char*>(g_shadow), nullptr, "g_shadow", 0, sizeof g_shadow, 1, 0);
  const float in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Writes all 8 floats, then reads 4 floats starting 16 bytes in, so out holds 5 to 8.
  ASSERT_EQ(cudaMemcpyToSymbol(g_shadow, in, sizeof in, 0, cudaMemcpyHostToDevice), cudaSuccess);
  float out[4] = {};
  ASSERT_EQ(cudaMemcpyFromSymbol(out, g_shadow, sizeof out, 4 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_EQ(out[3], 8.0f);
  EXPECT_EQ(g_shadow[0], 0.0f);  // the device copy is not the host shadow
  // An offset of 4 plus 32 bytes runs past the 32-byte variable.
  EXPECT_EQ(cudaMemcpyToSymbol(g_shadow, in, sizeof in, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // A copy into a symbol cannot go device to host.
  EXPECT_EQ(cudaMemcpyToSymbol(g_shadow, in, 4, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);
  // in was never registered, so it is not a symbol.
  EXPECT_EQ(cudaMemcpyToSymbol(in, in, 4, 0, cudaMemcpyHostToDevice), cudaErrorInvalidSymbol);
  void* addr = nullptr;
  size_t size = 0;
  ASSERT_EQ(cudaGetSymbolAddress(&addr, g_shadow), cudaSuccess);
  ASSERT_EQ(cudaGetSymbolSize(&size, g_shadow), cudaSuccess);
  EXPECT_EQ(size, sizeof g_shadow);
  cuptiActivityFlushAll(1);
  auto copies = Records(CUPTI_ACTIVITY_KIND_MEMCPY);
  // Only the two successful symbol copies are recorded. The second one is 4 floats, or 16 bytes.
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].as<CUpti_ActivityMemcpy6>().copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_HTOD);
  EXPECT_EQ(copies[0].as<CUpti_ActivityMemcpy6>().dstKind, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
  EXPECT_EQ(copies[1].as<CUpti_ActivityMemcpy6>().copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_DTOH);
  EXPECT_EQ(copies[1].as<CUpti_ActivityMemcpy6>().bytes, 16u);
  // Clears the last error left by the refused calls.
  cudaGetLastError();
}

}  // namespace

namespace {

TEST_F(ProgramCalls, StreamPrioritiesLimitsCachesAndPointers) {
  int least = 1, greatest = 1;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  EXPECT_EQ(least, 0);
  EXPECT_EQ(greatest, -5);
  cudaStream_t hi = nullptr;
  // -100 is outside the range, and the stream still gets created.
  ASSERT_EQ(cudaStreamCreateWithPriority(&hi, cudaStreamNonBlocking, -100), cudaSuccess);
  int prio = 0;
  unsigned flags = 0;
  ASSERT_EQ(cudaStreamGetPriority(hi, &prio), cudaSuccess);
  EXPECT_EQ(prio, -5);  // clamped to the range
  ASSERT_EQ(cudaStreamGetFlags(hi, &flags), cudaSuccess);
  EXPECT_EQ(flags, unsigned(cudaStreamNonBlocking));
  // A flag value the call does not accept is refused.
  EXPECT_EQ(cudaStreamCreateWithPriority(&hi, 8, 0), cudaErrorInvalidValue);

  cudaEvent_t ev = nullptr;
  ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
  EXPECT_EQ(cudaEventRecordWithFlags(ev, hi, cudaEventRecordDefault), cudaSuccess);
  // A record flag the call does not accept is refused.
  EXPECT_EQ(cudaEventRecordWithFlags(ev, hi, 4), cudaErrorInvalidValue);
  cudaEventDestroy(ev);

  size_t v = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitMallocHeapSize), cudaSuccess);
  // The default heap limit is 8 MiB.
  EXPECT_EQ(v, size_t(8) << 20);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(v, 4096u);
  // Sets the stack limit to a smaller value again after the check.
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 1024), cudaSuccess);
  // A limit the device does not support gives cudaErrorUnsupportedLimit.
  EXPECT_EQ(cudaDeviceGetLimit(&v, static_cast<cudaLimit>(7)), cudaErrorUnsupportedLimit);
  EXPECT_EQ(cudaDeviceSetCacheConfig(cudaFuncCachePreferShared), cudaSuccess);
  cudaFuncCache cache{};
  ASSERT_EQ(cudaDeviceGetCacheConfig(&cache), cudaSuccess);
  EXPECT_EQ(cache, cudaFuncCachePreferShared);
  // Returns the cache preference to none.
  EXPECT_EQ(cudaDeviceSetCacheConfig(cudaFuncCachePreferNone), cudaSuccess);
  EXPECT_EQ(cudaFuncSetCacheConfig(kernel(), cudaFuncCachePreferL1), cudaSuccess);

  char bus[32] = {};
  ASSERT_EQ(cudaDeviceGetPCIBusId(bus, sizeof bus, 0), cudaSuccess);
  EXPECT_STREQ(bus, "0000:10:00.0");
  int chosen = -1;
  cudaDeviceProp want{};
  ASSERT_EQ(cudaChooseDevice(&chosen, &want), cudaSuccess);
  EXPECT_EQ(chosen, 0);

  void *dev = nullptr, *managed = nullptr, *pinned = nullptr;
  size_t pitch = 0;
  // A 100-byte row is padded to a 512-byte pitch, so 4 rows take 2048 bytes, and dev + 600 in the
  // table below lies in the second row.
  ASSERT_EQ(cudaMallocPitch(&dev, &pitch, 100, 4), cudaSuccess);
  EXPECT_EQ(pitch, 512u);
  ASSERT_EQ(cudaMallocManaged(&managed, 256, cudaMemAttachGlobal), cudaSuccess);
  // A zero-byte managed allocation is refused.
  EXPECT_EQ(cudaMallocManaged(&managed, 0, cudaMemAttachGlobal), cudaErrorInvalidValue);
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  int pageable = 0;
  struct Case {
    const void* ptr;
    cudaMemoryType type;
    int device;
  };
  // The device pointer is interior, which shows that lookups work by range. Unknown stack memory
  // reports type Unregistered and device -2.
  const Case cases[] = {{static_cast<char*>(dev) + 600, cudaMemoryTypeDevice, 0},
                        {managed, cudaMemoryTypeManaged, 0},
                        {pinned, cudaMemoryTypeHost, 0},
                        {&pageable, cudaMemoryTypeUnregistered, -2}};
  for (const Case& c : cases) {
    cudaPointerAttributes a{};
    ASSERT_EQ(cudaPointerGetAttributes(&a, c.ptr), cudaSuccess);
    EXPECT_EQ(a.type, c.type) << c.ptr;
    EXPECT_EQ(a.device, c.device) << c.ptr;
  }
  EXPECT_EQ(cudaFree(managed), cudaSuccess);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  // Clears whatever the calls above left as the last error.
  cudaGetLastError();
}

}  // namespace

namespace {

// On the simulator's own clock: every piece of device work starts after its
// API call began, and work in one stream never overlaps, whichever threads
// and streams issue it.
TEST_F(ProgramCalls, DeviceWorkStartsAfterItsCallAndKeepsStreamOrder) {
  EnableKinds({CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY,
               CUPTI_ACTIVITY_KIND_MEMSET});
  // Each caller issues 20 triples of memset, kernel and copy into its stream, which makes 60
  // device operations per stream.
  auto work = [this](cudaStream_t s) {
    void* d = nullptr;
    std::vector<char> host(4096);
    // An ASSERT in the lambda only returns from the lambda, so on the worker threads a failure
    // does not stop the test.
    ASSERT_EQ(cudaMalloc(&d, host.size()), cudaSuccess);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(cudaMemsetAsync(d, i, host.size(), s), cudaSuccess);
      ASSERT_EQ(cudaLaunchKernel(kernel(), dim3(i + 1), dim3(32), nullptr, 0, s), cudaSuccess);
      ASSERT_EQ(cudaMemcpyAsync(host.data(), d, host.size(), cudaMemcpyDeviceToHost, s), cudaSuccess);
    }
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    cudaFree(d);
  };
  cudaStream_t a = nullptr, b = nullptr;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  // Two threads and the test thread each drive their own stream (a, b and the default stream) at
  // the same time.
  std::thread t1(work, a), t2(work, b);
  work(nullptr);
  t1.join();
  t2.join();
  // Read after all work has been synchronised, so every recorded end must be at or before it.
  uint64_t after = 0;
  ASSERT_EQ(cuptiGetTimestamp(&after), CUPTI_SUCCESS);
  cuptiActivityFlushAll(1);

  // Maps each correlation id to the start time of the API call that issued the work.
  std::map<uint32_t, uint64_t> apiStart;
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_RUNTIME)) {
    auto api = r.as<CUpti_ActivityAPI>();
    apiStart[api.correlationId] = api.start;
  }
  std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> byStream;
  // Each device record needs a runtime record with the same correlation id. It must start no
  // earlier than that call and end by `after`, and its span is grouped by stream id.
  auto check = [&](uint32_t corr, uint32_t stream, uint64_t start, uint64_t end) {
    ASSERT_TRUE(apiStart.count(corr)) << corr;
    EXPECT_GE(start, apiStart[corr]) << corr;
    EXPECT_LE(end, after) << corr;
    byStream[stream].emplace_back(start, end);
  };
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL)) {
    auto k = r.as<CUpti_ActivityKernel10>();
    check(k.correlationId, k.streamId, k.start, k.end);
  }
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_MEMCPY)) {
    auto m = r.as<CUpti_ActivityMemcpy6>();
    check(m.correlationId, m.streamId, m.start, m.end);
  }
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_MEMSET)) {
    auto m = r.as<CUpti_ActivityMemset4>();
    check(m.correlationId, m.streamId, m.start, m.end);
  }
  // Exactly three streams with 60 spans each. After sorting by start, each span must begin no
  // earlier than the one before it ended, so no two overlap.
  ASSERT_EQ(byStream.size(), 3u);
  for (auto& [stream, spans] : byStream) {
    ASSERT_EQ(spans.size(), 60u) << stream;
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].first, spans[i - 1].second) << stream;
  }
}

// Texture objects: handles to checked descriptors, read back as given.
TEST_F(ProgramCalls, TextureObjectsCheckTheirDescriptors) {
  // A single-channel 32-bit float format, used for every resource below.
  const cudaChannelFormatDesc f32 = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaArray_t array = nullptr, layered = nullptr;
  // A 64×32 array, a 16×16 array with 4 layers, and a 64 KiB linear buffer.
  ASSERT_EQ(cudaMallocArray(&array, &f32, 64, 32), cudaSuccess);
  ASSERT_EQ(cudaMalloc3DArray(&layered, &f32, cudaExtent{16, 16, 4}, cudaArrayLayered), cudaSuccess);
  void* linear = nullptr;
  ASSERT_EQ(cudaMalloc(&linear, 1 << 16), cudaSuccess);
  // Host memory, used for the refused linear case.
  float host[4] = {};

  // Each builder starts from a zeroed descriptor and fills only the members of its resource type.
  auto arrayRes = [&](cudaArray_t a) {
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeArray;
    r.res.array.array = a;
    return r;
  };
  auto linearRes = [&](void* p, size_t bytes) {
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeLinear;
    r.res.linear.devPtr = p;
    r.res.linear.desc = f32;
    r.res.linear.sizeInBytes = bytes;
    return r;
  };
  auto pitchRes = [&](void* p, size_t w, size_t h, size_t pitch) {
    cudaResourceDesc r{};
    r.resType = cudaResourceTypePitch2D;
    r.res.pitch2D.devPtr = p;
    r.res.pitch2D.desc = f32;
    r.res.pitch2D.width = w;
    r.res.pitch2D.height = h;
    r.res.pitch2D.pitchInBytes = pitch;
    return r;
  };
  // Baseline descriptor with clamp addressing, linear filtering, element reads and normalised
  // coordinates. Each bad variant copies it and changes one member.
  cudaTextureDesc plain{};
  plain.addressMode[0] = plain.addressMode[1] = cudaAddressModeClamp;
  plain.filterMode = cudaFilterModeLinear;
  plain.readMode = cudaReadModeElementType;
  plain.normalizedCoords = 1;
  // Values no enumerator has, stored as a program's bytes would hold them.
  auto setRaw = [](auto& field, int v) { std::memcpy(&field, &v, sizeof v); };
  cudaTextureDesc badMode = plain;
  setRaw(badMode.addressMode[2], 7);
  cudaTextureDesc badFilter = plain;
  setRaw(badFilter.filterMode, 2);
  cudaResourceDesc unknownType{};
  setRaw(unknownType.resType, 9);
  cudaTextureDesc cube = plain;
  // Seamless cube-map filtering on an array that is not a cube map must be refused.
  cube.seamlessCubemap = 1;
  cudaResourceViewDesc view{};
  view.format = cudaResViewFormatFloat1;
  // view matches the 64×32 array exactly, and wrongSize is one element narrower.
  view.width = 64;
  view.height = 32;
  cudaResourceViewDesc wrongSize = view;
  wrongSize.width = 63;
  cudaResourceViewDesc layers{};
  layers.format = cudaResViewFormatFloat1;
  layers.width = layers.height = 16;
  layers.depth = 4;
  // layers covers layers 1 to 3 of the 4-layer array. tooManyLayers ends at 4, past the last
  // index, which is 3.
  layers.firstLayer = 1;
  layers.lastLayer = 3;
  cudaResourceViewDesc tooManyLayers = layers;
  tooManyLayers.lastLayer = 4;
  // base + 4 lies 4 bytes past the start of the allocation, which the misaligned linear case uses.
  char* base = static_cast<char*>(linear);

  struct Case {
    const char* what;
    cudaResourceDesc res;
    const cudaTextureDesc* tex;
    const cudaResourceViewDesc* view;
    cudaError_t expected;
  };
  // Pitched worked numbers: 64 floats make a 256-byte row, so a pitch of 128 is too small. In the
  // misaligned case a 16-byte row fits within 40, so only the pitch's alignment makes it fail.
  const Case cases[] = {
      {"array", arrayRes(array), &plain, nullptr, cudaSuccess},
      {"array with a view of its size", arrayRes(array), &plain, &view, cudaSuccess},
      {"layered array, a view of some layers", arrayRes(layered), &plain, &layers, cudaSuccess},
      {"linear", linearRes(linear, 4096), &plain, nullptr, cudaSuccess},
      {"pitched", pitchRes(linear, 64, 32, 256), &plain, nullptr, cudaSuccess},
      {"no texture descriptor", arrayRes(array), nullptr, nullptr, cudaErrorInvalidValue},
      {"no array", arrayRes(nullptr), &plain, nullptr, cudaErrorInvalidResourceHandle},
      {"mipmapped array that is none", [] {
         cudaResourceDesc r{};
         r.resType = cudaResourceTypeMipmappedArray;
         return r;
       }(), &plain, nullptr, cudaErrorInvalidValue},
      {"unknown resource type", unknownType, &plain, nullptr, cudaErrorInvalidValue},
      {"linear on host memory", linearRes(host, sizeof host), &plain, nullptr, cudaErrorInvalidValue},
      {"linear, misaligned", linearRes(base + 4, 4096), &plain, nullptr, cudaErrorInvalidValue},
      {"linear, no bytes", linearRes(linear, 0), &plain, nullptr, cudaErrorInvalidValue},
      {"pitched, pitch below a row", pitchRes(linear, 64, 32, 128), &plain, nullptr, cudaErrorInvalidValue},
      {"pitched, pitch misaligned", pitchRes(linear, 4, 4, 40), &plain, nullptr, cudaErrorInvalidValue},
      {"pitched, no rows", pitchRes(linear, 64, 0, 256), &plain, nullptr, cudaErrorInvalidValue},
      {"address mode out of range", arrayRes(array), &badMode, nullptr, cudaErrorInvalidValue},
      {"filter mode out of range", arrayRes(array), &badFilter, nullptr, cudaErrorInvalidValue},
      {"seamless cube map without a cube map", arrayRes(array), &cube, nullptr, cudaErrorInvalidValue},
      {"view of another size", arrayRes(array), &plain, &wrongSize, cudaErrorInvalidValue},
      {"view with layers of an unlayered array", arrayRes(array), &plain, &layers, cudaErrorInvalidValue},
      {"view past the last layer", arrayRes(layered), &plain, &tooManyLayers, cudaErrorInvalidValue},
      {"view of linear memory", linearRes(linear, 4096), &plain, &view, cudaErrorInvalidValue},
  };
  // Handles from the successful creations. Each must be nonzero and differ from all earlier ones.
  std::vector<cudaTextureObject_t> made;
  for (const Case& c : cases) {
    cudaTextureObject_t t = 0;
    EXPECT_EQ(cudaCreateTextureObject(&t, &c.res, c.tex, c.view), c.expected) << c.what;
    if (c.expected != cudaSuccess) continue;
    EXPECT_NE(t, 0u) << c.what;
    EXPECT_EQ(std::count(made.begin(), made.end(), t), 0) << c.what;
    made.push_back(t);
    cudaResourceDesc r{};
    cudaTextureDesc d{};
    ASSERT_EQ(cudaGetTextureObjectResourceDesc(&r, t), cudaSuccess) << c.what;
    // The resource and texture descriptors read back byte for byte equal to what was passed in.
    EXPECT_EQ(std::memcmp(&r, &c.res, sizeof r), 0) << c.what;
    ASSERT_EQ(cudaGetTextureObjectTextureDesc(&d, t), cudaSuccess) << c.what;
    EXPECT_EQ(std::memcmp(&d, c.tex, sizeof d), 0) << c.what;
    cudaResourceViewDesc v{};
    // A view is reported only when one was given at creation.
    EXPECT_EQ(cudaGetTextureObjectResourceViewDesc(&v, t), c.view ? cudaSuccess : cudaErrorInvalidValue) << c.what;
  }
  cudaResourceDesc res = arrayRes(array);
  EXPECT_EQ(cudaCreateTextureObject(nullptr, &res, &plain, nullptr), cudaErrorInvalidValue);
  // emplace_back supplies a valid output slot, so the only fault is the null resource descriptor.
  // The extra element is then removed again.
  EXPECT_EQ(cudaCreateTextureObject(&made.emplace_back(), nullptr, &plain, nullptr), cudaErrorInvalidValue);
  made.pop_back();
  for (cudaTextureObject_t t : made) EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  // made.front() is now destroyed, so destroying it again or reading its descriptor fails.
  EXPECT_EQ(cudaDestroyTextureObject(made.front()), cudaErrorInvalidValue);
  cudaResourceDesc r{};
  EXPECT_EQ(cudaGetTextureObjectResourceDesc(&r, made.front()), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(linear), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(layered), cudaSuccess);
  EXPECT_EQ(cudaFreeArray(array), cudaSuccess);
}

// Cube maps: six square faces (six for each layer of a layered one), made by
// cudaMalloc3DArray, copied like layers, read through texture objects.
TEST_F(ProgramCalls, CubemapArraysTakeTextureObjects) {
  const cudaChannelFormatDesc f32 = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  // Taken from the device properties, so "face too wide" is exactly one past the device's own
  // limit.
  const size_t maxFace = size_t(prop.maxTextureCubemap);
  struct Case {
    const char* what;
    cudaExtent extent;
    unsigned flags;
    cudaError_t expected;
  };
  // The layered cube map's depth of 12 is two layers of six faces each.
  const Case cases[] = {
      {"cube map", {64, 64, 6}, cudaArrayCubemap, cudaSuccess},
      {"cube map with surface access", {64, 64, 6}, cudaArrayCubemap | cudaArraySurfaceLoadStore, cudaSuccess},
      {"layered cube map", {64, 64, 12}, cudaArrayCubemap | cudaArrayLayered, cudaSuccess},
      {"faces not square", {64, 32, 6}, cudaArrayCubemap, cudaErrorInvalidValue},
      {"five faces", {64, 64, 5}, cudaArrayCubemap, cudaErrorInvalidValue},
      {"twelve faces unlayered", {64, 64, 12}, cudaArrayCubemap, cudaErrorInvalidValue},
      {"layered, not a multiple of six", {64, 64, 8}, cudaArrayCubemap | cudaArrayLayered, cudaErrorInvalidValue},
      {"face too wide", {maxFace + 1, maxFace + 1, 6}, cudaArrayCubemap, cudaErrorInvalidValue},
      {"with gather", {64, 64, 6}, cudaArrayCubemap | cudaArrayTextureGather, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    cudaArray_t a = nullptr;
    EXPECT_EQ(cudaMalloc3DArray(&a, &f32, c.extent, c.flags), c.expected) << c.what;
    if (c.expected != cudaSuccess) continue;
    cudaChannelFormatDesc d{};
    cudaExtent e{};
    unsigned flags = 0;
    // The flags and depth read back exactly as given.
    ASSERT_EQ(cudaArrayGetInfo(&d, &e, &flags, a), cudaSuccess) << c.what;
    EXPECT_EQ(flags, c.flags) << c.what;
    EXPECT_EQ(e.depth, c.extent.depth) << c.what;
    EXPECT_EQ(cudaFreeArray(a), cudaSuccess) << c.what;
  }
  cudaArray_t flat = nullptr;
  EXPECT_EQ(cudaMallocArray(&flat, &f32, 64, 64, cudaArrayCubemap), cudaErrorInvalidValue) << "faces need a depth";

  cudaArray_t cube = nullptr;
  ASSERT_EQ(cudaMalloc3DArray(&cube, &f32, cudaExtent{64, 64, 6}, cudaArrayCubemap), cudaSuccess);
  // 64×64×6 floats, each holding its own index, so any misplaced face or row shows in the
  // comparison.
  std::vector<float> faces(64 * 64 * 6), back(faces.size());
  for (size_t i = 0; i < faces.size(); ++i) faces[i] = float(i);
  cudaMemcpy3DParms in{};
  // A pitch of 256 bytes is exactly 64 floats, so the host rows have no padding between them.
  in.srcPtr = cudaPitchedPtr{faces.data(), 64 * sizeof(float), 64, 64};
  in.dstArray = cube;
  in.extent = cudaExtent{64, 64, 6};
  in.kind = cudaMemcpyHostToDevice;
  ASSERT_EQ(cudaMemcpy3D(&in), cudaSuccess);
  cudaMemcpy3DParms out{};
  out.srcArray = cube;
  out.dstPtr = cudaPitchedPtr{back.data(), 64 * sizeof(float), 64, 64};
  out.extent = cudaExtent{64, 64, 6};
  out.kind = cudaMemcpyDeviceToHost;
  ASSERT_EQ(cudaMemcpy3D(&out), cudaSuccess);
  EXPECT_EQ(back, faces);

  cudaResourceDesc res{};
  res.resType = cudaResourceTypeArray;
  res.res.array.array = cube;
  cudaTextureDesc tex{};
  tex.addressMode[0] = tex.addressMode[1] = tex.addressMode[2] = cudaAddressModeClamp;
  tex.filterMode = cudaFilterModeLinear;
  tex.readMode = cudaReadModeElementType;
  tex.normalizedCoords = 1;
  tex.seamlessCubemap = 1;
  cudaTextureObject_t t = 0;
  ASSERT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaSuccess);
  cudaTextureDesc got{};
  ASSERT_EQ(cudaGetTextureObjectTextureDesc(&got, t), cudaSuccess);
  EXPECT_EQ(got.seamlessCubemap, 1);
  // A view of all six faces spans layers 0 to 5. Setting lastLayer to 6 then goes past the sixth
  // face.
  cudaResourceViewDesc faceView{};
  faceView.format = cudaResViewFormatFloat1;
  faceView.width = faceView.height = 64;
  faceView.depth = 6;
  faceView.lastLayer = 5;
  cudaTextureObject_t viewed = 0;
  EXPECT_EQ(cudaCreateTextureObject(&viewed, &res, &tex, &faceView), cudaSuccess);
  faceView.lastLayer = 6;
  cudaTextureObject_t bad = 0;
  EXPECT_EQ(cudaCreateTextureObject(&bad, &res, &tex, &faceView), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDestroyTextureObject(viewed), cudaSuccess);
  EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
  // Both texture objects are destroyed before the array they read from is freed.
  EXPECT_EQ(cudaFreeArray(cube), cudaSuccess);
}

}  // namespace
