// Host functions and stream callbacks between kernels: each runs once, in
// stream order, off the calling thread, and the synchronisations wait for them.
#include <atomic>
#include <cstdio>
#include <thread>

#include <cuda_runtime.h>

#include "workload.h"

namespace {

__global__ void step(int* counter) { atomicAdd(counter, 1); }

struct Progress {
  std::atomic<int> next{0};
  std::atomic<int> outOfOrder{0};
  std::atomic<int> onCaller{0};
  std::thread::id caller;
};

struct Mark {
  Progress* p;
  int order;
};

void Arrive(Mark* m) {
  if (m->p->next.fetch_add(1) != m->order) ++m->p->outOfOrder;
  if (std::this_thread::get_id() == m->p->caller) ++m->p->onCaller;
}

void CUDART_CB HostFn(void* data) { Arrive(static_cast<Mark*>(data)); }

void CUDART_CB StreamCb(cudaStream_t, cudaError_t status, void* data) {
  if (status == cudaSuccess) Arrive(static_cast<Mark*>(data));
}

}  // namespace

extern "C" int workload_run(void) {
  int* counter = nullptr;
  WL_CHECK(1, cudaMalloc(&counter, sizeof(int)) == cudaSuccess);
  WL_CHECK(2, cudaMemset(counter, 0, sizeof(int)) == cudaSuccess);
  cudaStream_t s = nullptr;
  WL_CHECK(3, cudaStreamCreate(&s) == cudaSuccess);
  Progress progress;
  progress.caller = std::this_thread::get_id();
  Mark marks[6];
  for (int i = 0; i < 6; ++i) marks[i] = Mark{&progress, i};
  for (int i = 0; i < 3; ++i) {
    step<<<1, 32, 0, s>>>(counter);
    WL_CHECK(4, cudaLaunchHostFunc(s, HostFn, &marks[2 * i]) == cudaSuccess);
    WL_CHECK(5, cudaStreamAddCallback(s, StreamCb, &marks[2 * i + 1], 0) == cudaSuccess);
  }
  WL_CHECK(6, cudaStreamSynchronize(s) == cudaSuccess);
  WL_CHECK(7, progress.next.load() == 6);
  // The default stream, waited for by the device synchronisation.
  Mark last{&progress, 6};
  step<<<2, 64>>>(counter);
  WL_CHECK(8, cudaLaunchHostFunc(nullptr, HostFn, &last) == cudaSuccess);
  WL_CHECK(9, cudaDeviceSynchronize() == cudaSuccess);
  WL_CHECK(10, progress.next.load() == 7);
  WL_CHECK(11, progress.outOfOrder.load() == 0);
  WL_CHECK(12, progress.onCaller.load() == 0);
  WL_CHECK(13, cudaStreamAddCallback(s, StreamCb, &last, 1) == cudaErrorInvalidValue);
  WL_CHECK(14, cudaGetLastError() == cudaErrorInvalidValue);
  cudaStreamDestroy(s);
  cudaFree(counter);
  return 0;
}
