// CUPTI calls that tracing tools make beyond what the client uses, held to
// the headers: callback names from the callback-id tables, the retired
// activity kinds, the client's own clock for records, API records chosen
// function by function, and two tools sharing CUPTI's one registration.
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_fixture.h"
#include "simgpu_tables.h"

using namespace simtest;

namespace {

// Adds nothing to SimFixture; the tests use its EnableKinds, Records and buffer callbacks.
class CuptiTools : public SimFixture {};

// One callback id paired with the function name it stands for, so whole tables can be checked in a
// loop.
struct Named {
  uint32_t id;
  const char* name;
};
// Drops the macro's first argument and keeps the value and function name, so each table entry
// expands to one {id, name} initialiser followed by a comma.
#define SIMGPU_NAMED(id, value, fn) {value, fn},
const Named kRuntimeNames[] = {SIMGPU_RUNTIME_CALLBACKS(SIMGPU_NAMED)};
const Named kDriverNames[] = {SIMGPU_DRIVER_CALLBACKS(SIMGPU_NAMED)};
#undef SIMGPU_NAMED

// Each case looks a name up twice, so both the text and the pointer's stability are checked; the
// loops after it then cover every id the two tables list, not just these seven.
TEST_F(CuptiTools, CallbackNamesAreTheFunctionsTheIdsName) {
  struct Case {
    CUpti_CallbackDomain domain;
    uint32_t cbid;
    const char* name;
  };
  const Case cases[] = {
      {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000, "cudaLaunchKernel"},
      {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000, "cudaLaunchKernel_ptsz"},
      {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020, "cudaMemcpy"},
      {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceProperties_v12000,
       "cudaGetDeviceProperties"},
      {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuMemAlloc_v2, "cuMemAlloc_v2"},
      {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, "cuLaunchKernel"},
      {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuInit, "cuInit"},
  };
  for (const Case& c : cases) {
    const char* first = nullptr;
    const char* again = nullptr;
    ASSERT_EQ(cuptiGetCallbackName(c.domain, c.cbid, &first), CUPTI_SUCCESS) << c.name;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, c.name);
    ASSERT_EQ(cuptiGetCallbackName(c.domain, c.cbid, &again), CUPTI_SUCCESS) << c.name;
    // Pointers are compared, not contents: the second lookup must hand back the same storage, so a
    // caller may keep the pointer.
    EXPECT_EQ(again, first) << "one string, not a new one per call";
  }
  // Every id of both tables has its function's name.
  for (const Named& e : kRuntimeNames) {
    const char* got = nullptr;
    EXPECT_EQ(cuptiGetCallbackName(CUPTI_CB_DOMAIN_RUNTIME_API, e.id, &got), CUPTI_SUCCESS) << e.name;
    EXPECT_TRUE(got && std::strcmp(got, e.name) == 0) << e.name;
  }
  for (const Named& e : kDriverNames) {
    const char* got = nullptr;
    EXPECT_EQ(cuptiGetCallbackName(CUPTI_CB_DOMAIN_DRIVER_API, e.id, &got), CUPTI_SUCCESS) << e.name;
    EXPECT_TRUE(got && std::strcmp(got, e.name) == 0) << e.name;
  }
  // Starts non-null so the check below can show that a failed lookup writes nullptr into the
  // output.
  const char* n = "unchanged";
  // Id 0 and the SIZE sentinel lie outside the table; the resource domain is refused even for a
  // valid resource id.
  EXPECT_EQ(cuptiGetCallbackName(CUPTI_CB_DOMAIN_RUNTIME_API, 0, &n), CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cuptiGetCallbackName(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_SIZE, &n),
            CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cuptiGetCallbackName(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_SIZE, &n),
            CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cuptiGetCallbackName(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_CONTEXT_CREATED, &n),
            CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(n, nullptr);
  // A null output pointer is refused, even for an id that the runtime table lists.
  EXPECT_EQ(cuptiGetCallbackName(CUPTI_CB_DOMAIN_RUNTIME_API, 1, nullptr), CUPTI_ERROR_INVALID_PARAMETER);
}

// The kinds CUDA 13 retired with the legacy profiler refuse to be enabled,
// each of them, and the kinds beside them still enable.
TEST_F(CuptiTools, RetiredKindsAnswerLegacyProfilerNotSupported) {
  // Expands the legacy-profiler table to its values alone, one int per retired kind.
  const int retired[] = {
#define SIMGPU_KIND(name, value) value,
      SIMGPU_LEGACY_PROFILER_KINDS(SIMGPU_KIND)
#undef SIMGPU_KIND
  };
  for (int k : retired) {
    EXPECT_EQ(cuptiActivityEnable(static_cast<CUpti_ActivityKind>(k)), CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED)
        << k;
    // The per-context call must refuse the same kinds, here with a null context.
    EXPECT_EQ(cuptiActivityEnableContext(nullptr, static_cast<CUpti_ActivityKind>(k)),
              CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED)
        << k;
  }
  // Kinds outside the retired list must still go through EnableKinds after the refusals above.
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY});
}

// Offset added to the host's steady clock. With 7e18 as base, a steady reading of even 1e15 ns
// gives about 7.001e18, still below 2^64 ≈ 1.8e19, and far from anything the simulator's clock
// would produce.
std::atomic<uint64_t> g_clockBase{0};
// A clock of the tool's own: far from the simulator's, at the host's rate.
uint64_t CUPTIAPI ToolClock() {
  return g_clockBase.load() + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now().time_since_epoch())
                                                        .count());
}

TEST_F(CuptiTools, RecordsCarryTheRegisteredClocksTimes) {
  // A null callback is refused before a real one is registered.
  EXPECT_EQ(cuptiActivityRegisterTimestampCallback(nullptr), CUPTI_ERROR_INVALID_PARAMETER);
  g_clockBase = 7'000'000'000'000'000'000ull;
  ASSERT_EQ(cuptiActivityRegisterTimestampCallback(ToolClock), CUPTI_SUCCESS);
  EnableKinds({CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMSET});
  void* dev = nullptr;
  char host[256] = {};
  // Read after registration and before the first traced call, so every record time must be at or
  // after it.
  const uint64_t before = ToolClock();
  ASSERT_EQ(cudaMalloc(&dev, sizeof host), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dev, host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(dev, 1, sizeof host), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const uint64_t after = ToolClock();
  // Flushing delivers the records. The lambda's upper bound is the clock after this flush, not
  // `after`, so a record stamped as late as the flush still passes.
  cuptiActivityFlushAll(1);
  const uint64_t flushed = ToolClock();
  auto within = [&](uint64_t t) { return t >= before && t <= flushed; };
  const auto api = Records(CUPTI_ACTIVITY_KIND_RUNTIME);
  // At least one record per call above: cudaMalloc, cudaMemcpy, cudaMemset and
  // cudaDeviceSynchronize.
  ASSERT_GE(api.size(), 4u);
  for (const Record& r : api) {
    const auto a = r.as<CUpti_ActivityAPI>();
    EXPECT_TRUE(within(a.start) && within(a.end)) << a.cbid << ": " << a.start << " not in [" << before << ", "
                                                  << after << "]";
    EXPECT_LE(a.start, a.end);
  }
  const auto copies = Records(CUPTI_ACTIVITY_KIND_MEMCPY);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(within(copies[0].as<CUpti_ActivityMemcpy6>().start));
  EXPECT_TRUE(within(copies[0].as<CUpti_ActivityMemcpy6>().end));
  const auto sets = Records(CUPTI_ACTIVITY_KIND_MEMSET);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(within(sets[0].as<CUpti_ActivityMemset4>().start));
  // CUPTI's own timestamp is normalised to the records' times.
  uint64_t now = 0;
  ASSERT_EQ(cuptiGetTimestamp(&now), CUPTI_SUCCESS);
  // The reading comes after `flushed` and before a fresh ToolClock call. It can lie in that range
  // only if cuptiGetTimestamp reads the registered clock too.
  EXPECT_GE(now, flushed);
  EXPECT_LE(now, ToolClock());
  cudaFree(dev);
}

// A second tool's buffer callbacks: one pair for the process.
std::atomic<size_t> g_otherRecords{0};
// 1 << 16 is 65536 bytes, a multiple of 8 as aligned_alloc needs. A record limit of 0 lets CUPTI
// fill as many records as fit.
void CUPTIAPI OtherRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
  *size = 1 << 16;
  *buffer = static_cast<uint8_t*>(aligned_alloc(8, *size));
  *maxNumRecords = 0;
}
// Walks the valid bytes record by record, counting each one. It then frees the buffer that
// OtherRequested allocated.
void CUPTIAPI OtherCompleted(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
  CUpti_Activity* rec = nullptr;
  while (cuptiActivityGetNextRecord(buffer, validSize, &rec) == CUPTI_SUCCESS) ++g_otherRecords;
  free(buffer);
}

// The last pair registered gets every record; the kinds are the process's:
// one tool switching a kind off ends it for the other too.
TEST_F(CuptiTools, OneRegistrationAndOneSetOfKindsForTheProcess) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMCPY});
  void* dev = nullptr;
  char host[256] = {};
  ASSERT_EQ(cudaMalloc(&dev, sizeof host), cudaSuccess);
  // Each call adds one memcpy and flushes, so the registered completion callback has seen it
  // before the next check.
  auto copy = [&] {
    ASSERT_EQ(cudaMemcpy(dev, host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cuptiActivityFlushAll(1), CUPTI_SUCCESS);
  };
  g_otherRecords = 0;
  copy();
  // Records keeps a running total: the count rises only when the fixture's own callbacks receive a
  // record.
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_MEMCPY).size(), 1u);
  ASSERT_EQ(cuptiActivityRegisterCallbacks(OtherRequested, OtherCompleted), CUPTI_SUCCESS);
  copy();
  // The second copy went only to OtherCompleted; the fixture's total stays at 1.
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_MEMCPY).size(), 1u);
  EXPECT_EQ(g_otherRecords.load(), 1u);
  ASSERT_EQ(cuptiActivityDisable(CUPTI_ACTIVITY_KIND_MEMCPY), CUPTI_SUCCESS);  // the other tool's end
  copy();
  // Disabled by the other tool, the kind yields nothing for it either.
  EXPECT_EQ(g_otherRecords.load(), 1u);
  ASSERT_EQ(cuptiActivityRegisterCallbacks(OnBufferRequested, OnBufferCompleted), CUPTI_SUCCESS);
  copy();
  // Registering the fixture's callbacks again does not re-enable the kind.
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_MEMCPY).size(), 1u);  // still off for everyone
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMCPY});
  copy();
  // After re-enabling, the fixture gets the new record. The other tool's count is unchanged
  // because its pair is no longer registered.
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_MEMCPY).size(), 2u);
  EXPECT_EQ(g_otherRecords.load(), 1u);
  cudaFree(dev);
}

// API records function by function: off for one function of an enabled
// kind, on for one function of a kind left off; enabling the kind afterwards
// overrides both.
TEST_F(CuptiTools, ApiRecordsCanBeChosenPerFunction) {
  // Taken from the driver library directly, so the call goes straight to cuDeviceGetCount rather
  // than through a runtime function.
  auto drvCount = reinterpret_cast<CUresult (*)(int*)>(dlsym(dlopen("libcuda.so.1", RTLD_NOW), "cuDeviceGetCount"));
  ASSERT_NE(drvCount, nullptr);
  EnableKinds({CUPTI_ACTIVITY_KIND_RUNTIME});
  // Turns off one function of a kind that is enabled, and turns on one function of the DRIVER
  // kind, which is not enabled.
  ASSERT_EQ(cuptiActivityEnableRuntimeApi(CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceCount_v3020, 0), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiActivityEnableDriverApi(CUPTI_DRIVER_TRACE_CBID_cuDeviceGetCount, 1), CUPTI_SUCCESS);
  int n = 0;
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  // The direct driver call whose record must appear although the DRIVER kind is off.
  ASSERT_EQ(drvCount(&n), CUDA_SUCCESS);
  cuptiActivityFlushAll(1);
  auto cbids = [&](uint32_t kind) {
    std::vector<uint32_t> out;
    for (const Record& r : Records(kind)) out.push_back(r.as<CUpti_ActivityAPI>().cbid);
    return out;
  };
  // Only cudaGetDeviceProperties is left of the runtime calls, since cudaGetDeviceCount was
  // switched off for this kind.
  EXPECT_EQ(cbids(CUPTI_ACTIVITY_KIND_RUNTIME),
            std::vector<uint32_t>{CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceProperties_v12000});
  EXPECT_EQ(cbids(CUPTI_ACTIVITY_KIND_DRIVER), std::vector<uint32_t>{CUPTI_DRIVER_TRACE_CBID_cuDeviceGetCount});

  // Enabling the kind again clears the per-function off switch for cudaGetDeviceCount.
  EnableKinds({CUPTI_ACTIVITY_KIND_RUNTIME});
  ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  cuptiActivityFlushAll(1);
  // The latest record is last in the running list, so back() is the call just made.
  EXPECT_EQ(cbids(CUPTI_ACTIVITY_KIND_RUNTIME).back(), CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceCount_v3020);

  // Id 0 and the SIZE sentinel are refused for both domains.
  EXPECT_EQ(cuptiActivityEnableDriverApi(0, 1), CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cuptiActivityEnableDriverApi(CUPTI_DRIVER_TRACE_CBID_SIZE, 1), CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cuptiActivityEnableRuntimeApi(CUPTI_RUNTIME_TRACE_CBID_SIZE, 1), CUPTI_ERROR_INVALID_PARAMETER);
  // Switching device timestamps for CUDA events on and off are both accepted.
  EXPECT_EQ(cuptiActivityEnableCudaEventDeviceTimestamps(1), CUPTI_SUCCESS);
  EXPECT_EQ(cuptiActivityEnableCudaEventDeviceTimestamps(0), CUPTI_SUCCESS);
  // The fixture's teardown disables the kinds it enabled; the driver's
  // per-function setting goes with the reset.
  ASSERT_EQ(cuptiActivityEnableDriverApi(CUPTI_DRIVER_TRACE_CBID_cuDeviceGetCount, 0), CUPTI_SUCCESS);
}

}  // namespace
