// Memory copies and sets joined with their API calls; synchronisation entries
// and the monitoring's own synchronisations.

#include <cuda_runtime_api.h>
#include <cupti.h>

#include <mutex>

#include "backends/nvidia/handlers/mem_transfer_handler.h"
#include "backends/nvidia/handlers/sync_handler.h"
#include "core/stacks/stack_registry.h"
#include "handlers/handler_fixture.h"

namespace mervo {
namespace {

using testing_support::Callback;
using testing_support::DrainRing;
using testing_support::HandlerTest;
using testing_support::nameOf;
using testing_support::scopeOf;

// CUPTI record structs begin with the common header, so casting any of them lets
// handleActivityRecord read the kind and pick the matching layout.
const CUpti_Activity* AsActivity(const void* r) { return static_cast<const CUpti_Activity*>(r); }

class MemTransferTest : public HandlerTest {
protected:
    // Drives one API call through the handler: an enter and then an exit under the same
    // correlation id, with the exit carrying the return value. The callback id stays 31 whatever
    // fn is, and the scopes checked below end in fn, so an entry's name comes from the callback's
    // function name.
    void call(uint32_t corr, const char* fn = "cudaMemcpy", int result = 0) {
        auto in = Callback(CUPTI_API_ENTER, corr, nullptr, nullptr, fn);
        handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 31, &in);
        auto out = Callback(CUPTI_API_EXIT, corr, nullptr, nullptr, fn);
        // The pointer targets the local result, which stays valid only until call returns; a
        // nonzero value marks the call as failed.
        out.functionReturnValue = &result;
        handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 31, &out);
    }
    // Entries go into the fixture backend's launch table, which pending() and pendingCount() read.
    MemTransferHandler handler{&backend};
};

TEST_F(MemTransferTest, CopySetAndPeerCopyJoinTheirCalls) {
    testing_support::SetScopes({"outer", "inner"});
    call(1);
    call(2, "cudaMemset");
    call(3, "cudaMemcpyPeer");
    testing_support::SetScopes({});
    LaunchMeta meta;
    ASSERT_TRUE(pending(1, &meta));
    EXPECT_TRUE(meta.kind == LaunchMeta::Kind::Memory);
    // A memory entry carries no launch geometry.
    EXPECT_FALSE(meta.hasDims);

    CUpti_ActivityMemcpy6 copy{};
    copy.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    copy.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_HTOD;
    copy.srcKind = CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE;
    copy.dstKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    // 1 << 20 is 1,048,576 bytes.
    copy.bytes = 1 << 20;
    copy.start = 2000;
    copy.end = 2600;
    copy.streamId = 3;
    copy.correlationId = 1;
    CUpti_ActivityMemset4 set{};
    set.kind = CUPTI_ACTIVITY_KIND_MEMSET;
    set.bytes = 64;
    set.start = 3000;
    set.end = 3010;
    set.correlationId = 2;
    CUpti_ActivityMemcpyPtoP4 peer{};
    peer.kind = CUPTI_ACTIVITY_KIND_MEMCPY2;
    peer.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_PTOP;
    peer.bytes = 4096;
    peer.start = 4000;
    peer.end = 4100;
    peer.deviceId = 0;
    peer.srcDeviceId = 1;  // where a copy record keeps its correlation id
    peer.dstDeviceId = 0;
    peer.correlationId = 3;
    for (const void* r : {static_cast<const void*>(&copy), static_cast<const void*>(&set),
                          static_cast<const void*>(&peer)})
        EXPECT_TRUE(handler.handleActivityRecord(AsActivity(r), 500, 1000));
    // Each record removed its matching entry, so none are left waiting.
    EXPECT_EQ(pendingCount(), 0u);

    auto out = DrainRing();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].type, static_cast<uint8_t>(TraceType::Memcpy));
    EXPECT_STREQ(out[0].name, "memcpy");
    EXPECT_EQ(out[0].bytes, 1u << 20);
    EXPECT_EQ(out[0].copy_kind, static_cast<uint32_t>(CUPTI_ACTIVITY_MEMCPY_KIND_HTOD));
    EXPECT_EQ(out[0].dst_kind, static_cast<uint32_t>(CUPTI_ACTIVITY_MEMORY_KIND_DEVICE));
    EXPECT_EQ(out[0].start_ns, 1500);
    EXPECT_EQ(out[0].duration_ns, 600);
    EXPECT_EQ(out[0].stream_id, 3u);
    // The user scopes are joined by "|" and followed by the API name, while scope_depth counts
    // only the two user scopes.
    EXPECT_EQ(scopeOf(out[0]), "outer|inner|cudaMemcpy");
    EXPECT_EQ(out[0].scope_depth, 2);
    EXPECT_GT(out[0].api_start_ns, 0);
    EXPECT_GE(out[0].api_exit_ns, out[0].api_start_ns);

    EXPECT_EQ(out[1].type, static_cast<uint8_t>(TraceType::Memset));
    EXPECT_STREQ(out[1].name, "memset");
    // A set has no copy direction, so the field stays 0.
    EXPECT_EQ(out[1].copy_kind, 0u);
    EXPECT_EQ(scopeOf(out[1]), "outer|inner|cudaMemset");

    EXPECT_EQ(out[2].type, static_cast<uint8_t>(TraceType::Memcpy));
    EXPECT_EQ(out[2].corr_id, 3u);
    EXPECT_EQ(out[2].bytes, 4096u);
    EXPECT_EQ(out[2].copy_kind, static_cast<uint32_t>(CUPTI_ACTIVITY_MEMCPY_KIND_PTOP));
    EXPECT_EQ(scopeOf(out[2]), "outer|inner|cudaMemcpyPeer");
    // 4100 - 4000 = 100.
    EXPECT_EQ(out[2].duration_ns, 100);
}

// Copy lines have no stack column: only sets (and synchronisations) take the
// calling thread's stack; a copy takes none and registers none.
TEST_F(MemTransferTest, OnlySetsCaptureAStack) {
    // Stack capture is switched on, so any call that takes a stack registers one here.
    backend.options_.enable_stack_trace = true;
    struct Case {
        CUpti_CallbackDomain domain;
        uint32_t cbid;
        bool set;
    };
    const Case cases[] = {
        {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020, false},
        {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020, false},
        {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuMemcpyHtoD_v2, false},
        {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuMemcpyPeer, false},
        {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaMemset_v3020, true},
        {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaMemset3DAsync_ptsz_v7000, true},
        {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuMemsetD8_v2, true},
        {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuMemsetD2D32Async, true},
    };
    // The registry is a process-wide singleton, so its size is read under its own mutex.
    const auto registered = [] {
        std::lock_guard<std::mutex> lock(StackRegistry::instance().mutex);
        return StackRegistry::instance().stacks.size();
    };
    uint32_t corr = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cbid);
        ASSERT_TRUE(handler.shouldHandle(c.domain, c.cbid));
        const size_t before = registered();
        // Each case gets a fresh correlation id, starting at 101.
        auto in = Callback(CUPTI_API_ENTER, ++corr, nullptr, nullptr, c.set ? "memset" : "memcpy");
        [&] { handler.handle(c.domain, c.cbid, &in); }();  // a call site of its own
        LaunchMeta meta;
        ASSERT_TRUE(pending(corr, &meta));
        // A stackId of 0 means no stack was taken.
        EXPECT_EQ(meta.stackId != 0, c.set);
        // The registry size is asserted only for copies; for sets, the nonzero stackId is the
        // check.
        if (!c.set) {
            EXPECT_EQ(registered(), before);
        }
        // The exit reports success, so the entry stays waiting for a record that never comes; each
        // later case uses a new id.
        auto out = Callback(CUPTI_API_EXIT, corr, nullptr, nullptr, "memcpy");
        int result = 0;
        out.functionReturnValue = &result;
        handler.handle(c.domain, c.cbid, &out);
    }
}

TEST_F(MemTransferTest, UnmatchedFailedAndInactive) {
    CUpti_ActivityMemcpy6 copy{};
    copy.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    copy.correlationId = 99;
    // A record with no matching entry is still written and returns true, but without call fields:
    // api_start_ns is 0 and the scope is empty.
    EXPECT_TRUE(handler.handleActivityRecord(AsActivity(&copy), 0, 0));
    auto out = DrainRing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].api_start_ns, 0);
    EXPECT_EQ(scopeOf(out[0]), "");
    // Counted once, as a copy: not as a launch without its call.
    EXPECT_EQ(backend.copiesWithoutCall_.load(), 1u);
    EXPECT_EQ(backend.rowsWithoutCall_.load(), 0u);

    call(5, "cudaMemcpy", cudaErrorInvalidValue);  // failed: nothing will come
    EXPECT_FALSE(pending(5));
    call(6, nullptr);
    LaunchMeta m;
    ASSERT_TRUE(pending(6, &m));
    EXPECT_EQ(nameOf(m), "mem_transfer");
    // A copy that never got its record is not a kernel at stop.
    backend.FlushPendingKernels();
    EXPECT_TRUE(DrainRing().empty());

    // While the backend is inactive, an entered call leaves no entry.
    backend.active_.store(false);
    call(7);
    EXPECT_EQ(pendingCount(), 0u);

    CUpti_ActivityKernel10 kernel{};
    kernel.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
    // Kernel records are not this handler's, and false leaves them for another one.
    EXPECT_FALSE(handler.handleActivityRecord(AsActivity(&kernel), 0, 0));
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 211));
    EXPECT_TRUE(handler.shouldHandle(CUPTI_CB_DOMAIN_DRIVER_API, 226));
    // The number of callback ids the handler asks for; adding or removing a handled API changes
    // this sum.
    EXPECT_EQ(handler.requiredCallbacks().size(), 142u + 54u);
}

TEST_F(MemTransferTest, NestedDriverCallLeavesOnlyTheRuntimeEntry) {
    // Whichever id the nested driver call uses, only the runtime call's entry is left. Entering id
    // 10 again in the second pass still leaves one entry.
    for (uint32_t driverCorr : {11u, 10u}) {  // own correlation id, then the runtime call's
        SCOPED_TRACE(driverCorr);
        auto in = Callback(CUPTI_API_ENTER, 10, nullptr, nullptr, "cudaMemcpy");
        handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 31, &in);
        auto dIn = Callback(CUPTI_API_ENTER, driverCorr, nullptr, nullptr, "cuMemcpyHtoD_v2");
        handler.handle(CUPTI_CB_DOMAIN_DRIVER_API, 279, &dIn);
        auto dOut = Callback(CUPTI_API_EXIT, driverCorr, nullptr, nullptr, "cuMemcpyHtoD_v2");
        handler.handle(CUPTI_CB_DOMAIN_DRIVER_API, 279, &dOut);
        auto out = Callback(CUPTI_API_EXIT, 10, nullptr, nullptr, "cudaMemcpy");
        handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 31, &out);
        LaunchMeta m;
        ASSERT_TRUE(pending(10, &m));
        // "global" is the scope when no scope is set.
        EXPECT_EQ(scopeOf(m), "global|cudaMemcpy");
        EXPECT_EQ(pendingCount(), 1u);
    }
    // A driver call with no runtime call around it gets an entry of its own.
    auto alone = Callback(CUPTI_API_ENTER, 20, nullptr, nullptr, "cuMemcpyHtoD_v2");
    handler.handle(CUPTI_CB_DOMAIN_DRIVER_API, 279, &alone);  // a driver call of the application
    EXPECT_TRUE(pending(20));
}

class SyncTest : public HandlerTest {
protected:
    void enter(uint32_t corr, CUpti_CallbackDomain d = CUPTI_CB_DOMAIN_RUNTIME_API, uint32_t cbid = 165) {
        auto cb = Callback(CUPTI_API_ENTER, corr, nullptr, nullptr, "cudaDeviceSynchronize");
        handler.handle(d, cbid, &cb);
    }
    // True only when a pending entry exists for corr and it is a Sync entry; on success it is
    // copied to out if out is given.
    bool syncEntry(uint64_t corr, LaunchMeta* out = nullptr) {
        LaunchMeta m;
        if (!pending(corr, &m) || m.kind != LaunchMeta::Kind::Sync) return false;
        if (out) *out = m;
        return true;
    }
    // Counts every pending entry, not only sync ones; only this handler fills the table here.
    size_t syncCount() { return pendingCount(); }
    // Builds a synchronisation record for corr; tests read only its kind and correlation id.
    static CUpti_ActivitySynchronization2 record(uint32_t corr) {
        CUpti_ActivitySynchronization2 s{};
        s.kind = CUPTI_ACTIVITY_KIND_SYNCHRONIZATION;
        s.correlationId = corr;
        s.start = 100;
        s.end = 10'000;
        return s;
    }
    SynchronizationHandler handler{&backend};
};

TEST_F(SyncTest, EntriesWithAndWithoutStacks) {
    enter(1);
    enter(2, CUPTI_CB_DOMAIN_DRIVER_API, 17);
    auto exitCb = Callback(CUPTI_API_EXIT, 3);
    handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 165, &exitCb);  // exits are ignored
    // Null callback data adds nothing: the count below stays 2.
    handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 165, nullptr);
    LaunchMeta m;
    ASSERT_TRUE(syncEntry(1, &m));
    // Stack capture is off, so no stack is taken.
    EXPECT_EQ(m.stackId, 0u);
    EXPECT_GT(m.apiEnterNs, 0);
    EXPECT_TRUE(syncEntry(2));
    EXPECT_EQ(syncCount(), 2u);

    backend.options_.enable_stack_trace = true;
    enter(4);
    ASSERT_TRUE(syncEntry(4, &m));
    EXPECT_NE(m.stackId, 0u);
    EXPECT_TRUE(StackRegistry::instance().lookup(m.stackId).has_value());

    // The record side is the backend's: the handler lets every app record pass.
    auto rec = record(4);
    EXPECT_FALSE(handler.handleActivityRecord(AsActivity(&rec), 0, 0));
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 31));
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 211));
    EXPECT_TRUE(handler.shouldHandle(CUPTI_CB_DOMAIN_DRIVER_API, 436));
}

TEST_F(SyncTest, NothingKeptWhenInactiveOrUntracked) {
    backend.active_.store(false);
    enter(1);
    backend.active_.store(true);
    backend.options_.enable_synchronization = false;  // no records would ever remove it
    enter(2);
    // Neither the inactive call nor the untracked one left an entry.
    EXPECT_EQ(syncCount(), 0u);
}

TEST_F(SyncTest, OwnSynchronisationsAreDropped) {
    {
        SyncHandlerInternalScope ours;
        enter(10);
    }
    backend.active_.store(false);  // stop's own sync happens while inactive
    {
        SyncHandlerInternalScope ours;
        enter(11);
    }
    EXPECT_EQ(syncCount(), 0u);
    EXPECT_EQ(handler.internalPendingCount(), 2u);
    for (uint32_t corr : {10u, 11u}) {
        auto rec = record(corr);
        // The monitor's own records are consumed (true), so they are not written, and each removes
        // its internal entry.
        EXPECT_TRUE(handler.handleActivityRecord(AsActivity(&rec), 0, 0)) << corr;
    }
    EXPECT_EQ(handler.internalPendingCount(), 0u);
    auto again = record(10);
    // Once consumed, the id no longer matches, so a repeat record passes through.
    EXPECT_FALSE(handler.handleActivityRecord(AsActivity(&again), 0, 0));
}

TEST_F(SyncTest, PendingEntriesStayBounded) {
    // Synchronisations whose records never come: the launch table's bound holds them.
    const uint32_t n = static_cast<uint32_t>(backend.launches_.capacity()) + 10;
    for (uint32_t corr = 1; corr <= n; ++corr) enter(corr);
    // The count stops at the table's capacity; the 10 oldest entries were given up.
    EXPECT_EQ(syncCount(), backend.launches_.capacity());
    EXPECT_TRUE(syncEntry(n));  // the newest stay
    EXPECT_FALSE(syncEntry(1));
}

}  // namespace
}  // namespace mervo
