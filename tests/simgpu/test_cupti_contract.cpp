// The simulator's CUPTI contract: subscription, callbacks with the real
// parameter blocks, the activity buffer protocol and its delivery modes.
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <cupti_pcsampling.h>
#include <cupti_target.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nvtx3/nvToolsExt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "backends/nvidia/driver_api.h"
#include "child_process.h"
#include "sim_fixture.h"

using namespace simtest;

namespace {

void FakeKernel() {}

constexpr const char* kFakeName = "_Z10fakeKernelPfi";

// Launches go through the runtime entry point with the host function's address as the handle. An
// ASSERT inside a void helper only returns from the helper, so a failed launch records a failure
// but lets the calling test go on.
void LaunchFake(dim3 grid, dim3 block, size_t shared = 0, cudaStream_t stream = nullptr) {
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&FakeKernel), grid, block, nullptr, shared, stream),
            cudaSuccess);
}

// Fixture for the contract tests; SimFixture supplies the subscriber sub_ and the recorded state
// reached through C(), Api() and Records().
class CuptiContract : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // Maps FakeKernel's address to kFakeName so that launches of it resolve to that symbol; an
    // address that was never registered fails to launch, as LaunchOfAnUnknownFunctionFails shows.
    simgpu_register_kernel(reinterpret_cast<const void*>(&FakeKernel), kFakeName);
  }
};

TEST_F(CuptiContract, SecondSubscriberIsRefusedUntilTheFirstLeaves) {
  CUpti_SubscriberHandle other = nullptr;
  // The fixture already holds the one subscription, so a second subscriber is turned away with a
  // distinct error rather than replacing it.
  EXPECT_EQ(cuptiSubscribe(&other, OnCallback, nullptr), CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED);
  ASSERT_EQ(cuptiUnsubscribe(sub_), CUPTI_SUCCESS);
  // Resubscribes into sub_ so the fixture still holds a live handle when the test ends.
  EXPECT_EQ(cuptiSubscribe(&sub_, OnCallback, nullptr), CUPTI_SUCCESS);
  EXPECT_EQ(simgpu_has_subscriber(), 1);
}

TEST_F(CuptiContract, LaunchFiresEnterAndExitWithTheRealParameterBlock) {
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000});
  LaunchFake(dim3(4, 2, 1), dim3(128, 1, 1), 512);
  // Api() returns the callbacks seen so far; one enabled launch gives exactly an enter and an
  // exit.
  auto api = Api();
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0].site, CUPTI_API_ENTER);
  EXPECT_EQ(api[1].site, CUPTI_API_EXIT);
  EXPECT_EQ(api[0].function, "cudaLaunchKernel");
  EXPECT_EQ(api[0].symbol, kFakeName);
  // Enter and exit of one call share a nonzero correlation id and the same correlationData slot,
  // which is how a client pairs the two sites.
  EXPECT_EQ(api[0].correlationId, api[1].correlationId);
  EXPECT_NE(api[0].correlationId, 0u);
  EXPECT_EQ(api[0].correlationData, api[1].correlationData);
  cudaLaunchKernel_v7000_params p;
  // The callback's parameter block is kept as raw bytes; copying them into the runtime's own
  // cudaLaunchKernel_v7000_params struct shows the simulator passes the real layout.
  std::memcpy(&p, api[0].params.data(), sizeof p);
  EXPECT_EQ(p.func, reinterpret_cast<const void*>(&FakeKernel));
  EXPECT_EQ(p.gridDim.x, 4u);
  EXPECT_EQ(p.gridDim.y, 2u);
  EXPECT_EQ(p.blockDim.x, 128u);
  EXPECT_EQ(p.sharedMem, 512u);
}

TEST_F(CuptiContract, KernelRecordCarriesTheLaunchAndEndsTheWalkWithMaxLimit) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000});
  // Fixes the kernel's device time, so the record's end minus start must equal exactly this
  // amount, 50000.
  simgpu_set_kernel_duration("fakeKernel", 50000, 0);
  LaunchFake(dim3(8, 1, 1), dim3(256, 1, 1), 1024);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Flag 1 forces out partly filled buffers as well, so the single record arrives without waiting
  // for a full buffer.
  ASSERT_EQ(cuptiActivityFlushAll(1), CUPTI_SUCCESS);
  auto kernels = Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  ASSERT_EQ(kernels.size(), 1u);
  auto k = kernels[0].as<CUpti_ActivityKernel10>();
  EXPECT_STREQ(k.name, kFakeName);
  EXPECT_EQ(k.gridX, 8);
  EXPECT_EQ(k.blockX, 256);
  EXPECT_EQ(k.dynamicSharedMemory, 1024);
  EXPECT_EQ(k.end - k.start, 50000u);
  // The kernel record carries the same correlation id as the launch's enter callback, which ties
  // device work to the API call.
  EXPECT_EQ(k.correlationId, Api()[0].correlationId);
  EXPECT_EQ(k.streamId, 7u);
  // The fixture's collected state is shared with the buffer callback, so it is read under its
  // mutex.
  std::lock_guard<std::mutex> lk(C().mu);
  EXPECT_FALSE(C().misaligned);
  ASSERT_FALSE(C().endStatus.empty());
  // Every walk of a delivered buffer must stop on CUPTI_ERROR_MAX_LIMIT_REACHED, the status that
  // marks the end of a buffer's records, and never on any other error.
  for (auto st : C().endStatus) EXPECT_EQ(st, CUPTI_ERROR_MAX_LIMIT_REACHED);
}

TEST_F(CuptiContract, NestedDriverLaunchSharesOrSplitsTheCorrelationId) {
  struct Case {
    int mode;
    size_t driverEvents;
    bool sameCorrelation;
  };
  // Mode 0 makes no nested driver call; mode 1 makes one that reuses the runtime call's
  // correlation id; mode 2 makes one with an id of its own. Each nested call adds a driver enter
  // and exit, hence two driver events.
  for (Case tc : {Case{0, 0, false}, Case{1, 2, true}, Case{2, 2, false}}) {
    SCOPED_TRACE(tc.mode);
    {
      std::lock_guard<std::mutex> lk(C().mu);
      // Clears the callbacks of the previous case so the counts below cover this launch only.
      C().api.clear();
    }
    simgpu_set_nested_driver_launch(tc.mode);
    EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000});
    EnableCallbacks(CUPTI_CB_DOMAIN_DRIVER_API, {CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel});
    LaunchFake(dim3(1, 1, 1), dim3(32, 1, 1));
    auto api = Api();
    std::vector<ApiEvent> driver;
    for (auto& e : api)
      if (e.domain == CUPTI_CB_DOMAIN_DRIVER_API) driver.push_back(e);
    ASSERT_EQ(driver.size(), tc.driverEvents);
    // Two runtime events, enter and exit, plus the driver events of the case: 2, 4 and 4.
    ASSERT_EQ(api.size(), 2 + tc.driverEvents);
    if (tc.driverEvents) {
      // enter order: runtime, driver; exit order: driver, runtime
      EXPECT_EQ(api[1].domain, CUPTI_CB_DOMAIN_DRIVER_API);
      EXPECT_EQ(api[1].function, "cuLaunchKernel");
      EXPECT_EQ(api[1].symbol, kFakeName);
      EXPECT_EQ(api[1].correlationId == api[0].correlationId, tc.sameCorrelation);
      cuLaunchKernel_params p;
      std::memcpy(&p, driver[0].params.data(), sizeof p);
      EXPECT_EQ(p.blockDimX, 32u);
    }
  }
}

TEST_F(CuptiContract, CopiesSetsAndSyncsProduceTheirRecords) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMSET, CUPTI_ACTIVITY_KIND_SYNCHRONIZATION,
               CUPTI_ACTIVITY_KIND_MEMORY2, CUPTI_ACTIVITY_KIND_MEMCPY2});
  // Two devices are needed so that the peer copy to device 1 below is valid.
  simgpu_set_device_count(2);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4096), cudaSuccess);
  std::vector<char> host(4096, 1);
  ASSERT_EQ(cudaMemcpy(d, host.data(), 4096, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 1024), cudaSuccess);
  // With cudaMemcpyDefault the direction comes from the pointers: device source and host
  // destination give a device-to-host record.
  ASSERT_EQ(cudaMemcpy(host.data(), d, 100, cudaMemcpyDefault), cudaSuccess);
  ASSERT_EQ(cudaMemcpyPeer(d, 1, d, 0, 64), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  // Forces out every buffer so that all the records checked below are present.
  cuptiActivityFlushAll(1);

  auto copies = Records(CUPTI_ACTIVITY_KIND_MEMCPY);
  // Only the two cudaMemcpy calls land in MEMCPY; the peer copy goes to MEMCPY2 instead.
  ASSERT_EQ(copies.size(), 2u);
  auto h2d = copies[0].as<CUpti_ActivityMemcpy6>();
  auto d2h = copies[1].as<CUpti_ActivityMemcpy6>();
  EXPECT_EQ(h2d.copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_HTOD);
  EXPECT_EQ(h2d.bytes, 4096u);
  EXPECT_EQ(h2d.dstKind, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
  EXPECT_EQ(d2h.copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_DTOH);  // cudaMemcpyDefault resolved by pointer
  EXPECT_GT(d2h.end, d2h.start);
  EXPECT_GE(d2h.start, h2d.end);  // same stream: in order

  auto sets = Records(CUPTI_ACTIVITY_KIND_MEMSET);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].as<CUpti_ActivityMemset4>().bytes, 1024u);

  auto peers = Records(CUPTI_ACTIVITY_KIND_MEMCPY2);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].as<CUpti_ActivityMemcpyPtoP4>().dstDeviceId, 1u);

  auto syncs = Records(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION);
  ASSERT_EQ(syncs.size(), 1u);
  auto s = syncs[0].as<CUpti_ActivitySynchronization2>();
  EXPECT_EQ(s.type, CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_CONTEXT_SYNCHRONIZE);
  EXPECT_GE(s.end - s.start, 100u);

  auto mem = Records(CUPTI_ACTIVITY_KIND_MEMORY2);
  // cudaMalloc and cudaFree each give one MEMORY2 record, allocation first and then release.
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_EQ(mem[0].as<CUpti_ActivityMemory4>().memoryOperationType, CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION);
  EXPECT_EQ(mem[1].as<CUpti_ActivityMemory4>().memoryOperationType, CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE);
  // The release leaves d's value in place, so the allocation record can still be matched against
  // it.
  EXPECT_EQ(mem[0].as<CUpti_ActivityMemory4>().address, reinterpret_cast<uint64_t>(d));
}

TEST_F(CuptiContract, DisabledKindsProduceNothingAndRetiredKindsAnswer38) {
  // Both kinds are refused, so neither is enabled, and nothing else was enabled in this test.
  EXPECT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR), CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED);
  EXPECT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_PC_SAMPLING), CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED);
  LaunchFake(dim3(1, 1, 1), dim3(1, 1, 1));
  cudaDeviceSynchronize();
  cuptiActivityFlushAll(1);
  std::lock_guard<std::mutex> lk(C().mu);
  // A kernel did run, but with no kind enabled no records exist at all.
  EXPECT_TRUE(C().records.empty());
}

TEST_F(CuptiContract, LaunchOfAnUnknownFunctionFails) {
  // A captureless lambda gives a function address that was never registered as a kernel.
  void (*unknown)() = [] {};
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(unknown), dim3(1), dim3(1), nullptr, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  // The launch error is also kept as the last error; reading it once returns it and resets it, so
  // the next read gives cudaSuccess.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---- delivery ---------------------------------------------------------------

class Delivery : public CuptiContract {
 protected:
  // Only the calls under test deliver: a periodic pass of the simulator thread
  // could otherwise take the records first.
  void SetUp() override {
    // Zero stops the periodic passes; see the comment above.
    CuptiContract::SetUp();
    simgpu_set_delivery_interval_ms(0);
  }
  // Five kernels, each with its own correlation id, completed on the device.
  void LaunchFive() {
    EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
    // Each launch has its own grid size and gets its own, increasing, correlation id.
    for (int i = 0; i < 5; ++i) LaunchFake(dim3(i + 1), dim3(32));
    // Synchronising completes all five kernels on the device, so their records exist before any
    // delivery.
    cudaDeviceSynchronize();
  }
  std::vector<uint32_t> DeliveredIds() {
    // Correlation ids in the order the records were delivered, which the tests below use for order
    // and count.
    std::vector<uint32_t> ids;
    for (auto& r : Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL))
      ids.push_back(r.as<CUpti_ActivityKernel10>().correlationId);
    return ids;
  }
  size_t Buffers() {
    std::lock_guard<std::mutex> lk(C().mu);
    // The fixture records, for each completed buffer, the thread it came back on, so this count is
    // the number of buffers delivered.
    return C().bufferThreads.size();
  }
};

TEST_F(Delivery, NormalFlushDeliversInOrderOnTheCallingThread) {
  LaunchFive();
  cuptiActivityFlushAll(1);
  auto ids = DeliveredIds();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::lock_guard<std::mutex> lk(C().mu);
  // A flush hands the buffer back on the thread that called it.
  EXPECT_EQ(C().bufferThreads.front(), std::this_thread::get_id());
}

TEST_F(Delivery, ShuffleKeepsEveryRecordButChangesTheOrder) {
  // A fixed seed makes the shuffle repeatable; with it the five ids come out of order, yet the set
  // check below still finds all five.
  simgpu_set_shuffle_seed(12345);
  LaunchFive();
  cuptiActivityFlushAll(1);
  auto ids = DeliveredIds();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_FALSE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 5u);
}

TEST_F(Delivery, SplitPutsAtMostNRecordsInEachBuffer) {
  simgpu_set_max_records_per_buffer(2);
  LaunchFive();
  cuptiActivityFlushAll(1);
  EXPECT_EQ(DeliveredIds().size(), 5u);
  // At most two records per buffer: five records make buffers of 2, 2 and 1, so three in all.
  EXPECT_EQ(Buffers(), 3u);
}

TEST_F(Delivery, LateRecordsMissTheFlushAndComeWithTheNextDelivery) {
  // LATE keeps kernel records out of the flush; only the next simulator delivery hands them over.
  simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_LATE);
  LaunchFive();
  cuptiActivityFlushAll(1);
  EXPECT_TRUE(DeliveredIds().empty());
  simgpu_deliver_now();
  EXPECT_EQ(DeliveredIds().size(), 5u);
}

TEST_F(Delivery, NeverRecordsAreNeverDelivered) {
  // Kind -1 sets the NEVER policy for every kind, as the empty result and the zero pending count
  // show.
  simgpu_set_delivery_policy(-1, SIMGPU_DELIVER_NEVER);
  LaunchFive();
  cuptiActivityFlushAll(1);
  simgpu_deliver_now();
  EXPECT_TRUE(DeliveredIds().empty());
  // The held-back records are discarded outright, not left waiting, so the pending count is zero.
  EXPECT_EQ(simgpu_pending_record_count(), 0u);
}

TEST_F(Delivery, SimulatorThreadDeliversWithoutAFlush) {
  LaunchFive();
  size_t before = simgpu_completed_buffer_count_on_sim_thread();
  // simgpu_deliver_now returns the number of records it handed over, here all five.
  EXPECT_EQ(simgpu_deliver_now(), 5u);
  EXPECT_GT(simgpu_completed_buffer_count_on_sim_thread(), before);
  std::lock_guard<std::mutex> lk(C().mu);
  ASSERT_FALSE(C().bufferThreads.empty());
  // This delivery's buffer came back on the simulator thread, not on the test thread.
  EXPECT_NE(C().bufferThreads.front(), std::this_thread::get_id());
}

// A request made while the simulator thread is inside a pass (here: in the
// client's buffer callback of the pass before) is served right after that
// pass, not a period later: with a period of ten minutes the second caller
// would otherwise wait that long.
TEST_F(Delivery, RequestDuringAPassIsServedWithoutWaitingAPeriod) {
  LaunchFive();
  // A ten-minute period: any caller left to wait for the next periodic pass would time out below.
  simgpu_set_delivery_interval_ms(10 * 60 * 1000);
  std::future<size_t> second;
  bool raised = false;
  // The hook runs inside the buffer callback of the pass that serves the first request, so the
  // second request is made while that pass is still running.
  NextBufferHook() = [&] {
    second = std::async(std::launch::async, [] { return simgpu_deliver_now(); });
    // Both requests open: the one this pass serves, and the second one.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls, bounded at 30 seconds, until the simulator reports both requests open; raised records
    // whether that state was reached.
    while (simgpu_open_delivery_requests() < 2 && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    raised = simgpu_open_delivery_requests() == 2;
  };
  // The first request may itself meet the pass the new period started.
  std::future<size_t> first = std::async(std::launch::async, [] { return simgpu_deliver_now(); });
  // Each wait is bounded so that a wrong wait ends in a failed expectation and not in a hung test.
  const bool first_answered = first.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The second future is only valid if the hook ran, and it is only worth waiting on when the
  // first was answered.
  const bool second_answered =
      first_answered && second.valid() && second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  simgpu_set_delivery_interval_ms(0);  // wakes the thread, so every caller ends either way
  EXPECT_TRUE(first_answered) << "the request waited for the next periodic pass";
  EXPECT_EQ(first.get(), 5u);
  ASSERT_TRUE(second.valid()) << "no buffer came back on the simulator thread";
  EXPECT_TRUE(raised);
  EXPECT_TRUE(second_answered) << "the request made during a pass waited for the next periodic pass";
  // The first pass delivered all five records, so the pass that serves the second request finds
  // nothing and returns 0.
  EXPECT_EQ(second.get(), 0u);
  // Both requests have been served, so none is left open.
  EXPECT_EQ(simgpu_open_delivery_requests(), 0u);
}

// As with CUPTI, a partly filled buffer stays until a flush; a full one is
// handed back on the simulator thread without one.
TEST_F(Delivery, BuffersComeBackWhenFullOrFlushed) {
  // Passes every 2 ms, yet these only hand back full buffers; five kernel records fill none.
  simgpu_set_delivery_interval_ms(2);
  LaunchFive();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several passes of the simulator thread
  EXPECT_TRUE(DeliveredIds().empty());
  EXPECT_EQ(simgpu_pending_record_count(), 5u);
  // A flush hands back the partly filled buffer even without the force flag.
  cuptiActivityFlushAll(0);
  EXPECT_EQ(DeliveredIds().size(), 5u);

  // 64 KiB buffers: enough kernels to fill more than one.
  const size_t perBuffer = 64 * 1024 / ((sizeof(CUpti_ActivityKernel10) + 7) & ~size_t(7));
  const size_t before = Buffers();
  // perBuffer plus three launches fill one buffer and spill three records into the next.
  for (size_t i = 0; i < perBuffer + 3; ++i) LaunchFake(dim3(1), dim3(32));
  cudaDeviceSynchronize();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until the full buffer comes back on its own, giving up after 20 seconds.
  while (Buffers() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard<std::mutex> lk(C().mu);
    // Exactly one new buffer, the full one, delivered on the simulator thread rather than this
    // one.
    ASSERT_EQ(C().bufferThreads.size(), before + 1);
    EXPECT_NE(C().bufferThreads.back(), std::this_thread::get_id());
  }
  EXPECT_EQ(DeliveredIds().size(), 5 + perBuffer);
  // The three spilled records stay pending in the partly filled buffer until the forced flush
  // below.
  EXPECT_EQ(simgpu_pending_record_count(), 3u);
  cuptiActivityFlushAll(1);
  EXPECT_EQ(DeliveredIds().size(), 5 + perBuffer + 3);
}

// The header: a periodic flush returns only the buffers that are full.
TEST_F(Delivery, ClientFlushPeriodHandsBackFullBuffersOnly) {
  simgpu_set_delivery_interval_ms(0);
  // Four records per buffer: five kernels make one full buffer of four and one holding a single
  // record.
  simgpu_set_max_records_per_buffer(4);
  // A client flush period of 2 ms; each period hands back the full buffers only.
  ASSERT_EQ(cuptiActivityFlushPeriod(2), CUPTI_SUCCESS);
  LaunchFive();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (DeliveredIds().size() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // further periods hand back nothing more
  EXPECT_EQ(DeliveredIds().size(), 4u);
  // The buffer holding one record is not full, so the period leaves it pending.
  EXPECT_EQ(simgpu_pending_record_count(), 1u);
  // Turning the period off before the final flush keeps later periods from interfering with the
  // count.
  ASSERT_EQ(cuptiActivityFlushPeriod(0), CUPTI_SUCCESS);
  cuptiActivityFlushAll(0);
  EXPECT_EQ(DeliveredIds().size(), 5u);
}

// As CUPTI does by default (CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER):
// a thread's records go into a buffer asked for on that thread, which holds
// that thread's records only; a full one waits for the simulator thread. With
// the attribute off, one shared buffer, asked for by the deliveries.
TEST_F(Delivery, RecordsStayInBuffersOfTheThreadThatMadeThem) {
  uint8_t perThread = 0;
  size_t size = sizeof perThread;
  ASSERT_EQ(cuptiActivityGetAttribute(CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER, &size, &perThread),
            CUPTI_SUCCESS);
  // The per-thread buffer attribute reads as 1 by default.
  EXPECT_EQ(perThread, 1u);
  EnableKinds({CUPTI_ACTIVITY_KIND_RUNTIME});
  simgpu_set_max_records_per_buffer(3);
  // Three records per buffer: seven calls on one thread fill 3 + 3 and leave 1, so three buffers
  // per thread.
  constexpr int kThreads = 3, kCalls = 7;  // two full buffers and one partly filled each
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared buffer" : "per-thread buffers");
    uint8_t value = shared ? 0 : 1;
    size = sizeof value;
    ASSERT_EQ(cuptiActivitySetAttribute(CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER, &size, &value),
              CUPTI_SUCCESS);
    {
      std::lock_guard<std::mutex> lk(C().mu);
      // Clears the previous pass's results so that each mode is counted on its own.
      C().records.clear();
      C().requestThreads.clear();
      C().bufferThreads.clear();
    }
    // The ids of the launching threads, collected under their own mutex because the three threads
    // insert at once.
    std::set<std::thread::id> launchers;
    std::mutex launchersMu;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        {
          std::lock_guard<std::mutex> lk(launchersMu);
          launchers.insert(std::this_thread::get_id());
        }
        int count = 0;
        // Each cudaGetDeviceCount makes one RUNTIME record.
        for (int i = 0; i < kCalls; ++i) ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
      });
    for (auto& t : threads) t.join();
    {
      std::lock_guard<std::mutex> lk(C().mu);
      // With the periodic interval at zero, neither mode has delivered anything by the time the
      // threads have joined.
      EXPECT_TRUE(C().bufferThreads.empty());  // full buffers wait for the simulator thread
    }
    EXPECT_EQ(simgpu_pending_record_count(), size_t{kThreads * kCalls});
    // One delivery hands over all 21 records.
    EXPECT_EQ(simgpu_deliver_now(), size_t{kThreads * kCalls});
    std::lock_guard<std::mutex> lk(C().mu);
    std::map<size_t, std::set<uint32_t>> threadsOfBuffer;
    // Groups the thread ids of the records by the buffer they came in, giving the buffer count and
    // which threads share a buffer.
    for (const auto& r : C().records)
      if (r.kind() == CUPTI_ACTIVITY_KIND_RUNTIME) threadsOfBuffer[r.buffer].insert(r.as<CUpti_ActivityAPI>().threadId);
    size_t records = 0;
    for (const auto& r : C().records) records += r.kind() == CUPTI_ACTIVITY_KIND_RUNTIME;
    EXPECT_EQ(records, size_t{kThreads * kCalls});
    // Per thread: 3 buffers each, one thread's records in each; shared: 7 in all.
    const size_t buffers = shared ? (kThreads * kCalls + 2) / 3 : kThreads * 3;
    EXPECT_EQ(threadsOfBuffer.size(), buffers);
    // One buffer request for each buffer that was delivered.
    EXPECT_EQ(C().requestThreads.size(), buffers);
    if (!shared) {
      // With per-thread buffers, no buffer mixes the records of two threads.
      for (const auto& [buffer, tids] : threadsOfBuffer) EXPECT_EQ(tids.size(), 1u) << "buffer " << buffer;
    }
    // Per-thread buffers are requested on the launching thread itself; the shared buffer is
    // requested by a delivery, never on a launcher.
    for (auto id : C().requestThreads) EXPECT_EQ(launchers.count(id), shared ? 0u : 1u);
  }
}

// A thread whose request the client declines drops its records, counted.
TEST_F(Delivery, DeclinedRequestsOnALaunchingThreadDropItsRecords) {
  EnableKinds({CUPTI_ACTIVITY_KIND_RUNTIME});
  {
    std::lock_guard<std::mutex> lk(C().mu);
    // The fixture's buffer-request callback then declines to give any buffer.
    C().declineBuffers = true;
  }
  size_t dropped = 0;
  // Reading resets the dropped count, so this read clears whatever came before and the read below
  // counts only this thread's records.
  ASSERT_EQ(cuptiActivityGetNumDroppedRecords(nullptr, 0, &dropped), CUPTI_SUCCESS);
  std::thread([] {
    int count = 0;
    // Four calls, four RUNTIME records, each of them asking for a buffer.
    for (int i = 0; i < 4; ++i) (void)cudaGetDeviceCount(&count);
  }).join();
  ASSERT_EQ(cuptiActivityGetNumDroppedRecords(nullptr, 0, &dropped), CUPTI_SUCCESS);
  EXPECT_EQ(dropped, 4u);
  EXPECT_EQ(simgpu_pending_record_count(), 0u);
  std::lock_guard<std::mutex> lk(C().mu);
  EXPECT_EQ(C().requestThreads.size(), 4u);  // one request per record, none granted
}

TEST_F(Delivery, PeriodicModeHandsBackEveryPass) {
  // In periodic mode every pass hands back its buffers, partly filled ones included, so the five
  // records arrive without a flush.
  simgpu_set_delivery_mode(SIMGPU_DELIVERY_PERIODIC);
  simgpu_set_delivery_interval_ms(2);
  LaunchFive();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for up to 20 seconds until all five have been handed back.
  while (DeliveredIds().size() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(DeliveredIds().size(), 5u);
}

TEST_F(Delivery, UnfinishedKernelsWaitForTheDevice) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
  // An hour in nanoseconds, which fits easily in 64 bits.
  simgpu_set_kernel_duration("fakeKernel", 3600ull * 1000000000ull, 0);  // an hour of device time
  LaunchFake(dim3(1), dim3(32));
  // The kernel has not finished, so even a forced flush has no record of it.
  cuptiActivityFlushAll(1);
  EXPECT_TRUE(DeliveredIds().empty());
  // Moves the simulated clock forward by the hour, so the kernel completes.
  simgpu_advance_clock(3600ull * 1000000000ull);  // the hour passes
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cuptiActivityFlushAll(1);
  EXPECT_EQ(DeliveredIds().size(), 1u);
}

// The device clock runs with the host clock: a synchronisation waits for the
// work instead of moving the clock past the host's later readings.
TEST_F(Delivery, SynchronisationWaitsForTheDeviceInsteadOfJumpingTheClock) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_SYNCHRONIZATION});
  // With both kernels on the default stream they run one after the other, 60 ms in all.
  simgpu_set_kernel_duration("fakeKernel", 30000000, 0);  // 30 ms
  uint64_t host0 = 0;
  ASSERT_EQ(cuptiGetTimestamp(&host0), CUPTI_SUCCESS);
  const auto wall0 = std::chrono::steady_clock::now();
  LaunchFake(dim3(1), dim3(32));
  LaunchFake(dim3(1), dim3(32));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall0);
  uint64_t host1 = 0;
  ASSERT_EQ(cuptiGetTimestamp(&host1), CUPTI_SUCCESS);
  // The synchronisation really waited the 60 ms on the wall clock rather than only moving the
  // device clock forward.
  EXPECT_GE(wallNs.count(), 60000000);  // both kernels' time really passed
  cuptiActivityFlushAll(1);
  auto k = Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  auto sync = Records(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION);
  ASSERT_EQ(k.size(), 2u);
  ASSERT_EQ(sync.size(), 1u);
  // Device clock and host clock advanced alike: nothing ends after the host read.
  EXPECT_LE(sync[0].as<CUpti_ActivitySynchronization2>().end, host1);
  // The second kernel also ends before host1, which would fail if the device clock had been pushed
  // ahead of the host's.
  EXPECT_LE(k[1].as<CUpti_ActivityKernel10>().end, host1);
  EXPECT_GE(k[0].as<CUpti_ActivityKernel10>().start, host0);
  // Kernels on the same stream do not overlap: the second starts no earlier than the first one
  // ends.
  EXPECT_GE(k[1].as<CUpti_ActivityKernel10>().start, k[0].as<CUpti_ActivityKernel10>().end);
  // The CUPTI clock advanced by no more than the wall time plus 1 ms of slack.
  EXPECT_LE(host1 - host0, static_cast<uint64_t>(wallNs.count()) + 1000000);
}

TEST_F(Delivery, DeclinedBuffersCountAsDroppedRecords) {
  {
    std::lock_guard<std::mutex> lk(C().mu);
    C().declineBuffers = true;
  }
  size_t before = 0;
  // This read also resets the count, so the next read counts only the five records of this test.
  ASSERT_EQ(cuptiActivityGetNumDroppedRecords(nullptr, 0, &before), CUPTI_SUCCESS);
  // The simulator's own running total, which reads do not reset.
  const size_t totalBefore = simgpu_dropped_record_count();
  LaunchFive();
  cuptiActivityFlushAll(1);
  // The count is reset by every read, as the header says.
  size_t dropped = 0;
  ASSERT_EQ(cuptiActivityGetNumDroppedRecords(nullptr, 0, &dropped), CUPTI_SUCCESS);
  EXPECT_EQ(dropped, 5u);
  ASSERT_EQ(cuptiActivityGetNumDroppedRecords(nullptr, 0, &dropped), CUPTI_SUCCESS);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(simgpu_dropped_record_count(), totalBefore + 5);  // the control interface keeps the total
}

// Records held back across deliveries while many others pass through: the
// held ones arrive whole and in their order, however the storage the others
// went through is reused.
TEST_F(Delivery, HeldRecordsArriveWholeAfterManyOthersPassed) {
  simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_MEMSET, SIMGPU_DELIVER_LATE);
  // 300 held memsets with 20 kernels after each: 6000 kernels in the first round, and three more
  // rounds of 6000 make 24000.
  constexpr uint32_t kHeld = 300, kOthersPerHeld = 20;
  uint32_t corr = 1;
  // Correlation ids run on from one shared counter, so all kernels together carry 1 to 24000 in
  // order.
  auto injectKernels = [&] {
    for (uint32_t j = 0; j < kOthersPerHeld; ++j, ++corr) {
      CUpti_ActivityKernel10 k{};
      k.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
      k.correlationId = corr;
      k.start = corr;
      // The end value is the bitwise complement of the id, so a record overwritten by another, or
      // torn, would no longer match.
      k.end = ~uint64_t{corr};
      ASSERT_EQ(simgpu_inject_record(&k, sizeof k, 1), 0);
    }
  };
  for (uint32_t i = 0; i < kHeld; ++i) {
    CUpti_ActivityMemset4 m{};
    m.kind = CUPTI_ACTIVITY_KIND_MEMSET;
    m.correlationId = 1000000 + i;
    m.value = i;
    m.bytes = ~uint64_t{i};
    ASSERT_EQ(simgpu_inject_record(&m, sizeof m, 1), 0);
    injectKernels();
  }
  cuptiActivityFlushAll(1);
  // The memsets are held back by LATE, while the kernels went through the flush.
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_MEMSET).empty());
  // Each round sends 6000 more kernels through the storage while the memsets are still held.
  for (int round = 0; round < 3; ++round) {  // more records through the same storage
    for (uint32_t i = 0; i < kHeld; ++i) injectKernels();
    cuptiActivityFlushAll(1);
  }
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_MEMSET).empty());
  simgpu_deliver_now();
  const auto held = Records(CUPTI_ACTIVITY_KIND_MEMSET);
  // All 300 held memsets arrive in one delivery, in the order they were injected, their fields
  // unchanged.
  ASSERT_EQ(held.size(), kHeld);
  for (uint32_t i = 0; i < kHeld; ++i) {
    const auto m = held[i].as<CUpti_ActivityMemset4>();
    EXPECT_EQ(m.correlationId, 1000000 + i);
    EXPECT_EQ(m.value, i);
    EXPECT_EQ(m.bytes, ~uint64_t{i});
  }
  const auto kernels = Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  // 300 × 20 × 4 = 24000 kernel records, all delivered by the flushes.
  ASSERT_EQ(kernels.size(), size_t{kHeld} * kOthersPerHeld * 4);
  for (size_t i = 0; i < kernels.size(); ++i) {
    const auto k = kernels[i].as<CUpti_ActivityKernel10>();
    // Each kernel arrives exactly once and in injection order, since the ids run from 1 in order.
    ASSERT_EQ(k.correlationId, i + 1);
    ASSERT_EQ(k.end, ~uint64_t{k.correlationId});
  }
}

// ---- external correlation, markers, injected records -------------------------------

TEST_F(CuptiContract, PushedExternalIdsTagTheApiCallsMadeMeanwhile) {
  EnableKinds({CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION, CUPTI_ACTIVITY_KIND_RUNTIME,
               CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000});
  // Pushes id 77 on this thread's CUSTOM0 stack; API calls made while it is there get an external
  // correlation record.
  ASSERT_EQ(cuptiActivityPushExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, 77), CUPTI_SUCCESS);
  LaunchFake(dim3(1), dim3(1));
  uint64_t last = 0;
  ASSERT_EQ(cuptiActivityPopExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, &last), CUPTI_SUCCESS);
  // The pop hands back the id that was on top.
  EXPECT_EQ(last, 77u);
  LaunchFake(dim3(1), dim3(1));  // nothing pushed any more
  // The stack is now empty, so the second launch gets no external id.
  EXPECT_EQ(cuptiActivityPopExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, &last),
            CUPTI_ERROR_QUEUE_EMPTY);
  cudaDeviceSynchronize();
  cuptiActivityFlushAll(1);
  auto ext = Records(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
  ASSERT_EQ(ext.size(), 1u);
  auto e = ext[0].as<CUpti_ActivityExternalCorrelation>();
  EXPECT_EQ(e.externalKind, CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0);
  EXPECT_EQ(e.externalId, 77u);
  // The one external record names the first launch's correlation id.
  EXPECT_EQ(e.correlationId, Api()[0].correlationId);
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_RUNTIME).size(), 3u);  // two launches and the sync
}

TEST_F(CuptiContract, ExternalIdsArePerThread) {
  EnableKinds({CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION, CUPTI_ACTIVITY_KIND_RUNTIME});
  // The push is made on the main thread only.
  ASSERT_EQ(cuptiActivityPushExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM1, 5), CUPTI_SUCCESS);
  std::thread([] {
    uint64_t last = 0;
    // A new thread starts with an empty stack of its own.
    EXPECT_EQ(cuptiActivityPopExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM1, &last),
              CUPTI_ERROR_QUEUE_EMPTY);
    int n = 0;
    cudaGetDeviceCount(&n);
  }).join();
  cuptiActivityFlushAll(1);
  // The other thread's API call was not tagged by the main thread's push.
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION).empty());
  uint64_t last = 0;
  // The id pushed on this thread is still there, and this pop removes it.
  EXPECT_EQ(cuptiActivityPopExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM1, &last), CUPTI_SUCCESS);
}

TEST_F(CuptiContract, MarkerRangesAndInjectedRecordsGoThroughTheBuffers) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MARKER, CUPTI_ACTIVITY_KIND_GRAPH_TRACE});
  uint64_t t0 = 0;
  cuptiGetTimestamp(&t0);
  // Writes a start record and an end record that share the returned id, 5000 apart in time.
  uint32_t id = simgpu_emit_marker_range("step", "train", t0, t0 + 5000);
  CUpti_ActivityGraphTrace2 g{};
  g.kind = CUPTI_ACTIVITY_KIND_GRAPH_TRACE;
  g.graphId = 9;
  // An injected record goes through the same buffers as one the simulator makes.
  ASSERT_EQ(simgpu_inject_record(&g, sizeof g, 0), 0);
  cuptiActivityFlushAll(1);
  auto markers = Records(CUPTI_ACTIVITY_KIND_MARKER);
  ASSERT_EQ(markers.size(), 2u);
  auto start = markers[0].as<CUpti_ActivityMarker2>();
  auto end = markers[1].as<CUpti_ActivityMarker2>();
  // The flags tell start from end; the domain name comes only with the start record.
  EXPECT_EQ(start.flags, CUPTI_ACTIVITY_FLAG_MARKER_START);
  EXPECT_EQ(end.flags, CUPTI_ACTIVITY_FLAG_MARKER_END);
  EXPECT_EQ(start.id, id);
  EXPECT_EQ(end.id, id);
  EXPECT_STREQ(start.name, "step");
  EXPECT_STREQ(start.domain, "train");
  EXPECT_EQ(end.timestamp - start.timestamp, 5000u);
  auto graphs = Records(CUPTI_ACTIVITY_KIND_GRAPH_TRACE);
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(graphs[0].as<CUpti_ActivityGraphTrace2>().graphId, 9u);
}

// ---- failure injection, call log, small queries ----------------------------------------

TEST_F(CuptiContract, InjectedFailuresHitOnlyTheNextCalls) {
  simgpu_call_log_clear();
  // The next two calls to cuptiActivityEnable fail with the given error.
  simgpu_fail_next("cuptiActivityEnable", 2, CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
  EXPECT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMSET), CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
  EXPECT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMSET), CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
  // A failed enable leaves the kind disabled.
  EXPECT_EQ(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_MEMSET), 0);
  EXPECT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMSET), CUPTI_SUCCESS);
  // Added to the fixture's list so that the kind is disabled again at the end.
  enabled_.push_back(CUPTI_ACTIVITY_KIND_MEMSET);

  // A count of -1 fails every call until simgpu_clear_failures.
  simgpu_fail_next("cudaGetDeviceCount", -1, cudaErrorInsufficientDriver);
  int n = 0;
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorInsufficientDriver);
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorInsufficientDriver);
  simgpu_clear_failures();
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);

  // Each log line gives the call's arguments and its return code as numbers; the two failed
  // enables and the one that worked are told apart by that code.
  EXPECT_EQ(simgpu_call_log_count("cuptiActivityEnable(2)=35"), 2u);
  EXPECT_EQ(simgpu_call_log_count("cuptiActivityEnable(2)=0"), 1u);
  // Every call is logged, the failed ones too: two failures and one success.
  EXPECT_EQ(simgpu_call_log_count("cudaGetDeviceCount"), 3u);
  char buf[64];
  // The log was cleared at the start of the test, so entry 0 is the first failed enable.
  ASSERT_GT(simgpu_call_log_get(0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "cuptiActivityEnable(2)=35");
  // An index past the end returns -1, which the log-reading loops below rely on to stop.
  EXPECT_EQ(simgpu_call_log_get(1000000, buf, sizeof buf), -1);
}

TEST_F(CuptiContract, EnabledCallbacksAreLoggedAndQueryable) {
  simgpu_call_log_clear();
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000});
  // Enabling a whole domain turns on every callback in it, as the resource query below shows.
  ASSERT_EQ(cuptiEnableDomain(1, sub_, CUPTI_CB_DOMAIN_RESOURCE), CUPTI_SUCCESS);
  EXPECT_EQ(simgpu_call_log_count("cuptiEnableCallback(1,2,211)=0"), 1u);
  EXPECT_EQ(simgpu_call_log_count("cuptiEnableDomain(1,3)=0"), 1u);
  EXPECT_EQ(simgpu_callback_enabled(CUPTI_CB_DOMAIN_RUNTIME_API, 211), 1);
  // Only the one runtime callback enabled above is on; its neighbour stays off.
  EXPECT_EQ(simgpu_callback_enabled(CUPTI_CB_DOMAIN_RUNTIME_API, 212), 0);
  EXPECT_EQ(simgpu_callback_enabled(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_PROFILED), 1);
  uint32_t state = 0;
  // The CUPTI query gives the same state as the simulator's own.
  ASSERT_EQ(cuptiGetCallbackState(&state, sub_, CUPTI_CB_DOMAIN_RUNTIME_API, 211), CUPTI_SUCCESS);
  EXPECT_EQ(state, 1u);
}

TEST_F(CuptiContract, SmallQueries) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(cuptiGetTimestamp(&a), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiGetTimestamp(&b), CUPTI_SUCCESS);
  EXPECT_LE(a, b);
  auto wall = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LT(a, wall / 2);  // its own clock base, far from the epoch

  simgpu_set_device_count(2);
  // Names device 1's chip; the CUPTI query must report the simulator's setting.
  simgpu_device_set_chip_name(1, "AD102");
  CUpti_Device_GetChipName_Params chip{};
  chip.structSize = CUpti_Device_GetChipName_Params_STRUCT_SIZE;
  chip.deviceIndex = 1;
  ASSERT_EQ(cuptiDeviceGetChipName(&chip), CUPTI_SUCCESS);
  EXPECT_STREQ(chip.pChipName, "AD102");
  chip.deviceIndex = 5;
  // Only two devices exist, so index 5 is rejected.
  EXPECT_NE(cuptiDeviceGetChipName(&chip), CUPTI_SUCCESS);

  // Two literals joined, because a hex escape would take the following E into its value.
  const char bytes[] = "\x7f" "ELF some cubin";
  CUpti_GetCubinCrcParams crc{};
  crc.size = CUpti_GetCubinCrcParamsSize;
  crc.cubin = bytes;
  crc.cubinSize = sizeof bytes;
  ASSERT_EQ(cuptiGetCubinCrc(&crc), CUPTI_SUCCESS);
  uint64_t first = crc.cubinCrc;
  EXPECT_NE(first, 0u);
  ASSERT_EQ(cuptiGetCubinCrc(&crc), CUPTI_SUCCESS);
  // Same bytes, same CRC: the result is deterministic.
  EXPECT_EQ(crc.cubinCrc, first);
  // A CRC-32: it fits the 32-bit cubinCrc of the SASS metrics records.
  crc.cubin = "123456789";
  crc.cubinSize = 9;
  ASSERT_EQ(cuptiGetCubinCrc(&crc), CUPTI_SUCCESS);
  // 0xCBF43926 is the standard CRC-32 check value for the nine characters "123456789".
  EXPECT_EQ(crc.cubinCrc, 0xCBF43926u);
  crc.cubinSize = 0;
  // A zero-length cubin is rejected.
  EXPECT_EQ(cuptiGetCubinCrc(&crc), CUPTI_ERROR_INVALID_PARAMETER);

  const char* text = nullptr;
  ASSERT_EQ(cuptiGetResultString(CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED, &text), CUPTI_SUCCESS);
  EXPECT_STREQ(text, "CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED");

  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  uint32_t dev = 99;
  // A null context means the current one, here the context of device 1, selected just above.
  ASSERT_EQ(cuptiGetDeviceId(nullptr, &dev), CUPTI_SUCCESS);
  EXPECT_EQ(dev, 1u);
  // Restores device 0 for the tests that run after this one.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// ---- an nvcc-built module ----------------------------------------------------------------

TEST_F(CuptiContract, NvccModuleLoadsWithItsCubinAndLaunchesWithMangledNames) {
  // The sample library built with nvcc; without it the test is skipped.
  const char* path = std::getenv("SIMGPU_SAMPLE_SO");
  if (!path || !*path) GTEST_SKIP() << "nvcc not available";
  ASSERT_EQ(cuptiEnableDomain(1, sub_, CUPTI_CB_DOMAIN_RESOURCE), CUPTI_SUCCESS);
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000});
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
  // The context exists before the module arrives; see the note at the end of that line.
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);  // the context exists before the module arrives
  size_t modulesBefore = simgpu_loaded_module_count();
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Loaded lazily (CUDA 13's default): into a context at the first use of one of its kernels there.
  using ModeFn = CUresult (*)(CUmoduleLoadingMode*);
  // Reads the loading mode from the driver entry point, fetched by name.
  auto getMode = reinterpret_cast<ModeFn>(mervo::nvidia::GetDriverEntryPoint("cuModuleGetLoadingMode"));
  ASSERT_NE(getMode, nullptr);
  CUmoduleLoadingMode mode{};
  ASSERT_EQ(getMode(&mode), CUDA_SUCCESS);
  EXPECT_EQ(mode, CU_MODULE_LAZY_LOADING);
  // Loading the library registers its kernels but has not yet loaded any module.
  EXPECT_EQ(simgpu_loaded_module_count(), modulesBefore);
  auto launch = reinterpret_cast<int (*)(int)>(dlsym(lib, "simgpu_sample_launch"));
  ASSERT_NE(launch, nullptr);
  // The sample's launch function returns 0 on success; it makes three launches, as the counts
  // below show.
  ASSERT_EQ(launch(256), 0);
  EXPECT_EQ(simgpu_loaded_module_count(), modulesBefore + 1);  // once, in the one context used
  cuptiActivityFlushAll(1);

  {
    std::lock_guard<std::mutex> lk(C().mu);
    auto it = std::find_if(C().resources.begin(), C().resources.end(),
                           [](const ResourceEvent& e) { return e.cbid == CUPTI_CBID_RESOURCE_MODULE_LOADED; });
    ASSERT_NE(it, C().resources.end());
    ASSERT_GT(it->cubin.size(), 64u);
    // The captured module image begins with the ELF magic.
    EXPECT_EQ(std::memcmp(it->cubin.data(), "\x7f" "ELF", 4), 0);
    uint16_t machine;
    // e_machine sits at byte offset 18 of the ELF header.
    std::memcpy(&machine, it->cubin.data() + 18, 2);
    EXPECT_EQ(machine, 190);  // EM_CUDA
  }
  std::vector<std::string> names;
  std::vector<ApiEvent> enters;
  for (auto& e : Api())
    if (e.site == CUPTI_API_ENTER && e.cbid == CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000) enters.push_back(e);
  ASSERT_EQ(enters.size(), 3u);
  EXPECT_EQ(enters[0].function, "__cudaLaunchKernel");
  EXPECT_EQ(enters[0].symbol, "_ZN6sample5scaleEPffi");
  EXPECT_EQ(enters[1].symbol, "_ZN6sample4fillILi7EEEvPi");
  cudaLaunchKernel_v7000_params p;
  // The v13000 callback's parameters are read through the v7000 layout, which the test takes to
  // match.
  std::memcpy(&p, enters[2].params.data(), sizeof p);
  EXPECT_EQ(p.gridDim.y, 3u);
  EXPECT_EQ(p.blockDim.y, 4u);
  std::memcpy(&p, enters[1].params.data(), sizeof p);
  EXPECT_EQ(p.sharedMem, 256u);
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).size(), 3u);
  // The library stays loaded: its registration is process-wide.
}

// A program whose embedded fat binary nvcc compressed (-Xfatbin -compress-all,
// images for three devices): its module is the simulated device's cubin,
// unpacked, and its kernels launch.
TEST_F(CuptiContract, CompressedFatBinaryRegistersTheDevicesCubin) {
  const char* path = std::getenv("SIMGPU_SAMPLE_ZSO");
  const char* cubinPath = std::getenv("SIMGPU_SAMPLE_CUBIN");
  if (!path || !*path || !cubinPath) GTEST_SKIP() << "nvcc not available";
  std::ifstream in(cubinPath, std::ios::binary);
  // Reads the whole cubin file into memory, to compare it with the module that gets loaded.
  const std::vector<uint8_t> cubin{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(cubin.size(), 64u);
  ASSERT_EQ(cuptiEnableDomain(1, sub_, CUPTI_CB_DOMAIN_RESOURCE), CUPTI_SUCCESS);
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  simgpu_call_log_clear();
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Loading the library registers its fat binary once, and that registration succeeds.
  EXPECT_EQ(simgpu_call_log_count("__cudaRegisterFatBinary()=0"), 1u) << "registered with a module";
  auto launch = reinterpret_cast<int (*)(int)>(dlsym(lib, "simgpu_sample_launch"));
  ASSERT_NE(launch, nullptr);
  ASSERT_EQ(launch(256), 0);  // the first launch loads the module
  {
    std::lock_guard<std::mutex> lk(C().mu);
    auto it = std::find_if(C().resources.begin(), C().resources.end(),
                           [](const ResourceEvent& e) { return e.cbid == CUPTI_CBID_RESOURCE_MODULE_LOADED; });
    ASSERT_NE(it, C().resources.end());
    // The loaded module is, byte for byte, the cubin built for the simulated device, unpacked from
    // the compressed fat binary.
    EXPECT_TRUE(it->cubin == cubin) << it->cubin.size() << " bytes of " << cubin.size();
  }
  cuptiActivityFlushAll(1);
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).size(), 3u);
}

}  // namespace

namespace {

// NVTX calls of the program reach the simulator through NVTX's injection
// protocol (the library named by NVTX_INJECTION64_PATH, as the client sets it).
TEST_F(CuptiContract, NvtxRangesBecomeMarkerRecords) {
  Dl_info info{};
  // Finds the shared object that defines cuptiSubscribe, which is then named as the NVTX injection
  // library.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&cuptiSubscribe), &info), 0);
  ASSERT_EQ(setenv("NVTX_INJECTION64_PATH", info.dli_fname, 1), 0);
  EnableKinds({CUPTI_ACTIVITY_KIND_MARKER});
  // The first push on this thread returns depth 0.
  EXPECT_EQ(nvtxRangePushA("outer"), 0);
  nvtxDomainHandle_t dom = nvtxDomainCreateA("mydomain");
  nvtxEventAttributes_t a{};
  a.version = NVTX_VERSION;
  a.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
  a.messageType = NVTX_MESSAGE_TYPE_ASCII;
  a.message.ascii = "inner";
  // The inner range, though in a domain of its own, comes back at depth 1 because the outer range
  // is still open.
  EXPECT_EQ(nvtxDomainRangePushEx(dom, &a), 1);
  EXPECT_EQ(nvtxDomainRangePop(dom), 1);
  EXPECT_EQ(nvtxRangePop(), 0);
  nvtxMarkA("point");
  cuptiActivityFlushAll(1);
  auto m = Records(CUPTI_ACTIVITY_KIND_MARKER);
  // Two start records, two end records and one instantaneous mark.
  ASSERT_EQ(m.size(), 5u);
  auto outerStart = m[0].as<CUpti_ActivityMarker2>();
  auto innerStart = m[1].as<CUpti_ActivityMarker2>();
  auto innerEnd = m[2].as<CUpti_ActivityMarker2>();
  auto outerEnd = m[3].as<CUpti_ActivityMarker2>();
  EXPECT_STREQ(outerStart.name, "outer");
  // A range pushed without a domain has a null domain in its record.
  EXPECT_EQ(outerStart.domain, nullptr);
  EXPECT_STREQ(innerStart.name, "inner");
  EXPECT_STREQ(innerStart.domain, "mydomain");
  EXPECT_EQ(innerEnd.flags, CUPTI_ACTIVITY_FLAG_MARKER_END);
  EXPECT_EQ(innerEnd.id, innerStart.id);
  EXPECT_EQ(outerEnd.id, outerStart.id);
  // The outer range ends after the inner one, since the pops came in that order.
  EXPECT_GE(outerEnd.timestamp, innerEnd.timestamp);
  EXPECT_EQ(m[4].as<CUpti_ActivityMarker2>().flags, CUPTI_ACTIVITY_FLAG_MARKER_INSTANTANEOUS);
  // NVTX called the injection's initialiser exactly once, and it returned 1.
  EXPECT_EQ(simgpu_call_log_count("InitializeInjectionNvtx2()=1"), 1u);
}

}  // namespace

namespace {

// Several launching threads while the simulator thread delivers: every record
// arrives exactly once, whichever thread hands it over.
TEST_F(CuptiContract, ConcurrentLaunchesAndDeliveriesLoseNothing) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_RUNTIME});
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000});
  simgpu_set_kernel_duration("", 100, 0);
  simgpu_set_delivery_interval_ms(1);
  // Seven records per buffer, so the 600 kernels and their API records fill many buffers while the
  // simulator thread is also delivering.
  simgpu_set_max_records_per_buffer(7);
  constexpr int kThreads = 4, kLaunches = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      cudaStream_t s = nullptr;
      // Each thread launches into a stream of its own.
      cudaStreamCreate(&s);
      for (int i = 0; i < kLaunches; ++i) LaunchFake(dim3(1), dim3(32), 0, s);
      cudaStreamSynchronize(s);
    });
  }
  for (auto& t : threads) t.join();
  cudaDeviceSynchronize();
  cuptiActivityFlushAll(1);
  // Stops the periodic passes; the flush that follows collects whatever was still held.
  simgpu_set_delivery_interval_ms(0);
  cuptiActivityFlushAll(1);
  std::set<uint32_t> ids;
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL))
    ids.insert(r.as<CUpti_ActivityKernel10>().correlationId);
  // Distinct ids equal to the record count: every kernel arrives once and none twice.
  EXPECT_EQ(ids.size(), size_t(kThreads * kLaunches));
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).size(), size_t(kThreads * kLaunches));
  // Each launch gives one enter and one exit callback.
  EXPECT_EQ(Api().size(), size_t(2 * kThreads * kLaunches));
}

}  // namespace

namespace {

TEST_F(CuptiContract, ScriptedCallbacksReachTheSubscriberLikeRealOnes) {
  ASSERT_EQ(cuptiEnableDomain(1, sub_, CUPTI_CB_DOMAIN_RESOURCE), CUPTI_SUCCESS);
  // Only the multi-device launch callback is enabled, in a domain that this test's real calls do
  // not use.
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernelMultiDevice_v9000});
  int params[4] = {1, 2, 3, 4};
  // The scripted enter carries the given correlation id, 4242, and the given parameter block and
  // symbol.
  uint32_t corr = simgpu_fire_api_callback(CUPTI_CB_DOMAIN_RUNTIME_API,
                                           CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernelMultiDevice_v9000,
                                           "cudaLaunchCooperativeKernelMultiDevice", params, "_Z1kv", 4242, 0);
  EXPECT_EQ(corr, 4242u);
  // A callback that is not enabled is not delivered, though a nonzero correlation id still comes
  // back.
  EXPECT_NE(simgpu_fire_api_callback(CUPTI_CB_DOMAIN_RUNTIME_API, 1, "notEnabled", nullptr, nullptr, 0, 2), 0u);
  auto api = Api();
  ASSERT_EQ(api.size(), 1u);  // enter only; the second callback is not enabled
  EXPECT_EQ(api[0].site, CUPTI_API_ENTER);
  EXPECT_EQ(api[0].correlationId, 4242u);
  EXPECT_EQ(api[0].symbol, "_Z1kv");

  static const unsigned char cubin[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0x33};
  // The bytes reach the resource callback unchanged, as a module-loaded event.
  simgpu_fire_module_loaded(cubin, sizeof cubin);
  std::lock_guard<std::mutex> lk(C().mu);
  ASSERT_EQ(C().resources.size(), 1u);
  EXPECT_EQ(C().resources[0].cbid, CUPTI_CBID_RESOURCE_MODULE_LOADED);
  EXPECT_EQ(C().resources[0].cubin, std::vector<uint8_t>(cubin, cubin + sizeof cubin));
}

}  // namespace

namespace {

// Launches from several threads into the one legacy stream: each thread's
// records arrive in its own order, the stream's kernels follow one another
// without overlap, the records name the launching thread, every call is
// logged, and nothing is left counted as pending.
TEST_F(CuptiContract, LaunchesFromManyThreadsKeepEachThreadsOrderAndOneTimeline) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_RUNTIME});
  // Each kernel lasts 300, so with all launches on one stream their spans must line up end to
  // start.
  simgpu_set_kernel_duration("", 300, 0);
  simgpu_set_delivery_interval_ms(1);
  constexpr int kThreads = 4, kLaunches = 200;
  std::vector<std::thread> threads;
  std::mutex tidsMu;
  std::set<uint32_t> tids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      {
        std::lock_guard<std::mutex> lk(tidsMu);
        // The kernel's own thread id, as the records give it in threadId.
        tids.insert(static_cast<uint32_t>(syscall(SYS_gettid)));
      }
      // No stream is given, so every thread launches into the one legacy stream.
      for (int i = 0; i < kLaunches; ++i) LaunchFake(dim3(1), dim3(32));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  simgpu_set_delivery_interval_ms(0);
  ASSERT_EQ(cuptiActivityFlushAll(1), CUPTI_SUCCESS);
  // After the forced flush nothing is counted as pending.
  EXPECT_EQ(simgpu_pending_record_count(), 0u);

  std::map<uint32_t, uint32_t> threadOf;  // correlation id -> thread
  std::map<uint32_t, uint32_t> lastApi;   // thread -> last correlation id seen
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_RUNTIME)) {
    auto a = r.as<CUpti_ActivityAPI>();
    if (a.cbid != CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000) continue;
    EXPECT_EQ(a.processId, static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(tids.count(a.threadId)) << a.threadId;
    // Correlation ids rise within each thread, so its launch records arrive in the order that
    // thread made them.
    EXPECT_GT(a.correlationId, lastApi[a.threadId]) << "thread " << a.threadId;
    lastApi[a.threadId] = a.correlationId;
    threadOf[a.correlationId] = a.threadId;
  }
  EXPECT_EQ(threadOf.size(), size_t(kThreads * kLaunches));

  auto kernels = Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  ASSERT_EQ(kernels.size(), size_t(kThreads * kLaunches));
  std::map<uint32_t, uint32_t> lastKernel;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (auto& r : kernels) {
    auto k = r.as<CUpti_ActivityKernel10>();
    ASSERT_TRUE(threadOf.count(k.correlationId)) << k.correlationId;
    uint32_t tid = threadOf[k.correlationId];
    // Kernel records also keep each thread's launch order, traced through the correlation id back
    // to the launching thread.
    EXPECT_GT(k.correlationId, lastKernel[tid]) << "thread " << tid;
    lastKernel[tid] = k.correlationId;
    spans.emplace_back(uint64_t{k.start}, uint64_t{k.end});
  }
  std::sort(spans.begin(), spans.end());
  // Sorted by start time, each span ends no later than the next one starts, so no two kernels
  // overlap.
  for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first) << i;

  // All 800 launches are logged with the same exact line.
  EXPECT_EQ(simgpu_call_log_count("cudaLaunchKernel(_Z10fakeKernelPfi,1x1x1,32x1x1)=0"),
            size_t(kThreads * kLaunches));
}

// A runtime launch's record holds its driver call's, both lie within the
// caller's clock reads, and the kernel is submitted during the driver call.
TEST_F(CuptiContract, LaunchRecordsNestInTime) {
  EnableKinds({CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_ACTIVITY_KIND_DRIVER, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
  uint64_t host0 = 0, host1 = 0;
  ASSERT_EQ(cuptiGetTimestamp(&host0), CUPTI_SUCCESS);
  LaunchFake(dim3(2), dim3(64));
  ASSERT_EQ(cuptiGetTimestamp(&host1), CUPTI_SUCCESS);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cuptiActivityFlushAll(1), CUPTI_SUCCESS);
  // Returns the first record of the kind with the given callback id, or nothing if there is none.
  auto find = [&](uint32_t kind, uint32_t cbid) {
    for (const Record& r : Records(kind))
      if (r.as<CUpti_ActivityAPI>().cbid == cbid) return std::optional<CUpti_ActivityAPI>(r.as<CUpti_ActivityAPI>());
    return std::optional<CUpti_ActivityAPI>();
  };
  const auto rt = find(CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000);
  const auto drv = find(CUPTI_ACTIVITY_KIND_DRIVER, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel);
  const auto kernels = Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  ASSERT_TRUE(rt && drv);
  ASSERT_EQ(kernels.size(), 1u);
  const auto k = kernels[0].as<CUpti_ActivityKernel10>();
  // The runtime call, its driver call and the kernel all share one correlation id.
  EXPECT_EQ(drv->correlationId, rt->correlationId);
  EXPECT_EQ(k.correlationId, rt->correlationId);
  EXPECT_LE(host0, rt->start);
  // The driver call lies inside the runtime call, and both lie within host0 and host1.
  EXPECT_LE(rt->start, drv->start);
  EXPECT_LT(drv->start, drv->end);
  EXPECT_LE(drv->end, rt->end);
  EXPECT_LE(rt->end, host1);
  // The kernel is queued no earlier than the start of the driver call, and queued, submitted and
  // start follow one another strictly.
  EXPECT_GE(k.queued, drv->start);
  EXPECT_LT(k.queued, k.submitted);
  EXPECT_LT(k.submitted, k.start);
}

// An API record is made for a call that began with its kind enabled, also
// when the call's own enter callback enabled it; a call the kind was
// enabled during (here, by its exit callback) has none.
TEST_F(CuptiContract, ApiRecordFollowsTheKindAtTheCallsStart) {
  // Static, because the callback must be a captureless lambda to convert to a function pointer; -1
  // matches no site.
  static std::atomic<int> enableAt{-1};  // the callback site that enables the kind
  auto onCall = [](void*, CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* data) {
    const auto* cb = static_cast<const CUpti_CallbackData*>(data);
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API && cbid == CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceCount_v3020 &&
        static_cast<int>(cb->callbackSite) == enableAt.load())
      (void)cuptiActivityEnable(CUPTI_ACTIVITY_KIND_RUNTIME);
  };
  // Replaces the fixture's subscriber, since only one subscriber may exist at a time.
  ASSERT_EQ(cuptiUnsubscribe(sub_), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiSubscribe(&sub_, onCall, nullptr), CUPTI_SUCCESS);
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceCount_v3020});
  enabled_.push_back(CUPTI_ACTIVITY_KIND_RUNTIME);  // disabled again at the end
  struct Case {
    CUpti_ApiCallbackSite site;
    size_t records;  // of this call
  };
  // Enabled from the enter callback: the call's own record exists. Enabled from the exit callback:
  // that call has none.
  for (const Case& c : {Case{CUPTI_API_ENTER, 1}, Case{CUPTI_API_EXIT, 0}}) {
    SCOPED_TRACE(c.site);
    // Each case starts with the kind disabled, its buffers flushed and the records cleared.
    ASSERT_EQ(cuptiActivityDisable(CUPTI_ACTIVITY_KIND_RUNTIME), CUPTI_SUCCESS);
    ASSERT_EQ(cuptiActivityFlushAll(1), CUPTI_SUCCESS);
    {
      std::lock_guard<std::mutex> lk(C().mu);
      C().records.clear();
    }
    enableAt = c.site;
    uint64_t host0 = 0, host1 = 0;
    ASSERT_EQ(cuptiGetTimestamp(&host0), CUPTI_SUCCESS);
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    ASSERT_EQ(cuptiGetTimestamp(&host1), CUPTI_SUCCESS);
    // The second call then runs with the kind already enabled, so it always makes one record.
    enableAt = -1;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);  // enabled all through: recorded
    ASSERT_EQ(cuptiActivityFlushAll(1), CUPTI_SUCCESS);
    const auto recs = Records(CUPTI_ACTIVITY_KIND_RUNTIME);
    // c.records for the first call plus one for the second.
    ASSERT_EQ(recs.size(), c.records + 1);
    for (const Record& r : recs) {
      const auto a = r.as<CUpti_ActivityAPI>();
      EXPECT_EQ(a.cbid, CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceCount_v3020);
      EXPECT_LT(a.start, a.end);
    }
    if (c.records) {
      const auto first = recs[0].as<CUpti_ActivityAPI>();
      EXPECT_LE(host0, first.start);
      EXPECT_LE(first.end, host1);
      // The recorded first call comes before the second in correlation order.
      EXPECT_LT(first.correlationId, recs[1].as<CUpti_ActivityAPI>().correlationId);
    }
  }
}

// Entry-point log lines as the program's calls write them, whole however
// long the kernel's name (its launch sizes follow it).
TEST_F(CuptiContract, CallLogLinesSpellTheArguments) {
  simgpu_call_log_clear();
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 4096), cudaSuccess);
  ASSERT_EQ(cudaFree(p), cudaSuccess);
  LaunchFake(dim3(4, 2, 1), dim3(128, 1, 1));
  // A grid with zero blocks fails, and the failure is logged as well.
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&FakeKernel), dim3(0), dim3(1), nullptr, 0, nullptr),
            cudaErrorInvalidConfiguration);
  void (*longOne)() = [] {};
  // An identifier of 4000 characters, so the log line is about 4000 characters long and still fits
  // the 8192-byte read buffer below.
  const std::string longName = "_Z4000" + std::string(4000, 'k') + "v";
  simgpu_register_kernel(reinterpret_cast<const void*>(longOne), longName.c_str());
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(longOne), dim3(1), dim3(1), nullptr, 0, nullptr),
            cudaSuccess);

  std::vector<std::string> lines;
  std::vector<char> buf(8192);
  // Reads entries until the call returns a negative value, past the end of the log.
  for (size_t i = 0; simgpu_call_log_get(i, buf.data(), buf.size()) >= 0; ++i) lines.emplace_back(buf.data());
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("cudaMalloc(4096,4096@0)=0"));
  EXPECT_TRUE(has("cudaLaunchKernel(_Z10fakeKernelPfi,4x2x1,128x1x1)=0"));
  EXPECT_TRUE(has("cudaLaunchKernel(_Z10fakeKernelPfi,0x1x1,1x1x1)=9"));
  EXPECT_TRUE(has("cudaLaunchKernel(" + longName + ",1x1x1,1x1x1)=0"));
  // simgpu_call_log_size counts the same lines that the loop read.
  EXPECT_EQ(simgpu_call_log_size(), lines.size());
}

// Log lines of every length around the size formatted on the stack come out
// whole, as do those with each kind of number.
TEST_F(CuptiContract, CallLogLinesOfEveryLengthAreWhole) {
  // 21 captureless lambdas, each converted to a function pointer used as a kernel handle.
  static void (*const kernels[])() = {[] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {},
                                       [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}};
  simgpu_call_log_clear();
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(kernels); ++i) {
    // Lines of 227 to 247 characters: "cudaLaunchKernel(" + name + ",1x1x1,1x1x1)=0".
    const std::string name = "_Z" + std::to_string(180 + i) + std::string(180 + i, 'q') + "v";
    simgpu_register_kernel(reinterpret_cast<const void*>(kernels[i]), name.c_str());
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(kernels[i]), dim3(1), dim3(1), nullptr, 0, nullptr),
              cudaSuccess);
    expected.push_back("cudaLaunchKernel(" + name + ",1x1x1,1x1x1)=0");
  }
  // The largest unsigned grid size is refused, and it is logged with its full value.
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&FakeKernel), dim3(4294967295u), dim3(1), nullptr, 0,
                             nullptr),
            cudaErrorInvalidConfiguration);
  expected.push_back("cudaLaunchKernel(_Z10fakeKernelPfi,4294967295x1x1,1x1x1)=9");
  // The error code, whatever it is, is logged as a number after "=".
  const int badDevice = cudaSetDevice(-5);
  expected.push_back("cudaSetDevice(-5)=" + std::to_string(badDevice));
  const int badKind =
      cuptiActivityPushExternalCorrelationId(static_cast<CUpti_ExternalCorrelationKind>(-1), ~uint64_t{0});
  expected.push_back("cuptiActivityPushExternalCorrelationId(-1,18446744073709551615)=" + std::to_string(badKind));
  std::vector<std::string> lines;
  std::vector<char> buf(8192);
  for (size_t i = 0; simgpu_call_log_get(i, buf.data(), buf.size()) >= 0; ++i) lines.emplace_back(buf.data());
  for (const std::string& line : expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line.size() << ": " << line;
}

// Counts, for one subscriber, the callbacks that came with its own userdata and those that came
// with another's.
struct Tagged {
  std::atomic<int> calls{0};
  std::atomic<int> foreign{0};  // calls that came with another subscriber's userdata
};
Tagged g_first, g_second;

void CUPTIAPI FirstSubscriber(void* user, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {
  // The conditional picks which counter to increment: calls if the userdata is this subscriber's,
  // foreign if it is not.
  ++(user == &g_first ? g_first.calls : g_first.foreign);
}
void CUPTIAPI SecondSubscriber(void* user, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {
  ++(user == &g_second ? g_second.calls : g_second.foreign);
}

// Subscribers come and go while other threads launch: a callback always
// comes with the userdata it was subscribed with.
TEST_F(CuptiContract, SubscribersComingAndGoingNeverMixCallbackAndUserdata) {
  // Frees the single subscriber slot so that the rounds can subscribe and unsubscribe in turn.
  ASSERT_EQ(cuptiUnsubscribe(sub_), CUPTI_SUCCESS);
  std::atomic<bool> stop{false};
  std::vector<std::thread> launchers;
  for (int t = 0; t < 3; ++t)
    launchers.emplace_back([&] {
      while (!stop.load()) LaunchFake(dim3(1), dim3(32));
    });
  for (int round = 0; round < 200; ++round) {
    // Rounds alternate between the two subscribers, 100 rounds each.
    const bool first = round % 2 == 0;
    CUpti_SubscriberHandle h = nullptr;
    ASSERT_EQ(cuptiSubscribe(&h, first ? FirstSubscriber : SecondSubscriber, first ? &g_first : &g_second),
              CUPTI_SUCCESS);
    ASSERT_EQ(cuptiEnableCallback(1, h, CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000),
              CUPTI_SUCCESS);
    LaunchFake(dim3(1), dim3(32));
    ASSERT_EQ(cuptiUnsubscribe(h), CUPTI_SUCCESS);
  }
  stop = true;
  for (auto& t : launchers) t.join();
  EXPECT_EQ(g_first.foreign.load(), 0);
  EXPECT_EQ(g_second.foreign.load(), 0);
  // 100 rounds, each with one launch on this thread giving an enter and an exit, make at least
  // 200; the launcher threads can add more.
  EXPECT_GE(g_first.calls.load(), 200);  // this thread's own launches, enter and exit
  EXPECT_GE(g_second.calls.load(), 200);
  // Restores the fixture's subscriber so that the fixture ends with it in place.
  ASSERT_EQ(cuptiSubscribe(&sub_, OnCallback, nullptr), CUPTI_SUCCESS);
}

// Records made in a forked child name the child, though the parent's thread
// had already made some.
TEST_F(CuptiContract, RecordsOfAForkedChildNameTheChild) {
  EnableKinds({CUPTI_ACTIVITY_KIND_RUNTIME});
  LaunchFake(dim3(1), dim3(32));
  ASSERT_EQ(cuptiActivityFlushAll(1), CUPTI_SUCCESS);
  ASSERT_EQ(Records(CUPTI_ACTIVITY_KIND_RUNTIME).size(), 1u);
  // Before the fork, the record names the parent's process.
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_RUNTIME)[0].as<CUpti_ActivityAPI>().processId,
            static_cast<uint32_t>(getpid()));
  mervo::testing::ChildProcess child = mervo::testing::ChildProcess::Fork();
  ASSERT_GE(child.pid(), 0);
  // The child runs with a copy of the parent's memory, so it clears the parent's records first and
  // reports through its exit code: 2 if the launch fails, 3 for the wrong record count, 4 for the
  // wrong ids.
  if (child.isChild()) {
    {
      std::lock_guard<std::mutex> lk(C().mu);
      C().records.clear();
    }
    if (cudaLaunchKernel(reinterpret_cast<const void*>(&FakeKernel), dim3(1), dim3(32), nullptr, 0, nullptr) !=
        cudaSuccess)
      _exit(2);
    cuptiActivityFlushAll(1);
    auto recs = Records(CUPTI_ACTIVITY_KIND_RUNTIME);
    if (recs.size() != 1) _exit(3);
    auto a = recs[0].as<CUpti_ActivityAPI>();
    // _exit leaves without running atexit handlers or static destructors, so the child does not
    // run the parent's test teardown.
    _exit(a.processId == static_cast<uint32_t>(getpid()) && a.threadId == static_cast<uint32_t>(syscall(SYS_gettid))
              ? 0
              : 4);
  }
  // Waits up to 60 seconds for the child to finish.
  const int status = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(status));
  // Only exit code 0 means the record named the child's own process and thread.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
