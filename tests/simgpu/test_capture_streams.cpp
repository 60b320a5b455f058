// Capture across streams, by the runtime's rules: an event recorded in a
// capturing stream stands for the nodes captured so far; a second stream
// waiting on it joins the capture (a fork) and its work becomes nodes behind
// them; the origin waiting on an event of the second stream joins it back.
// The capture ends only in the origin, and only with every fork joined.
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "sim_fixture.h"

using namespace simtest;

namespace {

// Empty host function: its address is only an identity for launches and its body never runs on any
// device.
void ForkKernel() {}

// Streams have fixed roles: origin_ begins and ends each capture, side_ forks from it through
// forkEv_ and rejoins through joinEv_, and other_ stays outside origin_'s captures or runs one of
// its own.
class CaptureStreams : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // This registration gives Launch's function pointer a mangled name, since no nvcc-built module
    // registers it.
    simgpu_register_kernel(reinterpret_cast<const void*>(&ForkKernel), "_Z10forkKernelv");
    for (cudaStream_t* s : {&origin_, &side_, &other_}) ASSERT_EQ(cudaStreamCreate(s), cudaSuccess);
    for (cudaEvent_t* e : {&forkEv_, &joinEv_}) ASSERT_EQ(cudaEventCreate(e), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dev_, 4096), cudaSuccess);
  }
  // Resources are released in reverse order of SetUp before the base fixture tears down the
  // simulator state.
  void TearDown() override {
    cudaFree(dev_);
    for (cudaEvent_t e : {forkEv_, joinEv_}) cudaEventDestroy(e);
    for (cudaStream_t s : {origin_, side_, other_}) cudaStreamDestroy(s);
    SimFixture::TearDown();
  }
  // Two blocks of 64 threads with no arguments; inside a capture this call adds one kernel node
  // instead of running.
  cudaError_t Launch(cudaStream_t s) {
    return cudaLaunchKernel(reinterpret_cast<const void*>(&ForkKernel), dim3(2), dim3(64), nullptr, 0, s);
  }
  // The nodes the stream's next captured work would depend on.
  std::set<cudaGraphNode_t> Tail(cudaStream_t s, unsigned long long* id = nullptr) {
    // cudaStreamGetCaptureInfo hands back the runtime's own dependency array, so it is copied into
    // a set at once; a set also makes comparisons independent of order.
    cudaStreamCaptureStatus status{};
    const cudaGraphNode_t* deps = nullptr;
    size_t n = 0;
    // The unused outputs are null; `id`, when given, receives the capture id so two streams can be
    // shown to share one capture.
    EXPECT_EQ(cudaStreamGetCaptureInfo(s, &status, id, nullptr, &deps, nullptr, &n), cudaSuccess);
    return std::set<cudaGraphNode_t>(deps, deps + n);
  }
  cudaStreamCaptureStatus Status(cudaStream_t s) {
    cudaStreamCaptureStatus status{};
    EXPECT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
    return status;
  }
  // A null node array makes cudaGraphGetNodes write only the count.
  size_t NodeCount(cudaGraph_t g) {
    size_t n = 0;
    EXPECT_EQ(cudaGraphGetNodes(g, nullptr, &n), cudaSuccess);
    return n;
  }
  cudaStream_t origin_ = nullptr, side_ = nullptr, other_ = nullptr;
  cudaEvent_t forkEv_ = nullptr, joinEv_ = nullptr;
  void* dev_ = nullptr;
};

TEST_F(CaptureStreams, ForkAndJoinMakeOneGraphWhoseWorkRunsOnlyWithIt) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMSET});
  ASSERT_EQ(cudaStreamBeginCapture(origin_, cudaStreamCaptureModeGlobal), cudaSuccess);
  ASSERT_EQ(Launch(origin_), cudaSuccess);
  unsigned long long originId = 0, sideId = 0;
  const auto first = Tail(origin_, &originId);
  // After one launch, the tail is exactly that kernel node.
  ASSERT_EQ(first.size(), 1u);

  ASSERT_EQ(cudaEventRecord(forkEv_, origin_), cudaSuccess);
  // Recording an event in the capture does not pull side_ in; only the wait below does.
  EXPECT_EQ(Status(side_), cudaStreamCaptureStatusNone);
  ASSERT_EQ(cudaStreamWaitEvent(side_, forkEv_, 0), cudaSuccess);
  EXPECT_EQ(Status(side_), cudaStreamCaptureStatusActive);
  EXPECT_EQ(Tail(side_, &sideId), first) << "the forked stream's work follows the event's nodes";
  EXPECT_EQ(sideId, originId) << "one capture";
  ASSERT_EQ(cudaMemsetAsync(dev_, 0, 4096, side_), cudaSuccess);
  // Captured so far: origin kernel, side memset, second origin kernel, which gives the three nodes
  // expected after the end.
  ASSERT_EQ(Launch(origin_), cudaSuccess);
  const auto sideTail = Tail(side_);
  const auto originTail = Tail(origin_);
  ASSERT_EQ(sideTail.size(), 1u);
  // side_ now ends at its memset node, not at the first kernel it forked from.
  EXPECT_NE(sideTail, first);

  ASSERT_EQ(cudaEventRecord(joinEv_, side_), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(origin_, joinEv_, 0), cudaSuccess);
  std::set<cudaGraphNode_t> joined = originTail;
  joined.insert(sideTail.begin(), sideTail.end());
  // Worked: origin's tail was {second kernel}; after the join it is {second kernel, memset}.
  EXPECT_EQ(Tail(origin_), joined) << "the join adds the side stream's last node";

  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(origin_, &graph), cudaSuccess);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(NodeCount(graph), 3u);
  EXPECT_EQ(Status(side_), cudaStreamCaptureStatusNone) << "the end of the capture ends the fork";
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cuptiActivityFlushAll(1);
  // Captured work only becomes nodes, so nothing ran and no activity records exist yet.
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_MEMSET).empty()) << "the side stream's set ran during capture";
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).empty());

  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, origin_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(origin_), cudaSuccess);
  cuptiActivityFlushAll(1);
  // Replaying the graph runs both kernels and the one memset.
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).size(), 2u);
  const auto sets = Records(CUPTI_ACTIVITY_KIND_MEMSET);
  ASSERT_EQ(sets.size(), 1u);
  // A non-zero graphId marks the memset as run by the graph launch.
  EXPECT_NE(sets[0].as<CUpti_ActivityMemset4>().graphId, 0u);
  // Outside a capture the streams and events work as before.
  ASSERT_EQ(cudaEventRecord(forkEv_, origin_), cudaSuccess);
  // With no capture active, waiting on the event is an ordinary dependency and does not change
  // side_'s status.
  EXPECT_EQ(cudaStreamWaitEvent(side_, forkEv_, 0), cudaSuccess);
  EXPECT_EQ(Status(side_), cudaStreamCaptureStatusNone);
  EXPECT_EQ(cudaEventSynchronize(forkEv_), cudaSuccess);
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
}

// What ends a capture with an error, and what each step answers on the way.
TEST_F(CaptureStreams, UnjoinedForksAndMisusedEventsFailTheCapture) {
  // `outside` is recorded on other_ while no capture exists, so it belongs to no capture.
  cudaEvent_t outside = nullptr;
  ASSERT_EQ(cudaEventCreate(&outside), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(outside, other_), cudaSuccess);
  auto fork = [&] {
    ASSERT_EQ(cudaEventRecord(forkEv_, origin_), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(side_, forkEv_, 0), cudaSuccess);
  };
  auto join = [&] {
    ASSERT_EQ(cudaEventRecord(joinEv_, side_), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(origin_, joinEv_, 0), cudaSuccess);
  };
  struct Case {
    const char* what;
    std::function<void()> steps;
    cudaError_t end;
    size_t nodes;  // of the graph, when the end succeeds
  };
  // Each case runs after one origin launch, so node counts include it: "fork, work, join" gives 1
  // + 1 = 2, and a fork without work gives 1. The external wait's count of 2 shows it adds a node
  // of its own, while the rejected wait with flags 0x8 adds nothing and leaves the capture valid.
  const Case cases[] = {
      {"fork, work, join", [&] { fork(); ASSERT_EQ(Launch(side_), cudaSuccess); join(); }, cudaSuccess, 2},
      {"fork without work needs no join", [&] { fork(); }, cudaSuccess, 1},
      {"fork with work never joined", [&] { fork(); ASSERT_EQ(Launch(side_), cudaSuccess); },
       cudaErrorStreamCaptureUnjoined, 0},
      {"work after the join", [&] {
         // After the join, side_ is still in the capture, so the launch below leaves a new
         // unjoined tail.
         fork();
         join();
         ASSERT_EQ(Launch(side_), cudaSuccess);
       }, cudaErrorStreamCaptureUnjoined, 0},
      {"end in the forked stream", [&] {
         fork();
         cudaGraph_t g = nullptr;
         // Ending in a forked stream is refused as unmatched and invalidates the capture, so
         // origin_'s own end then fails as invalidated.
         EXPECT_EQ(cudaStreamEndCapture(side_, &g), cudaErrorStreamCaptureUnmatched);
         EXPECT_EQ(Status(side_), cudaStreamCaptureStatusInvalidated);
       }, cudaErrorStreamCaptureInvalidated, 0},
      {"wait on an event of no capture", [&] {
         // A plain wait on an event from outside the capture breaks isolation and invalidates
         // origin_'s capture.
         EXPECT_EQ(cudaStreamWaitEvent(origin_, outside, 0), cudaErrorStreamCaptureIsolation);
       }, cudaErrorStreamCaptureInvalidated, 0},
      {"external wait on an event of no capture", [&] {
         EXPECT_EQ(cudaStreamWaitEvent(origin_, outside, cudaEventWaitExternal), cudaSuccess);
       }, cudaSuccess, 2},
      {"wait with unknown flags", [&] {
         EXPECT_EQ(cudaStreamWaitEvent(side_, forkEv_, 0x8), cudaErrorInvalidValue);
       }, cudaSuccess, 1},
      {"wait on an event of another capture", [&] {
         // other_'s separate capture still ends successfully on its own; only origin_'s capture is
         // invalidated by the cross-capture wait.
         ASSERT_EQ(cudaStreamBeginCapture(other_, cudaStreamCaptureModeRelaxed), cudaSuccess);
         ASSERT_EQ(cudaEventRecord(forkEv_, other_), cudaSuccess);
         EXPECT_EQ(cudaStreamWaitEvent(origin_, forkEv_, 0), cudaErrorStreamCaptureIsolation);
         cudaGraph_t g = nullptr;
         EXPECT_EQ(cudaStreamEndCapture(other_, &g), cudaSuccess);
         cudaGraphDestroy(g);
       }, cudaErrorStreamCaptureInvalidated, 0},
      {"query of a captured event", [&] {
         ASSERT_EQ(cudaEventRecord(forkEv_, origin_), cudaSuccess);
         // Querying an event recorded in a capture is unsupported during capture and invalidates
         // it; synchronizing it in the next case does the same.
         EXPECT_EQ(cudaEventQuery(forkEv_), cudaErrorStreamCaptureUnsupported);
       }, cudaErrorStreamCaptureInvalidated, 0},
      {"wait for a captured event", [&] {
         ASSERT_EQ(cudaEventRecord(forkEv_, origin_), cudaSuccess);
         EXPECT_EQ(cudaEventSynchronize(forkEv_), cudaErrorStreamCaptureUnsupported);
       }, cudaErrorStreamCaptureInvalidated, 0},
      {"an invalidated fork invalidates the origin", [&] {
         fork();
         // Synchronizing the forked stream invalidates the whole capture, which origin_'s status
         // shows at once.
         EXPECT_EQ(cudaStreamSynchronize(side_), cudaErrorStreamCaptureUnsupported);
         EXPECT_EQ(Status(origin_), cudaStreamCaptureStatusInvalidated);
       }, cudaErrorStreamCaptureInvalidated, 0},
  };
  // Every case begins a fresh capture; the checks after the end show both streams back to None, so
  // the next case starts clean. An ASSERT failing inside a lambda leaves only that lambda.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cudaStreamBeginCapture(origin_, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(Launch(origin_), cudaSuccess);
    c.steps();
    cudaGraph_t graph = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(origin_, &graph), c.end);
    EXPECT_EQ(Status(origin_), cudaStreamCaptureStatusNone);
    EXPECT_EQ(Status(side_), cudaStreamCaptureStatusNone);
    if (c.end == cudaSuccess) {
      ASSERT_NE(graph, nullptr);
      EXPECT_EQ(NodeCount(graph), c.nodes);
      cudaGraphDestroy(graph);
    } else {
      // A failed end leaves no graph to destroy.
      EXPECT_EQ(graph, nullptr);
    }
  }
  cudaEventDestroy(outside);
}

// The driver's event calls follow the same rules.
TEST_F(CaptureStreams, DriverEventsForkAndJoin) {
  // The driver calls are looked up at run time and given the runtime's stream and event handles
  // directly.
  void* lib = dlopen("libcuda.so.1", RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto record = reinterpret_cast<CUresult (*)(CUevent, CUstream)>(dlsym(lib, "cuEventRecord"));
  auto wait = reinterpret_cast<CUresult (*)(CUstream, CUevent, unsigned)>(dlsym(lib, "cuStreamWaitEvent"));
  ASSERT_TRUE(record && wait);
  ASSERT_EQ(cudaStreamBeginCapture(origin_, cudaStreamCaptureModeGlobal), cudaSuccess);
  ASSERT_EQ(Launch(origin_), cudaSuccess);
  ASSERT_EQ(record(forkEv_, origin_), CUDA_SUCCESS);
  ASSERT_EQ(wait(side_, forkEv_, 0), CUDA_SUCCESS);
  ASSERT_EQ(Launch(side_), cudaSuccess);
  cudaGraph_t graph = nullptr;
  // First capture: a fork with work and no join, so the end fails as unjoined.
  EXPECT_EQ(cudaStreamEndCapture(origin_, &graph), cudaErrorStreamCaptureUnjoined);
  // This capture has no origin launch, so its graph holds only side_'s kernel, the single node
  // checked below.
  ASSERT_EQ(cudaStreamBeginCapture(origin_, cudaStreamCaptureModeGlobal), cudaSuccess);
  ASSERT_EQ(record(forkEv_, origin_), CUDA_SUCCESS);
  ASSERT_EQ(wait(side_, forkEv_, 0), CUDA_SUCCESS);
  ASSERT_EQ(Launch(side_), cudaSuccess);
  ASSERT_EQ(record(joinEv_, side_), CUDA_SUCCESS);
  ASSERT_EQ(wait(origin_, joinEv_, 0), CUDA_SUCCESS);
  // A wait with unknown flags is rejected without harming the joined capture, which still ends
  // successfully.
  EXPECT_EQ(wait(origin_, joinEv_, 0x8), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cudaStreamEndCapture(origin_, &graph), cudaSuccess);
  EXPECT_EQ(NodeCount(graph), 1u);
  cudaGraphDestroy(graph);
}

// The shape of a graph-memory program: memory allocated in the capture, a
// second stream filling it, the origin freeing it after the join. The fill
// must wait for the graph's launch: before it the address has no memory.
TEST_F(CaptureStreams, ForkedStreamFillsAGraphAllocationOnlyWhenTheGraphRuns) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMCPY});
  // host is filled with 7s and back with 0s, so equality after the replay proves the data went
  // through the graph allocation.
  std::vector<char> host(1024, 7), back(1024, 0);
  ASSERT_EQ(cudaStreamBeginCapture(origin_, cudaStreamCaptureModeGlobal), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMallocAsync(&p, host.size(), origin_), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(forkEv_, origin_), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(side_, forkEv_, 0), cudaSuccess);
  // p has no backing memory until the graph runs, so this copy must become a node rather than
  // execute now.
  ASSERT_EQ(cudaMemcpyAsync(p, host.data(), host.size(), cudaMemcpyHostToDevice, side_), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(joinEv_, side_), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(origin_, joinEv_, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), p, back.size(), cudaMemcpyDeviceToHost, origin_), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(p, origin_), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(origin_, &graph), cudaSuccess);
  cuptiActivityFlushAll(1);
  // No copy has run before the graph launch.
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_MEMCPY).empty());
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, origin_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(origin_), cudaSuccess);
  EXPECT_EQ(back, host);
  cuptiActivityFlushAll(1);
  // One host-to-device and one device-to-host copy ran during the replay.
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_MEMCPY).size(), 2u);
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
}

}  // namespace
