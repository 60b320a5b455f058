// The handlers inside a started backend on the simulated GPU: launches through
// every launch entry point from several threads while records arrive shuffled
// and split across buffers; copies, peer copies and synchronisations.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <compare>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/driver_api.h"
#include "handlers/handler_fixture.h"
#include "simgpu_control.h"

extern "C" cudaError_t cudaLaunchKernel_ptsz(const void*, dim3, dim3, void**, size_t, cudaStream_t);
extern "C" cudaError_t cudaLaunchKernelExC_ptsz(const cudaLaunchConfig_t*, const void*, void**);

namespace mervo {
namespace simtest {
// Named, exported caller of a synchronisation, for the call stack.
__attribute__((noinline)) cudaError_t AppSynchronize() {
    const cudaError_t r = cudaDeviceSynchronize();
    asm volatile("" ::: "memory");  // keeps this frame: no tail call
    return r;
}
}  // namespace simtest

namespace {

using testing_support::DrainRing;

void SimKernel() {}
constexpr const char* kSimKernelName = "_Z9simKernelv";
constexpr uint64_t kKernelNs = 12345;

using LaunchDriver = CUresult (*)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                                  CUstream, void**, void**);
using LaunchDriverEx = CUresult (*)(const CUlaunchConfig*, CUfunction, void**, void**);

enum Form { kRuntime, kRuntimePtsz, kExC, kExCPtsz, kDriver, kDriverPtsz, kDriverEx, kDriverExPtsz, kForms };

struct Shape {
    unsigned gx, gy, bx;
    auto operator<=>(const Shape&) const = default;
};

class SimBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        simgpu_reset();
        simgpu_register_kernel(reinterpret_cast<const void*>(&SimKernel), kSimKernelName);
        simgpu_set_kernel_duration(nullptr, kKernelNs, 0);
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
        DrainRing();
    }
    void TearDown() override {
        backend.shutdown();
        DrainRing();
    }
    void start(const MonitorOptions& options) {
        backend.initialize(options);
        ASSERT_TRUE(backend.initialized_);
        backend.start();
        ASSERT_TRUE(backend.active_.load());
    }
    CuptiBackend backend;
};

void* PerThreadEntryPoint(const char* symbol) {
    void* fn = nullptr;
    cudaDriverEntryPointQueryResult status{};
    if (cudaGetDriverEntryPointByVersion(symbol, &fn, CUDA_VERSION, cudaEnablePerThreadDefaultStream, &status) !=
        cudaSuccess)
        return nullptr;
    return fn;
}

bool Launch(Form form, const Shape& s, CUfunction f) {
    static const auto drv = reinterpret_cast<LaunchDriver>(nvidia::GetDriverEntryPoint("cuLaunchKernel"));
    static const auto drvPtsz = reinterpret_cast<LaunchDriver>(PerThreadEntryPoint("cuLaunchKernel"));
    static const auto drvEx = reinterpret_cast<LaunchDriverEx>(nvidia::GetDriverEntryPoint("cuLaunchKernelEx"));
    static const auto drvExPtsz = reinterpret_cast<LaunchDriverEx>(PerThreadEntryPoint("cuLaunchKernelEx"));
    const void* fn = reinterpret_cast<const void*>(&SimKernel);
    const dim3 grid(s.gx, s.gy, 1), block(s.bx, 1, 1);
    cudaLaunchConfig_t rc{};
    rc.gridDim = grid;
    rc.blockDim = block;
    CUlaunchConfig dc{};
    dc.gridDimX = s.gx, dc.gridDimY = s.gy, dc.gridDimZ = 1;
    dc.blockDimX = s.bx, dc.blockDimY = 1, dc.blockDimZ = 1;
    switch (form) {
        case kRuntime: return cudaLaunchKernel(fn, grid, block, nullptr, 0, nullptr) == cudaSuccess;
        case kRuntimePtsz: return cudaLaunchKernel_ptsz(fn, grid, block, nullptr, 0, nullptr) == cudaSuccess;
        case kExC: return cudaLaunchKernelExC(&rc, fn, nullptr) == cudaSuccess;
        case kExCPtsz: return cudaLaunchKernelExC_ptsz(&rc, fn, nullptr) == cudaSuccess;
        case kDriver: return drv && drv(f, s.gx, s.gy, 1, s.bx, 1, 1, 0, nullptr, nullptr, nullptr) == CUDA_SUCCESS;
        case kDriverPtsz:
            return drvPtsz && drvPtsz(f, s.gx, s.gy, 1, s.bx, 1, 1, 0, nullptr, nullptr, nullptr) == CUDA_SUCCESS;
        case kDriverEx: return drvEx && drvEx(&dc, f, nullptr, nullptr) == CUDA_SUCCESS;
        case kDriverExPtsz: return drvExPtsz && drvExPtsz(&dc, f, nullptr, nullptr) == CUDA_SUCCESS;
        default: return false;
    }
}

TEST_F(SimBackendTest, EveryLaunchJoinsExactlyOnceUnderLoad) {
    constexpr unsigned kThreads = 4, kPerForm = 12;
    for (int nested : {1, 2}) {  // nested driver call: same correlation id, then its own
        SCOPED_TRACE(nested);
        simgpu_set_nested_driver_launch(nested);
        simgpu_set_shuffle_seed(1234u + static_cast<unsigned>(nested));
        simgpu_set_max_records_per_buffer(5);
        simgpu_set_delivery_interval_ms(2);
        CuptiBackend local;
        local.initialize(MonitorOptions{});
        ASSERT_TRUE(local.initialized_);
        local.start();
        EXPECT_TRUE(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL));
        EXPECT_FALSE(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_KERNEL));

        CUfunction f = nullptr;
        ASSERT_EQ(cudaGetFuncBySymbol(reinterpret_cast<cudaFunction_t*>(&f), reinterpret_cast<const void*>(&SimKernel)),
                  cudaSuccess);
        std::multiset<Shape> expected;
        for (unsigned t = 0; t < kThreads; ++t)
            for (unsigned form = 0; form < kForms; ++form)
                for (unsigned i = 0; i < kPerForm; ++i) expected.insert({t + 1, form + 1, 32 * (i + 1)});
        std::vector<std::thread> threads;
        std::vector<int> failures(kThreads, 0);
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                (void)cudaFree(nullptr);
                for (unsigned i = 0; i < kPerForm; ++i)
                    for (unsigned form = 0; form < kForms; ++form)
                        if (!Launch(static_cast<Form>(form), {t + 1, form + 1, 32 * (i + 1)}, f)) ++failures[t];
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
        local.stop();

        std::multiset<Shape> seen;
        std::set<uint32_t> corrIds;
        for (const ActivityRecord& r : DrainRing()) {
            if (r.type != static_cast<uint8_t>(TraceType::Kernel)) continue;
            EXPECT_EQ(r.duration_ns, static_cast<int64_t>(kKernelNs)) << "synthetic kernel, corr " << r.corr_id;
            EXPECT_TRUE(r.has_details);
            EXPECT_STREQ(r.name, "simKernel()");
            EXPECT_STREQ(r.user_scope, "global|simKernel()");
            EXPECT_GT(r.api_start_ns, 0);
            // 0 when the record was joined before the launching thread left the call.
            if (r.api_exit_ns != 0) {
                EXPECT_GE(r.api_exit_ns, r.api_start_ns);
            }
            EXPECT_TRUE(corrIds.insert(r.corr_id).second);
            seen.insert({static_cast<unsigned>(r.grid_x), static_cast<unsigned>(r.grid_y),
                         static_cast<unsigned>(r.block_x)});
        }
        EXPECT_EQ(seen.size(), expected.size());
        EXPECT_TRUE(seen == expected);
        std::lock_guard<std::mutex> lock(local.pendingMutex_);
        EXPECT_TRUE(local.pendingLaunches_.empty());
        local.shutdown();
    }
}

TEST_F(SimBackendTest, CopiesAndPeerCopiesCarryTheirCalls) {
    simgpu_set_device_count(2);
    start(MonitorOptions{});
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 4096), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 4096), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    std::vector<char> host(4096, 1);
    getThreadScopeStack() = {"io"};
    ASSERT_EQ(cudaMemcpy(a, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(a, 0, 4096), cudaSuccess);
    ASSERT_EQ(cudaMemcpyPeer(b, 1, a, 0, 4096), cudaSuccess);
    getThreadScopeStack().clear();
    backend.stop();
    std::map<std::string, ActivityRecord> byScope;
    for (const ActivityRecord& r : DrainRing())
        if (r.type == static_cast<uint8_t>(TraceType::Memcpy) || r.type == static_cast<uint8_t>(TraceType::Memset))
            byScope[r.user_scope] = r;
    ASSERT_EQ(byScope.count("io|cudaMemcpy"), 1u);
    ASSERT_EQ(byScope.count("io|cudaMemset"), 1u);
    ASSERT_EQ(byScope.count("io|cudaMemcpyPeer"), 1u);
    EXPECT_EQ(byScope["io|cudaMemcpy"].bytes, 4096u);
    EXPECT_EQ(byScope["io|cudaMemset"].type, static_cast<uint8_t>(TraceType::Memset));
    EXPECT_EQ(byScope["io|cudaMemcpyPeer"].copy_kind, static_cast<uint32_t>(CUPTI_ACTIVITY_MEMCPY_KIND_PTOP));
    EXPECT_EQ(byScope["io|cudaMemcpyPeer"].bytes, 4096u);
    cudaFree(a);
    cudaFree(b);
}

TEST_F(SimBackendTest, SynchronisationsCarryStacksButNotOurOwn) {
    MonitorOptions options;
    options.enable_stack_trace = true;
    options.profiling_engine = ProfilingEngine::PcSampling;  // scope end synchronises
    start(options);
    const void* fn = reinterpret_cast<const void*>(&SimKernel);
    ASSERT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
    ASSERT_EQ(simtest::AppSynchronize(), cudaSuccess);  // the application's
    ASSERT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
    backend.OnScopeStop("step");  // ours
    backend.stop();               // ours too
    std::vector<ActivityRecord> syncs;
    for (const ActivityRecord& r : DrainRing())
        if (r.type == static_cast<uint8_t>(TraceType::Synchronization)) syncs.push_back(r);
    ASSERT_EQ(syncs.size(), 1u);
    ASSERT_NE(syncs[0].stack_id, 0u);
    auto text = StackRegistry::instance().lookup(syncs[0].stack_id);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("mervo::simtest::AppSynchronize()|cudaDeviceSynchronize"), std::string::npos) << *text;
    EXPECT_EQ(text->find("mervo::CuptiBackend"), std::string::npos) << *text;
    std::lock_guard<std::mutex> lock(backend.syncMutex_);
    EXPECT_TRUE(backend.syncByCorrelation_.empty());
}

TEST_F(SimBackendTest, ExternalCorrelationsEndWithTheirCalls) {
    start(MonitorOptions{});
    void* p = nullptr;
    pushExternalCorrelation(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, 77);
    ASSERT_EQ(cudaMalloc(&p, 256), cudaSuccess);  // no record of its own
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&SimKernel), dim3(1), dim3(32), nullptr, 0, nullptr),
              cudaSuccess);
    ASSERT_EQ(cudaMemset(p, 0, 256), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    popExternalCorrelation(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0);
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    (void)simgpu_deliver_now();
    (void)simgpu_deliver_now();

    int tagged = 0;
    for (const ActivityRecord& r : DrainRing()) {
        if (r.type != static_cast<uint8_t>(TraceType::Kernel) && r.type != static_cast<uint8_t>(TraceType::Memset))
            continue;
        EXPECT_EQ(r.external_id, 77u) << static_cast<int>(r.type);
        ++tagged;
    }
    EXPECT_EQ(tagged, 2);
    // Nothing of the tagged calls is left behind in the correlation map.
    int left = 0;
    for (uint32_t corr = 1; corr < 200000; ++corr) left += LookupAndPopExternalCorrelation(corr, nullptr, nullptr);
    EXPECT_EQ(left, 0);
}

TEST_F(SimBackendTest, LaunchWithoutRecordIsWrittenForItsDevice) {
    simgpu_set_device_count(2);
    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NEVER);
    start(MonitorOptions{});
    std::thread([] {
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&SimKernel), dim3(1), dim3(32), nullptr, 0, nullptr),
                  cudaSuccess);
    }).join();
    backend.stop();
    std::vector<ActivityRecord> kernels;
    for (const ActivityRecord& r : DrainRing())
        if (r.type == static_cast<uint8_t>(TraceType::Kernel)) kernels.push_back(r);
    ASSERT_EQ(kernels.size(), 1u);  // the synthetic one
    EXPECT_EQ(kernels[0].device_id, 1u);
    EXPECT_STREQ(kernels[0].name, "simKernel()");
}

}  // namespace
}  // namespace mervo
