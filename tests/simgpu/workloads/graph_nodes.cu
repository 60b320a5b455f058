// More of graphs: host, child-graph and event nodes, the node list, an
// executable updated in place (one kernel node, then the whole graph) and
// uploaded ahead of its launch, and the capture state read in the middle of a
// capture that also takes a host function.
#include <atomic>
#include <cstdio>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void scale(float* data, float factor) { data[blockIdx.x * blockDim.x + threadIdx.x] *= factor; }
__global__ void shift(float* data, float by) { data[blockIdx.x * blockDim.x + threadIdx.x] += by; }

constexpr int kCount = 1 << 12;
constexpr size_t kBytes = kCount * sizeof(float);

std::atomic<int> g_hostRuns{0};
void CUDART_CB CountRun(void*) { g_hostRuns.fetch_add(1); }

cudaKernelNodeParams KernelParams(void* func, unsigned blocks, unsigned threads, void** args) {
  cudaKernelNodeParams kp{};
  kp.func = func;
  kp.gridDim = dim3(blocks);
  kp.blockDim = dim3(threads);
  kp.kernelParams = args;
  return kp;
}

// set -> child(scale -> shift) -> host -> record `done`, and a wait on `ready` before the set.
bool BuildGraph(cudaGraph_t* out, float** data, float* factor, float* by, cudaEvent_t ready, cudaEvent_t done,
                unsigned threads) {
  cudaGraph_t g = nullptr, child = nullptr;
  if (cudaGraphCreate(&g, 0) != cudaSuccess || cudaGraphCreate(&child, 0) != cudaSuccess) return false;
  void* scaleArgs[] = {data, factor};
  void* shiftArgs[] = {data, by};
  cudaKernelNodeParams sp = KernelParams(reinterpret_cast<void*>(scale), kCount / threads, threads, scaleArgs);
  cudaKernelNodeParams hp = KernelParams(reinterpret_cast<void*>(shift), kCount / 128, 128, shiftArgs);
  cudaGraphNode_t s = nullptr, h = nullptr, wait = nullptr, set = nullptr, sub = nullptr, host = nullptr,
                  rec = nullptr;
  if (cudaGraphAddKernelNode(&s, child, nullptr, 0, &sp) != cudaSuccess) return false;
  if (cudaGraphAddKernelNode(&h, child, &s, 1, &hp) != cudaSuccess) return false;
  cudaMemsetParams ms{};
  ms.dst = *data;
  ms.elementSize = 4;
  ms.width = kCount;
  ms.height = 1;
  cudaHostNodeParams hostParams{CountRun, nullptr};
  if (cudaGraphAddEventWaitNode(&wait, g, nullptr, 0, ready) != cudaSuccess) return false;
  if (cudaGraphAddMemsetNode(&set, g, &wait, 1, &ms) != cudaSuccess) return false;
  if (cudaGraphAddChildGraphNode(&sub, g, &set, 1, child) != cudaSuccess) return false;
  if (cudaGraphAddHostNode(&host, g, &sub, 1, &hostParams) != cudaSuccess) return false;
  if (cudaGraphAddEventRecordNode(&rec, g, &host, 1, done) != cudaSuccess) return false;
  // The node holds a copy of the child graph.
  if (cudaGraphDestroy(child) != cudaSuccess) return false;
  *out = g;
  return true;
}

}  // namespace

extern "C" int workload_run(void) {
  float* data = nullptr;
  WL_CHECK(1, cudaMalloc(&data, kBytes) == cudaSuccess);
  cudaStream_t s = nullptr;
  cudaEvent_t ready = nullptr, done = nullptr;
  WL_CHECK(2, cudaStreamCreate(&s) == cudaSuccess);
  WL_CHECK(3, cudaEventCreate(&ready) == cudaSuccess && cudaEventCreate(&done) == cudaSuccess);
  WL_CHECK(4, cudaEventRecord(ready, s) == cudaSuccess);

  float factor = 2.0f, by = 1.0f;
  cudaGraph_t g = nullptr;
  WL_CHECK(5, BuildGraph(&g, &data, &factor, &by, ready, done, 256));
  size_t count = 0;
  WL_CHECK(6, cudaGraphGetNodes(g, nullptr, &count) == cudaSuccess && count == 5);
  cudaGraphNode_t nodes[8] = {};
  count = 8;
  WL_CHECK(7, cudaGraphGetNodes(g, nodes, &count) == cudaSuccess && count == 5 && nodes[4] && !nodes[5]);
  cudaGraphExec_t exec = nullptr;
  WL_CHECK(8, cudaGraphInstantiate(&exec, g, 0) == cudaSuccess);
  WL_CHECK(9, cudaGraphUpload(exec, s) == cudaSuccess);
  for (int i = 0; i < 2; ++i) WL_CHECK(10, cudaGraphLaunch(exec, s) == cudaSuccess);
  WL_CHECK(11, cudaEventSynchronize(done) == cudaSuccess);
  WL_CHECK(12, cudaStreamSynchronize(s) == cudaSuccess && g_hostRuns.load() == 2);

  // The same graph, three times as many blocks of scale: the executable takes it.
  cudaGraph_t wider = nullptr;
  WL_CHECK(13, BuildGraph(&wider, &data, &factor, &by, ready, done, 64));
  cudaGraphExecUpdateResultInfo info{};
  WL_CHECK(14, cudaGraphExecUpdate(exec, wider, &info) == cudaSuccess && info.result == cudaGraphExecUpdateSuccess);
  WL_CHECK(15, cudaGraphLaunch(exec, s) == cudaSuccess);
  // A graph of another shape is refused, and the executable stays as it was.
  cudaGraph_t other = nullptr;
  cudaGraphNode_t lone = nullptr;
  WL_CHECK(16, cudaGraphCreate(&other, 0) == cudaSuccess && cudaGraphAddEmptyNode(&lone, other, nullptr, 0) == cudaSuccess);
  WL_CHECK(17, cudaGraphExecUpdate(exec, other, &info) == cudaErrorGraphExecUpdateFailure &&
                   info.result == cudaGraphExecUpdateErrorTopologyChanged);
  WL_CHECK(18, cudaGetLastError() == cudaErrorGraphExecUpdateFailure);
  WL_CHECK(19, cudaGraphLaunch(exec, s) == cudaSuccess);

  // One kernel node of a graph built by hand, changed in the executable.
  cudaGraph_t single = nullptr;
  cudaGraphNode_t k = nullptr;
  void* args[] = {&data, &by};
  cudaKernelNodeParams kp = KernelParams(reinterpret_cast<void*>(shift), kCount / 256, 256, args);
  WL_CHECK(20, cudaGraphCreate(&single, 0) == cudaSuccess && cudaGraphAddKernelNode(&k, single, nullptr, 0, &kp) ==
                   cudaSuccess);
  cudaGraphExec_t singleExec = nullptr;
  WL_CHECK(21, cudaGraphInstantiate(&singleExec, single, 0) == cudaSuccess);
  kp = KernelParams(reinterpret_cast<void*>(scale), kCount / 32, 32, args);
  WL_CHECK(22, cudaGraphExecKernelNodeSetParams(singleExec, k, &kp) == cudaSuccess);
  WL_CHECK(23, cudaGraphLaunch(singleExec, s) == cudaSuccess);

  // Capture, with a look at its state half-way.
  WL_CHECK(24, cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal) == cudaSuccess);
  scale<<<kCount / 512, 512, 0, s>>>(data, 0.5f);
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  unsigned long long id = 0;
  cudaGraph_t capturing = nullptr;
  const cudaGraphNode_t* tail = nullptr;
  size_t tailCount = 0;
  WL_CHECK(25, cudaStreamGetCaptureInfo(s, &status, &id, &capturing, &tail, nullptr, &tailCount) == cudaSuccess);
  WL_CHECK(26, status == cudaStreamCaptureStatusActive && id != 0 && capturing && tailCount == 1 && tail[0]);
  WL_CHECK(27, cudaLaunchHostFunc(s, CountRun, nullptr) == cudaSuccess);
  cudaGraph_t captured = nullptr;
  WL_CHECK(28, cudaStreamEndCapture(s, &captured) == cudaSuccess);
  WL_CHECK(29, cudaStreamGetCaptureInfo(s, &status) == cudaSuccess && status == cudaStreamCaptureStatusNone);
  WL_CHECK(30, cudaGraphGetNodes(captured, nullptr, &count) == cudaSuccess && count == 2);
  cudaGraphExec_t capturedExec = nullptr;
  WL_CHECK(31, cudaGraphInstantiate(&capturedExec, captured, 0) == cudaSuccess);
  WL_CHECK(32, cudaGraphLaunch(capturedExec, s) == cudaSuccess);
  WL_CHECK(33, cudaStreamSynchronize(s) == cudaSuccess && g_hostRuns.load() == 5);

  cudaGraphExecDestroy(exec);
  cudaGraphExecDestroy(singleExec);
  cudaGraphExecDestroy(capturedExec);
  for (cudaGraph_t x : {g, wider, other, single, captured}) cudaGraphDestroy(x);
  cudaEventDestroy(ready);
  cudaEventDestroy(done);
  cudaStreamDestroy(s);
  cudaFree(data);
  return 0;
}
