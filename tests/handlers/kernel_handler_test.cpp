// Kernel launches: what the API callbacks leave pending, the join with the
// kernel records, and the occupancy arithmetic.

#include <cuda_runtime_api.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/handlers/launch/kernel_launch_handler.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "core/stacks/call_stack.h"
#include "handlers/handler_fixture.h"

namespace mervo {
namespace {

using testing_support::Callback;
using testing_support::DrainRing;
using testing_support::HandlerTest;
using testing_support::nameOf;
using testing_support::scopeOf;

// Read by the cases below as threads per SM, warp size, registers, shared-memory bytes and blocks
// per SM. With these numbers the worked example comes out as traced there: 2048 / 32 = 64 warps
// per SM.
constexpr SmProps kSm{2048, 32, 65536, 49152, 32};

// Worked example: 256 threads make 8 warps, so warps allow 64 / 8 = 8 blocks. 256 × 64 registers =
// 16384 per block allows 4 blocks (0.5). 49152 / 16384 shared bytes allows 3 blocks, so 3 × 8 / 64
// = 0.375. Shared memory is the smallest limit and names the result.
TEST(OccupancyTest, Table) {
    struct Case {
        const char* what;
        int32_t bx, by, bz, regs, smem;
        SmProps sm;
        int32_t blocks;
        float occ, reg, shm, warp, blk;
        const char* limit;
    };
    // Ties go to warps: 33 threads round up to 2 warps, and both warps and the block limit allow
    // 32 blocks. Zero registers or zero shared memory leave that resource unlimited (1.0). Any
    // zero or overflowing input yields 0 blocks rather than a wrapped value.
    const Case cases[] = {
        {"worked example", 256, 1, 1, 64, 16384, kSm, 3, 0.375f, 0.5f, 0.375f, 1.0f, 1.0f, "shared_mem"},
        {"no registers reported", 256, 1, 1, 0, 0, kSm, 8, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, "warps"},
        {"registers limit", 16, 16, 1, 128, 0, kSm, 2, 0.25f, 0.25f, 1.0f, 1.0f, 1.0f, "registers"},
        {"block count limits small blocks", 32, 1, 1, 16, 0, kSm, 32, 0.5f, 1.0f, 1.0f, 1.0f, 0.5f, "blocks"},
        {"partial warp rounds up", 33, 1, 1, 0, 0, kSm, 32, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, "warps"},
        {"zero-sized block", 0, 1, 1, 32, 0, kSm, 0, 0, 0, 0, 0, 0, "warps"},
        {"device without warps per SM", 128, 1, 1, 32, 0, SmProps{16, 32, 65536, 49152, 32}, 0, 0, 0, 0, 0, 0,
         "warps"},
        {"warp size zero", 128, 1, 1, 32, 0, SmProps{2048, 0, 65536, 49152, 32}, 0, 0, 0, 0, 0, 0, "warps"},
        // Products past 32 bits: threads per block, and registers per block.
        {"block of 46341 x 46341 threads", 46341, 46341, 1, 32, 0, kSm, 0, 0, 0, 0, 0, 1.0f, "warps"},
        {"registers per thread past 2^26", 32, 1, 1, 1 << 27, 0, kSm, 0, 0, 0, 1.0f, 1.0f, 0.5f, "registers"},
    };
    // SCOPED_TRACE labels each failure with the case's text, so a failing row in this loop can be
    // found.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KernelOccupancy o = ComputeOccupancy(c.bx, c.by, c.bz, c.regs, c.smem, c.sm);
        EXPECT_EQ(o.maxActiveBlocks, c.blocks);
        EXPECT_FLOAT_EQ(o.occupancy, c.occ);
        EXPECT_FLOAT_EQ(o.regOccupancy, c.reg);
        EXPECT_FLOAT_EQ(o.smemOccupancy, c.shm);
        EXPECT_FLOAT_EQ(o.warpOccupancy, c.warp);
        EXPECT_FLOAT_EQ(o.blockOccupancy, c.blk);
        EXPECT_STREQ(o.limitingResource, c.limit);
    }
}

// The table fixes the filter's rules. Empty frames vanish. Frames before "main" are dropped. A
// frame that is a CUDA stub, a library, a cupti-prefixed name or the profiler's own namespace cuts
// it and everything after it. Lambda frames collapse to "lambda". Nothing left becomes "global".
TEST(CallStackFilterTest, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"main|train|step", "main|train|step"},
        {"main||step", "main|step"},
        {"main|app::run|__device_stub__Z1kv|cudaLaunchKernel", "main|app::run"},
        {"main|run|libcudart.so __cudaLaunchKernel|x", "main|run"},
        {"cupti_something|main", "global"},
        {"main|run|cudart::driverHelper::launch(void*)|after", "main|run"},
        {"main|cudaMemcpy|libcudart_static_0053c1d3|after", "main|cudaMemcpy"},
        // A program's own frames named like the libraries' stay.
        {"main|load_driver()|run_cupti_free()|step", "main|load_driver()|run_cupti_free()|step"},
        {"invoke_main|mainCRTStartup|main", "main"},
        {"std::_Function_handler|std::invoke<f>|mervo::monitor::x|main", "main"},
        {"main|run()::<lambda()>|work", "main|lambda|work"},
        {"main|cudaDeviceSynchronize|mervo::CuptiBackend::MvoCallback(void*)|handle", "main|cudaDeviceSynchronize"},
        {"", "global"},
    };
    // The input is streamed after each failure, so a mismatch names its row.
    for (const auto& [in, want] : cases) EXPECT_EQ(FilterCallStack(in), want) << in;
}

// The id path and the direct path must agree on the same call site's filtered text. Otherwise a
// cached id could resolve to a stack other than the one it was captured from.
TEST(CallStackFilterTest, CachedIdMatchesTheNamedStack) {
    for (int i = 0; i < 3; ++i) {  // the first call names the frames, the others hit the cache
        const uint64_t id = CaptureStackId();
        const std::string named = FilterCallStack(core::GetCallStack(1));
        EXPECT_EQ(StackRegistry::instance().lookup(id), named) << i;
    }
}

// The scope stack is per-thread state that other tests also set, so it is cleared first and again
// at the end.
TEST(ScopePathTest, PathDepthAndLimit) {
    auto& scopes = *getThreadScopeStack();
    scopes.clear();
    char path[256];
    int32_t depth = -1;
    // With no scopes open the path starts with "global" and the depth is 0. With scopes open the
    // depth counts the scopes, not the "global" prefix.
    BuildScopePath("k", path, &depth);
    EXPECT_STREQ(path, "global|k");
    EXPECT_EQ(depth, 0);
    scopes = {"train", "step"};
    BuildScopePath("k", path, &depth);
    EXPECT_STREQ(path, "train|step|k");
    EXPECT_EQ(depth, 2);
    // 250 scope bytes plus "|kernel" is 257 bytes. The 256-byte buffer keeps 255 plus the
    // terminator, so the kernel name ends as "|kern".
    scopes = {std::string(250, 's')};
    BuildScopePath("kernel", path, &depth);
    EXPECT_EQ(std::strlen(path), 255u);
    EXPECT_EQ(std::string(path).substr(250), "|kern");

    // Scope names of two-byte characters: the cut lands before the character it
    // would split, never inside it.
    std::string e200;
    // 200 two-byte characters make 400 bytes. Byte 255 would split a character, so the path keeps
    // 254 bytes (127 whole characters) and no separator or kernel name.
    for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
    scopes = {e200};
    BuildScopePath("k", path, &depth);
    EXPECT_EQ(std::string(path), e200.substr(0, 254));
    // 253 bytes plus "|" is 254. The three-byte euro sign would reach 257, past the 255 that fit,
    // so it is left out entirely.
    scopes = {std::string(253, 's')};
    BuildScopePath("\xe2\x82\xac", path, &depth);  // "|" fits, the euro sign does not
    EXPECT_EQ(std::string(path), std::string(253, 's') + "|");
    scopes.clear();
}

class KernelHandlerTest : public HandlerTest {
protected:
    // The fixture feeds the handler hand-built callback data. Enter carries the correlation id,
    // the launch parameters and the mangled symbol.
    void enter(CUpti_CallbackDomain d, uint32_t cbid, uint32_t corr, const void* params,
               const char* symbol = "_Z6kernelv") {
        auto cb = Callback(CUPTI_API_ENTER, corr, params, symbol);
        handler.handle(d, cbid, &cb);
    }
    // The result is reached through a pointer to this local. It stays valid only for the duration
    // of the handle call below.
    void exit(CUpti_CallbackDomain d, uint32_t cbid, uint32_t corr, int result = 0) {
        auto cb = Callback(CUPTI_API_EXIT, corr);
        cb.functionReturnValue = &result;
        handler.handle(d, cbid, &cb);
    }
    // The fixed times give a duration of 7500 − 5000 = 2500. The other fields are checked one for
    // one in the join test.
    CUpti_ActivityKernel10 kernelRecord(uint32_t corr, const char* name = "_Z6kernelv") {
        CUpti_ActivityKernel10 k{};
        k.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
        k.correlationId = corr;
        k.name = name;
        k.start = 5000;
        k.end = 7500;
        k.deviceId = 0;
        k.streamId = 7;
        k.registersPerThread = 64;
        k.staticSharedMemory = 16000;
        k.dynamicSharedMemory = 384;
        k.localMemoryPerThread = 24;
        k.localMemoryTotal = 4096;
        k.sharedMemoryExecuted = 32768;
        // The low nibble is read back as the requested cache configuration (1) and the high nibble
        // as the executed one (2).
        k.cacheConfig.both = 0x21;
        return k;
    }
    bool offer(const CUpti_ActivityKernel10& k) {
        // The handler is passed 1'000'000 and 1000. The join test shows start_ns = 1'000'000 +
        // (5000 − 1000), so the second number is a base and the third is subtracted from the
        // record's start.
        return handler.handleActivityRecord(reinterpret_cast<const CUpti_Activity*>(&k), 1'000'000, 1000);
    }

    KernelLaunchHandler handler{&backend};
};

TEST_F(KernelHandlerTest, GeometryFromEachLaunchForm) {
    cudaLaunchKernel_v7000_params rt{};
    rt.gridDim = dim3(4, 5, 6);
    rt.blockDim = dim3(32, 2, 1);
    rt.sharedMem = (uint64_t{1} << 32) + 96;  // only the low 32 bits are kept
    cuLaunchKernel_params drv{};
    drv.gridDimX = 4, drv.gridDimY = 5, drv.gridDimZ = 6;
    drv.blockDimX = 32, drv.blockDimY = 2, drv.blockDimZ = 1, drv.sharedMemBytes = 96;
    CUlaunchConfig dcfg{};
    dcfg.gridDimX = 4, dcfg.gridDimY = 5, dcfg.gridDimZ = 6;
    dcfg.blockDimX = 32, dcfg.blockDimY = 2, dcfg.blockDimZ = 1, dcfg.sharedMemBytes = 96;
    // The config pointer comes first. The null-config variants below must yield no geometry
    // instead of being dereferenced.
    cuLaunchKernelEx_params drvEx{&dcfg, nullptr, nullptr, nullptr};
    cuLaunchKernelEx_params drvExNull{};
    cudaLaunchConfig_t rcfg{};
    rcfg.gridDim = dim3(4, 5, 6);
    rcfg.blockDim = dim3(32, 2, 1);
    rcfg.dynamicSmemBytes = 96;
    cudaLaunchKernelExC_v11060_params rtEx{&rcfg, nullptr, nullptr};
    cudaLaunchKernelExC_v11060_params rtExNull{};

    struct Case {
        CUpti_CallbackDomain d;
        uint32_t cbid;
        const void* params;
        bool dims;
    };
    // Each id is paired with the parameter layout it is read with. The two ids given launch
    // parameters without geometry (13, 115), the null-config forms and a null params pointer must
    // all still leave an entry, just with hasDims false.
    const Case cases[] = {
        {CUPTI_CB_DOMAIN_RUNTIME_API, 211, &rt, true},      {CUPTI_CB_DOMAIN_RUNTIME_API, 214, &rt, true},
        {CUPTI_CB_DOMAIN_RUNTIME_API, 269, &rt, true},      {CUPTI_CB_DOMAIN_RUNTIME_API, 505, &rt, true},
        {CUPTI_CB_DOMAIN_RUNTIME_API, 506, &rt, true},      {CUPTI_CB_DOMAIN_DRIVER_API, 307, &drv, true},
        {CUPTI_CB_DOMAIN_DRIVER_API, 442, &drv, true},      {CUPTI_CB_DOMAIN_DRIVER_API, 477, &drv, true},
        {CUPTI_CB_DOMAIN_DRIVER_API, 652, &drvEx, true},    {CUPTI_CB_DOMAIN_DRIVER_API, 653, &drvEx, true},
        {CUPTI_CB_DOMAIN_RUNTIME_API, 430, &rtEx, true},    {CUPTI_CB_DOMAIN_RUNTIME_API, 431, &rtEx, true},
        {CUPTI_CB_DOMAIN_DRIVER_API, 652, &drvExNull, false}, {CUPTI_CB_DOMAIN_RUNTIME_API, 430, &rtExNull, false},
        {CUPTI_CB_DOMAIN_RUNTIME_API, 13, &rt, false},      {CUPTI_CB_DOMAIN_DRIVER_API, 115, &drv, false},
        {CUPTI_CB_DOMAIN_RUNTIME_API, 211, nullptr, false},
    };
    // Pre-incremented per case, so every case gets a fresh correlation id from 101 up and sees
    // only its own entry.
    uint32_t corr = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d << "/" << c.cbid);
        ASSERT_TRUE(handler.shouldHandle(c.d, c.cbid));
        enter(c.d, c.cbid, ++corr, c.params);
        LaunchMeta m;
        ASSERT_TRUE(pending(corr, &m));
        EXPECT_EQ(m.hasDims, c.dims);
        const int32_t want[7] = {4, 5, 6, 32, 2, 1, 96};
        const int32_t got[7] = {m.gridX, m.gridY, m.gridZ, m.blockX, m.blockY, m.blockZ, m.dynSharedBytes};
        // Without geometry all seven fields, shared bytes included, stay zero rather than holding
        // partial values.
        for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], c.dims ? want[i] : 0) << i;
        // "_Z6kernelv" is demangled. With no scope open, the scope becomes "global|" followed by
        // the demangled name.
        EXPECT_EQ(nameOf(m), "kernel()");
        EXPECT_EQ(scopeOf(m), "global|kernel()");
        EXPECT_GT(m.apiEnterNs, 0);
        // Enter stamps only the API start. The exit stamp arrives with the exit callback.
        EXPECT_EQ(m.apiExitNs, 0);
        EXPECT_EQ(m.stackId, 0u);  // stack traces are off
        // Exiting does not remove the entry. It waits for the kernel record.
        exit(c.d, c.cbid, corr);
    }
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 31));   // a memcpy
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_DRIVER_API, 211));   // right id, wrong domain
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RESOURCE, 6));
    // An id far beyond any listed launch id is refused as well.
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 1u << 20));
}

TEST_F(KernelHandlerTest, OverwriteKeepsGeometryAndExitStampsTime) {
    cudaLaunchKernel_v7000_params rt{};
    rt.gridDim = dim3(8, 1, 1);
    rt.blockDim = dim3(64, 1, 1);
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 1, &rt);
    // A second enter with the same id but no geometry leaves the first entry's geometry and name
    // untouched.
    enter(CUPTI_CB_DOMAIN_DRIVER_API, 115, 1, nullptr, "other");  // no geometry: entry stays
    LaunchMeta m;
    ASSERT_TRUE(pending(1, &m));
    EXPECT_EQ(m.gridX, 8);
    EXPECT_EQ(nameOf(m), "kernel()");
    rt.gridDim = dim3(9, 1, 1);
    // An enter that does carry geometry replaces the entry, name included.
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 1, &rt, "_Z5otherv");  // geometry again: replaces
    ASSERT_TRUE(pending(1, &m));
    EXPECT_EQ(m.gridX, 9);
    EXPECT_EQ(nameOf(m), "other()");
    exit(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 1);
    ASSERT_TRUE(pending(1, &m));
    EXPECT_GE(m.apiExitNs, m.apiEnterNs);
    exit(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 2);  // no entry: nothing created
    EXPECT_EQ(pendingCount(), 1u);
}

TEST_F(KernelHandlerTest, NestedDriverLaunchLeavesOneEntry) {
    cuLaunchKernel_params drv{};
    drv.gridDimX = drv.gridDimY = drv.gridDimZ = 2;
    drv.blockDimX = 128, drv.blockDimY = drv.blockDimZ = 1;
    // Own correlation id for the nested call: the runtime entry takes its geometry.
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 13, 10, nullptr);
    enter(CUPTI_CB_DOMAIN_DRIVER_API, 307, 11, &drv);
    exit(CUPTI_CB_DOMAIN_DRIVER_API, 307, 11);
    exit(CUPTI_CB_DOMAIN_RUNTIME_API, 13, 10);
    LaunchMeta m;
    ASSERT_TRUE(pending(10, &m));
    EXPECT_TRUE(m.hasDims);
    EXPECT_EQ(m.blockX, 128);
    EXPECT_FALSE(pending(11));
    // Shared correlation id: still a single entry.
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 20, nullptr);
    enter(CUPTI_CB_DOMAIN_DRIVER_API, 307, 20, &drv);
    exit(CUPTI_CB_DOMAIN_DRIVER_API, 307, 20);
    exit(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 20);
    // Entries for ids 10 and 20 remain, one each.
    EXPECT_EQ(pendingCount(), 2u);
    // A driver launch outside any runtime call stands on its own.
    enter(CUPTI_CB_DOMAIN_DRIVER_API, 307, 30, &drv);
    EXPECT_TRUE(pending(30));
}

TEST_F(KernelHandlerTest, FailedOrInactiveCallsLeaveNothing) {
    cudaLaunchKernel_v7000_params rt{};
    rt.blockDim = dim3(1, 1, 1);
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 1, &rt);
    // An exit with an error result removes the pending entry, so no record can join a launch that
    // never ran.
    exit(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 1, cudaErrorInvalidConfiguration);
    EXPECT_FALSE(pending(1));
    handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 211, nullptr);  // null callback data
    // Once the backend is inactive, new enters create nothing.
    backend.active_.store(false);
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 2, &rt);
    EXPECT_EQ(pendingCount(), 0u);
}

// Names are kept whole however long, and so are scope paths longer than an
// entry's own field; two names alike up to far in keep apart.
TEST_F(KernelHandlerTest, NamesAndScopesStayWhole) {
    // 2000 characters and a twin that differs only at character 2001: both names must survive
    // whole and intern to different ids.
    const std::string longName(2000, 'n');
    const std::string otherName = longName + "x";
    const std::string deep(100, 'd');
    testing_support::SetScopes({"train", "step"});
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 1, nullptr, longName.c_str());
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 3, nullptr, otherName.c_str());
    // No symbol is given, so the scope ends in the API function's own name.
    auto cb = Callback(CUPTI_API_ENTER, 2, nullptr, nullptr, "cudaLaunchKernel");
    handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 211, &cb);  // no symbol: the API's name
    // A 100-byte scope makes the path longer than the entry's own field. The scope must still read
    // back whole.
    testing_support::SetScopes({"train", deep});
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 4, nullptr, "_Z1fv");
    LaunchMeta m, other;
    ASSERT_TRUE(pending(1, &m));
    ASSERT_TRUE(pending(3, &other));
    EXPECT_EQ(nameOf(m), longName);
    EXPECT_EQ(nameOf(other), otherName);
    EXPECT_NE(m.nameId, other.nameId);
    EXPECT_EQ(scopeOf(m), "train|step|" + longName);
    EXPECT_EQ(m.scopeDepth, 2);
    ASSERT_TRUE(pending(2, &m));
    EXPECT_EQ(scopeOf(m), "train|step|cudaLaunchKernel");
    ASSERT_TRUE(pending(4, &m));
    EXPECT_EQ(scopeOf(m), "train|" + deep + "|f()");
    // A null symbol maps to the fallback name "kernel_launch".
    EXPECT_EQ(KernelNames().text(KernelNameId(nullptr)), "kernel_launch");
}

// The index in front of the name table: a buffer reused for another name
// still gets its own name, and names past what the index holds keep theirs.
TEST_F(KernelHandlerTest, NameMemoFollowsContent) {
    char buffer[32];
    std::strcpy(buffer, "_Z1fv");
    EXPECT_EQ(KernelNames().text(KernelNameId(buffer)), "f()");
    // Same buffer, new contents: the memo must compare the text, not just the pointer, or "g(int)"
    // would come back as "f()".
    std::strcpy(buffer, "_Z1gi");
    EXPECT_EQ(KernelNames().text(KernelNameId(buffer)), "g(int)");
    EXPECT_EQ(KernelNameId(buffer), KernelNameId("_Z1gi"));

    std::vector<std::string> names;
    // The numbers run 10000..29999, always five digits, so "many" plus the number is always 9
    // characters and matches the "_Z9" length prefix.
    for (int i = 0; i < 20000; ++i) names.push_back("_Z9many" + std::to_string(10000 + i) + "v");
    std::vector<uint32_t> ids;
    for (const std::string& n : names) ids.push_back(KernelNameId(n.c_str()));
    // Every 997th name is rechecked, sampling across all 20000 ids, including those past what the
    // index holds.
    for (size_t i = 0; i < names.size(); i += 997) {
        EXPECT_EQ(KernelNameId(names[i].c_str()), ids[i]);
        EXPECT_EQ(KernelNames().text(ids[i]), "many" + std::to_string(10000 + i) + "()");
    }
    // All 20000 ids are distinct, so no two names share a dictionary entry.
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), names.size());
}

// Kernels whose mangled names differ only in an ABI tag (numba-cuda's variants
// of one Python function) keep two names, so two dictionary ids; template and
// lambda kernels keep theirs.
TEST_F(KernelHandlerTest, NamesThatDifferOnlyInAnAbiTagStayApart) {
    // The first two names differ only in their ABI tag (B2v1 and B2v2), and the third has none.
    // All three must keep the tag in their text and get separate ids.
    const std::pair<const char*, const char*> cases[] = {
        {"_ZN6cudapy8__main__3fooB2v1E5ArrayIdLi1E1C7mutable7alignedE",
         "cudapy::__main__::foo[abi:v1](Array<double, 1, C, mutable, aligned>)"},
        {"_ZN6cudapy8__main__3fooB2v2E5ArrayIdLi1E1C7mutable7alignedE",
         "cudapy::__main__::foo[abi:v2](Array<double, 1, C, mutable, aligned>)"},
        {"_ZN6cudapy8__main__3fooE5ArrayIdLi1E1C7mutable7alignedE",
         "cudapy::__main__::foo(Array<double, 1, C, mutable, aligned>)"},
        {"_Z5scaleIfEvPT_S0_i", "void scale<float>(float*, float, int)"},
        {"_ZZ4mainENKUlPfE_clES_", "main::{lambda(float*)#1}::operator()(float*) const"},
    };
    std::set<uint32_t> ids;
    std::set<std::string> names;
    for (const auto& [mangled, shown] : cases) {
        const uint32_t id = KernelNameId(mangled);
        EXPECT_EQ(KernelNames().text(id), shown) << mangled;
        ids.insert(id);
        names.insert(std::string(KernelNames().text(id)));
    }
    EXPECT_EQ(ids.size(), std::size(cases));
    EXPECT_EQ(names.size(), std::size(cases));
}

// The same for a launching thread's callback block, which remembers the name
// it launched last: short names and long ones that differ only at their end.
TEST_F(KernelHandlerTest, LaunchingThreadsLastNameFollowsContent) {
    const std::string tail(300, 'x');
    // 300 'x's plus three letters is 303 characters, matching the "_Z303" prefix. The two names
    // differ only in their last letter before "v".
    const std::pair<std::string, std::string> cases[] = {{"_Z1fv", "_Z1gi"},
                                                        {"_Z303" + tail + "aaav", "_Z303" + tail + "aabv"}};
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(first);
        // A fresh thread block per case, so the remembered name starts empty.
        CallbackThread thread;
        std::string buffer = first;
        const uint32_t firstId = KernelNameId(buffer.c_str(), thread);
        EXPECT_EQ(KernelNameId(buffer.c_str(), thread), firstId);  // the remembered one
        buffer.replace(0, buffer.size(), second);  // same length: the same storage
        const uint32_t secondId = KernelNameId(buffer.c_str(), thread);
        EXPECT_NE(secondId, firstId);
        // The second id equals the one the shared table gives, so the per-thread memo never hands
        // out ids of its own.
        EXPECT_EQ(secondId, KernelNameId(second.c_str()));
        EXPECT_EQ(KernelNameId(first.c_str(), thread), firstId);
    }
}

TEST_F(KernelHandlerTest, StackTraceIdRegistered) {
    backend.options_.enable_stack_trace = true;
    // Both launches come from the same line, so they must share one stack id.
    for (uint32_t corr : {1u, 2u}) enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, corr, nullptr);
    LaunchMeta a, b;
    ASSERT_TRUE(pending(1, &a));
    ASSERT_TRUE(pending(2, &b));
    // Zero means no stack. With traces on, the id must be non-zero and resolvable.
    EXPECT_NE(a.stackId, 0u);
    EXPECT_EQ(a.stackId, b.stackId);  // same call site
    auto text = StackRegistry::instance().lookup(a.stackId);
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->empty());
}

TEST_F(KernelHandlerTest, RecordJoinedWithLaunch) {
    cudaLaunchKernel_v7000_params rt{};
    rt.gridDim = dim3(10, 2, 1);
    rt.blockDim = dim3(256, 1, 1);
    testing_support::SetScopes({"train"});
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 42, &rt);
    exit(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 42);
    LaunchMeta m;
    ASSERT_TRUE(pending(42, &m));

    // The offer succeeds and consumes the pending entry, leaving none behind.
    ASSERT_TRUE(offer(kernelRecord(42)));
    EXPECT_EQ(pendingCount(), 0u);
    auto out = DrainRing();
    ASSERT_EQ(out.size(), 1u);
    const ActivityRecord& r = out[0];
    EXPECT_EQ(r.type, static_cast<uint8_t>(TraceType::Kernel));
    EXPECT_EQ(nameOf(r), "kernel()");
    EXPECT_EQ(r.corr_id, 42u);
    EXPECT_EQ(r.stream_id, 7u);
    // Traced: 1'000'000 + (5000 − 1000) = 1'004'000.
    EXPECT_EQ(r.start_ns, 1'000'000 + 4000);
    EXPECT_EQ(r.duration_ns, 2500);
    EXPECT_EQ(r.api_start_ns, m.apiEnterNs);
    EXPECT_EQ(r.api_exit_ns, m.apiExitNs);
    EXPECT_EQ(scopeOf(r), "train|kernel()");
    EXPECT_EQ(r.scope_depth, 1);
    EXPECT_EQ(r.num_regs, 64);
    EXPECT_EQ(r.static_shared, 16000);
    EXPECT_EQ(r.dyn_shared, 384);
    EXPECT_EQ(r.local_mem_per_thread_bytes, 24u);
    EXPECT_EQ(r.local_mem_total_bytes, 4096u);
    EXPECT_EQ(r.shared_mem_executed_bytes, 32768u);
    EXPECT_EQ(r.cache_config_requested, 1);
    EXPECT_EQ(r.cache_config_executed, 2);
    ASSERT_TRUE(r.has_details);
    EXPECT_EQ(r.grid_x, 10);
    EXPECT_EQ(r.grid_y, 2);
    EXPECT_EQ(r.block_x, 256);
    EXPECT_EQ(r.local_bytes, 24);
    // Occupancy joins both sides: block size 256 from the launch, 64 registers from the record,
    // and shared memory 16000 + 384 = 16384, the static plus dynamic bytes from the record.
    const KernelOccupancy o = ComputeOccupancy(256, 1, 1, 64, 16384, GetSMProps(0));
    EXPECT_EQ(r.max_active_blocks, o.maxActiveBlocks);
    EXPECT_FLOAT_EQ(r.occupancy, o.occupancy);
    EXPECT_FLOAT_EQ(r.smem_occupancy, o.smemOccupancy);
    EXPECT_STREQ(r.limiting_resource, o.limitingResource);
}

TEST_F(KernelHandlerTest, RecordsWithoutFullMetadata) {
    // Without a pending entry.
    CUpti_ActivityKernel10 k = kernelRecord(7, nullptr);
    k.kind = CUPTI_ACTIVITY_KIND_KERNEL;  // kind 3 is still handled
    ASSERT_TRUE(offer(k));
    // With an entry that has no geometry.
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 13, 8, nullptr);
    ASSERT_TRUE(offer(kernelRecord(8)));
    auto out = DrainRing();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(nameOf(out[0]), "kernel_launch");
    EXPECT_FALSE(out[0].has_details);
    EXPECT_EQ(out[0].api_start_ns, 0);
    EXPECT_EQ(scopeOf(out[0]), "");
    EXPECT_FALSE(out[1].has_details);
    EXPECT_EQ(scopeOf(out[1]), "global|kernel()");
    EXPECT_GT(out[1].api_start_ns, 0);
    EXPECT_STREQ(out[1].limiting_resource, "");
    EXPECT_EQ(out[1].grid_x, 0);

    CUpti_ActivityMemcpy6 copy{};
    copy.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    // Other record kinds and null are rejected (false) and do not count toward the kernel counters
    // checked below.
    EXPECT_FALSE(handler.handleActivityRecord(reinterpret_cast<const CUpti_Activity*>(&copy), 0, 0));
    EXPECT_FALSE(handler.handleActivityRecord(nullptr, 0, 0));
    EXPECT_EQ(backend.kernelsSeen_.load(), 2u);
    EXPECT_EQ(backend.kernelsEmitted_.load(), 2u);
}

// A launch whose name found the table full has no name id: its scope ends in
// the record's own name, cut to the name field as a copied name would be, also
// when the record is named by an id and leaves its text field empty.
TEST_F(KernelHandlerTest, ScopeOfALaunchWithoutNameIdEndsInTheRecordsName) {
    // 'k' plus 200 'x's is 201 characters. The scope keeps "outer|" plus the first 127 characters,
    // while the row's name stays whole.
    const std::string longName = "k" + std::string(200, 'x');
    struct Case {
        const char* what;
        std::string name, scope;
    };
    const Case cases[] = {
        {"a name that fits", "shortKernel", "outer|shortKernel"},
        {"a name longer than the field", longName, "outer|" + longName.substr(0, 127)},
    };
    uint32_t corr = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LaunchMeta m{};
        // The entry is planted directly with only a scope prefix and no name id. This forces the
        // scope to be completed from the record's name.
        CopyFixedText(m.scope, "outer|");
        m.scopeDepth = 1;
        ASSERT_TRUE(backend.launches_.begin(++corr, m));
        ASSERT_TRUE(offer(kernelRecord(corr, c.name.c_str())));
        const auto out = DrainRing();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(nameOf(out[0]), c.name);
        EXPECT_EQ(scopeOf(out[0]), c.scope);
    }
}

TEST_F(KernelHandlerTest, RecordAfterStopFlushIsNotWrittenTwice) {
    enter(CUPTI_CB_DOMAIN_RUNTIME_API, 211, 5, nullptr);
    // Flushing writes a synthetic kernel for the still-pending id 5.
    backend.FlushPendingKernels();
    ASSERT_EQ(DrainRing().size(), 1u);  // the synthetic kernel
    // The real record for that id is taken (true) but not written again.
    ASSERT_TRUE(offer(kernelRecord(5)));
    EXPECT_TRUE(DrainRing().empty());
    ASSERT_TRUE(offer(kernelRecord(5)));  // a second record of that id is a new kernel
    EXPECT_EQ(DrainRing().size(), 1u);
}

// Graph launches whose node records never come are forgotten oldest first,
// past a bound; the newest stay joinable.
TEST_F(KernelHandlerTest, GraphLaunchesAreBounded) {
    // Ten more graph launches than the bound, with ids 1..n, so the oldest must be evicted.
    const size_t n = CuptiBackend::kMaxGraphLaunches + 10;
    for (size_t i = 1; i <= n; ++i) {
        GraphLaunchMeta g{};
        g.apiEnterNs = static_cast<int64_t>(i);
        backend.launches_.noteGraph(static_cast<uint32_t>(i), g);
    }
    EXPECT_LE(backend.launches_.graphCount(), CuptiBackend::kMaxGraphLaunches);
    ActivityRecord rec{};
    // Id 1 is the oldest and has been evicted, so the join fails.
    EXPECT_FALSE(backend.launches_.joinGraphNode(1, rec));
    CopyFixedText(rec.name, "k()");
    rec.name_id = KernelNames().intern("k()");
    // The newest id still joins. Its scope is the noted empty prefix followed by the record's
    // name.
    EXPECT_TRUE(backend.launches_.joinGraphNode(static_cast<uint32_t>(n), rec));
    EXPECT_EQ(scopeOf(rec), "k()");  // an empty prefix: noted by hand here
    // Taking the graph launch removes it, so a later node can no longer join.
    EXPECT_TRUE(backend.launches_.takeGraph(static_cast<uint32_t>(n), nullptr));
    EXPECT_FALSE(backend.launches_.joinGraphNode(static_cast<uint32_t>(n), rec));
}

TEST_F(KernelHandlerTest, DeclaresOnlyConcurrentKernelKind) {
    // Only the concurrent-kernel kind is requested, even though records of the plain kernel kind
    // are handled when offered.
    EXPECT_EQ(handler.requiredActivityKinds(), std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL});
    // launches, graph launches, capture calls, graph instantiations
    EXPECT_EQ(handler.requiredCallbacks().size(), 21u + 4u + 14u + 5u);
    // No whole domains are enabled. The handler subscribes to individual callbacks only.
    EXPECT_TRUE(handler.requiredDomains().empty());
}

}  // namespace
}  // namespace mervo
