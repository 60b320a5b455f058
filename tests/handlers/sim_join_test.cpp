// The handlers inside a started backend on the simulated GPU: launches through
// every launch entry point from several threads while records arrive shuffled
// and split across buffers; copies, peer copies and synchronisations.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// The per-thread-stream (_ptsz) and per-thread-default (_ptds) runtime variants are declared here
// so the tests can call them directly.
extern "C" cudaError_t cudaLaunchKernel_ptsz(const void*, dim3, dim3, void**, size_t, cudaStream_t);
extern "C" cudaError_t cudaLaunchKernelExC_ptsz(const cudaLaunchConfig_t*, const void*, void**);
extern "C" cudaError_t cudaMemcpyToSymbol_ptds(const void*, const void*, size_t, size_t, cudaMemcpyKind);
extern "C" cudaError_t cudaMemcpyFromSymbol_ptds(void*, const void*, size_t, size_t, cudaMemcpyKind);
extern "C" cudaError_t cudaMemcpyToSymbolAsync_ptsz(const void*, const void*, size_t, size_t, cudaMemcpyKind,
                                                    cudaStream_t);
extern "C" cudaError_t cudaMemcpyFromSymbolAsync_ptsz(void*, const void*, size_t, size_t, cudaMemcpyKind,
                                                      cudaStream_t);
extern "C" cudaError_t cudaMemcpyToArray_ptds(cudaArray_t, size_t, size_t, const void*, size_t, cudaMemcpyKind);
extern "C" cudaError_t cudaMemcpy2DToArray_ptds(cudaArray_t, size_t, size_t, const void*, size_t, size_t, size_t,
                                                cudaMemcpyKind);
extern "C" cudaError_t cudaMemcpy_ptds(void*, const void*, size_t, cudaMemcpyKind);
extern "C" cudaError_t cudaMemcpyAsync_ptsz(void*, const void*, size_t, cudaMemcpyKind, cudaStream_t);
// Used to register g_symbolShadow, so the symbol copies below can find it by its host address.
extern "C" void __cudaRegisterVar(void**, char*, char*, const char*, int, size_t, int, int);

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
using testing_support::nameOf;
using testing_support::scopeOf;

// An empty host function registered with the simulator under kSimKernelName. Launches by its
// address are therefore named "simKernel()" in rows.
void SimKernel() {}
constexpr const char* kSimKernelName = "_Z9simKernelv";
// The duration SetUp gives every kernel (nullptr name). Rows carrying exactly this value came from
// the simulated device.
constexpr uint64_t kKernelNs = 12345;

using LaunchDriver = CUresult (*)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                                  CUstream, void**, void**);
using LaunchDriverEx = CUresult (*)(const CUlaunchConfig*, CUfunction, void**, void**);

// The eight launch entry points. kForms is both the loop bound and the source of grid y (form +
// 1), which tells forms apart in rows.
enum Form { kRuntime, kRuntimePtsz, kExC, kExCPtsz, kDriver, kDriverPtsz, kDriverEx, kDriverExPtsz, kForms };

// Grid x, grid y and block x of a launch. The defaulted <=> orders shapes so they can go in a
// multiset.
struct Shape {
    unsigned gx, gy, bx;
    auto operator<=>(const Shape&) const = default;
};

class SimBackendTest : public ::testing::Test {
protected:
    // Resets the simulator, registers SimKernel and sets the default kernel duration.
    // cudaFree(nullptr) touches the runtime before any tracing starts, and draining the ring
    // discards rows left by earlier tests.
    void SetUp() override {
        simgpu_reset();
        simgpu_register_kernel(reinterpret_cast<const void*>(&SimKernel), kSimKernelName);
        simgpu_set_kernel_duration(nullptr, kKernelNs, 0);
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
        DrainRing();
    }
    // Shuts the fixture's backend down, then drains the ring so its rows reach no later test.
    void TearDown() override {
        backend.shutdown();
        DrainRing();
    }
    // Initialises and starts the fixture's backend, stopping the test if either stage did not take
    // effect.
    void start(const MonitorOptions& options) {
        backend.initialize(options);
        ASSERT_TRUE(backend.initialized_);
        backend.start();
        ASSERT_TRUE(backend.active_.load());
    }
    CuptiBackend backend;
};

// Asks the runtime for the per-thread-default-stream version of a driver symbol. It returns
// nullptr on failure, and Launch then reports that form as failed.
void* PerThreadEntryPoint(const char* symbol) {
    void* fn = nullptr;
    cudaDriverEntryPointQueryResult status{};
    if (cudaGetDriverEntryPointByVersion(symbol, &fn, CUDA_VERSION, cudaEnablePerThreadDefaultStream, &status) !=
        cudaSuccess)
        return nullptr;
    return fn;
}

// Function pointers are static, so they are resolved once and shared by every calling thread. Both
// the runtime and driver configs are built from the shape. The result is true only when the chosen
// entry point exists and returns success.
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
        // Driver forms launch through f, the CUfunction the test got from cudaGetFuncBySymbol for
        // SimKernel.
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
        // At most 5 records per buffer, delivered every 2 ms in an order shuffled by the seed.
        // Records of one launch can therefore arrive late, out of order and in different buffers.
        simgpu_set_max_records_per_buffer(5);
        simgpu_set_delivery_interval_ms(2);
        CuptiBackend local;
        local.initialize(MonitorOptions{});
        ASSERT_TRUE(local.initialized_);
        local.start();
        // Tracing uses the concurrent-kernel activity kind and leaves the plain kernel kind off.
        EXPECT_TRUE(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL));
        EXPECT_FALSE(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_KERNEL));

        CUfunction f = nullptr;
        ASSERT_EQ(cudaGetFuncBySymbol(reinterpret_cast<cudaFunction_t*>(&f), reinterpret_cast<const void*>(&SimKernel)),
                  cudaSuccess);
        // Each (thread, form, i) gives its own shape {t + 1, form + 1, 32 * (i + 1)}, for 4 * 8 *
        // 12 = 384 distinct launches. Multiset equality then proves each launch became exactly one
        // row.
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
        // Stopped before draining, so every row for the launches above is in the ring when it is
        // read.
        local.stop();

        std::multiset<Shape> seen;
        std::set<uint32_t> corrIds;
        for (const ActivityRecord& r : DrainRing()) {
            if (r.type != static_cast<uint8_t>(TraceType::Kernel)) continue;
            EXPECT_EQ(r.duration_ns, static_cast<int64_t>(kKernelNs)) << "synthetic kernel, corr " << r.corr_id;
            EXPECT_TRUE(r.has_details);
            EXPECT_EQ(nameOf(r), "simKernel()");
            EXPECT_EQ(scopeOf(r), "global|simKernel()");
            EXPECT_GT(r.api_start_ns, 0);
            // 0 when the record was joined before the launching thread left the call.
            if (r.api_exit_ns != 0) {
                EXPECT_GE(r.api_exit_ns, r.api_start_ns);
            }
            // No correlation id appears twice among kernel rows.
            EXPECT_TRUE(corrIds.insert(r.corr_id).second);
            seen.insert({static_cast<unsigned>(r.grid_x), static_cast<unsigned>(r.grid_y),
                         static_cast<unsigned>(r.block_x)});
        }
        EXPECT_EQ(seen.size(), expected.size());
        EXPECT_TRUE(seen == expected);
        // After stop no launch is left pending in the backend.
        EXPECT_TRUE(local.launches_.empty());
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
    // Rows made inside this scope are expected under "io|" followed by the call's name.
    testing_support::SetScopes({"io"});
    ASSERT_EQ(cudaMemcpy(a, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(a, 0, 4096), cudaSuccess);
    ASSERT_EQ(cudaMemcpyPeer(b, 1, a, 0, 4096), cudaSuccess);
    testing_support::SetScopes({});
    backend.stop();
    std::map<std::string, ActivityRecord> byScope;
    for (const ActivityRecord& r : DrainRing())
        if (r.type == static_cast<uint8_t>(TraceType::Memcpy) || r.type == static_cast<uint8_t>(TraceType::Memset))
            byScope[scopeOf(r)] = r;
    ASSERT_EQ(byScope.count("io|cudaMemcpy"), 1u);
    ASSERT_EQ(byScope.count("io|cudaMemset"), 1u);
    ASSERT_EQ(byScope.count("io|cudaMemcpyPeer"), 1u);
    EXPECT_EQ(byScope["io|cudaMemcpy"].bytes, 4096u);
    EXPECT_EQ(byScope["io|cudaMemset"].type, static_cast<uint8_t>(TraceType::Memset));
    // The peer copy between devices 0 and 1 is reported with the peer-to-peer copy kind and its
    // 4096 bytes.
    EXPECT_EQ(byScope["io|cudaMemcpyPeer"].copy_kind, static_cast<uint32_t>(CUPTI_ACTIVITY_MEMCPY_KIND_PTOP));
    EXPECT_EQ(byScope["io|cudaMemcpyPeer"].bytes, 4096u);
    cudaFree(a);
    cudaFree(b);
}

// Registered at runtime below as a 64-float device variable (256 bytes), which the symbol copies
// target.
float g_symbolShadow[64];  // host shadow of a device variable

// A driver call through the entry point the runtime hands out (the test does
// not link the driver).
template <typename Fn>
Fn Entry(const char* symbol) {
    return reinterpret_cast<Fn>(nvidia::GetDriverEntryPoint(symbol));
}

// cudaMemcpyToArray and cudaMemcpyFromArray are deprecated, and still called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Every kind of copy the simulated runtime and driver offer: each row joins
// its call (scope and name), and none is counted as a row without its call.
TEST_F(SimBackendTest, EveryCopyFormCarriesItsCall) {
    simgpu_set_device_count(2);
    MonitorOptions options;
    options.enable_stack_trace = true;
    start(options);
    // Registers g_symbolShadow under its name with its full size, so copies of 64 bytes at offset
    // 0 stay in range.
    __cudaRegisterVar(nullptr, reinterpret_cast<char*>(g_symbolShadow), nullptr, "g_symbolShadow", 0,
                      sizeof g_symbolShadow, 0, 0);
    constexpr size_t kBytes = 256;
    void *a = nullptr, *b = nullptr, *peer = nullptr;
    ASSERT_EQ(cudaMalloc(&a, kBytes), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, kBytes), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&peer, kBytes), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // 32-bit float elements, so a 16 x 4 array has rows of 64 bytes, matching the 64-byte widths
    // of the array copies.
    const cudaChannelFormatDesc f32 = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t arr = nullptr, arr2 = nullptr;
    ASSERT_EQ(cudaMallocArray(&arr, &f32, 16, 4), cudaSuccess);
    ASSERT_EQ(cudaMallocArray(&arr2, &f32, 16, 4), cudaSuccess);
    std::vector<char> host(kBytes, 1);
    char* h = host.data();
    const auto H2D = cudaMemcpyHostToDevice;
    const auto D2H = cudaMemcpyDeviceToHost;
    cudaMemcpy3DParms p3{};
    // Pitch 64 bytes, 4 rows, and an extent of 64 bytes x 4 x 1: 256 bytes, the same as kBytes.
    p3.srcPtr = cudaPitchedPtr{h, 64, 64, 4};
    p3.dstPtr = cudaPitchedPtr{a, 64, 64, 4};
    p3.extent = cudaExtent{64, 4, 1};
    p3.kind = H2D;
    const auto dptr = [](void* p) { return reinterpret_cast<CUdeviceptr>(p); };
    // A 2D copy of 4 rows of 64 bytes from the host buffer into a, built through the driver's
    // descriptor.
    CUDA_MEMCPY2D d2{};
    d2.srcMemoryType = CU_MEMORYTYPE_HOST, d2.srcHost = h, d2.srcPitch = 64;
    d2.dstMemoryType = CU_MEMORYTYPE_DEVICE, d2.dstDevice = dptr(a), d2.dstPitch = 64;
    d2.WidthInBytes = 64, d2.Height = 4;
    // name is both the call under test and the scope suffix its row must carry.
    struct Form {
        const char* name;
        std::function<bool()> call;
    };
    const auto rt = [](cudaError_t e) { return e == cudaSuccess; };
    const auto drv = [](CUresult r) { return r == CUDA_SUCCESS; };
    // The driver rows are expected under their _v2 names, although the entry points are fetched by
    // the plain names.
    const Form forms[] = {
        {"cudaMemcpy", [&] { return rt(cudaMemcpy(a, h, kBytes, H2D)); }},
        {"cudaMemcpy_ptds", [&] { return rt(cudaMemcpy_ptds(a, h, kBytes, H2D)); }},
        {"cudaMemcpyAsync", [&] { return rt(cudaMemcpyAsync(b, a, kBytes, cudaMemcpyDeviceToDevice, nullptr)); }},
        {"cudaMemcpyAsync_ptsz", [&] { return rt(cudaMemcpyAsync_ptsz(h, a, kBytes, D2H, nullptr)); }},
        {"cudaMemcpy2D", [&] { return rt(cudaMemcpy2D(a, 64, h, 64, 64, 4, H2D)); }},
        {"cudaMemcpy2DAsync", [&] { return rt(cudaMemcpy2DAsync(h, 64, a, 64, 64, 4, D2H, nullptr)); }},
        {"cudaMemcpy3D", [&] { return rt(cudaMemcpy3D(&p3)); }},
        {"cudaMemcpy3DAsync", [&] { return rt(cudaMemcpy3DAsync(&p3, nullptr)); }},
        {"cudaMemcpyPeer", [&] { return rt(cudaMemcpyPeer(peer, 1, a, 0, kBytes)); }},
        {"cudaMemcpyPeerAsync", [&] { return rt(cudaMemcpyPeerAsync(peer, 1, a, 0, kBytes, nullptr)); }},
        {"cudaMemcpyToSymbol", [&] { return rt(cudaMemcpyToSymbol(g_symbolShadow, h, 64, 0, H2D)); }},
        {"cudaMemcpyFromSymbol", [&] { return rt(cudaMemcpyFromSymbol(h, g_symbolShadow, 64, 0, D2H)); }},
        {"cudaMemcpyToSymbolAsync",
         [&] { return rt(cudaMemcpyToSymbolAsync(g_symbolShadow, h, 64, 0, H2D, nullptr)); }},
        {"cudaMemcpyFromSymbolAsync",
         [&] { return rt(cudaMemcpyFromSymbolAsync(h, g_symbolShadow, 64, 0, D2H, nullptr)); }},
        {"cudaMemcpyToSymbol_ptds", [&] { return rt(cudaMemcpyToSymbol_ptds(g_symbolShadow, h, 64, 0, H2D)); }},
        {"cudaMemcpyFromSymbol_ptds", [&] { return rt(cudaMemcpyFromSymbol_ptds(h, g_symbolShadow, 64, 0, D2H)); }},
        {"cudaMemcpyToSymbolAsync_ptsz",
         [&] { return rt(cudaMemcpyToSymbolAsync_ptsz(g_symbolShadow, h, 64, 0, H2D, nullptr)); }},
        {"cudaMemcpyFromSymbolAsync_ptsz",
         [&] { return rt(cudaMemcpyFromSymbolAsync_ptsz(h, g_symbolShadow, 64, 0, D2H, nullptr)); }},
        {"cudaMemcpyToArray", [&] { return rt(cudaMemcpyToArray(arr, 0, 0, h, 64, H2D)); }},
        {"cudaMemcpyToArray_ptds", [&] { return rt(cudaMemcpyToArray_ptds(arr, 0, 0, h, 64, H2D)); }},
        {"cudaMemcpyFromArray", [&] { return rt(cudaMemcpyFromArray(h, arr, 0, 0, 64, D2H)); }},
        {"cudaMemcpy2DToArray", [&] { return rt(cudaMemcpy2DToArray(arr, 0, 0, h, 64, 64, 4, H2D)); }},
        {"cudaMemcpy2DToArray_ptds", [&] { return rt(cudaMemcpy2DToArray_ptds(arr, 0, 0, h, 64, 64, 4, H2D)); }},
        {"cudaMemcpy2DToArrayAsync",
         [&] { return rt(cudaMemcpy2DToArrayAsync(arr, 0, 0, h, 64, 64, 4, H2D, nullptr)); }},
        {"cudaMemcpy2DFromArray", [&] { return rt(cudaMemcpy2DFromArray(h, 64, arr, 0, 0, 64, 4, D2H)); }},
        {"cudaMemcpy2DArrayToArray",
         [&] { return rt(cudaMemcpy2DArrayToArray(arr2, 0, 0, arr, 0, 0, 64, 4, cudaMemcpyDeviceToDevice)); }},
        {"cuMemcpyHtoD_v2", [&] { return drv(Entry<decltype(&cuMemcpyHtoD)>("cuMemcpyHtoD")(dptr(a), h, kBytes)); }},
        {"cuMemcpyDtoH_v2", [&] { return drv(Entry<decltype(&cuMemcpyDtoH)>("cuMemcpyDtoH")(h, dptr(a), kBytes)); }},
        {"cuMemcpyDtoDAsync_v2", [&] { return drv(Entry<decltype(&cuMemcpyDtoDAsync)>("cuMemcpyDtoDAsync")(dptr(b), dptr(a), kBytes, nullptr)); }},
        {"cuMemcpy2D_v2", [&] { return drv(Entry<decltype(&cuMemcpy2D)>("cuMemcpy2D")(&d2)); }},
        {"cuMemcpyAsync", [&] { return drv(Entry<decltype(&cuMemcpyAsync)>("cuMemcpyAsync")(dptr(b), dptr(a), kBytes, nullptr)); }},
    };
    testing_support::SetScopes({"io"});
    // Every call runs inside the "io" scope. The first failing call stops the test and is named.
    for (const Form& f : forms) ASSERT_TRUE(f.call()) << f.name;
    testing_support::SetScopes({});
    // Synchronising before stop gives the asynchronous copies their device records.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    backend.stop();
    std::map<std::string, int> byScope;
    for (const ActivityRecord& r : DrainRing())
        if (r.type == static_cast<uint8_t>(TraceType::Memcpy)) ++byScope[scopeOf(r)];
    // Every form gives exactly one copy row under "io|" and its name.
    for (const Form& f : forms) EXPECT_EQ(byScope[std::string("io|") + f.name], 1) << f.name;
    EXPECT_EQ(backend.Drops().pending_launches, 0u);
    // No launch stayed pending, and no copy row was counted as lacking its call.
    EXPECT_EQ(backend.Drops().copies_without_call, 0u);
    cudaFreeArray(arr);
    cudaFreeArray(arr2);
    cudaFree(a);
    cudaFree(b);
    cudaFree(peer);
}
#pragma GCC diagnostic pop

TEST_F(SimBackendTest, SynchronisationsCarryStacksButNotOurOwn) {
    MonitorOptions options;
    options.enable_stack_trace = true;
    options.profiling_engine = ProfilingEngine::PcSampling;  // scope end synchronises
    start(options);
    const void* fn = reinterpret_cast<const void*>(&SimKernel);
    ASSERT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
    ASSERT_EQ(simtest::AppSynchronize(), cudaSuccess);  // the application's
    ASSERT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
    backend.OnScopeStop("step", 0);  // ours
    backend.stop();               // ours too
    std::vector<ActivityRecord> syncs;
    for (const ActivityRecord& r : DrainRing())
        if (r.type == static_cast<uint8_t>(TraceType::Synchronization)) syncs.push_back(r);
    // Of the three synchronisations (the application's, the scope end's and stop's), only the
    // application's gives a row.
    ASSERT_EQ(syncs.size(), 1u);
    ASSERT_NE(syncs[0].stack_id, 0u);
    // The row's stack id must resolve to text in the global stack registry.
    auto text = StackRegistry::instance().lookup(syncs[0].stack_id);
    ASSERT_TRUE(text.has_value());
    // The application's frames alone: the runtime's and the simulator's, like
    // the real libraries' unnamed ones, are dropped by the library they lie in.
    EXPECT_TRUE(text->ends_with("mervo::simtest::AppSynchronize()")) << *text;
    EXPECT_EQ(text->find("cudaDeviceSynchronize"), std::string::npos) << *text;
    EXPECT_EQ(text->find("simgpu"), std::string::npos) << *text;
    EXPECT_EQ(text->find("mervo::CuptiBackend"), std::string::npos) << *text;
    EXPECT_TRUE(backend.launches_.empty());
}

TEST_F(SimBackendTest, ExternalCorrelationsEndWithTheirCalls) {
    start(MonitorOptions{});
    void* p = nullptr;
    // Tags the calls below with external id 77 until the matching pop.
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
    // Only the kernel and the memset produce tagged rows: 2 in all.
    EXPECT_EQ(tagged, 2);
    // Nothing of the tagged calls is left behind in the correlation map.
    int left = 0;
    // Pops any external correlation still stored for ids 1 to 199999. A non-zero sum would mean a
    // tagged call left an entry behind.
    for (uint32_t corr = 1; corr < 200000; ++corr) left += LookupAndPopExternalCorrelation(corr, nullptr, nullptr);
    EXPECT_EQ(left, 0);
}

TEST_F(SimBackendTest, LaunchWithoutRecordIsWrittenForItsDevice) {
    simgpu_set_device_count(2);
    // Kernel records are never delivered, so stop has to write a row of its own for the launch.
    simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_NEVER);
    start(MonitorOptions{});
    // The launch runs on device 1 from another thread. The row must carry that device, not the
    // stopping thread's device 0.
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
    EXPECT_EQ(nameOf(kernels[0]), "simKernel()");
}

// Records held back by the flush at stop arrive on the simulator thread while
// stop writes synthetic kernels: each launch must still give exactly one row.
TEST_F(SimBackendTest, LateRecordsDuringStopGiveOneRowEach) {
    // 3000 launches a run, repeated five times, with records held back and handed over late during
    // stop.
    constexpr int kLaunches = 3000;
    const void* fn = reinterpret_cast<const void*>(&SimKernel);
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        simgpu_set_delivery_policy(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, SIMGPU_DELIVER_LATE);
        simgpu_set_delivery_interval_ms(1);
        CuptiBackend local;
        local.initialize(MonitorOptions{});
        ASSERT_TRUE(local.initialized_);
        local.start();
        for (int i = 0; i < kLaunches; ++i)
            ASSERT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
        local.stop();
        simgpu_set_delivery_interval_ms(0);
        (void)simgpu_deliver_now();  // whatever the periodic pass had not handed over yet
        std::map<uint32_t, int> rows;
        for (const ActivityRecord& r : DrainRing())
            if (r.type == static_cast<uint8_t>(TraceType::Kernel)) ++rows[r.corr_id];
        // Each launch's correlation id appears, and the loop below checks that none appears twice.
        EXPECT_EQ(rows.size(), static_cast<size_t>(kLaunches));
        int twice = 0;
        for (const auto& [corr, n] : rows) twice += n > 1;
        EXPECT_EQ(twice, 0);
        local.shutdown();
        // Resets the delivery policy for all kinds (-1), so later runs and tests get normal
        // delivery.
        simgpu_set_delivery_policy(-1, SIMGPU_DELIVER_NORMAL);
    }
}

void SlowKernel() {}

// A kernel still running on another device when tracing stops is waited for:
// its real record is written, not a made-up one.
TEST_F(SimBackendTest, StopWaitsForTheWorkOfEveryDevice) {
    // 200 ms, so the kernel on device 1 is still running when stop is called.
    constexpr uint64_t kSlowNs = 200'000'000;
    simgpu_set_device_count(2);
    simgpu_register_kernel(reinterpret_cast<const void*>(&SlowKernel), "_Z10slowKernelv");
    simgpu_set_kernel_duration("slowKernel", kSlowNs, 0);
    start(MonitorOptions{});
    CUcontext before = nullptr;
    // The stopping thread's context before stop, compared with its context afterwards below.
    ASSERT_EQ(nvidia::DrvCtxGetCurrent(&before), CUDA_SUCCESS);
    std::thread([] {
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&SlowKernel), dim3(1), dim3(32), nullptr, 0, nullptr),
                  cudaSuccess);
    }).join();
    backend.stop();
    std::vector<ActivityRecord> kernels, syncs;
    for (const ActivityRecord& r : DrainRing()) {
        if (r.type == static_cast<uint8_t>(TraceType::Kernel)) kernels.push_back(r);
        if (r.type == static_cast<uint8_t>(TraceType::Synchronization)) syncs.push_back(r);
    }
    ASSERT_EQ(kernels.size(), 1u);
    EXPECT_EQ(kernels[0].device_id, 1u);
    // The row carries the simulated 200 ms duration, together with the stream and register count
    // checked next.
    EXPECT_EQ(kernels[0].duration_ns, static_cast<int64_t>(kSlowNs)) << "a synthetic row";
    EXPECT_NE(kernels[0].stream_id, 0u);
    EXPECT_EQ(kernels[0].num_regs, 32);
    // Any synchronisation stop does while waiting for device 1 must not appear as a row.
    EXPECT_TRUE(syncs.empty()) << "our own synchronisations were reported";
    // The stopping thread keeps its device and context.
    CUcontext after = nullptr;
    ASSERT_EQ(nvidia::DrvCtxGetCurrent(&after), CUDA_SUCCESS);
    EXPECT_EQ(after, before);
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
}

// Launches made while their stream is captured run nothing and leave nothing
// behind; the graph's launches give one row per node, with the graph launch's
// scope and external correlation.
TEST_F(SimBackendTest, CapturedLaunchesAndGraphNodes) {
    const void* fn = reinterpret_cast<const void*>(&SimKernel);
    for (bool graphLevel : {false, true}) {
        SCOPED_TRACE(graphLevel);
        MonitorOptions options;
        options.enable_cuda_graphs_tracking = graphLevel;  // one row per launch instead of per node
        CuptiBackend local;
        local.initialize(options);
        ASSERT_TRUE(local.initialized_);
        local.start();
        cudaStream_t s = nullptr;
        ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
        void* dev = nullptr;
        ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);

        // The two kernels and the memset are recorded into the graph while capture is open and are
        // not run.
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
        ASSERT_EQ(cudaLaunchKernel(fn, dim3(2), dim3(64), nullptr, 0, s), cudaSuccess);
        ASSERT_EQ(cudaMemsetAsync(dev, 0, 256, s), cudaSuccess);
        ASSERT_EQ(cudaLaunchKernel(fn, dim3(4), dim3(64), nullptr, 0, s), cudaSuccess);
        cudaGraph_t graph = nullptr;
        ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
        // Whatever is still pending once capture ends must be of memory kind. A kernel entry would
        // mean a captured launch was kept as if it had run.
        for (const auto& [corr, meta] : local.launches_.takeAllAtStop())
            EXPECT_TRUE(meta.kind == LaunchMeta::Kind::Memory) << "captured launch left pending: " << corr;
        // With no capture open, launches ask nothing more of the driver.
        const size_t asked = simgpu_call_log_count("cuStreamIsCapturing");
        // The captured launches asked the driver at least twice whether their stream was
        // capturing.
        EXPECT_GE(asked, 2u);
        ASSERT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 0, s), cudaSuccess);
        EXPECT_EQ(simgpu_call_log_count("cuStreamIsCapturing"), asked);
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
        testing_support::SetScopes({"train"});
        pushExternalCorrelation(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, 55);
        // Two graph launches under scope "train" and external id 55.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
        popExternalCorrelation(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0);
        testing_support::SetScopes({});
        (void)simgpu_deliver_now();  // API records first: the launch's own record must not end its tag
        local.stop();

        std::vector<ActivityRecord> kernels, sets, graphs;
        for (const ActivityRecord& r : DrainRing()) {
            if (r.type == static_cast<uint8_t>(TraceType::Kernel)) kernels.push_back(r);
            if (r.type == static_cast<uint8_t>(TraceType::Memset)) sets.push_back(r);
            if (r.type == static_cast<uint8_t>(TraceType::GraphLaunch)) graphs.push_back(r);
        }
        if (graphLevel) {
            // At graph level there is one kernel row, for the plain launch, and one GraphLaunch
            // row per graph launch.
            EXPECT_EQ(kernels.size(), 1u);  // the plain launch after the capture
            ASSERT_EQ(graphs.size(), 2u);
            for (const ActivityRecord& g : graphs) {
                EXPECT_EQ(g.external_id, 55u);
                EXPECT_GT(g.api_start_ns, 0);
            }
        } else {
            // The plain launch after the capture, then two nodes per graph launch.
            ASSERT_EQ(kernels.size(), 5u) << "made-up kernels for captured launches, or nodes missing";
            EXPECT_EQ(kernels[0].graph_id, 0u);
            // The first row is the plain launch, which has no graph id. The rest are graph nodes.
            kernels.erase(kernels.begin());
            std::map<uint32_t, int> perLaunch;
            for (const ActivityRecord& k : kernels) {
                ++perLaunch[k.corr_id];
                EXPECT_EQ(k.duration_ns, static_cast<int64_t>(kKernelNs)) << "a synthetic row";
                EXPECT_EQ(scopeOf(k), "train|simKernel()");
                EXPECT_EQ(k.scope_depth, 1);
                EXPECT_EQ(k.external_id, 55u);
                EXPECT_NE(k.graph_id, 0u);
                EXPECT_TRUE(k.has_details);
                // The nodes keep the 64-thread blocks of the captured launches.
                EXPECT_EQ(k.block_x, 64);
                EXPECT_GT(k.api_start_ns, 0);
            }
            // Two correlation ids, one per graph launch, each shared by that launch's two kernel
            // nodes.
            EXPECT_EQ(perLaunch.size(), 2u);
            // One memset node per graph launch, carrying the graph launch's tag and scope.
            ASSERT_EQ(sets.size(), 2u);
            for (const ActivityRecord& m : sets) {
                EXPECT_EQ(m.external_id, 55u);
                EXPECT_EQ(scopeOf(m), "train|memset");
            }
        }
        // No graph is left tracked after stop.
        EXPECT_EQ(local.launches_.graphCount(), 0u);
        int left = 0;
        for (uint32_t corr = 1; corr < 200000; ++corr) left += LookupAndPopExternalCorrelation(corr, nullptr, nullptr);
        EXPECT_EQ(left, 0);
        local.shutdown();
        cudaGraphExecDestroy(exec);
        cudaGraphDestroy(graph);
        cudaFree(dev);
        cudaStreamDestroy(s);
    }
}

// Device times become host times on a base taken while eight threads keep the
// CPUs busy with allocations, sets, launches and copies: no device row may
// start before the host entered its call.
TEST_F(SimBackendTest, DeviceRowsStartAfterTheirCallsUnderLoad) {
    constexpr int kThreads = 8, kRounds = 250;  // three rows a round: the ring holds them all
    start(MonitorOptions{});
    const void* fn = reinterpret_cast<const void*>(&SimKernel);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            cudaStream_t s = nullptr;
            // Each thread has its own stream, so cudaStreamSynchronize waits for that thread's
            // work only.
            if (cudaStreamCreate(&s) != cudaSuccess) ++failures[t];
            std::vector<char> host(1024, 1);
            for (int i = 0; i < kRounds; ++i) {
                void* dev = nullptr;
                if (cudaMalloc(&dev, host.size()) != cudaSuccess) ++failures[t];
                if (cudaMemsetAsync(dev, 0, host.size(), s) != cudaSuccess) ++failures[t];
                if (cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 0, s) != cudaSuccess) ++failures[t];
                if (cudaMemcpyAsync(dev, host.data(), host.size(), cudaMemcpyHostToDevice, s) != cudaSuccess)
                    ++failures[t];
                if (cudaStreamSynchronize(s) != cudaSuccess) ++failures[t];
                if (cudaFree(dev) != cudaSuccess) ++failures[t];
            }
            (void)cudaStreamDestroy(s);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    backend.stop();

    std::map<uint8_t, int> rows, early;
    int64_t worst = 0;
    for (const ActivityRecord& r : DrainRing()) {
        if (r.type != static_cast<uint8_t>(TraceType::Kernel) && r.type != static_cast<uint8_t>(TraceType::Memcpy) &&
            r.type != static_cast<uint8_t>(TraceType::Memset))
            continue;
        ++rows[r.type];
        ASSERT_GT(r.api_start_ns, 0) << "row without its call, corr " << r.corr_id;
        // worst keeps the most negative start_ns - api_start_ns seen, for the failure message.
        if (r.start_ns < r.api_start_ns) {
            ++early[r.type];
            worst = std::min(worst, r.start_ns - r.api_start_ns);
        }
    }
    // Each kind must have exactly 8 * 250 = 2000 rows.
    EXPECT_EQ(rows, (std::map<uint8_t, int>{{static_cast<uint8_t>(TraceType::Kernel), kThreads * kRounds},
                                            {static_cast<uint8_t>(TraceType::Memcpy), kThreads * kRounds},
                                            {static_cast<uint8_t>(TraceType::Memset), kThreads * kRounds}}));
    EXPECT_TRUE(early.empty()) << "rows before their call, worst " << worst << " ns";
}

// The device refuses these before anything runs: no row, nothing pending.
TEST_F(SimBackendTest, LaunchesTheDeviceRefusesLeaveNoRow) {
    start(MonitorOptions{});
    const void* fn = reinterpret_cast<const void*>(&SimKernel);
    // A block of 2048 threads, a grid y of 65536 and 65536 bytes of dynamic shared memory are each
    // refused with the error shown.
    EXPECT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(2048), nullptr, 0, nullptr), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaLaunchKernel(fn, dim3(1, 65536), dim3(32), nullptr, 0, nullptr), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(32), nullptr, 65536, nullptr), cudaErrorInvalidValue);
    (void)cudaGetLastError();
    // The refused launches leave nothing pending in the backend.
    EXPECT_TRUE(backend.launches_.empty());
    backend.stop();
    for (const ActivityRecord& r : DrainRing()) EXPECT_NE(r.type, static_cast<uint8_t>(TraceType::Kernel));
}

// The default engine's own synchronisation is not the application's, and the
// kernel kinds it touches are off again after stop (3, which serialises
// kernels, is never switched on).
TEST_F(SimBackendTest, EngineLeavesNoSyncRowAndNoKernelKind) {
    MonitorOptions options;
    options.profiling_engine = ProfilingEngine::PcSampling;
    start(options);
    // Opens a scope, so the sampling engine has work for the launch below.
    backend.OnScopeStart("step");
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&SimKernel), dim3(1), dim3(32), nullptr, 0, nullptr),
              cudaSuccess);
    EXPECT_FALSE(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_KERNEL));
    // The engine enabled PC sampling at least once, so the checks below concern a run where it was
    // active.
    EXPECT_GT(simgpu_call_log_count("cuptiPCSamplingEnable"), 0u) << "the engine never sampled";
    backend.stop();
    for (const ActivityRecord& r : DrainRing())
        EXPECT_NE(r.type, static_cast<uint8_t>(TraceType::Synchronization)) << "function " << r.corr_id;
    // Both kernel activity kinds are off after stop.
    EXPECT_FALSE(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_KERNEL));
    EXPECT_FALSE(simgpu_activity_kind_enabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL));
}

}  // namespace
}  // namespace mervo
