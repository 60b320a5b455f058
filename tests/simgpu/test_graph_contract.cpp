// The simulator's stream capture, graphs, launch checks and module unloads,
// held to what the real runtime and CUPTI do: captured work runs only with the
// graph, every node of a launched graph gives its own record under the graph
// launch's correlation id (unless graph-level tracing replaces them), and a
// launch the device cannot run fails before anything happens.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "backends/nvidia/driver_api.h"
#include "sim_fixture.h"

using namespace simtest;

namespace {

// Its address is the handle registered under kGraphKernelName in SetUp and passed to every launch;
// it takes no arguments, so launches pass a null argument array.
void GraphKernel() {}
// Kernel records must carry this name in their name field.
constexpr const char* kGraphKernelName = "_Z11graphKernelv";

class GraphContract : public SimFixture {
 protected:
  // Base setup first, then registration, so a launch by this function's address resolves to the
  // registered name; the stream is made last for each test to use.
  void SetUp() override {
    SimFixture::SetUp();
    simgpu_register_kernel(reinterpret_cast<const void*>(&GraphKernel), kGraphKernelName);
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
  }
  // Reverses SetUp's order: the stream goes before the base teardown.
  void TearDown() override {
    cudaStreamDestroy(stream_);
    SimFixture::TearDown();
  }
  // Defaults give 2 blocks of 64 threads and no dynamic shared memory; the stream argument lets
  // tests launch on the legacy null stream as well as on stream_.
  cudaError_t Launch(cudaStream_t s, dim3 grid = dim3(2), dim3 block = dim3(64), size_t shared = 0) {
    return cudaLaunchKernel(reinterpret_cast<const void*>(&GraphKernel), grid, block, nullptr, shared, s);
  }
  // Correlation id of the last runtime call named `function` (exit callbacks).
  uint32_t LastCorrelation(const char* function) {
    uint32_t corr = 0;
    for (const ApiEvent& e : Api())
      if (e.function == function) corr = e.correlationId;
    return corr;
  }
  cudaStream_t stream_ = nullptr;
};

TEST_F(GraphContract, CapturedWorkRunsOnlyWithItsGraph) {
  // Kernel and memset records are on before capture, so an eager run of captured work would show
  // up.
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMSET});
  // Callbacks for these two calls fill the API events that LastCorrelation reads.
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000,
                                                CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_v10000});
  void* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);
  // Starts at Active so that reading None afterwards proves the call wrote it.
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
  ASSERT_EQ(cudaStreamIsCapturing(stream_, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);

  ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeGlobal), cudaSuccess);
  // A stream already capturing cannot begin again; the first capture stays open.
  EXPECT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeGlobal), cudaErrorIllegalState);
  ASSERT_EQ(cudaStreamIsCapturing(stream_, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusActive);
  using IsCapturingFn = CUresult (*)(CUstream, CUstreamCaptureStatus*);
  // The driver's view of the same stream must agree, fetched by name as a program would.
  auto drvIsCapturing = reinterpret_cast<IsCapturingFn>(mervo::nvidia::GetDriverEntryPoint("cuStreamIsCapturing"));
  ASSERT_NE(drvIsCapturing, nullptr);
  CUstreamCaptureStatus drvStatus = CU_STREAM_CAPTURE_STATUS_NONE;
  ASSERT_EQ(drvIsCapturing(stream_, &drvStatus), CUDA_SUCCESS);
  EXPECT_EQ(drvStatus, CU_STREAM_CAPTURE_STATUS_ACTIVE);
  // Two kernels around a memset become graph nodes; the calls succeed without running anything.
  ASSERT_EQ(Launch(stream_), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(dev, 0, 256, stream_), cudaSuccess);
  ASSERT_EQ(Launch(stream_), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
  ASSERT_NE(graph, nullptr);
  // The capture is already over, so ending it again is an illegal state.
  EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), cudaErrorIllegalState);
  // Synchronize and flush before looking, so anything the captured calls had run would be in the
  // records.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cuptiActivityFlushAll(1);
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).empty()) << "captured launches ran";
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_MEMSET).empty());

  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  std::set<uint32_t> launches;
  // Two launches of the same executable graph; each must replay all three nodes.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
    // Read right after each launch, before anything else is recorded, so each entry is one
    // launch's id.
    launches.insert(LastCorrelation("cudaGraphLaunch"));
  }
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  cuptiActivityFlushAll(1);
  const auto kernels = Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  ASSERT_EQ(kernels.size(), 4u);  // two kernel nodes, two launches
  std::multiset<uint32_t> kernelCorr;
  for (const Record& r : kernels) {
    const auto k = r.as<CUpti_ActivityKernel10>();
    kernelCorr.insert(k.correlationId);
    // Nonzero graph and node ids mark the records as coming from graph nodes.
    EXPECT_NE(k.graphId, 0u);
    EXPECT_NE(k.graphNodeId, 0u);
    EXPECT_STREQ(k.name, kGraphKernelName);
  }
  // Each launch's id must appear on exactly two kernel records; if both launches shared one id the
  // set would hold it once with four records and fail, so distinct ids are required too.
  for (uint32_t corr : launches) EXPECT_EQ(kernelCorr.count(corr), 2u) << corr;
  const auto sets = Records(CUPTI_ACTIVITY_KIND_MEMSET);
  // One memset node, two launches, two records; only the first is checked for a launch's id and a
  // graph id.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_TRUE(launches.count(sets[0].as<CUpti_ActivityMemset4>().correlationId));
  EXPECT_NE(sets[0].as<CUpti_ActivityMemset4>().graphId, 0u);
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaFree(dev);
}

TEST_F(GraphContract, CaptureRefusesWhatTheRuntimeRefuses) {
  // The legacy null stream cannot be captured at all.
  EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
  ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeGlobal), cudaSuccess);
  // The legacy stream may not take work while a global capture is open; the capture breaks.
  EXPECT_EQ(Launch(nullptr), cudaErrorStreamCaptureImplicit);
  // Clears the recorded last error so it does not carry into later checks.
  cudaGetLastError();
  cudaGraph_t graph = nullptr;
  // The broken capture reports invalidation on end and yields no graph.
  EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), cudaErrorStreamCaptureInvalidated);
  EXPECT_EQ(graph, nullptr);
  // Waiting for a stream under capture is refused too.
  ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeRelaxed), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorStreamCaptureUnsupported);
  // The refused synchronize broke this relaxed capture as well, so ending it also reports
  // invalidation.
  EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), cudaErrorStreamCaptureInvalidated);
  cudaGetLastError();
}

TEST_F(GraphContract, BuiltGraphRunsItsNodesInDependencyOrder) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY});
  EnableCallbacks(CUPTI_CB_DOMAIN_RUNTIME_API, {CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_v10000});
  // 64 sevens go up and 64 zeros wait to be overwritten; back equals host only if the upload ran
  // before the download.
  std::vector<int> host(64, 7), back(64, 0);
  void* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, host.size() * sizeof(int)), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
  // Zero-initialized: no dynamic shared memory and a null argument array, which the argument-less
  // kernel needs.
  cudaKernelNodeParams kp{};
  kp.func = reinterpret_cast<void*>(&GraphKernel);
  kp.gridDim = dim3(3);
  kp.blockDim = dim3(128);
  // second stays null, because its node is refused.
  cudaGraphNode_t up = nullptr, kernel = nullptr, down = nullptr, second = nullptr;
  ASSERT_EQ(cudaGraphAddMemcpyNode1D(&up, graph, nullptr, 0, dev, host.data(), host.size() * sizeof(int),
                                     cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_EQ(cudaGraphAddKernelNode(&kernel, graph, &up, 1, &kp), cudaSuccess);
  // The download starts without dependencies; the edge from the kernel is added after, so down
  // waits for kernel, which waits for up.
  ASSERT_EQ(cudaGraphAddMemcpyNode1D(&down, graph, nullptr, 0, back.data(), dev, back.size() * sizeof(int),
                                     cudaMemcpyDeviceToHost),
            cudaSuccess);
  ASSERT_EQ(cudaGraphAddDependencies(graph, &kernel, &down, nullptr, 1), cudaSuccess);
  kp.blockDim = dim3(2048);  // more threads than a block may have
  // An invalid block shape is refused when the node is added, not when the graph launches.
  EXPECT_EQ(cudaGraphAddKernelNode(&second, graph, nullptr, 0, &kp), cudaErrorInvalidConfiguration);
  // A node may not depend on itself.
  EXPECT_EQ(cudaGraphAddDependencies(graph, &kernel, &kernel, nullptr, 1), cudaErrorInvalidValue);

  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  // Read before synchronizing; each node record of this launch must carry it.
  const uint32_t corr = LastCorrelation("cudaGraphLaunch");
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(back, host);  // up, then down: the copies ran in order
  cuptiActivityFlushAll(1);
  const auto kernels = Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  ASSERT_EQ(kernels.size(), 1u);
  const auto k = kernels[0].as<CUpti_ActivityKernel10>();
  EXPECT_EQ(k.correlationId, corr);
  // The record shows 3 blocks of 128 threads, the shape set before kp.blockDim was changed to
  // 2048.
  EXPECT_EQ(k.gridX, 3);
  EXPECT_EQ(k.blockX, 128);
  const auto copies = Records(CUPTI_ACTIVITY_KIND_MEMCPY);
  ASSERT_EQ(copies.size(), 2u);
  // Records are taken in arrival order: the upload first, then the download.
  const auto c0 = copies[0].as<CUpti_ActivityMemcpy6>(), c1 = copies[1].as<CUpti_ActivityMemcpy6>();
  EXPECT_EQ(c0.copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_HTOD);
  EXPECT_EQ(c1.copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_DTOH);
  // Timestamps must nest: the upload ends before the kernel starts, and the kernel ends before the
  // download starts.
  EXPECT_LE(c0.end, k.start);
  EXPECT_LE(k.end, c1.start);
  EXPECT_EQ(c0.correlationId, corr);

  // Graph-level tracing: one record for the launch, none for its nodes.
  EnableKinds({CUPTI_ACTIVITY_KIND_GRAPH_TRACE});
  {
    // Clears the records gathered so far under the collector's lock, so the counts below see only
    // the next launch.
    std::lock_guard<std::mutex> lk(C().mu);
    C().records.clear();
  }
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  cuptiActivityFlushAll(1);
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_GRAPH_TRACE).size(), 1u);
  // With graph-level tracing on, the same launch leaves no kernel or memcpy record.
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).empty());
  EXPECT_TRUE(Records(CUPTI_ACTIVITY_KIND_MEMCPY).empty());
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaFree(dev);
}

TEST_F(GraphContract, LaunchesBeyondTheDeviceLimitsFail) {
  EnableKinds({CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
  // A launch shape and the result both the launch and the next cudaGetLastError must give.
  struct Case {
    const char* what;
    dim3 grid, block;
    size_t shared;
    cudaError_t result;
  };
  // The limits probed are 1024 threads per block, block z of 64, grid y of 65535 and 48 KiB of
  // shared memory without opting in; the over-limit case has every dimension in range but 64 × 32
  // = 2048 threads.
  const Case cases[] = {
      {"1024 threads", dim3(1), dim3(1024), 0, cudaSuccess},
      {"2048 threads", dim3(1), dim3(2048), 0, cudaErrorInvalidConfiguration},
      {"block z past 64", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"threads over the block limit", dim3(1), dim3(64, 32), 0, cudaErrorInvalidConfiguration},
      {"grid y past 65535", dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"zero grid", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"48 KiB shared", dim3(1), dim3(32), 49152, cudaSuccess},
      {"64 KiB shared without opting in", dim3(1), dim3(32), 65536, cudaErrorInvalidValue},
  };
  // Counts accepted launches, two of these cases, so two kernel records are expected at the end.
  size_t ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // On the legacy stream; cudaGetLastError must return the same result and also clears it before
    // the next case.
    EXPECT_EQ(Launch(nullptr, c.grid, c.block, c.shared), c.result);
    EXPECT_EQ(cudaGetLastError(), c.result);
    // A bool added to size_t adds 1 on success and 0 otherwise.
    ran += c.result == cudaSuccess;
  }
  // The driver refuses the same shapes.
  using LaunchFn = CUresult (*)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                                CUstream, void**, void**);
  auto drv = reinterpret_cast<LaunchFn>(mervo::nvidia::GetDriverEntryPoint("cuLaunchKernel"));
  CUfunction f = nullptr;
  // The runtime's function handle for GraphKernel is used as the driver's CUfunction.
  ASSERT_EQ(cudaGetFuncBySymbol(reinterpret_cast<cudaFunction_t*>(&f), reinterpret_cast<const void*>(&GraphKernel)),
            cudaSuccess);
  // 2048 threads in x through the driver gives the driver's invalid-value error, not the runtime's
  // invalid-configuration one.
  EXPECT_EQ(drv(f, 1, 1, 1, 2048, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cuptiActivityFlushAll(1);
  // Only the runtime launches that were accepted produced records; no refused launch, runtime or
  // driver, added one.
  EXPECT_EQ(Records(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).size(), ran);
}

TEST_F(GraphContract, UnloadsFireTheirCallbacks) {
  // Context creation and destruction are counted too, for the reset checks.
  EnableCallbacks(CUPTI_CB_DOMAIN_RESOURCE,
                  {CUPTI_CBID_RESOURCE_MODULE_LOADED, CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING,
                   CUPTI_CBID_RESOURCE_CONTEXT_DESTROY_STARTING, CUPTI_CBID_RESOURCE_CONTEXT_CREATED});
  using LoadFn = CUresult (*)(CUmodule*, const void*);
  using UnloadFn = CUresult (*)(CUmodule);
  auto load = reinterpret_cast<LoadFn>(mervo::nvidia::GetDriverEntryPoint("cuModuleLoadData"));
  auto unload = reinterpret_cast<UnloadFn>(mervo::nvidia::GetDriverEntryPoint("cuModuleUnload"));
  ASSERT_TRUE(load && unload);
  // cudaFree(nullptr) frees nothing but makes the runtime's primary context current for the driver
  // calls.
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);  // the runtime's context is current
  // A minimal ELF image: header only, section table right behind it.
  std::vector<unsigned char> elf(128, 0);
  // The four bytes every ELF image starts with.
  elf[0] = 0x7f, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
  elf[0x28] = 64;  // e_shoff
  elf[0x3A] = 64;  // e_shentsize
  elf[0x3C] = 1;   // e_shnum
  CUmodule mod = nullptr;
  ASSERT_EQ(load(&mod, elf.data()), CUDA_SUCCESS);
  ASSERT_EQ(unload(mod), CUDA_SUCCESS);
  // The handle is gone after its unload, so a second unload is refused, and the unload count below
  // must stay 1.
  EXPECT_EQ(unload(mod), CUDA_ERROR_INVALID_HANDLE);
  // Counts resource callbacks of one id under the collector's lock, as the record clearing does.
  auto count = [&](CUpti_CallbackId id) {
    std::lock_guard<std::mutex> lk(C().mu);
    size_t n = 0;
    for (const ResourceEvent& e : C().resources) n += e.cbid == id;
    return n;
  };
  EXPECT_EQ(count(CUPTI_CBID_RESOURCE_MODULE_LOADED), 1u);
  EXPECT_EQ(count(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING), 1u);

  // A reset ends the primary context with the program's modules it loaded;
  // the next call makes it again, and loads none of them until a kernel of
  // one is used there (lazy loading).
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // The reset destroys the primary context once.
  EXPECT_EQ(count(CUPTI_CBID_RESOURCE_CONTEXT_DESTROY_STARTING), 1u);
  // Unloads the reset caused: the total minus the one explicit unload.
  const size_t unloadedByReset = count(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING) - 1;
  // Baseline of creations before the next call makes a context again.
  const size_t created = count(CUPTI_CBID_RESOURCE_CONTEXT_CREATED);
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  // The next runtime call creates the primary context again, exactly once.
  EXPECT_EQ(count(CUPTI_CBID_RESOURCE_CONTEXT_CREATED), created + 1);
  // Still only the explicit load: the new context loads nothing, since no kernel has been used in
  // it.
  EXPECT_EQ(count(CUPTI_CBID_RESOURCE_MODULE_LOADED), 1u);

  // The driver's reset of the primary context does the same: nothing was loaded since.
  using ResetFn = CUresult (*)(CUdevice);
  auto reset = reinterpret_cast<ResetFn>(mervo::nvidia::GetDriverEntryPoint("cuDevicePrimaryCtxReset"));
  ASSERT_NE(reset, nullptr);
  ASSERT_EQ(reset(0), CUDA_SUCCESS);
  EXPECT_EQ(count(CUPTI_CBID_RESOURCE_CONTEXT_DESTROY_STARTING), 2u);
  // No new unload: nothing was loaded into the context since the runtime reset.
  EXPECT_EQ(count(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING), 1 + unloadedByReset);
  // Makes the primary context again after the driver reset.
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
}

// Memory nodes: the node's parameters are checked as the runtime checks them,
// an address is freed by one free node at most, the memory is there only
// between its allocation and its release, and a graph with them is not copied
// into a child node.
TEST_F(GraphContract, MemoryNodesCheckTheirParametersAndLiveOnlyWhileAllocated) {
  EnableKinds({CUPTI_ACTIVITY_KIND_MEMORY2});
  // Pinned device memory on device 0 of the given size, with no access descriptors; each case
  // edits one part of this.
  auto params = [](size_t bytes) {
    cudaMemAllocNodeParams p{};
    p.poolProps.allocType = cudaMemAllocationTypePinned;
    p.poolProps.location.type = cudaMemLocationTypeDevice;
    p.poolProps.location.id = 0;
    p.bytesize = bytes;
    return p;
  };
  // Two identical read-write descriptors for device 0; cases point at one or both.
  cudaMemAccessDesc access[2] = {};
  access[0].location = {cudaMemLocationTypeDevice, 0};
  access[0].flags = cudaMemAccessFlagsProtReadWrite;
  access[1] = access[0];
  struct Case {
    const char* what;
    // A captureless lambda converts to this function pointer, so the case table needs no
    // std::function.
    void (*edit)(cudaMemAllocNodeParams&, cudaMemAccessDesc*);
    cudaError_t expected;
  };
  // "access descriptors missing" keeps accessDescs null yet claims one descriptor; "no such
  // device" names device 3, and the two-descriptor case passes both of the array's entries.
  const Case cases[] = {
      {"plain", [](cudaMemAllocNodeParams&, cudaMemAccessDesc*) {}, cudaSuccess},
      {"one access descriptor",
       [](cudaMemAllocNodeParams& p, cudaMemAccessDesc* a) {
         p.accessDescs = a;
         p.accessDescCount = 1;
       },
       cudaSuccess},
      {"no bytes", [](cudaMemAllocNodeParams& p, cudaMemAccessDesc*) { p.bytesize = 0; }, cudaErrorInvalidValue},
      {"not pinned",
       [](cudaMemAllocNodeParams& p, cudaMemAccessDesc*) { p.poolProps.allocType = cudaMemAllocationTypeInvalid; },
       cudaErrorInvalidValue},
      {"a handle type",
       [](cudaMemAllocNodeParams& p, cudaMemAccessDesc*) {
         p.poolProps.handleTypes = cudaMemHandleTypePosixFileDescriptor;
       },
       cudaErrorInvalidValue},
      {"host location",
       [](cudaMemAllocNodeParams& p, cudaMemAccessDesc*) { p.poolProps.location.type = cudaMemLocationTypeHost; },
       cudaErrorInvalidValue},
      {"no such device", [](cudaMemAllocNodeParams& p, cudaMemAccessDesc*) { p.poolProps.location.id = 3; },
       cudaErrorInvalidValue},
      {"more access descriptors than devices",
       [](cudaMemAllocNodeParams& p, cudaMemAccessDesc* a) {
         p.accessDescs = a;
         p.accessDescCount = 2;
       },
       cudaErrorInvalidValue},
      {"access descriptors missing",
       [](cudaMemAllocNodeParams& p, cudaMemAccessDesc*) { p.accessDescCount = 1; }, cudaErrorInvalidValue},
  };
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  for (const Case& c : cases) {
    // Fresh parameters per case, so one case's edit never carries into the next.
    cudaMemAllocNodeParams p = params(4096);
    c.edit(p, access);
    cudaGraphNode_t n = nullptr;
    EXPECT_EQ(cudaGraphAddMemAllocNode(&n, g, nullptr, 0, &p), c.expected) << c.what;
    // dptr starts null and must be filled exactly when the node is accepted.
    EXPECT_EQ(p.dptr != nullptr, c.expected == cudaSuccess) << c.what;
  }
  cudaGraphNode_t n = nullptr;
  // Null parameters are refused.
  EXPECT_EQ(cudaGraphAddMemAllocNode(&n, g, nullptr, 0, nullptr), cudaErrorInvalidValue);
  // Destroys the graph with the two accepted nodes before a new graph is built for the lifetime
  // checks.
  ASSERT_EQ(cudaGraphDestroy(g), cudaSuccess);

  // One allocation, a copy into it, its release.
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  cudaMemAllocNodeParams p = params(4096);
  cudaGraphNode_t alloc = nullptr, copy = nullptr, release = nullptr, again = nullptr;
  ASSERT_EQ(cudaGraphAddMemAllocNode(&alloc, g, nullptr, 0, &p), cudaSuccess);
  std::vector<char> host(4096, 5);
  // The copy depends on alloc and writes to the address alloc reported.
  ASSERT_EQ(cudaGraphAddMemcpyNode1D(&copy, g, &alloc, 1, p.dptr, host.data(), 4096, cudaMemcpyHostToDevice),
            cudaSuccess);
  int local = 0;
  // A host stack address is not an allocation of this graph, so no free node may release it.
  EXPECT_EQ(cudaGraphAddMemFreeNode(&release, g, &copy, 1, &local), cudaErrorInvalidValue);
  ASSERT_EQ(cudaGraphAddMemFreeNode(&release, g, &copy, 1, p.dptr), cudaSuccess);
  // The address already has its free node; a second one is refused.
  EXPECT_EQ(cudaGraphAddMemFreeNode(&again, g, &release, 1, p.dptr), cudaErrorInvalidValue);
  cudaGraph_t parent = nullptr;
  ASSERT_EQ(cudaGraphCreate(&parent, 0), cudaSuccess);
  cudaGraphNode_t child = nullptr;
  // A graph holding memory nodes cannot become a child graph.
  EXPECT_EQ(cudaGraphAddChildGraphNode(&child, parent, nullptr, 0, g), cudaErrorInvalidValue);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  // Before a launch, and after one, the address is no device memory.
  cudaPointerAttributes attr{};
  // Before any launch the address is not device memory.
  ASSERT_EQ(cudaPointerGetAttributes(&attr, p.dptr), cudaSuccess);
  EXPECT_NE(attr.type, cudaMemoryTypeDevice);
  // Three launches, each allocating and freeing the same address.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  ASSERT_EQ(cudaPointerGetAttributes(&attr, p.dptr), cudaSuccess);
  EXPECT_NE(attr.type, cudaMemoryTypeDevice);
  // The address belongs to the graph's nodes, so a direct free is refused.
  EXPECT_EQ(cudaFree(p.dptr), cudaErrorInvalidValue);  // its graph frees it
  cuptiActivityFlushAll(1);
  int allocations = 0, releases = 0;
  for (auto& r : Records(CUPTI_ACTIVITY_KIND_MEMORY2)) {
    auto m = r.as<CUpti_ActivityMemory4>();
    // Only records for this address count; every launch reuses it, so each kind should appear
    // three times.
    if (m.address != reinterpret_cast<uintptr_t>(p.dptr)) continue;
    EXPECT_EQ(m.bytes, 4096u);
    // Any operation type other than allocation counts as a release.
    ++(m.memoryOperationType == CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION ? allocations : releases);
  }
  EXPECT_EQ(allocations, 3);
  EXPECT_EQ(releases, 3);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(parent), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
}

}  // namespace

namespace {

// Host node callback that does nothing; only node types are checked, not host work.
void NoWork(void*) {}

// A node's type and a child node's graph, as the runtime reports them; a
// wrong node or a null pointer is refused.
TEST_F(GraphContract, NodesTellTheirTypeAndChildGraph) {
  cudaGraph_t inner = nullptr, outer = nullptr;
  ASSERT_EQ(cudaGraphCreate(&inner, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphCreate(&outer, 0), cudaSuccess);
  cudaGraphNode_t host = nullptr, empty = nullptr, child = nullptr;
  // The callback and a null user-data pointer.
  cudaHostNodeParams h{&NoWork, nullptr};
  ASSERT_EQ(cudaGraphAddHostNode(&host, inner, nullptr, 0, &h), cudaSuccess);
  ASSERT_EQ(cudaGraphAddEmptyNode(&empty, outer, nullptr, 0), cudaSuccess);
  // Adds inner to outer as a child node, which holds a copy of inner with its one host node.
  ASSERT_EQ(cudaGraphAddChildGraphNode(&child, outer, nullptr, 0, inner), cudaSuccess);
  cudaGraphNodeType type{};
  ASSERT_EQ(cudaGraphNodeGetType(host, &type), cudaSuccess);
  EXPECT_EQ(type, cudaGraphNodeTypeHost);
  ASSERT_EQ(cudaGraphNodeGetType(empty, &type), cudaSuccess);
  EXPECT_EQ(type, cudaGraphNodeTypeEmpty);
  ASSERT_EQ(cudaGraphNodeGetType(child, &type), cudaSuccess);
  EXPECT_EQ(type, cudaGraphNodeTypeGraph);
  EXPECT_EQ(cudaGraphNodeGetType(host, nullptr), cudaErrorInvalidValue);
  cudaGraph_t got = nullptr;
  ASSERT_EQ(cudaGraphChildGraphNodeGetGraph(child, &got), cudaSuccess);
  size_t n = 0;
  // A null node array asks only for the count.
  ASSERT_EQ(cudaGraphGetNodes(got, nullptr, &n), cudaSuccess);
  EXPECT_EQ(n, 1u);  // the child's own copy of `inner`
  // The empty node is not a child-graph node, so asking it for a graph is refused.
  EXPECT_EQ(cudaGraphChildGraphNodeGetGraph(empty, &got), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGraphChildGraphNodeGetGraph(child, nullptr), cudaErrorInvalidValue);
  ASSERT_EQ(cudaGraphDestroy(outer), cudaSuccess);
  ASSERT_EQ(cudaGraphDestroy(inner), cudaSuccess);
}

}  // namespace
